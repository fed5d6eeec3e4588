// A chain of memory slices carrying one piece of stream data, with the context word the
// application attached to it. Stream frames hold their payload in one.
#pragma once

#include <cstdint>
#include <utility>

#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt {

class MemSliceSpanWithCtx : public memory::MemSliceSpan {
 public:
  MemSliceSpanWithCtx() = default;
  // Carries |span| with the context word |ctx|.
  explicit MemSliceSpanWithCtx(memory::MemSliceSpan span, uint32_t ctx = 0)
      : memory::MemSliceSpan(std::move(span)), ctx_(ctx) {}

  uint32_t ctx() const { return ctx_; }
  void set_ctx(uint32_t ctx) { ctx_ = ctx; }

 private:
  uint32_t ctx_ = 0;
};

}  // namespace quaro::kvt
