#pragma once
// A std::list shared between threads (the report lists): every element operation takes the
// container's recursive lock; begin() and end() take none.
#include <list>
#include <memory>
#include <utility>

#include "foundation/XQSTLBase.h"

namespace tenvik {

template <typename T>
class XQList : public XQSTLBase {
 public:
  using Container = std::list<T>;
  using value_type = T;
  using size_type = typename Container::size_type;
  using reference = typename Container::reference;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;

  explicit XQList(const std::allocator<T>& alloc = std::allocator<T>()) : mList(alloc) {}
  XQList(const XQList& other) : XQSTLBase(), mList(other.copy()) {}
  XQList(XQList&& other) : XQSTLBase() {
    Guard guard(other.mutex());
    mList.swap(other.mList);
  }
  virtual ~XQList() = default;

  // Replaces the elements by a copy of |other|'s, holding both locks in address order.
  XQList& operator=(const XQList& other) {
    if (this != &other) {
      withBothLocked(other, [&] { mList = other.mList; });
    }
    return *this;
  }

  // Returns a copy of the elements, taken under the lock.
  Container copy() const {
    Guard guard(mutex());
    return mList;
  }

  void push_back(const T& value) {
    Guard guard(mutex());
    mList.push_back(value);
  }
  void push_back(T&& value) {
    Guard guard(mutex());
    mList.push_back(std::move(value));
  }
  void push_front(const T& value) {
    Guard guard(mutex());
    mList.push_front(value);
  }
  template <typename... Args>
  reference emplace_back(Args&&... args) {
    Guard guard(mutex());
    return mList.emplace_back(std::forward<Args>(args)...);
  }
  void pop_front() {
    Guard guard(mutex());
    mList.pop_front();
  }
  void pop_back() {
    Guard guard(mutex());
    mList.pop_back();
  }
  reference front() {
    Guard guard(mutex());
    return mList.front();
  }
  reference back() {
    Guard guard(mutex());
    return mList.back();
  }
  iterator erase(const_iterator pos) {
    Guard guard(mutex());
    return mList.erase(pos);
  }
  void remove(const T& value) {
    Guard guard(mutex());
    mList.remove(value);
  }
  template <typename Predicate>
  void remove_if(Predicate predicate) {
    Guard guard(mutex());
    mList.remove_if(predicate);
  }
  // Moves elements of another list into this one before |pos|, as std::list::splice: all of
  // |other|, the element at |it|, or the range [first, last). Between two wrappers both locks are
  // held, taken in address order; within one wrapper its own lock. Moving a whole list into itself
  // leaves it unchanged.
  void splice(const_iterator pos, XQList& other) {
    if (this != &other) {
      withBothLocked(other, [&] { mList.splice(pos, other.mList); });
    }
  }
  void splice(const_iterator pos, XQList&& other) { splice(pos, other); }
  void splice(const_iterator pos, XQList& other, const_iterator it) {
    withLocks(other, [&] { mList.splice(pos, other.mList, it); });
  }
  void splice(const_iterator pos, XQList&& other, const_iterator it) { splice(pos, other, it); }
  void splice(const_iterator pos, XQList& other, const_iterator first, const_iterator last) {
    withLocks(other, [&] { mList.splice(pos, other.mList, first, last); });
  }
  void splice(const_iterator pos, XQList&& other, const_iterator first, const_iterator last) {
    splice(pos, other, first, last);
  }
  // The same from a plain list, which the caller alone uses.
  void splice(const_iterator pos, Container& other) {
    Guard guard(mutex());
    mList.splice(pos, other);
  }
  void splice(const_iterator pos, Container&& other) { splice(pos, other); }
  void splice(const_iterator pos, Container& other, const_iterator it) {
    Guard guard(mutex());
    mList.splice(pos, other, it);
  }
  void splice(const_iterator pos, Container&& other, const_iterator it) { splice(pos, other, it); }
  void splice(const_iterator pos, Container& other, const_iterator first, const_iterator last) {
    Guard guard(mutex());
    mList.splice(pos, other, first, last);
  }
  void splice(const_iterator pos, Container&& other, const_iterator first, const_iterator last) {
    splice(pos, other, first, last);
  }
  // Moves all elements out into a plain list, leaving this one empty.
  Container take() {
    Guard guard(mutex());
    Container out;
    out.swap(mList);
    return out;
  }
  void clear() {
    Guard guard(mutex());
    mList.clear();
  }
  size_type size() const {
    Guard guard(mutex());
    return mList.size();
  }
  bool empty() const {
    Guard guard(mutex());
    return mList.empty();
  }

  iterator begin() { return mList.begin(); }
  iterator end() { return mList.end(); }
  const_iterator begin() const { return mList.begin(); }
  const_iterator end() const { return mList.end(); }

 private:
  // Calls |f| holding this list's lock and, when |other| is another list, its lock too.
  template <typename F>
  void withLocks(XQList& other, F&& f) {
    if (this == &other) {
      Guard guard(mutex());
      f();
    } else {
      withBothLocked(other, std::forward<F>(f));
    }
  }

  Container mList;
};

}  // namespace tenvik
