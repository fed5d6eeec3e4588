// One answer of an access-point server as the access-point client hands it to its caller: where
// and how it arrived, the answering service, its result code split in two, and the packed answer
// packet of that service. Filled by the access-point client; read by the edge-allocation users.
#pragma once

#include <cstdint>
#include <string>

#include "transport/commons/ip.h"

namespace quaro::access_point {

struct AccessPointGenericResponse {
  // The server that answered (IPv4 or IPv6).
  commons::ip::sockaddr_t server{};
  // The answer came over the TCP-kind link of a short connection.
  bool overTcp = false;
  // The requester's public address as the server saw it, as text; empty when unknown.
  std::string wanIp;
  // The service that answered.
  uint32_t serviceId = 0;
  // Handed over unchanged, not interpreted.
  uint64_t auxValue2 = 0;
  // Milliseconds from sending to answer.
  uint64_t cost = 0;
  // The uri of the packet in |payload|.
  uint16_t uri = 0;
  // One whole packed answer packet of the service, length field included.
  std::string payload;
  // The service-type part of the answer's code.
  int32_t serverType = 0;
  // The error part of the answer's code; 0 is success.
  int32_t code = 0;
  // The server's value under detail key 502; empty when absent.
  std::string detailValue;
  // The server's address came from the built-in list rather than from name resolution.
  bool embeddedServer = false;
  // The public address belongs to the preferred IP stack.
  bool preferredStack = true;
  // 12 raw bytes, the first 96 bits of the server's IPv6 address, when the server was reached over
  // IPv6 but saw an IPv4 (or no IPv6) public address; otherwise empty.
  std::string nat64Prefix;
  // The requester id the request carried.
  std::string requesterId;
  // The answer came over a long connection.
  bool longConnection = false;
  // For a long connection, its state when the request was attached plus one; 0 otherwise.
  uint32_t linkState = 0;
};

}  // namespace quaro::access_point
