// A growable double-ended queue kept as a ring in one contiguous block, with random access and
// iterators that wrap around the end of the block. The engine's queues, per-packet records and
// interval lists live in it. Storage grows geometrically and never shrinks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "kvt/base/vector_buffer.h"

namespace quaro::kvt {

// Two slot indexes over one VectorBuffer mark the live elements: begin_ is the first, end_ the
// slot after the last, and both step from the last slot back to 0. Appends and prepends construct
// in place while a slot is free; otherwise ExpandCapacityIfNecessary moves the elements to a
// larger buffer, laid out from slot 0. An insertion in the middle shifts the tail through
// MakeRoomFor, and an erasure there moves the tail down. Iterators hold the deque's address and a
// slot index, so they lose their place when growth renumbers the slots.
template <typename T>
class CircularDeque;

namespace test {
template <typename T>
class CircularDequePeer;
}  // namespace test

namespace internal {

// Holds a slot index, not an element pointer: steps and ordering read the parent's indexes and
// capacity. The deque must therefore outlive the iterator and stay at the same address.
template <typename T>
class circular_deque_const_iterator {
 public:
  using difference_type = std::ptrdiff_t;
  using value_type = T;
  using pointer = const T*;
  using reference = const T&;
  using iterator_category = std::random_access_iterator_tag;

  circular_deque_const_iterator() = default;
  circular_deque_const_iterator(const CircularDeque<T>* parent, size_t index)
      : parent_(parent), index_(index) {}

  const T& operator*() const { return parent_->buffer_[index_]; }
  const T* operator->() const { return &parent_->buffer_[index_]; }
  const T& operator[](difference_type n) const { return *(*this + n); }

  circular_deque_const_iterator& operator++() {
    Increment();
    return *this;
  }
  circular_deque_const_iterator operator++(int) {
    auto copy = *this;
    Increment();
    return copy;
  }
  circular_deque_const_iterator& operator--() {
    Decrement();
    return *this;
  }
  circular_deque_const_iterator operator--(int) {
    auto copy = *this;
    Decrement();
    return copy;
  }
  circular_deque_const_iterator& operator+=(difference_type n) {
    Add(n);
    return *this;
  }
  circular_deque_const_iterator& operator-=(difference_type n) {
    Add(-n);
    return *this;
  }
  friend circular_deque_const_iterator operator+(circular_deque_const_iterator it, difference_type n) {
    it.Add(n);
    return it;
  }
  friend circular_deque_const_iterator operator-(circular_deque_const_iterator it, difference_type n) {
    it.Add(-n);
    return it;
  }
  // Subtracts offsets, since raw slot numbers fall where the ring wraps: with 8 slots and begin_
  // 6, slot 1 minus slot 7 is 3 - 1 = 2.
  friend difference_type operator-(const circular_deque_const_iterator& a,
                                   const circular_deque_const_iterator& b) {
    return static_cast<difference_type>(a.OffsetFromBegin()) -
           static_cast<difference_type>(b.OffsetFromBegin());
  }
  // Compares slots only, so both iterators must come from the same deque.
  friend bool operator==(const circular_deque_const_iterator& a, const circular_deque_const_iterator& b) {
    return a.index_ == b.index_;
  }
  friend bool operator<(const circular_deque_const_iterator& a, const circular_deque_const_iterator& b) {
    return a.OffsetFromBegin() < b.OffsetFromBegin();
  }
  friend bool operator>(const circular_deque_const_iterator& a, const circular_deque_const_iterator& b) {
    return b < a;
  }
  friend bool operator<=(const circular_deque_const_iterator& a, const circular_deque_const_iterator& b) {
    return !(b < a);
  }
  friend bool operator>=(const circular_deque_const_iterator& a, const circular_deque_const_iterator& b) {
    return !(a < b);
  }

