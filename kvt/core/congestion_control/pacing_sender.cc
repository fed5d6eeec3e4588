/*
 * Decides when the next packet may leave by keeping an ideal send time that each paced packet
 * pushes forward by its own transmission time. Sending a packet updates the burst tokens and the
 * schedule, and the wait query reads both. The congestion sender supplies the window and the rate,
 * except that a forced rate bypasses the burst, the window check and the minimum rate.
 */
#include "kvt/core/congestion_control/pacing_sender.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro::kvt {

PacingSender::PacingSender(Delta granularity, uint32_t initial_burst_size, Bandwidth min_pacing_rate)
    : granularity_(granularity),
      initial_burst_size_(initial_burst_size),
      burst_tokens_(initial_burst_size),
      min_pacing_rate_(min_pacing_rate) {}

Bandwidth PacingSender::PacingRate() const {
  const Bandwidth sender_rate = sender_ != nullptr ? sender_->PacingRate() : Bandwidth::Zero();
  if (!enabled_) return sender_rate;
  if (HasForcedRate()) return forced_rate_;
  return std::max(sender_rate, min_pacing_rate_);
}

void PacingSender::OnPacketSent(time::Time now, uint32_t bytes_in_flight, uint32_t bytes, bool retransmittable) {
  if (!retransmittable || sender_ == nullptr) return;
  if (!HasForcedRate()) {
    if (bytes_in_flight == 0 && initial_burst_size_ != 0) {
      // Leaving quiescence: a burst of the window's size lets the path restart quickly, unless
      // the application limits its rate, in which case only the schedule restarts.
      if (max_source_rate_.IsInfinite()) {
        burst_tokens_ = std::min(sender_->GetCongestionWindow() / 1400, initial_burst_size_);
      } else {
        window_open_ = false;
        ideal_next_packet_send_time_ = time::Time::Zero();
      }
    }
    // Each token lets one packet leave without moving the schedule. Clearing it here makes the
    // first packet after the burst start from its own send time.
    if (burst_tokens_ > 0) {
      --burst_tokens_;
      window_open_ = false;
      ideal_next_packet_send_time_ = time::Time::Zero();
      return;
    }
  }
  const int64_t rate = PacingRate().ToBitsPerSecond();
  // A rate of zero adds no delay, which also avoids dividing by it. At 9.6 Mbit/s a 1200-byte
  // packet adds 1000 microseconds.
  const Delta delay = rate <= 0 ? Delta::Zero()
                                : Delta::FromMicroseconds(static_cast<int64_t>(
                                      static_cast<__int128>(bytes) * 8 * 1000000 / rate));
  // While the window stays open the schedule is kept even when behind, so the pacer catches up
  // back to back; after a window-limited packet it restarts from now.
  const time::Time base = window_open_ ? ideal_next_packet_send_time_ : std::max(ideal_next_packet_send_time_, now);
  ideal_next_packet_send_time_ = base + delay;
  window_open_ = sender_->TimeUntilSend(now, bytes_in_flight + bytes, true).IsZero();
}

PacingSender::Delta PacingSender::TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool retransmittable) {
  if (!enabled_) {
    return sender_ != nullptr ? sender_->TimeUntilSend(now, bytes_in_flight, retransmittable) : Delta::Zero();
  }
  if (HasForcedRate()) {
    if (!retransmittable) return Delta::Zero();
  } else {
    Delta delay = sender_ != nullptr ? sender_->TimeUntilSend(now, bytes_in_flight, retransmittable) : Delta::Zero();
    // The unlimited period starts at the first window block, not when it is set; until its end
    // passes, window waits are replaced by zero, while pacing below still applies.
    if (!unlimited_duration_.IsZero()) {
      if (unlimited_end_.IsInitialized()) {
        if (unlimited_end_ < now) {
          unlimited_duration_ = Delta::Zero();
          unlimited_end_ = time::Time::Zero();
        } else {
          delay = Delta::Zero();
        }
      } else if (!delay.IsZero()) {
        unlimited_end_ = now + unlimited_duration_;
        delay = Delta::Zero();
      }
    }
    // Burst packets and the first packet after quiescence skip the schedule but still obey the
    // window.
    if (burst_tokens_ > 0 || (initial_burst_size_ != 0 && bytes_in_flight == 0) || !delay.IsZero()) return delay;
    if (!retransmittable) return Delta::Zero();
  }
  // With 1 ms granularity, a packet due in 3 ms waits the full 3 ms, while one due in 1 ms leaves
  // now.
  if (now + granularity_ < ideal_next_packet_send_time_) return ideal_next_packet_send_time_ - now;
  return Delta::Zero();
}

void PacingSender::SetPacingGranularity(Delta granularity) {
  if (granularity.IsInfinite() || granularity < Delta::Zero()) return;
  granularity_ = std::min(granularity, Delta::FromMilliseconds(10));
  KVT_LOG(1) << "set pacing granularity: " << granularity_;
}

void PacingSender::SetEnabled(bool enabled) {
  // Setting the same state again must not refill the burst or drop a running schedule.
  if (enabled == enabled_) return;
  enabled_ = enabled;
  ResetBurstState();
}

void PacingSender::ResetBurstState() {
  burst_tokens_ = initial_burst_size_;
  ideal_next_packet_send_time_ = time::Time::Zero();
  window_open_ = false;
  unlimited_duration_ = Delta::Zero();
  unlimited_end_ = time::Time::Zero();
}

}  // namespace quaro::kvt
