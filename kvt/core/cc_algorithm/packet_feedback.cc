/*
 * Builds packet records for the different stages of a packet's life and compares them. The
 * constructors differ in which times they fill in; a time left out keeps its -1 default, which the
 * send-time history and the sender read as not sent or not received. Equality and sorting each
 * look at their own set of fields.
 */
#include "kvt/core/cc_algorithm/packet_feedback.h"

#include <tuple>

namespace quaro {

// Send time stays -1 and payload size 0 until SendTimeHistory::GetFeedback copies the stored
// packet over this record.
PacketFeedback::PacketFeedback(int64_t arrival_time_ms, uint16_t sequence_number)
    : arrival_time_ms(arrival_time_ms), sequence_number(sequence_number) {}

PacketFeedback::PacketFeedback(int64_t creation_time_ms, uint16_t sequence_number, uint64_t payload_size,
                               uint16_t local_net_id, uint16_t remote_net_id, const PacedPacketInfo& pacing_info)
    : creation_time_ms(creation_time_ms),
      sequence_number(sequence_number),
      payload_size(payload_size),
      local_net_id(local_net_id),
      remote_net_id(remote_net_id),
      pacing_info(pacing_info) {}

PacketFeedback::PacketFeedback(int64_t creation_time_ms, int64_t arrival_time_ms, int64_t send_time_ms,
                               uint16_t sequence_number, uint64_t payload_size, const PacedPacketInfo& pacing_info)
    : PacketFeedback(creation_time_ms, arrival_time_ms, send_time_ms, sequence_number, payload_size, 0, 0,
                     pacing_info) {}

PacketFeedback::PacketFeedback(int64_t creation_time_ms, int64_t arrival_time_ms, int64_t send_time_ms,
                               uint16_t sequence_number, uint64_t payload_size, uint16_t local_net_id,
                               uint16_t remote_net_id, const PacedPacketInfo& pacing_info)
    : creation_time_ms(creation_time_ms),
      arrival_time_ms(arrival_time_ms),
      send_time_ms(send_time_ms),
      sequence_number(sequence_number),
      payload_size(payload_size),
      local_net_id(local_net_id),
      remote_net_id(remote_net_id),
      pacing_info(pacing_info) {}

// Creation time, unwrapped number, unacknowledged data and network ids are ignored, so records
// that differ only there are equal.
bool PacketFeedback::operator==(const PacketFeedback& other) const {
  return arrival_time_ms == other.arrival_time_ms && send_time_ms == other.send_time_ms &&
         sequence_number == other.sequence_number && payload_size == other.payload_size &&
         pacing_info == other.pacing_info;
}

// The tuples compare field by field, a strict weak ordering as std::sort requires: arrival -1 sent
// at 50 goes before arrival 10 sent at 5.
bool PacketFeedbackComparator::operator()(const PacketFeedback& a, const PacketFeedback& b) const {
  return std::tie(a.arrival_time_ms, a.send_time_ms, a.sequence_number) <
         std::tie(b.arrival_time_ms, b.send_time_ms, b.sequence_number);
}

}  // namespace quaro
