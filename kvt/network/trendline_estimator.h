// Estimates the trend of one path's one-way queueing delay from acknowledged packets: packets are
// grouped by send time, the growth of each group's delay is smoothed, and a least-squares slope
// over the last 20 groups is compared with an adaptive threshold (normal, underusing, overusing,
// congested). It also notices when the minimum delay has dropped. Times are milliseconds.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "kvt/base/optional.h"
#include "kvt/network/inter_arrival.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class TrendlineEstimator {
 public:
  enum State : int { kNormal = 0, kUnderusing = 1, kOverusing = 2, kCongested = 3 };

  TrendlineEstimator();
  TrendlineEstimator(const TrendlineEstimator&) = delete;
  TrendlineEstimator& operator=(const TrendlineEstimator&) = delete;

  // A packet of |size| bytes sent at |send_ms| and received by the peer at |receive_ms| was
  // acknowledged at |now|; the grouping starts afresh after 2 s without acknowledgements.
  void OnPacketAcked(time::Time now, int64_t send_ms, int64_t receive_ms, uint64_t size);
  // Sets the trend threshold to |threshold| (ignored unless positive), raising the congestion
  // threshold above it when needed.
  void SetOverusingThreshold(float threshold);
  // Sets the congestion threshold to |threshold| (ignored unless positive), lowering the trend
  // threshold below it when needed.
  void SetCongestionThreshold(float threshold);
  // Whether the smoothed delay has stayed below the floor of the recent minima for a while.
  bool MinDelayDecreased() const { return min_delay_decrease_count_ > 25; }

  State state() const { return state_; }
  double trend() const { return previous_trend_; }
  // The smoothed one-way delay growth (ms).
  double smoothed_delay() const { return smoothed_delay_; }
  double threshold() const { return threshold_; }
  double congestion_threshold() const { return congestion_threshold_; }
  // The lowest of the recent windows' minimum delays; none before a window has ended.
  const Optional<double>& recent_min_floor() const { return recent_min_floor_; }

 private:
  void Update(int64_t arrival_delta_ms, int64_t send_delta_ms, int64_t arrival_ms);
  void Detect(double trend, int64_t send_delta_ms, int64_t now_ms);
  void UpdateThreshold(double modified_trend, int64_t now_ms);
  void TrackMinDelay(double smoothed_delay, int64_t now_ms);

  time::Time last_update_;
  std::unique_ptr<InterArrival> inter_arrival_;
  int num_deltas_ = 0;
  int64_t first_arrival_ms_ = -1;
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  std::deque<std::pair<double, double>> delay_history_;
  double threshold_ = 12.5;
  double congestion_threshold_ = 25;
  double modified_trend_ = 0;
  int64_t last_threshold_update_ms_ = -1;
  double previous_trend_ = 0;
  double time_over_using_ = -1;
  int overuse_counter_ = 0;
  State state_ = kNormal;
  int64_t min_window_end_ms_ = 0;
  double min_in_window_ = 0;
  Optional<double> recent_min_floor_;
  int min_delay_decrease_count_ = 0;
  std::deque<double> recent_minima_;
};

}  // namespace quaro::kvt
