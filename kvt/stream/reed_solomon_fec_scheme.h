// The Reed-Solomon code of block-coding streams (stream types 5 and 6): m repair symbols per
// group of k sources over GF(256), rebuilding any m missing sources; groups of more than 254
// symbols are not coded.
#pragma once

#include <vector>

#include "kvt/stream/block_coding_scheme.h"

namespace quaro::kvt {

class ReedSolomonFecScheme : public BlockCodingScheme {
 public:
  // Makes sure the shared field tables are built.
  ReedSolomonFecScheme();

  uint8_t GetType() const override { return kReedSolomon; }
  std::vector<MemSliceSpanWithCtx> Encode(const std::vector<MemSliceSpanWithCtx>& sources,
                                          uint16_t repair_count) override;
  std::vector<MemSliceSpanWithCtx> Decode(const std::vector<MemSliceSpanWithCtx>& sources,
                                          const std::vector<MemSliceSpanWithCtx>& repairs) override;
};

}  // namespace quaro::kvt
