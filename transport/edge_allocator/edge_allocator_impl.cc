/*
 * Joins a main and an optional local request path to one servers collection and to the user's
 * observer. User calls go to the collection when they concern servers already held, and to the
 * requestors when something must be asked for. The requestors answer through the On... callbacks,
 * which store a successful result before deciding whether the observer hears of it. Both
 * directions consult the collection's LocalInUse(), so that the main path starts no allocation
 * while a local server is in use.
 */
#include "transport/edge_allocator/edge_allocator_impl.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "transport/access_point/utils.h"

namespace quaro::edge_allocator {

std::unique_ptr<IEdgeAllocator> CreateEdgeAllocator(IEdgeAllocatorObserver* observer,
                                                    access_point::IAccessPointManager* main, GlobalConfig config,
                                                    std::shared_ptr<transport::TransportDelegateInterface> delegate,
                                                    int connectionId) {
  return std::make_unique<EdgeAllocatorImpl>(observer, main, std::move(config), std::move(delegate), connectionId);
}

EdgeAllocatorImpl::EdgeAllocatorImpl(IEdgeAllocatorObserver* observer, access_point::IAccessPointManager* main,
                                     GlobalConfig config,
                                     std::shared_ptr<transport::TransportDelegateInterface> delegate,
                                     int connectionId)
    : observer_(observer), config_(std::move(config)), delegate_(std::move(delegate)), connection_id_(connectionId) {
  // Reads the members, since the config and delegate parameters have been moved from by now. The
  // collection comes before the requestor, whose callbacks use it.
  collection_ = std::make_unique<ServersCollection>(observer_, delegate_, config_.edgeDomain);
  main_ = std::make_unique<Requestor>(this, &config_, main, connection_id_, delegate_);
}

EdgeAllocatorImpl::~EdgeAllocatorImpl() {
  // The requestors hold a pointer to this object and to config_, and their callbacks reach
  // collection_, so they go before it.
  local_.reset();
  main_.reset();
  collection_.reset();
}

void EdgeAllocatorImpl::Log(transport::LogLevel level, const std::string& text) const {
  // The text is passed as an argument, so a percent sign in it is not taken for a format.
  if (delegate_) delegate_->GetLogger()->Write(level, "%s%s", description_.c_str(), text.c_str());
}

void EdgeAllocatorImpl::UpdateDescription() {
  // Connection 7 and service 3 give "[CONN-7][EA-3][...] ", the last bracket holding
  // ServiceIdToStr(3). The prefix stays empty until the first SetServiceId.
  description_.clear();
  if (connection_id_ != -1) description_ = "[CONN-" + std::to_string(connection_id_) + "]";
  description_ += "[EA-" + std::to_string(service_id_) + "][" + access_point::Utils::ServiceIdToStr(service_id_) + "] ";
}

void EdgeAllocatorImpl::SetServiceId(uint32_t id) {
  service_id_ = id;
  UpdateDescription();
  collection_->SetDescription(description_);
  main_->SetServiceId(id);
  main_->SetDescription(description_);
  if (local_) {
    local_->SetServiceId(id);
    local_->SetDescription(description_ + "<local> ");
  }
}

void EdgeAllocatorImpl::AllocateServer(AllocatorRequest&& request) {
  // The request is passed on without a move because both paths may need it. The local path, where
  // there is one, is always asked.
  if (ShouldSendRequest(false)) main_->SendAllocateRequest(request);
  if (local_ && ShouldSendRequest(true)) local_->SendAllocateRequest(request);
}

bool EdgeAllocatorImpl::GetEdgeServer(EdgeServer* out) { return collection_->GetEdgeServer(out); }

void EdgeAllocatorImpl::SetAllocatedTimeout(uint32_t ms) { collection_->SetAllocatedTimeout(ms); }

void EdgeAllocatorImpl::ReportFailure(const commons::ip::sockaddr_t& address) { collection_->ReportFailure(address); }

void EdgeAllocatorImpl::SetNetworkChanged() { collection_->SetNetworkChanged(); }

void EdgeAllocatorImpl::SetDesignatedEdgeServer(commons::ip::sockaddr_t* address) {
  collection_->SetDesignatedEdgeServer(address);
}

void EdgeAllocatorImpl::SetDesignatedApServers(const std::list<std::string>& servers, uint16_t port,
                                               access_point::AccessPointServerType type) {
  main_->SetDesignatedServers(servers, port, type);
}

void EdgeAllocatorImpl::SetLocalAccessPointManager(access_point::IAccessPointManager* manager) {
  // Done for a replacement as well as for a removal, before the old requestor goes.
  collection_->ClearLocal();
  if (manager == nullptr) {
    local_.reset();
    Log(transport::kLogInfo, "remove local access point manager");
    return;
  }
  local_ = std::make_unique<Requestor>(this, &config_, manager, connection_id_, delegate_);
  // A new requestor has not seen earlier SetServiceId calls, so it is given the current id, 0 if
  // none was set.
  local_->SetServiceId(service_id_);
  Log(transport::kLogInfo, "set local access point manager");
}

// The collection got its domain from config_.edgeDomain at construction.
void EdgeAllocatorImpl::SetEdgeDomain(const std::string&) {}

void EdgeAllocatorImpl::RefreshTicket(const std::string& token, const commons::ip::sockaddr_t& server) {
  for (Requestor* requestor : {main_.get(), local_.get()}) {
    if (requestor == nullptr) continue;
    const bool local = requestor != main_.get();
    const std::vector<commons::ip::sockaddr_t> addresses = collection_->GetServerAddresses(local);
    const bool holds = std::any_of(addresses.begin(), addresses.end(), [&](const commons::ip::sockaddr_t& address) {
      return commons::ip::is_same_address(address, server);
    });
    // Holding the server outranks local precedence. With a local server in use and a main one
    // named, main renews with true and local with false; if the local one is named, only local
    // renews.
    if (holds) {
      requestor->RefreshTicket(true, token, addresses);
    } else if (ShouldSendRequest(local)) {
      requestor->RefreshTicket(false, token, addresses);
    }
  }
}

void EdgeAllocatorImpl::SetSpecificEdgePort(uint16_t port) {
  Log(transport::kLogInfo, "set specific edge port: " + std::to_string(port));
  collection_->SetSpecificEdgePort(port);
}

void EdgeAllocatorImpl::OnAllocateSuccess(Requestor* requestor, access_point::protocol::UniLbsResponse&& response,
                                          access_point::AccessPointGenericResponse&& answer,
                                          const IExtraResponses& extra, std::list<EdgeServer>&& servers) {
  const bool local = requestor != main_.get();
  // Stored even when the observer is not told, as with a main answer arriving while a local server
  // is in use.
  collection_->SetAllocatedServers(local, servers);
  if (!ShouldProcessResponse(local)) return;
  Log(transport::kLogInfo, "allocate response notify the observer");
  if (observer_ != nullptr) observer_->OnAllocateResponse(std::move(response), std::move(answer), extra);
  // Comes after OnAllocateResponse, so the observer has the response before the collection's
  // notification.
  collection_->NotifyServerAllocated();
}

void EdgeAllocatorImpl::OnAllocateError(Requestor* requestor, ErrorResponse&& error) {
  const bool local = requestor != main_.get();
  switch (error.type) {
    case ErrorType::CertVerifyFailed:
    case ErrorType::ServerFatalError:
    case ErrorType::ReachedTimeout:
      // A final error of the main path is dropped while a local server is in use; temporary ones
      // below are forwarded from either path.
      if (ShouldProcessFatalError(local) && observer_ != nullptr) observer_->OnAllocateError(std::move(error));
      return;
    default:
      if (observer_ != nullptr) observer_->OnAllocateTempError(std::move(error));
      return;
  }
}

void EdgeAllocatorImpl::OnTicketRefreshed(Requestor* requestor, bool notify, int code, const std::string& ticket) {
  const bool local = requestor != main_.get();
  // Any other code leaves the stored ticket alone, yet still reaches the observer when notify is
  // set.
  if (code == 0) collection_->SetRefreshedTicket(local, ticket);
  if (!notify) return;
  Log(transport::kLogInfo, "refresh ticket response notify the observer");
  if (observer_ != nullptr) observer_->OnTicketRefreshed(code, ticket);
}

}  // namespace quaro::edge_allocator
