// The sending half of one path: every frame the path sends goes through it. It asks the pacer
// whether a packet may leave, packs frames into data packets (one per packet, or as many as fit
// while aggregating), queues what cannot go yet, numbers each packet, piggybacks pending control,
// ACK and congestion-feedback frames, serializes it and hands the bytes to the packet writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kvt/base/circular_deque.h"
#include "kvt/base/clock.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/network_address.h"
#include "kvt/base/optional.h"
#include "kvt/base/packet_number.h"
#include "kvt/core/congestion_control/pacing_sender_interface.h"
#include "kvt/network/ack_collector.h"
#include "kvt/network/congestion_feedback_manager_interface.h"
#include "kvt/network/control_frame_manager_interface.h"
#include "kvt/network/outgoing_packet_stream_interface.h"
#include "kvt/network/packet_writer_interface.h"
#include "kvt/protocol/crypter.h"
#include "kvt/protocol/data_packet.h"
#include "kvt/protocol/frame.h"
#include "transport/base/alarm.h"
#include "transport/memory/mem_slice_span.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class SentPacketManagerPeer;
}  // namespace test

class SentPacketManager {
 public:
  using Delta = time::Time::Delta;
  using QueuedFrames = CircularDeque<Frame>;

  // A key seals each 24-bit packet number once: a path numbers at most this many packets under
  // one key, since the next would repeat the first one's nonce.
  static constexpr uint32_t kPacketNumbersPerKey = 1u << 24;
  // The last numbers under a key are kept for the path's goodbye: once only these are left, no
  // more retransmittable data is written and the path is expected to close.
  static constexpr uint32_t kReservedPacketNumbers = 4096;
  // All paths of a connection seal with its one key, each numbering from its own start, so a
  // path may come upon numbers another path has sealed already. It passes over at most this many
  // in a row (its peer takes the gap like missing packets); a longer run leaves it no numbers
  // under the key.
  static constexpr uint32_t kMaxPassedOverNumbers = 4096;

  class Delegate {
   public:
    // |packet| was numbered and serialized at |now|; its bytes go to the writer next.
    virtual void OnPacketSent(time::Time now, DataPacket* packet) = 0;
    // |packet| could not be serialized at |now| (or no packet number was left under the key) and
    // was not sent: its frames are for their owners to send again.
    virtual void OnPacketNotSent(time::Time now, const DataPacket& packet) = 0;
    virtual void OnWriteBlocked() = 0;
    // The manager may send at |now|: the path writes what it has.
    virtual void OnCanWrite(time::Time now) = 0;
    virtual ~Delegate() = default;
  };

  // While it lives, frames go into one open packet (when |aggregating|); its end writes that packet.
  class FrameAggregationGuard {
   public:
    // Starts aggregating on |manager| when |aggregating|.
    FrameAggregationGuard(SentPacketManager* manager, bool aggregating);
    ~FrameAggregationGuard();
    FrameAggregationGuard(const FrameAggregationGuard&) = delete;
    FrameAggregationGuard& operator=(const FrameAggregationGuard&) = delete;

   private:
    SentPacketManager* manager_;
  };

  // Makes the manager of a path. It reports to |delegate|, reads |clock|, wakes on |send_alarm|,
  // piggybacks from |ack_collector|, |feedback_manager| and |control_frame_manager| (either may be
  // null), numbers packets from |first_packet_number|, writes through |packet_writer| (owned),
  // takes packets from |outgoing|, seals them with |crypters| (copied; null: plain), marks them as
  // sent before the handshake unless |handshake_finished|, adds |connection_id| and |path_id|
  // when present, and asks |pacer| before sending. Nothing but the writer is owned.
  SentPacketManager(Delegate* delegate, const Clock* clock, base::Alarm* send_alarm, AckCollector* ack_collector,
                    CongestionFeedbackManagerInterface* feedback_manager,
                    ControlFrameManagerInterface* control_frame_manager, PacketNumber first_packet_number,
                    std::unique_ptr<PacketWriterInterface> packet_writer, OutgoingPacketStreamInterface* outgoing,
                    const CrypterPair* crypters, bool handshake_finished, Optional<uint64_t> connection_id,
                    Optional<uint8_t> path_id, PacingSenderInterface* pacer);
  // Disarms the send alarm and takes the manager's callback out of it.
  ~SentPacketManager();
  SentPacketManager(const SentPacketManager&) = delete;
  SentPacketManager& operator=(const SentPacketManager&) = delete;

  // Each SendFrame sends |frame| at |now|, or queues it when the pacer holds it back (or while
  // deferring); true when sent or queued. Pre-serialized ACK bytes go out at once, unpaced.
  bool SendFrame(time::Time now, Frame::PreSerializedAck frame);
  bool SendFrame(time::Time now, StreamFrame&& frame);
  // A borrowed stream frame is copied only when sent (or queued while deferring); false, leaving
  // it with the caller, when it cannot be sent now.
  bool SendFrame(time::Time now, const StreamFrame& frame);
  bool SendFrame(time::Time now, CloseFrame frame);
  bool SendFrame(time::Time now, CongestionFeedbackFrame frame);
  bool SendFrame(time::Time now, ControlFrame frame);
  bool SendFrame(time::Time now, PathEventFrame frame);
  bool SendFrame(time::Time now, PingFrame frame);
  // Sends copies of the stream frames |frames| at |now|, packed as tightly as they fit; false,
  // sending nothing, when the queue cannot be flushed or the pacer holds them back.
  bool SendStreamFrameGroup(time::Time now, std::span<const StreamFrame* const> frames);

