// A byte budget that refills at a target rate over a 500 ms window: the pacer spends it on every
// sent packet and waits while it is used up.
#pragma once

#include <cstdint>

namespace quaro {

class IntervalBudget {
 public:
  // A budget refilling at |initial_target_rate_kbps|; unused budget carries over only when
  // |can_build_up_underuse|.
  IntervalBudget(int initial_target_rate_kbps, bool can_build_up_underuse = false);

  // Sets the refill rate to |target_rate_kbps| and keeps the balance within the new window.
  void set_target_rate_kbps(int target_rate_kbps);
  // Refills for |delta_time_ms| of elapsed time.
  void IncreaseBudget(int64_t delta_time_ms);
  // Spends |bytes|; the debt is at most one window.
  void UseBudget(int64_t bytes);

  // The bytes that may still be sent, never negative.
  int64_t bytes_remaining() const;
  // The balance as a percentage of the window.
  int budget_level_percent() const;
  int target_rate_kbps() const { return target_rate_kbps_; }

 private:
  static constexpr int64_t kWindowMs = 500;

  int target_rate_kbps_ = 0;
  int64_t max_bytes_in_budget_ = 0;
  int64_t bytes_remaining_ = 0;
  bool can_build_up_underuse_;
};

}  // namespace quaro
