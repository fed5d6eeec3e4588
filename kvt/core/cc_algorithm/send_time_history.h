// Remembers every packet the WebRTC sender adapter sent, by its 16-bit transport sequence number,
// so that acknowledgements and losses become feedback records with send times and sizes; it also
// counts the bytes in flight.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "kvt/core/cc_algorithm/packet_feedback.h"
#include "kvt/core/cc_algorithm/unwrapper.h"

namespace quaro {

namespace test {
class SendTimeHistoryPeer;
}  // namespace test

class SendTimeHistory {
 public:
  // Forgets packets created more than |packet_age_limit_ms| ago.
  explicit SendTimeHistory(int64_t packet_age_limit_ms);
  SendTimeHistory(const SendTimeHistory&) = delete;
  SendTimeHistory& operator=(const SendTimeHistory&) = delete;

  // Drops the packets too old at |now_ms|, then stores |packet| (a packet already stored under
  // its sequence number stays as it is).
  void AddAndRemoveOld(int64_t now_ms, const PacketFeedback& packet);
  // Records that |sequence_number| left at |send_time_ms|; false when it is unknown.
  bool OnSentPacket(uint16_t sequence_number, int64_t send_time_ms);
  // Notes that |sequence_number| was used by a packet kept out of the history, so that the
  // numbers after a long run of such packets still unwrap forward.
  void OnUntrackedPacketSent(uint16_t sequence_number) { seq_num_unwrapper_.Unwrap(sequence_number); }
  // A copy of the stored packet |sequence_number|, without moving the unwrapper.
  std::optional<PacketFeedback> GetPacket(uint16_t sequence_number) const;
  // Fills |packet| (keeping its arrival time) from the stored packet of its sequence number and,
  // with |remove|, forgets it; acknowledges every packet up to it. False when it is unknown.
  bool GetFeedback(PacketFeedback* packet, bool remove);
  // The bytes in flight between |local_net_id| and |remote_net_id|.
  uint64_t GetOutstandingBytes(uint16_t local_net_id, uint16_t remote_net_id) const;

 private:
  friend class test::SendTimeHistoryPeer;

  using RemoteAndLocalNetworkId = std::pair<uint16_t, uint16_t>;

  void AddPacketBytes(const PacketFeedback& packet);
  void RemovePacketBytes(const PacketFeedback& packet);
  void UpdateAckedSeqNum(int64_t acked_seq_num);
  bool CountsInFlight(const PacketFeedback& packet) const;

  const int64_t packet_age_limit_ms_;
  Unwrapper seq_num_unwrapper_;
  std::map<int64_t, PacketFeedback> history_;
  std::optional<int64_t> last_ack_seq_num_;
  std::map<RemoteAndLocalNetworkId, uint64_t> in_flight_bytes_;
};

}  // namespace quaro
