/*
 * Turns a configuration into a concrete transport. Client types 0 and 1 are built here, and others
 * come from a process-wide table of makers that a mutex guards. A UDP request becomes one
 * transport, over the link allocator or a proxy channel; a TCP request becomes two, a generic
 * transport for the caller that owns and observes the link below it. Null is returned when a
 * needed part, such as the delegate, the allocator or a required proxy, is absent.
 */
#include "transport/transport/network_transport_factory.h"

#include <map>
#include <mutex>

#include "transport/proxy/http_proxy_client_transport.h"
#include "transport/proxy/transport_with_tcp_proxy.h"
#include "transport/transport/generic_tcp_transport.h"
#include "transport/transport/tcp_transport.h"
#include "transport/transport/udp_transport_with_allocator.h"

namespace quaro::transport {

INetworkTransport* NetworkTransportFactory::CreateNetworkTransportClient(INetworkTransportObserver* observer,
                                                                         const NetworkTransportConfiguration& config) {
  if (!config.delegate || observer == nullptr) return nullptr;
  switch (config.client_type) {
    case 0:
      return CreateUdpClient(observer, config);
    case 1:
      return CreateTcpClient(observer, config);
    default:
      // A kvt transport makes its UDP paths through the registry: none can be made without it.
      if (config.client_type == kKvtClientType && config.registry == nullptr) return nullptr;
      if (ClientTransportMaker maker = RegisteredMaker(config.client_type)) return maker(observer, config);
      return nullptr;
  }
}

namespace {

std::mutex& MakersMutex() {
  // Built on first use, so a registration made during static initialization finds it ready
  // whatever the order of the source files.
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a connection thread may still make a transport while the process exits.
std::map<int, ClientTransportMaker>& Makers() {
  static std::map<int, ClientTransportMaker>& makers = *new std::map<int, ClientTransportMaker>;
  return makers;
}

}  // namespace

void NetworkTransportFactory::RegisterClientTransport(int client_type, ClientTransportMaker maker) {
  std::lock_guard<std::mutex> lock(MakersMutex());
  Makers()[client_type] = maker;
}

ClientTransportMaker NetworkTransportFactory::RegisteredMaker(int client_type) {
  std::lock_guard<std::mutex> lock(MakersMutex());
  auto it = Makers().find(client_type);
  // The maker is copied out under the lock and runs after its release, so it may itself use the
  // registry without deadlock.
  return it == Makers().end() ? nullptr : it->second;
}

INetworkTransport* NetworkTransportFactory::CreateUdpClient(INetworkTransportObserver* observer,
                                                            const NetworkTransportConfiguration& config) {
  // Only a request that is not direct looks at proxies: a TCP proxy channel wins over the
  // allocator, and a required proxy must be set in the allocator. A direct one needs just the
  // allocator.
  if (!config.direct) {
    // Carried in a UDP channel of the cloud TCP proxy.
    if (config.tcp_proxy != nullptr) return new TransportWithTcpProxy(observer, config.tcp_proxy, kUdpChannel);
    if (config.link_allocator == nullptr) return nullptr;
    if (config.proxy_required && !config.link_allocator->IsProxySet()) return nullptr;
  } else if (config.link_allocator == nullptr) {
    return nullptr;
  }
  return new UdpTransportWithAllocator(observer, nullptr, config);
}

INetworkTransport* NetworkTransportFactory::CreateTcpClient(INetworkTransportObserver* observer,
                                                            const NetworkTransportConfiguration& config) {
  // Made before its link, because each link takes it as observer. The branches below test direct
  // first, then the cloud proxy, then whether a proxy is required, so an indirect request falls
  // back to a plain link only when it requires no proxy.
  auto* transport = new GenericTcpTransport(observer, config.delegate, config.crypto);
  NetworkTransportPtr link;
  if (config.direct) {
    // Through an HTTP proxy (17; 19 reaches the proxy over TLS), else straight to the server.
    if (config.proxy_type == 17 || config.proxy_type == 19) {
      link.reset(new HttpProxyClientTransport(transport, config.delegate, config.normal_proxy, config.proxy_type == 19));
    } else {
      link.reset(new TcpTransport(transport, config.delegate));
    }
  } else if (config.tcp_proxy != nullptr) {
    // Carried in a TCP channel of the cloud TCP proxy.
    link.reset(new TransportWithTcpProxy(transport, config.tcp_proxy, kTcpChannel));
  } else if (config.proxy_required) {
    // A required proxy that is missing: nothing is made.
    transport->Destroy();
    return nullptr;
  } else {
    link.reset(new TcpTransport(transport, config.delegate));
  }
  // Moves the link out of the local pointer; left there, it would be destroyed on return.
  transport->RegisterTransport(link);
  return transport;
}

INetworkTransport* NetworkTransportFactory::CreateNetworkTransportServer(INetworkTransportObserver* observer,
                                                                         INetworkTransportServerListener* listener,
                                                                         const NetworkTransportConfiguration& config) {
  if (!config.delegate || observer == nullptr || config.client_type != 0) return nullptr;
  if (!config.direct && config.tcp_proxy != nullptr) {
    return new TransportWithTcpProxy(observer, config.tcp_proxy, kUdpChannel);
  }
  if (config.link_allocator == nullptr) return nullptr;
  return new UdpTransportWithAllocator(observer, listener, config);
}

const char* TransportTypeName(TransportType type) {
  static const char* const kNames[] = {"udp", "tcp", "udp-proxy", "udp-tcpproxy", "tcp-tcpproxy", "kvt"};
  return type >= 0 && type <= 5 ? kNames[type] : "";
}

// Types count by what they carry, not by what carries them: 3, a UDP channel inside a TCP proxy,
// is UDP here, and so is kvt.
bool TransportTypeIsUdp(TransportType type) { return type == 0 || type == 2 || type == 3 || type == 5; }
bool TransportTypeIsTcp(TransportType type) { return type == 1 || type == 4; }
bool TransportTypeIsKvt(TransportType type) { return type == 5; }

int ProxyTypeConvert(int type) {
  switch (type) {
    case 1: return 1;
    case 4: return 2;
    case 8: return 3;
    case 10005: return 4;
    // Two pairs share a report value, 6 with 10006 and 9 with 10009; an unlisted type reports 0.
    case 6:
    case 10006: return 5;
    case 9:
    case 10009: return 6;
    default: return 0;
  }
}

}  // namespace quaro::transport
