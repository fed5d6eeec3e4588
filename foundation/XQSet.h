#pragma once
// A std::set shared between threads, used above all for listener sets: every element operation
// takes the container's recursive lock, and listeners are called under runLocked so that one
// removed on another thread is never called after its erase has returned.
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "foundation/XQSTLBase.h"

namespace tenvik {

template <typename T, typename C = std::less<T>, typename A = std::allocator<T>>
class XQSet : public XQSTLBase {
 public:
  using Container = std::set<T, C, A>;
  using value_type = T;
  using size_type = typename Container::size_type;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;

  explicit XQSet(const C& comp = C(), const A& alloc = A()) : mSet(comp, alloc) {}
  XQSet(std::initializer_list<T> values) : mSet(values) {}
  XQSet(const XQSet& other) : XQSTLBase(), mSet(other.copy()) {}
  XQSet(XQSet&& other) : XQSTLBase() {
    Guard guard(other.mutex());
    mSet.swap(other.mSet);
  }
  virtual ~XQSet() = default;

  // Replaces the elements by a copy of |other|'s, holding both locks in address order.
  XQSet& operator=(const XQSet& other) {
    if (this != &other) {
      withBothLocked(other, [&] { mSet = other.mSet; });
    }
    return *this;
  }

  // Returns a copy of the elements, taken under the lock.
  Container copy() const {
    Guard guard(mutex());
    return mSet;
  }

  std::pair<iterator, bool> insert(const T& value) {
    Guard guard(mutex());
    return mSet.insert(value);
  }
  std::pair<iterator, bool> insert(T&& value) {
    Guard guard(mutex());
    return mSet.insert(std::move(value));
  }
  size_type erase(const T& value) {
    Guard guard(mutex());
    return mSet.erase(value);
  }
  iterator erase(const_iterator pos) {
    Guard guard(mutex());
    return mSet.erase(pos);
  }
  iterator find(const T& value) {
    Guard guard(mutex());
    return mSet.find(value);
  }
  const_iterator find(const T& value) const {
    Guard guard(mutex());
    return mSet.find(value);
  }
  size_type count(const T& value) const {
    Guard guard(mutex());
    return mSet.count(value);
  }
  bool contains(const T& value) const {
    Guard guard(mutex());
    return mSet.find(value) != mSet.end();
  }
  void clear() {
    Guard guard(mutex());
    mSet.clear();
  }
  size_type size() const {
    Guard guard(mutex());
    return mSet.size();
  }
  bool empty() const {
    Guard guard(mutex());
    return mSet.empty();
  }

  iterator begin() { return mSet.begin(); }
  iterator end() { return mSet.end(); }
  const_iterator begin() const { return mSet.begin(); }
  const_iterator end() const { return mSet.end(); }

 private:
  Container mSet;
};

}  // namespace tenvik
