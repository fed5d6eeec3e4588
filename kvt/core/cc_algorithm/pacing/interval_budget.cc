/*
 * Keeps a signed byte balance that refills with elapsed time and is spent by sending, held within
 * one window's worth of bytes on either side of zero.
 */
#include "kvt/core/cc_algorithm/pacing/interval_budget.h"

#include <algorithm>

namespace quaro {

IntervalBudget::IntervalBudget(int initial_target_rate_kbps, bool can_build_up_underuse)
    : can_build_up_underuse_(can_build_up_underuse) {
  set_target_rate_kbps(initial_target_rate_kbps);
}

void IntervalBudget::set_target_rate_kbps(int target_rate_kbps) {
  target_rate_kbps_ = target_rate_kbps;
  // Kilobits per second times milliseconds gives bits, so 800 kbps x 500 / 8 is 50,000 bytes.
  max_bytes_in_budget_ = static_cast<int64_t>(target_rate_kbps_) * kWindowMs / 8;
  bytes_remaining_ = std::clamp(bytes_remaining_, -max_bytes_in_budget_, max_bytes_in_budget_);
}

void IntervalBudget::IncreaseBudget(int64_t delta_time_ms) {
  const int64_t bytes = static_cast<int64_t>(target_rate_kbps_) * delta_time_ms / 8;
  // Debt is always paid off first: at 800 kbps, 10 ms adds 1000 bytes, so -3000 becomes -2000.
  if (bytes_remaining_ < 0 || can_build_up_underuse_) {
    bytes_remaining_ = std::min(bytes_remaining_ + bytes, max_bytes_in_budget_);
  } else {
    // Budget not used in the last interval does not carry over.
    bytes_remaining_ = std::min(bytes, max_bytes_in_budget_);
  }
}

void IntervalBudget::UseBudget(int64_t bytes) {
  bytes_remaining_ = std::max(bytes_remaining_ - bytes, -max_bytes_in_budget_);
}

int64_t IntervalBudget::bytes_remaining() const { return std::max<int64_t>(0, bytes_remaining_); }

int IntervalBudget::budget_level_percent() const {
  // A zero rate leaves an empty window, which must not become the divisor.
  if (max_bytes_in_budget_ == 0) return 0;
  return static_cast<int>(bytes_remaining_ * 100 / max_bytes_in_budget_);
}

}  // namespace quaro
