// A fixed window of units per time span: the alive keeper counts data packets in one to tell a
// busy path (its units run out) from an idle one (units left for a long time).
#pragma once

#include <cstdint>

#include "transport/time/time.h"

namespace quaro::kvt {

class RateLimiter {
 public:
  using Delta = time::Time::Delta;

  // Grants |capacity| units per window of |window_length|; the first window starts at |start|.
  RateLimiter(uint32_t capacity, Delta window_length, time::Time start)
      : window_start_(start), window_length_(window_length), capacity_(capacity), remaining_(capacity) {}

  // Takes |units| at |now|, first starting a new full window when the current one has ended;
  // false (nothing taken) when fewer than |units| remain.
  bool Consume(time::Time now, uint32_t units);
  // How long, up to |now|, the limiter has gone without refusing: the age of the current window
  // while units remain, else the time since that window ended (never negative).
  Delta UnlimitedDurationUntil(time::Time now) const;

  uint32_t remaining() const { return remaining_; }
  time::Time window_start() const { return window_start_; }

 private:
  time::Time window_start_;
  Delta window_length_;
  uint32_t capacity_;
  uint32_t remaining_;
};

}  // namespace quaro::kvt
