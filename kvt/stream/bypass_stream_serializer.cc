/*
 * Passes spans through whole, so the calls that produce output fail only on a null output pointer,
 * and parsing accepts any input.
 */
#include "kvt/stream/bypass_stream_serializer.h"

#include <utility>

namespace quaro::kvt {

bool BypassStreamSerializer::SerializeFrom(const memory::MemSliceSpan& input, memory::MemSliceSpan* output) const {
  if (output == nullptr) return false;
  *output = input;
  return true;
}

bool BypassStreamSerializer::ParseSeq(const memory::MemSliceSpan&, uint32_t* sequence) const {
  // The sequence pointer is optional here and in SerializeToAndGetSeq; a null one is skipped.
  if (sequence != nullptr) *sequence = 0;
  return true;
}

bool BypassStreamSerializer::SerializeToAndGetSeq(memory::MemSliceSpan data, memory::MemSliceSpan* out,
                                                  uint32_t* sequence) {
  if (out == nullptr) return false;
  *out = std::move(data);
  if (sequence != nullptr) *sequence = 0;
  return true;
}

}  // namespace quaro::kvt
