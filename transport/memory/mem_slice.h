// A counted view [begin, end) into one MemBuf: the unit in which the kvt engine hands received
// and sent bytes around. A slice holds one reference on its block while it points at it;
// copying shares the block, moving hands the reference over.
#pragma once

#include <cstdint>
#include <string>

#include "transport/memory/mem_buf.h"

namespace quaro::memory {

class MemSliceSpan;

class MemSlice {
 public:
  // The largest view made over a whole block.
  static constexpr uint32_t kMaxWholeBlockView = 4194304;

  MemSlice() = default;
  // Views |buffer| from 0 to min(capacity, |end|) and takes a reference; null gives an empty
  // slice.
  explicit MemSlice(MemBuf* buffer, uint32_t end = kMaxWholeBlockView);
  MemSlice(const MemSlice& other);
  MemSlice(MemSlice&& other) noexcept;
  MemSlice& operator=(const MemSlice& other);
  MemSlice& operator=(MemSlice&& other) noexcept;
  ~MemSlice();

  // Views all of |buffer| (empty for null) and takes a reference. Meant for a slice that views
  // nothing: a block viewed before keeps its reference (use Reset to replace one).
  void Initialize(MemBuf* buffer);
  // Releases the current block and views all of |buffer|; resetting to the viewed block is safe.
  void Reset(MemBuf* buffer = nullptr);

  // Sets the end to begin + |n|, stopping at the capacity (at begin when the sum overflows);
  // returns the address of the byte at the new end (null for an empty slice).
  uint8_t* SetRelativeEndPointer(uint32_t n);
  // Drops |n| bytes from the front of the view, never moving past its end.
  void AdjustBeginPointer(uint32_t n);

  // Returns a slice with the same begin and end over a copy of the whole block.
  MemSlice Clone() const;
  // Returns a new block (no reference) holding exactly the viewed bytes.
  MemBuf* CloneSlicedMem() const;
  // Returns the viewed bytes as "0x.." lower-case hex without leading zeros, space-separated.
  std::string ToDebugString() const;

  MemBuf* Buffer() const { return buffer_; }
  uint32_t BeginOffset() const { return begin_; }
  uint32_t EndOffset() const { return end_; }
  uint32_t Length() const { return end_ - begin_; }
  bool Empty() const { return end_ == begin_; }
  // The first viewed byte (null for a slice without a block).
  uint8_t* Data() const { return buffer_ == nullptr ? nullptr : buffer_->Data() + begin_; }

 private:
  friend class MemSliceSpan;

  MemBuf* buffer_ = nullptr;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

}  // namespace quaro::memory