  // The position of this iterator counted from the deque's first element.
  size_t OffsetFromBegin() const {
    // The end iterator gives size(). A slot below begin_ lies past the wrap: with 8 slots and
    // begin_ 6, slot 1 gives 1 + 8 - 6 = 3.
    if (index_ >= parent_->begin_) return index_ - parent_->begin_;
    return index_ + parent_->buffer_.capacity() - parent_->begin_;
  }

 protected:
  friend class CircularDeque<T>;

  void Increment() {
    if (++index_ == parent_->buffer_.capacity()) index_ = 0;
  }
  void Decrement() { index_ = (index_ == 0 ? parent_->buffer_.capacity() : index_) - 1; }
  void Add(difference_type n) {
    // Also keeps the divisions below from running with a capacity of 0, as in a deque that has no
    // storage yet.
    if (n == 0) return;
    const auto slots = static_cast<difference_type>(parent_->buffer_.capacity());
    const difference_type target =
        static_cast<difference_type>(OffsetFromBegin()) + n + static_cast<difference_type>(parent_->begin_);
    // A negative target has a negative remainder in C++, so slots is added before the second
    // division: with 8 slots, a target of -1 becomes 7, and 9 becomes 1.
    index_ = static_cast<size_t>(((target % slots) + slots) % slots);
  }

  const CircularDeque<T>* parent_ = nullptr;
  size_t index_ = 0;
};

// The mutable iterator shares the const one's state and arithmetic. It declares the stepping
// operators again because the inherited ones return the const type, which would lose write access
// after ++ or +.
template <typename T>
class circular_deque_iterator : public circular_deque_const_iterator<T> {
  using Base = circular_deque_const_iterator<T>;

 public:
  using difference_type = std::ptrdiff_t;
  using value_type = T;
  using pointer = T*;
  using reference = T&;
  using iterator_category = std::random_access_iterator_tag;

  circular_deque_iterator() = default;
  circular_deque_iterator(CircularDeque<T>* parent, size_t index) : Base(parent, index) {}

  T& operator*() const { return const_cast<T&>(Base::operator*()); }
  T* operator->() const { return const_cast<T*>(Base::operator->()); }
  T& operator[](difference_type n) const { return *(*this + n); }

  circular_deque_iterator& operator++() {
    Base::Increment();
    return *this;
  }
  circular_deque_iterator operator++(int) {
    auto copy = *this;
    Base::Increment();
    return copy;
  }
  circular_deque_iterator& operator--() {
    Base::Decrement();
    return *this;
  }
  circular_deque_iterator operator--(int) {
    auto copy = *this;
    Base::Decrement();
    return copy;
  }
  circular_deque_iterator& operator+=(difference_type n) {
    Base::Add(n);
    return *this;
  }
  circular_deque_iterator& operator-=(difference_type n) {
    Base::Add(-n);
    return *this;
  }
  friend circular_deque_iterator operator+(circular_deque_iterator it, difference_type n) {
    it.Add(n);
    return it;
  }
  friend circular_deque_iterator operator-(circular_deque_iterator it, difference_type n) {
    it.Add(-n);
    return it;
  }
  // The casts to Base select the const iterator's operator; without them this function would call
  // itself.
  friend difference_type operator-(const circular_deque_iterator& a, const circular_deque_iterator& b) {
    return static_cast<const Base&>(a) - static_cast<const Base&>(b);
  }
};

}  // namespace internal

// The buffer has one slot more than capacity(), and at least one slot stays unused, so begin_ ==
// end_ can only mean empty: 4 slots hold at most 3 elements. Slots outside the live range hold no
// constructed object.
template <typename T>
class CircularDeque {
 public:
  using value_type = T;
  using size_type = size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = internal::circular_deque_iterator<T>;
  using const_iterator = internal::circular_deque_const_iterator<T>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  CircularDeque() = default;

  // Holds |count| default-constructed elements.
  explicit CircularDeque(size_t count) { resize(count); }

