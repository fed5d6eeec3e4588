/*
 * Keeps one TCP proxy client running for the stored request. StartProxy asks the selector, whose
 * answer creates the client; once connected, the client is passed to the observer and the idle
 * check begins. A disconnect drops the client and selects again with the same request.
 */
#include "transport/proxy/proxy_manager_tcp.h"

#include <algorithm>
#include <utility>

#include "transport/base/clock.h"

namespace quaro::transport {

bool ProxyManagerTcp::enable = true;

ProxyManagerTcp::ProxyManagerTcp(IProxyManagerObserver* observer, bool tls, std::unique_ptr<IProxySelector> selector,
                                 INetworkTransportHelper* helper, ProxyEnv env)
    : observer_(observer), tls(tls), selector_(std::move(selector)), helper_(helper), env(env) {
  if (selector_) selector_->SetObserver(this);
}

// The timer goes first because its callback uses this object, and the client is detached because
// others may still share it.
ProxyManagerTcp::~ProxyManagerTcp() {
  check_timer_.reset();
  wan_ip_.clear();
  selected_.reset();
  request_.reset();
  DropClient();
  selector_.reset();
}

// The environment counts only with TLS: 3 without it, 4 with it, 10004 in a non-zero environment.
ProxyTransportType ProxyManagerTcp::TransportType() {
  if (!tls) return 3;
  return env == 0 ? 4 : 4 + kEnvTransportTypeOffset;
}

void ProxyManagerTcp::SelectProxyServer() {
  if (selector_ && request_) {
    selector_->SelectProxyServer(request_->installId, request_->appId, request_->requestValue, request_->uuid, false);
  }
}

void ProxyManagerTcp::StartProxy(const ProxyRequest& request) {
  if (!enable) return;
  request_ = request;
  SelectProxyServer();
}

void ProxyManagerTcp::OnProxyServerSelected(const commons::ip::sockaddr_t* server, const std::string& wan_ip,
                                            const std::string& ticket, uint32_t vid) {
  if (server == nullptr || !request_) return;
  // Copied, so SelectedServer does not depend on the caller's pointer.
  selected_ = *server;
  wan_ip_ = wan_ip;
  DropClient();
  client_ = std::make_shared<ProxyClientTcp>(this, helper_);
  client_->Initialize(*server, tls, request_->uuid, request_->appId, ticket, vid);
}

void ProxyManagerTcp::OnConnected() {
  ready_ts_ = commons::TickInMilliSeconds();
  auto delegate = helper_ != nullptr ? helper_->GetIoDelegate() : nullptr;
  if (delegate) check_timer_ = delegate->CreateTimer([this] { OnCheckStopProxy(); }, kCheckIntervalMs, true);
  if (observer_ != nullptr) observer_->OnTcpProxyReady(this, client_);
}

// An interval of 0 ends the check, and only the next OnConnected starts it again.
void ProxyManagerTcp::OnCheckStopProxy() {
  if (!client_ || auto_stop_interval_ms_ == 0) {
    check_timer_.reset();
    return;
  }
  // A client that has sent nothing yet has been idle since it became ready, not since ever.
  const uint64_t last_activity = std::max(client_->LastTransportSendTs(), ready_ts_);
  // Ready at 10000 with interval 5000 and nothing sent, the proxy counts as idle from 15001. This
  // only reports; the client keeps running until StopProxy.
  if (IsReady() && last_activity + auto_stop_interval_ms_ < commons::TickInMilliSeconds()) {
    if (observer_ != nullptr) observer_->OnProxyStopped();
  }
}

void ProxyManagerTcp::DropClient() {
  // A client let go reports to nobody: this manager may be gone or already run another client.
  if (client_) client_->DetachVisitor();
  client_.reset();
}

// State is cleared before selecting, so a server chosen during that call is not wiped.
void ProxyManagerTcp::OnDisconnected() {
  selected_.reset();
  DropClient();
  check_timer_.reset();
  SelectProxyServer();
  if (visitor_ != nullptr) visitor_->OnProxyInterrupted(this);
}

// The request is kept, so a later RestartProxy can select again.
void ProxyManagerTcp::StopProxy() {
  if (selector_) selector_->Stop();
  selected_.reset();
  DropClient();
  check_timer_.reset();
}

// Unlike OnDisconnected, this keeps the old client until a new server is selected, so IsReady can
// be true while SelectedServer is null.
void ProxyManagerTcp::RestartProxy() {
  if (selector_) selector_->Stop();
  selected_.reset();
  check_timer_.reset();
  if (!request_) return;
  SelectProxyServer();
  if (visitor_ != nullptr) visitor_->OnProxyInterrupted(this);
}

bool ProxyManagerTcp::IsReady() { return client_ && client_->Connected(); }

}  // namespace quaro::transport
