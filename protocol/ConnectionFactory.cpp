/*
 * Maps a connection type to a heap-allocated implementation; callers check for null before using
 * it.
 */
#include "protocol/ConnectionFactory.h"

#include "protocol/ConnectionTCPClient.h"

namespace tenvik::protocol {

ConnectionBase* ConnectionFactory::getConnection(ConnectionType type) {
  if (type != CONNECTION_TCP) return nullptr;
  return new ConnectionTCPClient(std::string(), kDefaultPort);
}

}  // namespace tenvik::protocol
