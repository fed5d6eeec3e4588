// Tells the peer which of its packets arrived (runs of received and missing packets as byte
// pairs), how long the newest one waited, and when the acknowledged packets arrived. The
// acknowledgement collector builds it (directly as bytes for a compact set), data packets carry
// it, and the receiving path feeds the parsed sets and times to recovery and congestion control.
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/base/data_writer.h"
#include "kvt/base/packet_number.h"
#include "kvt/base/packet_number_indexed_queue.h"
#include "kvt/base/packet_number_queue.h"
#include "kvt/protocol/incoming_packet_stream_interface.h"
#include "transport/container/small_vector.h"
#include "transport/memory/mem_slice.h"
#include "transport/time/time.h"

namespace quaro::kvt {

// One run: |gap| packets missing above it (toward the newer run), then |length| received packets.
struct AckRange {
  uint8_t gap = 0;
  uint8_t length = 0;
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

// One receive-time entry of an ACK frame: the packet |distance| below the largest arrived
// |delta_ms| before it (-128: no valid time).
struct RecvPktTime {
  uint8_t distance = 0;
  int8_t delta_ms = 0;
};

class AckFrame {
 public:
  using Delta = time::Time::Delta;
  // Receive times (µs since the receiver's reference time) by packet number; -1 means none.
  using ReceivedPacketTimes = PacketNumberIndexedQueue<Delta, Delta>;
  // Which packets to keep when the set needs more than 256 range pairs.
  enum TraverseOrder : uint8_t { kKeepOldest = 0, kKeepNewest = 1 };
  // A frame's bytes written straight from a compact set; small sets fit inline.
  using SerializedBytes = container::SmallVector<uint8_t, 32>;

  static constexpr int kMaxRangePairs = 256;
  static constexpr int kMaxTimeEntries = 255;
  // A receive-time pair names its packet by a one-byte distance below the largest.
  static constexpr uint32_t kMaxTimeDistance = 255;
  // The ACK delay field's "none" (and the value of every delay of 127 ms or more).
  static constexpr uint8_t kNoAckDelayMs = 127;
  static constexpr int8_t kInvalidTimeDelta = -128;

  // An empty frame without a delay.
  AckFrame() = default;
  // Acknowledges |packets| from |limit| up (kKeepOldest: [limit, max]) or below |limit|
  // (kKeepNewest: [min, limit)); an invalid |limit| takes the whole set. |stream| (may be null)
  // tells receive times, |now| the acknowledgement time, |reference| the time receive times count from.
  AckFrame(const IncomingPacketStreamInterface* stream, time::Time now, time::Time reference,
           PacketNumberQueue packets, ReceivedPacketTimes times, TraverseOrder order, PacketNumber limit);
  // Acknowledges |packets| within [|lower|, |upper|) (either bound may be invalid), keeping the
  // oldest packets when they do not all fit.
  AckFrame(const IncomingPacketStreamInterface* stream, time::Time now, time::Time reference,
           PacketNumberQueue packets, ReceivedPacketTimes times, PacketNumber lower, PacketNumber upper);

  AckFrame(AckFrame&&) = default;
  AckFrame& operator=(AckFrame&&) = default;
  AckFrame(const AckFrame&) = default;
  AckFrame& operator=(const AckFrame&) = default;

  // Builds the frame from |packets| cut to [|lower|, |upper|) (see the constructors).
  void Initialize(const IncomingPacketStreamInterface* stream, time::Time now, time::Time reference,
                  PacketNumberQueue packets, ReceivedPacketTimes times, PacketNumber lower, PacketNumber upper,
                  TraverseOrder order);

  // Writes the frame of a compact set (see CanEarlySerialize) with |time_count| receive-time
  // pairs, the largest's receive time |largest_time_ms| and |ack_delay_ms| (127: none) into |out|.
  static void EarlySerialize(const PacketNumberQueue& packets, const ReceivedPacketTimes& times, uint16_t time_count,
                             uint32_t largest_time_ms, uint8_t ack_delay_ms, SerializedBytes* out);
  // True when |packets| is not empty, spans fewer than 255 numbers and lies in [|lower|, |upper|)
  // (invalid bounds do not limit).
  static bool CanEarlySerialize(const PacketNumberQueue& packets, PacketNumber lower = PacketNumber(),
                                PacketNumber upper = PacketNumber());
  // The number of range pairs |packets| needs, minus one; 255 when it needs 256 or more.
  static int ComputeAckRangeCount(const PacketNumberQueue& packets);
  // True when one frame cannot carry the whole of |packets|.
  static bool EnoughToFillUp(const PacketNumberQueue& packets);
  // An upper bound of the frame size for |packets| with |time_count| receive-time pairs.
  static uint32_t PredictSerializedSizeAtMost(const PacketNumberQueue& packets, uint16_t time_count);
  // |now| minus the receive time of |packet_number| when known, not negative and below 127 ms; else -1.
  static Delta CalculateAckDelay(const IncomingPacketStreamInterface* stream, PacketNumber packet_number,
                                 time::Time now);
  // The receive time of |packet_number| minus |reference|, 0 when unknown.
  static Delta CalculateLargestObserved(const IncomingPacketStreamInterface* stream, PacketNumber packet_number,
                                        time::Time reference);

  // 0 for an empty frame, else the frame length.
  uint16_t SerializedSize() const;
  // Writes the frame; false for an empty frame or too little room.
  bool SerializeTo(DataWriter* writer) const;
  bool SerializeTo(memory::MemSlice* out) const;
  // Parses the frame that starts |slice| (its length already checked against the datagram).
  bool SerializeFrom(const memory::MemSlice& slice);

  Delta ack_delay() const { return ack_delay_; }
  Delta largest_receive_time() const { return largest_receive_time_; }
  const PacketNumberQueue& packets() const { return packets_; }
  const std::vector<AckRange>& ranges() const { return ranges_; }
  const ReceivedPacketTimes& receive_times() const { return receive_times_; }
  uint16_t time_count() const { return time_count_; }
  bool empty() const { return packets_.Empty(); }

 private:
  void BuildRangesFromNewest();
  void BuildRangesFromOldest();
  bool WriteRegular(DataWriter* writer) const;

  Delta ack_delay_ = Delta::FromMicroseconds(-1);
  Delta largest_receive_time_;
  PacketNumberQueue packets_;
  std::vector<AckRange> ranges_;
  ReceivedPacketTimes receive_times_{Delta::FromMicroseconds(-1)};
  SerializedBytes pre_serialized_;
  mutable uint16_t serialized_size_ = 0;
  uint16_t time_count_ = 0;
};

}  // namespace quaro::kvt
