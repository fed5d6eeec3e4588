// Path timers and recovery: the low-resolution tick, the expiry of unacknowledged packets, the
// retransmission manager's timeouts and mode changes, bandwidth probes and their pacing, and the
// low-power mode of an idle path.
#include <algorithm>
#include <cstring>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/network/path.h"
#include "transport/memory/mem_buf.h"

namespace quaro::kvt {

using time::Time;
using Delta = Path::Delta;

namespace {

// A negative delay cannot be a real one, so it marks the calls that give loss detection no fixed
// delay; CheckLostPacket passes the expiry delay instead.
constexpr Delta kNoFixedDelay = Delta::FromMicroseconds(-1);
constexpr Delta kStuckWindowOverride = Delta::FromMilliseconds(1200);
constexpr uint32_t kProbingTimerPeriodMs = 10;
constexpr Delta kProbePaddingInterval = Delta::FromMilliseconds(1);
constexpr Delta kPaddingMinInterval = Delta::FromMilliseconds(50);
constexpr Delta kLowPowerInterval = Delta::FromSeconds(1);
// Padding above this rate means the path has spare room worth a larger MTU.
constexpr int64_t kMtuRediscoveryPaddingRate = 10000;

}  // namespace

// The interval is stored even while no timer exists. Only the timer's period is clamped, so an
// interval of 400 microseconds runs every 1 ms but is remembered unchanged.
void Path::SetLowResolutionTimerInterval(Delta interval) {
  low_resolution_timer_interval_ = interval;
  if (low_resolution_timer_ == nullptr) return;
  const int64_t period_ms = std::clamp<int64_t>(interval.ToMilliseconds(), 1, UINT32_MAX);
  low_resolution_timer_->Update(static_cast<uint32_t>(period_ms), &Path::OnLowResolutionTimer, this);
}

void Path::OnLowResolutionTimer() {
  // Held for the whole tick, because members are still read after steps that call out of the path.
  DestructorGuard guard(this);
  const Time now = clock_->Now();
  UpdateStats(now);
  pending_frames_.EraseInvalidFrames(now);
  ReportUnsentFrames();
  sent_packet_manager_->WriteIfNotBlocked();
  // The state is tested again before each step, since the step before it may have closed the path.
  if (state_ == kOpen && feedback_manager_ != nullptr) feedback_manager_->MaybeGenerateCongestionFeedback(now);
  if (state_ == kOpen) ack_algorithm_->MaybeUpdateAckMode(now);
  if (state_ == kOpen) alive_keeper_.OnTimer(now, max_inflight_expired_delay_);
  if (state_ == kOpen) probe_manager_.OnTimer(now);
  // Uses the padding rate that UpdateStats has just refreshed. A search still in progress is not
  // restarted, so it can run to its end.
  if (state_ == kOpen && stats_ != nullptr && stats_->padding_bytes_sent_rate > kMtuRediscoveryPaddingRate &&
      max_packet_size_ < mtu_prober_.final_target() && mtu_prober_.finished()) {
    mtu_prober_.Restart();
  }
  if (state_ == kOpen && alive_keeper_.MaybeEnterLowPowerMode(now)) EnterLowPowerMode(now);
  ShowDebugStats(now);
}

void Path::CheckLostPacket(Time now) {
  // Taken before detection, which may remove lost packets from the bytes in flight; the congestion
  // event needs the earlier amount.
  const uint32_t prior_in_flight = outgoing_.bytes_in_flight();
  InvokeLossDetection(now, /*from_largest_acked=*/false, max_inflight_expired_delay_);
  MaybeInvokeCongestionEvent(/*rtt_updated=*/false, prior_in_flight, now);
  const Time oldest = outgoing_.oldest_sent_time();
  // Both directions are purged together, and only when the oldest outgoing packet has passed the
  // expiry delay.
  if (oldest.IsInitialized() && oldest + max_inflight_expired_delay_ < now) {
    outgoing_.EraseExpiredPackets(now, max_inflight_expired_delay_);
    incoming_.EraseExpiredPackets(now, max_inflight_expired_delay_);
  }
}

void Path::OnNormalLossTimeout(Time now) {
  const uint32_t prior_in_flight = outgoing_.bytes_in_flight();
  InvokeLossDetection(now, /*from_largest_acked=*/true, kNoFixedDelay);
  MaybeInvokeCongestionEvent(/*rtt_updated=*/false, prior_in_flight, now);
}

// Each timeout ends in one of three ways: the peer is given up, loss detection runs, or probe
// packets are sent. The visitor hears of it first, from the second consecutive timeout on.
void Path::OnTailLossProbeTimeout(Time now, uint64_t consecutive_count, uint64_t probe_count) {
  DestructorGuard guard(this);
  if (retransmission_manager_.consecutive_count() >= 2 && visitor_ != nullptr) {
    visitor_->OnTailLossProbeTimeout(this, now, consecutive_count);
  }
  // With a limit of 5, the sixth timeout in a row gives up the peer.
  if (consecutive_count > max_pto_count_) {
    OnRemoteTimeout();
    return;
  }
  const uint64_t period = probe_reset_period_;
  // A period of zero disables this branch and also guards the modulo. With a period of 3, timeouts
  // 3, 6 and 9 run loss detection and send no probes.
  if (period != 0 && consecutive_count % period == 0) {
    const uint32_t prior_in_flight = outgoing_.bytes_in_flight();
    InvokeLossDetection(now, /*from_largest_acked=*/false, kNoFixedDelay);
    MaybeInvokeCongestionEvent(/*rtt_updated=*/false, prior_in_flight, now);
    KVT_LOG(logging::kInfo) << *this << "PTO fail after " << consecutive_count << " times, reset all params";
    return;
  }
  KVT_LOG(logging::kVerbose) << *this << "send probe packet in PTO/TLP mode, "
                             << "consecutive_pto_count: " << consecutive_count;
  for (uint64_t i = 0; i < probe_count; ++i) {
    StreamFrame probe(StreamFrame::kPaddingStreamId);
    memory::MemBufPtr block(memory::MemBuf::Create(1));
    std::memset(block->Data(), 0, 1);
    // The slice takes over the released one-byte block, so a new block is allocated for each
    // probe.
    probe.set_payload(memory::MemSlice(block.release(), 1));
    sent_packet_manager_->SendFrame(now, std::move(probe));
  }
}

// The pacer override is renewed on each timeout, whereas the visitor is told only when the stuck
// flag goes from false to true.
void Path::OnAckStuckTimeout(Time now) {
  if (abnormal_network_detector_ != nullptr && abnormal_network_detector_->stuck_handling()) {
    pacer_.set_unlimited_duration(kStuckWindowOverride);
    sent_packet_manager_->WriteIfNotBlocked();
  }
  if (head_inflight_stuck_) return;
  head_inflight_stuck_ = true;
  if (visitor_ != nullptr) visitor_->OnHeadInflightStuck(this, now, true);
}

// Feedback is started only on an open path, but stopping it for TLP mode does not depend on the
// state.
void Path::OnRetransmissionModeChanged(RetransmissionTimeoutMode old_mode, RetransmissionTimeoutMode new_mode) {
  if (feedback_manager_ != nullptr) {
    if ((new_mode == LOSS_MODE || new_mode == PTO_MODE) && !feedback_manager_->enabled() && state_ == kOpen) {
      feedback_manager_->set_enabled(true);
    } else if (new_mode == TLP_MODE && feedback_manager_->enabled()) {
      feedback_manager_->set_enabled(false);
    }
  }
  if (old_mode == TLP_MODE && visitor_ != nullptr) visitor_->OnTailLossProbeFinished(this, clock_->Now(), new_mode);
}

// Enables the pacer even if the sender does not pace, because the probe's forced rate is applied
// through it. OnStopProbing reverses each of these settings.
void Path::OnStartProbing(Bandwidth bandwidth) {
  const Time now = clock_->Now();
  if (!pacer_.enabled()) pacer_.SetEnabled(true);
  padding_generator_.Restart(now, kProbePaddingInterval);
  pacer_.set_forced_rate(bandwidth);
  probing_timer_->Update(kProbingTimerPeriodMs, &Path::OnProbeTimer, this);
}

void Path::OnProbeTimer() {
  DestructorGuard guard(this);
  if (probe_manager_.HasActiveProbe()) sent_packet_manager_->WriteIfNotBlocked();
}

void Path::OnStopProbing() {
  // The pacer stays on if the current sender paces anyway, which may have changed since the probe
  // began.
  if (pacing_off_ || !sender_->ShouldPace()) pacer_.SetEnabled(false);
  padding_generator_.Restart(clock_->Now(), kPaddingMinInterval);
  pacer_.set_forced_rate(Bandwidth::Zero());
  probing_timer_->Clear();
}

void Path::OnProbeEstimatedBandwidthUpdated(ProbeController*) {
  if (stats_ != nullptr) stats_->max_probe_bandwidth = probe_manager_.estimated_bandwidth();
}

// These pointers are borrowed from the probe manager. Clearing them prevents use after destruction
// and lets ProbeIdlePath create a new probe.
void Path::OnProbeControllerDestroyed(ProbeController* controller) {
  if (application_probe_ == controller) application_probe_ = nullptr;
  if (slow_start_probe_ == controller) slow_start_probe_ = nullptr;
  if (idle_path_probe_ == controller) idle_path_probe_ = nullptr;
}

// Applies only the options that are set; the others keep the controller's present values.
void Path::SetProbeFromConfig(const KvtConfig::ProbeConfig& config, ProbeController* controller) {
  if (controller == nullptr) return;
  if (config.inter_probe_interval) controller->SetInterProbeInterval(*config.inter_probe_interval);
  if (config.intra_probe_interval) controller->SetIntraProbeInterval(*config.intra_probe_interval);
  if (config.initial_probe_delay) controller->SetInitialProbeDelay(clock_->Now(), *config.initial_probe_delay);
  if (config.max_intra_probe_count) controller->SetIntraProbeCount(*config.max_intra_probe_count);
  if (config.max_inter_probe_count) controller->SetInterProbeCount(*config.max_inter_probe_count);
  if (config.enable_probe_in_slow_start) controller->set_probe_in_slow_start(*config.enable_probe_in_slow_start);
  if (config.start_probe_from_bandwidth_estimate) {
    controller->set_start_from_bandwidth_estimate(*config.start_probe_from_bandwidth_estimate);
  }
  if (config.probe_bandwidth) {
    controller->SetProbeBandwidth(config.probe_bandwidth->min_probe_bandwidth, config.probe_bandwidth->max_probe_bandwidth,
                                  config.probe_bandwidth->start_probe_bandwidth);
  }
}

// Refuses while an application or idle-path probe exists; a slow-start probe does not block it.
bool Path::ProbeIdlePath(Bandwidth rate) {
  if (application_probe_ != nullptr || idle_path_probe_ != nullptr) return false;
  idle_path_probe_ = probe_manager_.CreateProbeController();
  if (idle_path_probe_ == nullptr) {
    KVT_LOG(logging::kWarning) << *this << "create multipath probe failed.";
    return false;
  }
  const int64_t bps = std::max<int64_t>(0, rate.ToBitsPerSecond());
  KvtConfig::ProbeConfig config;
  // A rate of 8 Mbit/s gives bounds of 2 and 4 Mbit/s. A negative rate was raised to zero above.
  config.probe_bandwidth = KvtConfig::ProbeConfig::ProbeBandwidthConfig{
      Bandwidth::FromBitsPerSecond(bps / 4), Bandwidth::FromBitsPerSecond(bps / 2), BandwidthEstimate()};
  config.inter_probe_interval = Delta::FromSeconds(60);
  config.max_intra_probe_count = 2;
  config.max_inter_probe_count = 2;
  config.enable_probe_in_slow_start = false;
  config.start_probe_from_bandwidth_estimate = true;
  SetProbeFromConfig(config, idle_path_probe_);
  return true;
}

void Path::EnterLowPowerMode(Time now) {
  KVT_LOG(logging::kInfo) << *this << "enter low power mode";
  NormalPowerSettings saved;
  if (feedback_manager_ != nullptr) {
    saved.congestion_feedback_interval = feedback_manager_->interval();
    // Only a shorter, nonzero interval is raised to one second; zero and slower settings stay as
    // they are.
    if (feedback_manager_->interval() < kLowPowerInterval && !feedback_manager_->interval().IsZero()) {
      feedback_manager_->set_interval(kLowPowerInterval);
    }
  }
  // Each value must be saved before it is overwritten, or OnExitLowPowerMode would restore the
  // slow settings.
  saved.low_resolution_timer_interval = low_resolution_timer_interval_;
  SetLowResolutionTimerInterval(kLowPowerInterval);
  saved.update_stats_interval = update_stats_interval_;
  update_stats_interval_ = kLowPowerInterval;
  link_stats_interval_ = kLowPowerInterval;
  normal_power_settings_ = saved;
  static_cast<void>(now);
}

void Path::OnExitLowPowerMode(Time) {
  KVT_LOG(logging::kInfo) << *this << "exit low power mode";
  if (!normal_power_settings_) return;
  const NormalPowerSettings saved = *normal_power_settings_;
  // Cleared before the settings are applied, so a repeated exit finds nothing to restore. An
  // interval that was not saved is left out of the config.
  normal_power_settings_.reset();
  KvtConfig config;
  if (saved.congestion_feedback_interval) config.congestion_feedback_interval = *saved.congestion_feedback_interval;
  if (saved.low_resolution_timer_interval) config.low_resolution_timer_interval = *saved.low_resolution_timer_interval;
  if (saved.update_stats_interval) config.update_stats_interval = *saved.update_stats_interval;
  SetFromConfig(config);
}

}  // namespace quaro::kvt
