// A vector whose clear() only resets a logical size and keeps the constructed elements, so an
// object reused parse after parse (the data packet's ACK and feedback frames) keeps their memory.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quaro::kvt {

template <typename T>
class UnclearVector {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  // Sets the logical size to 0; the elements stay constructed for reuse.
  void clear() { size_ = 0; }

  // Move-assigns |value| into the next spare element, or appends it when there is none.
  void push_back(T&& value) {
    if (size_ < items_.size()) {
      items_[size_] = std::move(value);
    } else {
      items_.push_back(std::move(value));
    }
    ++size_;
  }

  // Counts and returns the next element: a spare one, or a new default-constructed one.
  T* AllocateBack() {
    if (size_ == items_.size()) items_.emplace_back();
    return &items_[size_++];
  }

  // Gives the last counted element back to the spares.
  void PopBack() { --size_; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.begin() + static_cast<std::ptrdiff_t>(size_); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.begin() + static_cast<std::ptrdiff_t>(size_); }

 private:
  std::vector<T> items_;
  size_t size_ = 0;
};

}  // namespace quaro::kvt
