// The fixed header of a report packet and of the edge's acknowledgement: type, flag, sequence,
// time, vid and value (18 bytes, little-endian, no length of its own). Written by ReportEdgeLink
// before every payload and read from every acknowledgement.
#pragma once

#include <cstdint>

#include "transport/commons/packer.h"
#include "transport/commons/unpacker.h"

namespace quaro::base::grs {

struct GRSProtocolItem {
  uint8_t type = 0;
  uint8_t flag = 0;
  uint32_t sequence = 0;
  uint32_t time = 0;
  uint32_t vid = 0;
  uint32_t value = 0;
};

// Writes the fields of |item| to |out| in wire order.
commons::packer& operator<<(commons::packer& out, const GRSProtocolItem& item);
// Reads the fields of |item| from |in| in wire order; missing bytes read as 0.
commons::unpacker& operator>>(commons::unpacker& in, GRSProtocolItem& item);

}  // namespace quaro::base::grs
