// Asks the peer for an acknowledgement: the 2-byte frame header alone (type 2, length 2). A data
// packet carries at most one, as a flag.
#pragma once

#include <cstdint>

#include "kvt/protocol/frame_header.h"

namespace quaro::kvt {

struct PingFrame {
  static constexpr uint16_t kSize = 2;
  static constexpr uint16_t kHeader = MakeCommonFrameHeader(FrameType::kPingFrame, kSize);
};

}  // namespace quaro::kvt
