/*
 * Detects growing or shrinking queueing delay from the slope of the smoothed accumulated delay
 * over arrival time. Update adds one point, fits a line once the window is full and passes the
 * slope to Detect, which sets the hypothesis and lets UpdateThreshold adapt the threshold.
 * TrackSmoothedDelay runs last because it reads that hypothesis, and keeps the delay baseline
 * behind MinDelayDecreased.
 */
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/trendline_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quaro {

namespace {

constexpr int kDeltaCounterMax = 1000;
constexpr int kMinNumDeltas = 60;
constexpr float kMaxAdaptOffsetMs = 15;
constexpr float kHeavyOveruseTrend = 25;
constexpr int64_t kUnderuseTrackingMs = 2000;
constexpr size_t kRecentMinima = 3;
constexpr float kBelowBaselineMarginMs = 5;
constexpr int kMinDelayDecreasedCount = 26;

}  // namespace

TrendlineEstimator::TrendlineEstimator(size_t window_size, double smoothing_coef, double threshold_gain)
    : window_size_(window_size),
      smoothing_coef_(static_cast<float>(smoothing_coef)),
      threshold_gain_(static_cast<float>(threshold_gain)),
      prev_modified_trend_(std::numeric_limits<float>::quiet_NaN()) {}

void TrendlineEstimator::Update(double recv_delta_ms, double send_delta_ms, int64_t arrival_time_ms) {
  const float delta_ms = static_cast<float>(recv_delta_ms) - static_cast<float>(send_delta_ms);
  num_of_deltas_ = std::min(num_of_deltas_ + 1, kDeltaCounterMax);
  if (first_arrival_time_ms_ == -1) first_arrival_time_ms_ = arrival_time_ms;

  accumulated_delay_ += delta_ms;
  smoothed_delay_ = smoothing_coef_ * smoothed_delay_ + (1 - smoothing_coef_) * accumulated_delay_;

  // Times are taken relative to the first arrival, as a float would lose milliseconds on large
  // absolute timestamps.
  delay_hist_.emplace_back(static_cast<float>(arrival_time_ms - first_arrival_time_ms_), smoothed_delay_);
  if (delay_hist_.size() > window_size_) delay_hist_.pop_front();

  // The previous slope stands in until the window is full, or when no line can be fitted.
  float trend = prev_trend_;
  if (delay_hist_.size() >= 2 && delay_hist_.size() == window_size_) {
    float sum_x = 0;
    float sum_y = 0;
    for (const auto& point : delay_hist_) {
      sum_x += point.first;
      sum_y += point.second;
    }
    const float x_avg = sum_x / static_cast<float>(delay_hist_.size());
    const float y_avg = sum_y / static_cast<float>(delay_hist_.size());
    float numerator = 0;
    float denominator = 0;
    for (const auto& point : delay_hist_) {
      numerator += (point.first - x_avg) * (point.second - y_avg);
      denominator += (point.first - x_avg) * (point.first - x_avg);
    }
    // Zero when all points share one arrival time, which leaves the slope undefined.
    if (denominator != 0) trend = numerator / denominator;
  }

  Detect(trend, static_cast<float>(send_delta_ms), arrival_time_ms);
  TrackSmoothedDelay(smoothed_delay_, arrival_time_ms);
}

void TrendlineEstimator::Detect(float trend, float ts_delta, int64_t now_ms) {
  if (num_of_deltas_ < 2) {
    hypothesis_ = BandwidthUsage::kBwNormal;
    return;
  }
  // Scales the slope by the number of deltas, up to 60, so that few samples weigh less: a slope of
  // 0.02 with gain 4 gives 0.8 after 10 deltas and 4.8 from 60 on.
  const float modified_trend = static_cast<float>(std::min(num_of_deltas_, kMinNumDeltas)) * trend * threshold_gain_;
  prev_modified_trend_ = modified_trend;
  if (modified_trend > threshold_) {
    if (time_over_using_ == -1) {
      // Assume the overuse started halfway between the last two groups.
      time_over_using_ = ts_delta / 2;
    } else {
      time_over_using_ += ts_delta;
    }
    ++overuse_counter_;
    // Overuse needs enough accumulated time, at least two groups in a row above the threshold and
    // a slope that is not falling; until then the earlier hypothesis stays.
    if (time_over_using_ > overusing_time_threshold_ && overuse_counter_ > 1 && trend >= prev_trend_) {
      time_over_using_ = 0;
      overuse_counter_ = 0;
      hypothesis_ = BandwidthUsage::kBwOverusing;
    }
    // A trend this steep is reported without those waits.
    if (modified_trend > kHeavyOveruseTrend) hypothesis_ = BandwidthUsage::kBwHeavyOverusing;
  } else if (modified_trend < -threshold_) {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::kBwUnderusing;
  } else {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::kBwNormal;
  }
  prev_trend_ = trend;
  UpdateThreshold(modified_trend, now_ms);
}

void TrendlineEstimator::UpdateThreshold(float modified_trend, int64_t now_ms) {
  const float magnitude = std::fabs(modified_trend);
  if (magnitude > threshold_ + kMaxAdaptOffsetMs) {
    // A spike far beyond the threshold (a route change, a burst) must not drag it along.
    last_update_ms_ = now_ms;
    return;
  }
  const float k = magnitude < threshold_ ? k_down_ : k_up_;
  const int64_t kMaxTimeDeltaMs = 100;
  // The first call moves nothing, and the 100 ms cap keeps a long pause from shifting the
  // threshold in one leap.
  const int64_t time_delta_ms = last_update_ms_ == -1 ? 0 : std::min(now_ms - last_update_ms_, kMaxTimeDeltaMs);
  threshold_ += k * (magnitude - threshold_) * static_cast<float>(time_delta_ms);
  threshold_ = std::clamp(threshold_, 6.0f, 600.0f);
  last_update_ms_ = now_ms;
}

// Underuse means the queue is draining, so for two seconds after the latest underuse the lowest
// smoothed delay is collected. It then joins the last three minima, the smallest of which is the
// baseline. An overuse abandons the collection.
void TrendlineEstimator::TrackSmoothedDelay(float smoothed_delay, int64_t now_ms) {
  bool track = true;
  if (hypothesis_ == BandwidthUsage::kBwUnderusing) {
    tracking_deadline_ms_ = now_ms + kUnderuseTrackingMs;
    running_min_ = std::numeric_limits<float>::infinity();
  } else if (hypothesis_ == BandwidthUsage::kBwOverusing) {
    tracking_deadline_ms_ = 0;
    track = false;
  }
  if (track && tracking_deadline_ms_ != 0) {
    if (now_ms < tracking_deadline_ms_) {
      running_min_ = std::min(running_min_, smoothed_delay);
    } else {
      tracking_deadline_ms_ = 0;
      if (recent_minima_.size() == kRecentMinima) recent_minima_.pop_front();
      recent_minima_.push_back(running_min_);
      delay_baseline_ = *std::min_element(recent_minima_.begin(), recent_minima_.end());
    }
  }
  // Counts consecutive updates more than 5 ms under the baseline; a single one that is not
  // restarts the count, so MinDelayDecreased needs 26 in a row.
  if (smoothed_delay < delay_baseline_ - kBelowBaselineMarginMs) {
    ++below_baseline_count_;
  } else {
    below_baseline_count_ = 0;
  }
}

bool TrendlineEstimator::MinDelayDecreased() const { return below_baseline_count_ >= kMinDelayDecreasedCount; }

}  // namespace quaro
