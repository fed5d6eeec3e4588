// How the access-point code reaches the platform: repeating timers, transports of each server
// type, whether transports run through a cloud proxy, and the access-point clock.
// AccessPointFactorySdkImpl implements it over the platform delegate and the transport helper.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transport/access_point/access_point_timer.h"
#include "transport/access_point/access_point_types.h"
#include "transport/transport/network_transport.h"
#include "transport/transport/network_transport_observer.h"

namespace quaro::access_point {

namespace test {
class AccessPointClockPeer;
}

class IAccessPointFactory {
 public:
  // Settings of every transport the connection layer makes.
  struct TransportConfig {
    // The transport helper's direct flag; the manager never sets it, a request may.
    bool direct = false;
    // Certificate checks off.
    bool ignoreCertificate = false;
    // Server name sent in TLS and kvt handshakes.
    std::string sni;
    // Name the TLS server certificate is checked against; used only when not empty.
    std::string tlsVerifyDomain;
  };

  IAccessPointFactory() = default;
  IAccessPointFactory(const IAccessPointFactory&) = delete;
  IAccessPointFactory& operator=(const IAccessPointFactory&) = delete;

  // A timer that calls |fn| every |ms| milliseconds on the loop thread until it is destroyed.
  virtual std::unique_ptr<interfaces::ITimer> CreateTimer(std::function<void()> fn, uint64_t ms) = 0;
  // A new transport of server type |type| reporting to |observer|, made with |config|; the caller
  // releases it with Destroy(). Null for a type this factory does not serve.
  virtual transport::INetworkTransport* CreateTransport(transport::INetworkTransportObserver* observer,
                                                        AccessPointServerType type, const TransportConfig& config) = 0;
  // True while transports run through a cloud proxy.
  virtual bool IsTransportInProxyMode() = 0;
  virtual ~IAccessPointFactory() = default;

  // The access-point clock: monotonic milliseconds of qmo_current_time.
  static uint64_t TickInMilliSeconds();

 private:
  friend class test::AccessPointClockPeer;
  // Replaces the clock while set (tests drive the access point on a virtual clock).
  static uint64_t (*tick_source_)();
};

}  // namespace quaro::access_point