  CircularDeque(const CircularDeque& other) : buffer_(other.size() + 1) {
    for (const T& value : other) emplace_back(value);
  }

  CircularDeque(CircularDeque&& other) noexcept
      : buffer_(std::move(other.buffer_)), begin_(other.begin_), end_(other.end_) {
    // Without the reset, the destructor of |other| would go on to destroy elements that now belong
    // to this deque.
    other.begin_ = 0;
    other.end_ = 0;
  }

  CircularDeque& operator=(const CircularDeque& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }

  CircularDeque& operator=(CircularDeque&& other) noexcept {
    if (this == &other) return *this;
    // Must come before the buffer is replaced, while begin_ and end_ still describe its slots.
    DestructRange(begin_, end_);
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    other.begin_ = 0;
    other.end_ = 0;
    return *this;
  }

  ~CircularDeque() { DestructRange(begin_, end_); }

  // Replaces the contents by the elements of [first, last).
  template <typename InputIterator>
  void assign(InputIterator first, InputIterator last) {
    // The old elements go first, so [first, last) must not point into this deque.
    ClearRetainCapacity();
    for (; first != last; ++first) emplace_back(*first);
  }

  size_t size() const {
    // Once end_ has wrapped, the elements fill the slots from begin_ to the buffer's end and from
    // 0 up to end_: 8 slots, begin_ 6 and end_ 2 give 8 - 6 + 2 = 4.
    if (end_ >= begin_) return end_ - begin_;
    return buffer_.capacity() - begin_ + end_;
  }
  bool empty() const { return begin_ == end_; }
  // The number of elements the storage holds without growing.
  size_t capacity() const { return buffer_.capacity() == 0 ? 0 : buffer_.capacity() - 1; }

  T& operator[](size_t i) { return buffer_[SlotOf(i)]; }
  const T& operator[](size_t i) const { return buffer_[SlotOf(i)]; }
  T& front() { return buffer_[begin_]; }
  const T& front() const { return buffer_[begin_]; }
  // end_ is one past the last element, so the slot before it is read; like front(), this needs a
  // non-empty deque.
  T& back() { return buffer_[PreviousSlot(end_)]; }
  const T& back() const { return buffer_[PreviousSlot(end_)]; }

  iterator begin() { return iterator(this, begin_); }
  iterator end() { return iterator(this, end_); }
  const_iterator begin() const { return const_iterator(this, begin_); }
  const_iterator end() const { return const_iterator(this, end_); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void push_front(const T& value) { emplace_front(value); }
  void push_front(T&& value) { emplace_front(std::move(value)); }

  // Appends an element built from |args|.
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (capacity() < size() + 1) {
      // |args| may refer to an element that growth is about to move.
      T value(std::forward<Args>(args)...);
      ExpandCapacityIfNecessary(1);
      return ConstructAtEnd(std::move(value));
    }
    return ConstructAtEnd(std::forward<Args>(args)...);
  }

  // Prepends an element built from |args|.
  template <typename... Args>
  T& emplace_front(Args&&... args) {
    if (capacity() < size() + 1) {
      // Built before the growth for the same reason as in emplace_back: push_front(back()) passes
      // a reference into the old buffer.
      T value(std::forward<Args>(args)...);
      ExpandCapacityIfNecessary(1);
      return ConstructAtFront(std::move(value));
    }
    return ConstructAtFront(std::forward<Args>(args)...);
  }

  // Removes the first element; the deque must not be empty.
  void pop_front() {
    buffer_[begin_].~T();
    if (++begin_ == buffer_.capacity()) begin_ = 0;
  }

  // Removes the last element; the deque must not be empty.
  void pop_back() {
    end_ = PreviousSlot(end_);
    buffer_[end_].~T();
  }

