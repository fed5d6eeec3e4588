/*
 * Routes a client's request to short connections, long connections or both, and tells the
 * registered clients about new addresses and its own end. The ids returned for a request are the
 * handles for SetDone() and GetServerAddress(); nothing here records which side issued an id, so
 * these ask both sides.
 */
#include "transport/access_point/connection_manager.h"

#include <utility>

namespace quaro::access_point {

ConnectionManager::ConnectionManager(IConnectionHelper* helper, std::shared_ptr<ServerCollectionMap> address_table)
    : long_connections_(std::make_unique<LongConnectionManager>(helper, address_table)),
      short_connections_(std::make_unique<ShortConnectionManager>(helper)),
      address_table_(std::move(address_table)) {}

ConnectionManager::~ConnectionManager() {
  // The set is copied and emptied first, so a client that unregisters during its callback cannot
  // disturb the loop. Both connection sides still exist while the clients are told.
  const std::vector<IConnectionCallback*> callbacks(callbacks_.begin(), callbacks_.end());
  callbacks_.clear();
  for (IConnectionCallback* callback : callbacks) callback->OnConnectionManagerDestroyed();
  address_table_.reset();
  short_connections_.reset();
  long_connections_.reset();
}

std::vector<uint64_t> ConnectionManager::SendRequest(IConnectionCallback* callback, const ConnectionRequest& request) {
  // A request with its own servers uses short connections for both links, even while long
  // connections are enabled.
  if (request.servers) return short_connections_->SendRequest(callback, request);
  if (!long_connection_enabled_) {
    ConnectionRequest copy = request;
    copy.servers = address_table_;
    return short_connections_->SendRequest(callback, copy);
  }
  std::vector<uint64_t> ids;
  // With 2 UDP-kind and 1 TCP-kind links, the long side gets the request unchanged and the short
  // side gets a copy with counts 0 and 1. Without the zero, the UDP-kind part would be sent twice.
  // The ids of the long side come first in the result.
  if (request.udpLinkCount > 0) ids = long_connections_->SendRequest(callback, request);
  if (request.tcpLinkCount > 0) {
    ConnectionRequest copy = request;
    copy.udpLinkCount = 0;
    copy.servers = address_table_;
    const std::vector<uint64_t> short_ids = short_connections_->SendRequest(callback, copy);
    ids.insert(ids.end(), short_ids.begin(), short_ids.end());
  }
  return ids;
}

void ConnectionManager::SetDone(uint64_t op_id) {
  short_connections_->SetDone(op_id);
  long_connections_->SetDone(op_id);
}

void ConnectionManager::SetApLinkType(ApLinkType type) { short_connections_->SetApLinkType(type); }

void ConnectionManager::SetLongConnectionIdleTimeout(uint32_t ms) { long_connections_->SetConnectionIdleTimeout(ms); }

// Only the TLS and kvt types map to a link; a change for another type is stored in the table
// without waking a client.
void ConnectionManager::SetDnsResult(AccessPointServerType type) {
  if (type == kTcpTlsServer) {
    SetDnsToAllCallbacks(kTcpKindLink);
  } else if (type == kKvtCryptoServer) {
    SetDnsToAllCallbacks(kUdpKindLink);
  }
}

void ConnectionManager::SetDnsToAllCallbacks(NetLinkType link) {
  // A client may unregister (be destroyed) while it is told: walk a copy and skip those gone.
  const std::vector<IConnectionCallback*> callbacks(callbacks_.begin(), callbacks_.end());
  for (IConnectionCallback* callback : callbacks) {
    if (callbacks_.count(callback) != 0) callback->OnSetDns(link);
  }
}

// An id that neither side knows gives a zeroed address, so the caller has to check for that.
commons::ip::sockaddr_t ConnectionManager::GetServerAddress(uint64_t op_id) const {
  commons::ip::sockaddr_t address{};
  if (short_connections_->GetServerAddress(op_id, &address)) return address;
  if (long_connections_->GetServerAddress(op_id, &address)) return address;
  return commons::ip::sockaddr_t{};
}

}  // namespace quaro::access_point
