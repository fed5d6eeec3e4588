/*
 * Judges each bandwidth sample by four conditions and keeps a run of consecutive samples that meet
 * them all; a run that is long enough and confirmed by the statistics yields its largest sample,
 * and then the run starts afresh.
 */
#include "kvt/core/congestion_control/early_congestion_detector.h"

#include <algorithm>

#include "kvt/base/connection_stats.h"
#include "kvt/core/congestion_control/bandwidth_arithmetic.h"

namespace quaro::kvt {

namespace {
constexpr int32_t kCongestedTrend = 3;
}  // namespace

void EarlyCongestionDetector::ClearRun() {
  run_start_ = time::Time::Zero();
  run_maximum_ = Bandwidth::Zero();
  run_count_ = 0;
}

Bandwidth EarlyCongestionDetector::MaybeEarlyCongestionHappened(time::Time now, Bandwidth max_bandwidth,
                                                                Bandwidth sample_bandwidth, uint32_t acked_bytes,
                                                                uint32_t congestion_window, uint32_t prior_in_flight,
                                                                Delta smoothed_rtt, Delta recent_min_rtt) {
  if (!enabled_) return Bandwidth::Zero();
  const uint32_t headroom = congestion_window > prior_in_flight ? congestion_window - prior_in_flight : 0;
  const double window = static_cast<double>(congestion_window);
  // A window of 14,600 bytes with 12,000 in flight leaves 2,600, which is under both 2,920 and a
  // fifth of the window, so it counts as full.
  const bool window_full = (headroom <= 2920 && window * 0.2 > headroom) ||
                           (headroom < acked_bytes && window * 0.25 > headroom);
  const bool collapsed = sample_bandwidth < ScaleRounded(max_bandwidth, 0.4);
  const bool rtt_grown =
      !smoothed_rtt.IsZero() && smoothed_rtt - recent_min_rtt > Delta::FromMicroseconds(120000);
  const bool jitter_ok = stats_ == nullptr || !stats_->uplink_jitter.p95 || *stats_->uplink_jitter.p95 > 20;
  // One sample that misses a condition discards the whole run, its start time included.
  if (!(window_full && collapsed && rtt_grown && jitter_ok)) {
    ClearRun();
    return Bandwidth::Zero();
  }
  ++run_count_;
  if (!run_start_.IsInitialized()) run_start_ = now;
  run_maximum_ = std::max(run_maximum_, sample_bandwidth);
  const int32_t trend = stats_ != nullptr ? stats_->delay_trend_state : 0;
  const uint32_t accumulated_delay = stats_ != nullptr ? stats_->loss_accumulated_delay_ms : 0;
  // From 21 samples on, accumulated delay or the trend confirms; from 11 to 20 only the trend
  // does. Without stats_ both read 0, so a run is never confirmed.
  const bool confirmed = (run_count_ >= 21 && (accumulated_delay >= 101 || trend == kCongestedTrend)) ||
                         (run_count_ >= 11 && run_count_ <= 20 && trend == kCongestedTrend);
  if (now - run_start_ >= Delta::FromMicroseconds(800001) && confirmed) {
    const Bandwidth cut = run_maximum_;
    ClearRun();
    return cut;
  }
  return Bandwidth::Zero();
}

}  // namespace quaro::kvt
