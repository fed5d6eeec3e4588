// A position in a std::list that moves forward and wraps from the last element to the first,
// never resting on the list's end. Used as the rotating start of server selections.
#pragma once

#include <list>

namespace quaro::access_point {

template <typename T>
class CircularIter {
 public:
  // A position at the first element of |list| (at its end while it is empty).
  explicit CircularIter(std::list<T>* list) : list_(list), it_(list->begin()) {}

  // Moves to the first element (to the end of an empty list).
  void Reset() { it_ = list_->begin(); }
  // Moves to the next element, wrapping to the first after the last.
  void Forward() {
    if (list_->empty()) return;
    ++it_;
    if (it_ == list_->end()) it_ = list_->begin();
  }
  typename std::list<T>::iterator Get() const { return it_; }
  T& operator*() const { return *it_; }
  T* operator->() const { return &*it_; }

 private:
  std::list<T>* list_;
  typename std::list<T>::iterator it_;
};

}  // namespace quaro::access_point
