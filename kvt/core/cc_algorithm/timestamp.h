// A point in time in microseconds with explicit infinities, the time type of the delay-based
// controller's records and estimators.
#pragma once

#include <cstdint>

#include "kvt/core/cc_algorithm/time_delta.h"
#include "kvt/core/cc_algorithm/unit_base.h"

namespace quaro {

class Timestamp : public UnitBase<Timestamp> {
 public:
  constexpr Timestamp() = default;

  static constexpr Timestamp Micros(int64_t us) { return Timestamp(us); }
  static constexpr Timestamp Millis(int64_t ms) { return Timestamp(Saturate(static_cast<__int128>(ms) * 1000)); }

  constexpr int64_t us() const { return value(); }
  // Whole milliseconds, truncated toward zero.
  constexpr int64_t ms() const { return value() / 1000; }

  constexpr TimeDelta operator-(Timestamp other) const {
    return TimeDelta::Micros(Difference(value(), other.value()));
  }
  constexpr Timestamp operator+(TimeDelta delta) const { return Timestamp(Sum(value(), delta.us())); }
  constexpr Timestamp operator-(TimeDelta delta) const { return Timestamp(Difference(value(), delta.us())); }

 private:
  friend class UnitBase<Timestamp>;
  constexpr explicit Timestamp(int64_t us) : UnitBase(us) {}
};

}  // namespace quaro
