// The access-point connection layer: routes each attempt of a client to the short connection
// manager, or its UDP-kind part to the long connection manager when long connections are on, and
// keeps the clients that want to hear of new resolved addresses. Owned by the access-point manager.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "transport/access_point/connection_callback.h"
#include "transport/access_point/connection_helper.h"
#include "transport/access_point/connection_request.h"
#include "transport/access_point/long_connection_manager.h"
#include "transport/access_point/server_collections.h"
#include "transport/access_point/short_connection_manager.h"

namespace quaro::access_point {

class ConnectionManager {
 public:
  // A connection layer over |helper| (not owned) using the manager's |address_table|.
  ConnectionManager(IConnectionHelper* helper, std::shared_ptr<ServerCollectionMap> address_table);
  // Tells every registered client first, then releases the table and the two managers.
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Sends one attempt of |request| for |callback|; returns the operation ids started (those of
  // long connections first), empty when nothing could be sent.
  std::vector<uint64_t> SendRequest(IConnectionCallback* callback, const ConnectionRequest& request);
  // Transmission |op_id| is finished (short, then long connections).
  void SetDone(uint64_t op_id);
  void SetApLinkType(ApLinkType type);
  void SetLongConnectionIdleTimeout(uint32_t ms);
  // With |enable|, the UDP-kind part of each request goes over long connections.
  void EnableLongConnection(bool enable) { long_connection_enabled_ = enable; }
  // |callback| hears of new resolved addresses until it is unregistered (registered once).
  void RegisterCallback(IConnectionCallback* callback) { callbacks_.insert(callback); }
  void UnregisterCallback(IConnectionCallback* callback) { callbacks_.erase(callback); }
  // New resolved addresses of server type |type|: TLS servers wake the TCP-kind link, kvt servers
  // the UDP-kind link, other types nobody.
  void SetDnsResult(AccessPointServerType type);
  // Tells every registered client that |link| has new resolved addresses.
  void SetDnsToAllCallbacks(NetLinkType link);
  // The server of transmission |op_id|, or the zero address.
  commons::ip::sockaddr_t GetServerAddress(uint64_t op_id) const;

 private:
  std::unique_ptr<LongConnectionManager> long_connections_;
  std::unique_ptr<ShortConnectionManager> short_connections_;
  std::shared_ptr<ServerCollectionMap> address_table_;
  std::set<IConnectionCallback*> callbacks_;
  bool long_connection_enabled_ = false;
};

}  // namespace quaro::access_point
