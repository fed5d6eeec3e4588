// Recognises a path whose sending is held back by a bandwidth limit: queueing delay builds up
// although the application's maximum rate is not reached and the delay is not just jitter or
// slow start. The path runs it on every statistics update; the senders and the probe controller
// read its state from the path's statistics.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "kvt/base/connection_stats.h"
#include "kvt/network/rtt_stats.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class BandwidthLimitDetector {
 public:
  enum State : uint8_t { kNone = 0, kLimitedNow = 1, kLimitedLong = 2 };

  BandwidthLimitDetector() = default;
  BandwidthLimitDetector(const BandwidthLimitDetector&) = delete;
  BandwidthLimitDetector& operator=(const BandwidthLimitDetector&) = delete;

  // Judges the path at |now| from the sender's |bandwidth_estimate|, whether it is |in_slow_start|,
  // the path's |stats| (smoothed queueing delay, jitter, loss) and |rtt|.
  void Update(time::Time now, Bandwidth bandwidth_estimate, bool in_slow_start, const ConnectionStats& stats,
              const RttStats& rtt);

  // The application's maximum sending rate (infinite: none).
  void set_application_max_rate(Bandwidth rate) { application_max_rate_ = rate; }
  void set_enabled(bool enabled) { enabled_ = enabled; }

  State state() const { return state_; }
  bool in_limit() const { return state_ != kNone; }
  bool limited_now() const { return state_ == kLimitedNow; }

 private:
  bool enabled_ = true;
  Bandwidth application_max_rate_ = Bandwidth::Infinite();
  time::Time limit_start_;
  State state_ = kNone;
};

}  // namespace quaro::kvt
