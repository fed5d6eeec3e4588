// Path statistics and congestion-control switching: the per-interval statistics and link
// statistics, the detectors' verdicts, the predicted transit time, the debug report, and the
// replacement of the congestion controller and of the loss detection.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "kvt/base/counter_record.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/network/path.h"

namespace quaro::kvt {

using time::Time;
using Delta = Path::Delta;

namespace {

constexpr Delta kQueueingDelayUpdateInterval = Delta::FromMilliseconds(10);
constexpr Delta kQueueingDelayJump = Delta::FromMilliseconds(15);
constexpr Delta kFeedbackIdleMargin = Delta::FromMilliseconds(100);
constexpr Delta kRevertMinPathAge = Delta::FromSeconds(10);
constexpr float kRevertLossRatio = 0.01f;
constexpr Delta kLongReorderDelay = Delta::FromMilliseconds(200);
constexpr Delta kShortReorderDelay = Delta::FromMilliseconds(50);
constexpr uint32_t kMinRetransmittablePacketRate = 3;
constexpr Delta kBaseRtt = Delta::FromMilliseconds(100);

// Saturates instead of wrapping, so a rate of 5,000,000,000 is reported as 2,147,483,647 rather
// than as a meaningless low or negative number.
int Counter(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

}  // namespace

// Builds the new sender while the old one is still alive, because Create also receives the old one
// (null on the first call). Asking for the type already in use changes nothing, so callers may
// repeat a request freely. Every later step assumes that sender_ is set.
void Path::SetCongestionControlType(CongestionControlType type) {
  if (sender_ != nullptr && sender_->GetCongestionControlType() == type) return;
  const Delta initial_rtt = rtt_stats_.initial_rtt();
  uint32_t initial_window = 20;
  // Above 100 ms the window grows by 12 packets for each further 400 ms, in integer steps. An
  // initial RTT of 300 ms gives 200 * 12 / 400 = 6 extra packets, so 26; 133 ms still gives 20,
  // since 33 * 12 / 400 truncates to 0. At 100 ms or less it stays at 20.
  if (initial_rtt > kBaseRtt) {
    initial_window = static_cast<uint32_t>(20 + (initial_rtt.ToMicroseconds() - 100000) / 1000 * 12 / 400);
  }
  // The window is passed by address, so the log line at the end prints whatever value Create
  // leaves in it.
  std::unique_ptr<SendAlgorithmInterface> sender =
      SendAlgorithmInterface::Create(clock_->Now(), &rtt_stats_, &outgoing_, type, platform_->GetRandom(),
                                     stats_.get(), &initial_window, sender_.get());
  // On failure the previous sender, the pacer and the reported type all stay as they were.
  if (sender == nullptr) {
    KVT_LOG(logging::kWarning) << *this << "Fail to set congestion control type: " << static_cast<uint32_t>(type);
    return;
  }
  sender_ = std::move(sender);
  // Pacing needs both the path's permission and the sender's wish. OnStopProbing tests the same
  // two conditions when it decides whether the pacer may be switched off again after a probe.
  if (!pacing_off_ && sender_->ShouldPace()) {
    pacer_.SetEnabled(true);
    pacer_.ResetBurstState();
    // This type starts without a burst allowance and without a floor under its pacing rate, so it
    // can slow down as far as its own estimate tells it to.
    if (type == CongestionControlType::kLedbat) {
      pacer_.set_initial_burst_size(0);
      pacer_.set_min_pacing_rate(Bandwidth::Zero());
    }
  } else {
    pacer_.SetEnabled(false);
  }
  // Moving the new sender in destroyed the old one, so the raw pointers held elsewhere must be
  // replaced before control returns to the caller.
  OnSendAlgorithmUpdated();
  if (stats_ != nullptr) stats_->congestion_control_type = type;
  KVT_LOG(logging::kInfo) << *this << "set congestion control type: " << CongestionControlTypeToString(type)
                          << " pacing: " << (pacer_.enabled() ? "true" : "false")
                          << ", initial cwin in pkts: " << initial_window;
}

// Hands out the borrowed sender pointer again; sender_ keeps the ownership. Any code that replaces
// sender_ has to call this, or these collaborators keep a pointer to a destroyed object. The
// acknowledgement algorithm may not exist yet, hence its null check.
void Path::OnSendAlgorithmUpdated() {
  if (ack_algorithm_ != nullptr) ack_algorithm_->set_send_algorithm(sender_.get());
  pacer_.set_sender(sender_.get());
  probe_manager_.SetSendAlgorithm(sender_.get());
}

// Unlike the congestion controller, the new detection gets nothing from its predecessor and begins
// with only the type, the clock, the expiry delay and the statistics. Repeating the current type
// returns early, which keeps the running detection and what it has learned.
void Path::SetLossDetectionType(LossDetectionType type) {
  if (loss_detection_ != nullptr && loss_detection_->GetLossDetectionType() == type) return;
  std::unique_ptr<LossDetectionInterface> detection =
      LossDetectionInterface::Create(type, clock_, max_inflight_expired_delay_, stats_.get());
  if (detection == nullptr) return;
  KVT_LOG(logging::kInfo) << *this << "set loss detection type: " << LossDetectionTypeToString(type);
  // The assignment destroys the old detection, so the retransmission manager must get the new
  // pointer right after it.
  loss_detection_ = std::move(detection);
  retransmission_manager_.set_loss_detection(loss_detection_.get());
}

// Switches a path with a short RTT to CUBIC and to the matching acknowledgement settings. The
// slow-start probe is dropped even when adaptive congestion control is off; the rest needs that
// option. RevertCongestionControlToBBR undoes the switch but does not bring the probe back.
void Path::MaybeAdjustStrategyInSmallRtt(Delta rtt) {
  if (rtt > kDefaultSmallRtt) return;
  if (slow_start_probe_ != nullptr) {
    ProbeController* probe = slow_start_probe_;
    // The member is cleared before the controller is destroyed, so no code reached from the
    // destruction can find the dying probe through it.
    slow_start_probe_ = nullptr;
    probe_manager_.DestroyProbeController(probe);
  }
  if (!adaptive_congestion_control_) return;
  const Time now = clock_->Now();
  SetCongestionControlType(CongestionControlType::kCubicBytes);
  ack_collector_->set_record_receive_times(false);
  const AckDelayAlgorithm* delay = ack_algorithm_->ack_delay_algorithm();
  // A constant delay algorithm is left alone: the tracker and the enormous delay are switched on
  // only for the other kinds.
  if (delay != nullptr && delay->type() != AckDelayAlgorithmType::kConst) {
    incoming_reordering_tracker_.Enable(true);
    // The tracker may already run (a second call after the handshake): the wrapper starts from
    // the state it has seen, since it reports only changes.
    ack_algorithm_->SetEnormousAckDelay(true, now, incoming_reordering_tracker_.state());
  }
}

// Reverses the settings made by MaybeAdjustStrategyInSmallRtt. OnLinkStatsUpdated calls it when a
// path that is not on BBR loses too much. The tracker is disabled last, after the acknowledgement
// algorithm has stopped using the enormous delay.
void Path::RevertCongestionControlToBBR(Time now) {
  SetCongestionControlType(CongestionControlType::kBbr);
  ack_collector_->set_record_receive_times(true);
  ack_algorithm_->SetEnormousAckDelay(false, now, IncomingReorderingTracker::kGapsSeen);
  incoming_reordering_tracker_.Enable(false);
}

// Runs on every low-resolution tick but works only once more than update_stats_interval_ has
// passed; an elapsed time equal to the interval still waits. The real spacing is therefore a whole
// number of ticks.
void Path::UpdateStats(Time now) {
  const Delta elapsed = now - last_stats_update_time_;
  if (elapsed <= update_stats_interval_) return;
  last_stats_update_time_ = now;
  // Loss detection comes before the null check because it must run even when no statistics are
  // kept, and before the link statistics so that they are calculated on the updated set of
  // packets.
  CheckLostPacket(now);
  if (stats_ == nullptr) return;
  const Delta rtt = rtt_stats_.SmoothedOrInitialRtt();
  // Both spans are lengthened by one RTT, because the acknowledgement of a packet needs about that
  // long to return. With an RTT of 40 ms and a link interval of 1 s, the first span is 1040 ms.
  outgoing_.CalculateLinkStats(now, rtt + link_stats_interval_, stats_.get(), rtt + elapsed,
                               link_stats_packet_count_.value_or(0));
  stats_->time_since_last_packet_received = now - alive_keeper_.last_received_time();
  stats_->time_since_last_data_packet_sent = now - alive_keeper_.last_data_sent_time();
  // The order matters: the rates are derived against the old snapshot, then the snapshot is
  // renewed, and only then may outdated peer values be cleared. Clearing earlier would put the
  // emptied values into the baseline of the next interval.
  stats_->Delta(*previous_stats_, elapsed);
  *previous_stats_ = *stats_;
  if (feedback_manager_ != nullptr && feedback_manager_->IsPeerStatsOutdated(now)) stats_->ClearPeerStats();
  OnLinkStatsUpdated(now);
}

// Feeds the fresh link statistics to the detectors and acts on their verdicts. It uses stats_
// without a check, so the caller must have made sure that it exists, as UpdateStats does.
void Path::OnLinkStatsUpdated(Time now) {
  stats_->max_probe_bandwidth = probe_manager_.estimated_bandwidth();
  if (loss_differentiation_ != nullptr) {
    loss_differentiation_->Update(now, *stats_, rtt_stats_);
    stats_->current_loss_type = loss_differentiation_->CurrentLossType();
    stats_->latest_loss_type = loss_differentiation_->LatestLossType();
    const float diverge = loss_differentiation_->jitter_diverge();
    // Converting a negative float to an unsigned integer is undefined, so anything not above zero
    // becomes 0; 12.7 is stored as 12.
    stats_->loss_accumulated_delay_ms = diverge > 0 ? static_cast<uint32_t>(diverge) : 0;
  }
  UpdateBandwidthLimitStatus(now);
  MaybeDynamicallyChangeLossDetectionAlgorithm();
  UpdatePredictedTransitTime();
  // Stops the feedback once no data has been sent for the expiry delay plus 100 ms.
  // OnRetransmissionModeChanged turns it on again when the path enters loss or PTO mode.
  if (feedback_manager_ != nullptr && feedback_manager_->enabled() &&
      now - alive_keeper_.last_data_sent_time() > max_inflight_expired_delay_ + kFeedbackIdleMargin) {
    feedback_manager_->set_enabled(false);
  }
  // Any type other than BBR qualifies, not just the CUBIC chosen for a small RTT. After a
  // successful switch the first condition fails, so the revert is not repeated on later passes.
  if (sender_->GetCongestionControlType() != CongestionControlType::kBbr && adaptive_congestion_control_ &&
      stats_->smoothed_loss_ratio > kRevertLossRatio && now - creation_time_ > kRevertMinPathAge) {
    RevertCongestionControlToBBR(now);
  }
  // Refreshed after UpdateBandwidthLimitStatus has already read the field, so the new backlog
  // enters the queueing delay on a later pass.
  stats_->queued_bytes = visitor_ != nullptr ? visitor_->QueueingBytes(now) : 0;
}

// Turns the backlog into the time it would take to drain at the estimated bandwidth, smooths that
// time, and gives the result to the limit detector.
void Path::UpdateBandwidthLimitStatus(Time now) {
  if (stats_ == nullptr) return;
  const Bandwidth estimate = sender_->BandwidthEstimate();
  stats_->bandwidth_estimate = estimate;
  stats_->pacing_rate = pacer_.PacingRate();
  const int64_t bps = estimate.ToBitsPerSecond();
  // A backlog of 50,000 bytes at 2,000,000 bit/s is 400,000 bits, hence 200,000 microseconds. The
  // 128-bit product avoids overflow when bytes are scaled by 8,000,000, and an estimate of zero
  // yields no delay instead of a division by zero.
  const Delta queueing = bps > 0 ? Delta::FromMicroseconds(static_cast<int64_t>(
                                       static_cast<__int128>(stats_->queued_bytes) * 8 * 1000000 / bps))
                                 : Delta::Zero();
  const Delta smoothed = stats_->smoothed_queueing_delay;
  // Samples that follow the previous call within 10 ms are skipped, unless the delay has jumped
  // more than 15 ms above the smoothed value: with 20 ms smoothed, a sample of 36 ms is taken at
  // once.
  if (now - stats_->queueing_delay_update_time > kQueueingDelayUpdateInterval || smoothed + kQueueingDelayJump < queueing) {
    const double old_us = static_cast<double>(smoothed.ToMicroseconds());
    const double new_us = static_cast<double>(queueing.ToMicroseconds());
    // Rises quickly and falls slowly. From 20 ms, a sample of 40 ms gives 10 + 20 = 30 ms; from 30
    // ms, a sample of 10 ms gives 29.4 + 0.2 = 29.6 ms.
    stats_->smoothed_queueing_delay =
        smoothed < queueing ? Delta::FromMicroseconds(std::llround(old_us * 0.5) + std::llround(new_us * 0.5))
                            : Delta::FromMicroseconds(std::llround(old_us * 0.98) + std::llround(new_us * 0.02));
  }
  stats_->queueing_delay_update_time = now;
  // Without both a jitter and a loss sample the detector is not fed, and the two flags keep their
  // last verdict. The detector reads the bandwidth and queueing delay stored just above.
  if (bandwidth_limit_detector_ != nullptr && stats_->uplink_jitter.p95.has_value() && stats_->loss_ratio.has_value()) {
    bandwidth_limit_detector_->Update(now, estimate, sender_->InSlowStart(), *stats_, rtt_stats_);
    stats_->bandwidth_limited = bandwidth_limit_detector_->in_limit();
    stats_->application_limited = bandwidth_limit_detector_->limited_now();
  }
}

// Picks the loss detection from the observed reordering, provided that more than three
// retransmittable packets per second are sent; with fewer there is too little to judge by.
void Path::MaybeDynamicallyChangeLossDetectionAlgorithm() {
  if (!dynamic_loss_detection_ || stats_ == nullptr ||
      stats_->retransmittable_packets_sent_rate <= kMinRetransmittablePacketRate) {
    return;
  }
  const Delta delay = stats_->reorder_delay;
  const float ratio = stats_->reorder_ratio;
  // The gap between the two tests prevents flapping. A delay of 250 ms with a ratio of 0.2 selects
  // the time-based detection, 30 ms with 0.01 the sequence-based one, and 120 ms keeps the current
  // type whatever the ratio.
  if (delay > kLongReorderDelay && ratio > 0.1f) SetLossDetectionType(LossDetectionType::AdaptiveTime);
  if (delay < kShortReorderDelay && ratio < 0.05f) SetLossDetectionType(LossDetectionType::AdaptiveSequence);
}

// Estimates how long data needs to reach the peer, with repeated transmissions included. Certain
// loss gives an infinite time, which also keeps 1 - p and log(p) in the formulas away from zero.
void Path::UpdatePredictedTransitTime() {
  const ConnectionStats& stats = GetStats();
  const double rtt_us = static_cast<double>(rtt_stats_.SmoothedOrInitialRtt().ToMicroseconds());
  double transit_us = 0;
  if (path_prediction_strategy_ == 0) {
    const double p = stats.loss_ratio ? *stats.loss_ratio : stats.smoothed_loss_ratio;
    if (p >= 1) {
      predicted_transit_time_ = Delta::Infinite();
      return;
    }
    const double jitter_us = stats.uplink_jitter.p95 ? *stats.uplink_jitter.p95 * 1000.0 : 0.0;
    // Half an RTT for the delivery, plus an RTT with jitter for each expected retransmission, p /
    // (1 - p) of them. An RTT of 100 ms, jitter of 20 ms and p = 0.2 give 50 + 120 * 0.25 = 80 ms.
    transit_us = static_cast<double>(std::llround(rtt_us * 0.5) + std::llround((rtt_us + jitter_us) * p / (1 - p)));
  } else if (path_prediction_strategy_ == 1) {
    const double p = stats.smoothed_loss_ratio;
    if (p >= 1) {
      predicted_transit_time_ = Delta::Infinite();
      return;
    }
    // The transmissions it takes until a packet gets through with 95 % probability.
    const double tries =
        p <= 0 ? 1.0 : std::trunc(std::min(std::max(std::log(0.05) / std::log(p), 0.0), 1000.0)) + 1;
    // A loss of 0.1 gives log(0.05) / log(0.1) = 1.3, cut to 1, plus 1: two tries. With a measured
    // delay of 40 ms that predicts 80 ms. Without a measured delay, the full RTT stands in for it.
    const double delay_ms = stats.delay_value_ms ? static_cast<double>(*stats.delay_value_ms) : rtt_us / 1000;
    transit_us = tries * delay_ms * 1000;
  } else {
    KVT_LOG(logging::kFatal) << "Check failed: false";
    return;
  }
  // A larger ratio makes the path look faster: 80 ms with a ratio of 2 becomes 40 ms. The infinite
  // results above return early and are not scaled.
  predicted_transit_time_ = Delta::FromMicroseconds(std::llround(transit_us / preference_ratio_));
}

// An interval that is zero, negative or infinite turns the report off. Otherwise the last report
// time is reset to an uninitialized value, which ShowDebugStats takes as permission to report at
// once.
void Path::EnableDebugStats(Delta interval) {
  if (interval > Delta::Zero() && !interval.IsInfinite()) {
    debug_stats_interval_ = interval;
    last_debug_stats_time_ = Time();
    ShowDebugStats(clock_->Now());
  } else {
    debug_stats_interval_ = Delta::Zero();
  }
}

// Limits itself to one report per interval, so the low-resolution timer can call it on every tick.
void Path::ShowDebugStats(Time now) {
  if (debug_stats_interval_.IsZero() || stats_ == nullptr || state_ != kOpen) return;
  if (last_debug_stats_time_.IsInitialized() && now - last_debug_stats_time_ < debug_stats_interval_) return;
  last_debug_stats_time_ = now;
  // Skips building the whole record when the line would not be written. The time was stamped
  // before, so the interval starts anew all the same.
  if (!ShouldWriteKvtLine(logging::kInfo)) return;
  const ConnectionStats& s = *stats_;
  // Integer division drops the fraction, so 1999 bit/s shows as 1. The next helper shows an absent
  // value as 0, which the report cannot tell from a measured zero.
  auto kbps = [](int64_t bps) { return Counter(bps / 1000); };
  auto value = [](const Optional<int32_t>& v) { return v ? *v : 0; };
  CounterRecord record("debug stats", now, Descriptor(), CounterRecord::kLine, CounterRecord::kRaw);
  record.AddCounters("peer stats", "kbps",
                     {{"bwe", kbps(s.peer_bandwidth_estimate ? s.peer_bandwidth_estimate->ToBitsPerSecond() : 0)},
                      {"sent", kbps(s.peer_sending_rate ? s.peer_sending_rate->ToBitsPerSecond() : 0)}});
  record.AddCounters("peer lost", "%", {{"lost", Counter(std::lround(s.peer_loss_ratio.value_or(0) * 100))}});
  record.AddCounters("peer jitter95", "ms", {{"p95", Counter(s.peer_uplink_jitter_p95.value_or(0))}});
  record.AddCounters("self", "kbps",
                     {{"bwe", kbps(s.bandwidth_estimate.ToBitsPerSecond())},
                      {"pacing", kbps(pacer_.PacingRate().ToBitsPerSecond())},
                      {"padding", kbps(s.padding_bytes_sent_rate)},
                      {"padding rate", kbps(sender_->LimitedPaddingRate().ToBitsPerSecond())},
                      {"max probe bw", kbps(s.max_probe_bandwidth.ToBitsPerSecond())},
                      {"bandwidth_in_limit", s.bandwidth_limited ? 1 : 0}});
  record.AddCounters("self received", "kbps",
                     {{"received total", kbps(s.bytes_received_rate)},
                      {"processed total", kbps(s.bytes_processed_rate)},
                      {"received ack", kbps(s.ack_bytes_received_rate)},
                      {"received padding", kbps(s.padding_bytes_received_rate)}});
  record.AddCounters("self sent", "kbps",
                     {{"sent total", kbps(s.bytes_sent_rate)},
                      {"sent ack", kbps(s.ack_bytes_sent_rate)},
                      {"sent padding", kbps(s.padding_bytes_sent_rate)},
                      {"sent reinjecting", kbps(s.reinjected_bytes_sent_rate)},
                      {"sent new", kbps(s.source_bytes_sent_rate)},
                      {"protocol overhead", kbps(s.overhead_bytes_sent_rate)}});
  record.AddCounters("sent stream frame", "kbps",
                     {{"source", kbps(s.source_bytes_sent_rate)},
                      {"fec", kbps(s.fec_bytes_sent_rate)},
                      {"retransmit", kbps(s.retransmitted_bytes_sent_rate)}});
  // The non-retransmittable rates are differences: 100 processed and 80 retransmittable packets
  // give 20. Both sides are widened to 64 bits first, so a larger second rate gives a negative
  // number instead of wrapping around.
  record.AddCounters("pps", "",
                     {{"total sent pps", Counter(s.packets_sent_rate)},
                      {"total sent pps in fast path", Counter(s.fast_path_packets_sent_rate)},
                      {"retransmittable sent pps", Counter(s.retransmittable_packets_sent_rate)},
                      {"total received pps", Counter(s.packets_received_rate)},
                      {"total processed pps", Counter(s.packets_processed_rate)},
                      {"retransmittable received pps", Counter(s.retransmittable_packets_received_rate)},
                      {"non-retransmittable sent pps",
                       Counter(int64_t{s.packets_sent_rate} - int64_t{s.retransmittable_packets_sent_rate})},
                      {"non-retransmittable frame sent pps", Counter(s.ack_packets_sent_rate)},
                      {"non-retransmittable received pps",
                       Counter(int64_t{s.packets_processed_rate} - int64_t{s.retransmittable_packets_received_rate})},
                      {"non-retransmittable frame received pps", Counter(s.ack_packets_received_rate)}});
  record.AddCounters("input", "kbps",
                     {{"total input", kbps(s.total_input_rate)},
                      {"accepted input", kbps(s.accepted_input_rate)},
                      {"total pending", kbps(s.total_pending_rate)},
                      {"accepted pending", kbps(s.accepted_pending_rate)}});
  // The array must hold at least five entries. The index order here differs from the display
  // order, and these rates are shown in bits per second, without the division by 1000.
  auto control = [&](const int64_t* rates) {
    return CounterRecord::Counters{{"control frame", Counter(rates[4])},
                                   {"window update frame", Counter(rates[0])},
                                   {"blocked frame", Counter(rates[1])},
                                   {"finish frame", Counter(rates[2])}};
  };
  record.AddCounters("sent frame", "bps", control(s.control_frame_sent_rate));
  record.AddCounters("received frame", "bps", control(s.control_frame_received_rate));
  record.AddCounters("Smoothed RTT", "ms", {{"srtt", Counter(rtt_stats_.smoothed_rtt().ToMilliseconds())}});
  auto jitter = [&](const ConnectionStats::JitterStats& j) {
    return CounterRecord::Counters{{"100", value(j.p100)}, {"95", value(j.p95)}, {"90", value(j.p90)}, {"count", value(j.count)}};
  };
  record.AddCounters("RTT jitter", "ms", jitter(s.rtt_jitter));
  record.AddCounters("uplink jitter", "ms", jitter(s.uplink_jitter));
  record.AddCounters("downlink jitter", "ms", jitter(s.downlink_jitter));
  record.AddCounters("ack jitter 95", "ms",
                     {{"value", value(s.ack_jitter.p95)},
                      {"smoothed", value(s.ack_jitter.smoothed)},
                      {"max", value(s.ack_jitter.max)},
                      {"addition", outgoing_.ack_jitter_addition()},
                      {"count", value(s.ack_jitter.count)}});
  record.AddCounters("sent lost", "",
                     {{"spurious loss num", Counter(s.spurious_loss_count)},
                      {"loss num", Counter(s.loss_count)},
                      {"exceeding mtu loss num", Counter(s.above_mtu_loss_count)},
                      {"loss type", s.current_loss_type},
                      {"reorder ratio", Counter(std::lround(s.reorder_ratio * 100))},
                      {"reorder delay", Counter(s.reorder_delay.ToMilliseconds())},
                      {"packet num", Counter(s.packet_count)},
                      {"ratio %", Counter(std::lround(s.loss_ratio.value_or(0) * 100))},
                      {"smoothed ratio %", Counter(std::lround(s.smoothed_loss_ratio * 100))}});
  record.AddCounters("packet stats interval", "ms", {{"interval", Counter(s.stats_interval.ToMilliseconds())}});
  CounterRecord::Counters loss_detection = jitter(s.loss_detection_jitter);
  loss_detection.push_back({"avg", value(s.loss_detection_jitter.smoothed)});
  record.AddCounters("lost detection jitter", "ms", std::move(loss_detection));
  record.AddCounters("delay", "ms", {{"delay", value(s.delay_value_ms)}});
  record.AddCounters("ack delay", "ms", {{"ack delay", Counter(last_ack_delay_.ToMilliseconds())}});
  record.AddCounters("ack ack enabled", "", {{"enabled", ack_collector_->ack_ack_enabled() ? 1 : 0}});
  // A current size below the target is one of the conditions under which OnLowResolutionTimer
  // restarts the MTU search.
  record.AddCounters("MTU", "", {{"current", Counter(max_packet_size_)}, {"target", Counter(mtu_prober_.final_target())}});
  record.AddCounters("cwin", "",
                     {{"in flight", Counter(outgoing_.bytes_in_flight())},
                      {"window size", Counter(sender_->GetCongestionWindow())},
                      {"window compensation", Counter(sender_->GetCongestionWindowCompensation())}});
  record.AddCounters("queueing", "", {{"bytes", Counter(s.queued_bytes)}});
  record.AddCounters("tlp", "", {{"pto count", Counter(retransmission_manager_.consecutive_count())}});
  record.AddCounters("multipath", "ms", {{"predicted transit time", Counter(predicted_transit_time_.ToMilliseconds())}});
  record.AddCounters("cc stats", "",
                     {{"type", static_cast<int>(sender_->GetCongestionControlType())},
                      {"in slow start", sender_->InSlowStart() ? 1 : 0},
                      {"in recovery", sender_->InRecovery() ? 1 : 0},
                      {"in app limited", sender_->InApplicationLimited() ? 1 : 0}});
  {
    // The inner block ends the logger's life before the congestion control line below is begun.
    logging::SafeLogger line(__FILE__, __LINE__, logging::kInfo);
    line.stream() << "[KVT]" << Descriptor();
    record.ToString(line.stream());
  }
  if (cc_debug_stats_) {
    KVT_LOG(logging::kInfo) << *this << "cc stats, " << sender_->GetDebugState();
  }
}

}  // namespace quaro::kvt
