// The transport registry: every transport of the program is made through it, and it carries the
// settings shared by all of them (port allocator, proxies, local address, fallback). Implemented
// by NetworkTransportHelper.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/base/signal_slot.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"
#include "transport/transport/network_transport_server_listener.h"
#include "transport/transport/transport_configuration.h"
#include "transport/transport/transport_delegate_interface.h"
#include "transport/transport/udp_link_observers.h"

namespace quaro::transport {

namespace rtc {
// Why the connections of the program should be re-examined (11 port allocator changed, 18 local
// ip changed).
using CONNECTION_CHANGED_REASON_TYPE = int;
}  // namespace rtc

class NetworkTransportGroup;
class NetworkTransportFactory;

// Told before certain transports are made (implemented by the proxy controller).
class ITransportCreatingObserver {
 public:
  virtual ~ITransportCreatingObserver() = default;
  virtual void OnTransportCreating() = 0;
};

class INetworkTransportHelper {
 public:
  INetworkTransportHelper() = default;
  INetworkTransportHelper(const INetworkTransportHelper&) = delete;
  INetworkTransportHelper& operator=(const INetworkTransportHelper&) = delete;

  virtual std::shared_ptr<TransportDelegateInterface> GetIoDelegate() = 0;
  virtual void SetPortAllocator(std::shared_ptr<PortAllocatorInterface> allocator) = 0;
  virtual bool SetProxyConfiguration(const ProxyConfiguration& config) = 0;
  virtual void SetAutoFallbackConfiguration(const AutoFallbackConfiguration& config) = 0;
  virtual void SetLocalIP(const std::string& ip) = 0;
  virtual void SetLocalNetworkInterface(const std::string& name) = 0;
  virtual void SetUdpIpTos(bool on) = 0;
  // A UDP transport for |observer|; |direct| bypasses the cloud proxies, |udp_proxy| is a SOCKS5
  // proxy for it, |share_link| lets it share a socket. Null when none can be made.
  virtual INetworkTransport* CreateUdpTransport(INetworkTransportObserver* observer, bool direct,
                                                std::shared_ptr<Sock5ClientInterface> udp_proxy, bool share_link) = 0;
  // A TCP transport (TLS when |crypto| enables it) for |observer|; null when none can be made.
  virtual INetworkTransport* CreateTcpTransport(INetworkTransportObserver* observer, bool direct,
                                                CryptoConfig crypto) = 0;
  // A kvt transport for |observer|; null when none can be made.
  virtual INetworkTransport* CreateKvtTransport(INetworkTransportObserver* observer, bool direct, bool share_link,
                                                CryptoConfig crypto, kvt::KvtConfig* kvt_config) = 0;
  // A UDP server transport: |listener| accepts new sources.
  virtual INetworkTransport* CreateUdpServerTransport(INetworkTransportObserver* observer,
                                                      INetworkTransportServerListener* listener) = 0;
  // A new group owned by the caller, whose members report to |observer|.
  virtual NetworkTransportGroup* CreateTransportGroup(INetworkTransportObserver* observer) = 0;
  virtual NetworkTransportFactory* GetFactory() = 0;
  virtual bool IsCloudProxy() = 0;
  virtual std::shared_ptr<PortAllocatorInterface> GetPortAllocator() = 0;
  virtual void RegisterTransportCreatingObserver(ITransportCreatingObserver* observer) = 0;
  virtual void SetUdpLinkVisitor(IUdpLinkAllocatorVisitor* visitor) = 0;
  virtual void SetUdpLinkPortNotify(IUdpLinkPortNotify* notify) = 0;
  virtual void SetUdpProxy(std::shared_ptr<Sock5ClientInterface> proxy) = 0;
  virtual void SetVid(uint32_t& vid) = 0;
  virtual uint32_t Vid() = 0;
  virtual int GetProxyType() = 0;
  virtual std::string getRealWanIp() = 0;
  virtual std::string Sid() = 0;
  virtual void CleanTransportEnv() = 0;

  virtual ~INetworkTransportHelper() = default;

  signal<thread::st, rtc::CONNECTION_CHANGED_REASON_TYPE> SignalConnectionChanged;
  signal<thread::st, int, int, const std::string&, const std::string&> SignalProxyChanged;
  signal<thread::st, const std::string&> SignalChannelJoined;
};

}  // namespace quaro::transport
