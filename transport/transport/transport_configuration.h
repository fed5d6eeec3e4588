// The configuration records passed between the transport helper, the factory, the UDP transport,
// the automatic fallback and the proxy controller.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "transport/commons/ip.h"
#include "transport/proxy/proxy_type.h"
#include "transport/transport/transport_types.h"

namespace quaro::kvt {
class KvtConfig;
}

namespace quaro::transport {

class UdpLinkAllocator;
class TransportDelegateInterface;
class Sock5ClientInterface;
class INetworkTransportHelper;
class IProxyClientTcp;

// The HTTP proxy of proxy types 17 and 19 (HTTP CONNECT).
struct NormalProxyConfig {
  // The proxy's IPv4 or IPv6 address text.
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string password;

  // Copies the four fields of |other|.
  void Compose(const NormalProxyConfig& other) {
    host = other.host;
    port = other.port;
    username = other.username;
    password = other.password;
  }
  bool operator==(const NormalProxyConfig& other) const = default;
};

// Built per transport request.
struct NetworkTransportConfiguration {
  UdpLinkAllocator* link_allocator = nullptr;
  // 0 UDP, 1 TCP, 2 kvt.
  int client_type = 0;
  std::shared_ptr<TransportDelegateInterface> delegate;
  // The cloud TCP proxy client, when up.
  IProxyClientTcp* tcp_proxy = nullptr;
  // Bypass the cloud proxies.
  bool direct = false;
  // Plain-proxy kind for direct TCP: 17 HTTP CONNECT, 19 the same with TLS to the proxy.
  int proxy_type = 4;
  std::shared_ptr<Sock5ClientInterface> udp_proxy;
  INetworkTransportHelper* registry = nullptr;
  // Fail instead of connecting without a proxy.
  bool proxy_required = false;
  NormalProxyConfig normal_proxy;
  // A UDP socket already bound to the same local address may be shared.
  bool share_link = true;
  CryptoConfig crypto;
  kvt::KvtConfig* kvt_config = nullptr;
};

// The access points a proxy-server selector starts from: domains, addresses and ports.
struct ApDefaultConfig {
  std::vector<std::string> domainList;
  std::vector<std::string> tlsDomainList;
  std::vector<std::string> defaultIpList;
  std::vector<std::string> tlsDefaultIpList;
  std::vector<uint16_t> defaultPorts;
  std::vector<uint16_t> kvtDefaultPorts;
  std::vector<uint16_t> tlsDefaultPorts;
};

// The default access points of each proxy family.
struct ProxyConfigAp {
  // Cloud UDP proxy (types 1 and 2).
  ApDefaultConfig udpProxyAp;
  // Cloud TCP proxy over plain TCP (types 10 and 11).
  ApDefaultConfig tcpProxyAp;
  // Cloud TCP proxy over TLS (types 13, 14, 16, 17 and 19).
  ApDefaultConfig tlsTcpProxyAp;
};

// What proxy is wanted: applied by the proxy controller, turned into a proxy manager by the proxy
// factory.
struct ProxyConfiguration {
  ProxyType type = 4;
  // Host names or addresses: access-point domains, access-point addresses, proxy servers or the
  // SOCKS5 relay, as |type| says.
  std::vector<std::string> servers;
  uint16_t port = 0;
  ProxyConfigAp apConfig;
  // The HTTP proxy of types 17 and 19.
  NormalProxyConfig normalProxy;
  // Handed to the proxy-server selector; a manager made with a non-zero one reports its transport
  // type plus 10000.
  ProxyEnv env = 0;
  // Transports must not be made past the proxy.
  bool requireProxy = false;

  // Equal in type, requireProxy, port, servers (in order), normalProxy and env; apConfig takes no
  // part.
  bool operator==(const ProxyConfiguration& other) const {
    return type == other.type && requireProxy == other.requireProxy && port == other.port &&
           servers == other.servers && normalProxy == other.normalProxy && env == other.env;
  }
};

using AutoFallbackType = int;

struct AutoFallbackConfiguration {
  AutoFallbackType type = 0;
  // JSON text with "patient_time" and "never_backwards".
  std::string json;
  ProxyConfigAp ap;
};

// The form the fallback manager keeps.
struct AutoFallbackConfig {
  static constexpr int kMaxPatientTimeMs = 18000000;
  int type = 0;
  int patient_time = 2000;
  bool never_backwards = false;

  // Lowers patient_time to 18,000,000 ms when it is larger.
  void CheckException() {
    if (patient_time > kMaxPatientTimeMs) patient_time = kMaxPatientTimeMs;
  }
  void Log() const {}
};

}  // namespace quaro::transport
