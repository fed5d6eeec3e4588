// One question or answer inside an access-point request or answer: the uri of a packed packet of
// the asking service and that packet. Carried by GenericRequest (several) and GenericResponse (one).
#pragma once

#include <cstdint>
#include <string>

#include "transport/commons/packer.h"
#include "transport/commons/unpacker.h"

namespace quaro::access_point::protocol {

struct MessageBody {
  // The uri of the packet in |payload|.
  uint16_t uri = 0;
  // One whole packed packet of the asking service, length field included.
  std::string payload;
};

// Writes |body| to |out|: the uri, then the payload with a u16 byte count.
commons::packer& operator<<(commons::packer& out, const MessageBody& body);
// Reads |body| from |in| in the same order; a short read clears |in|'s good flag.
commons::unpacker& operator>>(commons::unpacker& in, MessageBody& body);

}  // namespace quaro::access_point::protocol
