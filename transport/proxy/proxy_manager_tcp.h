// Runs the TCP cloud proxy for the proxy controller: selects a proxy server through its selector,
// connects a TCP proxy client to it, reports readiness, reports the proxy stopped once it has been
// idle longer than the auto-stop interval, and selects again when the client disconnects or on a
// restart. Base of ProxyManagerTcpAuto and ProxyManagerHttp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transport/proxy/proxy_client_tcp.h"
#include "transport/proxy/proxy_manager_interface.h"
#include "transport/proxy/proxy_selector.h"
#include "transport/proxy/proxy_selector_observer.h"
#include "transport/transport/network_transport_helper_interface.h"

namespace quaro::transport {

namespace test {
class ProxyManagerPeer;
}

class ProxyManagerTcp : public IProxyManager, public IProxyClientVisitor, public IProxySelectorObserver {
 public:
  // While false, StartProxy of every TCP-family manager does nothing.
  static bool enable;
  static constexpr uint32_t kCheckIntervalMs = 1000;

  // A manager reporting to |observer| (not owned) whose proxy connection uses TLS when |tls|,
  // selecting through |selector| (owned), making clients with |helper| (not owned), in |env|.
  ProxyManagerTcp(IProxyManagerObserver* observer, bool tls, std::unique_ptr<IProxySelector> selector,
                  INetworkTransportHelper* helper, ProxyEnv env);
  ~ProxyManagerTcp() override;
  ProxyManagerTcp(const ProxyManagerTcp&) = delete;
  ProxyManagerTcp& operator=(const ProxyManagerTcp&) = delete;

  ProxyTransportType TransportType() override;
  void RegisterProxyVisitor(IProxyManagerVisitor* visitor) override { visitor_ = visitor; }
  void StartProxy(const ProxyRequest& request) override;
  void StopProxy() override;
  void RestartProxy() override;
  void SetAutoStopIntervalInMs(uint32_t ms) override { auto_stop_interval_ms_ = ms; }
  bool IsReady() override;
  const commons::ip::sockaddr_t* SelectedServer() override { return selected_ ? &*selected_ : nullptr; }
  std::string getRealWanIp() override { return wan_ip_; }

  void OnConnected() override;
  void OnDisconnected() override;
  void OnProxyServerSelected(const commons::ip::sockaddr_t* server, const std::string& wan_ip,
                             const std::string& ticket, uint32_t vid) override;

 private:
  friend class test::ProxyManagerPeer;
  void SelectProxyServer();
  void OnCheckStopProxy();
  // Lets the current client go; the controller may still hold it until another proxy is ready.
  void DropClient();

  IProxyManagerObserver* observer_;
  bool tls;
  uint32_t auto_stop_interval_ms_ = 0;
  std::unique_ptr<IProxySelector> selector_;
  INetworkTransportHelper* helper_;
  std::shared_ptr<ProxyClientTcp> client_;
  IProxyManagerVisitor* visitor_ = nullptr;
  std::optional<ProxyRequest> request_;
  std::optional<commons::ip::sockaddr_t> selected_;
  std::string wan_ip_;
  std::unique_ptr<TimerInterface> check_timer_;
  // When the current client became ready: idle time is not counted from before it.
  uint64_t ready_ts_ = 0;

 protected:
  // The managers built on this one read it for their transport type.
  ProxyEnv env;
};

}  // namespace quaro::transport