  // Inserts an element built from |args| before |pos| and returns its position.
  template <typename... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    if (pos.index_ == begin_) {
      emplace_front(std::forward<Args>(args)...);
      return begin();
    }
    // Built before MakeRoomFor, since |args| may refer to an element that the shift or a growth
    // moves.
    T value(std::forward<Args>(args)...);
    size_t insert_begin = pos.index_;
    size_t insert_end = 0;
    MakeRoomFor(1, &insert_begin, &insert_end);
    new (&buffer_[insert_begin]) T(std::move(value));
    return iterator(this, insert_begin);
  }

  iterator insert(const_iterator pos, const T& value) { return emplace(pos, value); }
  iterator insert(const_iterator pos, T&& value) { return emplace(pos, std::move(value)); }

  // Removes the element at |pos| and returns the position of the element that followed it.
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

  // Removes [first, last); returns |last| when |first| was the front, else |first|.
  iterator erase(const_iterator first, const_iterator last) {
    if (first.index_ == last.index_) return iterator(this, first.index_);
    DestructRange(first.index_, last.index_);
    // Removing from the front only advances begin_; the remaining elements keep their slots.
    if (first.index_ == begin_) {
      begin_ = last.index_;
      return iterator(this, last.index_);
    }
    // The tail moves down one element at a time in forward order, so each target slot is already
    // vacant, and source and target wrap independently. With live slots 2 to 6, erasing 3 and 4
    // moves 5 to 3 and 6 to 4, and end_ becomes 5.
    size_t to = first.index_;
    for (size_t from = last.index_; from != end_; from = NextSlot(from), to = NextSlot(to)) {
      VectorBuffer::MoveRange(&buffer_[from], &buffer_[from] + 1, &buffer_[to]);
    }
    end_ = to;
    return iterator(this, first.index_);
  }

  // Grows with default-constructed elements or destroys the trailing ones until size() is |count|.
  void resize(size_t count) {
    const size_t current = size();
    if (count > current) {
      ExpandCapacityIfNecessary(count - current);
      while (size() < count) ConstructAtEnd();
      return;
    }
    if (count == current) return;
    // |count| is below size() here, so the buffer has slots to divide by. With 8 slots, begin_ 6
    // and 4 elements, a resize to 3 gives 9 % 8 = 1, and slot 1 is destroyed.
    const size_t new_end = (begin_ + count) % buffer_.capacity();
    DestructRange(new_end, end_);
    end_ = new_end;
  }

  // Makes room for at least |count| elements.
  void reserve(size_t count) {
    // Asks for exactly |count|, without the doubling that appends use.
    if (capacity() < count) SetCapacityTo(count);
  }

  // Destroys every element and keeps the storage.
  void ClearRetainCapacity() {
    DestructRange(begin_, end_);
    begin_ = 0;
    end_ = 0;
  }
  void clear() { ClearRetainCapacity(); }

