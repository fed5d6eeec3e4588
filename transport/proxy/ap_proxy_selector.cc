/*
 * Picks a proxy server and reports it to the observer from the first source that has one: the
 * specific servers in turn, servers left from an earlier answer, or a new access point request.
 * That request runs from SelectProxyServer through EnsureApAvailable and SendPendingRequest; the
 * answer arrives in OnPacket, which fills the queue and hands out its front. While selecting is
 * set, a server is still wanted; while awaitingAnswer is set, a network change sends the request
 * again. The address lists and ports set here are handed on when EnsureApAvailable runs.
 */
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
    // Stops before the value can overflow, yet lets 2147483648 through because "-2147483648" is in
    // range; the check after the sign is applied rejects the positive one.
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (!digits) return 0;
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return 0;
  // Negative numbers keep their bit pattern, so "-1" becomes 4294967295.
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

}  // namespace

void InitializePorts(std::vector<uint16_t>* target, const std::vector<uint16_t>& ports) {
  // An empty list means no change, so the earlier ports stay.
  if (target == nullptr || ports.empty()) return;
  *target = ports;
}

// Types not listed give 0, for which SelectProxyServer sends no request. The environment matters
// only to the group from 13 to 19.
uint32_t ApProxySelector::ServiceIdOf(ProxyType type, ProxyEnv proxy_env) {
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
      return proxy_env == 0 ? 16 : 24;
    default:
      return 0;
  }
}

ApProxySelector::ApProxySelector(std::shared_ptr<TransportDelegateInterface> platform, ProxyType type,
                                 INetworkTransportHelper* helper, ApClientPtr client, ProxyEnv proxy_env)
    : serviceId(ServiceIdOf(type, proxy_env)),
      transportHelper(helper),
      delegate(std::move(platform)),
      apClient(std::move(client)),
      env(proxy_env) {
  if (apClient) apClient->SetObserver(this);
  if (delegate) delegate->PrepareApEnvironment(apClient.get());
}

ApProxySelector::~ApProxySelector() {
  // Has to run while the client still exists; after the reset below it would be given null.
  if (delegate) delegate->CleanupApEnvironment(apClient.get());
  pendingRequest.reset();
  apClient.reset();
}

void ApProxySelector::InitializeApDomainList(const std::vector<std::string>& list) {
  if (!list.empty()) apDomains = list;
}

void ApProxySelector::InitializeApTlsDomainList(const std::vector<std::string>& list) {
  if (!list.empty()) apTlsDomains = list;
}

void ApProxySelector::InitializeApDefaultIpList(const std::vector<std::string>& list) {
  if (!list.empty()) apDefaultIps = list;
}

void ApProxySelector::InitializeApTlsDefaultIpList(const std::vector<std::string>& list) {
  if (!list.empty()) apTlsDefaultIps = list;
}

void ApProxySelector::InitializeApDefaultPorts(const std::vector<uint16_t>& ports) {
  InitializePorts(&apDefaultPorts, ports);
}

void ApProxySelector::InitializeApKvtDefaultPorts(const std::vector<uint16_t>& ports) {
  InitializePorts(&apKvtDefaultPorts, ports);
}

void ApProxySelector::InitializeApTlsDefaultPorts(const std::vector<uint16_t>& ports) {
  InitializePorts(&apTlsDefaultPorts, ports);
}

void ApProxySelector::SetSpecificApList(const std::vector<std::string>& list, uint16_t port) {
  // Unlike the Initialize setters, this also takes an empty list, which clears an earlier one.
  specificAps = list;
  specificApPort = port;
}

void ApProxySelector::SetSpecificProxyServers(const std::vector<commons::ip::sockaddr_t>& servers) {
  specificProxyServers = servers;
  nextSpecificProxy = 0;
}

void ApProxySelector::EnsureApAvailable() {
  SdkEnvironment environment;
  // With a nonzero env just the TLS default ports are filled in; the other fields keep the
  // defaults of SdkEnvironment even if lists were set here.
  if (env != 0) {
    environment.apTlsDefaultPorts = apTlsDefaultPorts;
  } else {
    environment.apDomainList = apDomains;
    environment.apTlsDomainList = apTlsDomains;
    environment.apDefaultIpList = apDefaultIps;
    environment.apTlsDefaultIpList = apTlsDefaultIps;
    environment.apDefaultPorts = apDefaultPorts;
    environment.apKvtDefaultPorts = apKvtDefaultPorts;
    environment.apTlsDefaultPorts = apTlsDefaultPorts;
    environment.specificApList = specificAps;
    environment.specificApPort = specificApPort;
    environment.transportHelper = transportHelper;
  }
  if (delegate) delegate->UpdateSdkEnvironment(apClient.get(), environment);
  if (!apClient) return;
  if (serviceId == 15 || serviceId == 16 || serviceId == 24) apClient->SetForceTcpTransport(true);
  apClient->SetDirect(true);
}

