// One path's history of sent datagrams: each packet is built in the newest slot, keeps its send
// time, size and fate (in flight, acknowledged, lost) and leaves the history only by age. Loss
// detection, the congestion senders, the retransmission manager and the connection read it, and
// once per statistics interval it writes the path's link statistics into ConnectionStats.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "kvt/base/circular_deque.h"
#include "kvt/base/connection_stats.h"
#include "kvt/base/optional.h"
#include "kvt/base/packet_number.h"
#include "kvt/base/windowed_filter.h"
#include "kvt/network/outgoing_packet_stream_interface.h"
#include "kvt/protocol/data_packet.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class Percentiles;

namespace test {
class OutgoingPacketStreamPeer;
}  // namespace test

class OutgoingPacketStream : public OutgoingPacketStreamInterface {
 public:
  using Delta = time::Time::Delta;

  // The record of one sent packet: its state and send time (the base), and what the path learnt
  // of it since.
  struct PacketTransmissionInfo : OutgoingPacketStreamInterface::PacketTransmissionInfo {
    // Set on a lost packet acknowledged later (a spurious loss), and by the connection on an
    // in-flight packet whose stream frames it re-sent on another path.
    bool second_chance = false;
    uint32_t cumulative_sent_bytes = 0;  // the path's sent-bytes total when this packet left
    Delta round_trip_sample = Delta::FromMicroseconds(-1);
    Delta fate_delay = Delta::FromMicroseconds(-1);         // until acknowledged or declared lost
    Delta peer_receive_time = Delta::FromMicroseconds(-1);  // relative to the stream's creation
    std::unique_ptr<DataPacket> packet;

    uint16_t bytes() const { return packet->size(); }
  };

  // Makes an empty history created at |creation_time| whose packets hold |packet_capacity| bytes.
  OutgoingPacketStream(time::Time creation_time, uint16_t packet_capacity);
  OutgoingPacketStream(const OutgoingPacketStream&) = delete;
  OutgoingPacketStream& operator=(const OutgoingPacketStream&) = delete;

  uint32_t bytes_in_flight() const override { return bytes_in_flight_; }
  PacketNumber GetLeastUnacked() const override { return least_unacked_; }
  // The number of the oldest packet in the history.
  PacketNumber GetLeastValidPacketNumber() const override { return first_packet_number_; }
  PacketNumber largest_acked() const override { return largest_acked_; }
  PacketNumber last_sent_packet_number() const override { return last_sent_packet_number_; }
  time::Time last_retransmittable_sent_time() const override { return last_retransmittable_sent_time_; }
  const PacketTransmissionInfo* GetTransmissionInfo(PacketNumber number) const override;
  // The record of |number| for changes (the connection marks re-sent packets); null outside the
  // history.
  PacketTransmissionInfo* GetMutableTransmissionInfo(PacketNumber number);
  // Appends a slot (or reuses the newest one when its packet was never sent) and returns its
  // empty packet of the current capacity.
  DataPacket* GetNextDataPacket() override;
  void OnPacketNumberPassedOver(PacketNumber number, time::Time now) override;

  // Records |packet| sent at |now|, with the path's |cumulative_sent_bytes| (0 without statistics).
  void OnPacketSent(const DataPacket& packet, time::Time now, uint32_t cumulative_sent_bytes);
  // Marks |number| acknowledged at |ack_time| with the frame's |ack_delay| (negative: not this
  // packet's) and the peer's |receive_time| (negative: unknown); returns the record when the
  // acknowledgement is news (a packet in flight, or a lost one acknowledged late), else null.
  PacketTransmissionInfo* MarkAsAcked(PacketNumber number, time::Time ack_time, Delta ack_delay,
                                      Delta receive_time);
  // Marks the in-flight packet |number| lost at |now|; returns its record, or null when it was not
  // in flight.
  PacketTransmissionInfo* MarkAsLost(PacketNumber number, time::Time now);
  // Drops the records sent |age| or longer before |now|, then moves the start of the in-flight range.
  void EraseExpiredPackets(time::Time now, Delta age);
  // Moves the least unacknowledged packet (and the re-injection start) past packets that are no
  // longer in flight.
  void AdjustStartInflightIndex();
  // Whether bytes are in flight and a packet from the least unacknowledged on carries stream data.
  bool HasInFlightPayload() const;
  // Writes the link statistics of the packets sent within |max_age| before |now| into |out|; the
  // walk back stops early once |min_packets| packets were counted and the packets reached are
  // |min_age| old. The percentile buckets are sized from the previous run's figures, kept here
  // since the record holds no minimum; an empty group clears all its values in |out|.
  bool CalculateLinkStats(time::Time now, Delta max_age, ConnectionStats* out, Delta min_age, uint32_t min_packets);

