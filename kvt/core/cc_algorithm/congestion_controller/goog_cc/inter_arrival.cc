/*
 * Keeps two packet groups, the one being filled and the last finished one. A packet joins the
 * current group or, when sent too long after that group's first packet, closes it: the deltas
 * between the two are computed, the current group becomes the previous one and the packet opens a
 * new group. The first deltas therefore appear when a third group starts. Implausible arrival
 * times yield no deltas and may clear both groups.
 */
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/inter_arrival.h"

namespace quaro {

InterArrival::InterArrival(int32_t timestamp_group_length_ms, bool enable_burst_grouping)
    : timestamp_group_length_ms_(timestamp_group_length_ms), burst_grouping_(enable_burst_grouping) {}

bool InterArrival::ComputeDeltas(int64_t timestamp, int64_t arrival_time_ms, int64_t system_time_ms,
                                 uint64_t packet_size, int64_t* timestamp_delta, int64_t* arrival_time_delta_ms,
                                 int* packet_size_delta) {
  bool calculated_deltas = false;
  if (current_timestamp_group_.IsFirstPacket()) {
    current_timestamp_group_.timestamp = timestamp;
    current_timestamp_group_.first_timestamp = timestamp;
    current_timestamp_group_.first_arrival_ms = arrival_time_ms;
  } else if (timestamp < current_timestamp_group_.timestamp) {
    // Sent before the group's latest packet: out of order, ignored.
    return false;
  } else if (NewTimestampGroup(arrival_time_ms, timestamp)) {
    if (prev_timestamp_group_.complete_time_ms >= 0) {
      *timestamp_delta = current_timestamp_group_.timestamp - prev_timestamp_group_.timestamp;
      *arrival_time_delta_ms = current_timestamp_group_.complete_time_ms - prev_timestamp_group_.complete_time_ms;
      const int64_t system_time_delta_ms =
          current_timestamp_group_.last_system_time_ms - prev_timestamp_group_.last_system_time_ms;
      // An arrival delta of 4000 ms against 500 ms of system time differs by 3500 and clears both
      // groups.
      if (*arrival_time_delta_ms - system_time_delta_ms >= kArrivalTimeOffsetThresholdMs) {
        // The arrival clock jumped far ahead of the system clock: start over.
        Reset();
        return false;
      }
      // The current group completed before the previous one. The groups are not shifted and this
      // packet is not added; the third such result in a row resets.
      if (*arrival_time_delta_ms < 0) {
        ++num_consecutive_reordered_packets_;
        if (num_consecutive_reordered_packets_ >= kReorderedResetThreshold) Reset();
        return false;
      }
      num_consecutive_reordered_packets_ = 0;
      *packet_size_delta =
          static_cast<int>(current_timestamp_group_.size) - static_cast<int>(prev_timestamp_group_.size);
      calculated_deltas = true;
    }
    // Saved before the fields below are overwritten for the new group.
    prev_timestamp_group_ = current_timestamp_group_;
    current_timestamp_group_.first_timestamp = timestamp;
    current_timestamp_group_.timestamp = timestamp;
    current_timestamp_group_.first_arrival_ms = arrival_time_ms;
    current_timestamp_group_.size = 0;
  } else {
    current_timestamp_group_.timestamp = timestamp;
  }
  current_timestamp_group_.size += packet_size;
  current_timestamp_group_.complete_time_ms = arrival_time_ms;
  current_timestamp_group_.last_system_time_ms = system_time_ms;
  return calculated_deltas;
}

bool InterArrival::NewTimestampGroup(int64_t arrival_time_ms, int64_t timestamp) const {
  if (current_timestamp_group_.IsFirstPacket()) return false;
  if (BelongsToBurst(arrival_time_ms, timestamp)) return false;
  // The limit itself still belongs to the group: with a length of 5 and a first packet sent at
  // 100, one sent at 105 joins and one sent at 106 opens a new group.
  return timestamp - current_timestamp_group_.first_timestamp > timestamp_group_length_ms_;
}

bool InterArrival::BelongsToBurst(int64_t arrival_time_ms, int64_t timestamp) const {
  if (!burst_grouping_) return false;
  const int64_t timestamp_delta = timestamp - current_timestamp_group_.timestamp;
  if (timestamp_delta == 0) return true;
  const int64_t arrival_time_delta = arrival_time_ms - current_timestamp_group_.complete_time_ms;
  const int32_t propagation_delta = static_cast<int32_t>(arrival_time_delta - timestamp_delta);
  // Packets sent 6 ms apart but arriving 1 ms apart give -5: they were queued and released
  // together. The 100 ms cap on the group's duration keeps a long burst from growing without end.
  return propagation_delta < 0 && arrival_time_delta <= kBurstDeltaThresholdMs &&
         arrival_time_ms - current_timestamp_group_.first_arrival_ms < kMaxBurstDurationMs;
}

void InterArrival::Reset() {
  num_consecutive_reordered_packets_ = 0;
  current_timestamp_group_ = TimestampGroup();
  prev_timestamp_group_ = TimestampGroup();
}

}  // namespace quaro
