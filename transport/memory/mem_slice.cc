/*
 * Implements views that share reference-counted blocks and keep begin <= end <= capacity, so that
 * Length cannot wrap around. Pointing a slice at a block takes a reference, and replacing or
 * destroying the slice drops it; a move hands the reference over and leaves the source empty.
 * Narrowing a view changes only its offsets, while the cloning methods copy bytes into new blocks.
 */
#include "transport/memory/mem_slice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace quaro::memory {

MemSlice::MemSlice(MemBuf* buffer, uint32_t end) : buffer_(buffer) {
  if (buffer_ == nullptr) return;
  MemBuf::AddRef(buffer_);
  end_ = std::min(buffer_->Capacity(), end);
}

MemSlice::MemSlice(const MemSlice& other)
    : buffer_(other.buffer_), begin_(other.begin_), end_(other.end_) {
  MemBuf::AddRef(buffer_);
}

MemSlice::MemSlice(MemSlice&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

MemSlice& MemSlice::operator=(const MemSlice& other) {
  if (this == &other) return *this;
  MemBuf::AddRef(other.buffer_);
  MemBuf::Release(buffer_);
  buffer_ = other.buffer_;
  begin_ = other.begin_;
  end_ = other.end_;
  return *this;
}

MemSlice& MemSlice::operator=(MemSlice&& other) noexcept {
  // Without this test a self-move could free the block and then go on pointing at it.
  if (this == &other) return *this;
  MemBuf::Release(buffer_);
  buffer_ = std::exchange(other.buffer_, nullptr);
  begin_ = std::exchange(other.begin_, 0);
  end_ = std::exchange(other.end_, 0);
  return *this;
}

MemSlice::~MemSlice() { MemBuf::Release(buffer_); }

void MemSlice::Initialize(MemBuf* buffer) {
  MemBuf::AddRef(buffer);
  buffer_ = buffer;
  begin_ = 0;
  end_ = buffer == nullptr ? 0 : buffer->Capacity();
}

void MemSlice::Reset(MemBuf* buffer) {
  // The old block goes after the new reference is taken: resetting a slice to the block it
  // alone holds would otherwise free that block and then view it.
  MemBuf* old = std::exchange(buffer_, nullptr);
  Initialize(buffer);
  MemBuf::Release(old);
}

uint8_t* MemSlice::SetRelativeEndPointer(uint32_t n) {
  if (buffer_ == nullptr) return nullptr;
  uint32_t end = 0;
  if (__builtin_add_overflow(begin_, n, &end)) end = begin_;
  // With begin 4, |n| 10 and capacity 12 the sum 14 is cut to 12, and the returned address lies
  // one past the block's last byte.
  end_ = std::min(end, buffer_->Capacity());
  return buffer_->Data() + end_;
}

void MemSlice::AdjustBeginPointer(uint32_t n) { begin_ += std::min(n, Length()); }

MemSlice MemSlice::Clone() const {
  if (buffer_ == nullptr) return MemSlice();
  // The cloned block arrives without a reference; this slice takes the first one and so becomes
  // its only owner.
  MemSlice copy(buffer_->Clone(), buffer_->Capacity());
  copy.begin_ = begin_;
  copy.end_ = end_;
  return copy;
}

// A slice without a block passes null and length 0, which gives a new block of capacity 0.
MemBuf* MemSlice::CloneSlicedMem() const { return MemBuf::Create(Data(), Length()); }

std::string MemSlice::ToDebugString() const {
  std::string text;
  const uint8_t* bytes = Data();
  for (uint32_t i = 0; i < Length(); ++i) {
    // The longest piece, " 0xff", needs 6 bytes with its terminator.
    char hex[8];
    std::snprintf(hex, sizeof(hex), i == 0 ? "0x%x" : " 0x%x", bytes[i]);
    text += hex;
  }
  return text;
}

}  // namespace quaro::memory
