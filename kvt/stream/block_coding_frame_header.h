// The 8-byte header in front of every coded symbol of a block-coding stream (group id, index in
// the group, source and repair counts), and the block-coding flags that travel in the high byte
// of a stream frame's flags. The header comes from the peer: parsing checks every byte is there.
#pragma once

#include <cstdint>

#include "kvt/base/data_reader.h"
#include "kvt/base/data_writer.h"

namespace quaro::kvt {

// Block-coding writer flags, as they stand in the high byte of a stream frame's flags.
enum BlockCodingWriterFlags : uint8_t {
  // The payload is one symbol of a group, behind a BlockCodingFrameHeader.
  kBlockCodingCoded = 0x01,
  // The group's sources are the consecutive pieces of one frame, delivered rebuilt as one frame.
  kBlockCodingWholeFrameGroup = 0x02,
};
inline constexpr uint16_t kStreamFrameCodedFlag = 0x0100;
inline constexpr uint16_t kStreamFrameWholeFrameGroupFlag = 0x0200;

// The block-coding flags of stream-frame |flags|.
constexpr uint8_t BlockCodingFlagsOf(uint16_t flags) { return static_cast<uint8_t>(flags >> 8); }

// Counts coding groups from 0 and wraps at 65536; ordered by GroupIdGreater.
using GroupId = uint16_t;

struct BlockCodingFrameHeader {
  static constexpr uint32_t kSize = 8;

  // Writes the 8 bytes (little-endian) to |writer|.
  bool SerializeTo(DataWriter* writer) const {
    return writer->WriteValue(group_id) && writer->WriteValue(index) && writer->WriteValue(k) && writer->WriteValue(m);
  }
  // Reads the 8 bytes from |reader|; false when fewer remain.
  bool SerializeFrom(DataReader* reader) {
    return reader->ReadValue(&group_id) && reader->ReadValue(&index) && reader->ReadValue(&k) && reader->ReadValue(&m);
  }
  bool is_source() const { return index < k; }
  bool operator==(const BlockCodingFrameHeader&) const = default;

  // Counts groups from 0, wrapping at 65536.
  GroupId group_id = 0;
  // 0 to k - 1: source symbols; k to k + m - 1: repair symbols.
  uint16_t index = 0;
  uint16_t k = 1;
  uint16_t m = 0;
};

// Group ids wrap: |a| is greater than |b| when it lies less than half the id space after it;
// exactly half apart, the larger plain value is the greater.
constexpr bool GroupIdGreater(GroupId a, GroupId b) {
  if (a == b) return false;
  const uint16_t distance = static_cast<uint16_t>(a - b);
  if (distance == 0x8000) return a > b;
  return distance < 0x8000;
}

}  // namespace quaro::kvt
