#pragma once
// An XQVector that keeps each value once: push_back skips a value already present, so values stay
// in the order in which they were first added. Used for id lists that must hold no duplicates.
#include <algorithm>
#include <utility>

#include "foundation/XQVector.h"

namespace tenvik {

template <typename T>
class XQUniqueVector : public XQVector<T> {
 public:
  using XQVector<T>::XQVector;

  // Appends |value| unless an equal element is present; the search and the append happen under
  // one hold of the lock, so two threads adding the same value store it once.
  void push_back(const T& value) {
    std::lock_guard<XQUniqueVector> guard(*this);
    if (std::find(this->begin(), this->end(), value) == this->end()) {
      XQVector<T>::push_back(value);
    }
  }
  void push_back(T&& value) {
    std::lock_guard<XQUniqueVector> guard(*this);
    if (std::find(this->begin(), this->end(), value) == this->end()) {
      XQVector<T>::push_back(std::move(value));
    }
  }
};

}  // namespace tenvik
