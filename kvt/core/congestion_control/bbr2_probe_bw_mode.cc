/*
 * Steps the bandwidth probing cycle as a state machine, driven by congestion events.
 * OnCongestionEvent counts rounds and hands the event to the current phase's Update method, which
 * may switch phase through an Enter method; the gains of the resulting phase then go to the model.
 * The Update methods share MaybeAdaptUpperBounds, which learns inflight_hi from the newest
 * packet's send state, and GetCwndLimits turns the model's bounds into a window range. Entering
 * DOWN, REFILL or UP also restarts the model's round, so later round tests measure packets sent in
 * the new phase.
 */
#include "kvt/core/congestion_control/bbr2_probe_bw_mode.h"

#include <algorithm>
#include <cmath>

#include "kvt/base/kvt_logging.h"
#include "kvt/core/congestion_control/bandwidth_arithmetic.h"
#include "kvt/core/congestion_control/bbr2_sender.h"

namespace quaro::kvt {

namespace {
using Delta = time::Time::Delta;
// Caps the shift in RaiseInflightHighSlope, keeping the divisor at or below 2^30.
constexpr uint64_t kMaxProbeUpRounds = 30;
// A queue is building once PROBE_UP's flight exceeds 1.25 BDP plus this.
constexpr uint32_t kQueueAllowance = 2920;
}  // namespace

std::string Bbr2ProbeBwMode::CyclePhaseToString(CyclePhase phase) {
  switch (phase) {
    case CyclePhase::PROBE_NOT_STARTED:
      return "PROBE_NOT_STARTED";
    case CyclePhase::PROBE_UP:
      return "PROBE_UP";
    case CyclePhase::PROBE_DOWN:
      return "PROBE_DOWN";
    case CyclePhase::PROBE_CRUISE:
      return "PROBE_CRUISE";
    case CyclePhase::PROBE_REFILL:
      return "PROBE_REFILL";
  }
  return "<Invalid CyclePhase>";
}

void Bbr2ProbeBwMode::Enter(const Bbr2CongestionEvent& event) {
  if (phase_ == CyclePhase::PROBE_NOT_STARTED) {
    EnterProbeDown(false, false, event);
    return;
  }
  // Back from PROBE_RTT, which only ever interrupts CRUISE or REFILL.
  cycle_start_time_ = event.event_time;
  // Passing the current probe_up_rounds_ keeps the growth slope, where a new cycle's refill starts
  // from 0.
  if (phase_ == CyclePhase::PROBE_REFILL) {
    EnterProbeRefill(probe_up_rounds_, event);
  } else if (phase_ == CyclePhase::PROBE_CRUISE) {
    EnterProbeCruise(event);
  }
}

Bbr2Mode Bbr2ProbeBwMode::OnCongestionEvent(uint32_t prior_in_flight, time::Time /*event_time*/,
                                            const SendAlgorithmInterface::AckedPacketVector& /*acked*/,
                                            const SendAlgorithmInterface::LostPacketVector& /*lost*/,
                                            const Bbr2CongestionEvent& event) {
  if (event.end_of_round_trip) {
    // A round end in the very event that started the cycle or phase belongs to what came before,
    // so it is not counted.
    if (cycle_start_time_ != event.event_time) ++rounds_since_probe_;
    if (phase_start_time_ != event.event_time) ++rounds_in_phase_;
  }
  const CyclePhase before = phase_;
  switch (phase_) {
    case CyclePhase::PROBE_UP:
      UpdateProbeUp(prior_in_flight, event);
      break;
    case CyclePhase::PROBE_DOWN:
      UpdateProbeDown(prior_in_flight, event);
      break;
    case CyclePhase::PROBE_CRUISE:
      UpdateProbeCruise(event);
      break;
    case CyclePhase::PROBE_REFILL:
      UpdateProbeRefill(event);
      break;
    case CyclePhase::PROBE_NOT_STARTED:
      break;
  }
  // The minimum RTT is checked only on leaving PROBE_DOWN, when the flight has had a chance to
  // drain. phase_ already holds the phase to resume, and the gains are left alone because
  // PROBE_RTT sets its own on entry.
  if (before == CyclePhase::PROBE_DOWN && phase_ != CyclePhase::PROBE_DOWN && model_->MaybeExpireMinRtt(event)) {
    return Bbr2Mode::PROBE_RTT;
  }
  model_->set_pacing_gain(PacingGainForPhase(phase_));
  model_->set_cwnd_gain(Bbr2Params().probe_bw_cwnd_gain);
  return Bbr2Mode::PROBE_BW;
}

// An unset bound is the largest uint32_t, so it drops out of the minimum. Headroom applies in
// CRUISE alone: an inflight_hi of 100000 then allows about 85000, leaving room for other flows.
Limits Bbr2ProbeBwMode::GetCwndLimits() const {
  const uint32_t hi =
      phase_ == CyclePhase::PROBE_CRUISE ? model_->inflight_hi_with_headroom() : model_->inflight_hi();
  return Limits{0, std::min(model_->inflight_lo(), hi)};
}

float Bbr2ProbeBwMode::PacingGainForPhase(CyclePhase phase) const {
  const Bbr2Params params;
  if (phase == CyclePhase::PROBE_UP) return params.probe_bw_probe_up_pacing_gain;
  if (phase == CyclePhase::PROBE_DOWN) return params.probe_bw_probe_down_pacing_gain;
  return params.probe_bw_default_pacing_gain;
}

// The order matters: loss ends the probe before the bound can grow, and the risk check compares
// against the bound just raised.
void Bbr2ProbeBwMode::UpdateProbeUp(uint32_t prior_in_flight, const Bbr2CongestionEvent& event) {
  if (MaybeAdaptUpperBounds(event) == ADAPTED_PROBED_TOO_HIGH) {
    EnterProbeDown(true, false, event);
    return;
  }
  ProbeInflightHighUpward(event);
  if (last_cycle_probed_too_high_ && prior_in_flight >= model_->inflight_hi()) {
    // The last cycle lost at this level: stop before repeating it.
    EnterProbeDown(false, true, event);
    return;
  }
  // Waits for one full round, since before that the flight does not yet reflect the higher pacing.
  // With a BDP of 100000 the probe stops at 100000 * 1.25 + 2920 = 127920 bytes.
  if (rounds_in_phase_ > 0) {
    const double queue_threshold =
        static_cast<double>(model_->BDP(model_->MaxBandwidth())) * Bbr2Params().probe_bw_probe_inflight_gain +
        kQueueAllowance;
    if (prior_in_flight >= static_cast<uint64_t>(queue_threshold)) EnterProbeDown(false, false, event);
  }
}

void Bbr2ProbeBwMode::UpdateProbeDown(uint32_t prior_in_flight, const Bbr2CongestionEvent& event) {
  // EnterProbeDown restarted the round, so its first end means a packet sent after the probe was
  // acked. Losses from here on, including this event's, no longer count against the probe.
  if (rounds_in_phase_ == 1 && event.end_of_round_trip) {
    is_sample_from_probing_ = false;
    // An application-limited sample may understate the path, so the filter is not advanced here;
    // ExitProbeDown makes up for it.
    if (!event.last_sample_is_app_limited) {
      model_->AdvanceMaxBandwidthFilter();
      has_advanced_max_bw_ = true;
    }
    // A probe stopped as a precaution, without excess loss, is retried after this one round,
    // skipping CRUISE and the wait.
    if (last_cycle_stopped_risky_probe_ && !last_cycle_probed_too_high_) {
      EnterProbeRefill(0, event);
      return;
    }
  }
  MaybeAdaptUpperBounds(event);
  if (IsTimeToProbeBandwidth(event)) {
    EnterProbeRefill(0, event);
    return;
  }
  if (HasStayedLongEnoughInProbeDown(event)) {
    EnterProbeCruise(event);
    return;
  }
  // Cruises early once the flight fits both under the bound with headroom and below one BDP.
  if (model_->inflight_hi_with_headroom() >= prior_in_flight &&
      prior_in_flight < model_->BDP(model_->MaxBandwidth())) {
    EnterProbeCruise(event);
  }
}

void Bbr2ProbeBwMode::UpdateProbeCruise(const Bbr2CongestionEvent& event) {
  MaybeAdaptUpperBounds(event);
  if (IsTimeToProbeBandwidth(event)) EnterProbeRefill(0, event);
}

// With the probing flag cleared on entry, loss cannot lower the bound here. The phase ends with
// its first full round.
void Bbr2ProbeBwMode::UpdateProbeRefill(const Bbr2CongestionEvent& event) {
  MaybeAdaptUpperBounds(event);
  if (rounds_in_phase_ > 0 && event.end_of_round_trip) EnterProbeUp(event);
}

// Loss changes the bound only while is_sample_from_probing_ is set, and clearing the flag makes
// one probe react once. The flag survives into PROBE_DOWN's first round, so late losses from a
// probe that ended for another reason still set the bound there.
Bbr2ProbeBwMode::AdaptUpperBoundsResult Bbr2ProbeBwMode::MaybeAdaptUpperBounds(const Bbr2CongestionEvent& event) {
  const SendState state = event.SendStateOfLargestPacket();
  if (!state.is_valid) {
    KVT_LOG(0) << "MaybeAdaptUpperBounds: NOT_ADAPTED_INVALID_SAMPLE";
    return NOT_ADAPTED_INVALID_SAMPLE;
  }
  // Bytes outstanding when the packet left: 500000 sent, 380000 acked and 20000 lost give 100000.
  const uint32_t inflight_at_send = state.total_bytes_sent - state.total_bytes_acked - state.total_bytes_lost;
  if (model_->IsInflightTooHigh(event)) {
    if (!is_sample_from_probing_) return ADAPTED_OK;
    is_sample_from_probing_ = false;
    if (!state.is_app_limited) model_->set_inflight_hi(inflight_at_send);
    KVT_LOG(0) << "MaybeAdaptUpperBounds: ADAPTED_PROBED_TOO_HIGH";
    return ADAPTED_PROBED_TOO_HIGH;
  }
  // Within this mode an unset bound gets its first value from loss during a probe; clean delivery
  // only raises a bound already set.
  if (model_->inflight_hi() == Bbr2NetworkModel::kUnset) {
    KVT_LOG(0) << "MaybeAdaptUpperBounds: NOT_ADAPTED_INFLIGHT_HIGH_NOT_SET";
    return NOT_ADAPTED_INFLIGHT_HIGH_NOT_SET;
  }
  if (inflight_at_send > model_->inflight_hi()) model_->set_inflight_hi(inflight_at_send);
  return ADAPTED_OK;
}

bool Bbr2ProbeBwMode::HasCycleLasted(Delta duration, const Bbr2CongestionEvent& event) const {
  return event.event_time - cycle_start_time_ > duration;
}

bool Bbr2ProbeBwMode::IsTimeToProbeBandwidth(const Bbr2CongestionEvent& event) const {
  return HasCycleLasted(probe_wait_time_, event) || IsTimeToProbeForRenoCoexistence(1.0);
}

bool Bbr2ProbeBwMode::HasStayedLongEnoughInProbeDown(const Bbr2CongestionEvent& event) const {
  // A fifth of the wait, so a 2.5 s wait lets PROBE_DOWN last at most about 0.5 s.
  const Delta fifth = Delta::FromMicroseconds(std::llround(static_cast<double>(probe_wait_time_.ToMicroseconds()) * 0.2));
  return HasCycleLasted(fifth, event) || IsTimeToProbeForRenoCoexistence(0.2);
}

// Reno grows by one segment per round, so the wait in rounds follows the window in segments: a
// target of 40 * kMss gives 40 rounds, or 8 at fraction 0.2, and 100 * kMss is capped at 63. A
// target below one segment, such as a BDP of 0, gives 0 rounds and returns true at once.
bool Bbr2ProbeBwMode::IsTimeToProbeForRenoCoexistence(double fraction) const {
  const Bbr2Params params;
  uint64_t rounds = params.probe_bw_probe_max_rounds;
  if (params.probe_bw_probe_reno_gain > 0.0f) {
    const float target_bytes = static_cast<float>(
        std::min(sender_->GetCongestionWindow(), model_->BDP(model_->BandwidthEstimate())));
    const float reno_rounds = params.probe_bw_probe_reno_gain * target_bytes / static_cast<float>(kMss);
    rounds = std::min(rounds, static_cast<uint64_t>(reno_rounds));
  }
  return static_cast<double>(rounds_since_probe_) >= static_cast<double>(rounds) * fraction;
}

// Halves the acked bytes needed per one-segment raise: a steady window of 96000 gives 96000, then
// 48000, then 24000. The kMss floor also keeps ProbeInflightHighUpward from dividing by zero.
void Bbr2ProbeBwMode::RaiseInflightHighSlope() {
  const uint64_t growth = uint64_t{1} << probe_up_rounds_;
  probe_up_rounds_ = std::min(probe_up_rounds_ + 1, kMaxProbeUpRounds);
  probe_up_bytes_ = std::max<uint32_t>(static_cast<uint32_t>(sender_->GetCongestionWindow() / growth), kMss);
}

// A flight that did not fill the window proves nothing about a higher bound, so such events add no
// credit and do not steepen the slope.
void Bbr2ProbeBwMode::ProbeInflightHighUpward(const Bbr2CongestionEvent& event) {
  if (!model_->IsCongestionWindowLimited(event)) return;
  probe_up_acked_ += event.bytes_acked;
  if (probe_up_acked_ >= probe_up_bytes_) {
    // Leftover credit carries over: 60000 acked at 24000 per step raises the bound by two segments
    // and keeps 12000.
    const uint32_t delta = probe_up_acked_ / probe_up_bytes_;
    probe_up_acked_ -= delta * probe_up_bytes_;
    if (model_->inflight_hi() != Bbr2NetworkModel::kUnset) {
      model_->set_inflight_hi(SaturatedU32(static_cast<uint64_t>(model_->inflight_hi()) +
                                           static_cast<uint64_t>(delta) * kMss));
    }
  }
  if (event.end_of_round_trip) RaiseInflightHighSlope();
}

void Bbr2ProbeBwMode::EnterProbeDown(bool probed_too_high, bool stopped_risky_probe,
                                     const Bbr2CongestionEvent& event) {
  last_cycle_probed_too_high_ = probed_too_high;
  last_cycle_stopped_risky_probe_ = stopped_risky_probe;
  cycle_start_time_ = event.event_time;
  phase_start_time_ = event.event_time;
  phase_ = CyclePhase::PROBE_DOWN;
  rounds_in_phase_ = 0;
  const Bbr2Params params;
  // Random offsets keep flows sharing a bottleneck from probing in step.
  rounds_since_probe_ = sender_->RandomUint64(params.probe_bw_max_probe_rand_rounds);
  probe_wait_time_ = params.probe_bw_probe_base_duration +
                     Delta::FromMilliseconds(static_cast<int64_t>(sender_->RandomUint64(
                         static_cast<uint64_t>(params.probe_bw_probe_max_rand_duration.ToMilliseconds()))));
  // Effectively blocks growth until EnterProbeUp computes a real step.
  probe_up_bytes_ = UINT32_MAX;
  has_advanced_max_bw_ = false;
  model_->RestartRound();
}

void Bbr2ProbeBwMode::EnterProbeCruise(const Bbr2CongestionEvent& event) {
  // Must run before phase_ changes, as the test reads the phase being left.
  if (phase_ == CyclePhase::PROBE_DOWN) ExitProbeDown();
  phase_ = CyclePhase::PROBE_CRUISE;
  rounds_in_phase_ = 0;
  phase_start_time_ = event.event_time;
  is_sample_from_probing_ = false;
}

void Bbr2ProbeBwMode::EnterProbeRefill(uint64_t probe_up_rounds, const Bbr2CongestionEvent& event) {
  if (phase_ == CyclePhase::PROBE_DOWN) ExitProbeDown();
  phase_ = CyclePhase::PROBE_REFILL;
  rounds_in_phase_ = 0;
  phase_start_time_ = event.event_time;
  is_sample_from_probing_ = false;
  last_cycle_stopped_risky_probe_ = false;
  // Lifts the loss-driven lower bounds so the flight can refill up to inflight_hi before probing.
  model_->ClearLowerBounds();
  probe_up_rounds_ = probe_up_rounds;
  probe_up_acked_ = 0;
  model_->RestartRound();
}

void Bbr2ProbeBwMode::EnterProbeUp(const Bbr2CongestionEvent& event) {
  phase_ = CyclePhase::PROBE_UP;
  rounds_in_phase_ = 0;
  phase_start_time_ = event.event_time;
  is_sample_from_probing_ = true;
  RaiseInflightHighSlope();
  model_->RestartRound();
}

// Guarantees one filter advance per PROBE_DOWN, whether or not its first round already did it.
void Bbr2ProbeBwMode::ExitProbeDown() {
  if (has_advanced_max_bw_) return;
  model_->AdvanceMaxBandwidthFilter();
  has_advanced_max_bw_ = true;
}

}  // namespace quaro::kvt
