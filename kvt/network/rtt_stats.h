// The round-trip-time estimator of one path: latest, minimum, smoothed and windowed recent-minimum
// RTT with the mean deviation. The path feeds it one sample per ACK frame and lends it read-only
// to the ACK policy, loss detection, the retransmission manager and every congestion sender.
#pragma once

#include <cstdint>

#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class RttStatsPeer;
}  // namespace test

class RttStats {
 public:
  using Delta = time::Time::Delta;

  // An RTT sample and the time it was taken; an rtt of 0 means "none".
  struct RttSample {
    Delta rtt;
    time::Time time;
  };

  RttStats() = default;
  RttStats(const RttStats&) = delete;
  RttStats& operator=(const RttStats&) = delete;

  // Takes one sample from an ACK that arrived |send_delta| after the newest acknowledged packet
  // was sent and that reported |ack_delay| of receiver delay, at |now|. Returns false (nothing
  // changed) when |send_delta| is zero, negative or infinite.
  bool UpdateRtt(Delta send_delta, Delta ack_delay, time::Time now);
  // Feeds the corrected |sample| taken at |now| to the three-stage recent-minimum filter.
  void UpdateRecentMinRtt(Delta sample, time::Time now);
  // Restarts the recent minimum from the next |num_samples| samples.
  void SampleNewRecentMinRtt(uint32_t num_samples);
  // Widens the smoothed RTT and the mean deviation to cover the latest sample (after a timeout).
  void ExpireSmoothedMetrics();

  // Replaces the initial RTT with |rtt| when it is positive; otherwise logs and keeps it.
  void set_initial_rtt(Delta rtt);
  // Set the windows of the recent minimum and of its newer half and quarter; all start infinite.
  void set_recent_min_rtt_window(Delta window) { recent_min_rtt_window_ = window; }
  void set_half_window(Delta window) { half_window_ = window; }
  void set_quarter_window(Delta window) { quarter_window_ = window; }

  Delta latest_rtt() const { return latest_rtt_; }
  // 0 until the first sample.
  Delta min_rtt() const { return min_rtt_; }
  // 0 until the first sample.
  Delta smoothed_rtt() const { return smoothed_rtt_; }
  Delta mean_deviation() const { return mean_deviation_; }
  Delta initial_rtt() const { return initial_rtt_; }
  // The minimum over the recent window; 0 until the first sample.
  Delta recent_min_rtt() const { return recent_min_rtt_.rtt; }
  time::Time last_update_time() const { return last_update_time_; }
  // The smoothed RTT, or the initial RTT before the first sample.
  Delta SmoothedOrInitialRtt() const { return smoothed_rtt_.IsZero() ? initial_rtt_ : smoothed_rtt_; }

 private:
  friend class test::RttStatsPeer;

  Delta latest_rtt_;
  Delta min_rtt_;
  Delta smoothed_rtt_;
  Delta mean_deviation_;
  Delta initial_rtt_ = Delta::FromMilliseconds(100);
  RttSample new_min_rtt_;
  uint32_t num_samples_for_new_min_rtt_ = 0;
  Delta recent_min_rtt_window_ = Delta::Infinite();
  Delta half_window_ = Delta::Infinite();
  Delta quarter_window_ = Delta::Infinite();
  RttSample recent_min_rtt_;
  RttSample half_window_rtt_;
  RttSample quarter_window_rtt_;
  time::Time last_update_time_;
};

}  // namespace quaro::kvt
