/*
 * Learns the usual gap between ACKs and the usual number of ACKs per counting window, then looks
 * for departures from both. A long gap with a raised RTT moves the state to burst seen, and a
 * crowded window soon after moves it on to abnormal; a calm ACK 500 ms or more after the last mark
 * returns it to normal. Known averages are updated in the normal state alone, so a disturbance
 * does not become the new baseline.
 */
#include "kvt/network/abnormal_network_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quaro::kvt {

using time::Time;
using Delta = AbnormalNetworkDetector::Delta;

namespace {

constexpr Delta kCountingWindow = Delta::FromMilliseconds(50);
constexpr Delta kBurstMemory = Delta::FromMilliseconds(500);
constexpr Delta kLongGapMargin = Delta::FromMilliseconds(150);
constexpr Delta kLongGap = Delta::FromMilliseconds(100);
constexpr Delta kStuckFloor = Delta::FromMilliseconds(50);
constexpr Delta kStuckReferenceMargin = Delta::FromMilliseconds(60);

Delta Scaled(Delta delta, double factor) {
  return Delta::FromMicroseconds(std::llround(static_cast<double>(delta.ToMicroseconds()) * factor));
}

}  // namespace

void AbnormalNetworkDetector::OnAckFrame(Time now, uint32_t bytes_in_flight, uint32_t congestion_window,
                                         Delta rtt_diverge) {
  if (!enabled_) return;
  ++acks_in_window_;
  if (!window_start_.IsInitialized()) window_start_ = now;
  // An ACK that leaves nothing in flight gets a zero gap, so it can neither announce a burst nor
  // change a known average.
  if (bytes_in_flight == 0 || !last_ack_time_.IsInitialized()) last_ack_time_ = now;
  const Delta gap = now - last_ack_time_;
  const Delta c = smoothed_ack_interval_;
  const bool known = c >= Delta::Zero();
  const int64_t window_gap = std::llabs(int64_t{bytes_in_flight} - int64_t{congestion_window});
  // With an average of 8 ms, a 101 ms gap passes the second test (over 100 and over 80); a 90 ms
  // gap passes the third (over 72) if in-flight bytes are within 1000 of the window. At 20 ms the
  // first test decides: 171 exceeds 20 + 150.
  const bool burst = known && gap > kAckDiffMinGap && rtt_diverge > kRttDivergeThreshold &&
                     (c + kLongGapMargin < gap || (gap > kLongGap && c * 10 < gap) ||
                      (c * 9 < gap && window_gap < 1000));
  if (burst) {
    if (state_ == kNormal) state_ = kBurstSeen;
    last_burst_time_ = now;
  } else if (!last_burst_time_.IsInitialized() || now - last_burst_time_ >= kBurstMemory) {
    state_ = kNormal;
    last_burst_time_ = Time();
  } else if (state_ == kBurstSeen) {
    // After a burst, a window holding far more acknowledgements than usual marks the link (with
    // the usual count still unknown, -1, seven acknowledgements do).
    const auto n = static_cast<float>(acks_in_window_);
    const float s = smoothed_acks_per_window_;
    // An average of 10 needs 21 ACKs, or 16 when in-flight bytes are under a fifth of the window.
    if ((n > 2 * std::trunc(s) && n > s + 7) ||
        (n > s + 5 && congestion_window / 5 > bytes_in_flight)) {
      state_ = kAbnormal;
      last_burst_time_ = now;
    }
  }
  if (!known) {
    smoothed_ack_interval_ = gap;
  } else if (state_ == kNormal && gap > Delta::Zero()) {
    smoothed_ack_interval_ = Scaled(c, 0.7) + Scaled(gap, 0.3);
  }
  MaybeCloseCountingWindow(now);
  last_ack_time_ = now;
}

void AbnormalNetworkDetector::MaybeCloseCountingWindow(Time now) {
  if (now - window_start_ <= kCountingWindow) return;
  if (state_ == kNormal) {
    const auto n = static_cast<float>(acks_in_window_);
    // An average of 10 and a window of 20 ACKs give 0.3 * 20 + 0.7 * 10 = 13.
    smoothed_acks_per_window_ = smoothed_acks_per_window_ < 0 ? n : 0.3f * n + 0.7f * smoothed_acks_per_window_;
  }
  acks_in_window_ = 0;
  window_start_ = now;
}

void AbnormalNetworkDetector::OnPacketSent(Time now) {
  if (!enabled_) return;
  if (window_start_.IsInitialized()) {
    MaybeCloseCountingWindow(now);
  } else {
    window_start_ = now;
  }
}

Optional<bool> AbnormalNetworkDetector::GetAbnormalLink() const {
  if (!enabled_) return std::nullopt;
  return state_ == kAbnormal;
}

Time AbnormalNetworkDetector::GetAckStuckTimeout(Time now, Time reference, uint32_t bytes_in_flight) const {
  const Delta c = smoothed_ack_interval_;
  if (bytes_in_flight == 0 || c < Delta::Zero()) return Time();
  // Averages of 3, 10 and 20 ms give waits of 50 (the floor), 90 and 170 ms (capped at 20 + 150).
  const Delta wait = std::min(std::max(c * 9, kStuckFloor), c + kLongGapMargin);
  return std::max(now + wait, reference + kStuckReferenceMargin);
}

}  // namespace quaro::kvt
