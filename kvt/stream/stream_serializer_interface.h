// Writes and parses the stream header: the few bytes in front of every stream frame's payload
// that carry the frame's stream sequence number and, on reliable streams, its byte offset. The
// header comes from the peer on the receiving side, so parsing never trusts it.
#pragma once

#include <cstdint>

#include "transport/memory/mem_slice.h"
#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt {

class StreamSerializerInterface {
 public:
  // Where a frame sits in a block of a block stream.
  struct BlockInfo {
    uint32_t block_id = 0;
    uint16_t frames = 0;
    uint16_t source_frames = 0;
    uint16_t index = 0;
    uint32_t kind = 0;
  };

  virtual ~StreamSerializerInterface() = default;

  // The header size plus the bytes of |data|, as the next frame would be serialized.
  virtual uint32_t SerializedSize(const memory::MemSliceSpan& data) const = 0;
  // Puts the next header in front of |data| into |out|.
  virtual bool SerializeTo(memory::MemSliceSpan data, memory::MemSliceSpan* out) {
    return SerializeToAndGetSeq(std::move(data), out, nullptr);
  }
  // Sets |output| to |input| without its header; false when the header is malformed or no
  // payload remains.
  virtual bool SerializeFrom(const memory::MemSliceSpan& input, memory::MemSliceSpan* output) const = 0;
  // Reads the sequence number of the frame |input| into |sequence|.
  virtual bool ParseSeq(const memory::MemSliceSpan& input, uint32_t* sequence) const = 0;
  // The sequence numbers run modulo this mask + 1.
  virtual uint32_t SeqMask() const = 0;
  // Reads the byte offset of the frame starting |slice| into |offset|; false without one.
  virtual bool ParseOffset(const memory::MemSlice& /*slice*/, uint64_t* /*offset*/) const { return false; }
  // Puts the next header in front of |data| into |out| and stores its sequence in |sequence|
  // (may be null); false only without |out|.
  virtual bool SerializeToAndGetSeq(memory::MemSliceSpan data, memory::MemSliceSpan* out, uint32_t* sequence) = 0;
  // Reads block information from the frame starting |slice|; no serializer provides it.
  virtual bool ParseSliceBlockInfo(const memory::MemSlice& /*slice*/, BlockInfo* /*info*/) const { return false; }
  // The largest header this serializer writes.
  virtual uint32_t MaxSerializedOverhead() const = 0;
  // Reads block information from the first slice of |span|; false for an empty span.
  virtual bool ParseBlockInfo(const memory::MemSliceSpan& span, BlockInfo* info) const;

  // Reads the byte offset from the first slice of |span|; false for an empty span.
  bool ParseOffset(const memory::MemSliceSpan& span, uint64_t* offset) const;
  // Strips the header of |input| and joins the rest into the one contiguous slice |output|.
  bool SerializeFrom(const memory::MemSliceSpan& input, memory::MemSlice* output) const;
};

}  // namespace quaro::kvt
