/*
 * Turns the detector's bandwidth state and the measured throughput into one bitrate. Update
 * settles whether the estimate is initialised, then ChangeBitrate lets ChangeState pick hold,
 * increase or decrease, computes the new rate and passes it through ClampBitrate, which relies on
 * the member still holding the old rate. Decreases feed a running average of throughput: its link
 * capacity sets the ordinary back-off target, and its spread decides when growth turns from
 * additive to multiplicative.
 */
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/aimd_rate_control.h"

#include <algorithm>
#include <cmath>

namespace quaro {

namespace {

constexpr int64_t kInitializationTimeMs = 5000;
constexpr int64_t kMinReduceIntervalMs = 10;
constexpr int64_t kMaxReduceIntervalMs = 200;
constexpr int kDefaultPeriodMs = 3000;
constexpr int kMinPeriodMs = 2000;
constexpr int kMaxPeriodMs = 50000;

// Casting a double outside the uint32_t range is undefined, so both ends saturate; the negated
// test also sends NaN to 0.
uint32_t ToU32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(value);
}

}  // namespace

void AimdRateControl::SetStartBitrate(int bitrate_bps) {
  current_bitrate_bps_ = static_cast<uint32_t>(std::max(bitrate_bps, 0));
  latest_estimated_throughput_bps_ = current_bitrate_bps_;
  bitrate_is_initialized_ = true;
}

void AimdRateControl::SetMinBitrate(int bitrate_bps) {
  min_configured_bitrate_bps_ = bitrate_bps;
  current_bitrate_bps_ = std::max<uint32_t>(current_bitrate_bps_, static_cast<uint32_t>(std::max(bitrate_bps, 0)));
}

void AimdRateControl::SetMaxBitrate(int bitrate_bps) {
  // Computed in 64 bits because doubling a large int would overflow. With a ceiling of 1000000, a
  // new one must exceed 2100000 to forget the region.
  if (static_cast<int64_t>(bitrate_bps) > 2 * static_cast<int64_t>(max_configured_bitrate_bps_) + 100000) {
    rate_control_region_ = RateControlRegion::kRcMaxUnknown;
  }
  max_configured_bitrate_bps_ = bitrate_bps;
  current_bitrate_bps_ = std::min(current_bitrate_bps_, MaxBitrate());
}

uint32_t AimdRateControl::MaxBitrate() const {
  // A negative maximum (the controller's "none") sets no ceiling.
  return max_configured_bitrate_bps_ < 0 ? 4294967295u : static_cast<uint32_t>(max_configured_bitrate_bps_);
}

void AimdRateControl::SetLoss(float loss) {
  loss_ = loss;
  // A clear improvement counts at once, other changes by a tenth: from 0.30, a loss of 0.10 gives
  // 0.10, but 0.25 gives 0.295.
  if (loss < smoothed_loss_ - 0.1f) {
    smoothed_loss_ = loss;
  } else {
    smoothed_loss_ = 0.1f * loss + 0.9f * smoothed_loss_;
  }
}

bool AimdRateControl::TimeToReduceFurther(int64_t now_ms, uint32_t incoming_bitrate_bps) const {
  const int64_t reduce_interval_ms = std::clamp(rtt_ms_, kMinReduceIntervalMs, kMaxReduceIntervalMs);
  // One RTT, held within 10 to 200 ms, lets the previous change show its effect; a throughput
  // below 90 % of a valid estimate cuts the wait short.
  if (now_ms - time_last_bitrate_change_ >= reduce_interval_ms) return true;
  if (ValidEstimate()) {
    const uint32_t threshold = static_cast<uint32_t>(0.9 * current_bitrate_bps_);
    return threshold > incoming_bitrate_bps;
  }
  return false;
}

bool AimdRateControl::InitialTimeToReduceFurther(int64_t now_ms) const {
  // Half the estimate stands in for the missing throughput: at 1000000, 900000 is compared with
  // 499999, so the decrease need not wait for the interval.
  return ValidEstimate() && TimeToReduceFurther(now_ms, LatestEstimate() / 2 - 1);
}

int AimdRateControl::GetExpectedBandwidthPeriodMs() const {
  if (!last_decrease_) return kDefaultPeriodMs;
  const int increase_rate = GetNearMaxIncreaseRateBps();
  // The divisor is at least 4000, so it cannot be zero. A decrease of 50000 at 8333 bps per second
  // takes about 6000 ms.
  const double period = static_cast<double>(*last_decrease_) * 1000.0 / increase_rate;
  return static_cast<int>(std::clamp(period, static_cast<double>(kMinPeriodMs), static_cast<double>(kMaxPeriodMs)));
}

int64_t AimdRateControl::GetFeedbackInterval() const {
  // Feedback of about 80-byte packets should use at most 5 % of the estimate.
  const double interval = std::trunc(640000.0 / (0.05 * current_bitrate_bps_) + 0.5);
  return static_cast<int64_t>(std::clamp(interval, 200.0, 1000.0));
}

