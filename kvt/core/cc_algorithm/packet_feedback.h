// One sent packet as the send-time history knows it, and the order in which the adapter hands a
// batch of them to the delay-based controller (unknown arrivals first, then by arrival, send time
// and sequence number).
#pragma once

#include <cstdint>

#include "kvt/core/cc_algorithm/network_types.h"

namespace quaro {

struct PacketFeedback {
  // A received packet |sequence_number| that arrived at |arrival_time_ms| (-1 unknown).
  PacketFeedback(int64_t arrival_time_ms, uint16_t sequence_number);
  // A packet handed to the history at |creation_time_ms|, not yet sent nor received.
  PacketFeedback(int64_t creation_time_ms, uint16_t sequence_number, uint64_t payload_size,
                 uint16_t local_net_id, uint16_t remote_net_id, const PacedPacketInfo& pacing_info);
  // A packet with its |creation_time_ms|, |arrival_time_ms| and |send_time_ms| given directly.
  PacketFeedback(int64_t creation_time_ms, int64_t arrival_time_ms, int64_t send_time_ms, uint16_t sequence_number,
                 uint64_t payload_size, const PacedPacketInfo& pacing_info);
  PacketFeedback(int64_t creation_time_ms, int64_t arrival_time_ms, int64_t send_time_ms, uint16_t sequence_number,
                 uint64_t payload_size, uint16_t local_net_id, uint16_t remote_net_id,
                 const PacedPacketInfo& pacing_info);

  // Equal arrival and send times, sequence number, payload size and pacing info.
  bool operator==(const PacketFeedback& other) const;

  int64_t creation_time_ms = -1;
  int64_t arrival_time_ms = -1;
  int64_t send_time_ms = -1;
  uint16_t sequence_number = 0;
  int64_t long_sequence_number = 0;
  uint64_t payload_size = 0;
  uint64_t unacknowledged_data = 0;
  uint16_t local_net_id = 0;
  uint16_t remote_net_id = 0;
  PacedPacketInfo pacing_info;
};

// Orders by arrival time, then send time, then sequence number, each ascending.
struct PacketFeedbackComparator {
  bool operator()(const PacketFeedback& a, const PacketFeedback& b) const;
};

}  // namespace quaro
