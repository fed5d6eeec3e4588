// The u16 that starts every kvt frame: the frame type in its low 5 bits and the length of the
// whole frame, this header included, in its high 11 bits. Shared by every frame and the packet.
#pragma once

#include <cstdint>

#include "kvt/base/kvt_types.h"

namespace quaro::kvt {

// The u16 in front of every frame.
using CommonFrameHeader = uint16_t;

// A frame's length field has 11 bits.
inline constexpr uint16_t kMaxFrameLength = 2047;
inline constexpr uint16_t kCommonFrameHeaderSize = 2;

// The packet options a datagram is handed to the packet writer with (the OR of its stream
// frames' packet marks).
using PacketOptions = uint16_t;

// Returns the header of a frame of |type| whose whole length is |length| (at most 2047).
constexpr CommonFrameHeader MakeCommonFrameHeader(FrameType type, uint16_t length) {
  return static_cast<CommonFrameHeader>((length << 5) | (static_cast<uint16_t>(type) & 0x1F));
}
constexpr FrameType FrameTypeOf(CommonFrameHeader header) { return static_cast<FrameType>(header & 0x1F); }
constexpr uint16_t FrameLengthOf(CommonFrameHeader header) { return static_cast<uint16_t>(header >> 5); }

}  // namespace quaro::kvt
