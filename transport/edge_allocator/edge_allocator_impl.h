// The edge allocator behind IEdgeAllocator: a servers collection, a main requestor over the
// access-point manager given at creation and an optional local requestor; once a local server has
// been announced the local path takes precedence. Made by CreateEdgeAllocator.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "transport/edge_allocator/edge_allocator.h"
#include "transport/edge_allocator/requestor.h"
#include "transport/edge_allocator/servers_collection.h"

namespace quaro::edge_allocator {

class EdgeAllocatorImpl : public IEdgeAllocator, public IRequestorObserver {
 public:
  // See CreateEdgeAllocator.
  EdgeAllocatorImpl(IEdgeAllocatorObserver* observer, access_point::IAccessPointManager* main, GlobalConfig config,
                    std::shared_ptr<transport::TransportDelegateInterface> delegate, int connectionId);
  ~EdgeAllocatorImpl() override;
  EdgeAllocatorImpl(const EdgeAllocatorImpl&) = delete;
  EdgeAllocatorImpl& operator=(const EdgeAllocatorImpl&) = delete;

  void SetServiceId(uint32_t id) override;
  void AllocateServer(AllocatorRequest&& request) override;
  bool GetEdgeServer(EdgeServer* out) override;
  void SetAllocatedTimeout(uint32_t ms) override;
  void ReportFailure(const commons::ip::sockaddr_t& address) override;
  void SetNetworkChanged() override;
  void SetDesignatedEdgeServer(commons::ip::sockaddr_t* address) override;
  void SetDesignatedApServers(const std::list<std::string>& servers, uint16_t port,
                              access_point::AccessPointServerType type) override;
  void SetLocalAccessPointManager(access_point::IAccessPointManager* manager) override;
  void SetEdgeDomain(const std::string& domain) override;
  void RefreshTicket(const std::string& token, const commons::ip::sockaddr_t& server) override;
  void SetSpecificEdgePort(uint16_t port) override;

  void OnAllocateSuccess(Requestor* requestor, access_point::protocol::UniLbsResponse&& response,
                         access_point::AccessPointGenericResponse&& answer, const IExtraResponses& extra,
                         std::list<EdgeServer>&& servers) override;
  void OnAllocateError(Requestor* requestor, ErrorResponse&& error) override;
  void OnTicketRefreshed(Requestor* requestor, bool notify, int code, const std::string& ticket) override;

 private:
  void UpdateDescription();
  // The path may act: it is the local one, or no local server is in use.
  bool ShouldSendRequest(bool local) const { return local || !collection_->LocalInUse(); }
  bool ShouldProcessResponse(bool local) const { return ShouldSendRequest(local); }
  bool ShouldProcessFatalError(bool local) const { return ShouldSendRequest(local); }
  void Log(transport::LogLevel level, const std::string& text) const;

  IEdgeAllocatorObserver* observer_;
  GlobalConfig config_;
  std::shared_ptr<transport::TransportDelegateInterface> delegate_;
  int connection_id_;
  std::unique_ptr<ServersCollection> collection_;
  std::unique_ptr<Requestor> main_;
  std::unique_ptr<Requestor> local_;
  uint32_t service_id_ = 0;
  std::string description_;
};

}  // namespace quaro::edge_allocator
