/*
 * Stands in for the transport helper by replacing each decision with a public field or a fixed
 * answer. The UDP, TCP and KVT factories forward their arguments to a std::function the test
 * assigns, and the caller gets whatever pointer that returns. The other factories return null, and
 * the proxy queries and most setters have fixed or empty bodies. Nothing here takes a lock, so a
 * test that sets hooks or reads fields must keep that in step with the code using the helper.
 */
#pragma once
// A transport helper for tests of the transport library's users: it lends a given platform
// delegate, hands each transport request to a hook the test sets (null without one), and keeps the
// vid, session id and UDP relay it is given. Its signals are the real ones of the interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/transport/network_transport_helper_interface.h"

namespace xq::test {

class FakeTransportHelper : public quaro::transport::INetworkTransportHelper {
 public:
  using Observer = quaro::transport::INetworkTransportObserver;
  using Transport = quaro::transport::INetworkTransport;

  explicit FakeTransportHelper(std::shared_ptr<quaro::transport::TransportDelegateInterface> delegate)
      : delegate_(std::move(delegate)) {}

  // The returned shared_ptr is a further owner, so the delegate can outlive this helper while a
  // caller still holds it.
  std::shared_ptr<quaro::transport::TransportDelegateInterface> GetIoDelegate() override { return delegate_; }
  void SetPortAllocator(std::shared_ptr<quaro::transport::PortAllocatorInterface>) override {}
  bool SetProxyConfiguration(const quaro::transport::ProxyConfiguration&) override { return false; }
  void SetAutoFallbackConfiguration(const quaro::transport::AutoFallbackConfiguration&) override {}
  void SetLocalIP(const std::string&) override {}
  void SetLocalNetworkInterface(const std::string&) override {}
  void SetUdpIpTos(bool) override {}
  Transport* CreateUdpTransport(Observer* observer, bool direct,
                                std::shared_ptr<quaro::transport::Sock5ClientInterface> proxy,
                                bool share_link) override {
    // The raw pointer is passed on as it comes: the helper neither stores nor deletes it, so
    // ownership is a matter between the hook and the caller.
    return udp_hook ? udp_hook(observer, direct, std::move(proxy), share_link) : nullptr;
  }
  Transport* CreateTcpTransport(Observer* observer, bool direct, quaro::transport::CryptoConfig crypto) override {
    return tcp_hook ? tcp_hook(observer, direct, std::move(crypto)) : nullptr;
  }
  // The KvtConfig pointer is dropped here, so a hook cannot see which configuration the caller
  // passed.
  Transport* CreateKvtTransport(Observer* observer, bool direct, bool share_link, quaro::transport::CryptoConfig crypto,
                                quaro::kvt::KvtConfig*) override {
    return kvt_hook ? kvt_hook(observer, direct, share_link, std::move(crypto)) : nullptr;
  }
  Transport* CreateUdpServerTransport(Observer*, quaro::transport::INetworkTransportServerListener*) override {
    return nullptr;
  }
  quaro::transport::NetworkTransportGroup* CreateTransportGroup(Observer*) override { return nullptr; }
  quaro::transport::NetworkTransportFactory* GetFactory() override { return nullptr; }
  bool IsCloudProxy() override { return false; }
  std::shared_ptr<quaro::transport::PortAllocatorInterface> GetPortAllocator() override { return nullptr; }
  void RegisterTransportCreatingObserver(quaro::transport::ITransportCreatingObserver* observer) override {
    creating_observer = observer;
  }
  void SetUdpLinkVisitor(quaro::transport::IUdpLinkAllocatorVisitor*) override {}
  void SetUdpLinkPortNotify(quaro::transport::IUdpLinkPortNotify*) override {}
  // Replaces the previous proxy and releases this helper's share in it. The counter also moves for
  // a null proxy, which lets a test tell "set to null" (udp_proxy_calls 1) from "not set" (0).
  void SetUdpProxy(std::shared_ptr<quaro::transport::Sock5ClientInterface> proxy) override {
    udp_proxy = std::move(proxy);
    ++udp_proxy_calls;
  }
  // The interface passes a mutable reference, but the value is only read, so the caller's variable
  // stays unchanged.
  void SetVid(uint32_t& value) override { vid = value; }
  uint32_t Vid() override { return vid; }
  int GetProxyType() override { return 0; }
  std::string getRealWanIp() override { return {}; }
  std::string Sid() override { return sid; }
  void CleanTransportEnv() override {}

  std::function<Transport*(Observer*, bool, std::shared_ptr<quaro::transport::Sock5ClientInterface>, bool)> udp_hook;
  std::function<Transport*(Observer*, bool, quaro::transport::CryptoConfig)> tcp_hook;
  std::function<Transport*(Observer*, bool, bool, quaro::transport::CryptoConfig)> kvt_hook;
  // Not owned, and not called by this class: a test that wants the observer notified calls it
  // through this pointer while the observer is still alive.
  quaro::transport::ITransportCreatingObserver* creating_observer = nullptr;
  std::shared_ptr<quaro::transport::Sock5ClientInterface> udp_proxy;
  int udp_proxy_calls = 0;
  uint32_t vid = 0;
  // No method here writes it; a test assigns it directly before the code under test asks for
  // Sid().
  std::string sid;

 private:
  std::shared_ptr<quaro::transport::TransportDelegateInterface> delegate_;
};

}  // namespace xq::test
