// The receiving half of acknowledgement on one path: remembers which received packets still have
// to be acknowledged and when each arrived, decides when an ACK frame is due (at once, when a full
// frame has piled up, or after the ack delay), and composes ACK frames as bytes, either for its
// delegate (the path) or for the sent-packet manager to piggyback on an outgoing data packet.
#pragma once

#include <cstdint>

#include "kvt/base/circular_deque.h"
#include "kvt/base/clock.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/packet_number.h"
#include "kvt/base/packet_number_queue.h"
#include "kvt/protocol/ack_frame.h"
#include "kvt/protocol/data_packet.h"
#include "kvt/protocol/incoming_packet_stream_interface.h"
#include "transport/base/alarm.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class AckCollectorPeer;
}  // namespace test

class AckCollector {
 public:
  using Delta = time::Time::Delta;
  using SerializedBytes = AckFrame::SerializedBytes;

  class Delegate {
   public:
    // Sends |frame|, one serialized ACK frame composed at |now|, in a packet of its own.
    virtual void OnComposedAckFrame(time::Time now, SerializedBytes frame) = 0;
    virtual ~Delegate() = default;
  };

  // Held while the path processes the frames of one received packet: the immediate-ACK check
  // waits for its end, which then runs MaybeSendAckFrame with the time it was made with.
  class PendingInstantAckFrame {
   public:
    // Defers |collector|'s immediate ACKs until this guard, made at |now|, ends.
    PendingInstantAckFrame(AckCollector* collector, time::Time now);
    ~PendingInstantAckFrame();
    PendingInstantAckFrame(const PendingInstantAckFrame&) = delete;
    PendingInstantAckFrame& operator=(const PendingInstantAckFrame&) = delete;

   private:
    AckCollector* collector_;
    time::Time now_;
  };

  // Makes a collector that arms |alarm| for delayed ACKs, reads |clock|, hands frames to
  // |delegate| (may be null) and reads receive times from |incoming|; none is owned and all must
  // outlive the collector. |enable_ack_ack| and |ack_delay| are the starting mode and delay.
  AckCollector(base::Alarm* alarm, const Clock* clock, Delegate* delegate, const IncomingPacketStreamInterface* incoming,
               bool enable_ack_ack, Delta ack_delay);
  // Disarms the alarm and takes the collector's callback out of it.
  ~AckCollector();
  AckCollector(const AckCollector&) = delete;
  AckCollector& operator=(const AckCollector&) = delete;

  // Records the data packet |packet| received at |now|; it is acknowledged when it carries
  // retransmittable frames or a ping.
  void OnDataPacketRecevied(time::Time now, const DataPacket& packet);
  // Records packet |number| received at |now|, whose largest-acknowledged field is
  // |peer_largest_acked| and which carries |retransmittable| frames or not; only retransmittable
  // packets are acknowledged.
  void OnDataPacketRecevied(time::Time now, PacketNumber number, PacketNumber peer_largest_acked,
                            HasRetransmittableData retransmittable);

  // Sends what is due at |now|: everything when the ack delay is 0, full frames otherwise.
  void MaybeSendAckFrame(time::Time now);
  // Composes and delivers ACK frames, oldest packets first, until nothing is left to report.
  void FlushAll();
  // Delivers ACK frames composed at |now| while a full frame's worth is pending.
  void FlushFullAckFrames(time::Time now);
  // Composes one ACK frame (newest packets first) into |buffer| for piggybacking at |now| (0: the
  // clock's now); false when nothing is to be reported.
  bool TakeAckFrame(SerializedBytes* buffer, time::Time now);
  // Composes one ACK frame into |buffer| at |now| (0: the clock's now), keeping the oldest or newest
  // packets as |order| says and, when |lower_bound| is given, only packets from it on; moves
  // |lower_bound| past the frame. False when no frame was written.
  bool ComposeAckFrameInternal(time::Time now, SerializedBytes* buffer, AckFrame::TraverseOrder order,
                               PacketNumber* lower_bound);
  // The alarm's callback: the ack delay has passed.
  void OnDelayAckTimeout();
  // Forgets every packet up to the peer's proof of having received our ACK of it.
  void DropBeforeLargestAcked();

