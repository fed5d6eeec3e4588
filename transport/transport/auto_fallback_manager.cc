/*
 * Arms a repeating timer that hands the executor a proxy configuration until a UDP datagram
 * arrives, which cancels the timer and normally restores the direct configuration. A changed
 * configuration, network or VPN status runs OnStopAutoFallback and then OnLaterStart, in that
 * order, because the stop clears the timer and link visitor that the start sets up. A switch to a
 * TCP proxy kind can add a connection test beside the timer.
 */
#include "transport/transport/auto_fallback_manager.h"

#include "transport/utils/qmo_json.h"

namespace quaro::transport {

AutoFallbackManager::AutoFallbackManager(INetworkTransportHelper* registry)
    : registry_(registry), delegate_(registry->GetIoDelegate()) {
  registry_->SignalChannelJoined.connect(this, &AutoFallbackManager::OnJoinChannel);
  delegate_->events().AddNetworkChangedEventHandler(this, [this](bool a, int b, int c) { OnNetworkChanged(a, b, c); });
  delegate_->events().AddVpnStatusChangedEventHandler(
      this, [this](int a, const std::set<std::string>& b, int c) { OnVpnStatusChanged(a, b, c); });
  registry_->SignalProxyChanged.connect(this, &AutoFallbackManager::OnTransportProxyChanged);
}

AutoFallbackManager::~AutoFallbackManager() {
  // The handlers were registered under this pointer and capture it, so they must go before the
  // object does.
  delegate_->events().RemoveNetworkChangedEventHandler(this);
  delegate_->events().RemoveVpnStatusChangedEventHandler(this);
  registry_->SetUdpLinkVisitor(nullptr);
  // Reset by hand because delegate_, declared last, would otherwise be released before the timer
  // and the test.
  fallback_timer_.reset();
  connection_test_.reset();
}

bool AutoFallbackManager::SetConfig(AutoFallbackType type, const std::string& json) {
  int patient_time = kDefaultPatientTimeMs;
  bool never_backwards = false;
  json_t* root = json.empty() ? nullptr : qmo_json_from_string(json.c_str());
  if (root != nullptr) {
    const int64_t value = qmo_json_get_integer(root, "patient_time");
    // No patience at all would make the fallback timer a 0 ms repeating one, firing on every
    // pass of the loop (a new access-point client each time): 0 counts as not given.
    if (value == -1 || value == 0) {
      patient_time = kDefaultPatientTimeMs;
    } else if (static_cast<uint64_t>(value) >= static_cast<uint64_t>(AutoFallbackConfig::kMaxPatientTimeMs)) {
      // The unsigned comparison also sends negative values other than -1 here, so -5 becomes the
      // maximum.
      patient_time = AutoFallbackConfig::kMaxPatientTimeMs;
    } else {
      patient_time = static_cast<int>(value);
    }
    never_backwards = qmo_json_get_boolean(root, "never_backwards");
    qmo_json_destroy(root);
  }
  // Compared after clamping, so two texts that yield the same options count as unchanged and do
  // not restart.
  if (type == config_.type && patient_time == config_.patient_time && never_backwards == config_.never_backwards) {
    return false;
  }
  config_.type = type;
  config_.patient_time = patient_time;
  config_.never_backwards = never_backwards;
  return true;
}

void AutoFallbackManager::SetAutoFallback(const AutoFallbackConfiguration& config) {
  if (!SetConfig(config.type, config.json)) return;
  ap_ = config.ap;
  OnStopAutoFallback();
  OnLaterStart();
}

// Needs a non-null executor_, which both callers check first.
void AutoFallbackManager::ApplyDirect() {
  executor_->SetProxy(ProxyConfiguration{},
                      std::unique_ptr<access_point::IAccessPointClient, commons::DestroyDeleter>(delegate_->CreateAp()));
}

void AutoFallbackManager::OnStopAutoFallback() {
  fallback_timer_.reset();
  connection_test_.reset();
  // Forgets earlier datagrams, so that the first one after a restart acts again.
  udp_seen_ = false;
  registry_->SetUdpLinkVisitor(nullptr);
  if (executor_) ApplyDirect();
}

void AutoFallbackManager::OnLaterStart() {
  if (config_.type != 1 && config_.type != 2) return;
  registry_->SetUdpLinkVisitor(this);
  fallback_timer_ = delegate_->CreateTimer([this] { OnExecute(); }, static_cast<uint32_t>(config_.patient_time), true);
}

void AutoFallbackManager::OnExecute() {
  if (executor_ == nullptr) return;
  executor_->SetProxy(GetProxyConfig(),
                      std::unique_ptr<access_point::IAccessPointClient, commons::DestroyDeleter>(delegate_->CreateAp()));
}

ProxyConfiguration AutoFallbackManager::GetProxyConfig() const {
  ProxyConfiguration config;
  if (config_.type == 2 || config_.type == 1) {
    config.type = 16;
    // Types 1 and 2 ask for the same kind of proxy; type 1 alone makes it required.
    config.requireProxy = config_.type == 1;
  } else {
    config.type = 4;
  }
  config.apConfig = ap_;
  return config;
}

void AutoFallbackManager::OnUdpDataReceived() {
  // Later datagrams stop here; otherwise each would build a new access-point client.
  if (udp_seen_) return;
  udp_seen_ = true;
  fallback_timer_.reset();
  connection_test_.reset();
  // With never_backwards set, a TCP proxy already in use is kept although UDP works again.
  if ((config_.never_backwards && tcp_proxy_mode_) || executor_ == nullptr) return;
  ApplyDirect();
}

void AutoFallbackManager::OnTransportProxyChanged(int, int proxy_type, const std::string&, const std::string&) {
  if (proxy_type != 10005 && proxy_type != 5) {
    tcp_proxy_mode_ = false;
    return;
  }
  tcp_proxy_mode_ = true;
  if (config_.never_backwards) return;
  // The test can only find edge servers through an access-point client. A delegate that makes
  // none (this system's runtime) gets no test at all rather than one that never pings.
  UdpConnectionTest::ApClientPtr client(delegate_->CreateAp());
  // The old test ends before its successor exists, and stays ended when no client was made.
  connection_test_.reset();
  if (client) connection_test_ = std::make_unique<UdpConnectionTest>(registry_, std::move(client));
}

void AutoFallbackManager::OnNetworkChanged(bool, int, int) {
  OnStopAutoFallback();
  OnLaterStart();
}

void AutoFallbackManager::OnVpnStatusChanged(int, const std::set<std::string>&, int) {
  OnStopAutoFallback();
  OnLaterStart();
}

}  // namespace quaro::transport
