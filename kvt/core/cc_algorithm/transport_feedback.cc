/*
 * Builds the receive record step by step, measuring each delta from the rebuilt time of the packet
 * before, so SetBase comes first.
 */
#include "kvt/core/cc_algorithm/transport_feedback.h"

#include <limits>

#include "kvt/core/cc_algorithm/unwrapper.h"

namespace quaro {

void TransportFeedback::SetBase(uint16_t base_sequence, int64_t time_us) {
  base_sequence_ = base_sequence;
  // The base is cut to whole 64 ms ticks: 1,000,000 us gives tick 15 and a start of 960,000 us.
  base_time_ticks_ = static_cast<int32_t>(time_us / kBaseTimeTickUs);
  last_timestamp_us_ = static_cast<int64_t>(base_time_ticks_) * kBaseTimeTickUs;
}

bool TransportFeedback::AddReceivedPacket(uint16_t sequence, int64_t time_us) {
  const uint16_t next_expected = static_cast<uint16_t>(base_sequence_ + packet_count_);
  if (!IsNewer(sequence, static_cast<uint16_t>(next_expected - 1))) return false;
  const int64_t delta_us = time_us - last_timestamp_us_;
  const int64_t ticks = delta_us >= 0 ? (delta_us + kDeltaTickUs / 2) / kDeltaTickUs
                                      : (delta_us - kDeltaTickUs / 2) / kDeltaTickUs;
  if (ticks > std::numeric_limits<int16_t>::max() || ticks < std::numeric_limits<int16_t>::min()) return false;
  // Counts the numbers spanned, gaps included: with base 10, adding 10 and then 13 gives 4.
  packet_count_ = static_cast<uint16_t>(packet_count_ + static_cast<uint16_t>(sequence - next_expected) + 1);
  packets_.emplace_back(sequence, static_cast<int16_t>(ticks));
  // Advances by the rounded delta, so the rounding error carries into the next delta instead of
  // adding up.
  last_timestamp_us_ += ticks * kDeltaTickUs;
  return true;
}

}  // namespace quaro
