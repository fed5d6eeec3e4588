// The edge allocator: obtains the edge servers of one access-point service (through a main and an
// optional local access-point manager), keeps them with their ticket, hands them out in turn,
// forgets them when they expire, fail or the network changes, and renews their ticket. Used by the
// report client; runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "transport/access_point/access_point_generic_response.h"
#include "transport/access_point/access_point_manager_interface.h"
#include "transport/access_point/access_point_types.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/commons/ip.h"
#include "transport/edge_allocator/edge_allocator_types.h"
#include "transport/edge_allocator/extra_responses.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::edge_allocator {

// What the allocator tells its user; operations it does not need stay empty.
class IEdgeAllocatorObserver {
 public:
  virtual ~IEdgeAllocatorObserver() = default;
  // An allocation succeeded with |response|, carried by |answer|, and the |extra| answers.
  virtual void OnAllocateResponse(access_point::protocol::UniLbsResponse&& /*response*/,
                                  access_point::AccessPointGenericResponse&& /*answer*/,
                                  const IExtraResponses& /*extra*/) {}
  // An allocation failed for good (certificate, fatal answer, time limit).
  virtual void OnAllocateError(ErrorResponse&& /*error*/) {}
  // |server| is ready to be used.
  virtual void OnServerAllocated(const EdgeServer& /*server*/) {}
  // A ticket renewal ended with answer |code| (-1: certificate failure) and the new |ticket|.
  virtual void OnTicketRefreshed(int /*code*/, const std::string& /*ticket*/) {}
  // An allocation met a temporary failure and goes on.
  virtual void OnAllocateTempError(ErrorResponse&& /*error*/) {}
};

class IEdgeAllocator {
 public:
  virtual ~IEdgeAllocator() = default;
  // Later requests ask for service |id|; a running request of another service is abandoned.
  virtual void SetServiceId(uint32_t id) = 0;
  // Asks for edge servers as |request| says, abandoning what the paths were doing.
  virtual void AllocateServer(AllocatorRequest&& request) = 0;
  // Writes the next usable server to |out| (cycling through them); false when there is none.
  virtual bool GetEdgeServer(EdgeServer* out) = 0;
  // Servers older than |ms| milliseconds are forgotten (0: never).
  virtual void SetAllocatedTimeout(uint32_t ms) = 0;
  // Forgets the server at |address|, which failed.
  virtual void ReportFailure(const commons::ip::sockaddr_t& address) = 0;
  // Forgets every allocated server.
  virtual void SetNetworkChanged() = 0;
  // Hands out only |address| from now on (null: back to allocated servers).
  virtual void SetDesignatedEdgeServer(commons::ip::sockaddr_t* address) = 0;
  // The main path asks only |servers| at |port| of server type |type|.
  virtual void SetDesignatedApServers(const std::list<std::string>& servers, uint16_t port,
                                      access_point::AccessPointServerType type) = 0;
  // Asks also through |manager| (not owned; null removes the local path).
  virtual void SetLocalAccessPointManager(access_point::IAccessPointManager* manager) = 0;
  // Has no effect.
  virtual void SetEdgeDomain(const std::string& domain) = 0;
  // Renews the ticket of the servers with |token|, on the path that holds |server|.
  virtual void RefreshTicket(const std::string& token, const commons::ip::sockaddr_t& server) = 0;
  // Servers are handed out with |port| instead of their allocated port (0: keep it).
  virtual void SetSpecificEdgePort(uint16_t port) = 0;
};

// An allocator reporting to |observer| (not owned), asking through |main| (not owned, must outlive
// the allocator), with timers and log of |delegate|; |connectionId| other than -1 tags its lines.
std::unique_ptr<IEdgeAllocator> CreateEdgeAllocator(IEdgeAllocatorObserver* observer,
                                                    access_point::IAccessPointManager* main, GlobalConfig config,
                                                    std::shared_ptr<transport::TransportDelegateInterface> delegate,
                                                    int connectionId);

}  // namespace quaro::edge_allocator
