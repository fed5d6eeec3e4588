// Picks and makes the concrete transport for a filled NetworkTransportConfiguration: UDP over the
// link allocator or in a channel of the cloud TCP proxy, TCP with optional TLS over a raw TCP link,
// an HTTP CONNECT tunnel or a cloud-proxy channel, or a transport that a layer above registered
// for its client type (kvt registers its own). Stateless apart from that registry; embedded in
// NetworkTransportHelper.
#pragma once

#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"
#include "transport/transport/network_transport_server_listener.h"
#include "transport/transport/transport_configuration.h"

namespace quaro::transport {

// Makes a client transport for |observer| as |config| says, or null.
using ClientTransportMaker = INetworkTransport* (*)(INetworkTransportObserver* observer,
                                                   const NetworkTransportConfiguration& config);

class NetworkTransportFactory {
 public:
  // The client type a layer above this library serves through RegisterClientTransport (kvt).
  static constexpr int kKvtClientType = 2;

  // Serves |client_type| with |maker| from now on, in every factory; a later call for the same
  // type replaces the maker. Thread-safe.
  static void RegisterClientTransport(int client_type, ClientTransportMaker maker);

  // A client transport for |observer| as |config| says; null when the configuration cannot be
  // served (no delegate or observer, unknown client type, a kvt request without a registry, a
  // required proxy that is missing).
  INetworkTransport* CreateNetworkTransportClient(INetworkTransportObserver* observer,
                                                  const NetworkTransportConfiguration& config);
  // A UDP server transport for |observer| whose |listener| accepts new sources; null as above.
  INetworkTransport* CreateNetworkTransportServer(INetworkTransportObserver* observer,
                                                  INetworkTransportServerListener* listener,
                                                  const NetworkTransportConfiguration& config);

 private:
  INetworkTransport* CreateUdpClient(INetworkTransportObserver* observer, const NetworkTransportConfiguration& config);
  INetworkTransport* CreateTcpClient(INetworkTransportObserver* observer, const NetworkTransportConfiguration& config);
  // The registered maker of |client_type|'s transports, or null.
  static ClientTransportMaker RegisteredMaker(int client_type);
};

// The name of transport |type| ("udp" ... "kvt" for 0 to 5), empty otherwise.
const char* TransportTypeName(TransportType type);
bool TransportTypeIsUdp(TransportType type);
bool TransportTypeIsTcp(TransportType type);
bool TransportTypeIsKvt(TransportType type);
// The report value of a proxy |type|.
int ProxyTypeConvert(int type);

}  // namespace quaro::transport