  // Sets the ack delay to |ack_delay|; shortening it by more than 30 ms flushes at once.
  void set_ack_delay(Delta ack_delay);
  // Turns ack-ack mode on or off (|enable|); turning it off flushes at once.
  void SetEnableAckAck(bool enable);
  // Sets whether receive times are recorded and reported (|record|).
  void set_record_receive_times(bool record) { record_receive_times_ = record; }
  // Fixes the aggregation switch by configuration (|fixed|); the ACK policy then leaves it alone.
  void set_aggregation_fixed(bool fixed) { aggregation_fixed_ = fixed; }
  // Sets whether a piggybacked ACK waits for the early ack deadline (|aggregate|).
  void set_ack_aggregation_when_piggybacking(bool aggregate) { ack_aggregation_when_piggybacking_ = aggregate; }

  // The upper bound of the size of the next ACK frame; 0 when nothing is to be reported.
  uint32_t PredictSerializedSizeAtMost() const;
  // The largest packet number the next ACK frame reports; uninitialised when none.
  PacketNumber largest_received() const;
  // Whether received packets wait for an acknowledgement.
  bool HasPendingAcks() const { return !pending_.Empty(); }
  Delta ack_delay() const { return ack_delay_; }
  bool ack_ack_enabled() const { return ack_ack_enabled_; }
  bool aggregation_fixed() const { return aggregation_fixed_; }
  bool ack_aggregation_when_piggybacking() const { return ack_aggregation_when_piggybacking_; }
  bool record_receive_times() const { return record_receive_times_; }
  // 0, or the time before which a piggybacked ACK is held back.
  time::Time early_ack_deadline() const { return early_ack_deadline_; }
  time::Time last_received_time() const { return last_received_time_; }

 private:
  friend class test::AckCollectorPeer;

  // Receive times (offsets from the creation time) of the packets to be acknowledged: one record
  // per packet that arrived and none for the numbers a peer skipped, so that a peer numbering its
  // packets far apart costs one record per packet. Records are kept in packet-number order; an ACK
  // frame gets a copy of the records it can report, which lie within 256 consecutive numbers.
  class ReceiveTimes {
   public:
    // Records |delta| for |number|, replacing an earlier record of it; false for an uninitialised
    // number and for one half the number space away from the records.
    bool Record(PacketNumber number, Delta delta);
    // Forgets the records of [|lower|, |higher|).
    void RemoveRange(PacketNumber lower, PacketNumber higher);
    // Forgets the records below |number|.
    void RemoveUpTo(PacketNumber number);
    bool IsEmpty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    // The number of records the storage has room for.
    size_t capacity() const { return entries_.capacity(); }
    // The records a frame reporting packets from |lower| on (uninitialised: all) can carry: the
    // first record from |lower| on, past any leading records of negative time, and the records
    // up to 255 above it.
    AckFrame::ReceivedPacketTimes ForFrameFrom(PacketNumber lower) const;
    // The records of the 256 numbers up to |largest|, for a frame whose packets all lie there.
    AckFrame::ReceivedPacketTimes EndingAt(PacketNumber largest) const;

   private:
    struct Entry {
      PacketNumber number;
      Delta delta;
    };
    // The index of the first record not below |number|, for a |number| between the first and the
    // last record.
    size_t IndexOf(PacketNumber number) const;
    // The index of the first record not below |number|, for any |number|.
    size_t IndexNotBelow(PacketNumber number) const;

    CircularDeque<Entry> entries_;
  };

  void ArmAlarm(time::Time deadline);

  base::Alarm* alarm_;
  const Clock* clock_;
  Delegate* delegate_;
  const IncomingPacketStreamInterface* incoming_;
  Delta ack_delay_;
  time::Time last_received_time_;
  PacketNumberQueue pending_;
  PacketNumberQueue received_;
  ReceiveTimes receive_times_;
  time::Time creation_time_;
  time::Time early_ack_deadline_;
  PacketNumber peer_largest_acked_;
  PacketNumber next_ack_boundary_;
  bool aggregation_fixed_ = false;
  bool ack_aggregation_when_piggybacking_ = false;
  bool record_receive_times_ = true;
  bool ack_ack_enabled_;
  bool instant_ack_deferred_ = false;
};

}  // namespace quaro::kvt
