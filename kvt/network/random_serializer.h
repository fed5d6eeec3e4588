// The random disguise: 12 random bytes per datagram, the low three bits of the first being 001.
#pragma once

#include "kvt/network/forged_protocol_serializer.h"

namespace quaro::kvt {

class RandomSerializer : public ForgedProtocolSerializer {
 public:
  static constexpr uint32_t kHeaderSize = 12;

  // Draws the headers from |random| (not owned).
  explicit RandomSerializer(Random* random) : random_(random) {}
  RandomSerializer(const RandomSerializer&) = delete;
  RandomSerializer& operator=(const RandomSerializer&) = delete;

  bool SerializeTo(memory::MemSliceSpan* datagram) override;
  bool SerializeFrom(memory::MemSlice* datagram) override;

 private:
  Random* random_;
};

}  // namespace quaro::kvt
