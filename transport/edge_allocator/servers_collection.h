// The edge servers of the edge allocator: a main and a local list with their allocation time, an
// optional designated server, the expiry sweep and the rules for handing servers out and
// announcing them. Owned by EdgeAllocatorImpl; runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/commons/ip.h"
#include "transport/edge_allocator/edge_allocator.h"
#include "transport/transport/timer_interface.h"
#include "transport/transport/transport_delegate_interface.h"

namespace quaro::edge_allocator {

namespace test {
class ServersCollectionPeer;
}

class ServersCollection {
 public:
  struct ServerItem {
    EdgeServer server;
    // Tick count in milliseconds when the answer was stored (the same for one answer).
    uint64_t allocatedAtMs = 0;
    // False while an edge domain is set: kept for ticket renewal only.
    bool usable = true;
  };

  // The sweep runs every 10 s while servers may expire.
  static constexpr uint32_t kSweepIntervalMs = 10000;

  // A collection announcing to |observer| (not owned), with timers and log of |delegate|.
  ServersCollection(IEdgeAllocatorObserver* observer, std::shared_ptr<transport::TransportDelegateInterface> delegate,
                    std::string edge_domain);
  ServersCollection(const ServersCollection&) = delete;
  ServersCollection& operator=(const ServersCollection&) = delete;

  // Log lines start with |text|.
  void SetDescription(const std::string& text) { description_ = text; }
  // Replaces the list of the path (|local| or main) with |servers|, stamped now.
  void SetAllocatedServers(bool local, const std::list<EdgeServer>& servers);
  // Announces the designated server, else the next local server, else the next main one.
  void NotifyServerAllocated();
  // Writes the next usable server to |out| after the expiry sweep; false when there is none.
  bool GetEdgeServer(EdgeServer* out);
  // Stores |ms| as the lifetime of servers (0: forever), sweeps, and starts the sweep timer.
  void SetAllocatedTimeout(uint32_t ms);
  // Forgets the first server at |address| (the local list first).
  void ReportFailure(const commons::ip::sockaddr_t& address);
  // Empties both lists and leaves the local path.
  void SetNetworkChanged();
  // Empties the local list and leaves the local path.
  void ClearLocal();
  // Keeps |address| (null: none) as the designated server.
  void SetDesignatedEdgeServer(const commons::ip::sockaddr_t* address);
  // Allocated servers are handed out with |port| (0: their own).
  void SetSpecificEdgePort(uint16_t port) { specific_edge_port_ = port; }
  // The addresses of the |local| list, or of the main list after the designated server.
  std::vector<commons::ip::sockaddr_t> GetServerAddresses(bool local) const;
  // Gives |ticket| to the servers of the |local| or main path (and the designated one on main).
  void SetRefreshedTicket(bool local, const std::string& ticket);
  // True once a local server was announced, until the lists are cleared.
  bool LocalInUse() const { return localInUse; }

 private:
  friend class test::ServersCollectionPeer;
  void OnSweepTimer();
  // Removes expired servers of |list|; true when the list is empty afterwards.
  bool Sweep(std::list<ServerItem>& list, const char* tag);
  void Log(transport::LogLevel level, const std::string& text) const;

  IEdgeAllocatorObserver* observer_;
  std::shared_ptr<transport::TransportDelegateInterface> delegate_;
  std::list<ServerItem> main_;
  std::list<ServerItem> local_;
  std::optional<EdgeServer> designated_;
  bool localInUse = false;
  uint32_t allocated_timeout_ms_ = 0;
  uint16_t specific_edge_port_ = 0;
  std::unique_ptr<transport::TimerInterface> sweep_timer_;
  std::string edgeDomain;
  std::string description_;
};

}  // namespace quaro::edge_allocator
