// The serializer of bypass streams: no stream header at all. Data passes unchanged both ways and
// every frame has sequence 0.
#pragma once

#include <cstdint>

#include "kvt/stream/stream_serializer_interface.h"

namespace quaro::kvt {

class BypassStreamSerializer : public StreamSerializerInterface {
 public:
  BypassStreamSerializer() = default;
  BypassStreamSerializer(const BypassStreamSerializer&) = delete;
  BypassStreamSerializer& operator=(const BypassStreamSerializer&) = delete;

  using StreamSerializerInterface::ParseOffset;
  using StreamSerializerInterface::SerializeFrom;

  uint32_t SerializedSize(const memory::MemSliceSpan& data) const override { return data.Total(); }
  bool SerializeFrom(const memory::MemSliceSpan& input, memory::MemSliceSpan* output) const override;
  bool ParseSeq(const memory::MemSliceSpan& input, uint32_t* sequence) const override;
  uint32_t SeqMask() const override { return 0xFFFFFFFF; }
  bool SerializeToAndGetSeq(memory::MemSliceSpan data, memory::MemSliceSpan* out, uint32_t* sequence) override;
  uint32_t MaxSerializedOverhead() const override { return 0; }
};

}  // namespace quaro::kvt
