/*
 * Keeps allocated edge servers in a main and a local list and hands them out in turn. A server
 * that is handed out or announced from a list moves to its end, so repeated calls walk through the
 * usable ones. A designated server takes precedence over both lists, and local servers over main
 * ones. Expiry is applied by the timer and again on each GetEdgeServer call. With an edge domain
 * set, servers are stored as unusable and nothing is announced.
 */
#include "transport/edge_allocator/servers_collection.h"

#include <utility>

#include "transport/base/clock.h"

namespace quaro::edge_allocator {
namespace {

std::string Masked(const commons::ip::sockaddr_t& address) { return commons::ip::to_desensitize_string(address); }

// Moves the first usable item of |list| to its end and returns it; null when none is usable.
const ServersCollection::ServerItem* RotateFirstUsable(std::list<ServersCollection::ServerItem>& list) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!it->usable) continue;
    // splice relinks the node without copying, so [A, B, C] becomes [B, C, A] and the returned
    // pointer to A holds until that item is erased.
    list.splice(list.end(), list, it);
    return &list.back();
  }
  return nullptr;
}

}  // namespace

ServersCollection::ServersCollection(IEdgeAllocatorObserver* observer,
                                     std::shared_ptr<transport::TransportDelegateInterface> delegate,
                                     std::string edge_domain)
    : observer_(observer), delegate_(std::move(delegate)), edgeDomain(std::move(edge_domain)) {}

void ServersCollection::Log(transport::LogLevel level, const std::string& text) const {
  if (delegate_) delegate_->GetLogger()->Write(level, "%s%s", description_.c_str(), text.c_str());
}

void ServersCollection::SetAllocatedServers(bool local, const std::list<EdgeServer>& servers) {
  // The designated server has no ticket of its own and borrows the one of the first main server;
  // an empty answer leaves its ticket unchanged.
  if (designated_ && !local && !servers.empty()) designated_->ticket = servers.front().ticket;
  std::list<ServerItem>& target = local ? local_ : main_;
  target.clear();
  const uint64_t now = commons::TickInMilliSeconds();
  for (const EdgeServer& server : servers) {
    ServerItem item{server, now, edgeDomain.empty()};
    // The port is replaced while storing, so a later SetSpecificEdgePort does not touch servers
    // already in a list.
    if (specific_edge_port_ != 0) {
      item.server.address =
          commons::ip::to_address(commons::ip::address_to_ip(item.server.address), specific_edge_port_);
    }
    target.push_back(item);
    Log(transport::kLogInfo, std::string(local ? "<local> " : "") + "append allocated server: " +
                                 Masked(item.server.address));
  }
}

void ServersCollection::NotifyServerAllocated() {
  if (!edgeDomain.empty()) return;
  if (designated_) {
    Log(transport::kLogInfo, "notify ready, designated server " + Masked(designated_->address));
    if (observer_ != nullptr) observer_->OnServerAllocated(*designated_);
    return;
  }
  std::list<ServerItem>* list = nullptr;
  if (!local_.empty()) {
    localInUse = true;
    list = &local_;
  } else if (!main_.empty()) {
    list = &main_;
  } else {
    return;
  }
  // No usable check is needed: with an empty edgeDomain each stored item is usable.
  list->splice(list->end(), *list, list->begin());
  // A copy, so the observer may change the lists during the callback.
  const EdgeServer server = list->back().server;
  Log(transport::kLogInfo, std::string(list == &local_ ? "<local> " : "") + "notify ready, server " +
                               Masked(server.address));
  if (observer_ != nullptr) observer_->OnServerAllocated(server);
}

