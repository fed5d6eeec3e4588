/*
 * Turns loss reports, round-trip times and outside bandwidth caps into one target rate. Loss
 * counts accumulate until 20 expected packets are in, then give a loss fraction and a running
 * average, which UpdateEstimate compares to raise, hold or cut the rate. Each candidate rate
 * passes through CapBitrateToThresholds before it is stored. UpdateMinHistory has to run before
 * the raise step, which reads the front of the history it fills.
 */
#include "kvt/core/cc_algorithm/congestion_controller/send_side_bandwidth_estimation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quaro {

namespace {

constexpr TimeDelta kBweIncreaseInterval = TimeDelta::Millis(1000);
constexpr TimeDelta kBweDecreaseInterval = TimeDelta::Millis(300);
constexpr TimeDelta kStartPhase = TimeDelta::Millis(4000);
constexpr int kLimitNumPackets = 20;
// A report older than 1.2 feedback intervals of 5 s no longer moves the estimate.
constexpr TimeDelta kMaxReportAge = TimeDelta::Millis(6000);
constexpr int64_t kDefaultMaxBitrateBps = 1000000000;
constexpr int64_t kMinConfiguredBitrateBps = 10000;
constexpr size_t kLossHistorySize = 16;
constexpr size_t kLossHistoryKeptOnJump = 4;
constexpr float kLossJump = 0.15f;

}  // namespace

void SendSideBandwidthEstimation::SetBitrates(std::optional<DataRate> send_bitrate, DataRate min_bitrate,
                                              DataRate max_bitrate, Timestamp at_time) {
  SetMinMaxBitrate(min_bitrate, max_bitrate);
  if (send_bitrate) SetSendBitrate(*send_bitrate, at_time);
}

void SendSideBandwidthEstimation::SetSendBitrate(DataRate bitrate, Timestamp at_time) {
  // Zero switches the delay-based cap off; left in place, the old estimate would hold down the new
  // rate. The receiver's cap still applies.
  delay_based_bitrate_ = DataRate::Zero();
  CapBitrateToThresholds(at_time, bitrate);
  min_bitrate_history_.clear();
}

void SendSideBandwidthEstimation::SetMinMaxBitrate(DataRate min_bitrate, DataRate max_bitrate) {
  // Compared before the old ceiling is overwritten: going above twice that ceiling plus 100 kbps,
  // say from 1 Mbps to over 2.1 Mbps, reopens the start phase. The 128-bit arithmetic keeps the
  // doubling from overflowing.
  if (static_cast<__int128>(max_bitrate.bps()) > static_cast<__int128>(max_bitrate_configured_.bps()) * 2 + 100000) {
    first_report_time_ = Timestamp::MinusInfinity();
  }
  min_bitrate_configured_ = min_bitrate.bps() <= kMinConfiguredBitrateBps
                                ? DataRate::BitsPerSec(kMinConfiguredBitrateBps)
                                : min_bitrate;
  if (max_bitrate.bps() > 0 && max_bitrate.IsFinite()) {
    max_bitrate_configured_ = std::max(min_bitrate_configured_, max_bitrate);
  } else {
    max_bitrate_configured_ = DataRate::BitsPerSec(kDefaultMaxBitrateBps);
  }
}

void SendSideBandwidthEstimation::CurrentEstimate(int* bitrate, uint8_t* fraction_loss, int64_t* rtt_ms) const {
  *bitrate = static_cast<int>(std::min<int64_t>(current_bitrate_.bps(), std::numeric_limits<int32_t>::max()));
  *fraction_loss = last_fraction_loss_;
  *rtt_ms = last_round_trip_time_.RoundedMs();
}

void SendSideBandwidthEstimation::UpdateReceiverEstimate(Timestamp at_time, DataRate bandwidth) {
  bwe_incoming_ = bandwidth;
  CapBitrateToThresholds(at_time, current_bitrate_);
}

void SendSideBandwidthEstimation::UpdateDelayBasedEstimate(Timestamp at_time, DataRate bitrate) {
  delay_based_bitrate_ = bitrate;
  CapBitrateToThresholds(at_time, current_bitrate_);
}

