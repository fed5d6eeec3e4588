/*
 * Orders 16-bit numbers by their wrapped distance and extends them to 64 bits relative to the last
 * one.
 */
#include "kvt/core/cc_algorithm/unwrapper.h"

namespace quaro {

bool IsNewer(uint16_t value, uint16_t previous) {
  const uint16_t distance = static_cast<uint16_t>(value - previous);
  if (distance == 0x8000) return value > previous;
  return distance != 0 && distance < 0x8000;
}

int64_t Unwrapper::UnwrapWithoutUpdate(uint16_t value) const {
  if (!last_value_) return value;
  const uint16_t cropped_last = static_cast<uint16_t>(*last_value_);
  int64_t delta = static_cast<int64_t>(value) - cropped_last;
  // After 65535, a 2 gives 65538; a late 65535 then steps back 3 to 65535. The step back is
  // skipped where it would go below 0.
  if (IsNewer(value, cropped_last)) {
    if (delta < 0) delta += 65536;
  } else if (delta > 0 && *last_value_ + delta - 65536 >= 0) {
    delta -= 65536;
  }
  return *last_value_ + delta;
}

int64_t Unwrapper::Unwrap(uint16_t value) {
  const int64_t unwrapped = UnwrapWithoutUpdate(value);
  UpdateLast(unwrapped);
  return unwrapped;
}

}  // namespace quaro
