// The transport registry of the program: made by the network runtime over its platform delegate,
// it owns the shared UDP link allocator, the proxy controller and the automatic fallback, fills
// a NetworkTransportConfiguration for every transport request and has the factory make it.
#pragma once

#include <memory>
#include <string>

#include "transport/transport/auto_fallback_manager.h"
#include "transport/transport/network_transport_factory.h"
#include "transport/transport/network_transport_helper_interface.h"
#include "transport/transport/proxy_controller.h"
#include "transport/transport/udp_link_allocator.h"

namespace quaro::transport {

namespace test {
class NetworkTransportHelperPeer;
}

// Loads a layer's certificate cache from |delegate| and has every later change of it stored
// there (kvt registers one for its certificate holder).
using CertCacheBinder = void (*)(const std::shared_ptr<TransportDelegateInterface>& delegate);

class NetworkTransportHelper : public INetworkTransportHelper, public has_slots<thread::st> {
 public:
  // Runs |binder| for the delegate of every registry made from now on (null: none); a later call
  // replaces it. Thread-safe.
  static void RegisterCertCacheBinder(CertCacheBinder binder);

  // A registry over |delegate|.
  explicit NetworkTransportHelper(std::shared_ptr<TransportDelegateInterface> delegate);
  ~NetworkTransportHelper() override;

  std::shared_ptr<TransportDelegateInterface> GetIoDelegate() override { return delegate_; }
  void SetPortAllocator(std::shared_ptr<PortAllocatorInterface> allocator) override;
  bool SetProxyConfiguration(const ProxyConfiguration& config) override;
  void SetAutoFallbackConfiguration(const AutoFallbackConfiguration& config) override;
  void SetLocalIP(const std::string& ip) override;
  void SetLocalNetworkInterface(const std::string& name) override;
  void SetUdpIpTos(bool on) override { link_allocator_->SetIpTos(on); }
  INetworkTransport* CreateUdpTransport(INetworkTransportObserver* observer, bool direct,
                                        std::shared_ptr<Sock5ClientInterface> udp_proxy, bool share_link) override;
  INetworkTransport* CreateTcpTransport(INetworkTransportObserver* observer, bool direct,
                                        CryptoConfig crypto) override;
  INetworkTransport* CreateKvtTransport(INetworkTransportObserver* observer, bool direct, bool share_link,
                                        CryptoConfig crypto, kvt::KvtConfig* kvt_config) override;
  INetworkTransport* CreateUdpServerTransport(INetworkTransportObserver* observer,
                                              INetworkTransportServerListener* listener) override;
  NetworkTransportGroup* CreateTransportGroup(INetworkTransportObserver* observer) override;
  NetworkTransportFactory* GetFactory() override { return &factory_; }
  bool IsCloudProxy() override { return proxy_controller_->GetProxyType() != 0; }
  std::shared_ptr<PortAllocatorInterface> GetPortAllocator() override { return link_allocator_->GetPortAllocator(); }
  void RegisterTransportCreatingObserver(ITransportCreatingObserver* observer) override {
    creating_observer_ = observer;
  }
  void SetUdpLinkVisitor(IUdpLinkAllocatorVisitor* visitor) override { link_allocator_->SetVisitor(visitor); }
  void SetUdpLinkPortNotify(IUdpLinkPortNotify* notify) override { link_allocator_->SetPortNotify(notify); }
  void SetUdpProxy(std::shared_ptr<Sock5ClientInterface> proxy) override {
    link_allocator_->SetProxyServer(std::move(proxy));
  }
  void SetVid(uint32_t& vid) override { vid_ = vid; }
  uint32_t Vid() override { return vid_; }
  int GetProxyType() override { return proxy_controller_->GetProxyType(); }
  std::string getRealWanIp() override { return proxy_controller_->getRealWanIp(); }
  std::string Sid() override { return sid_; }
  void CleanTransportEnv() override { proxy_controller_->CleanCtx(); }

 private:
  friend class test::NetworkTransportHelperPeer;
  void OnChannelJoined(const std::string& name) { sid_ = name; }

  std::string sid_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  NetworkTransportFactory factory_;
  std::unique_ptr<UdpLinkAllocator> link_allocator_;
  std::unique_ptr<ProxyController> proxy_controller_;
  std::unique_ptr<AutoFallbackManager> fallback_manager_;
  ITransportCreatingObserver* creating_observer_ = nullptr;
  uint32_t vid_ = 0;
};

}  // namespace quaro::transport
