// The transport helper's proxy controller as far as the transport foundation needs it: it fills
// the proxy fields of each transport request and applies proxy configurations (also as the
// executor of the automatic fallback). This build has no proxy managers, so no proxy is ever
// active: requests are left direct and configurations are only recorded.
#pragma once

#include <memory>
#include <string>

#include "transport/access_point/access_point_client.h"
#include "transport/commons/destroy_interface.h"
#include "transport/transport/auto_fallback_executor.h"
#include "transport/transport/network_transport_helper_interface.h"

namespace quaro::transport {

class ProxyController : public IAutoFallbackExecutor, public ITransportCreatingObserver {
 public:
  using ApClientPtr = std::unique_ptr<access_point::IAccessPointClient, commons::DestroyDeleter>;

  // A controller of |registry|; registers itself as its transport-creating observer.
  explicit ProxyController(INetworkTransportHelper* registry);
  ~ProxyController() override;

  // Fills the proxy fields of |config| while a proxy is active (never in this build).
  void ConfigureProxy(NetworkTransportConfiguration* config);
  // Applies |config|; |client| (may be null) is released.
  void SetProxyConfiguration(const ProxyConfiguration& config, ApClientPtr client);
  void SetProxy(const ProxyConfiguration& config, ApClientPtr client) override;
  int GetProxyType() const { return 0; }
  bool IsTcpProxy() const { return false; }
  std::string getRealWanIp() const { return {}; }
  void CleanCtx() {}
  void OnTransportCreating() override {}

  // The last configuration applied, and how many were.
  const ProxyConfiguration& last_configuration() const { return last_; }
  int configurations_applied() const { return applied_; }

 private:
  std::shared_ptr<TransportDelegateInterface> delegate_;
  ProxyConfiguration last_;
  int applied_ = 0;
};

}  // namespace quaro::transport
