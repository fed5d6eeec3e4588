// The interval-budget pacer of the WebRTC sender adapter: a media budget refilled at the pacing
// rate and a padding budget at the padding rate decide, in whole milliseconds, whether the next
// packet may leave now or must wait 5 ms; a congestion window can hold it back as well.
#pragma once

#include <cstdint>

#include "kvt/core/cc_algorithm/pacing/interval_budget.h"

namespace quaro {

class PacedSender2 {
 public:
  // A pacer created at |now_ms| with zero rates.
  explicit PacedSender2(int64_t now_ms);
  PacedSender2(const PacedSender2&) = delete;
  PacedSender2& operator=(const PacedSender2&) = delete;

  // Sets |pacing_rate_bps| (taken by the media budget at its next refill) and |padding_rate_bps|.
  void SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps);
  // Sets the congestion window to |congestion_window_bytes| (-1 none).
  void SetCongestionWindow(int64_t congestion_window_bytes) { congestion_window_bytes_ = congestion_window_bytes; }
  // Sets the bytes in flight to |outstanding_bytes|.
  void UpdateOutstandingData(int64_t outstanding_bytes) { outstanding_bytes_ = outstanding_bytes; }
  // Whether the bytes in flight fill the congestion window.
  bool Congested() const;
  // Spends the budgets on |bytes| sent at |now_ms|.
  void OnPacketSent(int64_t now_ms, int64_t bytes);
  // Returns the milliseconds to wait at |now_ms| before the next packet (0 or 5); the second
  // argument is not used.
  int32_t CanSendPacket(int64_t now_ms, int64_t unused = 0);
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }
  int64_t FirstSentPacketTimeMs() const { return first_sent_packet_ms_; }

 private:
  static constexpr int64_t kMaxElapsedTimeMs = 2000;
  static constexpr int64_t kMinUpdateIntervalMs = 5;
  static constexpr int32_t kWaitMs = 5;

  bool paused_ = false;
  IntervalBudget media_budget_{0};
  IntervalBudget padding_budget_{0};
  int32_t pacing_bitrate_kbps_ = 0;
  int64_t time_last_update_ms_;
  int64_t last_send_time_ms_ = 0;
  int64_t first_sent_packet_ms_ = -1;
  int64_t congestion_window_bytes_ = -1;
  int64_t outstanding_bytes_ = 0;
};

}  // namespace quaro
