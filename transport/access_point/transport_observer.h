// What a TransportWrapper tells the connection manager that owns it: connect outcome, socket
// errors and answers of its access-point server.
#pragma once

#include <cstdint>

#include "transport/access_point/connection_response.h"

namespace quaro::access_point {

class TransportWrapper;

class ITransportObserver {
 public:
  virtual ~ITransportObserver() = default;
  // |wrapper|'s transport failed to connect; |verify_code| is its certificate verdict.
  virtual void OnDisconnect(TransportWrapper* wrapper, uint32_t verify_code) = 0;
  // |wrapper|'s transport connected.
  virtual void OnConnect(TransportWrapper* wrapper) = 0;
  // |wrapper|'s transport reported socket error |error_type|.
  virtual void OnError(TransportWrapper* wrapper, uint32_t error_type) = 0;
  // |wrapper|'s server answered with |response|.
  virtual void OnPacket(TransportWrapper* wrapper, ConnectionResponse&& response) = 0;
};

}  // namespace quaro::access_point
