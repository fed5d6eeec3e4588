#pragma once
// A std::vector shared between threads: every element operation takes the container's recursive
// lock. begin() and end() take none; iterate under runLocked or between lock and unlock.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/XQSTLBase.h"

namespace tenvik {

template <typename T>
class XQVector : public XQSTLBase {
 public:
  using Container = std::vector<T>;
  using value_type = T;
  using size_type = typename Container::size_type;
  using reference = typename Container::reference;
  using const_reference = typename Container::const_reference;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;

  explicit XQVector(const std::allocator<T>& alloc = std::allocator<T>()) : mVector(alloc) {}
  XQVector(std::initializer_list<T> values) : mVector(values) {}
  XQVector(const Container& values) : mVector(values) {}  // NOLINT: implicit like the plain vector
  XQVector(const XQVector& other) : XQSTLBase(), mVector(other.copy()) {}
  // Takes over |other|'s elements under its lock; |other| is left empty and usable.
  XQVector(XQVector&& other) : XQSTLBase() {
    Guard guard(other.mutex());
    mVector.swap(other.mVector);
  }
  virtual ~XQVector() = default;

  // Replaces the elements by a copy of |other|'s, holding both locks in address order.
  XQVector& operator=(const XQVector& other) {
    if (this != &other) {
      withBothLocked(other, [&] { mVector = other.mVector; });
    }
    return *this;
  }
  // Takes over |other|'s elements, holding both locks in address order; |other| is left empty.
  XQVector& operator=(XQVector&& other) {
    if (this != &other) {
      withBothLocked(other, [&] {
        mVector = std::move(other.mVector);
        other.mVector.clear();
      });
    }
    return *this;
  }

  // Returns a copy of the elements, taken under the lock.
  Container copy() const {
    Guard guard(mutex());
    return mVector;
  }

  void push_back(const T& value) {
    Guard guard(mutex());
    mVector.push_back(value);
  }
  void push_back(T&& value) {
    Guard guard(mutex());
    mVector.push_back(std::move(value));
  }
  template <typename... Args>
  reference emplace_back(Args&&... args) {
    Guard guard(mutex());
    return mVector.emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() {
    Guard guard(mutex());
    mVector.pop_back();
  }
  iterator insert(const_iterator pos, const T& value) {
    Guard guard(mutex());
    return mVector.insert(pos, value);
  }
  // Removes the element at |pos| and returns the iterator to the element that followed it.
  iterator erase(const_iterator pos) {
    Guard guard(mutex());
    return mVector.erase(pos);
  }
  iterator erase(const_iterator first, const_iterator last) {
    Guard guard(mutex());
    return mVector.erase(first, last);
  }
  void clear() {
    Guard guard(mutex());
    mVector.clear();
  }
  void reserve(size_type n) {
    Guard guard(mutex());
    mVector.reserve(n);
  }
  void resize(size_type n) {
    Guard guard(mutex());
    mVector.resize(n);
  }
  size_type size() const {
    Guard guard(mutex());
    return mVector.size();
  }
  bool empty() const {
    Guard guard(mutex());
    return mVector.empty();
  }
  reference operator[](size_type i) {
    Guard guard(mutex());
    return mVector[i];
  }
  const_reference operator[](size_type i) const {
    Guard guard(mutex());
    return mVector[i];
  }
  reference at(size_type i) {
    Guard guard(mutex());
    return mVector.at(i);
  }
  const_reference at(size_type i) const {
    Guard guard(mutex());
    return mVector.at(i);
  }
  reference front() {
    Guard guard(mutex());
    return mVector.front();
  }
  reference back() {
    Guard guard(mutex());
    return mVector.back();
  }

  iterator begin() { return mVector.begin(); }
  iterator end() { return mVector.end(); }
  const_iterator begin() const { return mVector.begin(); }
  const_iterator end() const { return mVector.end(); }

 private:
  Container mVector;
};

}  // namespace tenvik
