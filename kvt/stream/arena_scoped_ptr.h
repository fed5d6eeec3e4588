// An owning pointer to an object that lives either inside a OneBlockArena (destroying only runs
// its destructor) or on the heap (destroying deletes it). The lowest bit of the stored word says
// which; stream caches and their sending queues are held through it.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace quaro::kvt {

template <typename T>
class ArenaScopedPtr {
 public:
  ArenaScopedPtr() = default;
  // Takes ownership of the heap object |heap_object| (null: holds nothing).
  explicit ArenaScopedPtr(T* heap_object) : word_(reinterpret_cast<uintptr_t>(heap_object)) {}
  // Takes ownership of |object|, which lives in an arena when |in_arena| is true.
  ArenaScopedPtr(T* object, bool in_arena)
      : word_(reinterpret_cast<uintptr_t>(object) | (in_arena && object != nullptr ? kArenaBit : 0)) {}

  // Takes over |other|'s object, converting the pointer to a base class.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ArenaScopedPtr(ArenaScopedPtr<U>&& other) noexcept  // NOLINT: implicit like unique_ptr
      : ArenaScopedPtr(static_cast<T*>(other.get()), other.is_in_arena()) {
    other.release();
  }
  ArenaScopedPtr(ArenaScopedPtr&& other) noexcept : word_(other.word_) { other.word_ = 0; }
  ArenaScopedPtr& operator=(ArenaScopedPtr&& other) noexcept {
    if (this != &other) {
      reset();
      word_ = other.word_;
      other.word_ = 0;
    }
    return *this;
  }
  ArenaScopedPtr(const ArenaScopedPtr&) = delete;
  ArenaScopedPtr& operator=(const ArenaScopedPtr&) = delete;
  ~ArenaScopedPtr() { reset(); }

  // Destroys the held object (destructor only in an arena, delete on the heap) and takes
  // ownership of the heap object |heap_object|.
  void reset(T* heap_object = nullptr) {
    T* old = get();
    const bool old_in_arena = is_in_arena();
    word_ = reinterpret_cast<uintptr_t>(heap_object);
    if (old == nullptr) return;
    if (old_in_arena) {
      old->~T();
    } else {
      delete old;
    }
  }

  T* get() const { return reinterpret_cast<T*>(word_ & ~kArenaBit); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  // True when the object lives in an arena.
  bool is_in_arena() const { return (word_ & kArenaBit) != 0; }

 private:
  template <typename U>
  friend class ArenaScopedPtr;

  // Gives up ownership without destroying anything.
  void release() { word_ = 0; }

  static constexpr uintptr_t kArenaBit = 1;
  uintptr_t word_ = 0;
};

}  // namespace quaro::kvt
