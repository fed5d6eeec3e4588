/*
 * Turns each round's bandwidth samples into a revised estimate and feeds it to the maximum filter
 * handed in by the caller. A sample passes through in a fixed order: low samples around
 * app-limited or abnormal periods are held back, the long-term and raw filters are updated, a
 * loss-compensated maximum is derived from them, and the main value is then floored, capped and
 * limited in growth. The order matters, since each stage reads what earlier ones stored. Early
 * congestion pulls the stored maxima down between samples.
 */
#include "kvt/core/congestion_control/bandwidth_sample_reviser.h"

#include <algorithm>

#include "kvt/base/connection_stats.h"
#include "kvt/core/congestion_control/bandwidth_arithmetic.h"
#include "kvt/network/rtt_stats.h"

namespace quaro::kvt {

namespace {

using Delta = time::Time::Delta;

// Filter lengths are in the unit of the |round| passed with each update.
constexpr uint64_t kFilterRounds = 10;
constexpr uint64_t kLongTermFilterRounds = 16;
constexpr int64_t kMinFloorBps = 50000;

// The growth factor after |elapsed_us| since the limit started; 0 when the limit has expired.
double LimitFactor(int64_t elapsed_us, bool lossy) {
  // Loss slows the growth and stretches the limit from 2 s to 3 s: at 1.2 s the factor is 1.3 with
  // loss and 1.5 without.
  if (lossy) {
    if (elapsed_us <= 999999) return 1.1;
    if (elapsed_us <= 1999999) return 1.3;
    if (elapsed_us <= 2499999) return 1.6;
    if (elapsed_us <= 3000000) return 2.0;
    return 0;
  }
  if (elapsed_us <= 999999) return 1.15;
  if (elapsed_us <= 1499999) return 1.5;
  if (elapsed_us <= 2000000) return 2.0;
  return 0;
}

}  // namespace

// Caps |candidate| at a stepped multiple of the reference seen when the growth began. With a base
// of 1 Mbps, a 3 Mbps candidate and no loss, it returns 1.15 Mbps in the first second, 1.5 Mbps
// until 1.5 s, 2 Mbps until 2 s and then the full 3 Mbps.
Bandwidth BandwidthSampleReviser::BandwidthIncreaseLimiter::IncreaseLimit(
    time::Time now, Bandwidth candidate, Bandwidth reference, bool probing, bool in_limit, float smoothed_loss,
    float loss, Delta queueing_time, Delta smoothed_queueing_time, bool application_maximum_set, bool random_loss) {
  // A falling reference ends the current growth period, so the next limited candidate starts a new
  // clock and base.
  if (reference < last_reference_) start_time_ = time::Time::Zero();
  last_reference_ = reference;
  // One short measure is enough: the limit is lifted for a long queue only when the smoothed delay
  // exceeds 300 ms and the current one 400 ms.
  const bool short_queue = smoothed_queueing_time < Delta::FromMicroseconds(300001) ||
                           queueing_time < Delta::FromMicroseconds(400001) ||
                           (application_maximum_set && random_loss);
  if (!in_limit || !(reference < candidate) || !probing || !enabled_ || !short_queue) return candidate;
  if (!start_time_.IsInitialized()) {
    // The base stays frozen for the whole period, so the factors do not compound as the reference
    // rises.
    start_time_ = now;
    base_bandwidth_ = reference;
  }
  const double factor = LimitFactor((now - start_time_).ToMicroseconds(), smoothed_loss >= 0.05f && loss > 0.05f);
  if (factor == 0) return candidate;
  return std::min(candidate, ScaleTruncated(base_bandwidth_, factor));
}

// |stats| may be null, which turns revision off. With it set, |rtt| and |sender_filter| are used
// without a null check.
BandwidthSampleReviser::BandwidthSampleReviser(const ConnectionStats* stats, const RttStats* rtt,
                                               MaxBandwidthFilter* sender_filter)
    : stats_(stats),
      rtt_(rtt),
      raw_filter_(kFilterRounds, Bandwidth::Zero(), 0),
      long_term_filter_(kLongTermFilterRounds, Bandwidth::Zero(), 0),
      result_filter_(kFilterRounds, Bandwidth::Zero(), 0),
      sender_filter_(sender_filter) {}

Bandwidth BandwidthSampleReviser::Limit(BandwidthIncreaseLimiter* limiter, time::Time now, Bandwidth candidate,
                                        Bandwidth reference, uint32_t mode) const {
  const int64_t pacing_bps = stats_->pacing_rate.ToBitsPerSecond();
  // The time to drain the queue at the pacing rate: 25000 bytes at 1 Mbps take 200 ms. Without a
  // positive rate it counts as zero, which passes as a short queue.
  const Delta queueing_time =
      pacing_bps <= 0 ? Delta::Zero()
                      : Delta::FromMicroseconds(static_cast<int64_t>(
                            static_cast<__int128>(stats_->queued_bytes) * 8 * 1000000 / pacing_bps));
  return limiter->IncreaseLimit(now, candidate, reference, mode == kProbeBw, stats_->bandwidth_limited,
                                stats_->smoothed_loss_ratio, stats_->loss_ratio.value_or(0), queueing_time,
                                stats_->smoothed_queueing_delay, application_maximum_set_,
                                stats_->current_loss_type == 2);
}

Bandwidth BandwidthSampleReviser::OnBandwidthSample(uint32_t mode, bool app_limited, Bandwidth bandwidth,
                                                    Bandwidth raw_bandwidth, Bandwidth long_term_bandwidth,
                                                    Bandwidth shaping_estimate, uint64_t round, time::Time now,
                                                    time::Time startup_entry_time) {
  // Without statistics the raw sample passes through and no filter is touched.
  if (stats_ == nullptr) return raw_bandwidth;
  const ConnectionStats& stats = *stats_;
  const bool abnormal = stats.abnormal_link && *stats.abnormal_link == 1;
  // Read before any update, so the comparisons below are against the best from before this sample.
  const Bandwidth sender_best = sender_filter_->GetBest();
  const Delta smoothed_rtt = rtt_->smoothed_rtt();
  const Delta recent_min_rtt = rtt_->recent_min_rtt();

  // Samples right after an app-limited or abnormal one are held back for a while.
  if (app_limited || abnormal) {
    // Each countdown runs down on nonzero clean samples: above 0 low samples are held back, at 0
    // the held value may be released, and at -1 normal handling resumes. The long-term one needs
    // two clean samples to reach 0, the others one.
    long_term_countdown_ = 2;
    raw_countdown_ = 1;
    main_countdown_ = 1;
  } else {
    if (!long_term_bandwidth.IsZero() && long_term_countdown_ >= 0) --long_term_countdown_;
    if (!raw_bandwidth.IsZero() && raw_countdown_ >= 0) --raw_countdown_;
    if (!bandwidth.IsZero() && main_countdown_ >= 0) --main_countdown_;
  }
  // Keeps the highest of the low samples, so that the release uses the best evidence from the
  // period.
  if (long_term_countdown_ > 0 && long_term_bandwidth < long_term_filter_.GetBest()) {
    long_term_held_back_ = std::max(long_term_held_back_, long_term_bandwidth);
  }
  if (raw_countdown_ > 0 && raw_bandwidth < raw_filter_.GetBest()) {
    raw_held_back_ = std::max(raw_held_back_, raw_bandwidth);
  }
  if (main_countdown_ > 0 && bandwidth < sender_best) main_held_back_ = std::max(main_held_back_, bandwidth);

  if (!long_term_bandwidth.IsZero()) {
    const Bandwidth best = long_term_filter_.GetBest();
    if (long_term_countdown_ > 0) {
      // During the countdown only a sample that reaches the best gets in, and on an abnormal link
      // it merely renews that best instead of raising it.
      if (long_term_bandwidth >= best) long_term_filter_.Update(abnormal ? best : long_term_bandwidth, round);
    } else {
      long_term_filter_.Update(long_term_bandwidth, round);
      if (long_term_filter_.GetBest() < long_term_held_back_) long_term_filter_.Reset(long_term_held_back_, round);
    }
  }

  // Makes up for policed loss: a fraction of 0.2 gives 1.25. The cap of 10 takes hold from 0.9
  // upward.
  const float loss_multiplier =
      stats.traffic_policing_detected ? std::min(1.0f / (1.0f - stats.policing_loss_fraction), 10.0f) : 1.0f;

  if (!raw_bandwidth.IsZero()) {
    const Bandwidth raw_best = raw_filter_.GetBest();
    // A candidate left at zero means that this sample does not touch the raw filter.
    Bandwidth candidate;
    if (raw_countdown_ == 0 && raw_held_back_ > raw_bandwidth) {
      candidate = raw_held_back_;
    } else if (abnormal && raw_bandwidth >= raw_best) {
      candidate = raw_best;
    } else if (app_limited && raw_bandwidth < raw_best) {
      // An app-limited sample says little about capacity, so the old best is renewed instead, but
      // only while the round trip is within 100 ms of its recent minimum.
      if (smoothed_rtt < recent_min_rtt + Delta::FromMilliseconds(100)) candidate = raw_best;
    } else if (!(raw_countdown_ > 0 && raw_bandwidth < raw_best)) {
      candidate = raw_bandwidth;
    }
    if (!candidate.IsZero()) {
      if (stats.loss_ratio) candidate = Limit(&raw_limiter_, now, candidate, raw_best, mode);
      const Bandwidth long_term_best = long_term_filter_.GetBest();
      if (mode != kStartup && !long_term_best.IsZero()) {
        // Past startup the raw value may exceed the long-term best by 10% at most: 2 Mbps allows
        // 2.2 Mbps.
        candidate = std::min(candidate, ScaleTruncated(long_term_best, 1.1));
      }
      raw_filter_.Update(candidate, round);
    }
    if (!raw_filter_.GetBest().IsZero()) {
      const float loss = stats.smoothed_loss_ratio;
      const float k = stats.current_loss_type == 1 ? loss_multiplier : 1.0f / (1.0f - loss);
      // A finite shaping estimate replaces the raw best and gets 10% headroom: 1 Mbps with k =
      // 1.25 gives about 1.375 Mbps.
      loss_compensated_maximum_ = shaping_estimate.IsInfinite()
                                      ? ScaleTruncated(raw_filter_.GetBest(), k)
                                      : ScaleTruncated(shaping_estimate, static_cast<double>(k) * 1.1);
    }
  }

  const Bandwidth scaled = ScaleTruncated(bandwidth, loss_multiplier);
  Bandwidth value;
  if (main_countdown_ == 0 && scaled < main_held_back_) {
    value = main_held_back_;
  } else if (mode != kStartup && sender_best < scaled && abnormal) {
    // Zero discards the sample: an abnormal link must not raise the estimate past startup.
    value = Bandwidth::Zero();
  } else if (app_limited && scaled < sender_best) {
    if (smoothed_rtt < recent_min_rtt + Delta::FromMilliseconds(80)) value = sender_best;
  } else {
    value = scaled;
  }

  Bandwidth result;
  if (!value.IsZero()) {
    // A configured floor counts only if it is finite and above 50 kbps; otherwise 50 kbps applies.
    // The caps below come later and can go under it.
    const Bandwidth floor = floor_bandwidth_.ToBitsPerSecond() >= 50001 && !floor_bandwidth_.IsInfinite()
                                ? floor_bandwidth_
                                : Bandwidth::FromBitsPerSecond(kMinFloorBps);
    result = std::max(value, floor);

    const bool past_startup = (startup_entry_time.IsInitialized() && now - startup_entry_time > Delta::FromMicroseconds(3200000)) ||
                              stats.current_loss_type == 2;
    if (past_startup && mode != kStartup && loss_cap_enabled_) {
      // Under these signs of a real bottleneck the compensated maximum is a hard cap.
      if ((stats.smoothed_loss_ratio > 0.05f && stats.bandwidth_limited) || stats.traffic_policing_detected ||
          !shaping_estimate.IsInfinite()) {
        result = std::min(result, loss_compensated_maximum_);
      }
      if (!loss_compensated_maximum_.IsZero() && !loss_compensated_maximum_.IsInfinite()) {
        const Bandwidth cap = ScaleTruncated(loss_compensated_maximum_, 1.35);
        // The looser cap, 2.7 Mbps for a maximum of 2 Mbps, lapses once the estimate has not been
        // near or below the maximum for 6 s, unless it is set to apply always.
        if (cap < result && (now - last_below_cap_time_ < Delta::FromSeconds(6) || always_cap_)) {
          result = app_limited ? std::max(cap, sender_best) : cap;
        }
      }
    }
    // Uses its own limiter because the reference differs from the raw stage's, and a limiter keeps
    // its clock and base per reference.
    if (stats.loss_ratio) result = Limit(&result_limiter_, now, result, sender_best, mode);
  }

  // Must follow the stages above, which read the held values at countdown 0.
  if (long_term_countdown_ == 0) long_term_held_back_ = Bandwidth::Zero();
  if (raw_countdown_ == 0) raw_held_back_ = Bandwidth::Zero();
  if (main_countdown_ == 0) main_held_back_ = Bandwidth::Zero();
  if ((mode == kProbeBw || mode == kProbeRtt) && !loss_compensated_maximum_.IsInfinite() &&
      std::max(result, sender_best) < ScaleTruncated(loss_compensated_maximum_, 1.1)) {
    last_below_cap_time_ = now;
  }

  // Strong loss or jitter lets a result below the current best into the sender filter too.
  const bool force = stats.loss_accumulated_delay_ms > 15 ||
                     (stats.loss_ratio && *stats.loss_ratio >= 0.05f && stats.latest_loss_type == 1) ||
                     (stats.uplink_jitter.p95 && *stats.uplink_jitter.p95 > 20);
  if (result.IsZero()) return result;
  result_filter_.Update(result, round);
  // A lower result is still returned to the caller, but only the result filter records it.
  if (!force && result < sender_best) return result;
  sender_filter_->Update(result, round);
  // Realigns the sender filter when it lags by more than 100 kbps: 2.5 Mbps against 2.3 Mbps
  // triggers the reset.
  if (result_filter_.GetBest().ToBitsPerSecond() - sender_filter_->GetBest().ToBitsPerSecond() > 100000) {
    sender_filter_->Reset(result_filter_.GetBest(), round);
  }
  return result;
}

// The result filter is reset whatever it held, since an old peak there could be copied back into
// the sender filter by a later sample. The raw and long-term filters are only lowered, never
// raised, and the sender filter is left to the caller.
void BandwidthSampleReviser::OnEarlyCongestionDetected(Bandwidth bandwidth, uint64_t round) {
  result_filter_.Reset(bandwidth, round);
  if (raw_filter_.GetBest() > bandwidth) raw_filter_.Reset(bandwidth, round);
  if (long_term_filter_.GetBest() > bandwidth) long_term_filter_.Reset(bandwidth, round);
}

}  // namespace quaro::kvt
