/*
 * Keeps one UDP proxy session going. The stored request marks the proxy as wanted: StartProxy sets
 * it, StopProxy clears it, a selection result arriving without it is dropped, and reselection
 * after a disconnect or restart reuses it. A chosen server yields a relay client and a login
 * client built on it; the login brings OnConnected, which offers the relay and starts the idle
 * check.
 */
#include "transport/proxy/proxy_manager_udp.h"

#include <utility>

namespace quaro::transport {

// Within this class only StartProxy looks at it, so clearing it leaves a running proxy and its
// later reselections alone.
bool ProxyManagerUdp::enable = true;

ProxyManagerUdp::ProxyManagerUdp(IProxyManagerObserver* observer, std::unique_ptr<IProxySelector> selector,
                                 INetworkTransportHelper* helper)
    : observer_(observer), selector_(std::move(selector)), helper_(helper) {
  if (selector_) selector_->SetObserver(this);
}

ProxyManagerUdp::~ProxyManagerUdp() {
  // The timer goes first because its callback captures this object; the login client goes before
  // the relay it was built on.
  check_timer_.reset();
  client_.reset();
  socks_.reset();
  request_.reset();
  selector_.reset();
}

void ProxyManagerUdp::SelectProxyServer() {
  if (selector_ && request_) {
    selector_->SelectProxyServer(request_->installId, request_->appId, request_->requestValue, request_->uuid, false);
  }
}

void ProxyManagerUdp::StartProxy(const ProxyRequest& request) {
  if (!enable) return;
  request_ = request;
  SelectProxyServer();
}

void ProxyManagerUdp::OnProxyServerSelected(const commons::ip::sockaddr_t* server, const std::string& wan_ip,
                                            const std::string& ticket, uint32_t vid) {
  if (server == nullptr || !request_) return;
  auto delegate = helper_ != nullptr ? helper_->GetIoDelegate() : nullptr;
  std::shared_ptr<Sock5ClientInterface> socks =
      delegate ? delegate->CreateSock5Client(commons::ip::address_to_ip(*server), commons::ip::address_to_port(*server))
               : nullptr;
  // The previous proxy is given up for the new server either way.
  client_.reset();
  socks_ = std::move(socks);
  // A copy, since SelectedServer returns the address of this member long after the call has ended.
  server_ = *server;
  wan_ip_ = wan_ip;
  if (!socks_) {
    // The UDP proxy needs the platform's relay client: without one the manager stays not ready and
    // tells nobody.
    if (delegate) {
      delegate->GetLogger()->Write(kLogWarning, "[proxy-udp] no socks5 client for %s",
                                   commons::ip::to_desensitize_string(*server).c_str());
    }
    return;
  }
  client_ = std::make_shared<ProxyClientUdp>(helper_, this, socks_);
  client_->Initialize(request_->uuid, request_->appId, ticket, vid);
}

void ProxyManagerUdp::OnConnected() {
  auto delegate = helper_ != nullptr ? helper_->GetIoDelegate() : nullptr;
  if (delegate) check_timer_ = delegate->CreateTimer([this] { OnCheckStopProxy(); }, kCheckIntervalMs, true);
  if (observer_ != nullptr) observer_->OnUdpProxyReady(this, socks_);
}

void ProxyManagerUdp::OnCheckStopProxy() {
  // An interval of 0 turns the idle stop off: the first check drops the timer, and an interval set
  // after that counts only from the next OnConnected.
  if (!socks_ || auto_stop_interval_ms_ == 0) {
    check_timer_.reset();
    return;
  }
  if (IsReady() && socks_->IsIdleLongerThan(auto_stop_interval_ms_) && observer_ != nullptr) {
    observer_->OnProxyStopped();
  }
}

void ProxyManagerUdp::OnDisconnected() {
  client_.reset();
  socks_.reset();
  check_timer_.reset();
  // The selector may answer within this call, so the old client, relay and timer have to be
  // dropped before it; dropping them afterwards would destroy the new ones.
  SelectProxyServer();
  if (visitor_ != nullptr) visitor_->OnProxyInterrupted(this);
}

void ProxyManagerUdp::StopProxy() {
  if (selector_) selector_->Stop();
  // Clearing the request makes OnProxyServerSelected ignore an answer that still arrives after the
  // stop.
  request_.reset();
  if (client_) {
    client_->Quit();
    client_.reset();
  }
  socks_.reset();
  check_timer_.reset();
}

void ProxyManagerUdp::RestartProxy() {
  if (selector_) selector_->Stop();
  client_.reset();
  check_timer_.reset();
  // After StopProxy there is no request, so nothing is selected and the visitor is not told.
  if (!request_) return;
  SelectProxyServer();
  if (visitor_ != nullptr) visitor_->OnProxyInterrupted(this);
}

}  // namespace quaro::transport
