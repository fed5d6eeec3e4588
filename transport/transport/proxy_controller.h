// The transport helper's proxy controller: holds the active proxy configuration and the one proxy
// manager made from it, starts the proxy when the helper is about to make a transport, stops it
// when the manager finds it idle, follows readiness and interruptions, writes into every new
// transport's configuration how the factory must route it, and announces proxy changes on the
// helper's signals. Owned by NetworkTransportHelper; runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transport/access_point/access_point_client.h"
#include "transport/base/signal_slot.h"
#include "transport/commons/destroy_interface.h"
#include "transport/proxy/proxy_client_tcp.h"
#include "transport/proxy/proxy_manager_interface.h"
#include "transport/transport/auto_fallback_executor.h"
#include "transport/transport/network_transport_helper_interface.h"

namespace quaro::transport {

namespace test {
class ProxyControllerPeer;
}

class ProxyController : public has_slots<thread::st>,
                        public ITransportCreatingObserver,
                        public IProxyManagerObserver,
                        public IProxyManagerVisitor,
                        public IAutoFallbackExecutor {
 public:
  using ApClientPtr = std::unique_ptr<access_point::IAccessPointClient, commons::DestroyDeleter>;

  static constexpr uint32_t kDefaultAutoStopIntervalMs = 10000;

  // A controller of |helper| (not owned); registers itself as its transport-creating observer and
  // for the network changes of its platform delegate.
  explicit ProxyController(INetworkTransportHelper* helper);
  ~ProxyController() override;
  ProxyController(const ProxyController&) = delete;
  ProxyController& operator=(const ProxyController&) = delete;

  // Applies |config| (a configuration equal to the held one changes nothing); |client| (may be
  // null) goes to the new proxy-server selector or back to the platform.
  void SetProxyConfiguration(const ProxyConfiguration& config, ApClientPtr client);
  // The automatic fallback's entry: ignored while a proxy the user chose (neither 4 nor 16) is held.
  void SetProxy(const ProxyConfiguration& config, ApClientPtr client) override;
  // Drops the configuration and the manager and resets the proxy state.
  void CleanCtx();
  // Proxies idle longer than |ms| milliseconds are stopped.
  void SetAutoStopInterval(uint32_t ms);
  // Writes the proxy settings of the running proxy into |config|, about to make a transport.
  void ConfigureProxy(NetworkTransportConfiguration* config);
  // The proxy in use (0: none).
  ProxyTransportType GetProxyType() const { return proxy_type_; }
  std::string getRealWanIp() const { return wan_ip_; }
  // A cloud TCP proxy client is held.
  bool IsTcpProxy() const { return tcp_client_ != nullptr; }
  // |type| is the current type and |server| names the current server (both null counts).
  bool IsSameAs(ProxyTransportType type, const commons::ip::sockaddr_t* server) const;

  void OnTransportCreating() override;
  void OnTcpProxyReady(IProxyManager* manager, std::shared_ptr<ProxyClientTcp> client) override;
  void OnUdpProxyReady(IProxyManager* manager, std::shared_ptr<Sock5ClientInterface> client) override;
  void OnProxyStopped() override;
  void OnProxyInterrupted(IProxyManager* manager) override;

 private:
  friend class test::ProxyControllerPeer;
  void InnerStartProxy();
  ProxyRequest ComposeProxyRequest() const;
  void UpdateProxyServer(ProxyTransportType type, std::shared_ptr<ProxyClientTcp> tcp_client,
                         std::shared_ptr<Sock5ClientInterface> socks, const commons::ip::sockaddr_t* server,
                         const std::string& wan_ip);
  void CheckProxyTypeChange(ProxyTransportType type, const commons::ip::sockaddr_t* server, const std::string& wan_ip);
  // Resets the proxy state, except while the automatic proxy has not reported readiness yet: then
  // it only lets the manager's TCP client go, silently.
  void ResetProxyState();
  void OnNetworkChanged(bool up, int a, int b);
  void CleanupAp(ApClientPtr client);

  INetworkTransportHelper* helper_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  uint32_t auto_stop_interval_ms_ = kDefaultAutoStopIntervalMs;
  std::unique_ptr<IProxyManager> manager_;
  std::optional<ProxyConfiguration> config_;
  std::shared_ptr<ProxyClientTcp> tcp_client_;
  std::shared_ptr<Sock5ClientInterface> socks_;
  ProxyTransportType proxy_type_ = 0;
  std::string wan_ip_;
  std::optional<commons::ip::sockaddr_t> server_;
  bool started_ = false;
};

}  // namespace quaro::transport
