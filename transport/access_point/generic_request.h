// The one wire message that carries questions to an access-point server (server type 0, uri 88):
// who asks, the operation id of this transmission and one body per question. Packed by the
// connection layer once per transmission; answered by GenericResponse.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport/access_point/message_body.h"
#include "transport/commons/packet.h"

namespace quaro::access_point::protocol {

class GenericRequest : public commons::packet {
 public:
  static constexpr uint16_t kUri = 88;

  GenericRequest() : packet(0, kUri) {}

  // Reads the header, then the fields in wire order, from |in| (positioned after the length).
  void unmarshall(commons::unpacker& in) override;
  // Writes the header, then the fields in wire order, to |out|.
  void marshall(commons::packer& out) const override;
  uint16_t get_uri() const override { return kUri; }

  // Identifier text of the requesting client.
  std::string requesterId;
  // Operation id of this one transmission; the answer echoes it.
  uint64_t opId = 0;
  // Millisecond tick at which the attempt that sent this transmission began.
  uint64_t connectTs = 0;
  // The application's identifier text.
  std::string applicationId;
  // Always empty as sent by this system.
  std::vector<uint8_t> extraBytes;
  // Always empty as sent by this system.
  std::map<int, std::string> detail;
  // The questions, in the order the caller gave them.
  std::vector<MessageBody> bodies;
};

}  // namespace quaro::access_point::protocol
