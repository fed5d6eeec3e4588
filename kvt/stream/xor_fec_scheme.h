// The XOR code of block-coding streams (stream types 8 and 9): one repair symbol per group, the
// XOR of the group's padded sources, which rebuilds any one missing source.
#pragma once

#include <vector>

#include "kvt/stream/block_coding_scheme.h"

namespace quaro::kvt {

class XorFecScheme : public BlockCodingScheme {
 public:
  XorFecScheme() = default;

  uint8_t GetType() const override { return kXor; }
  // Returns exactly one repair symbol for a non-empty group, whatever |repair_count| (above 0) is.
  std::vector<MemSliceSpanWithCtx> Encode(const std::vector<MemSliceSpanWithCtx>& sources,
                                          uint16_t repair_count) override;
  // Rebuilds the one missing source from the others and the single repair symbol.
  std::vector<MemSliceSpanWithCtx> Decode(const std::vector<MemSliceSpanWithCtx>& sources,
                                          const std::vector<MemSliceSpanWithCtx>& repairs) override;

  // XORs the |length| bytes at |source| into |destination|.
  static void FastXor(uint8_t* destination, const uint8_t* source, size_t length);
  // XORs |symbol|'s padded form (its bytes, then its length in the last two bytes) into the
  // |size|-byte |buffer|; false when the symbol does not fit.
  static bool Xor(uint8_t* buffer, uint32_t size, const memory::MemSliceSpan& symbol);
};

}  // namespace quaro::kvt
