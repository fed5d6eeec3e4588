#include "kvt/network/rate_limiter.h"

#include <algorithm>

namespace quaro::kvt {

bool RateLimiter::Consume(time::Time now, uint32_t units) {
  if (window_start_ + window_length_ < now) {
    window_start_ = now;
    remaining_ = capacity_;
  }
  if (remaining_ < units) return false;
  remaining_ -= units;
  return true;
}

RateLimiter::Delta RateLimiter::UnlimitedDurationUntil(time::Time now) const {
  const Delta age = std::max(now - window_start_, Delta::Zero());
  if (remaining_ > 0) return age;
  return std::max(age - window_length_, Delta::Zero());
}

}  // namespace quaro::kvt
