/*
 * Runs one request at a time against an access point, either an allocation or a ticket renewal,
 * and turns the client's callbacks into observer calls. Both senders first call CleanUp, then set
 * up the state by which answers are judged: expected_ for an allocation, refreshing and
 * refresh_token_ for a renewal. OnPacket picks the judge by refreshing. An allocation succeeds
 * when expected_ holds no required key, while a renewal ends at its first matching answer. stored_
 * and requested_ outlive CleanUp, because a renewal is built from the last allocation request.
 */
#include "transport/edge_allocator/requestor.h"

#include <utility>

#include "transport/access_point/access_point_generic_request.h"
#include "transport/access_point/edge_service_address.h"
#include "transport/access_point/refresh_ticket_request.h"
#include "transport/access_point/refresh_ticket_response.h"
#include "transport/access_point/uni_lbs_request.h"
#include "transport/commons/packer.h"

namespace quaro::edge_allocator {
namespace {

constexpr int kAreaKey = 11;
constexpr int kRetryMarkKey = 14;

std::string Packed(const commons::packet& message) {
  commons::packer out;
  message.pack(out);
  // The length is passed explicitly, so zero bytes inside the packed message survive in the
  // string.
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

}  // namespace

Requestor::Requestor(IRequestorObserver* observer, const GlobalConfig* config,
                     access_point::IAccessPointManager* manager, int connectionId,
                     std::shared_ptr<transport::TransportDelegateInterface> delegate)
    : observer_(observer), config_(config), delegate_(std::move(delegate)) {
  // Without a manager client_ stays null, and the calls on it are skipped by the checks further
  // down.
  if (manager != nullptr) client_.reset(manager->CreateApClient(this, std::string(), std::string(), connectionId));
}

Requestor::~Requestor() {
  // The client was given this object as its callback target, so it is detached before the members
  // go away.
  if (client_) client_->SetObserver(nullptr);
}

void Requestor::Log(transport::LogLevel level, const std::string& text) const {
  if (delegate_) delegate_->GetLogger()->Write(level, "%s%s", description_.c_str(), text.c_str());
}

void Requestor::SetServiceId(uint32_t id) {
  if (id == service_id_) return;
  service_id_ = id;
  CleanUp();
}

void Requestor::SetDesignatedServers(const std::list<std::string>& servers, uint16_t port,
                                     access_point::AccessPointServerType type) {
  if (client_) client_->SetDesignatedServers(servers, port, type);
}

void Requestor::CleanUp() {
  // Clearing refreshing sends later packets to OnAllocatePacket, and with expected_ empty they are
  // dropped there as unused.
  refreshing = false;
  notifyRefresh = false;
  refresh_token_.clear();
  response_.reset();
  extra_responses_.Reset();
  expected_.clear();
  servers_.clear();
  if (client_) client_->StopRequest();
}

void Requestor::SendAllocateRequest(const AllocatorRequest& request) {
  // Copied field by field because the extra questions own their packets through unique_ptr, so the
  // request as a whole cannot be copied.
  stored_.requestValue = request.requestValue;
  stored_.token = request.token;
  stored_.requestId = request.requestId;
  stored_.detail = request.detail;
  requested_ = true;
  CleanUp();
  InternalSendAllocateRequest(request);
}

void Requestor::InternalSendAllocateRequest(const AllocatorRequest& request) {
  access_point::protocol::UniLbsRequest allocation;
  allocation.serviceIds = {service_id_};
  allocation.token = stored_.token;
  allocation.requestId = stored_.requestId;
  allocation.requestValue = stored_.requestValue;
  allocation.detail = stored_.detail;
  // A value the caller put under this key wins over the configured area. Both defaults go into the
  // outgoing copy only, so stored_.detail and a renewal built from it do not carry them.
  if (allocation.detail.count(kAreaKey) == 0 && config_ != nullptr && !config_->areaName.empty()) {
    allocation.detail[kAreaKey] = config_->areaName;
  }
  if (allocation.detail.count(kRetryMarkKey) == 0) allocation.detail[kRetryMarkKey] = "1";

  std::vector<access_point::AccessPointGenericRequest> requests;
  requests.push_back({service_id_, allocation.get_uri(), Packed(allocation)});
  // The main answer is always required. It is entered before the extras, and emplace below keeps
  // an existing key, so an extra with the same service and uri cannot make it optional.
  expected_[ExtraResponses::Key(service_id_, access_point::protocol::UniLbsResponse::kUri)] = true;
  for (const ExtraRequest& extra : request.extraRequests) {
    // An extra without a packet is neither sent nor expected, so it cannot hold up the outcome
    // even when marked required.
    if (!extra.request) continue;
    requests.push_back({extra.serviceId, extra.request->get_uri(), Packed(*extra.request)});
    expected_.emplace(ExtraResponses::Key(extra.serviceId, extra.uri), extra.required);
  }
  Log(transport::kLogInfo, "send allocate request");
  if (client_) client_->SendRequest(requests, std::string(), std::string());
}

void Requestor::RefreshTicket(bool notify, const std::string& token,
                              const std::vector<commons::ip::sockaddr_t>& servers) {
  if (!requested_) return;
  CleanUp();
  refreshing = true;
  notifyRefresh = notify;
  // Held apart until the answer reports success, so a failed renewal leaves the token of later
  // allocation requests as it was.
  refresh_token_ = token;

  access_point::protocol::RefreshTicketRequest refresh;
  refresh.serviceIds = {service_id_};
  refresh.requestValue = stored_.requestValue;
  refresh.token = token;
  refresh.requestId = stored_.requestId;
  for (const commons::ip::sockaddr_t& server : servers) {
    refresh.servers.push_back(access_point::protocol::ToEdgeServiceAddress(server));
  }
  refresh.detail = stored_.detail;
  Log(transport::kLogInfo, "send refresh ticket request");
  if (client_) client_->SendRequest(refresh.get_uri(), service_id_, Packed(refresh), std::string(), std::string());
}

void Requestor::OnPacket(const access_point::AccessPointGenericResponse& response, bool* stop) {
  if (refreshing) {
    OnRefreshPacket(response, stop);
  } else {
    OnAllocatePacket(response, stop);
  }
}

// Reports only; whether the request goes on or is cleaned up is left to the caller.
void Requestor::ReportError(ErrorType type, const access_point::AccessPointGenericResponse& response) {
  ErrorResponse error;
  error.type = type;
  error.response = response;
  if (observer_ != nullptr) observer_->OnAllocateError(this, std::move(error));
}

void Requestor::OnAllocatePacket(const access_point::AccessPointGenericResponse& response, bool* stop) {
  bool dummy = false;
  if (stop == nullptr) stop = &dummy;
  *stop = false;
  const uint64_t key = ExtraResponses::Key(response.serviceId, response.uri);
  auto expected = expected_.find(key);
  // Also catches a repeated answer, since its key was erased when the first one was accepted.
  if (expected == expected_.end()) {
    Log(transport::kLogWarning, "drop unused response, received " + ExtraResponses::Detail(response));
    return;
  }

  if (response.code != 0) {
    // A code up to 999 on a required answer ends the allocation; other failures leave expected_ as
    // it is, so a later answer can still count. Code 5 is fatal for a required question but
    // temporary for an optional one, and 1000 is temporary for both.
    if (response.code <= 999 && expected->second) {
      Log(transport::kLogWarning, "receive fatal error, " + ExtraResponses::Detail(response));
      ReportError(ErrorType::ServerFatalError, response);
      CleanUp();
    } else {
      Log(transport::kLogWarning, "receive temp error, " + ExtraResponses::Detail(response));
      ReportError(ErrorType::ServerTempError, response);
    }
    return;
  }

  if (response.serviceId == service_id_ && response.uri == access_point::protocol::UniLbsResponse::kUri) {
    std::unique_ptr<access_point::protocol::UniLbsResponse> parsed =
        access_point::protocol::UniLbsResponse::ParseResponse(response);
    std::list<EdgeServer> servers;
    std::string addresses;
    if (parsed) {
      for (const access_point::protocol::EdgeServiceAddress& service : parsed->servers) {
        EdgeServer server{access_point::protocol::ToSocketAddress(service, response.nat64Prefix), parsed->ticket};
        if (!addresses.empty()) addresses += ", ";
        addresses += commons::ip::to_desensitize_string(server.address);
        servers.push_back(std::move(server));
      }
    }
    response_ = std::move(parsed);
    Log(transport::kLogInfo,
        "receive allocate response " + (servers.empty() ? std::string("empty servers") : "success, servers: " + addresses));
    // The key stays in expected_ and stop stays false, so a later answer with servers can still
    // complete the allocation.
    if (servers.empty()) {
      ReportError(ErrorType::ServerEmpty, response);
      return;
    }
    servers_ = std::move(servers);
    answer_ = response;
  } else {
    Log(transport::kLogInfo, "receive extra response " + ExtraResponses::Detail(response));
    extra_responses_.AppendResponse(response.serviceId, response.uri, response);
  }

  expected_.erase(expected);
  // Optional answers are not waited for. With the main answer, a required extra and an optional
  // extra pending, the first two are enough, and CleanUp then forgets the third.
  for (const auto& [pending_key, required] : expected_) {
    if (required) return;
  }
  *stop = true;
  Log(transport::kLogInfo, "all necessary request is responsed, extra responses: " + extra_responses_.Description());
  if (observer_ != nullptr) {
    access_point::protocol::UniLbsResponse parsed_response =
        response_ ? *response_ : access_point::protocol::UniLbsResponse();
    // extra_responses_ goes by reference and is emptied by CleanUp right after, so the observer
    // has to copy what it wants to keep.
    observer_->OnAllocateSuccess(this, std::move(parsed_response), std::move(answer_), extra_responses_,
                                 std::move(servers_));
  }
  CleanUp();
}

void Requestor::OnRefreshPacket(const access_point::AccessPointGenericResponse& response, bool* stop) {
  if (response.serviceId != service_id_ || response.uri != access_point::protocol::RefreshTicketResponse::kUri) {
    Log(transport::kLogWarning,
        "drop unexpected response for refresh ticket, received " + ExtraResponses::Detail(response));
    return;
  }
  // Must run before CleanUp, which clears refresh_token_.
  if (response.code == 0) stored_.token = refresh_token_;
  if (stop != nullptr) *stop = true;
  Log(transport::kLogInfo, "receive refresh ticket response " +
                               (response.code == 0 ? std::string("success") : "failed code: " + std::to_string(response.code)));
  const std::unique_ptr<access_point::protocol::RefreshTicketResponse> parsed =
      access_point::protocol::RefreshTicketResponse::ParseResponse(response);
  const std::string ticket = parsed ? parsed->ticket : std::string();
  if (observer_ != nullptr) observer_->OnTicketRefreshed(this, notifyRefresh, response.code, ticket);
  CleanUp();
}

void Requestor::OnTimeout() {
  Log(transport::kLogWarning, "allocate reached timedout");
  ReportError(ErrorType::ReachedTimeout, access_point::AccessPointGenericResponse());
}

void Requestor::OnTransportsTimeout(const std::list<commons::ip::sockaddr_t>& servers) {
  // Neither case cleans up: the renewal or allocation stays open and may still be answered.
  if (refreshing) {
    Log(transport::kLogWarning, "refresh temp timedout");
    return;
  }
  Log(transport::kLogWarning, "allocate temp timedout");
  ErrorResponse error;
  error.type = ErrorType::TempTimeout;
  error.servers = servers;
  if (observer_ != nullptr) observer_->OnAllocateError(this, std::move(error));
}

void Requestor::OnCertVerifyFailed(const commons::ip::sockaddr_t& server, uint32_t code) {
  if (refreshing) {
    Log(transport::kLogWarning, "failed refresh ticket, cert verify failed, code: " + std::to_string(code));
    // The observer gets -1 because there is no answer to take a code from.
    if (observer_ != nullptr) observer_->OnTicketRefreshed(this, notifyRefresh, -1, std::string());
    CleanUp();
    return;
  }
  Log(transport::kLogWarning, "failed allocate server, cert verify failed, code: " + std::to_string(code));
  ErrorResponse error;
  error.type = ErrorType::CertVerifyFailed;
  error.certCode = code;
  error.response.server = server;
  if (observer_ != nullptr) observer_->OnAllocateError(this, std::move(error));
  CleanUp();
}

}  // namespace quaro::edge_allocator
