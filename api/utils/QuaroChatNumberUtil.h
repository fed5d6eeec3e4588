#pragma once
// Number helpers of the public API: the 64-bit integer a floating-point number given by a caller
// or a sender stands for.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace quaro {

// |number| cut toward zero; beyond what 64 bits hold (an infinity included) it is held at the
// nearest end instead of cast. Nothing for a number that is not a number.
inline std::optional<int64_t> saturatedInt64(double number) {
  if (std::isnan(number)) return std::nullopt;
  // 2^63 exactly: the largest int64_t rounds up to it, the smallest is it negated.
  constexpr double kEnd = 9223372036854775808.0;
  if (number >= kEnd) return std::numeric_limits<int64_t>::max();
  if (number <= -kEnd) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(number);
}

}  // namespace quaro