void ApProxySelector::SelectProxyServer(const std::string& request_id, const std::string& token, uint32_t request_value,
                                        const std::string& requester_id, bool add_key_506) {
  if (!specificProxyServers.empty()) {
    if (nextSpecificProxy >= specificProxyServers.size()) nextSpecificProxy = 0;
    // Copied, and the index advanced, before the callback, so the pointer stays good even if the
    // observer replaces the list while it runs.
    const commons::ip::sockaddr_t server = specificProxyServers[nextSpecificProxy];
    nextSpecificProxy = (nextSpecificProxy + 1) % specificProxyServers.size();
    if (observer != nullptr) observer->OnProxyServerSelected(&server, wanIp, std::string(), 0);
    return;
  }
  if (SelectAllocatedServer()) return;
  EnsureApAvailable();
  if (serviceId == 0) return;

  // Set before sending, so that OnPacket would accept an answer even if it were delivered during
  // the send.
  selecting = true;
  auto request = std::make_unique<access_point::protocol::UniLbsRequest>();
  request->serviceIds = {serviceId};
  request->token = token.empty() && delegate ? delegate->GetAppId() : token;
  request->requestId = request_id;
  if (request->requestId.empty()) request->requestId = "NULL";
  request->requestValue = request_value;
  request->detail[kAreaKey] = delegate ? delegate->GetAreaName() : std::string();
  // OnPacket looks for this same key in the answer before it takes a code of 1000 or more as a
  // reason to go on.
  request->detail[kRetryMarkKey] = "1";
  if (add_key_506) request->detail[kExtraKey] = std::string();
  // Kept as a member after sending, because OnNetworkChanged sends the same request again.
  pendingRequest = std::move(request);
  requesterId = requester_id;
  awaitingAnswer = true;
  SendPendingRequest();
}

void ApProxySelector::SendPendingRequest() {
  if (!pendingRequest || !apClient) return;
  commons::packer out;
  pendingRequest->pack(out);
  if (delegate)
    delegate->GetLogger()->Write(kLogInfo, "[ApProxySelector] Send AP Request, service_id = %u", serviceId);
  const std::string payload(reinterpret_cast<const char*>(out.data()), out.length());
  apClient->SendRequest(pendingRequest->get_uri(), serviceId, payload,
                          delegate ? delegate->GetAppId() : std::string(), requesterId);
}

bool ApProxySelector::SelectAllocatedServer() {
  if (allocatedServers.empty()) return false;
  // Copied and popped before the callback, so an observer that asks again from within it gets the
  // next server and not this one.
  const ServerInfo info = allocatedServers.front();
  allocatedServers.pop_front();
  // Ends the wait: OnPacket queues no addresses from later answers until SelectProxyServer has to
  // send a new request.
  selecting = false;
  if (observer != nullptr) observer->OnProxyServerSelected(&info.server, wanIp, info.ticket, info.vid);
  return true;
}

void ApProxySelector::Stop() {
  // Once a server was handed out selecting is false, so a call then leaves the rest of the queue
  // for the next SelectProxyServer.
  if (!selecting) return;
  selecting = false;
  if (apClient) apClient->StopRequest();
  allocatedServers.clear();
}

void ApProxySelector::OnPacket(const access_point::AccessPointGenericResponse& response, bool* stop) {
  using access_point::protocol::UniLbsResponse;
  // Returning here, or after a failed parse, leaves *stop as the caller set it.
  if (response.payload.empty() || response.serviceId != serviceId || response.uri != UniLbsResponse::kUri) return;
  const std::unique_ptr<UniLbsResponse> answer = UniLbsResponse::ParseResponse(response);
  if (!answer) return;

  std::vector<rtc::protocol::general_address_info> addresses;
  for (const access_point::protocol::EdgeServiceAddress& server : answer->servers) {
    if (server.ip.size() != 4 && server.ip.size() != 16) continue;
    addresses.push_back({commons::ip::from_vector(server.ip), server.port, answer->ticket});
    if (delegate) {
      delegate->GetLogger()->Write(kLogInfo, "[ApProxySelector] parse address %s:%u",
                                    commons::ip::to_desensitize_string(addresses.back().ip).c_str(),
                                    static_cast<unsigned>(server.port));
    }
  }

  bool keep_going = false;
  // Such an answer leaves awaitingAnswer as it is even when it lists addresses, so a network
  // change can still resend the request.
  if (answer->detail.count(kRetryMarkKey) != 0 && response.code >= 1000) {
    if (delegate) {
      delegate->GetLogger()->Write(kLogError, "[ApProxySelector] responsed with unknown error code: %d, will retry",
                                    response.code);
    }
    keep_going = true;
  } else {
    keep_going = addresses.empty();
    if (!addresses.empty()) awaitingAnswer = false;
  }
  if (stop != nullptr) *stop = !keep_going;

  const uint32_t vid = ParseVid(answer->detail);
  // *stop and awaitingAnswer are settled above, even for an answer whose addresses are dropped
  // here because its code is not 0 or no server is wanted any more.
  if (response.code != 0 || addresses.empty() || !selecting) return;
  for (const rtc::protocol::general_address_info& address : addresses) {
    commons::ip::sockaddr_t server = commons::ip::to_address(address.ip, address.port);
    commons::ip::adapt_address_with_nat64_prefix(response.nat64Prefix, server);
    // The flag outlives this answer and is cleared in OnNetworkChanged.
    if (!preferredSeen && response.preferredStack) {
      preferredSeen = true;
      allocatedServers.clear();
    }
    // Once an answer over the preferred IP stack was taken, answers over the other one are not.
    if (!response.preferredStack && preferredSeen) return;
    allocatedServers.push_back({server, address.ticket, vid});
  }
  // Stored before SelectAllocatedServer, which passes it to the observer.
  wanIp = response.wanIp;
  SelectAllocatedServer();
}

void ApProxySelector::OnNetworkChanged() {
  // The stack preference and the queued servers came from the former network, so new answers have
  // to supply both.
  preferredSeen = false;
  allocatedServers.clear();
  if (delegate) delegate->GetLogger()->Write(kLogInfo, "[ApProxySelector] initialized ap list");
  EnsureApAvailable();
  // The running request is stopped before the same one goes out again; EnsureApAvailable comes
  // first so that the settings are handed on before the resend.
  if (awaitingAnswer && apClient) {
    apClient->StopRequest();
    SendPendingRequest();
  }
}

}  // namespace quaro::transport
