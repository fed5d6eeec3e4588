/*
 * Runs one request at a time as a series of attempts against access-point servers. SendRequest()
 * stores the questions and makes the first attempt at once; a timer then calls DoProcess(), which
 * checks the time limit, asks the strategy for link counts and sends through the connection
 * manager. Each transmission has an id, kept in outstanding_ until it is answered, fails or is
 * dropped. Answers go to the callback, which decides whether the request ends. Callbacks may
 * restart or destroy the client, so state is settled before they are called or checked again
 * afterwards.
 */
#include "transport/access_point/access_point_client_impl.h"

#include <algorithm>
#include <utility>

#include "transport/access_point/access_point_log.h"
#include "transport/access_point/utils.h"

namespace quaro::access_point {
namespace {

// Time since the start of a request (ms) up to which the next attempt waits the given time (ms).
struct RequestInterval {
  uint64_t elapsed_up_to;
  uint64_t wait;
};
// Rows must ascend, since the first match wins. Bounds are inclusive: 10000 ms after the start the
// wait is still 2000, at 10001 it is 4000.
constexpr RequestInterval kRequestIntervals[] = {
    {10000, 2000}, {20000, 4000}, {40000, 8000}, {80000, 16000}, {160000, 30000},
};

}  // namespace

AccessPointClient::AccessPointClient(IAccessPointFactory* factory, ConnectionManager* connection_manager,
                                     IAccessPointClientCallback* callback, std::string app_id, std::string requester_id,
                                     int connection_number)
    : factory_(factory),
      connection_manager_(connection_manager),
      callback_(callback),
      default_app_id_(std::move(app_id)),
      default_requester_id_(std::move(requester_id)),
      connection_number_(connection_number) {
  // Registration lets the manager announce its own end, after which the pointer must not be used;
  // the destructor undoes it.
  if (connection_manager_ != nullptr) connection_manager_->RegisterCallback(this);
}

AccessPointClient::~AccessPointClient() {
  DropOutstanding();
  if (connection_manager_ != nullptr) connection_manager_->UnregisterCallback(this);
  process_timer_.reset();
  designated_servers_.reset();
}

uint64_t AccessPointClient::NextInterval(uint64_t elapsed) {
  for (const RequestInterval& row : kRequestIntervals) {
    if (row.elapsed_up_to >= elapsed) return row.wait;
  }
  // Past the last row the wait stays at 30000 ms.
  return kRequestIntervals[std::size(kRequestIntervals) - 1].wait;
}

void AccessPointClient::SendRequest(uint16_t uri, uint32_t service_id, const std::string& payload,
                                    const std::string& app_id, const std::string& request_id) {
  SendRequest(std::vector<AccessPointGenericRequest>{{service_id, uri, payload}}, app_id, request_id);
}

void AccessPointClient::SendRequest(const std::vector<AccessPointGenericRequest>& requests, const std::string& app_id,
                                    const std::string& requester_id) {
  DropOutstanding();
  // Marks a new request, so that an OnResponse() whose callback led here can tell that the state
  // is no longer its own.
  ++generation_;
  request_.bodies.clear();
  for (const AccessPointGenericRequest& question : requests)
    request_.bodies.push_back({question.uri, question.payload});
  request_.applicationId = app_id.empty() ? default_app_id_ : app_id;
  request_.requesterId = requester_id.empty() ? default_requester_id_ : requester_id;

  std::string prefix;
  if (connection_number_ != -1) prefix = "[CONN-" + std::to_string(connection_number_) + "]";
  for (const AccessPointGenericRequest& question : requests) {
    prefix += "[ap-" + std::to_string(question.serviceId) + "][" + Utils::ServiceIdToStr(question.serviceId) + "] ";
  }
  request_.logPrefix = prefix;

  if (connection_manager_ == nullptr) {
    QUARO_AP_LOG(kWarning) << request_.logPrefix << "send request failed, "
                           << "since connection_manager is nullptr";
    return;
  }
  start_ = IAccessPointFactory::TickInMilliSeconds();
  // A zero due time lets the DoProcess() call below send immediately instead of waiting for a
  // tick.
  next_ = 0;
  attempts_ = 0;
  done_ = false;
  // A timer left from an earlier request is reused.
  if (!process_timer_ && factory_ != nullptr) {
    process_timer_ = factory_->CreateTimer([this] { OnProcessTimer(); }, kProcessIntervalMs);
  }
  QUARO_AP_LOG(kInfo) << request_.logPrefix << "client: SendRequest";
  // Kept last because it can call back into the user, who may destroy the client.
  DoProcess(start_);
}

void AccessPointClient::StopRequest() {
  QUARO_AP_LOG(kInfo) << request_.logPrefix << "client: StopRequest";
  DropOutstanding();
  process_timer_.reset();
  done_ = true;
}

// Tells the manager to finish each transmission still under way and forgets the failed servers, so
// nothing from an old request leaks into the next.
void AccessPointClient::DropOutstanding() {
  failed_servers_.clear();
  if (connection_manager_ != nullptr) {
    for (uint64_t op_id : outstanding_) connection_manager_->SetDone(op_id);
  }
  outstanding_.clear();
}

void AccessPointClient::AddFailedServer(const commons::ip::sockaddr_t& server) {
  // Keeps each address once, however many attempts to that server fail.
  const bool known = std::any_of(failed_servers_.begin(), failed_servers_.end(), [&](const commons::ip::sockaddr_t& s) {
    return commons::ip::is_same_address(s, server);
  });
  if (!known) failed_servers_.push_back(server);
}

void AccessPointClient::OnProcessTimer() {
  if (done_) {
    process_timer_.reset();  // the tick after the end of a request retires the timer
    return;
  }
  DoProcess(IAccessPointFactory::TickInMilliSeconds());
}

void AccessPointClient::DoProcess(uint64_t now) {
  DestroyGuard guard(this);
  if (done_) return;
  // The limit itself is still in time: with a start of 1000 and a timeout of 5000, 6000 goes on
  // and 6001 ends the request. It is checked on ticks, so the report can come later than the
  // limit.
  if (timeout_ >= 0 && start_ + static_cast<uint64_t>(timeout_) < now) {
    QUARO_AP_LOG(kWarning) << request_.logPrefix << "request timeout";
    DropOutstanding();
    // Set before the callback, so a SendRequest() made inside OnTimeout() isn't marked as done
    // afterwards.
    done_ = true;
    if (callback_ != nullptr) callback_->OnTimeout();
    return;
  }
  if (now < next_ || connection_manager_ == nullptr) return;

  int udp = 0;
  int tcp = 0;
  Utils::GetConnectionCountByStrategy(&udp, &tcp, attempts_, strategy_);
  // No links of either kind is how the strategy says that its attempts are used up. The request
  // ends without a callback.
  if (udp == 0 && tcp == 0) {
    QUARO_AP_LOG(kInfo) << request_.logPrefix << "client: DoProcess, already try " << attempts_
                        << " times, will stop request.";
    StopRequest();
    return;
  }
  // Forcing TCP takes the larger count, not the sum: 2 UDP and 1 TCP become 0 and 2.
  request_.udpLinkCount = force_tcp_ ? 0 : udp;
  request_.tcpLinkCount = force_tcp_ ? std::max(udp, tcp) : tcp;
  const std::vector<uint64_t> ids = connection_manager_->SendRequest(this, request_);
  if (ids.empty()) return;  // nothing could be sent: the same attempt is tried at the next tick

  ++attempts_;
  // The wait depends on the time since the start, not on the attempt number: an attempt 12000 ms
  // in waits 4000, so the next is due at 16000.
  next_ = now + NextInterval(now - start_);
  QUARO_AP_LOG(kInfo) << request_.logPrefix << "client: DoProcess, retry times: " << (attempts_ - 1) << ", now:" << now
                      << ", next: " << next_;
  // The silent servers are those of the transmissions outstanding before this attempt. The new
  // ones join first, so that a callback that stops or restarts the request also drops them.
  const bool report = callback_ != nullptr;
  if (report) {
    for (uint64_t op_id : outstanding_) {
      const commons::ip::sockaddr_t server = connection_manager_->GetServerAddress(op_id);
      // Family 0 means there is no address to report for this transmission.
      if (server.sa.sa_family != 0) AddFailedServer(server);
    }
  }
  outstanding_.insert(ids.begin(), ids.end());
  if (report) callback_->OnTransportsTimeout(failed_servers_);
}

void AccessPointClient::OnResponse(uint64_t op_id, ConnectionResponse&& response) {
  // OnPacket() may call Destroy(), yet members are read after it returns, so the object has to
  // last until the end of this method.
  DestroyGuard guard(this);
  int service_type = 0;
  int error = 0;
  Utils::GetServiceTypeAndError(response.code, &service_type, &error);
  // This type finishes only its own transmission: the callback isn't told and the request goes on
  // with the others.
  if (service_type == 101) {
    if (connection_manager_ != nullptr) connection_manager_->SetDone(op_id);
    outstanding_.erase(op_id);
    return;
  }

  AccessPointGenericResponse answer;
  answer.server = response.server;
  answer.overTcp = response.overTcp;
  answer.wanIp = response.wanIp;
  answer.serviceId = response.serviceId;
  answer.auxValue2 = response.auxValue2;
  answer.cost = response.cost;
  answer.uri = response.body.uri;
  answer.payload = std::move(response.body.payload);
  answer.serverType = service_type;
  answer.code = error;
  auto detail = response.detail.find(protocol::GenericResponse::kDetailValueKey);
  if (detail != response.detail.end()) answer.detailValue = detail->second;
  answer.embeddedServer = !response.fromDns;
  answer.preferredStack = response.preferredStack;
  answer.nat64Prefix = Utils::ParseNat64Prefix(response.server, response.wanIp);
  answer.requesterId = request_.requesterId;
  answer.longConnection = response.longConnection;
  answer.linkState = response.linkState;

  bool stop = true;
  // If the callback starts a new request, generation_ moves on, say from 3 to 4. Without the
  // comparison, the stop flag, still true by default, would end that new request.
  const uint64_t generation = generation_;
  if (callback_ != nullptr) callback_->OnPacket(answer, &stop);
  // A new request started from inside the callback owns the client's state now.
  if (generation_ != generation) return;
  // With no callback nobody can ask for more, so the first answer ends the request. The timer is
  // left to retire itself at its next tick.
  if (stop || callback_ == nullptr) {
    done_ = true;
    DropOutstanding();
  }
}

void AccessPointClient::OnError(uint64_t op_id, const commons::ip::sockaddr_t& server, uint32_t code) {
  // Bookkeeping comes before the done_ check, so a late failure still releases its transmission.
  if (connection_manager_ != nullptr) connection_manager_->SetDone(op_id);
  outstanding_.erase(op_id);
  if (done_) return;
  AddFailedServer(server);
  // Last thing done here: the callback may destroy the client.
  if (code != 0 && callback_ != nullptr) callback_->OnCertVerifyFailed(server, code);
}

void AccessPointClient::OnSetDns(NetLinkType link) {
  if (done_ || designated_servers_ || connection_manager_ == nullptr) return;
  // One extra transmission on the given link kind, outside the schedule: attempts_ and next_ stay
  // as they are, and the copy leaves the counts in request_ alone. Pinned servers rule it out.
  ConnectionRequest now_request = request_;
  now_request.udpLinkCount = link == kUdpKindLink ? 1 : 0;
  now_request.tcpLinkCount = link == kTcpKindLink ? 1 : 0;
  const std::vector<uint64_t> ids = connection_manager_->SendRequest(this, now_request);
  outstanding_.insert(ids.begin(), ids.end());
}

void AccessPointClient::OnConnectionManagerDestroyed() {
  factory_ = nullptr;
  connection_manager_ = nullptr;
  process_timer_.reset();
  // Only forgotten, as there is no manager left to call SetDone() on. With the timer gone too, no
  // further attempt or timeout follows.
  outstanding_.clear();
  if (!done_) {
    QUARO_AP_LOG(kInfo) << request_.logPrefix << "OnConnectionManagerDestroyed, request stopped.";
  }
}

void AccessPointClient::SetDesignatedServers(const std::list<std::string>& servers, uint16_t port,
                                             AccessPointServerType type) {
  // The map is created with the first non-empty list; an empty list with nothing pinned changes
  // nothing.
  if (!servers.empty() && !designated_servers_) {
    designated_servers_ = std::make_shared<ServerCollectionMap>();
    ServerCollecions::InitializeServerAddresses(designated_servers_.get());
  }
  if (!designated_servers_) return;
  const std::vector<std::string> texts(servers.begin(), servers.end());
  ServerAddressCollection& ipv4 = (*designated_servers_)[kIpStackV4][type];
  ServerAddressCollection& ipv6 = (*designated_servers_)[kIpStackV6][type];
  // Both filters get the same texts and each keeps its own address family, so a mixed list is
  // split here. The new lists replace those of this type only.
  ipv4.SetEmbeddedServers(Utils::FilterIpv4(texts));
  ipv6.SetEmbeddedServers(Utils::FilterIpv6(texts));
  if (port != 0) {
    ipv4.SetPortList({port});
    ipv6.SetPortList({port});
  }
  // Once no type has a server left, the map is dropped and requests stop being limited to pinned
  // servers. The result goes into request_, so later attempts of a running request use it too.
  if (ServerCollecions::IsEmptyServerAddresses(designated_servers_.get())) designated_servers_.reset();
  request_.servers = designated_servers_;
}

}  // namespace quaro::access_point
