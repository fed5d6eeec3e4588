/*
 * Keeps one retransmission deadline per path and acts when it passes. A congestion event picks the
 * mode and then the deadline, while a send only recomputes the deadline of the mode already
 * chosen. The repeating timer compares that deadline with the clock, and a passed one is cleared
 * before the delegate is called, so each deadline fires once. Every probe timeout raises the count
 * and multiplier that feed the next delay, until an acknowledgement, a reset or an idle path sets
 * them back.
 */
#include "kvt/network/retransmission_manager.h"

#include <algorithm>
#include <cmath>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;
using Delta = RetransmissionManager::Delta;

namespace {

// Deadlines are compared with the clock only on a tick, so a timeout can fire about one period
// late.
constexpr uint32_t kTimerPeriodMs = 10;
// While a deadline is armed, sends recompute it at most once per this interval.
constexpr Delta kMinRecomputeInterval = Delta::FromMilliseconds(10);
// A deadline is never computed closer than this to now.
constexpr Delta kMinDeadlineDistance = Delta::FromMilliseconds(2);
// The allowance for the peer's delayed acknowledgement.
constexpr Delta kDefaultAckAllowance = Delta::FromMilliseconds(25);
// Successive probe timeouts use multipliers 1, 1.5, 2.25 and so on.
constexpr float kBackoffFactor = 1.5f;

}  // namespace

std::string RetransmissionManager::ModeToString(RetransmissionTimeoutMode mode) {
  switch (mode) {
    case QUIESCENCE_MODE:
      return "QUIESCENCE_MODE";
    case LOSS_MODE:
      return "LOSS_MODE";
    case PTO_MODE:
      return "PTO_MODE";
    case TLP_MODE:
      return "TLP_MODE";
  }
  return "";
}

RetransmissionManager::RetransmissionManager(Delegate* delegate, const Clock* clock, const RttStats* rtt,
                                             const OutgoingPacketStreamInterface* outgoing, bool enabled)
    : delegate_(delegate), clock_(clock), outgoing_(outgoing), rtt_(rtt), enabled_(enabled) {}

// The larger of the latest RTT and smoothed RTT plus deviation is the base, so a sudden rise
// counts before the average follows. The back-off scales only this base: with 110 ms, a multiplier
// of 1.5 and the default allowance the delay is 25 + 165 = 190 ms.
Delta RetransmissionManager::GetProbeTimeoutDelay() const {
  const Delta base = std::max(rtt_->latest_rtt(), rtt_->SmoothedOrInitialRtt() + rtt_->mean_deviation());
  Delta allowance = kDefaultAckAllowance;
  // The acknowledgements' own delay on top of the path's RTT widens the allowance beyond 25 ms.
  if (stats_ != nullptr && stats_->ack_jitter.addition.has_value()) {
    const Delta addition = Delta::FromMilliseconds(*stats_->ack_jitter.addition);
    // The measured value replaces the default instead of adding to it: 40 ms gives 40 ms, 10 ms
    // leaves 25 ms.
    if (addition >= kDefaultAckAllowance) allowance = addition;
  }
  return allowance + Delta::FromMicroseconds(std::llround(static_cast<double>(probe_delay_multiplier_) *
                                                          static_cast<double>(base.ToMicroseconds())));
}

void RetransmissionManager::UpdateRetransmissionMode(Time now) {
  const RetransmissionTimeoutMode old_mode = mode_;
  if (outgoing_->bytes_in_flight() == 0) {
    mode_ = QUIESCENCE_MODE;
  } else if (loss_detection_ != nullptr && loss_detection_->GetLossTimeout().IsInitialized()) {
    mode_ = LOSS_MODE;
  } else {
    mode_ = consecutive_count_ == 0 ? PTO_MODE : TLP_MODE;
  }
  // Runs even when the mode stays the same, because the loss timeout or last send time may have
  // moved.
  UpdateRetransmissionTime(now);
  if (mode_ == old_mode) return;
  if (mode_ == QUIESCENCE_MODE) {
    consecutive_count_ = 0;
    probe_delay_multiplier_ = 1.0f;
  }
  delegate_->OnRetransmissionModeChanged(old_mode, mode_);
}

