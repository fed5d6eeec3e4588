// The RTP disguise: a 12-byte RTP header per datagram (version 2 with one extension flag,
// payload type 96), a sequence number counted from 1 that also serves as timestamp, and a
// source identifier drawn once.
#pragma once

#include <cstdint>

#include "kvt/network/forged_protocol_serializer.h"

namespace quaro::kvt {

class RTPSerializer : public ForgedProtocolSerializer {
 public:
  static constexpr uint32_t kHeaderSize = 12;

  // Draws the source identifier from |random|.
  explicit RTPSerializer(Random* random);
  RTPSerializer(const RTPSerializer&) = delete;
  RTPSerializer& operator=(const RTPSerializer&) = delete;

  // Counts the sequence number up (16 bits, wrapping) and puts the header in front.
  bool SerializeTo(memory::MemSliceSpan* datagram) override;
  bool SerializeFrom(memory::MemSlice* datagram) override;

  uint16_t sequence() const { return sequence_; }

 private:
  uint16_t sequence_ = 0;
  uint32_t source_ = 0;
};

}  // namespace quaro::kvt
