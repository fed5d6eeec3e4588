// A GenericResponse as the connection layer hands it to the access-point client: the wire fields
// plus how the answer arrived (server, link, cost, long-connection state) and what the public
// address says about the IP stack.
#pragma once

#include <cstdint>
#include <string>

#include "transport/access_point/generic_response.h"
#include "transport/commons/ip.h"

namespace quaro::access_point {

class ConnectionResponse : public protocol::GenericResponse {
 public:
  ConnectionResponse() = default;
  ConnectionResponse(const ConnectionResponse& other) = default;
  ConnectionResponse& operator=(const ConnectionResponse& other) = default;
  ~ConnectionResponse() override = default;

  // Text form of wanIpBytes (empty unless it has 4 or 16 bytes).
  std::string wanIp;
  // The public address belongs to the preferred IP stack.
  bool preferredStack = true;
  // The answering server's address came from name resolution.
  bool fromDns = false;
  // The answer came over a long connection.
  bool longConnection = false;
  // The answer came over the TCP-kind link of a short connection.
  bool overTcp = false;
  // Milliseconds from sending to answer.
  uint64_t cost = 0;
  // Long connections: the connection's state when the request was attached plus one (1 idle,
  // 2 connecting, 3 connected, 4 other); 0 for short connections.
  uint32_t linkState = 0;
  // The server that answered.
  commons::ip::sockaddr_t server{};
};

}  // namespace quaro::access_point
