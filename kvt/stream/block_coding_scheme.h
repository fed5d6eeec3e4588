// The erasure code behind a block-coding stream: from a group's source symbols it makes repair
// symbols, and from any sufficient subset it rebuilds the missing sources. Codes work on padded
// sources (the symbol, zeros, and its length as a u16 in the last two bytes). XorFecScheme and
// ReedSolomonFecScheme implement it; the writers and readers own theirs.
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/base/mem_slice_span_with_ctx.h"
#include "kvt/stream/block_coding_frame_header.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

// The most symbols one block carries, and the most repair symbols a block adds per source symbol.
inline constexpr uint16_t kMaxSymbols = 255;
inline constexpr uint16_t kMaxRepairsPerSource = 16;

class BlockCodingScheme {
 public:
  // FEC scheme ids.
  static constexpr uint8_t kReedSolomon = 1;
  static constexpr uint8_t kXor = 2;
  // A padded symbol ends in its u16 length, so symbols hold at most this many bytes.
  static constexpr uint32_t kMaxSymbolSize = 65533;

  virtual ~BlockCodingScheme() = default;
  BlockCodingScheme() = default;
  BlockCodingScheme(const BlockCodingScheme&) = delete;
  BlockCodingScheme& operator=(const BlockCodingScheme&) = delete;

  virtual uint8_t GetType() const = 0;
  // Returns the repair symbols for |sources| when |repair_count| are asked for; empty when there
  // is nothing to add or the code cannot serve the group.
  virtual std::vector<MemSliceSpanWithCtx> Encode(const std::vector<MemSliceSpanWithCtx>& sources,
                                                  uint16_t repair_count) = 0;
  // Rebuilds the missing (empty) slots of |sources| from the present ones and |repairs| (in index
  // order, empty when missing); returns the rebuilt sources in slot order, empty on failure.
  virtual std::vector<MemSliceSpanWithCtx> Decode(const std::vector<MemSliceSpanWithCtx>& sources,
                                                  const std::vector<MemSliceSpanWithCtx>& repairs) = 0;

  // Sets |out| to |symbol| behind a new 8-byte buffer holding |header| (no payload byte copied).
  static bool SerializeTo(const MemSliceSpanWithCtx& symbol, const BlockCodingFrameHeader& header,
                          MemSliceSpanWithCtx* out);
  // Reads |header| from the first 8 bytes of |span|'s first slice and sets |out| to the rest;
  // false when that slice is shorter.
  static bool SerializeFrom(const MemSliceSpanWithCtx& span, MemSliceSpanWithCtx* out, BlockCodingFrameHeader* header);
  // Returns a new |padded_size|-byte slice holding |symbol|'s padded form; empty when the symbol
  // does not fit it.
  static memory::MemSlice CreatePaddedBuffer(const memory::MemSliceSpan& symbol, uint32_t padded_size);
  // Cuts the padded |slice| back to the length in its last two bytes; false (slice untouched)
  // when that length does not fit the slice.
  static bool RemovePaddedBytes(memory::MemSlice* slice);
  // The length of the longest of |symbols|, at most 65535.
  static uint16_t GetMaxSize(const std::vector<MemSliceSpanWithCtx>& symbols);
};

}  // namespace quaro::kvt