  // No element moves, but an iterator keeps its deque's address and so refers to the other
  // contents afterwards.
  void swap(CircularDeque& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

 private:
  using VectorBuffer = internal::VectorBuffer<T>;
  friend class internal::circular_deque_const_iterator<T>;
  friend class internal::circular_deque_iterator<T>;
  friend class test::CircularDequePeer<T>;

  size_t SlotOf(size_t i) const {
    size_t slot = begin_ + i;
    // Only a wrapped range can run past the buffer's end: with 8 slots and begin_ 6, element 3 is
    // at 9 - 8 = 1.
    if (end_ < begin_ && i >= buffer_.capacity() - begin_) slot -= buffer_.capacity();
    return slot;
  }
  size_t NextSlot(size_t slot) const { return slot + 1 == buffer_.capacity() ? 0 : slot + 1; }
  size_t PreviousSlot(size_t slot) const { return (slot == 0 ? buffer_.capacity() : slot) - 1; }

  // Needs a free slot, which the callers ensure. end_ advances only after the constructor returns,
  // so a constructor that throws adds no element.
  template <typename... Args>
  T& ConstructAtEnd(Args&&... args) {
    T* slot = new (&buffer_[end_]) T(std::forward<Args>(args)...);
    end_ = NextSlot(end_);
    return *slot;
  }

  template <typename... Args>
  T& ConstructAtFront(Args&&... args) {
    begin_ = PreviousSlot(begin_);
    return *new (&buffer_[begin_]) T(std::forward<Args>(args)...);
  }

  // Grows the storage so that |count| more elements fit: at least doubling, at least 3.
  void ExpandCapacityIfNecessary(size_t count) {
    const size_t needed = size() + count;
    if (capacity() >= needed) return;
    // Doubling keeps the moves per append constant on average. Single appends to an empty deque
    // make room for 3 elements, then 6, then 12.
    SetCapacityTo(std::max({needed, size_t{3}, 2 * capacity()}));
  }

  void SetCapacityTo(size_t new_capacity) {
    VectorBuffer new_buffer(new_capacity + 1);
    MoveBuffer(buffer_, begin_, end_, &new_buffer, &begin_, &end_);
    buffer_ = std::move(new_buffer);
  }

  // Moves the live elements of |from| to the start of |to| and sets the new indexes.
  static void MoveBuffer(VectorBuffer& from, size_t from_begin, size_t from_end, VectorBuffer* to,
                         size_t* to_begin, size_t* to_end) {
    *to_begin = 0;
    if (from_begin < from_end) {
      VectorBuffer::MoveRange(&from[from_begin], &from[from_end], to->begin());
      *to_end = from_end - from_begin;
    } else if (from_begin > from_end) {
      // A wrapped range moves in two pieces, the upper one first, to keep the order: from 5 slots
      // with begin 3 and end 2, slots 3 and 4 go to 0 and 1, slots 0 and 1 go to 2 and 3, and the
      // new end is 4.
      const size_t right = from.capacity() - from_begin;
      VectorBuffer::MoveRange(&from[from_begin], from.end(), to->begin());
      VectorBuffer::MoveRange(from.begin(), &from[from_end], to->begin() + right);
      *to_end = right + from_end;
    } else {
      *to_end = 0;
    }
  }

  // Frees |count| slots before |*insert_begin| (which may move when the storage grows) and
  // stores the freed range in [*insert_begin, *insert_end).
  void MakeRoomFor(size_t count, size_t* insert_begin, size_t* insert_end) {
    if (count == 0) {
      *insert_end = *insert_begin;
      return;
    }
    // Taken before the growth, because an offset stays true across it while a slot number does
    // not.
    const size_t offset = const_iterator(this, *insert_begin).OffsetFromBegin();
    const size_t to_move = size() - offset;
    ExpandCapacityIfNecessary(count);
    const size_t slots = buffer_.capacity();
    *insert_begin = (begin_ + offset) % slots;
    *insert_end = (*insert_begin + count) % slots;
    end_ = (end_ + count) % slots;
    // Runs from the back, so each element lands in a vacant slot: with 8 slots, begin_ 6 and 4
    // elements, freeing one place before slot 0 moves 1 to 2, then 0 to 1. Starting at the front
    // would hit slot 1 while it is still occupied.
    for (size_t j = to_move; j-- > 0;) {
      const size_t from = (*insert_begin + j) % slots;
      const size_t to = (from + count) % slots;
      VectorBuffer::MoveRange(&buffer_[from], &buffer_[from] + 1, &buffer_[to]);
    }
  }

  // Destroys the elements in the slots [begin, end), wrapping around the end of the storage.
  void DestructRange(size_t begin, size_t end) {
    if (begin == end) return;
    if (begin < end) {
      VectorBuffer::DestructRange(&buffer_[begin], &buffer_[end]);
    } else {
      // When |end| is 0 the live range stops at the buffer's end and the second call gets an empty
      // range.
      VectorBuffer::DestructRange(&buffer_[begin], buffer_.end());
      VectorBuffer::DestructRange(buffer_.begin(), &buffer_[end]);
    }
  }

  VectorBuffer buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace quaro::kvt
