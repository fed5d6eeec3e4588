/*
 * Runs each feedback batch through a chain: packet times become deltas in InterArrival, the deltas
 * drive the trendline detector, and the detector's state plus the acknowledged bitrate drive the
 * AIMD rate control. The whole batch is read before the rate moves, so one call yields at most one
 * new target. Non-empty batches without any send time are counted instead, and the fifth in a row
 * halves the estimate.
 */
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/delay_based_bwe.h"

namespace quaro {

namespace {

constexpr int64_t kStreamTimeOutMs = 2000;
constexpr int32_t kTimestampGroupLengthMs = 5;
constexpr int kMaxConsecutiveFailedLookups = 5;

}  // namespace

// The detector must exist from the start because its state is read before the first packet is
// handled, whereas inter_arrival_ is built during packet handling.
DelayBasedBwe::DelayBasedBwe() {
  // Built in the body: the three settings it takes are declared after the detector, so they hold
  // their values only once the initializers have run.
  delay_detector_ = std::make_unique<TrendlineEstimator>(trendline_window_size_, trendline_smoothing_coeff_,
                                                         trendline_threshold_gain_);
}

DelayBasedBwe::Result DelayBasedBwe::IncomingPacketFeedbackVector(
    const std::vector<PacketFeedback>& packet_feedback_vector, std::optional<uint32_t> acked_bitrate_bps,
    int64_t at_time_ms) {
  if (packet_feedback_vector.empty()) return Result();
  BandwidthUsage prev_state = delay_detector_->State();
  bool delayed_feedback = true;
  bool recovered_from_overuse = false;
  for (const PacketFeedback& feedback : packet_feedback_vector) {
    if (feedback.send_time_ms < 0) continue;
    delayed_feedback = false;
    IncomingPacketFeedback(feedback, at_time_ms);
    // Checked after each packet, since a recovery in mid-batch might not show in the final state
    // alone.
    if (prev_state == BandwidthUsage::kBwUnderusing && delay_detector_->State() == BandwidthUsage::kBwNormal) {
      recovered_from_overuse = true;
    }
    prev_state = delay_detector_->State();
  }
  if (delayed_feedback) {
    ++consecutive_delayed_feedbacks_;
    if (consecutive_delayed_feedbacks_ >= kMaxConsecutiveFailedLookups) {
      // Five more such batches are needed before the next halving.
      consecutive_delayed_feedbacks_ = 0;
      return OnLongFeedbackDelay(packet_feedback_vector.back().arrival_time_ms);
    }
    return Result();
  }
  consecutive_delayed_feedbacks_ = 0;
  return MaybeUpdateEstimate(acked_bitrate_bps, recovered_from_overuse, at_time_ms);
}

void DelayBasedBwe::IncomingPacketFeedback(const PacketFeedback& packet_feedback, int64_t at_time_ms) {
  // After more than 2000 ms of silence the old deltas and trend no longer describe the path, so
  // both objects start afresh, while rate_control_ keeps its estimate.
  if (last_seen_packet_ms_ == -1 || at_time_ms - last_seen_packet_ms_ > kStreamTimeOutMs) {
    inter_arrival_ = std::make_unique<InterArrival>(kTimestampGroupLengthMs, true);
    delay_detector_ = std::make_unique<TrendlineEstimator>(trendline_window_size_, trendline_smoothing_coeff_,
                                                           trendline_threshold_gain_);
  }
  last_seen_packet_ms_ = at_time_ms;

  int64_t send_delta_ms = 0;
  int64_t arrival_delta_ms = 0;
  int size_delta = 0;
  // On false the packet yields no deltas and the detector is not updated.
  if (inter_arrival_->ComputeDeltas(packet_feedback.send_time_ms, packet_feedback.arrival_time_ms, at_time_ms,
                                    packet_feedback.payload_size, &send_delta_ms, &arrival_delta_ms, &size_delta)) {
    delay_detector_->Update(static_cast<double>(arrival_delta_ms), static_cast<double>(send_delta_ms),
                            packet_feedback.arrival_time_ms);
  }
}

DelayBasedBwe::Result DelayBasedBwe::OnLongFeedbackDelay(int64_t arrival_time_ms) {
  // Feedback that keeps arriving without send information means the path lost track of its
  // packets: halve the estimate.
  rate_control_.SetEstimate(static_cast<int>(rate_control_.LatestEstimate() / 2), arrival_time_ms);
  Result result;
  result.updated = true;
  result.target_bitrate_bps = rate_control_.LatestEstimate();
  return result;
}

DelayBasedBwe::Result DelayBasedBwe::MaybeUpdateEstimate(std::optional<uint32_t> acked_bitrate_bps,
                                                         bool recovered_from_overuse, int64_t at_time_ms) {
  Result result;
  const BandwidthUsage state = delay_detector_->State();
  if (state == BandwidthUsage::kBwOverusing || state == BandwidthUsage::kBwHeavyOverusing) {
    if (acked_bitrate_bps) {
      // Too soon after the last change, nothing is passed on: the rate control does not even enter
      // its decrease state, and the result stays not updated.
      if (rate_control_.TimeToReduceFurther(at_time_ms, *acked_bitrate_bps)) {
        result.updated = UpdateEstimate(at_time_ms, acked_bitrate_bps, &result.target_bitrate_bps);
      }
    } else if (rate_control_.ValidEstimate() && rate_control_.InitialTimeToReduceFurther(at_time_ms)) {
      // Overuse before any throughput is known: halve the estimate.
      rate_control_.SetEstimate(static_cast<int>(rate_control_.LatestEstimate() / 2), at_time_ms);
      result.updated = true;
      result.target_bitrate_bps = rate_control_.LatestEstimate();
    }
  } else {
    // Also runs without an acknowledged bitrate; the rate control then falls back on the
    // throughput it stored last.
    result.updated = UpdateEstimate(at_time_ms, acked_bitrate_bps, &result.target_bitrate_bps);
    result.recovered_from_overuse = recovered_from_overuse;
  }
  return result;
}

bool DelayBasedBwe::UpdateEstimate(int64_t now_ms, std::optional<uint32_t> acked_bitrate_bps,
                                   uint32_t* target_bitrate_bps) {
  const RateControlInput input(delay_detector_->State(), acked_bitrate_bps);
  *target_bitrate_bps = rate_control_.Update(input, now_ms);
  // Tells whether the estimate is initialised, not whether it moved: a hold can still report an
  // update with the same target.
  return rate_control_.ValidEstimate();
}

bool DelayBasedBwe::LatestEstimate(std::vector<uint32_t>* ssrcs, uint32_t* bitrate_bps) const {
  // On false both outputs stay untouched; on success the list becomes the single entry 0.
  if (!rate_control_.ValidEstimate()) return false;
  *ssrcs = {0};
  *bitrate_bps = rate_control_.LatestEstimate();
  return true;
}

}  // namespace quaro
