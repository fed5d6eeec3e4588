// A reference-counted heap block: a small header followed directly by the data, in one
// allocation. MemSlice views hold the references; the kvt engine carries datagrams and stream
// data in these blocks without copying. Single-threaded: the count is a plain integer.
#pragma once

#include <cstdint>
#include <memory>

namespace quaro::memory {

class MemBuf {
 public:
  // Returns a new block of |capacity| uninitialised bytes with no reference yet.
  static MemBuf* Create(uint32_t capacity);
  // Returns a new block holding a copy of the |n| bytes at |bytes|, with no reference yet.
  static MemBuf* Create(const void* bytes, uint32_t n);

  MemBuf(const MemBuf&) = delete;
  MemBuf& operator=(const MemBuf&) = delete;

  // Returns a new block (no reference) with a copy of all capacity bytes of this one.
  MemBuf* Clone() const;

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint32_t Capacity() const { return capacity_; }
  int32_t RefCount() const { return ref_count_; }

  // Takes one reference on |buffer| (null: nothing).
  static void AddRef(MemBuf* buffer);
  // Drops one reference of |buffer| (null: nothing); frees the block when the count before the
  // drop was 1 or less.
  static void Release(MemBuf* buffer);

 private:
  explicit MemBuf(uint32_t capacity) : capacity_(capacity) {}
  ~MemBuf() = default;

  int32_t ref_count_ = 0;
  uint32_t capacity_;
};

// Drops one reference of a MemBuf; a unique pointer with this deleter releases through it.
struct MemBufDeleter {
  void operator()(MemBuf* buffer) const { MemBuf::Release(buffer); }
};

using MemBufPtr = std::unique_ptr<MemBuf, MemBufDeleter>;

}  // namespace quaro::memory
