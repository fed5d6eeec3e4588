#include "transport/proxy/ap_proxy_selector.h"

#include <cctype>
#include <climits>
#include <utility>

#include "transport/access_point/general_address_info.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/commons/packer.h"
#include "transport/transport/sdk_environment.h"

namespace quaro::transport {
namespace {

// The vid of an answer: the text under the vid key as a signed decimal number (leading blanks
// skipped, reading stops at the first non-digit); 0 when absent, without digits or out of range.
uint32_t ParseVid(const std::map<int, std::string>& detail) {
  auto it = detail.find(ApProxySelector::kVidKey);
  if (it == detail.end()) return 0;
  const std::string& text = it->second;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  bool digits = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    digits = true;
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (!digits) return 0;
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return 0;
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

}  // namespace

void InitializePorts(std::vector<uint16_t>* target, const std::vector<uint16_t>& ports) {
  if (target == nullptr || ports.empty()) return;
  *target = ports;
}

uint32_t ApProxySelector::ServiceIdOf(ProxyType type, ProxyEnv env) {
  switch (type) {
    case 1:
    case 2:
      return 14;
    case 10:
    case 11:
      return 15;
    case 13:
    case 14:
    case 16:
    case 17:
    case 19:
      return env == 0 ? 16 : 24;
    default:
      return 0;
  }
}

ApProxySelector::ApProxySelector(std::shared_ptr<TransportDelegateInterface> delegate, ProxyType type,
                                 INetworkTransportHelper* helper, ApClientPtr client, ProxyEnv env)
    : service_id_(ServiceIdOf(type, env)),
      transport_helper_(helper),
      delegate_(std::move(delegate)),
      ap_client_(std::move(client)),
      env_(env) {
  if (ap_client_) ap_client_->SetObserver(this);
  if (delegate_) delegate_->PrepareApEnvironment(ap_client_.get());
}

ApProxySelector::~ApProxySelector() {
  if (delegate_) delegate_->CleanupApEnvironment(ap_client_.get());
  pendingRequest.reset();
  ap_client_.reset();
}

void ApProxySelector::InitializeApDomainList(const std::vector<std::string>& list) {
  if (!list.empty()) ap_domains_ = list;
}

void ApProxySelector::InitializeApTlsDomainList(const std::vector<std::string>& list) {
  if (!list.empty()) ap_tls_domains_ = list;
}

void ApProxySelector::InitializeApDefaultIpList(const std::vector<std::string>& list) {
  if (!list.empty()) ap_default_ips_ = list;
}

void ApProxySelector::InitializeApTlsDefaultIpList(const std::vector<std::string>& list) {
  if (!list.empty()) ap_tls_default_ips_ = list;
}

void ApProxySelector::InitializeApDefaultPorts(const std::vector<uint16_t>& ports) {
  InitializePorts(&ap_default_ports_, ports);
}

void ApProxySelector::InitializeApKvtDefaultPorts(const std::vector<uint16_t>& ports) {
  InitializePorts(&ap_kvt_default_ports_, ports);
}

void ApProxySelector::InitializeApTlsDefaultPorts(const std::vector<uint16_t>& ports) {
  InitializePorts(&ap_tls_default_ports_, ports);
}

void ApProxySelector::SetSpecificApList(const std::vector<std::string>& list, uint16_t port) {
  specific_aps_ = list;
  specific_ap_port_ = port;
}

void ApProxySelector::SetSpecificProxyServers(const std::vector<commons::ip::sockaddr_t>& servers) {
  specificProxyServers = servers;
  nextSpecificProxy = 0;
}

void ApProxySelector::EnsureApAvailable() {
  SdkEnvironment environment;
  if (env_ != 0) {
    environment.apTlsDefaultPorts = ap_tls_default_ports_;
  } else {
    environment.apDomainList = ap_domains_;
    environment.apTlsDomainList = ap_tls_domains_;
    environment.apDefaultIpList = ap_default_ips_;
    environment.apTlsDefaultIpList = ap_tls_default_ips_;
    environment.apDefaultPorts = ap_default_ports_;
    environment.apKvtDefaultPorts = ap_kvt_default_ports_;
    environment.apTlsDefaultPorts = ap_tls_default_ports_;
    environment.specificApList = specific_aps_;
    environment.specificApPort = specific_ap_port_;
    environment.transportHelper = transport_helper_;
  }
  if (delegate_) delegate_->UpdateSdkEnvironment(ap_client_.get(), environment);
  if (!ap_client_) return;
  if (service_id_ == 15 || service_id_ == 16 || service_id_ == 24) ap_client_->SetForceTcpTransport(true);
  ap_client_->SetDirect(true);
}

void ApProxySelector::SelectProxyServer(const std::string& request_id, const std::string& token, uint32_t request_value,
                                        const std::string& requester_id, bool add_key_506) {
  if (!specificProxyServers.empty()) {
    if (nextSpecificProxy >= specificProxyServers.size()) nextSpecificProxy = 0;
    const commons::ip::sockaddr_t server = specificProxyServers[nextSpecificProxy];
    nextSpecificProxy = (nextSpecificProxy + 1) % specificProxyServers.size();
    if (observer_ != nullptr) observer_->OnProxyServerSelected(&server, wan_ip_, std::string(), 0);
    return;
  }
  if (SelectAllocatedServer()) return;
  EnsureApAvailable();
  if (service_id_ == 0) return;

  selecting_ = true;
  auto request = std::make_unique<access_point::protocol::UniLbsRequest>();
  request->serviceIds = {service_id_};
  request->token = token.empty() && delegate_ ? delegate_->GetAppId() : token;
  request->requestId = request_id;
  if (request->requestId.empty()) request->requestId = "NULL";
  request->requestValue = request_value;
  request->detail[kAreaKey] = delegate_ ? delegate_->GetAreaName() : std::string();
  request->detail[kRetryMarkKey] = "1";
  if (add_key_506) request->detail[kExtraKey] = std::string();
  pendingRequest = std::move(request);
  requester_id_ = requester_id;
  awaitingAnswer = true;
  SendPendingRequest();
}

void ApProxySelector::SendPendingRequest() {
  if (!pendingRequest || !ap_client_) return;
  commons::packer out;
  pendingRequest->pack(out);
  if (delegate_)
    delegate_->GetLogger()->Write(kLogInfo, "[ApProxySelector] Send AP Request, service_id = %u", service_id_);
  const std::string payload(reinterpret_cast<const char*>(out.data()), out.length());
  ap_client_->SendRequest(pendingRequest->get_uri(), service_id_, payload,
                          delegate_ ? delegate_->GetAppId() : std::string(), requester_id_);
}

bool ApProxySelector::SelectAllocatedServer() {
  if (allocatedServers.empty()) return false;
  const ServerInfo info = allocatedServers.front();
  allocatedServers.pop_front();
  selecting_ = false;
  if (observer_ != nullptr) observer_->OnProxyServerSelected(&info.server, wan_ip_, info.ticket, info.vid);
  return true;
}

void ApProxySelector::Stop() {
  if (!selecting_) return;
  selecting_ = false;
  if (ap_client_) ap_client_->StopRequest();
  allocatedServers.clear();
}

void ApProxySelector::OnPacket(const access_point::AccessPointGenericResponse& response, bool* stop) {
  using access_point::protocol::UniLbsResponse;
  if (response.payload.empty() || response.serviceId != service_id_ || response.uri != UniLbsResponse::kUri) return;
  const std::unique_ptr<UniLbsResponse> answer = UniLbsResponse::ParseResponse(response);
  if (!answer) return;

  std::vector<rtc::protocol::general_address_info> addresses;
  for (const access_point::protocol::EdgeServiceAddress& server : answer->servers) {
    if (server.ip.size() != 4 && server.ip.size() != 16) continue;
    addresses.push_back({commons::ip::from_vector(server.ip), server.port, answer->ticket});
    if (delegate_) {
      delegate_->GetLogger()->Write(kLogInfo, "[ApProxySelector] parse address %s:%u",
                                    commons::ip::to_desensitize_string(addresses.back().ip).c_str(),
                                    static_cast<unsigned>(server.port));
    }
  }

  bool keep_going = false;
  if (answer->detail.count(kRetryMarkKey) != 0 && response.code >= 1000) {
    if (delegate_) {
      delegate_->GetLogger()->Write(kLogError, "[ApProxySelector] responsed with unknown error code: %d, will retry",
                                    response.code);
    }
    keep_going = true;
  } else {
    keep_going = addresses.empty();
    if (!addresses.empty()) awaitingAnswer = false;
  }
  if (stop != nullptr) *stop = !keep_going;

  const uint32_t vid = ParseVid(answer->detail);
  if (response.code != 0 || addresses.empty() || !selecting_) return;
  for (const rtc::protocol::general_address_info& address : addresses) {
    commons::ip::sockaddr_t server = commons::ip::to_address(address.ip, address.port);
    commons::ip::adapt_address_with_nat64_prefix(response.nat64Prefix, server);
    if (!preferredSeen && response.preferredStack) {
      preferredSeen = true;
      allocatedServers.clear();
    }
    // Once an answer over the preferred IP stack was taken, answers over the other one are not.
    if (!response.preferredStack && preferredSeen) return;
    allocatedServers.push_back({server, address.ticket, vid});
  }
  wan_ip_ = response.wanIp;
  SelectAllocatedServer();
}

void ApProxySelector::OnNetworkChanged() {
  preferredSeen = false;
  allocatedServers.clear();
  if (delegate_) delegate_->GetLogger()->Write(kLogInfo, "[ApProxySelector] initialized ap list");
  EnsureApAvailable();
  if (awaitingAnswer && ap_client_) {
    ap_client_->StopRequest();
    SendPendingRequest();
  }
}

}  // namespace quaro::transport