void RetransmissionManager::UpdateRetransmissionTime(Time now) {
  if (!enabled_ || mode_ == QUIESCENCE_MODE) {
    retransmission_deadline_ = Time();
    return;
  }
  const Time earliest = now + kMinDeadlineDistance;
  if (mode_ == LOSS_MODE) {
    const Time loss_timeout = loss_detection_ != nullptr ? loss_detection_->GetLossTimeout() : Time();
    retransmission_deadline_ = std::max(earliest, loss_timeout);
    return;
  }
  // Counts from the last retransmittable send, not from now. If that moment plus the delay is
  // already past, the probe is due in 2 ms.
  retransmission_deadline_ = std::max(earliest, outgoing_->last_retransmittable_sent_time() + GetProbeTimeoutDelay());
}

void RetransmissionManager::OnPacketSent(bool retransmittable, Time now) {
  if (!retransmittable) return;
  if (retransmission_deadline_.IsInitialized() && last_update_ + kMinRecomputeInterval >= now) return;
  last_update_ = now;
  UpdateRetransmissionTime(now);
  MaybeStartTimer();
}

void RetransmissionManager::OnOneRttHandshakeFinished(Time now) {
  enabled_ = true;
  UpdateRetransmissionTime(now);
  if (retransmission_deadline_.IsInitialized()) MaybeStartTimer();
}

void RetransmissionManager::OnCongestionEvent(Time now, bool acked) {
  // Must come before the mode is chosen, since a count of 0 is what selects PTO_MODE over
  // TLP_MODE.
  if (acked) ResetProbeBackoff();
  UpdateRetransmissionMode(now);
}

void RetransmissionManager::ResetProbeBackoff() {
  consecutive_count_ = 0;
  probe_delay_multiplier_ = 1.0f;
}

void RetransmissionManager::OnHighResolutionTimer() {
  if (!retransmission_deadline_.IsInitialized() && !ack_stuck_deadline_.IsInitialized()) {
    // Made again on the next retransmittable send.
    timer_.reset();
    return;
  }
  const Time now = clock_->Now();
  if (ack_stuck_deadline_.IsInitialized() && ack_stuck_deadline_ < now) {
    // Cleared before the call, so the delegate can set a new deadline that is not wiped
    // afterwards.
    ack_stuck_deadline_ = Time();
    delegate_->OnAckStuckTimeout(now);
  }
  if (retransmission_deadline_.IsInitialized() && retransmission_deadline_ < now) OnRetransmissionTimeout();
}

void RetransmissionManager::OnRetransmissionTimeout() {
  retransmission_deadline_ = Time();
  if (outgoing_->bytes_in_flight() == 0) return;
  const Time now = clock_->Now();
  KVT_LOG(logging::kVerbose) << "OnRetransmissionTimeout, mode: " << ModeToString(mode_)
                             << ", delay: " << GetProbeTimeoutDelay()
                             << ", pto delay multiplier: " << probe_delay_multiplier_ << ", now: " << now
                             << ", consecutive rto count: " << consecutive_count_;
  if (mode_ == PTO_MODE || mode_ == TLP_MODE) {
    // Count and multiplier change before the mode update, so the new deadline is already backed
    // off. On a first timeout the count goes 0 to 1 and the multiplier 1 to 1.5; the delegate then
    // sends its probes with the next deadline in place.
    ++consecutive_count_;
    probe_delay_multiplier_ *= kBackoffFactor;
    UpdateRetransmissionMode(now);
    delegate_->OnTailLossProbeTimeout(now, consecutive_count_, probe_packet_count_);
  } else if (mode_ == LOSS_MODE) {
    delegate_->OnNormalLossTimeout(now);
    // The path's loss processing usually re-arms through a congestion event; if not, re-arm here.
    if (!retransmission_deadline_.IsInitialized()) UpdateRetransmissionTime(now);
  }
}

void RetransmissionManager::MaybeStartTimer() {
  if (timer_ != nullptr) return;
  timer_ = delegate_->CreateTimer();
  // If the delegate gives no timer, the pointer stays null and the next call asks again.
  if (timer_ != nullptr) timer_->Update(kTimerPeriodMs, &RetransmissionManager::OnHighResolutionTimer, this);
}

}  // namespace quaro::kvt
