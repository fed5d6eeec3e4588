// Turns a path's send and acknowledgement history into delivery-rate samples for the BBR senders:
// the rate at which the peer received data (from its receive timestamps) capped by the rate the
// same bytes were sent, or the acknowledgement rate when no receive time is known, with a
// long-term receive rate, a receive rate measured while the path stays queued, application-limited
// phases and the ACK aggregation the senders add to their windows.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "kvt/base/optional.h"
#include "kvt/base/packet_number.h"
#include "kvt/base/packet_number_indexed_queue.h"
#include "kvt/core/congestion_control/max_ack_height_tracker.h"
#include "transport/container/inlined_deque.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class BandwidthSamplerPeer;
}  // namespace test

class ConnectionStats;
class UnackedPacketMapInterface;

// The state of the connection when a packet was sent; the sent total includes the packet.
struct SendState {
  bool is_valid = false;
  bool is_app_limited = false;
  uint32_t total_bytes_sent = 0;
  uint32_t total_bytes_acked = 0;
  uint32_t total_bytes_lost = 0;
};

// One delivery-rate sample, taken when a packet was acknowledged.
struct BandwidthSample {
  // The peer's receive rate capped by the matching send rate, else the acknowledgement rate.
  Bandwidth bandwidth;
  // The receive rate over bytes acknowledged with a receive time, capped by the send rate.
  Bandwidth raw_bandwidth;
  // The receive rate over a closed long-term interval of at least 400 ms; 0 when none closed.
  Bandwidth long_term_bandwidth;
  // The receive rate while the path stayed queued; infinite when not measured.
  Bandwidth queueing_bandwidth = Bandwidth::Infinite();
  time::Time::Delta rtt;
  SendState state_at_send;
};

class BandwidthSampler {
 public:
  using Delta = time::Time::Delta;

  // Samples the path whose in-flight view is |unacked| (may be null; only logged), keeping the
  // ACK aggregation maximum over |max_ack_height_window| round trips.
  BandwidthSampler(const UnackedPacketMapInterface* unacked, uint64_t max_ack_height_window);
  virtual ~BandwidthSampler() = default;
  BandwidthSampler(const BandwidthSampler&) = delete;
  BandwidthSampler& operator=(const BandwidthSampler&) = delete;

  // Records packet |number| of |bytes| sent at |sent_time| with |bytes_in_flight| before it.
  virtual void OnPacketSent(time::Time sent_time, PacketNumber number, uint32_t bytes, uint32_t bytes_in_flight,
                            bool has_retransmittable_data);
  // Returns the sample of packet |number| acknowledged at |ack_time|, which the peer received at
  // |receive_time| (its clock, whole ms; not above 0 or infinite when unknown); |stats| may be null.
  virtual BandwidthSample OnPacketAcknowledged(time::Time ack_time, time::Time receive_time, PacketNumber number,
                                               const ConnectionStats* stats);
  // Counts packet |number| as lost and returns its send state (invalid when untracked).
  virtual SendState OnPacketLost(PacketNumber number);
  // Marks the connection application-limited at |now| until the last sent packet is acknowledged.
  virtual void OnAppLimited(time::Time now);
  // Forgets every packet below |least_unacked|.
  virtual void RemoveObsoletePackets(PacketNumber least_unacked);

  virtual uint32_t total_bytes_sent() const { return total_bytes_sent_; }
  virtual uint32_t total_bytes_acked() const { return total_bytes_acked_; }
  virtual uint32_t total_bytes_lost() const { return total_bytes_lost_; }
  virtual bool is_app_limited() const { return is_app_limited_; }
  virtual PacketNumber end_of_app_limited_phase() const { return end_of_app_limited_phase_; }

  // Ends one ACK event under |bandwidth_estimate| in round |round|; returns the ACK aggregation
  // excess in bytes.
  uint32_t OnAckEventEnd(Bandwidth bandwidth_estimate, uint64_t round);

  // Sets whether an idle send restarts the receive-rate interval (|reset|); BBRv1 sets it in STARTUP.
  void set_reset_receive_marks_on_idle(bool reset) { reset_receive_marks_on_idle_ = reset; }
  uint32_t total_acked_without_random_loss() const { return total_acked_without_random_loss_; }
  uint32_t max_ack_height() const { return max_ack_height_tracker_.Get(); }
  // The one-way queueing delay of the last sample with a receive time, ms.
  Optional<int64_t> queueing_delay_ms() const { return queueing_delay_ms_; }

 private:
  friend class test::BandwidthSamplerPeer;

  struct ConnectionStateOnSentPacket {
    time::Time sent_time;
    uint32_t size = 0;
    uint32_t total_bytes_sent_at_last_acked_packet = 0;
    time::Time last_acked_packet_sent_time;
    time::Time last_acked_packet_ack_time;
    time::Time last_receive_time;
    time::Time last_received_packet_sent_time;
    uint32_t total_bytes_acked_at_last_receive = 0;
    uint32_t total_acked_without_random_loss = 0;
    uint32_t receive_time_acks = 0;
    uint32_t queued_acks = 0;
    uint32_t total_bytes_sent_at_last_receive = 0;
    SendState send_state;
    // Declared lost: its bytes are in the lost total, so a late acknowledgement must not count
    // them again.
    bool lost = false;
  };

  // Updates the one-way delay minima and the queueing delay from receive time |receive_time| of a
  // packet sent at |sent_time|, acknowledged at |ack_time|.
  void UpdateQueueingDelay(time::Time ack_time, time::Time receive_time, time::Time sent_time,
                           const ConnectionStats& stats);
  void WritePlotRecord(time::Time ack_time, Bandwidth ack_rate, Bandwidth send_rate) const;

  uint32_t total_bytes_sent_ = 0;
  uint32_t total_bytes_acked_ = 0;
  uint32_t receive_time_acks_ = 0;
  uint32_t queued_acks_ = 0;
  uint32_t total_bytes_lost_ = 0;
  uint32_t total_bytes_sent_at_last_acked_packet_ = 0;
  time::Time last_acked_packet_sent_time_;
  time::Time last_acked_packet_ack_time_;
  time::Time last_receive_time_;
  time::Time last_received_packet_sent_time_;
  uint32_t total_bytes_acked_at_last_receive_ = 0;
  uint32_t total_bytes_sent_at_last_receive_ = 0;
  uint32_t total_acked_without_random_loss_ = 0;
  bool reset_receive_marks_on_idle_ = false;
  time::Time long_term_start_;
  uint32_t long_term_bytes_ = 0;
  PacketNumber last_sent_packet_;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_{0};
  PacketNumber app_limited_exit_packet_;
  time::Time app_limited_exit_time_;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connection_state_map_;
  uint32_t max_tracked_packets_ = 0;
  const UnackedPacketMapInterface* unacked_packet_map_;
  MaxAckHeightTracker max_ack_height_tracker_;
  uint32_t total_bytes_acked_after_last_ack_event_ = 0;
  container::InlinedDeque<int32_t, 11> delay_minima_;
  time::Time delay_window_start_;
  time::Time base_update_time_;
  int32_t base_one_way_delay_ms_ = 0;
  int64_t window_min_delay_us_ = INT64_MAX;
  Optional<int64_t> queueing_delay_ms_;
};

}  // namespace quaro::kvt
