// A ring-buffer deque that keeps up to N elements inside the object and doubles on the heap
// beyond. The kvt engine keeps short per-path histories in it (traffic samples, counters).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace quaro::container {

namespace inlined_deque_internal {

// The deque's slots: N inline, or a heap buffer once the deque has outgrown them.
template <typename T, size_t N>
class Storage {
 protected:
  T* Slots() { return allocated_ ? heap_ : reinterpret_cast<T*>(inline_); }
  const T* Slots() const { return allocated_ ? heap_ : reinterpret_cast<const T*>(inline_); }
  size_t Capacity() const { return allocated_ ? heap_capacity_ : N; }

  bool allocated_ = false;
  size_t size_ = 0;
  size_t head_ = 0;
  union {
    alignas(T) unsigned char inline_[N * sizeof(T)];
    struct {
      T* heap_;
      size_t heap_capacity_;
    };
  };
};

}  // namespace inlined_deque_internal

template <typename T, size_t N>
class InlinedDeque : private inlined_deque_internal::Storage<T, N> {
  static_assert(N > 0, "an inlined deque needs inline room");
  using Storage = inlined_deque_internal::Storage<T, N>;

 public:
  // Walks the elements from the front, wrapping at the end of the buffer.
  template <typename Element>
  class ForwardIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<Element>;
    using difference_type = std::ptrdiff_t;
    using pointer = Element*;
    using reference = Element&;

    ForwardIterator() = default;
    Element& operator*() const { return *current_; }
    Element* operator->() const { return current_; }
    ForwardIterator& operator++() {
      ++steps_;
      if (++current_ == buffer_end_) current_ -= capacity_;
      return *this;
    }
    ForwardIterator operator++(int) {
      ForwardIterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const ForwardIterator& other) const {
      return steps_ == other.steps_ && buffer_end_ == other.buffer_end_ &&
             capacity_ == other.capacity_;
    }

   private:
    friend class InlinedDeque;
    ForwardIterator(Element* current, size_t capacity, Element* buffer_end, size_t steps)
        : current_(current), capacity_(capacity), buffer_end_(buffer_end), steps_(steps) {}

    Element* current_ = nullptr;
    size_t capacity_ = 0;
    Element* buffer_end_ = nullptr;
    size_t steps_ = 0;
  };

  using iterator = ForwardIterator<T>;
  using const_iterator = ForwardIterator<const T>;

  InlinedDeque() = default;
  InlinedDeque(const InlinedDeque& other) {
    for (const T& value : other) EmplaceBack(value);
  }
  InlinedDeque(InlinedDeque&& other) noexcept { TakeFrom(other); }
  InlinedDeque& operator=(const InlinedDeque& other) {
    if (this != &other) {
      Clear();
      for (const T& value : other) EmplaceBack(value);
    }
    return *this;
  }
  InlinedDeque& operator=(InlinedDeque&& other) noexcept {
    if (this != &other) {
      Release();
      TakeFrom(other);
    }
    return *this;
  }
  ~InlinedDeque() { Release(); }

  size_t size() const { return this->size_; }
  bool empty() const { return this->size_ == 0; }
  size_t capacity() const { return this->Capacity(); }
  bool IsAllocated() const { return this->allocated_; }

  // Constructs an element from |args| at the back and returns it.
  template <typename... Args>
  T& EmplaceBack(Args&&... args) {
    if (this->size_ == this->Capacity()) {
      // |args| may refer to an element of this deque: build the value before the buffer moves.
      T value(std::forward<Args>(args)...);
      GrowBuffer();
      return *::new (static_cast<void*>(SlotAt(this->size_++))) T(std::move(value));
    }
    return *::new (static_cast<void*>(SlotAt(this->size_++))) T(std::forward<Args>(args)...);
  }
  void push_back(const T& value) { EmplaceBack(value); }
  void push_back(T&& value) { EmplaceBack(std::move(value)); }

  // Removes the front element (nothing when empty).
  void PopFront() {
    if (this->size_ == 0) return;
    SlotAt(0)->~T();
    if (++this->head_ == this->Capacity()) this->head_ = 0;
    --this->size_;
  }
  // Removes every element; the storage stays.
  void Clear() {
    while (!empty()) PopFront();
    this->head_ = 0;
  }

  T& Front() { return *SlotAt(0); }
  const T& Front() const { return *SlotAt(0); }
  T& Back() { return *SlotAt(this->size_ - 1); }
  const T& Back() const { return *SlotAt(this->size_ - 1); }
  T& operator[](size_t i) { return *SlotAt(i); }
  const T& operator[](size_t i) const { return *SlotAt(i); }

  iterator begin() { return MakeIterator<T>(this->Slots(), 0); }
  iterator end() { return MakeIterator<T>(this->Slots(), this->size_); }
  const_iterator begin() const { return MakeIterator<const T>(this->Slots(), 0); }
  const_iterator end() const { return MakeIterator<const T>(this->Slots(), this->size_); }

 private:
  template <typename Element>
  ForwardIterator<Element> MakeIterator(Element* slots, size_t steps) const {
    const size_t capacity = this->Capacity();
    return ForwardIterator<Element>(slots + (this->head_ + steps) % capacity, capacity,
                                    slots + capacity, steps);
  }

  T* SlotAt(size_t i) { return this->Slots() + (this->head_ + i) % this->Capacity(); }
  const T* SlotAt(size_t i) const {
    return this->Slots() + (this->head_ + i) % this->Capacity();
  }

  // Moves the elements, front first, into a heap buffer of twice the capacity.
  void GrowBuffer() {
    const size_t capacity = this->Capacity() * 2;
    T* buffer = static_cast<T*>(std::malloc(capacity * sizeof(T)));
    if (buffer == nullptr) std::abort();  // out of memory, as with operator new
    for (size_t i = 0; i < this->size_; ++i) {
      T* source = SlotAt(i);
      ::new (static_cast<void*>(buffer + i)) T(std::move(*source));
      source->~T();
    }
    if (this->allocated_) std::free(this->heap_);
    this->heap_ = buffer;
    this->heap_capacity_ = capacity;
    this->allocated_ = true;
    this->head_ = 0;
  }

  void Release() {
    Clear();
    if (this->allocated_) std::free(this->heap_);
    this->allocated_ = false;
  }

  void TakeFrom(InlinedDeque& other) {
    if (other.allocated_) {
      this->heap_ = other.heap_;
      this->heap_capacity_ = other.heap_capacity_;
      this->allocated_ = true;
      this->size_ = other.size_;
      this->head_ = other.head_;
      other.allocated_ = false;
      other.size_ = 0;
      other.head_ = 0;
      return;
    }
    for (size_t i = 0; i < other.size_; ++i) EmplaceBack(std::move(other[i]));
    other.Clear();
  }
};

}  // namespace quaro::container

namespace quaro::kvt::internal {

// The first smallest element of [|first|, |last|) (a later equal one does not replace it);
// |last| for an empty range.
template <typename ForwardIt>
ForwardIt MinElement(ForwardIt first, ForwardIt last) {
  if (first == last) return last;
  ForwardIt smallest = first;
  while (++first != last) {
    if (*first < *smallest) smallest = first;
  }
  return smallest;
}

}  // namespace quaro::kvt::internal
