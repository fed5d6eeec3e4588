// A point on the monotonic clock and a span between two points, both counted in signed 64-bit
// microseconds. The transport library and the kvt engine carry every deadline, RTT and timeout
// in these types so that the unit travels with the value.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>

namespace quaro::time {

namespace internal {

// Adds or subtracts with saturation at the int64 limits, so that arithmetic on an infinite
// value stays infinite instead of overflowing.
constexpr int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return result;
}

constexpr int64_t SaturatedSub(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return result;
}

}  // namespace internal

class Time {
 public:
  // A signed span of microseconds; its largest value means "infinite".
  class Delta {
   public:
    constexpr Delta() = default;

    // Returns a span of |us| microseconds.
    static constexpr Delta FromMicroseconds(int64_t us) { return Delta(us); }
    // Returns a span of |ms| milliseconds.
    static constexpr Delta FromMilliseconds(int64_t ms) { return Delta(Scale(ms, 1000)); }
    // Returns a span of |s| seconds.
    static constexpr Delta FromSeconds(int64_t s) { return Delta(Scale(s, 1000 * 1000)); }
    static constexpr Delta Zero() { return Delta(0); }
    static constexpr Delta Infinite() { return Delta(std::numeric_limits<int64_t>::max()); }

    constexpr int64_t ToMicroseconds() const { return us_; }
    // Whole milliseconds, truncated toward zero.
    constexpr int64_t ToMilliseconds() const { return us_ / 1000; }
    // Whole seconds, truncated toward zero.
    constexpr int64_t ToSeconds() const { return us_ / (1000 * 1000); }
    constexpr bool IsZero() const { return us_ == 0; }
    constexpr bool IsInfinite() const { return us_ == std::numeric_limits<int64_t>::max(); }

    constexpr Delta operator+(Delta other) const {
      return Delta(internal::SaturatedAdd(us_, other.us_));
    }
    constexpr Delta operator-(Delta other) const {
      return Delta(internal::SaturatedSub(us_, other.us_));
    }
    constexpr Delta operator-() const { return Delta(internal::SaturatedSub(0, us_)); }
    constexpr Delta operator*(int64_t factor) const { return Delta(Scale(us_, factor)); }
    constexpr Delta operator/(int64_t divisor) const { return Delta(us_ / divisor); }
    // Arithmetic shift of the microsecond count (halving, quartering ...).
    constexpr Delta operator>>(int bits) const { return Delta(us_ >> bits); }
    constexpr Delta& operator+=(Delta other) { return *this = *this + other; }
    constexpr Delta& operator-=(Delta other) { return *this = *this - other; }

    constexpr auto operator<=>(const Delta&) const = default;

   private:
    constexpr explicit Delta(int64_t us) : us_(us) {}

    static constexpr int64_t Scale(int64_t value, int64_t factor) {
      int64_t result = 0;
      if (__builtin_mul_overflow(value, factor, &result)) {
        return (value < 0) != (factor < 0) ? std::numeric_limits<int64_t>::min()
                                           : std::numeric_limits<int64_t>::max();
      }
      return result;
    }

    int64_t us_ = 0;
  };

  // The "never" deadline: the largest multiple of 1000 microseconds not above 2^63 - 1.
  static constexpr int64_t kInfiniteMicroseconds = 9223372036854775000;

  constexpr Time() = default;

  // Returns the time |us| microseconds after the clock's origin.
  static constexpr Time FromMicroseconds(int64_t us) { return Time(us); }
  // Returns the time |ms| milliseconds after the clock's origin.
  static constexpr Time FromMilliseconds(int64_t ms) {
    return Time(Delta::FromMilliseconds(ms).ToMicroseconds());
  }
  static constexpr Time Zero() { return Time(0); }
  static constexpr Time Infinite() { return Time(kInfiniteMicroseconds); }

  constexpr int64_t ToMicroseconds() const { return us_; }
  // Whole milliseconds, truncated toward zero.
  constexpr int64_t ToMilliseconds() const { return us_ / 1000; }
  // A time of 0 or less has never been set.
  constexpr bool IsInitialized() const { return us_ > 0; }
  constexpr bool IsInfinite() const { return us_ >= kInfiniteMicroseconds; }

  constexpr Delta operator-(Time other) const {
    return Delta::FromMicroseconds(internal::SaturatedSub(us_, other.us_));
  }
  constexpr Time operator+(Delta delta) const {
    return Time(internal::SaturatedAdd(us_, delta.ToMicroseconds()));
  }
  constexpr Time operator-(Delta delta) const {
    return Time(internal::SaturatedSub(us_, delta.ToMicroseconds()));
  }
  constexpr Time& operator+=(Delta delta) { return *this = *this + delta; }
  constexpr Time& operator-=(Delta delta) { return *this = *this - delta; }

  constexpr auto operator<=>(const Time&) const = default;

 private:
  constexpr explicit Time(int64_t us) : us_(us) {}

  int64_t us_ = 0;
};

// Writes |time| as whole milliseconds (truncated toward zero), without a unit.
std::ostream& operator<<(std::ostream& os, Time time);
// Writes |delta| as whole milliseconds (truncated toward zero), without a unit.
std::ostream& operator<<(std::ostream& os, Time::Delta delta);

}  // namespace quaro::time