uint32_t AimdRateControl::Update(const RateControlInput& input, int64_t now_ms) {
  if (!bitrate_is_initialized_) {
    if (time_first_throughput_estimate_ < 0) {
      if (input.estimated_throughput_bps) time_first_throughput_estimate_ = now_ms;
    } else if (now_ms - time_first_throughput_estimate_ > kInitializationTimeMs && input.estimated_throughput_bps) {
      current_bitrate_bps_ = *input.estimated_throughput_bps;
      bitrate_is_initialized_ = true;
    }
  }
  current_bitrate_bps_ = ChangeBitrate(current_bitrate_bps_, input, now_ms);
  return current_bitrate_bps_;
}

void AimdRateControl::SetEstimate(int bitrate_bps, int64_t now_ms) {
  bitrate_is_initialized_ = true;
  const uint32_t bitrate = static_cast<uint32_t>(std::max(bitrate_bps, 0));
  const uint32_t previous = current_bitrate_bps_;
  // Passing the rate as its own throughput leaves the throughput limit without effect, so just the
  // configured floor and ceiling apply.
  current_bitrate_bps_ = ClampBitrate(bitrate, bitrate);
  time_last_bitrate_change_ = now_ms;
  if (current_bitrate_bps_ < previous) time_last_bitrate_decrease_ = now_ms;
}

int AimdRateControl::GetNearMaxIncreaseRateBps() const {
  const double bits_per_frame = static_cast<double>(current_bitrate_bps_) / 30.0;
  // At 300000 bps a frame has 10000 bits and needs two packets of at most 9600 bits, averaging
  // 5000; with a 200 ms RTT the response time is 600 ms and the result 8333 bps per second.
  const double packets_per_frame = std::ceil(bits_per_frame / (8.0 * 1200.0));
  const double avg_packet_size_bits = bits_per_frame / packets_per_frame;
  const int64_t response_time_ms = in_experiment_ ? 2 * rtt_ms_ + 200 : rtt_ms_ + 100;
  const double increase_rate = avg_packet_size_bits * 1000.0 / static_cast<double>(response_time_ms);
  return static_cast<int>(std::max(4000.0, increase_rate));
}

uint32_t AimdRateControl::ChangeBitrate(uint32_t new_bitrate_bps, const RateControlInput& input, int64_t now_ms) {
  if (input.estimated_throughput_bps) latest_estimated_throughput_bps_ = *input.estimated_throughput_bps;
  const uint32_t throughput_bps = latest_estimated_throughput_bps_;
  // Before initialisation an update without overuse stops here, so the state machine does not
  // advance either.
  if (!bitrate_is_initialized_ && input.bw_state != BandwidthUsage::kBwOverusing &&
      input.bw_state != BandwidthUsage::kBwHeavyOverusing) {
    return current_bitrate_bps_;
  }
  ChangeState(input, now_ms);
  const float throughput_kbps = static_cast<float>(throughput_bps) / 1000.0f;
  // With no average (-1) this is NaN, and the comparison in the decrease case is then false,
  // leaving the average unset for the update to seed.
  const float std_max_bit_rate = std::sqrt(var_max_bitrate_kbps_ * avg_max_bitrate_kbps_);

  switch (rate_control_state_) {
    case RateControlState::kRcHold:
      break;
    case RateControlState::kRcIncrease:
      // Throughput more than three deviations above the average means that the remembered maximum
      // is out of date, so growth becomes multiplicative again.
      if (avg_max_bitrate_kbps_ >= 0 && throughput_kbps > avg_max_bitrate_kbps_ + 3 * std_max_bit_rate) {
        rate_control_region_ = RateControlRegion::kRcMaxUnknown;
        avg_max_bitrate_kbps_ = -1.0f;
      }
      if (rate_control_region_ == RateControlRegion::kRcNearMax) {
        new_bitrate_bps += AdditiveRateIncrease(now_ms, time_last_bitrate_change_);
      } else {
        new_bitrate_bps += MultiplicativeRateIncrease(now_ms, time_last_bitrate_change_, new_bitrate_bps);
      }
      time_last_bitrate_change_ = now_ms;
      break;
    case RateControlState::kRcDecrease:
    case RateControlState::kRcFastDecrease: {
      const bool fast = rate_control_state_ == RateControlState::kRcFastDecrease;
      if (fast || throughput_kbps < avg_max_bitrate_kbps_ - 3 * std_max_bit_rate) avg_max_bitrate_kbps_ = -1.0f;
      // Has to run before the target is computed, since it refreshes link_capacity_kbps_.
      UpdateMaxThroughputEstimate(throughput_kbps);
      const double beta = fast ? 0.8 : 0.9;
      const double target = fast ? 0.8 * throughput_bps : 0.9 * static_cast<double>(link_capacity_kbps_) * 1000.0;
      new_bitrate_bps = ToU32(std::trunc(target + 0.5));
      if (new_bitrate_bps > current_bitrate_bps_) {
        if (rate_control_region_ != RateControlRegion::kRcMaxUnknown) {
          new_bitrate_bps = ToU32(std::trunc(static_cast<double>(link_capacity_kbps_) * beta * 1000.0 + 0.5));
        }
        // A back-off must not raise the rate, and the subtraction for last_decrease_ would wrap if
        // it did.
        new_bitrate_bps = std::min(new_bitrate_bps, current_bitrate_bps_);
      }
      rate_control_region_ = RateControlRegion::kRcNearMax;
      if (bitrate_is_initialized_ && throughput_bps < current_bitrate_bps_) {
        last_decrease_ = current_bitrate_bps_ - new_bitrate_bps;
      }
      bitrate_is_initialized_ = true;
      rate_control_state_ = RateControlState::kRcHold;
      time_last_bitrate_change_ = now_ms;
      time_last_bitrate_decrease_ = now_ms;
      break;
    }
  }
  return ClampBitrate(new_bitrate_bps, throughput_bps);
}