  // Sets the size of the packets built from now on.
  void set_packet_capacity(uint16_t capacity) { packet_capacity_ = capacity; }
  uint16_t packet_capacity() const { return packet_capacity_; }
  uint32_t packets_in_flight() const { return packets_in_flight_; }
  PacketNumber reinjection_start() const { return reinjection_start_; }
  time::Time last_sent_time() const { return last_sent_time_; }
  // The send time of the least unacknowledged packet; 0 when none is in flight.
  time::Time least_unacked_sent_time() const { return least_unacked_sent_time_; }
  // The send time of the oldest record; 0 when the history holds no sent packet.
  time::Time oldest_sent_time() const;
  size_t history_size() const { return history_.size(); }
  // The acknowledgement delay above the round trip added to the downlink jitter (ms), from the
  // last link-statistics run.
  int32_t ack_jitter_addition() const { return ack_jitter_addition_; }
  // The number and length of the most frequent loss run of the last link-statistics run.
  uint32_t most_frequent_loss_run_count() const { return most_frequent_loss_run_count_; }

  // Prints the summary and the packets from the least unacknowledged on.
  friend std::ostream& operator<<(std::ostream& os, const OutgoingPacketStream& stream);

 private:
  friend class test::OutgoingPacketStreamPeer;

  // The slot index of |number|; -1 outside the history.
  int64_t IndexOf(PacketNumber number) const;
  static bool IsSent(const PacketTransmissionInfo& info) { return info.sent_time.IsInitialized(); }
  std::unique_ptr<DataPacket> NewPacket();

  uint16_t packet_capacity_;
  time::Time creation_time_;
  CircularDeque<PacketTransmissionInfo> history_;
  std::vector<std::unique_ptr<DataPacket>> spare_packets_;
  uint32_t bytes_in_flight_ = 0;
  uint32_t packets_in_flight_ = 0;
  PacketNumber first_packet_number_;
  PacketNumber least_unacked_;
  PacketNumber reinjection_start_;
  PacketNumber largest_acked_;
  PacketNumber last_sent_packet_number_;
  time::Time last_sent_time_;
  time::Time last_retransmittable_sent_time_;
  time::Time least_unacked_sent_time_;

  // The summary of one delay group of a link-statistics run, in ms.
  struct GroupSummary {
    int32_t min = 0;
    int32_t mean = 0;  // the rest above the minimum, capped at 65535
    int32_t max = 0;
    int32_t p95 = 0;
    int32_t p90 = 0;
    int32_t p80 = 0;
    int32_t count = 0;
  };
  // Summarises one sample set (its quantiles are computed in place): its minimum and the rest
  // above it, capped at 65535; none for an empty set.
  static Optional<GroupSummary> ComputeJitter(Percentiles& set);
  enum Group { kRoundTrip = 0, kUplink = 1, kDownlink = 2, kAck = 3, kLossDetection = 4, kGroupCount = 5 };

  // Link statistics kept between runs.
  Optional<int32_t> base_rtt_ms_;
  std::array<Optional<GroupSummary>, kGroupCount> previous_summary_;
  WindowedFilter<int32_t, MaxFilter<int32_t>, time::Time, Delta> ack_jitter_max_;
  int32_t ack_jitter_addition_ = 0;
  uint32_t most_frequent_loss_run_count_ = 0;
  // MarkAsAcked calls so far: what acknowledging costs, however wide the ACKs that arrive.
  uint64_t acknowledgement_lookups_ = 0;
};

}  // namespace quaro::kvt
