/*
 * Turns the delta measured for an ACK into an RTT sample and updates the lifetime minimum, the
 * recent minimum, the latest value and the smoothed averages from it. A stored RTT of zero means
 * no sample yet, so the first sample seeds the values instead of being averaged in. The recent
 * minimum keeps a best sample and two newer fallbacks that move up when it ages out.
 */
#include "kvt/network/rtt_stats.h"

#include <algorithm>
#include <cstdlib>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;

namespace {

// The smoothing factors; the averages are kept in single precision and truncated to whole µs.
constexpr float kAlpha = 0.125f;
constexpr float kOneMinusAlpha = 1 - kAlpha;
constexpr float kBeta = 0.25f;
constexpr float kOneMinusBeta = 1 - kBeta;

RttStats::Delta TruncatedMicroseconds(float us) { return RttStats::Delta::FromMicroseconds(static_cast<int64_t>(us)); }

}  // namespace

bool RttStats::UpdateRtt(Delta send_delta, Delta ack_delay, Time now) {
  if (send_delta <= Delta::Zero() || send_delta.IsInfinite()) {
    KVT_LOG(logging::kVerbose) << "Ignoring measured send_delta, because it's is "
                               << "either infinite, zero, or negative.  send_delta = " << send_delta;
    return false;
  }
  last_update_time_ = now;
  // An ack delay as large as the whole delta cannot be right; the raw delta is kept then.
  const Delta sample = send_delta > ack_delay ? send_delta - ack_delay : send_delta;
  if (min_rtt_.IsZero() || sample < min_rtt_) min_rtt_ = sample;
  UpdateRecentMinRtt(sample, now);
  latest_rtt_ = sample;
  if (smoothed_rtt_.IsZero()) {
    smoothed_rtt_ = sample;
    // The integer division comes first, so the starting deviation is half the sample cut to whole
    // milliseconds: 45678 µs gives 22000 µs, and anything under 2 ms gives 0.
    mean_deviation_ = Delta::FromMicroseconds(sample.ToMicroseconds() / 2000 * 1000);
    return true;
  }
  const auto smoothed_us = static_cast<float>(smoothed_rtt_.ToMicroseconds());
  const auto sample_us = static_cast<float>(sample.ToMicroseconds());
  const auto deviation_us = static_cast<float>(mean_deviation_.ToMicroseconds());
  // With 100 ms smoothed, 10 ms deviation and a 140 ms sample, the deviation becomes 10 + 7.5 =
  // 17.5 ms and the smoothed RTT 17.5 + 87.5 = 105 ms.
  mean_deviation_ = TruncatedMicroseconds(kBeta * std::abs(smoothed_us - sample_us) + kOneMinusBeta * deviation_us);
  smoothed_rtt_ = TruncatedMicroseconds(kAlpha * sample_us + kOneMinusAlpha * smoothed_us);
  return true;
}

void RttStats::UpdateRecentMinRtt(Delta sample, Time now) {
  const RttSample fresh{sample, now};
  if (num_samples_for_new_min_rtt_ > 0) {
    --num_samples_for_new_min_rtt_;
    if (new_min_rtt_.rtt.IsZero() || new_min_rtt_.rtt >= sample) new_min_rtt_ = fresh;
    if (num_samples_for_new_min_rtt_ == 0) {
      // Only the last requested sample installs the collected minimum, in all three stages and
      // even if it is higher than the old one.
      recent_min_rtt_ = half_window_rtt_ = quarter_window_rtt_ = new_min_rtt_;
    }
  }

  // A sample equal to a stored minimum replaces it: the newer time wins.
  if (recent_min_rtt_.rtt.IsZero() || recent_min_rtt_.rtt >= sample) {
    recent_min_rtt_ = half_window_rtt_ = quarter_window_rtt_ = fresh;
  } else if (half_window_rtt_.rtt >= sample) {
    half_window_rtt_ = quarter_window_rtt_ = fresh;
  } else if (quarter_window_rtt_.rtt >= sample) {
    quarter_window_rtt_ = fresh;
  }

  // An expired stage takes over the next newer one, and the fresh sample fills the last place. At
  // most one of these branches runs per sample.
  if (recent_min_rtt_.time < now - recent_min_rtt_window_) {
    recent_min_rtt_ = half_window_rtt_;
    half_window_rtt_ = quarter_window_rtt_;
    quarter_window_rtt_ = fresh;
  } else if (half_window_rtt_.time < now - half_window_) {
    half_window_rtt_ = quarter_window_rtt_;
    quarter_window_rtt_ = fresh;
  } else if (quarter_window_rtt_.time < now - quarter_window_) {
    quarter_window_rtt_ = fresh;
  }
}

void RttStats::SampleNewRecentMinRtt(uint32_t num_samples) {
  num_samples_for_new_min_rtt_ = num_samples;
  new_min_rtt_ = RttSample();
}

void RttStats::ExpireSmoothedMetrics() {
  // Must be read before the smoothed RTT is raised. With 100 ms smoothed and 140 ms latest, the
  // deviation becomes at least 40 ms and the smoothed RTT 140 ms.
  const int64_t gap_ms = (smoothed_rtt_ - latest_rtt_).ToMilliseconds();
  mean_deviation_ = std::max(mean_deviation_, Delta::FromMilliseconds(std::abs(gap_ms)));
  smoothed_rtt_ = std::max(smoothed_rtt_, latest_rtt_);
}

void RttStats::set_initial_rtt(Delta rtt) {
  if (rtt <= Delta::Zero()) {
    KVT_LOG(logging::kWarning) << "Attempt to set initial rtt to <= 0.";
    return;
  }
  initial_rtt_ = rtt;
}

}  // namespace quaro::kvt
