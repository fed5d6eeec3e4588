// Falls back to a proxy configuration when UDP seems blocked and returns to plain UDP as soon as
// a datagram arrives on any UDP socket (unless told never to go back). While the cloud TCP proxy
// is in use, a UDP connection test keeps UDP traffic going so that the datagram can come. Owned
// by the transport helper; acts through its executor, the proxy controller.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "transport/base/signal_slot.h"
#include "transport/transport/auto_fallback_executor.h"
#include "transport/transport/network_transport_helper_interface.h"
#include "transport/transport/udp_connection_test.h"
#include "transport/transport/udp_link_observers.h"

namespace quaro::transport {

namespace test {
class AutoFallbackManagerPeer;
}

class AutoFallbackManager : public IUdpLinkAllocatorVisitor, public has_slots<thread::st> {
 public:
  static constexpr int kDefaultPatientTimeMs = 2000;

  // A manager over |registry| (its signals, link visitor and delegate events).
  explicit AutoFallbackManager(INetworkTransportHelper* registry);
  ~AutoFallbackManager() override;
  AutoFallbackManager(const AutoFallbackManager&) = delete;
  AutoFallbackManager& operator=(const AutoFallbackManager&) = delete;

  // Applies |config|: when it changes the stored one, restarts the fallback.
  void SetAutoFallback(const AutoFallbackConfiguration& config);
  // Stores |type| and the options of |json|; returns whether anything changed.
  bool SetConfig(AutoFallbackType type, const std::string& json);
  // Acts through |executor| (not owned; may be null).
  void SetExecutor(IAutoFallbackExecutor* executor) { executor_ = executor; }
  // A datagram arrived: the first after a start returns to the direct configuration.
  void OnUdpDataReceived() override;
  void OnLaterStart();
  void OnStopAutoFallback();
  void OnExecute();
  ProxyConfiguration GetProxyConfig() const;

  void OnJoinChannel(const std::string&) {}
  void OnNetworkChanged(bool, int, int);
  void OnVpnStatusChanged(int, const std::set<std::string>&, int);
  // The proxy in use changed to |proxy_type|: the cloud TCP proxy kinds (5, 10005) start a new
  // connection test unless the fallback never goes back; other kinds leave a running one alone.
  void OnTransportProxyChanged(int, int proxy_type, const std::string&, const std::string&);

 private:
  friend class test::AutoFallbackManagerPeer;
  void ApplyDirect();

  AutoFallbackConfig config_;
  bool udp_seen_ = false;
  bool tcp_proxy_mode_ = false;
  INetworkTransportHelper* registry_;
  IAutoFallbackExecutor* executor_ = nullptr;
  std::unique_ptr<UdpConnectionTest> connection_test_;
  std::unique_ptr<TimerInterface> fallback_timer_;
  ProxyConfigAp ap_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
};

}  // namespace quaro::transport
