#pragma once
// Makes the protocol client's blocking connection.
#include "protocol/ConnectionBase.h"

namespace tenvik::protocol {

enum ConnectionType : int { CONNECTION_TCP = 0 };

class ConnectionFactory {
 public:
  static constexpr int kDefaultPort = 5222;

  // A new connection of `type` (owned by the caller) without a handler, with port 5222; null
  // for an unknown type.
  static ConnectionBase* getConnection(ConnectionType type);
};

}  // namespace tenvik::protocol
