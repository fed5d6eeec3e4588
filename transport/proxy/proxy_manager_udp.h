// Runs the cloud UDP proxy for the proxy controller: selects a proxy server, makes a SOCKS5 relay
// client to it through the platform and a UDP proxy client that logs in through it, reports the
// relay ready, reports the proxy stopped once the relay has been idle too long, and selects again
// when the client disconnects or on a restart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transport/proxy/proxy_client_udp.h"
#include "transport/proxy/proxy_manager_interface.h"
#include "transport/proxy/proxy_selector.h"
#include "transport/proxy/proxy_selector_observer.h"
#include "transport/transport/network_transport_helper_interface.h"

namespace quaro::transport {

class ProxyManagerUdp : public IProxyManager, public IProxyClientVisitor, public IProxySelectorObserver {
 public:
  // While false, StartProxy does nothing.
  static bool enable;
  static constexpr uint32_t kCheckIntervalMs = 1000;

  // A manager reporting to |observer| (not owned), selecting through |selector| (owned), making
  // clients with |helper| (not owned).
  ProxyManagerUdp(IProxyManagerObserver* observer, std::unique_ptr<IProxySelector> selector,
                  INetworkTransportHelper* helper);
  ~ProxyManagerUdp() override;
  ProxyManagerUdp(const ProxyManagerUdp&) = delete;
  ProxyManagerUdp& operator=(const ProxyManagerUdp&) = delete;

  ProxyTransportType TransportType() override { return 1; }
  void RegisterProxyVisitor(IProxyManagerVisitor* visitor) override { visitor_ = visitor; }
  void StartProxy(const ProxyRequest& request) override;
  void StopProxy() override;
  void RestartProxy() override;
  void SetAutoStopIntervalInMs(uint32_t ms) override { auto_stop_interval_ms_ = ms; }
  bool IsReady() override { return client_ && client_->IsLoggedIn(); }
  const commons::ip::sockaddr_t* SelectedServer() override { return socks_ ? &server_ : nullptr; }
  std::string getRealWanIp() override { return wan_ip_; }

  void OnConnected() override;
  void OnDisconnected() override;
  void OnProxyServerSelected(const commons::ip::sockaddr_t* server, const std::string& wan_ip,
                             const std::string& ticket, uint32_t vid) override;

 private:
  void SelectProxyServer();
  void OnCheckStopProxy();

  IProxyManagerObserver* observer_;
  std::unique_ptr<IProxySelector> selector_;
  INetworkTransportHelper* helper_;
  IProxyManagerVisitor* visitor_ = nullptr;
  uint32_t auto_stop_interval_ms_ = 0;
  std::shared_ptr<Sock5ClientInterface> socks_;
  commons::ip::sockaddr_t server_{};
  std::string wan_ip_;
  std::optional<ProxyRequest> request_;
  // Held shared only so that it can outlive being dropped inside its own report.
  std::shared_ptr<ProxyClientUdp> client_;
  std::unique_ptr<TimerInterface> check_timer_;
};

}  // namespace quaro::transport
