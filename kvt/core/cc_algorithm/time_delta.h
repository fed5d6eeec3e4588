// A signed span of microseconds with explicit infinities, the duration type of the delay-based
// controller's records and estimators.
#pragma once

#include <cmath>
#include <cstdint>

#include "kvt/core/cc_algorithm/unit_base.h"

namespace quaro {

class TimeDelta : public UnitBase<TimeDelta> {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta Micros(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta Millis(int64_t ms) { return TimeDelta(Saturate(static_cast<__int128>(ms) * 1000)); }
  static constexpr TimeDelta Seconds(int64_t s) { return TimeDelta(Saturate(static_cast<__int128>(s) * 1000000)); }

  constexpr int64_t us() const { return value(); }
  // Whole milliseconds, truncated toward zero.
  constexpr int64_t ms() const { return value() / 1000; }
  // Milliseconds rounded half away from zero.
  constexpr int64_t RoundedMs() const { return value() >= 0 ? (value() + 500) / 1000 : (value() - 500) / 1000; }

  constexpr TimeDelta operator+(TimeDelta other) const { return TimeDelta(Sum(value(), other.value())); }
  constexpr TimeDelta operator-(TimeDelta other) const { return TimeDelta(Difference(value(), other.value())); }
  // The product rounded half away from zero; a result beyond the range becomes an infinity.
  TimeDelta operator*(double factor) const {
    const double product = std::round(static_cast<double>(value()) * factor);
    if (product >= static_cast<double>(kPlusInfinityValue)) return PlusInfinity();
    if (product <= static_cast<double>(kMinusInfinityValue)) return MinusInfinity();
    return TimeDelta(static_cast<int64_t>(product));
  }

 private:
  friend class UnitBase<TimeDelta>;
  constexpr explicit TimeDelta(int64_t us) : UnitBase(us) {}
};

}  // namespace quaro
