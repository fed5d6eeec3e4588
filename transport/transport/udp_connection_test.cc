#include "transport/transport/udp_connection_test.h"

#include <set>
#include <vector>

#include "transport/access_point/general_address_info.h"
#include "transport/access_point/uni_lbs_request.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/access_point/utils.h"
#include "transport/commons/packer.h"
#include "transport/transport/p_ping2_et.h"
#include "transport/utils/qmo_util.h"

namespace quaro::transport {

namespace {

// The strategy the access-point client uses for the test: keeps asking, without end.
constexpr access_point::RequestStrategyType kRequestStrategy = 2;
// Detail keys of the edge-allocation request.
constexpr int kDetailAreaName = 11;
constexpr int kDetailReserved = 501;

}  // namespace

UdpConnectionTest::UdpConnectionTest(INetworkTransportHelper* registry, ApClientPtr client)
    : registry_(registry), delegate_(registry->GetIoDelegate()), ap_client_(std::move(client)) {
  position_ = edge_list_.end();
  install_id_ = delegate_->GetInstallId();
  app_id_ = delegate_->GetAppId();
  white_list_mode_ = delegate_->IsDomainWhiteListMode();
  domain_checker_ = delegate_->GetDomainChecker();
  if (ap_client_) {
    ap_client_->SetObserver(this);
    delegate_->PrepareApEnvironment(ap_client_.get());
  }
  request_id_ = delegate_->GenerateUuid();
  InitializeAPList(false);
  if (ap_client_) ap_client_->SetRequestStrategy(kRequestStrategy);
  RequireVoetAddr();
}

UdpConnectionTest::~UdpConnectionTest() {
  if (white_list_mode_ && domain_checker_) domain_checker_->Forget(this);
  if (ap_client_) delegate_->CleanupApEnvironment(ap_client_.get());
  // The members go in reverse order: the domain-check timer, the texts, the access-point client,
  // the delegate, the ping timer, the edge list and last the UDP transport.
}

void UdpConnectionTest::InitializeAPList(bool) {
  delegate_->GetLogger()->Write(kLogInfo, "[uct] initialized ap list");
  if (ap_client_) delegate_->UpdateLbesServerList(ap_client_.get(), false);
}

void UdpConnectionTest::RequireVoetAddr() {
  // Without a client there is nobody to ask; the test then never pings.
  if (!ap_client_) return;
  access_point::protocol::UniLbsRequest request;
  request.serviceIds = {service_id_};
  request.token = app_id_;
  request.requestId = install_id_;
  request.detail = {{kDetailAreaName, delegate_->GetAreaName()}, {kDetailReserved, std::string()}};
  request.requestValue = request_value_;
  commons::packer out;
  request.pack(out);
  const std::string payload(reinterpret_cast<const char*>(out.data()), out.length());
  delegate_->GetLogger()->Write(kLogInfo, "[uct] Send AP Request, service_id = %u", service_id_);
  request_time_ = static_cast<uint64_t>(qmo_current_time());
  ap_client_->SendRequest(request.get_uri(), service_id_, payload, delegate_->GetAppId(), request_id_);
}

void UdpConnectionTest::OnPacket(const access_point::AccessPointGenericResponse& response, bool*) {
  using access_point::protocol::UniLbsResponse;
  if (response.payload.empty() || response.serviceId != service_id_ || response.uri != UniLbsResponse::kUri) return;
  const std::unique_ptr<UniLbsResponse> answer = UniLbsResponse::ParseResponse(response);
  if (!answer) return;
  const std::shared_ptr<LogInterface> log = delegate_->GetLogger();
  // The edge-allocation answer's first value is its error code; the access point's result code
  // around it is not consulted.
  if (answer->value1 != 0) {
    log->Write(kLogWarning, "[uct] ap failed with code %d", static_cast<int>(answer->value1));
    return;
  }
  if (answer->servers.empty()) {
    log->Write(kLogWarning, "[uct] ap return with no address");
    return;
  }

  std::vector<rtc::protocol::general_address_info> addresses;
  access_point::Utils::GetGeneralAddressList(&addresses, answer->servers, answer->ticket);
  std::string joined;
  for (const auto& address : addresses) joined += commons::ip::to_desensitize_string(address.ip) + ", ";
  log->Write(kLogInfo, "[uct/%c] ap %s return with %zu address: %s", response.overTcp ? 't' : 'u',
             commons::ip::to_desensitize_string(response.server).c_str(), addresses.size(), joined.c_str());

  // An answer that carries a NAT64 prefix came over IPv6 to a network that sees IPv4 only through
  // NAT64: from the first such answer on, the adapted addresses are the ones that can work.
  const bool nat64 = !response.nat64Prefix.empty();
  std::set<std::string> seen;
  for (const auto& address : addresses) {
    if (!seen.insert(address.ip).second) continue;
    sockaddr_t edge = commons::ip::to_address(address.ip, kEdgePort);
    edge_list_.push_back(edge);
    if (white_list_mode_ && domain_checker_) domain_checker_->AddAddress(this, address);
    commons::ip::adapt_address_with_nat64_prefix(response.nat64Prefix, edge);
    if (nat64 && !nat64_seen_) {
      edge_list_.clear();
      nat64_seen_ = true;
    }
    if (!nat64 && nat64_seen_) continue;
    edge_list_.push_back(edge);
  }

  if (!edge_list_.empty()) {
    position_ = edge_list_.begin();
    EnsurePingTimer();
    Ping();
  }
}

void UdpConnectionTest::EnsurePingTimer() {
  if (!ping_timer_) ping_timer_ = delegate_->CreateTimer([this] { Ping(); }, kPingIntervalMs, true);
}

void UdpConnectionTest::MoveToNextAddress() {
  if (++position_ == edge_list_.end()) position_ = edge_list_.begin();
  pings_to_current_ = 0;
  transport_.reset();
}

void UdpConnectionTest::Ping() {
  if (edge_list_.empty()) return;
  if (!transport_) transport_.reset(registry_->CreateUdpTransport(this, true, nullptr, true));
  if (!transport_) return;

  if (transport_->IsConnected()) {
    if (pings_to_current_ < kPingsPerAddress) {
      const rtc::protocol::PPing2ET ping(static_cast<uint16_t>(ping_sequence_++),
                                         static_cast<uint16_t>(qmo_current_time()));
      transport_->SendMessage(ping);
      ++pings_to_current_;
      return;
    }
    MoveToNextAddress();
    Ping();
    return;
  }

  const std::shared_ptr<LogInterface> log = delegate_->GetLogger();
  if (white_list_mode_ && domain_checker_ && !domain_checker_->IsAllowed(*position_)) {
    log->Write(kLogInfo, "[uct] blocked by domain check, will continue when DNS is ready");
    domain_checker_->WaitForDns(this, [this](const std::string& ip) { JoinServer(ip); });
    if (!domain_check_timer_) {
      domain_check_timer_ = delegate_->CreateTimer([this] { OnDomainCheckTimeout(); }, kDomainCheckTimeoutMs, true);
    }
    return;
  }
  log->Write(kLogInfo, "[uct] connecting to server: %s", commons::ip::to_desensitize_string(*position_).c_str());
  if (!transport_->Connect(*position_, sockaddr_t{})) {
    // No socket can be had for this address (no address family, or one the host lacks). Trying
    // it again on every tick would keep the test from ever reaching the other addresses.
    MoveToNextAddress();
  }
}

void UdpConnectionTest::OnConnect(INetworkTransport*, bool ok) {
  if (ok) Ping();
}

void UdpConnectionTest::OnError(INetworkTransport*, TransportErrorType) {}

void UdpConnectionTest::OnPacket(INetworkTransport*, commons::unpacker&, uint16_t, uint16_t) {
  delegate_->GetLogger()->Write(kLogInfo, "[uct] received pong in autofallback tcp mode.");
}

void UdpConnectionTest::JoinServer(const std::string& ip) {
  if (edge_list_.empty() || !white_list_mode_) return;
  if (ip != commons::ip::address_to_ip(*position_)) return;
  if (domain_checker_) domain_checker_->StopWaiting(this);
  domain_check_timer_.reset();
  EnsurePingTimer();
  Ping();
}

void UdpConnectionTest::OnDomainCheckTimeout() {
  delegate_->GetLogger()->Write(kLogWarning, "[uct] domain check timeout, will request ap again");
  if (domain_checker_) domain_checker_->StopWaiting(this);
  domain_check_timer_.reset();
  RequireVoetAddr();
}

}  // namespace quaro::transport