void SendSideBandwidthEstimation::UpdateReceiverBlock(uint8_t fraction_lost, TimeDelta rtt, int number_of_packets,
                                                      Timestamp at_time) {
  // Rounds the fraction back to a packet count: 26 over 50 packets gives (1300 + 128) / 256 = 5.
  // The loss step runs before UpdateRtt, so a cut is timed with the previous round trip.
  const int packets_lost = (static_cast<int>(fraction_lost) * number_of_packets + 128) / 256;
  UpdatePacketsLost(packets_lost, number_of_packets, at_time);
  UpdateRtt(rtt, at_time);
}

void SendSideBandwidthEstimation::UpdatePacketsLost(int packets_lost, int number_of_packets, Timestamp at_time) {
  last_loss_feedback_ = at_time;
  if (first_report_time_.IsInfinite()) first_report_time_ = at_time;
  if (number_of_packets <= 0) return;

  lost_packets_since_last_loss_update_ += packets_lost;
  expected_packets_since_last_loss_update_ += number_of_packets;
  // Too few packets give too coarse a fraction: keep accumulating.
  if (expected_packets_since_last_loss_update_ < kLimitNumPackets) return;

  has_decreased_since_last_fraction_loss_ = false;
  const int64_t lost_q8 = static_cast<int64_t>(lost_packets_since_last_loss_update_) * 256;
  const int64_t expected = expected_packets_since_last_loss_update_;
  // Full loss would give 256, which does not fit a byte, hence the cap at 255; 3 lost of 40 give
  // 768 / 40 = 19, about 7 %.
  last_fraction_loss_ = static_cast<uint8_t>(std::min<int64_t>(lost_q8 / expected, 255));

  const float fraction = static_cast<float>(last_fraction_loss_) / 256.0f;
  if (loss_history_.size() == kLossHistorySize) loss_history_.pop_front();
  loss_history_.push_back(fraction);
  float sum = 0;
  for (float loss : loss_history_) sum += loss;
  // The average includes the newest fraction, so a first report shows no excess loss. The trimming
  // below only affects the next average.
  average_loss_ = sum / static_cast<float>(loss_history_.size());
  if (std::fabs(fraction - average_loss_) > kLossJump) {
    // The loss level jumped: the older history no longer describes the path.
    while (loss_history_.size() > kLossHistoryKeptOnJump) loss_history_.pop_front();
  }

  lost_packets_since_last_loss_update_ = 0;
  expected_packets_since_last_loss_update_ = 0;
  last_loss_packet_report_ = at_time;
  UpdateEstimate(at_time);
}

void SendSideBandwidthEstimation::UpdateRtt(TimeDelta rtt, Timestamp /*at_time*/) {
  if (rtt > TimeDelta::Zero()) last_round_trip_time_ = rtt;
}

void SendSideBandwidthEstimation::UpdatePropagationRtt(Timestamp at_time, TimeDelta rtt) {
  last_propagation_rtt_update_ = at_time;
  last_propagation_rtt_ = rtt;
}

