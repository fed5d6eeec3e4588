/*
 * Turns successive statistics updates of one path into a limit state. Queueing that nothing else
 * explains stamps the start of a limit; updates without such evidence then age the state from that
 * stamp until it is cleared. The stamp and the state are set and cleared together, and both stand
 * still while the detector is disabled.
 */
#include "kvt/network/bandwidth_limit_detector.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

constexpr Delta kLimitingQueueingDelay = Delta::FromMilliseconds(40);
constexpr Delta kReleasingQueueingDelay = Delta::FromMilliseconds(30);
constexpr Delta kRttMargin = Delta::FromMilliseconds(40);
// Loss differentiation's delay figure and the uplink jitter up to which the delay is only jitter.
constexpr uint32_t kQuietDelayFigureMs = 15;
constexpr int32_t kQuietUplinkJitterMs = 51;
constexpr float kLossyRatio = 0.05f;

}  // namespace

void BandwidthLimitDetector::Update(Time now, Bandwidth bandwidth_estimate, bool in_slow_start,
                                    const ConnectionStats& stats, const RttStats& rtt) {
  if (!enabled_) return;
  const Delta queueing = stats.smoothed_queueing_delay;
  const bool quiet = stats.loss_accumulated_delay_ms <= kQuietDelayFigureMs &&
                     (!stats.uplink_jitter.p95.has_value() || *stats.uplink_jitter.p95 < kQuietUplinkJitterMs);
  const bool reached = application_max_rate_.IsInfinite() || application_max_rate_ <= bandwidth_estimate;
  // The RTT test counts only together with reached, which is true when no application maximum is
  // set. Example: a recent minimum of 50 ms plus the 40 ms margin covers a smoothed RTT of 85 ms,
  // so the queueing is explained.
  const bool explained = in_slow_start || quiet || (rtt.recent_min_rtt() + kRttMargin >= rtt.smoothed_rtt() && reached);
  if (queueing > kLimitingQueueingDelay && !explained) {
    // Fresh evidence restarts the clock, so the ages below count from the last limited update, not
    // the first.
    limit_start_ = now;
    state_ = kLimitedNow;
    return;
  }
  if (!limit_start_.IsInitialized()) return;
  const bool lossy = stats.loss_ratio.has_value() && *stats.loss_ratio >= kLossyRatio;
  const Delta since = now - limit_start_;
  // Until 1 s has passed the state is left alone. A path without loss is released after 2 s; a
  // lossy one also needs 3 s and queueing under 30 ms, so with 35 ms it stays kLimitedLong even
  // after 5 s.
  if ((since > Delta::FromSeconds(2) && !lossy) ||
      (since > Delta::FromSeconds(3) && lossy && queueing < kReleasingQueueingDelay)) {
    limit_start_ = Time();
    state_ = kNone;
  } else if (since > Delta::FromSeconds(1)) {
    state_ = kLimitedLong;
  }
}

}  // namespace quaro::kvt
