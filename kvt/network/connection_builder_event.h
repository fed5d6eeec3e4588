// What a connection acceptor tells the session builder that owns it: a new connection (with the
// early data of its handshake) and the failures of connection attempts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "kvt/network/connection_interface.h"

namespace quaro::kvt {

class ConnectionBuilderEvent {
 public:
  // A connection was established; |early_data| came with its handshake. A handle the callee does
  // not keep is released, which closes the connection.
  virtual void OnConnectionAccepted(std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection,
                                    const std::vector<uint8_t>& early_data) = 0;
  // The attempt with |remote| failed with |event|; |context| is the attempt's user context.
  virtual void OnHandshakeError(const NetworkAddress& /*remote*/, ErrorEventType /*event*/, uint64_t /*context*/) {}
  virtual ~ConnectionBuilderEvent() = default;
};

}  // namespace quaro::kvt
