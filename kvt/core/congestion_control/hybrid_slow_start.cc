#include "kvt/core/congestion_control/hybrid_slow_start.h"

#include <algorithm>

namespace quaro::kvt {

namespace {
// Samples taken per round; the exit is judged on the minimum of these.
constexpr uint32_t kRoundSamples = 8;
// Slow start does not end on delay below this window.
constexpr uint32_t kMinWindowToExitPackets = 16;
constexpr time::Time::Delta kMinDelayThreshold = time::Time::Delta::FromMilliseconds(4);
constexpr time::Time::Delta kMaxDelayThreshold = time::Time::Delta::FromMilliseconds(16);
}  // namespace

bool HybridSlowStart::ShouldExitSlowStart(Delta latest_rtt, Delta min_rtt, uint32_t congestion_window_in_packets) {
  if (!started_) {
    round_end_packet_number_ = last_sent_packet_number_;
    current_min_rtt_ = Delta::Zero();
    rtt_sample_count_ = 0;
    started_ = true;
  }
  if (found_) return true;
  ++rtt_sample_count_;
  if (rtt_sample_count_ > kRoundSamples) return false;
  if (current_min_rtt_.IsZero() || current_min_rtt_ > latest_rtt) current_min_rtt_ = latest_rtt;
  if (rtt_sample_count_ == kRoundSamples) {
    const Delta threshold = std::clamp(min_rtt / 8, kMinDelayThreshold, kMaxDelayThreshold);
    if (current_min_rtt_ > min_rtt + threshold) found_ = true;
  }
  return found_ && congestion_window_in_packets >= kMinWindowToExitPackets;
}

}  // namespace quaro::kvt
