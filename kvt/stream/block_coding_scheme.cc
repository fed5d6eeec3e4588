/*
 * Provides the framing and padding steps that the codes share. SerializeTo and SerializeFrom put
 * the header on a symbol and take it off again, while CreatePaddedBuffer and RemovePaddedBytes
 * bring symbols of different lengths to one size and later recover their own. None of them keeps
 * state between calls.
 */
#include "kvt/stream/block_coding_scheme.h"

#include <algorithm>
#include <cstring>

namespace quaro::kvt {

bool BlockCodingScheme::SerializeTo(const MemSliceSpanWithCtx& symbol, const BlockCodingFrameHeader& header,
                                    MemSliceSpanWithCtx* out) {
  if (out == nullptr) return false;
  memory::MemBufPtr block(memory::MemBuf::Create(BlockCodingFrameHeader::kSize));
  DataWriter writer(block->Data(), BlockCodingFrameHeader::kSize);
  if (!header.SerializeTo(&writer)) return false;
  // Built in a local copy, so a failure leaves the output as it was.
  MemSliceSpanWithCtx result = symbol;
  if (result.EmplaceFront(block.release()) == nullptr) return false;
  *out = std::move(result);
  return true;
}

bool BlockCodingScheme::SerializeFrom(const MemSliceSpanWithCtx& span, MemSliceSpanWithCtx* out,
                                      BlockCodingFrameHeader* header) {
  if (out == nullptr || header == nullptr || span.Empty()) return false;
  DataReader reader(span[0]);
  BlockCodingFrameHeader parsed;
  if (!parsed.SerializeFrom(&reader)) return false;
  *header = parsed;
  *out = span;
  out->AdjustBeginPointer(BlockCodingFrameHeader::kSize);
  return true;
}

memory::MemSlice BlockCodingScheme::CreatePaddedBuffer(const memory::MemSliceSpan& symbol, uint32_t padded_size) {
  // The test for 2 has to come first: the unsigned padded_size - 2 would wrap for smaller sizes
  // and let an oversized symbol through.
  if (padded_size < 2 || symbol.Total() > padded_size - 2 || symbol.Total() > kMaxSymbolSize) return memory::MemSlice();
  memory::MemSlice padded(memory::MemBuf::Create(padded_size), padded_size);
  uint8_t* out = padded.Data();
  for (const memory::MemSlice& slice : symbol) {
    if (slice.Length() > 0) std::memcpy(out, slice.Data(), slice.Length());
    out += slice.Length();
  }
  // A 5-byte symbol padded to 10 gets 10 - 2 - 5 = 3 zeros, then its length in the last two bytes.
  std::memset(out, 0, padded_size - 2 - symbol.Total());
  const uint16_t length = static_cast<uint16_t>(symbol.Total());
  std::memcpy(padded.Data() + padded_size - 2, &length, 2);
  return padded;
}

bool BlockCodingScheme::RemovePaddedBytes(memory::MemSlice* slice) {
  if (slice == nullptr || slice->Length() < 2) return false;
  uint16_t length = 0;
  std::memcpy(&length, slice->Data() + slice->Length() - 2, 2);
  // The stored length may come from damaged data; in a 10-byte slice 8 is the largest that fits.
  if (length > slice->Length() - 2) return false;
  slice->SetRelativeEndPointer(length);
  return true;
}

uint16_t BlockCodingScheme::GetMaxSize(const std::vector<MemSliceSpanWithCtx>& symbols) {
  uint32_t longest = 0;
  for (const MemSliceSpanWithCtx& symbol : symbols) longest = std::max(longest, symbol.Total());
  return static_cast<uint16_t>(std::min<uint32_t>(longest, UINT16_MAX));
}

}  // namespace quaro::kvt
