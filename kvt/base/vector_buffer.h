// Raw, owned storage for a number of T slots; it never constructs or destroys elements itself.
// CircularDeque keeps its ring in one of these.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt::internal {

template <typename T>
class VectorBuffer {
 public:
  VectorBuffer() = default;

  // Allocates exactly |count| uninitialised slots.
  explicit VectorBuffer(size_t count) : capacity_(count) {
    if (count == 0) return;
    buffer_ = static_cast<T*>(std::malloc(sizeof(T) * count));
    if (buffer_ == nullptr) std::abort();  // out of memory: nothing sensible can follow
  }

  VectorBuffer(VectorBuffer&& other) noexcept : buffer_(other.buffer_), capacity_(other.capacity_) {
    other.buffer_ = nullptr;
    other.capacity_ = 0;
  }

  VectorBuffer& operator=(VectorBuffer&& other) noexcept {
    if (this == &other) return *this;
    std::free(buffer_);
    buffer_ = other.buffer_;
    capacity_ = other.capacity_;
    other.buffer_ = nullptr;
    other.capacity_ = 0;
    return *this;
  }

  VectorBuffer(const VectorBuffer&) = delete;
  VectorBuffer& operator=(const VectorBuffer&) = delete;

  ~VectorBuffer() { std::free(buffer_); }

  size_t capacity() const { return capacity_; }
  T* begin() { return buffer_; }
  const T* begin() const { return buffer_; }
  T* end() { return buffer_ + capacity_; }
  T& operator[](size_t i) { return buffer_[i]; }
  const T& operator[](size_t i) const { return buffer_[i]; }

  // Destroys the elements in [first, last).
  static void DestructRange(T* first, T* last) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (; first != last; ++first) first->~T();
    }
  }

  // Move-constructs the elements of [from_begin, from_end) at |to| onwards in ascending order,
  // destroying each source element; the two ranges must not overlap.
  static void MoveRange(T* from_begin, T* from_end, T* to) {
    KVT_CHECK_REPORT(!RangesOverlap(from_begin, from_end, to));
    for (; from_begin != from_end; ++from_begin, ++to) {
      new (to) T(std::move(*from_begin));
      from_begin->~T();
    }
  }

 private:
  static bool RangesOverlap(const T* from_begin, const T* from_end, const T* to) {
    return to < from_end && from_begin < to + (from_end - from_begin);
  }

  T* buffer_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace quaro::kvt::internal
