// The common shape of the delay-based controller's unit types: one signed 64-bit count whose
// largest value means plus infinity and whose smallest means minus infinity. Each unit derives
// from it and adds the arithmetic its unit allows.
#pragma once

#include <cstdint>
#include <limits>

namespace quaro {

template <typename Unit>
class UnitBase {
 public:
  static constexpr int64_t kPlusInfinityValue = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kMinusInfinityValue = std::numeric_limits<int64_t>::min();

  static constexpr Unit PlusInfinity() { return Unit(kPlusInfinityValue); }
  static constexpr Unit MinusInfinity() { return Unit(kMinusInfinityValue); }
  static constexpr Unit Zero() { return Unit(0); }

  constexpr bool IsPlusInfinity() const { return value_ == kPlusInfinityValue; }
  constexpr bool IsMinusInfinity() const { return value_ == kMinusInfinityValue; }
  constexpr bool IsInfinite() const { return IsPlusInfinity() || IsMinusInfinity(); }
  constexpr bool IsFinite() const { return !IsInfinite(); }
  constexpr bool IsZero() const { return value_ == 0; }

  constexpr bool operator==(const UnitBase& other) const { return value_ == other.value_; }
  constexpr auto operator<=>(const UnitBase& other) const { return value_ <=> other.value_; }

 protected:
  constexpr UnitBase() = default;
  constexpr explicit UnitBase(int64_t value) : value_(value) {}

  constexpr int64_t value() const { return value_; }

  // Difference of two values with the infinity rules of time arithmetic: + infinity on the left
  // or - infinity on the right gives + infinity, the opposite gives - infinity; a finite result
  // saturates before it could reach an infinity.
  static constexpr int64_t Difference(int64_t a, int64_t b) {
    if (a == kPlusInfinityValue || b == kMinusInfinityValue) return kPlusInfinityValue;
    if (b == kPlusInfinityValue || a == kMinusInfinityValue) return kMinusInfinityValue;
    return Saturate(static_cast<__int128>(a) - b);
  }
  // Sum with the infinity rules: either + infinity gives + infinity, else either - infinity gives
  // - infinity.
  static constexpr int64_t Sum(int64_t a, int64_t b) {
    if (a == kPlusInfinityValue || b == kPlusInfinityValue) return kPlusInfinityValue;
    if (a == kMinusInfinityValue || b == kMinusInfinityValue) return kMinusInfinityValue;
    return Saturate(static_cast<__int128>(a) + b);
  }
  static constexpr int64_t Saturate(__int128 value) {
    if (value >= kPlusInfinityValue) return kPlusInfinityValue - 1;
    if (value <= kMinusInfinityValue) return kMinusInfinityValue + 1;
    return static_cast<int64_t>(value);
  }

 private:
  int64_t value_ = 0;
};

}  // namespace quaro
