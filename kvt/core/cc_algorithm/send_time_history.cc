/*
 * Keeps sent packets in a map ordered by unwrapped sequence number and a byte count per pair of
 * network ids. A packet's bytes are added once it has a send time and taken off when it is
 * acknowledged or grows too old. Both directions go through CountsInFlight, so the highest
 * acknowledged number decides which packets still count.
 */
#include "kvt/core/cc_algorithm/send_time_history.h"

namespace quaro {

SendTimeHistory::SendTimeHistory(int64_t packet_age_limit_ms) : packet_age_limit_ms_(packet_age_limit_ms) {}

void SendTimeHistory::AddAndRemoveOld(int64_t now_ms, const PacketFeedback& packet) {
  // Eviction stops at the first packet young enough, and one exactly at the age limit stays. The
  // bytes come off before the erase, which destroys the record they are read from.
  while (!history_.empty() && now_ms - history_.begin()->second.creation_time_ms > packet_age_limit_ms_) {
    RemovePacketBytes(history_.begin()->second);
    history_.erase(history_.begin());
  }
  const int64_t unwrapped = seq_num_unwrapper_.Unwrap(packet.sequence_number);
  PacketFeedback stored = packet;
  stored.long_sequence_number = unwrapped;
  const auto [it, inserted] = history_.emplace(unwrapped, stored);
  if (inserted && stored.send_time_ms >= 0) AddPacketBytes(it->second);
}

bool SendTimeHistory::OnSentPacket(uint16_t sequence_number, int64_t send_time_ms) {
  const int64_t unwrapped = seq_num_unwrapper_.Unwrap(sequence_number);
  const auto it = history_.find(unwrapped);
  if (it == history_.end()) return false;
  // Read before the send time is overwritten, so that a second report for the same packet updates
  // its time without counting its bytes twice.
  const bool was_unsent = it->second.send_time_ms < 0;
  it->second.send_time_ms = send_time_ms;
  if (was_unsent) AddPacketBytes(it->second);
  return true;
}

std::optional<PacketFeedback> SendTimeHistory::GetPacket(uint16_t sequence_number) const {
  const auto it = history_.find(seq_num_unwrapper_.UnwrapWithoutUpdate(sequence_number));
  if (it == history_.end()) return std::nullopt;
  return it->second;
}

bool SendTimeHistory::GetFeedback(PacketFeedback* packet, bool remove) {
  const int64_t unwrapped = seq_num_unwrapper_.Unwrap(packet->sequence_number);
  // Must run before the erase below, because it finds the bytes to take off in the stored records.
  // It also runs for an unknown number, which still acknowledges the packets before it.
  UpdateAckedSeqNum(unwrapped);
  const auto it = history_.find(unwrapped);
  if (it == history_.end()) return false;
  const int64_t arrival_time_ms = packet->arrival_time_ms;
  *packet = it->second;
  packet->arrival_time_ms = arrival_time_ms;
  if (remove) history_.erase(it);
  return true;
}

uint64_t SendTimeHistory::GetOutstandingBytes(uint16_t local_net_id, uint16_t remote_net_id) const {
  const auto it = in_flight_bytes_.find({local_net_id, remote_net_id});
  return it == in_flight_bytes_.end() ? 0 : it->second;
}

bool SendTimeHistory::CountsInFlight(const PacketFeedback& packet) const {
  if (packet.send_time_ms < 0 || packet.payload_size == 0) return false;
  return !(last_ack_seq_num_ && *last_ack_seq_num_ >= packet.long_sequence_number);
}

void SendTimeHistory::AddPacketBytes(const PacketFeedback& packet) {
  if (!CountsInFlight(packet)) return;
  in_flight_bytes_[{packet.local_net_id, packet.remote_net_id}] += packet.payload_size;
}

void SendTimeHistory::RemovePacketBytes(const PacketFeedback& packet) {
  if (!CountsInFlight(packet)) return;
  const auto it = in_flight_bytes_.find({packet.local_net_id, packet.remote_net_id});
  if (it == in_flight_bytes_.end()) return;
  // The subtraction is capped so that the unsigned count cannot wrap below zero.
  it->second -= std::min(it->second, packet.payload_size);
  if (it->second == 0) in_flight_bytes_.erase(it);
}

void SendTimeHistory::UpdateAckedSeqNum(int64_t acked_seq_num) {
  if (last_ack_seq_num_ && *last_ack_seq_num_ >= acked_seq_num) return;
  auto first = last_ack_seq_num_ ? history_.lower_bound(*last_ack_seq_num_) : history_.begin();
  const auto end = history_.upper_bound(acked_seq_num);
  for (auto it = first; it != end; ++it) RemovePacketBytes(it->second);
  // Moved only after the loop, since CountsInFlight would otherwise reject every packet in it.
  // Going from 5 to 8 visits 5 to 8, skips 5 as already acknowledged and takes off 6, 7 and 8.
  last_ack_seq_num_ = acked_seq_num;
}

}  // namespace quaro
