// The one wire message in which an access-point server answers (server type 0, uri 89): the
// operation id it answers, the answering service, a result code (service type x 10000 + error),
// the requester's public address as the server saw it and exactly one answer body.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport/access_point/message_body.h"
#include "transport/commons/packet.h"

namespace quaro::access_point::protocol {

class GenericResponse : public commons::packet {
 public:
  static constexpr uint16_t kUri = 89;
  // The detail key whose value is handed to the caller.
  static constexpr int kDetailValueKey = 502;

  GenericResponse() : packet(0, kUri) {}

  // Reads the header, then the fields in wire order, from |in| (positioned after the length); a
  // short packet reads as far as it goes and leaves the rest zero or empty.
  void unmarshall(commons::unpacker& in) override;
  // Writes the header, then the fields in wire order, to |out|.
  void marshall(commons::packer& out) const override;
  uint16_t get_uri() const override { return kUri; }

  // The opId of the transmission answered.
  uint64_t opId = 0;
  // The service that answered.
  uint32_t serviceId = 0;
  // Read and not interpreted.
  uint64_t auxValue1 = 0;
  // Handed to the caller unchanged.
  uint64_t auxValue2 = 0;
  // 0 success; otherwise service type x 10000 + error.
  uint32_t code = 0;
  // The requester's public address in raw network order: 4 bytes IPv4, 16 bytes IPv6.
  std::vector<uint8_t> wanIpBytes;
  // Key/value pairs of the server.
  std::map<int, std::string> detail;
  // The answer.
  MessageBody body;
};

}  // namespace quaro::access_point::protocol
