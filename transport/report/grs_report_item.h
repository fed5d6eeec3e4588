// A second record of the report family: two u16 (1 and 7 by default), two u64, a string and four
// u32, in wire order. Kept for the report format; the report client does not send it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "transport/commons/packer.h"
#include "transport/commons/unpacker.h"

namespace quaro::base::grs {

class GRSReportItem {
 public:
  // Writes the fields to |out| in wire order.
  void Marshall(commons::packer& out) const;
  // Reads the fields from |in| in wire order; a short read clears |in|'s good flag.
  void Unmarshall(commons::unpacker& in);
  // Marshall, then the packet length, into |out|.
  void Pack(commons::packer& out) const;

  bool operator==(const GRSReportItem& other) const = default;

  uint16_t first = 1;
  uint16_t second = 7;
  uint64_t third = 0;
  uint64_t fourth = 0;
  std::string text;
  std::array<uint32_t, 4> values{};
};

commons::packer& operator<<(commons::packer& out, const GRSReportItem& item);
commons::unpacker& operator>>(commons::unpacker& in, GRSReportItem& item);

}  // namespace quaro::base::grs
