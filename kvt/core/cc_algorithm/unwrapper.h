// Unwraps 16-bit transport sequence numbers into a monotone 64-bit count, the key by which the
// send-time history remembers packets across wrap-arounds.
#pragma once

#include <cstdint>
#include <optional>

namespace quaro {

// Whether |value| follows |previous| in the 16-bit sequence space: a forward distance of 1 to
// 32767, or exactly 32768 with |value| numerically greater.
bool IsNewer(uint16_t value, uint16_t previous);

class Unwrapper {
 public:
  // The 64-bit number |value| stands for after the last one, without remembering it. The first
  // value is taken as is, and nothing unwraps below 0.
  int64_t UnwrapWithoutUpdate(uint16_t value) const;
  // Remembers |last| as the last unwrapped number.
  void UpdateLast(int64_t last) { last_value_ = last; }
  // Unwraps |value| and remembers the result.
  int64_t Unwrap(uint16_t value);

 private:
  std::optional<int64_t> last_value_;
};

}  // namespace quaro
