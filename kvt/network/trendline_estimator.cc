/*
 * Turns acknowledged packets into a delay trend and a congestion state. OnPacketAcked feeds the
 * grouping, and each completed pair of groups passes its deltas to Update, which smooths the
 * accumulated delay and fits a slope over arrival time. Detect compares the scaled slope with the
 * threshold and then adapts that threshold. TrackMinDelay has to come after Detect, because the
 * new state opens or cancels its window.
 */
#include "kvt/network/trendline_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quaro::kvt {

namespace {

constexpr int64_t kGroupLengthMs = 5;
constexpr time::Time::Delta kRegroupAfter = time::Time::Delta::FromSeconds(2);
constexpr size_t kWindowSize = 20;
constexpr double kSmoothingCoefficient = 0.9;
constexpr double kThresholdGain = 4.0;
// The number of deltas beyond which the modified trend stops growing with their count.
constexpr int kMinNumDeltas = 60;
constexpr int kMaxNumDeltas = 1000;
constexpr double kUp = 0.0087;
constexpr double kDown = 0.039;
constexpr double kOverusingTimeThresholdMs = 10;
constexpr double kMaxAdaptOffset = 15;
constexpr int64_t kMaxTimeDeltaMs = 100;
constexpr double kMinThreshold = 6;
constexpr int64_t kMinDelayWindowMs = 2000;
constexpr size_t kRecentMinima = 3;
constexpr double kMinDelayDecreaseMargin = 5;

}  // namespace

TrendlineEstimator::TrendlineEstimator() = default;

void TrendlineEstimator::OnPacketAcked(time::Time now, int64_t send_ms, int64_t receive_ms, uint64_t size) {
  // Only the grouping restarts after a pause; the smoothed delay, the history and the thresholds
  // carry over.
  if (!last_update_.IsInitialized() || now - last_update_ > kRegroupAfter || inter_arrival_ == nullptr) {
    inter_arrival_ = std::make_unique<InterArrival>(kGroupLengthMs, true);
  }
  last_update_ = now;
  int64_t send_delta = 0;
  int64_t arrival_delta = 0;
  int64_t size_delta = 0;
  if (inter_arrival_->ComputeDeltas(send_ms, receive_ms, now.ToMilliseconds(), size, &send_delta, &arrival_delta,
                                    &size_delta)) {
    Update(arrival_delta, send_delta, receive_ms);
  }
}

void TrendlineEstimator::Update(int64_t arrival_delta_ms, int64_t send_delta_ms, int64_t arrival_ms) {
  num_deltas_ = std::min(num_deltas_ + 1, kMaxNumDeltas);
  if (first_arrival_ms_ == -1) first_arrival_ms_ = arrival_ms;
  // Groups sent 5 ms apart that arrive 8 ms apart add 3 ms, of which the smoothed delay takes a
  // tenth at once.
  accumulated_delay_ += static_cast<double>(arrival_delta_ms - send_delta_ms);
  smoothed_delay_ = kSmoothingCoefficient * smoothed_delay_ + (1 - kSmoothingCoefficient) * accumulated_delay_;
  delay_history_.emplace_back(static_cast<double>(arrival_ms - first_arrival_ms_), smoothed_delay_);
  if (delay_history_.size() > kWindowSize) delay_history_.pop_front();
  // Until twenty points exist the trend stays at its initial 0, and later a fit without spread in
  // arrival times keeps the previous value.
  double trend = previous_trend_;
  if (delay_history_.size() == kWindowSize) {
    double mean_x = 0;
    double mean_y = 0;
    for (const auto& [x, y] : delay_history_) {
      mean_x += x;
      mean_y += y;
    }
    mean_x /= static_cast<double>(kWindowSize);
    mean_y /= static_cast<double>(kWindowSize);
    double numerator = 0;
    double denominator = 0;
    for (const auto& [x, y] : delay_history_) {
      numerator += (x - mean_x) * (y - mean_y);
      denominator += (x - mean_x) * (x - mean_x);
    }
    if (denominator != 0) trend = numerator / denominator;
  }
  Detect(trend, send_delta_ms, arrival_ms);
  TrackMinDelay(smoothed_delay_, arrival_ms);
}

