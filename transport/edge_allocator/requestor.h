// One path of the edge allocator to an access point: owns an access-point client, sends the
// allocation request (with extra questions) or the ticket renewal, judges every answer and reports
// the outcome to the allocator. The allocator has a main requestor and, optionally, a local one.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/access_point/access_point_client.h"
#include "transport/access_point/access_point_client_callback.h"
#include "transport/access_point/access_point_manager_interface.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/commons/destroy_interface.h"
#include "transport/edge_allocator/edge_allocator_types.h"
#include "transport/edge_allocator/extra_responses.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::edge_allocator {

class Requestor;

// The allocator's side of a requestor.
class IRequestorObserver {
 public:
  virtual ~IRequestorObserver() = default;
  // Every required answer of an allocation by |requestor| arrived: |response| carried by
  // |answer|, the |extra| answers and the allocated |servers|.
  virtual void OnAllocateSuccess(Requestor* requestor, access_point::protocol::UniLbsResponse&& response,
                                 access_point::AccessPointGenericResponse&& answer, const IExtraResponses& extra,
                                 std::list<EdgeServer>&& servers) = 0;
  // An allocation by |requestor| met |error| (temporary or fatal).
  virtual void OnAllocateError(Requestor* requestor, ErrorResponse&& error) = 0;
  // A renewal by |requestor| ended with |code| and |ticket|; |notify| when the user asked for it.
  virtual void OnTicketRefreshed(Requestor* requestor, bool notify, int code, const std::string& ticket) = 0;
};

class Requestor : public access_point::IAccessPointClientCallback {
 public:
  // A requestor reporting to |observer| (not owned) with the allocator's |config| (not owned),
  // asking through a client of |manager| tagged with |connectionId|; it logs to |delegate|.
  Requestor(IRequestorObserver* observer, const GlobalConfig* config, access_point::IAccessPointManager* manager,
            int connectionId, std::shared_ptr<transport::TransportDelegateInterface> delegate);
  ~Requestor() override;
  Requestor(const Requestor&) = delete;
  Requestor& operator=(const Requestor&) = delete;

  // Later requests ask for service |id|; a different id abandons the running request.
  void SetServiceId(uint32_t id);
  // Log lines start with |text|.
  void SetDescription(const std::string& text) { description_ = text; }
  // Stores |request| (without its extra questions) and sends it, abandoning the running request.
  void SendAllocateRequest(const AllocatorRequest& request);
  // Renews the ticket of |servers| with |token| (abandoning the running request); |notify| tells
  // the user of the outcome. Nothing before the first allocation request.
  void RefreshTicket(bool notify, const std::string& token, const std::vector<commons::ip::sockaddr_t>& servers);
  // The client asks only |servers| at |port| of |type|.
  void SetDesignatedServers(const std::list<std::string>& servers, uint16_t port,
                            access_point::AccessPointServerType type);
  // Abandons whatever the requestor was doing; the stored allocation request stays.
  void CleanUp();

  bool Refreshing() const { return refreshing; }
  // The token later allocation requests present.
  const std::string& token() const { return stored_.token; }

  void OnPacket(const access_point::AccessPointGenericResponse& response, bool* stop) override;
  void OnTimeout() override;
  void OnTransportsTimeout(const std::list<commons::ip::sockaddr_t>& servers) override;
  void OnCertVerifyFailed(const commons::ip::sockaddr_t& server, uint32_t code) override;

 private:
  void OnAllocatePacket(const access_point::AccessPointGenericResponse& response, bool* stop);
  void OnRefreshPacket(const access_point::AccessPointGenericResponse& response, bool* stop);
  void ReportError(ErrorType type, const access_point::AccessPointGenericResponse& response);
  void Log(transport::LogLevel level, const std::string& text) const;
  // Sends the stored allocation request with the extra questions of |request|.
  void InternalSendAllocateRequest(const AllocatorRequest& request);

  IRequestorObserver* observer_;
  const GlobalConfig* config_;
  std::shared_ptr<transport::TransportDelegateInterface> delegate_;
  uint32_t service_id_ = 0;
  std::unique_ptr<access_point::IAccessPointClient, commons::DestroyDeleter> client_;
  ExtraResponses extra_responses_;
  // Key (uri << 32) | service id of each expected answer, with whether it is required.
  std::map<uint64_t, bool> expected_;
  std::list<EdgeServer> servers_;
  std::unique_ptr<access_point::protocol::UniLbsResponse> response_;
  access_point::AccessPointGenericResponse answer_;
  // The last allocation request, without its extra questions.
  AllocatorRequest stored_;
  bool requested_ = false;
  bool refreshing = false;
  bool notifyRefresh = false;
  std::string refresh_token_;
  std::string description_;
};

}  // namespace quaro::edge_allocator
