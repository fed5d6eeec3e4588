// Turns a proxy configuration into the one proxy manager that runs it, with the proxy-server
// selector the manager asks, primed with the access points, addresses and ports the
// configuration names. Used by the proxy controller.
#pragma once

#include <memory>

#include "transport/proxy/ap_proxy_selector.h"
#include "transport/proxy/proxy_manager_interface.h"
#include "transport/proxy/proxy_selector.h"
#include "transport/transport/network_transport_helper_interface.h"
#include "transport/transport/transport_configuration.h"

namespace quaro::transport {

class ProxyFactory {
 public:
  using ApClientPtr = ApProxySelector::ApClientPtr;

  // The manager for |config|, reporting to |observer|, asking access points through |client|
  // (owned; handed to the selector or back to the platform); none for an unsupported type, a
  // configuration that primes nothing, or without an observer.
  static std::unique_ptr<IProxyManager> CreateProxyManager(INetworkTransportHelper* helper, ApClientPtr client,
                                                           const ProxyConfiguration& config,
                                                           IProxyManagerObserver* observer);
  // The selector for |config| over |client|; none without a helper or for a type that asks no
  // access point (the client then goes back to the platform).
  static std::unique_ptr<IProxySelector> CreateProxySelector(INetworkTransportHelper* helper, ApClientPtr client,
                                                             const ProxyConfiguration& config);
  // Primes |selector| with the access-point domains of |config| (or of |defaults|) and its ports;
  // false when nothing can be asked.
  static bool InitializeApDomains(const ProxyConfiguration& config, IProxySelector* selector,
                                  const ApDefaultConfig& defaults);
  // Primes |selector| with the access points |config| names by address; false when it names none
  // or no port is known.
  static bool SetSpecificApIps(const ProxyConfiguration& config, IProxySelector* selector,
                               const ApDefaultConfig& defaults);
  // Gives |selector| the proxy servers |config| names by address; false when none is valid.
  static bool SetSpecificProxyServers(const ProxyConfiguration& config, IProxySelector* selector);
};

}  // namespace quaro::transport