void SendSideBandwidthEstimation::UpdateEstimate(Timestamp at_time) {
  DataRate new_bitrate = current_bitrate_;
  // Time since the last propagation measurement counts as delay, so a silent path backs off like a
  // slow one. With the default infinite limit this branch is not taken.
  if ((at_time - last_propagation_rtt_update_) + last_propagation_rtt_ > rtt_backoff_.rtt_limit) {
    if (at_time - time_last_decrease_ >= rtt_backoff_.drop_interval) {
      time_last_decrease_ = at_time;
      new_bitrate = DataRate::BitsPerSec(
          static_cast<int64_t>(std::round(static_cast<double>(current_bitrate_.bps()) * rtt_backoff_.drop_fraction)));
    }
    CapBitrateToThresholds(at_time, new_bitrate);
    return;
  }

  if (last_fraction_loss_ == 0 && IsInStartPhase(at_time)) {
    // Without loss, the start phase jumps straight to the highest known rate: at 300 kbps with a
    // delay-based 800 and a receiver's 500, the candidate is 800 and the cap makes it 500.
    new_bitrate = std::max({current_bitrate_, bwe_incoming_, delay_based_bitrate_});
    if (new_bitrate != current_bitrate_) {
      min_bitrate_history_.clear();
      min_bitrate_history_.emplace_back(at_time, current_bitrate_);
      CapBitrateToThresholds(at_time, new_bitrate);
      return;
    }
  }
  UpdateMinHistory(at_time);
  if (last_loss_packet_report_.IsInfinite()) {
    CapBitrateToThresholds(at_time, current_bitrate_);
    return;
  }
  if (at_time - last_loss_packet_report_ < kMaxReportAge) {
    const float loss = static_cast<float>(last_fraction_loss_) / 256.0f;
    // Loss is judged against its own average: after fifteen zero fractions, one of 64 / 256 gives
    // an average of 0.016 and an excess of 0.234, enough for a cut. Steady loss shows no excess.
    const float excess_loss = loss - average_loss_;
    if (current_bitrate_ < bitrate_threshold_ || excess_loss <= low_loss_threshold_) {
      // Low loss: 8 % above the smallest rate of the last second, plus 1 kbps so that a low rate
      // still moves.
      const double raised = static_cast<double>(min_bitrate_history_.front().second.bps()) * 1.08 + 0.5;
      // A smallest rate of 300 kbps gives 325 kbps. Further calls within the second start from the
      // same minimum, so the growth does not compound.
      new_bitrate = DataRate::BitsPerSec(static_cast<int64_t>(std::trunc(raised)) + 1000);
    } else if (current_bitrate_ > bitrate_threshold_ && excess_loss > high_loss_threshold_ &&
               !has_decreased_since_last_fraction_loss_ &&
               at_time - time_last_decrease_ >= kBweDecreaseInterval + last_round_trip_time_) {
      time_last_decrease_ = at_time;
      // The cut is half the loss fraction: 800 kbps with a fraction of 64 becomes 800 x 448 / 512
      // = 700 kbps. The flag then blocks another cut until a new fraction is computed.
      new_bitrate = DataRate::BitsPerSec(current_bitrate_.bps() * (512 - last_fraction_loss_) / 512);
      has_decreased_since_last_fraction_loss_ = true;
    }
  }
  CapBitrateToThresholds(at_time, new_bitrate);
}

bool SendSideBandwidthEstimation::IsInStartPhase(Timestamp at_time) const {
  return first_report_time_.IsInfinite() || at_time - first_report_time_ < kStartPhase;
}

void SendSideBandwidthEstimation::UpdateMinHistory(Timestamp at_time) {
  // The front ends up as the smallest rate of the last second.
  while (!min_bitrate_history_.empty() &&
         at_time - min_bitrate_history_.front().first + TimeDelta::Millis(1) > kBweIncreaseInterval) {
    min_bitrate_history_.pop_front();
  }
  // Entries no smaller than the current rate can no longer become the minimum. Dropping them keeps
  // the rates rising from front to back: 300 and 320 followed by 310 leave 300 and 310. The append
  // below guarantees a front entry.
  while (!min_bitrate_history_.empty() && current_bitrate_ <= min_bitrate_history_.back().second) {
    min_bitrate_history_.pop_back();
  }
  min_bitrate_history_.emplace_back(at_time, current_bitrate_);
}

void SendSideBandwidthEstimation::CapBitrateToThresholds(Timestamp /*at_time*/, DataRate bitrate) {
  if (bwe_incoming_ > DataRate::Zero() && bitrate > bwe_incoming_) bitrate = bwe_incoming_;
  if (delay_based_bitrate_ > DataRate::Zero() && bitrate > delay_based_bitrate_) bitrate = delay_based_bitrate_;
  if (bitrate > max_bitrate_configured_) bitrate = max_bitrate_configured_;
  // The floor is applied last, so it wins over a lower receiver or delay-based cap.
  if (bitrate < min_bitrate_configured_) bitrate = min_bitrate_configured_;
  current_bitrate_ = bitrate;
}

}  // namespace quaro