bool ServersCollection::GetEdgeServer(EdgeServer* out) {
  // Sweeping first keeps a server that expired since the last timer tick from being handed out.
  OnSweepTimer();
  if (designated_) {
    Log(transport::kLogVerbose, "get server: from designated " + Masked(designated_->address));
    if (out != nullptr) *out = *designated_;
    return true;
  }
  if (const ServerItem* item = RotateFirstUsable(local_)) {
    Log(transport::kLogVerbose, "get server: <local> " + Masked(item->server.address));
    if (out != nullptr) *out = item->server;
    return true;
  }
  if (const ServerItem* item = RotateFirstUsable(main_)) {
    Log(transport::kLogVerbose, "get server: " + Masked(item->server.address));
    if (out != nullptr) *out = item->server;
    return true;
  }
  Log(transport::kLogWarning, "get server: no available edge server");
  return false;
}

bool ServersCollection::Sweep(std::list<ServerItem>& list, const char* tag) {
  const uint64_t now = commons::TickInMilliSeconds();
  for (auto it = list.begin(); it != list.end();) {
    // Strictly greater: with a timeout of 30000 an age of 30000 stays and 30001 goes.
    if (now - it->allocatedAtMs > allocated_timeout_ms_) {
      Log(transport::kLogInfo, std::string(tag) + "remove timedout server " + Masked(it->server.address));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  return list.empty();
}

void ServersCollection::OnSweepTimer() {
  if (allocated_timeout_ms_ == 0) {
    sweep_timer_.reset();
    return;
  }
  // Both results are taken before the test, so the local list is swept even when main still has
  // servers.
  const bool main_empty = Sweep(main_, "");
  const bool local_empty = Sweep(local_, "<local> ");
  if (main_empty && local_empty) sweep_timer_.reset();
}

void ServersCollection::SetAllocatedTimeout(uint32_t ms) {
  allocated_timeout_ms_ = ms;
  OnSweepTimer();
  // A running timer is kept, as its callback reads the current timeout at each tick.
  if (!sweep_timer_ && allocated_timeout_ms_ != 0 && delegate_) {
    sweep_timer_ = delegate_->CreateTimer([this] { OnSweepTimer(); }, kSweepIntervalMs, true);
  }
}

void ServersCollection::ReportFailure(const commons::ip::sockaddr_t& address) {
  // While a designated server is set, reports are only logged, whatever the address, and both
  // lists stay as they are.
  if (designated_) {
    Log(transport::kLogWarning, "report designated server failure: " + Masked(address));
    return;
  }
  for (std::list<ServerItem>* list : {&local_, &main_}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (!commons::ip::is_same_address(it->server.address, address)) continue;
      Log(transport::kLogWarning, std::string(list == &local_ ? "<local> " : "") + "remove failed server: " +
                                      Masked(address));
      list->erase(it);
      return;
    }
  }
}

void ServersCollection::SetNetworkChanged() {
  // The designated server is kept across a network change; only allocated ones are dropped.
  main_.clear();
  local_.clear();
  localInUse = false;
}

void ServersCollection::ClearLocal() {
  local_.clear();
  localInUse = false;
}

void ServersCollection::SetDesignatedEdgeServer(const commons::ip::sockaddr_t* address) {
  if (address == nullptr) {
    designated_.reset();
    Log(transport::kLogInfo, "remove designated edge server");
    return;
  }
  // Starts without a ticket, until the next main allocation or renewal supplies one.
  designated_ = EdgeServer{*address, std::string()};
  Log(transport::kLogInfo, "set designated edge server: " + Masked(*address));
}

std::vector<commons::ip::sockaddr_t> ServersCollection::GetServerAddresses(bool local) const {
  std::vector<commons::ip::sockaddr_t> addresses;
  if (!local && designated_) addresses.push_back(designated_->address);
  for (const ServerItem& item : local ? local_ : main_) addresses.push_back(item.server.address);
  return addresses;
}

void ServersCollection::SetRefreshedTicket(bool local, const std::string& ticket) {
  for (ServerItem& item : local ? local_ : main_) item.server.ticket = ticket;
  if (!local && designated_) designated_->ticket = ticket;
}

}  // namespace quaro::edge_allocator
