/*
 * Turns transport feedback, process ticks and configuration changes into target rate, pacing and
 * congestion window updates. The data of an acknowledgement runs through RTT and loss bookkeeping
 * and the throughput estimator into the delay-based estimator, whose result goes to the send-side
 * estimator, the holder of the final estimate. MaybeTriggerOnNetworkChanged publishes that
 * estimate when it differs from the last one and refreshes last_target_rate_, from which pacing
 * and the window are computed. The configuration given at construction waits for the first process
 * interval, and constraints arriving earlier overwrite the waiting ones.
 */
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/goog_cc_network_control.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quaro {

namespace {

// ClampBitrates lifts a lower or missing minimum to this value, so neither estimator is given a
// minimum under 10 kbps.
constexpr int64_t kMinBitrateBps = 10000;
// Both the mean RTT and the minimum RTT behind the congestion window are taken over this many
// samples, so an old low RTT stops counting once 32 newer ones have come in.
constexpr size_t kMaxFeedbackRtts = 32;
// A mean RTT that makes the rate control's response time (RTT + 100 ms, or twice that) zero, which
// no rate can be divided by; it is passed on one millisecond larger.
constexpr int64_t kRttWithoutResponseTimeMs = -100;
constexpr double kDefaultPacingFactor = 2.5;
// Keeps the window open when the target rate is zero or very low.
constexpr int64_t kMinCongestionWindowBytes = 3000;
// With fewer packets the loss fraction is too coarse for the delay-based estimator: among 20
// packets a single loss already reads as 5%.
constexpr int kMinExpectedPacketsForDelayLoss = 21;
constexpr TimeDelta kLossUpdateInterval = TimeDelta::Millis(1000);

// Rounds half up for times from zero on: 1499 us gives 1 ms, 1500 us gives 2 ms.
int64_t RoundedMs(int64_t us) { return (us + 500) / 1000; }

}  // namespace

// Only the floor is set on an estimator here; the limits in |config| follow with the first
// OnProcessInterval. last_target_rate_ begins at the configured starting rate, so pacing has a
// base before any estimate is published.
GoogCcNetworkController::GoogCcNetworkController(NetworkControllerConfig config, bool feedback_only)
    : packet_feedback_only_(feedback_only),
      bandwidth_estimation_(std::make_unique<SendSideBandwidthEstimation>()),
      delay_based_bwe_(std::make_unique<DelayBasedBwe>()),
      acknowledged_bitrate_estimator_(std::make_unique<AcknowledgedBitrateEstimator>()),
      initial_config_(config),
      last_target_rate_(config.constraints.starting_rate.value_or(DataRate::Zero())),
      pacing_factor_(config.stream_based_config.pacing_factor.value_or(kDefaultPacingFactor)),
      min_pacing_rate_(config.stream_based_config.min_pacing_rate.value_or(DataRate::Zero())),
      max_padding_rate_(config.stream_based_config.max_padding_rate.value_or(DataRate::Zero())) {
  delay_based_bwe_->SetMinBitrate(static_cast<int>(kMinBitrateBps));
}

NetworkControlUpdate GoogCcNetworkController::OnNetworkAvailability(NetworkAvailability /*msg*/) {
  return NetworkControlUpdate();
}

// What was learned on the old route does not hold for the new one, so all three estimators are
// rebuilt and then given the new constraints.
NetworkControlUpdate GoogCcNetworkController::OnNetworkRouteChange(NetworkRouteChange msg) {
  const TargetRateConstraints& constraints = msg.constraints;
  // An absent or infinite minimum becomes 0, which ClampBitrates lifts to the floor; an absent or
  // infinite maximum or start becomes -1, which it leaves alone.
  int64_t min_bitrate_bps =
      constraints.min_data_rate && constraints.min_data_rate->IsFinite() ? constraints.min_data_rate->bps() : 0;
  int64_t max_bitrate_bps =
      constraints.max_data_rate && constraints.max_data_rate->IsFinite() ? constraints.max_data_rate->bps() : -1;
  int64_t start_bitrate_bps =
      constraints.starting_rate && constraints.starting_rate->IsFinite() ? constraints.starting_rate->bps() : -1;
  ClampBitrates(&start_bitrate_bps, &min_bitrate_bps, &max_bitrate_bps);

  bandwidth_estimation_ = std::make_unique<SendSideBandwidthEstimation>();
  bandwidth_estimation_->SetBitrates(constraints.starting_rate, DataRate::BitsPerSec(min_bitrate_bps),
                                     constraints.max_data_rate.value_or(DataRate::PlusInfinity()), msg.at_time);
  delay_based_bwe_ = std::make_unique<DelayBasedBwe>();
  acknowledged_bitrate_estimator_ = std::make_unique<AcknowledgedBitrateEstimator>();
  delay_based_bwe_->SetMinBitrate(static_cast<int>(min_bitrate_bps));
  delay_based_bwe_->SetMaxBitrate(static_cast<int>(max_bitrate_bps));
  delay_based_bwe_->SetStartBitrate(static_cast<int>(start_bitrate_bps));

  NetworkControlUpdate update;
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

NetworkControlUpdate GoogCcNetworkController::OnProcessInterval(ProcessInterval msg) {
  NetworkControlUpdate update;
  // Runs once. Dropping the configuration afterwards also makes later calls of
  // OnTargetRateConstraints take effect directly.
  if (initial_config_) {
    UpdateBitrateConstraints(initial_config_->constraints, initial_config_->constraints.starting_rate);
    // Set explicitly because MaybeTriggerOnNetworkChanged adds nothing when the estimate equals
    // the last published one; if it does publish, it replaces this value.
    update.pacer_config = GetPacingRates(msg.at_time);
    initial_config_.reset();
  }
  // Has to come before the publish step, so that a change made by the passing of time goes out
  // with this update.
  bandwidth_estimation_->UpdateEstimate(msg.at_time);
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

// The returned update is empty, so an effect on the target shows only with the next call that runs
// MaybeTriggerOnNetworkChanged, such as a process interval.
NetworkControlUpdate GoogCcNetworkController::OnRemoteBitrateReport(RemoteBitrateReport msg) {
  if (!packet_feedback_only_) bandwidth_estimation_->UpdateReceiverEstimate(msg.receive_time, msg.bandwidth);
  return NetworkControlUpdate();
}

// A smoothed value feeds the delay-based rate control and a raw sample the send-side estimator. In
// feedback-only mode both get their RTT from OnTransportPacketsFeedback instead.
NetworkControlUpdate GoogCcNetworkController::OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) {
  if (packet_feedback_only_) return NetworkControlUpdate();
  if (msg.smoothed) {
    delay_based_bwe_->OnRttUpdate(msg.round_trip_time.RoundedMs());
  } else {
    bandwidth_estimation_->UpdateRtt(msg.round_trip_time, msg.receive_time);
  }
  return NetworkControlUpdate();
}

NetworkControlUpdate GoogCcNetworkController::OnSentPacket(SentPacket msg) {
  if (!first_packet_sent_) {
    first_packet_sent_ = true;
    // The first packet starts the propagation clock, so that an early RTT backoff cannot fire.
    bandwidth_estimation_->UpdatePropagationRtt(msg.send_time, TimeDelta::Zero());
  }
  return NetworkControlUpdate();
}

NetworkControlUpdate GoogCcNetworkController::OnStreamsConfig(StreamsConfig msg) {
  NetworkControlUpdate update;
  bool pacing_changed = false;
  // A factor that is not a number counts as a change each time it arrives; GetPacingRates then
  // uses the default factor in its place.
  if (msg.pacing_factor && (std::isnan(*msg.pacing_factor) || *msg.pacing_factor != pacing_factor_)) {
    pacing_factor_ = *msg.pacing_factor;
    pacing_changed = true;
  }
  if (msg.min_pacing_rate && *msg.min_pacing_rate != min_pacing_rate_) {
    min_pacing_rate_ = *msg.min_pacing_rate;
    pacing_changed = true;
  }
  if (msg.max_padding_rate && *msg.max_padding_rate != max_padding_rate_) {
    max_padding_rate_ = *msg.max_padding_rate;
    pacing_changed = true;
  }
  acknowledged_bitrate_estimator_->SetAllocatedBitrateWithoutFeedback(msg.allocated_bitrate_without_feedback_bps);
  if (pacing_changed) update.pacer_config = GetPacingRates(msg.at_time);
  return update;
}

NetworkControlUpdate GoogCcNetworkController::OnTargetRateConstraints(TargetRateConstraints msg) {
  NetworkControlUpdate update;
  if (initial_config_) {
    // Applied with the first process interval.
    initial_config_->constraints = msg;
    return update;
  }
  UpdateBitrateConstraints(msg, msg.starting_rate);
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

NetworkControlUpdate GoogCcNetworkController::OnTransportLossReport(TransportLossReport msg) {
  if (packet_feedback_only_) return NetworkControlUpdate();
  // Lost plus received gives the packets expected in the report, the base of the loss fraction.
  const int64_t total = static_cast<int64_t>(msg.packets_lost_delta + msg.packets_received_delta);
  bandwidth_estimation_->UpdatePacketsLost(static_cast<int>(msg.packets_lost_delta), static_cast<int>(total),
                                           msg.receive_time);
  return NetworkControlUpdate();
}

// The minimum is settled first because the other two are lifted to it. A maximum or start of zero
// or less means unset and passes through: minimum 0, maximum 5000 and start -1 become 10000, 10000
// and -1.
void GoogCcNetworkController::ClampBitrates(int64_t* start_bitrate_bps, int64_t* min_bitrate_bps,
                                            int64_t* max_bitrate_bps) const {
  if (*min_bitrate_bps < kMinBitrateBps) *min_bitrate_bps = kMinBitrateBps;
  if (*max_bitrate_bps > 0) *max_bitrate_bps = std::max(*min_bitrate_bps, *max_bitrate_bps);
  if (*start_bitrate_bps > 0) *start_bitrate_bps = std::max(*min_bitrate_bps, *start_bitrate_bps);
}

void GoogCcNetworkController::UpdateBitrateConstraints(const TargetRateConstraints& constraints,
                                                       std::optional<DataRate> starting_rate) {
  int64_t min_bitrate_bps =
      constraints.min_data_rate && constraints.min_data_rate->IsFinite() ? constraints.min_data_rate->bps() : 0;
  int64_t max_bitrate_bps =
      constraints.max_data_rate && constraints.max_data_rate->IsFinite() ? constraints.max_data_rate->bps() : -1;
  // Without a starting rate the start is 30% of the maximum, so 2000000 gives 600000. With no
  // maximum either, -0.3 is truncated to 0, which counts as no start below.
  int64_t start_bitrate_bps = static_cast<int64_t>(std::trunc(0.3 * static_cast<double>(max_bitrate_bps)));
  if (starting_rate) start_bitrate_bps = starting_rate->IsFinite() ? starting_rate->bps() : 0;
  ClampBitrates(&start_bitrate_bps, &min_bitrate_bps, &max_bitrate_bps);

  // The send-side estimator gets the caller's |starting_rate| as it is; the 30% fallback concerns
  // the delay-based estimator alone.
  bandwidth_estimation_->SetBitrates(starting_rate, DataRate::BitsPerSec(min_bitrate_bps),
                                     constraints.max_data_rate.value_or(DataRate::PlusInfinity()),
                                     constraints.at_time);
  delay_based_bwe_->SetMinBitrate(static_cast<int>(min_bitrate_bps));
  delay_based_bwe_->SetMaxBitrate(static_cast<int>(max_bitrate_bps));
  // A start at or below the last target is not passed on, so new constraints do not hand the
  // delay-based estimator a lower start than the rate already in use.
  if (start_bitrate_bps > 0 && start_bitrate_bps > last_target_rate_.bps()) {
    delay_based_bwe_->SetStartBitrate(static_cast<int>(start_bitrate_bps));
  }
}

// The order of steps matters. RTT and loss go in before the delay-based estimate is made, the
// throughput estimator runs first because its result is an input to that estimate, and the window
// comes last so that it uses the target just published.
NetworkControlUpdate GoogCcNetworkController::OnTransportPacketsFeedback(TransportPacketsFeedback report) {
  const std::vector<PacketResult> received = report.ReceivedWithSendInfo();
  Timestamp max_recv_time = Timestamp::MinusInfinity();
  for (const PacketResult& result : received) max_recv_time = std::max(max_recv_time, result.receive_time);
  // Stays infinite when |received| is empty; no RTT sample is then added and the congestion window
  // keeps its value.
  TimeDelta min_propagation_rtt = TimeDelta::PlusInfinity();
  for (const PacketResult& result : received) {
    // Removes the time a packet waited at the receiver for the last packet of the same feedback.
    // Sent at 0 and received at 40, with the last arrival at 60 and the feedback at 100, it gives
    // 100 - (60 - 40) = 80 ms. Receive times enter only as a difference, so a constant offset of
    // the peer's clock cancels out.
    const TimeDelta feedback_rtt = report.feedback_time - result.sent_packet->send_time;
    const TimeDelta pending_time = max_recv_time - result.receive_time;
    min_propagation_rtt = std::min(min_propagation_rtt, feedback_rtt - pending_time);
  }

  if (min_propagation_rtt.IsFinite()) {
    feedback_max_rtts_.push_back(min_propagation_rtt.RoundedMs());
    if (feedback_max_rtts_.size() > kMaxFeedbackRtts) feedback_max_rtts_.pop_front();
    bandwidth_estimation_->UpdatePropagationRtt(report.feedback_time, min_propagation_rtt);
  }

  if (packet_feedback_only_) {
    if (!feedback_max_rtts_.empty()) {
      // Summed in 64 bits: the peer's receive times alone can make an entry billions of ms
      // away from zero.
      int64_t sum_rtt_ms = 0;
      for (int64_t rtt_ms : feedback_max_rtts_) sum_rtt_ms += rtt_ms;
      // The size is made signed first; otherwise a negative sum would be converted to a huge
      // unsigned number before the division.
      const int64_t mean_rtt_ms = sum_rtt_ms / static_cast<int64_t>(feedback_max_rtts_.size());
      delay_based_bwe_->OnRttUpdate(mean_rtt_ms == kRttWithoutResponseTimeMs ? mean_rtt_ms + 1 : mean_rtt_ms);
    }
    if (min_propagation_rtt.IsFinite()) bandwidth_estimation_->UpdateRtt(min_propagation_rtt, report.feedback_time);

    expected_packets_since_last_loss_update_ += static_cast<int>(report.packet_feedbacks.size());
    for (const PacketResult& result : report.packet_feedbacks) {
      // Counted as lost for now; packets of unknown arrival are taken off again below. Three
      // infinite receive times among ten packets, one of them unknown, add 10 expected and 2 lost.
      if (result.receive_time.IsInfinite()) ++lost_packets_since_last_loss_update_;
    }
    // Acknowledged packets whose arrival is unknown count as expected, not as lost.
    lost_packets_since_last_loss_update_ =
        std::max(0, lost_packets_since_last_loss_update_ - report.unknown_arrival_count);
    // The limit starts at minus infinity, so the first feedback reports its loss at once; later
    // ones gather counts until more than a second has passed.
    if (report.feedback_time > next_loss_update_) {
      next_loss_update_ = report.feedback_time + kLossUpdateInterval;
      bandwidth_estimation_->UpdatePacketsLost(lost_packets_since_last_loss_update_,
                                               expected_packets_since_last_loss_update_, report.feedback_time);
      // The send-side estimator gets small samples too. The counts are cleared either way, so a
      // small interval is not merged into the next.
      if (expected_packets_since_last_loss_update_ >= kMinExpectedPacketsForDelayLoss) {
        delay_based_bwe_->OnLossUpdate(static_cast<float>(lost_packets_since_last_loss_update_) /
                                       static_cast<float>(expected_packets_since_last_loss_update_));
      }
      expected_packets_since_last_loss_update_ = 0;
      lost_packets_since_last_loss_update_ = 0;
    }
  }

  const int64_t feedback_time_ms = RoundedMs(report.feedback_time.us());
  std::vector<PacketFeedback> feedbacks;
  for (const PacketResult& result : report.packet_feedbacks) {
    // A packet without an arrival time can add neither to the acknowledged throughput nor to the
    // delay trend.
    if (!result.receive_time.IsFinite()) continue;
    PacketFeedback feedback(RoundedMs(result.receive_time.us()), 0);
    feedback.creation_time_ms = feedback_time_ms;
    if (result.sent_packet) {
      feedback.send_time_ms = RoundedMs(result.sent_packet->send_time.us());
      // A negative size would wrap to a huge value in the unsigned cast, so it is raised to 0
      // first.
      feedback.payload_size = static_cast<uint64_t>(std::max<int64_t>(result.sent_packet->size.bytes(), 0));
      feedback.pacing_info = result.sent_packet->pacing_info;
    }
    feedbacks.push_back(feedback);
  }

  acknowledged_bitrate_estimator_->IncomingPacketFeedbackVector(feedbacks);
  const std::optional<uint32_t> acked_bitrate = acknowledged_bitrate_estimator_->bitrate_bps();
  const DelayBasedBwe::Result result =
      delay_based_bwe_->IncomingPacketFeedbackVector(feedbacks, acked_bitrate, feedback_time_ms);

  NetworkControlUpdate update;
  if (result.updated) {
    // The delay-based rate is not published itself: it goes into the send-side estimator, and the
    // publish step reads the combined estimate back.
    bandwidth_estimation_->UpdateDelayBasedEstimate(report.feedback_time,
                                                    DataRate::BitsPerSec(result.target_bitrate_bps));
    MaybeTriggerOnNetworkChanged(&update, report.feedback_time);
  }
  // Comes after the publish step, so a restarted start phase can influence only later updates.
  if (delay_based_bwe_->RequestProbing()) bandwidth_estimation_->ResetStartPhase();

  if (use_congestion_window_ && min_propagation_rtt.IsFinite()) {
    // The deque cannot be empty here, since a finite RTT was pushed to it above.
    const int64_t min_feedback_rtt_ms = *std::min_element(feedback_max_rtts_.begin(), feedback_max_rtts_.end());
    // The window covers the smallest recent RTT plus the accepted queueing time. At 1000000 bps,
    // 50 ms RTT and 150 ms queue it is 200 ms of data, 25000 bytes; averaged with a previous
    // window of 35000 it becomes 30000, which damps jumps.
    const DataSize data_window = last_target_rate_ * TimeDelta::Millis(accepted_queue_ms_ + min_feedback_rtt_ms);
    const int64_t window_bytes =
        current_data_window_ ? (data_window.bytes() + current_data_window_->bytes()) / 2 : data_window.bytes();
    current_data_window_ = DataSize::Bytes(std::max(kMinCongestionWindowBytes, window_bytes));
  }
  update.congestion_window = current_data_window_;
  return update;
}

// Built from the last published values without asking the send-side estimator. Before the first
// publication the target is 0, while pacing already rests on the configured starting rate.
NetworkControlUpdate GoogCcNetworkController::GetNetworkState(Timestamp at_time) const {
  NetworkControlUpdate update;
  update.target_rate = MakeTargetRate(at_time, last_estimated_bitrate_bps_, last_estimated_fraction_loss_,
                                      last_estimated_rtt_ms_);
  update.pacer_config = GetPacingRates(at_time);
  update.congestion_window = current_data_window_;
  return update;
}

TargetTransferRate GoogCcNetworkController::MakeTargetRate(Timestamp at_time, int bitrate_bps, uint8_t fraction_loss,
                                                           int64_t rtt_ms) const {
  TargetTransferRate target;
  target.at_time = at_time;
  target.network_estimate.at_time = at_time;
  target.network_estimate.bandwidth = DataRate::BitsPerSec(bitrate_bps);
  target.network_estimate.round_trip_time = TimeDelta::Millis(rtt_ms);
  target.network_estimate.bwe_period = TimeDelta::Millis(delay_based_bwe_->GetExpectedBwePeriodMs());
  // The loss arrives as a share of 255, so 51 becomes 0.2.
  target.network_estimate.loss_rate_ratio = static_cast<float>(fraction_loss) / 255.0f;
  target.target_rate = DataRate::BitsPerSec(bitrate_bps);
  return target;
}

// When bitrate, loss and RTT all equal the last published values, |update| is left as the caller
// filled it.
void GoogCcNetworkController::MaybeTriggerOnNetworkChanged(NetworkControlUpdate* update, Timestamp at_time) {
  int32_t estimated_bitrate_bps = 0;
  uint8_t fraction_loss = 0;
  int64_t rtt_ms = 0;
  bandwidth_estimation_->CurrentEstimate(&estimated_bitrate_bps, &fraction_loss, &rtt_ms);
  estimated_bitrate_bps = std::max(estimated_bitrate_bps, bandwidth_estimation_->GetMinBitrate());
  if (estimated_bitrate_bps == last_estimated_bitrate_bps_ && fraction_loss == last_estimated_fraction_loss_ &&
      rtt_ms == last_estimated_rtt_ms_) {
    return;
  }
  last_estimated_bitrate_bps_ = estimated_bitrate_bps;
  last_estimated_fraction_loss_ = fraction_loss;
  last_estimated_rtt_ms_ = rtt_ms;
  // Must be set before GetPacingRates, which reads it.
  last_target_rate_ = DataRate::BitsPerSec(estimated_bitrate_bps);
  update->target_rate = MakeTargetRate(at_time, estimated_bitrate_bps, fraction_loss, rtt_ms);
  update->pacer_config = GetPacingRates(at_time);
}

PacerConfig GoogCcNetworkController::GetPacingRates(Timestamp at_time) const {
  const DataRate base = std::max(min_pacing_rate_, last_target_rate_);
  // A pacing factor that is not a number would make every pacing rate meaningless.
  const double factor = std::isnan(pacing_factor_) ? kDefaultPacingFactor : pacing_factor_;
  // A target of 1000000 bps with factor 2.5 gives 2500000 bps, hence a data window of 312500 bytes
  // for the one-second time window.
  const double pacing_bps = std::round(static_cast<double>(base.bps()) * factor);
  // 9.2e18 lies just below the largest 64-bit signed value; a greater product could not be
  // converted and counts as infinite. A negative product becomes 0.
  const DataRate pacing_rate = base.IsPlusInfinity() || pacing_bps >= 9.2e18
                                   ? DataRate::PlusInfinity()
                                   : DataRate::BitsPerSec(static_cast<int64_t>(std::max(pacing_bps, 0.0)));
  // Padding is bounded by the target itself, not by the higher pacing rate.
  const DataRate padding_rate = std::min(max_padding_rate_, last_target_rate_);
  PacerConfig config;
  config.at_time = at_time;
  config.time_window = TimeDelta::Seconds(1);
  config.data_window = pacing_rate.IsInfinite() ? DataSize::Zero() : pacing_rate * config.time_window;
  config.pad_window = padding_rate * config.time_window;
  return config;
}

}  // namespace quaro
