// A fixed block of N bytes inside its owner in which a few objects are built to spare a heap
// allocation each: a stream cache keeps its sending queue in one, a simple writer its cache.
// An object that does not fit is built on the heap instead, after one log line.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/stream/arena_scoped_ptr.h"

namespace quaro::kvt {

template <uint32_t N>
class OneBlockArena {
 public:
  OneBlockArena() = default;
  OneBlockArena(const OneBlockArena&) = delete;
  OneBlockArena& operator=(const OneBlockArena&) = delete;

  // Builds a T from |args| in the unused part of the block when it fits, else on the heap;
  // the returned pointer owns it either way. The arena must outlive the object.
  template <typename T, typename... Args>
  ArenaScopedPtr<T> New(Args&&... args) {
    const uint32_t start = AlignUp(used_, alignof(T));
    if (alignof(T) <= kAlignment && start + sizeof(T) <= N) {
      T* object = new (storage_ + start) T(std::forward<Args>(args)...);
      used_ = static_cast<uint32_t>(start + sizeof(T));
      return ArenaScopedPtr<T>(object, true);
    }
    KVT_LOG(4) << "Ran out of space in OneBlockArena at " << static_cast<const void*>(this) << ", max size was "
               << N << ", failing request was " << sizeof(T) << ", end of arena was " << used_;
    return ArenaScopedPtr<T>(new T(std::forward<Args>(args)...));
  }

  uint32_t used() const { return used_; }

 private:
  // Enough for every object kept in an arena (pointers and 64-bit counters).
  static constexpr uint32_t kAlignment = alignof(uint64_t);
  static constexpr uint32_t AlignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
  }

  alignas(kAlignment) unsigned char storage_[N];
  uint32_t used_ = 0;
};

}  // namespace quaro::kvt
