/*
 * Runs the configured proxy and tells the rest of the transport layer about it. A configuration
 * creates a manager, the first transport notification starts it, and the manager's ready callbacks
 * publish a TCP or SOCKS5 client through UpdateProxyServer. ConfigureProxy then copies the current
 * state into each new transport's configuration. The started_ flag ties these steps together: it
 * is cleared whenever the manager is replaced or stopped, so the next notification starts it
 * again.
 */
#include "transport/transport/proxy_controller.h"

#include <utility>

#include "transport/proxy/proxy_factory.h"

namespace quaro::transport {
namespace {

// The same value the helper emits for a changed port allocator, so listeners cannot tell the two
// causes apart.
constexpr rtc::CONNECTION_CHANGED_REASON_TYPE kReasonProxyChanged = 11;
constexpr rtc::CONNECTION_CHANGED_REASON_TYPE kReasonProxyInterrupted = 2;

}  // namespace

ProxyController::ProxyController(INetworkTransportHelper* helper)
    : helper_(helper), delegate_(helper != nullptr ? helper->GetIoDelegate() : nullptr) {
  if (helper_ != nullptr) helper_->RegisterTransportCreatingObserver(this);
  if (delegate_) {
    delegate_->events().AddNetworkChangedEventHandler(this, [this](bool up, int a, int b) { OnNetworkChanged(up, a, b); });
  }
}

ProxyController::~ProxyController() {
  if (delegate_) delegate_->events().RemoveNetworkChangedEventHandler(this);
  if (helper_ != nullptr) helper_->RegisterTransportCreatingObserver(nullptr);
  manager_.reset();
}

// Takes ownership of a client that will not be used and keeps it until the delegate has cleaned up
// its environment.
void ProxyController::CleanupAp(ApClientPtr client) {
  if (delegate_) delegate_->CleanupApEnvironment(client.get());
}

void ProxyController::SetProxyConfiguration(const ProxyConfiguration& config, ApClientPtr client) {
  // An equal configuration keeps the running manager and its state, so repeating a call does not
  // interrupt the proxy.
  if (config_ && *config_ == config) {
    CleanupAp(std::move(client));
    return;
  }
  config_ = config;
  manager_.reset();
  manager_ = ProxyFactory::CreateProxyManager(helper_, std::move(client), config, this);
  if (manager_) {
    // The interval is remembered in the controller, so a value set before this manager existed
    // still reaches it.
    manager_->SetAutoStopIntervalInMs(auto_stop_interval_ms_);
    manager_->RegisterProxyVisitor(this);
  }
  started_ = false;
  ResetProxyState();
}

// Gives way to a configuration already chosen: with kProxyHttp in place the call only cleans up
// |client|, while with no configuration, kProxyNone or kProxyAutoTls it goes through.
void ProxyController::SetProxy(const ProxyConfiguration& config, ApClientPtr client) {
  if (config_ && config_->type != kProxyNone && config_->type != kProxyAutoTls) {
    CleanupAp(std::move(client));
    return;
  }
  SetProxyConfiguration(config, std::move(client));
}

void ProxyController::SetAutoStopInterval(uint32_t ms) {
  auto_stop_interval_ms_ = ms;
  if (manager_) manager_->SetAutoStopIntervalInMs(ms);
}

void ProxyController::OnTransportCreating() {
  if (!started_) InnerStartProxy();
}

ProxyRequest ProxyController::ComposeProxyRequest() const {
  ProxyRequest request;
  if (delegate_) {
    request.installId = delegate_->GetInstallId();
    request.appId = delegate_->GetAppId();
    request.uuid = delegate_->GenerateUuid();
  }
  request.requestValue = 0;
  return request;
}

void ProxyController::InnerStartProxy() {
  if (!manager_) return;
  // Set before StartProxy so that a transport created while the manager is starting does not start
  // it a second time. Without a manager the flag stays false.
  started_ = true;
  manager_->StartProxy(ComposeProxyRequest());
}

void ProxyController::OnTcpProxyReady(IProxyManager* manager, std::shared_ptr<ProxyClientTcp> client) {
  // Drops reports from a manager that has since been replaced. Passing null for the other kind of
  // client below means a TCP proxy displaces a SOCKS5 one, and the reverse holds in
  // OnUdpProxyReady.
  if (manager == nullptr || manager != manager_.get()) return;
  UpdateProxyServer(manager->TransportType(), std::move(client), nullptr, manager->SelectedServer(),
                    manager->getRealWanIp());
}

void ProxyController::OnUdpProxyReady(IProxyManager* manager, std::shared_ptr<Sock5ClientInterface> client) {
  if (manager == nullptr || manager != manager_.get()) return;
  UpdateProxyServer(manager->TransportType(), nullptr, std::move(client), manager->SelectedServer(),
                    manager->getRealWanIp());
}

// The clients are swapped before any signal, so a listener that creates transports in response
// already gets the new proxy. The final signal is sent even if type and server are unchanged,
// since the client may be a new one.
void ProxyController::UpdateProxyServer(ProxyTransportType type, std::shared_ptr<ProxyClientTcp> tcp_client,
                                        std::shared_ptr<Sock5ClientInterface> socks,
                                        const commons::ip::sockaddr_t* server, const std::string& wan_ip) {
  tcp_client_ = std::move(tcp_client);
  socks_ = std::move(socks);
  if (helper_ != nullptr) helper_->SetUdpProxy(socks_);
  CheckProxyTypeChange(type, server, wan_ip);
  if (helper_ != nullptr) helper_->SignalConnectionChanged.emit(kReasonProxyChanged);
}

bool ProxyController::IsSameAs(ProxyTransportType type, const commons::ip::sockaddr_t* server) const {
  if (type != proxy_type_) return false;
  // Two absent servers count as equal; one absent and one present do not.
  if (server == nullptr || !server_) return server == nullptr && !server_;
  return commons::ip::is_same_address(*server, *server_);
}

void ProxyController::CheckProxyTypeChange(ProxyTransportType type, const commons::ip::sockaddr_t* server,
                                           const std::string& wan_ip) {
  // Type 0 must come without a server and any other type with one; a mismatched pair leaves the
  // announced state untouched. For example, type 2 with a null server returns here.
  if (IsSameAs(type, server) || (type == 0 && server != nullptr) || (type != 0 && server == nullptr)) return;
  const ProxyTransportType previous = proxy_type_;
  proxy_type_ = type;
  wan_ip_ = wan_ip;
  std::string server_text;
  std::string masked;
  if (server != nullptr) {
    // The masked form is for the log only; the signal carries the full address.
    masked = commons::ip::to_desensitize_string(*server);
    server_ = *server;
    server_text = commons::ip::to_string(*server);
    if (helper_ != nullptr) helper_->SignalProxyChanged.emit(previous, type, server_text, wan_ip);
  } else {
    server_.reset();
    if (helper_ != nullptr) helper_->SignalProxyChanged.emit(previous, 0, "", "");
  }
  if (delegate_) {
    delegate_->GetLogger()->Write(kLogInfo, "[pc] proxy changed from %d -> %d, server: %s", previous, type,
                                  masked.c_str());
  }
}

void ProxyController::ResetProxyState() {
  if (config_ && config_->type == kProxyAutoTls && proxy_type_ == 0) {
    // Nothing was announced, so nothing is reset on the signals; but a TCP client the stopped or
    // replaced manager handed over (ready without a server) goes with it, or new transports would
    // be routed through a proxy nobody runs any more.
    tcp_client_.reset();
    return;
  }
  // If type 2 was announced, listeners get SignalProxyChanged(2, 0, "", "") and then reason 11; if
  // the type was already 0, only the latter.
  UpdateProxyServer(0, nullptr, nullptr, nullptr, std::string());
}

// Keeps the configuration and manager, so the next transport notification can start the proxy
// again.
void ProxyController::OnProxyStopped() {
  started_ = false;
  if (manager_) manager_->StopProxy();
  ResetProxyState();
}

void ProxyController::OnProxyInterrupted(IProxyManager* manager) {
  if (manager == nullptr || manager != manager_.get()) return;
  if (helper_ != nullptr) helper_->SignalConnectionChanged.emit(kReasonProxyInterrupted);
}

void ProxyController::OnNetworkChanged(bool, int, int) {
  if (!manager_) return;
  wan_ip_.clear();
  manager_->RestartProxy();
}

void ProxyController::CleanCtx() {
  if (started_) {
    started_ = false;
    if (manager_) manager_->StopProxy();
  }
  if (!config_) return;
  // Forgetting the configuration lets the same one be applied again later instead of being taken
  // for unchanged.
  config_.reset();
  manager_.reset();
  UpdateProxyServer(0, nullptr, nullptr, nullptr, std::string());
}

void ProxyController::ConfigureProxy(NetworkTransportConfiguration* config) {
  if (config == nullptr || !config_) return;
  // Set even before the proxy has started, so the transport knows that one is required; the fields
  // below need a started proxy.
  config->proxy_required = config_->requireProxy;
  if (!started_) return;
  // A borrowed pointer: tcp_client_ keeps the ownership.
  config->tcp_proxy = tcp_client_.get();
  config->proxy_type = config_->type;
  const bool http_proxy = config_->type == kProxyHttp || config_->type == kProxyHttps;
  // Client type 1 is TCP. With kProxyHttp a TCP transport is marked direct and gets normal_proxy;
  // a UDP one (type 0) gets normal_proxy but keeps its own direct setting.
  if (config->client_type == 1 && (socks_ || http_proxy)) config->direct = true;
  if (http_proxy) config->normal_proxy.Compose(config_->normalProxy);
}

}  // namespace quaro::transport
