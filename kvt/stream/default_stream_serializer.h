// The stream header of every stream kind but the bypass one: a u16 sequence number and, on
// reliable streams, the VarInt62 byte offset of the frame's first application byte.
#pragma once

#include <cstdint>

#include "kvt/stream/stream_serializer_interface.h"

namespace quaro::kvt {

class DefaultStreamSerializer : public StreamSerializerInterface {
 public:
  static constexpr uint32_t kSequenceMask = 0xFFFF;
  static constexpr uint32_t kMaxOverhead = 10;

  // Writes the byte offset after the sequence when |with_offset|.
  explicit DefaultStreamSerializer(bool with_offset) : with_offset_(with_offset) {}
  DefaultStreamSerializer(const DefaultStreamSerializer&) = delete;
  DefaultStreamSerializer& operator=(const DefaultStreamSerializer&) = delete;

  using StreamSerializerInterface::ParseOffset;
  using StreamSerializerInterface::SerializeFrom;

  uint32_t SerializedSize(const memory::MemSliceSpan& data) const override;
  bool SerializeFrom(const memory::MemSliceSpan& input, memory::MemSliceSpan* output) const override;
  bool ParseSeq(const memory::MemSliceSpan& input, uint32_t* sequence) const override;
  uint32_t SeqMask() const override { return kSequenceMask; }
  bool ParseOffset(const memory::MemSlice& slice, uint64_t* offset) const override;
  bool SerializeToAndGetSeq(memory::MemSliceSpan data, memory::MemSliceSpan* out, uint32_t* sequence) override;
  uint32_t MaxSerializedOverhead() const override { return kMaxOverhead; }

  bool with_offset() const { return with_offset_; }
  uint16_t next_sequence() const { return next_sequence_; }
  uint64_t total_bytes() const { return total_bytes_; }

 private:
  // The size of the header the next frame gets.
  uint32_t HeaderSize() const;

  bool with_offset_;
  uint16_t next_sequence_ = 0;
  uint64_t total_bytes_ = 0;
};

}  // namespace quaro::kvt
