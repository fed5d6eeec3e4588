// What one encoder step produces: the symbols to send (each a complete coded symbol, or a plain
// payload when the step is not coded), whether they are coded, and their group.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kvt/base/mem_slice_span_with_ctx.h"
#include "kvt/stream/block_coding_frame_header.h"

namespace quaro::kvt {

struct SerializedSymbolVector {
  // Marks the symbols as coded (or not) and as belonging to |id| (or none).
  void SetBlockCodingEncodedAndGroupId(bool is_coded, std::optional<GroupId> id) {
    coded = is_coded;
    group_id = id;
  }
  void Clear() {
    symbols.clear();
    coded = false;
    group_id.reset();
  }

  std::vector<MemSliceSpanWithCtx> symbols;
  bool coded = false;
  std::optional<GroupId> group_id;
};

}  // namespace quaro::kvt