void TrendlineEstimator::Detect(double trend, int64_t send_delta_ms, int64_t now_ms) {
  if (num_deltas_ < 2) {
    state_ = kNormal;
    return;
  }
  // With 60 or more deltas a slope of 0.06 becomes 14.4, above the initial threshold of 12.5; with
  // 20 deltas it is only 4.8.
  modified_trend_ = std::min(num_deltas_, kMinNumDeltas) * trend * kThresholdGain;
  if (modified_trend_ > threshold_) {
    // The first delta above the threshold counts half, as the crossing fell somewhere within it.
    // Two send deltas of 8 ms make 4, then 12, which passes the 10 ms limit.
    time_over_using_ = time_over_using_ == -1 ? send_delta_ms / 2.0 : time_over_using_ + send_delta_ms;
    const bool counted_before = overuse_counter_ > 0;
    ++overuse_counter_;
    // Overuse also takes a second delta in a row above the threshold and a trend that is not
    // falling. Until then the state keeps its earlier value.
    if (time_over_using_ > kOverusingTimeThresholdMs && counted_before && trend >= previous_trend_) {
      state_ = kOverusing;
      time_over_using_ = 0;
      overuse_counter_ = 0;
    }
    // Congestion is reported at once, without the waiting that overuse requires.
    if (modified_trend_ > congestion_threshold_) state_ = kCongested;
  } else {
    state_ = modified_trend_ < -threshold_ ? kUnderusing : kNormal;
    time_over_using_ = -1;
    overuse_counter_ = 0;
  }
  previous_trend_ = trend;
  UpdateThreshold(modified_trend_, now_ms);
}

void TrendlineEstimator::UpdateThreshold(double modified_trend, int64_t now_ms) {
  if (last_threshold_update_ms_ == -1) last_threshold_update_ms_ = now_ms;
  const double magnitude = std::fabs(modified_trend);
  // A spike far above the threshold does not pull it up, and moving the timestamp keeps the
  // skipped time out of the next step.
  if (magnitude > threshold_ + kMaxAdaptOffset) {
    last_threshold_update_ms_ = now_ms;
    return;
  }
  const double k = magnitude < threshold_ ? kDown : kUp;
  const int64_t elapsed = std::min(now_ms - last_threshold_update_ms_, kMaxTimeDeltaMs);
  // From 12.5, a magnitude of 2.5 after 10 ms lowers the threshold by 3.9 to 8.6. Upward steps are
  // over four times weaker.
  threshold_ += k * (magnitude - threshold_) * static_cast<double>(elapsed);
  // The inner maximum keeps the bounds in order, which std::clamp requires, when the congestion
  // threshold is below 6.
  threshold_ = std::clamp(threshold_, kMinThreshold, std::max(kMinThreshold, congestion_threshold_));
  last_threshold_update_ms_ = now_ms;
}

void TrendlineEstimator::TrackMinDelay(double smoothed_delay, int64_t now_ms) {
  // Every underusing update starts the window afresh: its minimum is taken over the two seconds
  // that follow the last underuse.
  if (state_ == kUnderusing) {
    min_window_end_ms_ = now_ms + kMinDelayWindowMs;
    min_in_window_ = std::numeric_limits<double>::infinity();
  } else if (state_ == kOverusing) {
    // Zero means that no window is open, so overuse discards the minimum gathered so far.
    min_window_end_ms_ = 0;
  }
  if (min_window_end_ms_ != 0) {
    if (now_ms < min_window_end_ms_) {
      min_in_window_ = std::min(min_in_window_, smoothed_delay);
    } else {
      // A window that saw no sample has no minimum to offer.
      if (std::isfinite(min_in_window_)) {
        recent_minima_.push_back(min_in_window_);
        if (recent_minima_.size() > kRecentMinima) recent_minima_.pop_front();
        recent_min_floor_ = *std::min_element(recent_minima_.begin(), recent_minima_.end());
      }
      min_window_end_ms_ = 0;
    }
  }
  // Counts consecutive updates more than 5 ms below the floor; a single one that is not resets the
  // count.
  if (recent_min_floor_ && smoothed_delay < *recent_min_floor_ - kMinDelayDecreaseMargin) {
    ++min_delay_decrease_count_;
  } else {
    min_delay_decrease_count_ = 0;
  }
}

void TrendlineEstimator::SetOverusingThreshold(float threshold) {
  // Written as a negation so that NaN is rejected too.
  if (!(threshold > 0)) return;
  threshold_ = threshold;
  if (threshold_ > congestion_threshold_) congestion_threshold_ = 1.1 * threshold_;
}

void TrendlineEstimator::SetCongestionThreshold(float threshold) {
  if (!(threshold > 0)) return;
  congestion_threshold_ = threshold;
  // Lowering congestion to 10 under a threshold of 12.5 brings the latter to 9.
  if (congestion_threshold_ < threshold_) threshold_ = 0.9 * congestion_threshold_;
}

}  // namespace quaro::kvt
