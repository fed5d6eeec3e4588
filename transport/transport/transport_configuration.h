// The configuration records passed between the transport helper, the factory, the UDP transport,
// the automatic fallback and the proxy controller.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "transport/commons/ip.h"
#include "transport/transport/transport_types.h"

namespace quaro::kvt {
struct KvtConfig;
}

namespace quaro::transport {

class UdpLinkAllocator;
class TransportDelegateInterface;
class Sock5ClientInterface;
class INetworkTransportHelper;
class IProxyClientTcp;

// A plain proxy (HTTP CONNECT).
struct NormalProxyConfig {
  std::string address;
  uint16_t port = 0;
  std::string user;
  std::string password;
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

// The access-point address set.
struct ApDefaultConfig {
  std::vector<std::string> domain_list;
  std::vector<std::string> tls_domain_list;
  std::vector<std::string> default_ip_list;
  std::vector<std::string> tls_default_ip_list;
  std::vector<uint16_t> default_ports;
  std::vector<uint16_t> kvt_default_ports;
  std::vector<uint16_t> tls_default_ports;
};

struct ProxyConfigAp {
  ApDefaultConfig first;
  ApDefaultConfig second;
  ApDefaultConfig third;
};

// What the proxy controller applies.
struct ProxyConfiguration {
  int proxy_type = 4;
  std::list<commons::ip::sockaddr_t> servers;
  void* context = nullptr;
  int value = 0;
  ProxyConfigAp ap;
  NormalProxyConfig normal_proxy;
  bool flag = false;
  int extra = 0;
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
