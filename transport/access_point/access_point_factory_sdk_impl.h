// The access-point factory over the transport library's platform: timers from the platform
// delegate, transports from the transport helper (raw UDP, raw TCP, kvt with crypto, TLS; none
// for long-connection servers). Made by CreateAccessPointManager.
#pragma once

#include <memory>

#include "transport/access_point/access_point_factory.h"
#include "transport/transport/network_transport_helper_interface.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::access_point {

class AccessPointFactorySdkImpl : public IAccessPointFactory {
 public:
  // A factory over |delegate| and |helper| (not owned; must outlive the factory).
  AccessPointFactorySdkImpl(std::shared_ptr<transport::TransportDelegateInterface> delegate,
                            transport::INetworkTransportHelper* helper);

  std::unique_ptr<interfaces::ITimer> CreateTimer(std::function<void()> fn, uint64_t ms) override;
  transport::INetworkTransport* CreateTransport(transport::INetworkTransportObserver* observer,
                                                AccessPointServerType type, const TransportConfig& config) override;
  bool IsTransportInProxyMode() override;

 private:
  std::shared_ptr<transport::TransportDelegateInterface> delegate_;
  transport::INetworkTransportHelper* helper_;
};

}  // namespace quaro::access_point