  // Whether a packet carrying |retransmittable| data may leave at |now|; when not, arms the send
  // alarm for the pacer's time (or disarms it while the window is full). Always false once the
  // packet numbers of the key are running out.
  bool CanWrite(time::Time now, HasRetransmittableData retransmittable);
  // Sends queued frames at |now|, oldest first, one per packet, while the pacer allows; true when
  // the queue is empty.
  bool FlushQueuedFrames(time::Time now);
  // The send alarm's callback, also run by the path: flushes the queue and, when the pacer
  // allows, lets the delegate write, aggregating its stream frames when configured.
  void WriteIfNotBlocked();
  // Numbers, completes (header fields and piggybacked frames), serializes and writes |packet| at
  // |now|; a packet that fails to serialize is dropped and its number kept. Numbers the key has
  // sealed already are passed over; once every number of the key is used, packets are dropped
  // unnumbered: no number is ever sealed twice.
  void WritePacket(time::Time now, DataPacket* packet);
  // Moves the next number past the numbers the key has sealed already (for another path),
  // recording each as passed over at |now|; false when more than kMaxPassedOverNumbers (or more
  // than the key's numbers) would have to be passed over.
  bool PassOverSealedNumbers(time::Time now);
  // Writes the open aggregated packet, if any.
  void MaybeFlushPacket();
  // Returns the queued frames and leaves the queue empty.
  QueuedFrames TakeQueuedFrames();

  // Turns asking the pacer on or off (|enable|), then writes what it can.
  void SetCongestionControlLimit(bool enable);
  // Installs the results of the handshake: |path_id|, |packet_writer| (owned; replaces the old
  // one) and |crypters| (copied; null: plain).
  void OnOneRttHandshakeFinished(Optional<uint8_t> path_id, std::unique_ptr<PacketWriterInterface> packet_writer,
                                 const CrypterPair* crypters);
  // Sends later datagrams to |remote|.
  void OnConnectionMigration(const NetworkAddress& remote);

  // Queues every frame instead of sending it (|deferring|) while the path runs callbacks that send.
  void set_deferring(bool deferring) { deferring_ = deferring; }
  // Packs stream frames of one write opportunity into shared packets (|aggregation|).
  void set_stream_frame_aggregation(bool aggregation) { stream_frame_aggregation_ = aggregation; }
  // Leaves the connection id out of most packets (|optimization|).
  void set_header_overhead_optimization(bool optimization) { header_overhead_optimization_ = optimization; }
  // Leaves |headroom| bytes free in front of every serialized datagram.
  void set_headroom(uint32_t headroom) { headroom_ = headroom; }
  // Sets the congestion-feedback manager (|manager|, not owned, may be null).
  void set_congestion_feedback_manager(CongestionFeedbackManagerInterface* manager) { feedback_manager_ = manager; }

  PacketNumber next_packet_number() const { return next_packet_number_; }
  // How many packets may still be numbered under the current key.
  uint32_t packet_numbers_left() const { return kPacketNumbersPerKey - packets_under_key_; }
  // Whether only the reserved numbers (or none) are left under the current key.
  bool packet_numbers_running_out() const { return packet_numbers_left() <= kReservedPacketNumbers; }
  size_t queued_frame_count() const { return queued_frames_.size(); }
  bool aggregating() const { return aggregating_; }
  bool handshake_finished() const { return handshake_finished_; }

 private:
  friend class test::SentPacketManagerPeer;

  // The common path of SendFrame for |frame| of |size| bytes; |borrowed| frames are not queued.
  bool SendFrameInternal(time::Time now, Frame&& frame, uint32_t size, bool borrowed);
  bool WriteFrame(time::Time now, Frame&& frame, uint32_t size, bool queue);
  bool AggregateFrame(time::Time now, Frame&& frame, uint32_t size, bool queue);
  // Takes the next empty packet from the outgoing stream, writing any open packet first so that
  // packets are written in the order they were taken.
  DataPacket* NextPacket(time::Time now);
  // Adds |frame| to |packet|; false, dropping the frame with a warning, when it cannot fit even
  // an empty packet.
  bool AddFrameOrDrop(DataPacket* packet, Frame&& frame);
  bool MaybePiggybackingControlFrame(DataPacket* packet);
  void MaybePiggybackingAckFrame(time::Time now, DataPacket* packet);
  void MaybePiggybackingCongestionFeedbackFrame(time::Time now, DataPacket* packet);
  void ClearLocalSerializedData();
  void ArmSendAlarm(time::Time deadline);

  Delegate* delegate_;
  const Clock* clock_;
  std::unique_ptr<PacketWriterInterface> packet_writer_;
  base::Alarm* send_alarm_;
  PacingSenderInterface* pacer_;
  AckCollector* ack_collector_;
  CongestionFeedbackManagerInterface* feedback_manager_;
  ControlFrameManagerInterface* control_frame_manager_;
  OutgoingPacketStreamInterface* outgoing_;
  QueuedFrames queued_frames_;
  CrypterPair crypters_;
  uint32_t headroom_ = 0;
  PacketNumber next_packet_number_;
  // Packets numbered since the current crypters were installed.
  uint32_t packets_under_key_ = 0;
  Optional<uint64_t> connection_id_;
  Optional<uint8_t> path_id_;
  memory::MemSliceSpan serialized_data_;
  DataPacket* open_packet_ = nullptr;
  bool header_overhead_optimization_ = false;
  bool congestion_control_limit_ = true;
  bool deferring_ = false;
  bool handshake_finished_;
  bool stream_frame_aggregation_ = false;
  bool aggregating_ = false;
};

}  // namespace quaro::kvt
