/*
 * Feeds span input to the slice-based parsers by passing on the first slice alone, and joins a
 * stripped payload into one contiguous slice.
 */
#include "kvt/stream/stream_serializer_interface.h"

namespace quaro::kvt {

bool StreamSerializerInterface::ParseBlockInfo(const memory::MemSliceSpan& span, BlockInfo* info) const {
  if (span.Empty()) return false;
  return ParseSliceBlockInfo(span[0], info);
}

bool StreamSerializerInterface::ParseOffset(const memory::MemSliceSpan& span, uint64_t* offset) const {
  if (span.Empty()) return false;
  return ParseOffset(span[0], offset);
}

bool StreamSerializerInterface::SerializeFrom(const memory::MemSliceSpan& input, memory::MemSlice* output) const {
  if (output == nullptr) return false;
  memory::MemSliceSpan stripped;
  if (!SerializeFrom(input, &stripped)) return false;
  // Reached only after stripping succeeded, so a failure leaves the output untouched; an empty
  // join gives an empty slice.
  const memory::MemSliceSpan joined = stripped.ToSingleBlock();
  *output = joined.Empty() ? memory::MemSlice() : joined[0];
  return true;
}

}  // namespace quaro::kvt
