/*
 * Keeps one destruction time per id and compares it with a rest length that is computed anew from
 * the link RTT at every check.
 */
#include "kvt/network/time_wait_streams.h"

namespace quaro::kvt {

void TimeWaitStreams::OnIncomingStreamDestroyed(uint16_t id, time::Time now) {
  destroyed_[id] = now;
  OnTimer(now);
}

bool TimeWaitStreams::IsTimeWaitStream(uint16_t id) {
  const auto found = destroyed_.find(id);
  if (found == destroyed_.end()) return false;
  // Sweeps can lag by a second, so the lookup tests the expiry itself.
  if (clock_->Now() < found->second + Period()) return true;
  destroyed_.erase(found);
  return false;
}

void TimeWaitStreams::OnTimer(time::Time now) {
  if (last_sweep_.IsInitialized() && now - last_sweep_ < kSweepInterval) return;
  last_sweep_ = now;
  const time::Time::Delta period = Period();
  for (auto it = destroyed_.begin(); it != destroyed_.end();) {
    if (now >= it->second + period) {
      it = destroyed_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quaro::kvt
