// UDP through a given SOCKS5 relay (proxy type 0): nothing to select or log in to; the relay
// client the platform made is reported ready as soon as the proxy starts.
#pragma once

#include <memory>
#include <string>

#include "transport/proxy/proxy_manager_interface.h"

namespace quaro::transport {

class ProxyManagerUdpRelay : public IProxyManager {
 public:
  // A manager reporting to |observer| (not owned) with the relay client |socks| (not empty).
  ProxyManagerUdpRelay(IProxyManagerObserver* observer, std::shared_ptr<Sock5ClientInterface> socks)
      : observer_(observer), socks_(std::move(socks)) {
    if (socks_) server_ = commons::ip::to_address(socks_->ServerHost(), socks_->ServerPort());
  }

  ProxyTransportType TransportType() override { return 2; }
  void RegisterProxyVisitor(IProxyManagerVisitor*) override {}
  // Reports the relay ready at once.
  void StartProxy(const ProxyRequest&) override {
    ready = true;
    if (observer_ != nullptr) observer_->OnUdpProxyReady(this, socks_);
  }
  void StopProxy() override { ready = false; }
  void RestartProxy() override {}
  void SetAutoStopIntervalInMs(uint32_t) override {}
  bool IsReady() override { return ready; }
  const commons::ip::sockaddr_t* SelectedServer() override { return ready ? &server_ : nullptr; }
  std::string getRealWanIp() override { return {}; }

 private:
  IProxyManagerObserver* observer_;
  std::shared_ptr<Sock5ClientInterface> socks_;
  commons::ip::sockaddr_t server_{};
  bool ready = false;
};

}  // namespace quaro::transport
