// The delay trend of the delay-based estimate: a least-squares slope over the smoothed growth of
// one-way queueing delay between packet groups, compared with an adaptive threshold to classify
// the path as normal, underusing, overusing or heavy overusing. It also tracks the delay floor
// that underuse reveals and tells when the delay stays well below it.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "kvt/core/cc_algorithm/network_types.h"

namespace quaro {

namespace test {
class TrendlineEstimatorPeer;
}  // namespace test

class TrendlineEstimator {
 public:
  // Fits the slope over |window_size| points of the delay smoothed with |smoothing_coef|, scaled
  // by |threshold_gain| before the comparison.
  TrendlineEstimator(size_t window_size, double smoothing_coef, double threshold_gain);
  virtual ~TrendlineEstimator() = default;
  TrendlineEstimator(const TrendlineEstimator&) = delete;
  TrendlineEstimator& operator=(const TrendlineEstimator&) = delete;

  // Takes the deltas between two packet groups: |recv_delta_ms| of arrival, |send_delta_ms| of
  // sending, the later group arriving at |arrival_time_ms|.
  virtual void Update(double recv_delta_ms, double send_delta_ms, int64_t arrival_time_ms);
  virtual BandwidthUsage State() const { return hypothesis_; }
  // Whether the smoothed delay stayed more than 5 ms below its baseline for over 25 updates.
  virtual bool MinDelayDecreased() const;

 private:
  friend class test::TrendlineEstimatorPeer;

  void Detect(float trend, float ts_delta, int64_t now_ms);
  void UpdateThreshold(float modified_trend, int64_t now_ms);
  void TrackSmoothedDelay(float smoothed_delay, int64_t now_ms);

  const size_t window_size_;
  const float smoothing_coef_;
  const float threshold_gain_;
  int num_of_deltas_ = 0;
  int64_t first_arrival_time_ms_ = -1;
  float accumulated_delay_ = 0;
  float smoothed_delay_ = 0;
  std::deque<std::pair<float, float>> delay_hist_;
  const float k_up_ = 0.0087f;
  const float k_down_ = 0.039f;
  const float overusing_time_threshold_ = 10;
  float threshold_ = 12.5f;
  float prev_modified_trend_;
  int64_t last_update_ms_ = -1;
  float prev_trend_ = 0;
  float time_over_using_ = -1;
  int overuse_counter_ = 0;
  BandwidthUsage hypothesis_ = BandwidthUsage::kBwNormal;
  int64_t tracking_deadline_ms_ = 0;
  float running_min_ = 0;
  float delay_baseline_ = 0;
  int below_baseline_count_ = 0;
  std::deque<float> recent_minima_;
};

}  // namespace quaro
