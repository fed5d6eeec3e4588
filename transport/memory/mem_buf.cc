#include "transport/memory/mem_buf.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace quaro::memory {

static_assert(sizeof(MemBuf) == 8, "the data follows an 8-byte header");

MemBuf* MemBuf::Create(uint32_t capacity) {
  void* storage = std::malloc(sizeof(MemBuf) + capacity);
  // Running out of memory is not a condition the engine can recover from, as with operator new.
  if (storage == nullptr) std::abort();
  return new (storage) MemBuf(capacity);
}

MemBuf* MemBuf::Create(const void* bytes, uint32_t n) {
  MemBuf* buffer = Create(n);
  if (n > 0) std::memcpy(buffer->Data(), bytes, n);
  return buffer;
}

MemBuf* MemBuf::Clone() const { return Create(Data(), capacity_); }

void MemBuf::AddRef(MemBuf* buffer) {
  if (buffer != nullptr) ++buffer->ref_count_;
}

void MemBuf::Release(MemBuf* buffer) {
  if (buffer == nullptr) return;
  if (buffer->ref_count_-- <= 1) {
    buffer->~MemBuf();
    std::free(buffer);
  }
}

}  // namespace quaro::memory
