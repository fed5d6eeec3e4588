// What the access-point connection layer tells the client that sent a request: answers, failed
// transmissions, new resolved addresses and the end of the connection layer itself.
#pragma once

#include <cstdint>

#include "transport/access_point/access_point_types.h"
#include "transport/access_point/connection_response.h"
#include "transport/commons/ip.h"

namespace quaro::access_point {

class IConnectionCallback {
 public:
  virtual ~IConnectionCallback() = default;
  // The connection manager is going away; it must not be used any more.
  virtual void OnConnectionManagerDestroyed() = 0;
  // New resolved addresses arrived for servers of |link|.
  virtual void OnSetDns(NetLinkType link) = 0;
  // Transmission |op_id| to |server| failed; |code| is the certificate verdict, 0 otherwise.
  virtual void OnError(uint64_t op_id, const commons::ip::sockaddr_t& server, uint32_t code) = 0;
  // Transmission |op_id| was answered with |response|.
  virtual void OnResponse(uint64_t op_id, ConnectionResponse&& response) = 0;
};

}  // namespace quaro::access_point
