// A half-open range [min, max) of any ordered type; with PacketNumber the comparisons follow
// serial-number arithmetic. PacketNumberQueue stores its packet numbers as these.
#pragma once

#include <utility>

namespace quaro::kvt {

template <typename T>
class Interval {
 public:
  Interval() = default;
  // Makes the range [|min|, |max|).
  Interval(const T& min, const T& max) : min_(min), max_(max) {}

  const T& min() const { return min_; }
  const T& max() const { return max_; }
  void SetMin(const T& min) { min_ = min; }
  void SetMax(const T& max) { max_ = max; }
  void Set(const T& min, const T& max) {
    min_ = min;
    max_ = max;
  }

  // True when max equals min or lies before it.
  bool Empty() const { return min_ >= max_; }

  // The number of values in the range, 0 when empty.
  auto Length() const -> decltype(std::declval<T>() - std::declval<T>()) {
    using Distance = decltype(std::declval<T>() - std::declval<T>());
    return Empty() ? Distance{} : max_ - min_;
  }

  // Whether |value| lies in [min, max).
  bool Contains(const T& value) const { return value >= min_ && max_ > value; }

  friend bool operator==(const Interval& a, const Interval& b) { return a.min_ == b.min_ && a.max_ == b.max_; }

 private:
  T min_{};
  T max_{};
};

}  // namespace quaro::kvt
