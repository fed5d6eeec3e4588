/*
 * Paces sending with two byte budgets and a congestion window: CanSendPacket refills the budgets
 * and answers whether to wait, and OnPacketSent charges both for the bytes sent.
 */
#include "kvt/core/cc_algorithm/pacing/paced_sender2.h"

#include <algorithm>

namespace quaro {

PacedSender2::PacedSender2(int64_t now_ms) : time_last_update_ms_(now_ms - 10) {}

void PacedSender2::SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps) {
  pacing_bitrate_kbps_ = static_cast<int32_t>(pacing_rate_bps / 1000);
  padding_budget_.set_target_rate_kbps(static_cast<int>(padding_rate_bps / 1000));
}

bool PacedSender2::Congested() const {
  // A negative window disables the limit.
  return congestion_window_bytes_ >= 0 && outstanding_bytes_ >= congestion_window_bytes_;
}

void PacedSender2::OnPacketSent(int64_t now_ms, int64_t bytes) {
  if (first_sent_packet_ms_ == -1) first_sent_packet_ms_ = now_ms;
  outstanding_bytes_ += bytes;
  media_budget_.UseBudget(bytes);
  padding_budget_.UseBudget(bytes);
  last_send_time_ms_ = now_ms;
}

int32_t PacedSender2::CanSendPacket(int64_t now_ms, int64_t /*unused*/) {
  // The cap keeps a long idle gap from counting in full. Shorter gaps than the minimum leave the
  // timestamp alone, so they add up until a refill is due.
  const int64_t elapsed_ms = std::min(now_ms - time_last_update_ms_, kMaxElapsedTimeMs);
  if (elapsed_ms >= kMinUpdateIntervalMs) {
    media_budget_.set_target_rate_kbps(pacing_bitrate_kbps_);
    media_budget_.IncreaseBudget(elapsed_ms);
    padding_budget_.IncreaseBudget(elapsed_ms);
    time_last_update_ms_ = now_ms;
  }
  if (Congested()) return kWaitMs;
  return media_budget_.bytes_remaining() == 0 ? kWaitMs : 0;
}

}  // namespace quaro