uint32_t AimdRateControl::ClampBitrate(uint32_t new_bitrate_bps, uint32_t incoming_bitrate_bps) const {
  // Never rise far above the measured throughput, unless the loss explains the gap.
  const uint64_t max_bitrate_bps = static_cast<uint64_t>(1.5 * incoming_bitrate_bps) + 10000;
  // The divisor stops at 0.5, so loss can excuse at most twice the current rate. With throughput
  // 100000, current rate 150000 and no loss, 170000 is cut to 160000.
  const double loss_cap = static_cast<double>(current_bitrate_bps_) / std::max(0.5, 1.0 - static_cast<double>(loss_));
  if (new_bitrate_bps > max_bitrate_bps && new_bitrate_bps > loss_cap) {
    new_bitrate_bps = static_cast<uint32_t>(std::max<uint64_t>(current_bitrate_bps_, max_bitrate_bps));
  }
  new_bitrate_bps = std::max(new_bitrate_bps, static_cast<uint32_t>(std::max(min_configured_bitrate_bps_, 0)));
  new_bitrate_bps = std::min(new_bitrate_bps, MaxBitrate());
  return new_bitrate_bps;
}

uint32_t AimdRateControl::MultiplicativeRateIncrease(int64_t now_ms, int64_t last_ms,
                                                     uint32_t current_bitrate_bps) const {
  double alpha = static_cast<double>(1.08f) - 1.0;
  if (last_ms > -1) {
    // Growth is 8 % per second with at most one second credited: 1000000 after 500 ms gains about
    // 39230. The 5000 minimum below applies per call, however short the time.
    const double elapsed_s = static_cast<double>(std::min<int64_t>(now_ms - last_ms, 1000)) / 1000.0;
    alpha = std::pow(static_cast<double>(1.08f), elapsed_s) - 1.0;
  }
  return ToU32(std::max(current_bitrate_bps * alpha, 5000.0));
}

uint32_t AimdRateControl::AdditiveRateIncrease(int64_t now_ms, int64_t last_ms) const {
  return ToU32(static_cast<double>(now_ms - last_ms) * GetNearMaxIncreaseRateBps() / 1000.0);
}

void AimdRateControl::UpdateMaxThroughputEstimate(float estimated_throughput_kbps) {
  const float alpha = 0.05f;
  if (avg_max_bitrate_kbps_ == -1.0f) {
    avg_max_bitrate_kbps_ = estimated_throughput_kbps;
  } else {
    // Average 1000 and sample 800 give 990; the deviation is then measured from the updated
    // average, 190, and takes the variance from 0.4 to about 2.2.
    avg_max_bitrate_kbps_ = (1 - alpha) * avg_max_bitrate_kbps_ + alpha * estimated_throughput_kbps;
  }
  // Lost packets do not show in the throughput, so it is divided by the delivered share: 990 at 10
  // % smoothed loss gives 1100.
  link_capacity_kbps_ = avg_max_bitrate_kbps_ / std::max(0.5f, 1.0f - smoothed_loss_);
  // The variance is normalised by the average so that it stays in kbps.
  const float norm = std::max(avg_max_bitrate_kbps_, 1.0f);
  const float deviation = avg_max_bitrate_kbps_ - estimated_throughput_kbps;
  var_max_bitrate_kbps_ = (1 - alpha) * var_max_bitrate_kbps_ + alpha * deviation * deviation / norm;
  var_max_bitrate_kbps_ = std::clamp(var_max_bitrate_kbps_, 0.4f, 2.5f);
}

void AimdRateControl::ChangeState(const RateControlInput& input, int64_t now_ms) {
  switch (input.bw_state) {
    case BandwidthUsage::kBwNormal:
      if (rate_control_state_ == RateControlState::kRcHold) {
        // Discards the time spent in hold, which would otherwise count as elapsed time for the
        // first increase.
        time_last_bitrate_change_ = now_ms;
        rate_control_state_ = RateControlState::kRcIncrease;
      }
      break;
    case BandwidthUsage::kBwOverusing:
      rate_control_state_ = RateControlState::kRcDecrease;
      break;
    case BandwidthUsage::kBwHeavyOverusing:
      rate_control_state_ = RateControlState::kRcFastDecrease;
      break;
    case BandwidthUsage::kBwUnderusing:
      rate_control_state_ = RateControlState::kRcHold;
      break;
  }
}

}  // namespace quaro
