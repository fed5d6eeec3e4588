/*
 * Packs frames into packets, numbers and serializes them, and hands them to the writer as the
 * pacer allows. A frame is queued while sending is deferred or blocked, written in its own packet,
 * or collected in the open packet while aggregating. Each of these paths ends in WritePacket,
 * which assigns the number, adds pending control, ACK and feedback frames, and tells the delegate
 * the outcome. When CanWrite reports a finite wait it arms the alarm, whose callback
 * WriteIfNotBlocked drains the queue and then lets the delegate send more.
 */
#include "kvt/network/sent_packet_manager.h"

#include <utility>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;
using Delta = SentPacketManager::Delta;

namespace {

constexpr Delta kSendAlarmGranularity = Delta::FromMilliseconds(1);
// A control frame is piggybacked only while the packet has at least this much room.
constexpr int kMinRoomForControlFrame = 16;
// With the header-overhead optimization the connection id goes into every packet whose number
// is a multiple of this (and into every packet with padding).
constexpr uint32_t kConnectionIdInterval = 5;

// The fixed part's frame count has 4 bits: whoever fills a packet stops at 15 frames, ping included.
size_t WireFrames(const DataPacket& packet) { return packet.Size() + (packet.ping() ? 1 : 0); }
bool HasRoomForFrame(const DataPacket& packet) { return WireFrames(packet) < DataPacket::kMaxFrames; }
// A frame needs both a free place in the frame count and enough bytes.
bool Fits(const DataPacket& packet, uint32_t size) {
  return HasRoomForFrame(packet) && uint32_t{packet.size()} + size <= packet.max_size();
}
bool HasAck(const DataPacket& packet) { return !packet.pre_serialized_ack().empty() || !packet.ack_frames().empty(); }
// Whether |frame| of |size| bytes can join |packet|; a second ACK would replace the first.
bool CanTake(const DataPacket& packet, const Frame& frame, uint32_t size) {
  return Fits(packet, size) && !(frame.type() == FrameType::kAckFrame && HasAck(packet));
}

// The pacer is told this distinction, so a packet sent for an ACK alone is not asked about as
// retransmittable data.
HasRetransmittableData RetransmittableOf(const Frame& frame) {
  return frame.type() == FrameType::kAckFrame ? kNoRetransmittableData : kHasRetransmittableData;
}

}  // namespace

SentPacketManager::FrameAggregationGuard::FrameAggregationGuard(SentPacketManager* manager, bool aggregating)
    : manager_(manager) {
  manager_->aggregating_ = aggregating;
}

// Writes out whatever is still open, so no frame is left waiting in a half-filled packet. The flag
// is cleared, not restored, which also ends the aggregation of an enclosing guard.
SentPacketManager::FrameAggregationGuard::~FrameAggregationGuard() {
  manager_->aggregating_ = false;
  manager_->MaybeFlushPacket();
}

SentPacketManager::SentPacketManager(Delegate* delegate, const Clock* clock, base::Alarm* send_alarm,
                                     AckCollector* ack_collector, CongestionFeedbackManagerInterface* feedback_manager,
                                     ControlFrameManagerInterface* control_frame_manager,
                                     PacketNumber first_packet_number,
                                     std::unique_ptr<PacketWriterInterface> packet_writer,
                                     OutgoingPacketStreamInterface* outgoing, const CrypterPair* crypters,
                                     bool handshake_finished, Optional<uint64_t> connection_id,
                                     Optional<uint8_t> path_id, PacingSenderInterface* pacer)
    : delegate_(delegate),
      clock_(clock),
      packet_writer_(std::move(packet_writer)),
      send_alarm_(send_alarm),
      pacer_(pacer),
      ack_collector_(ack_collector),
      feedback_manager_(feedback_manager),
      control_frame_manager_(control_frame_manager),
      outgoing_(outgoing),
      crypters_(crypters != nullptr ? *crypters : CrypterPair()),
      next_packet_number_(first_packet_number),
      connection_id_(connection_id),
      path_id_(path_id),
      handshake_finished_(handshake_finished) {
  send_alarm_->SetCallback(&SentPacketManager::WriteIfNotBlocked, this);
}

SentPacketManager::~SentPacketManager() {
  // The path keeps the alarm longer than the manager: it must not call into a dead object.
  send_alarm_->Cancel();
  send_alarm_->SetCallback(nullptr);
}

bool SentPacketManager::SendFrame(Time now, Frame::PreSerializedAck frame) {
  // Taken before the frame is moved away; the other overloads that move their frame do the same.
  const auto size = static_cast<uint32_t>(frame.size());
  if (deferring_) {
    queued_frames_.push_back(Frame(std::move(frame)));
    return true;
  }
  // An ACK never waits for the pacer nor behind queued frames.
  return WriteFrame(now, Frame(std::move(frame)), size, /*queue=*/true);
}

bool SentPacketManager::SendFrame(Time now, StreamFrame&& frame) {
  const uint32_t size = frame.SerializedSize();
  return SendFrameInternal(now, Frame(std::move(frame)), size, /*borrowed=*/false);
}

// The caller keeps its frame: a false result means it was not taken and may be offered again.
// Unlike the moving overloads, a blocked frame is not queued here; only deferral stores a copy.
bool SentPacketManager::SendFrame(Time now, const StreamFrame& frame) {
  if (deferring_) {
    queued_frames_.push_back(Frame(StreamFrame(frame)));
    return true;
  }
  // Checked before the copy, so that a refused frame is never copied.
  if (!FlushQueuedFrames(now) || !CanWrite(now, kHasRetransmittableData)) return false;
  return WriteFrame(now, Frame(StreamFrame(frame)), frame.SerializedSize(), /*queue=*/false);
}

bool SentPacketManager::SendFrame(Time now, CloseFrame frame) {
  const uint32_t size = frame.SerializedSize();
  return SendFrameInternal(now, Frame(std::move(frame)), size, /*borrowed=*/false);
}

bool SentPacketManager::SendFrame(Time now, CongestionFeedbackFrame frame) {
  const uint32_t size = frame.SerializedSize();
  return SendFrameInternal(now, Frame(std::move(frame)), size, /*borrowed=*/false);
}

bool SentPacketManager::SendFrame(Time now, ControlFrame frame) {
  const uint32_t size = frame.SerializedSize();
  return SendFrameInternal(now, Frame(std::move(frame)), size, /*borrowed=*/false);
}

bool SentPacketManager::SendFrame(Time now, PathEventFrame frame) {
  const uint32_t size = frame.SerializedSize();
  return SendFrameInternal(now, Frame(std::move(frame)), size, /*borrowed=*/false);
}

bool SentPacketManager::SendFrame(Time now, PingFrame frame) {
  return SendFrameInternal(now, Frame(frame), PingFrame::kSize, /*borrowed=*/false);
}

// Frames already queued go out first, which keeps the order of sending. A blocked frame joins the
// end of the queue and still returns true, so for an owned frame false means it was too large for
// a packet and was dropped.
bool SentPacketManager::SendFrameInternal(Time now, Frame&& frame, uint32_t size, bool borrowed) {
  if (deferring_) {
    queued_frames_.push_back(std::move(frame));
    return true;
  }
  if (FlushQueuedFrames(now) && CanWrite(now, RetransmittableOf(frame))) {
    return WriteFrame(now, std::move(frame), size, /*queue=*/!borrowed);
  }
  if (borrowed) return false;
  queued_frames_.push_back(std::move(frame));
  return true;
}

// |size| and |queue| matter only while aggregating, where a frame may have to move on to a second
// packet.
bool SentPacketManager::WriteFrame(Time now, Frame&& frame, uint32_t size, bool queue) {
  if (aggregating_) return AggregateFrame(now, std::move(frame), size, queue);
  DataPacket* packet = NextPacket(now);
  if (!AddFrameOrDrop(packet, std::move(frame))) return false;
  WritePacket(now, packet);
  return true;
}

bool SentPacketManager::AggregateFrame(Time now, Frame&& frame, uint32_t size, bool queue) {
  if (open_packet_ == nullptr) open_packet_ = NextPacket(now);
  // An empty packet skips this test, so an oversize frame reaches AddFrameOrDrop instead of
  // causing an empty packet to be written.
  if (!open_packet_->Empty() && !CanTake(*open_packet_, frame, size)) {
    DataPacket* full = open_packet_;
    // Detached before the write, so that a send made from the delegate's callback cannot add to a
    // packet already being written.
    open_packet_ = nullptr;
    WritePacket(now, full);
    // The packet just written may have used up what the pacer allowed, so the frame needs a new
    // permission. If refused, it is queued, or with |queue| false left to the caller.
    if (!CanWrite(now, RetransmittableOf(frame))) {
      if (!queue) return false;
      queued_frames_.push_back(std::move(frame));
      return true;
    }
    open_packet_ = NextPacket(now);
  }
  if (AddFrameOrDrop(open_packet_, std::move(frame))) return true;
  // Only a frame too large for any packet is refused by an empty packet: the packet is not used.
  if (open_packet_->Empty()) open_packet_ = nullptr;
  return false;
}

// The pacer is asked once for the whole group: after that every frame goes out, however many
// packets it takes. A false result means no frame was taken. Null entries are skipped.
bool SentPacketManager::SendStreamFrameGroup(Time now, std::span<const StreamFrame* const> frames) {
  if (deferring_) {
    for (const StreamFrame* frame : frames) {
      if (frame != nullptr) queued_frames_.push_back(Frame(StreamFrame(*frame)));
    }
    return true;
  }
  if (!FlushQueuedFrames(now) || !CanWrite(now, kHasRetransmittableData)) return false;
  DataPacket* local_packet = nullptr;
  // Points at the shared open packet or at a local one, so the loop below serves both cases. The
  // local packet is written at the end, while the open one stays for later frames until the guard
  // flushes it.
  DataPacket** packet = aggregating_ ? &open_packet_ : &local_packet;
  for (const StreamFrame* frame : frames) {
    if (frame == nullptr) continue;
    if (*packet != nullptr && !(*packet)->Empty() && !Fits(**packet, frame->SerializedSize())) {
      DataPacket* full = *packet;
      *packet = nullptr;
      WritePacket(now, full);
    }
    if (*packet == nullptr) *packet = NextPacket(now);
    // A stream frame always goes into an empty packet, an oversize one too.
    (*packet)->AddFrame(StreamFrame(*frame));
  }
  if (local_packet != nullptr) WritePacket(now, local_packet);
  return true;
}

// More than a query: a refusal may arm or cancel the send alarm. A finite delay leads back to
// WriteIfNotBlocked by itself.
bool SentPacketManager::CanWrite(Time now, HasRetransmittableData retransmittable) {
  // No alarm is armed here, because waiting does not bring back packet numbers.
  if (packet_numbers_running_out()) return false;
  if (!congestion_control_limit_ || pacer_ == nullptr) return true;
  const Delta delay =
      pacer_->TimeUntilSend(now, outgoing_->bytes_in_flight(), retransmittable == kHasRetransmittableData);
  if (delay <= Delta::Zero()) return true;
  if (delay.IsInfinite()) {
    // An infinite delay gives no time to wake at, so another event has to start sending again.
    send_alarm_->Cancel();
    return false;
  }
  ArmSendAlarm(now + delay);
  return false;
}

// Returns true only once the queue is empty. Each queued frame gets a packet of its own, and the
// pacer is asked again before each one.
bool SentPacketManager::FlushQueuedFrames(Time now) {
  while (!queued_frames_.empty()) {
    if (!CanWrite(now, RetransmittableOf(queued_frames_.front()))) return false;
    DataPacket* packet = NextPacket(now);
    Frame frame = std::move(queued_frames_.front());
    // Removed before the write, so a delegate callback that touches the queue does not meet the
    // moved-out frame. An oversize frame is dropped and the loop goes on.
    queued_frames_.pop_front();
    if (AddFrameOrDrop(packet, std::move(frame))) WritePacket(now, packet);
  }
  return true;
}

void SentPacketManager::WriteIfNotBlocked() {
  const Time now = clock_->Now();
  // Older queued frames come before new data; if the pacer stops them, the delegate is not asked
  // for more.
  if (!queued_frames_.empty() && !FlushQueuedFrames(now)) return;
  if (!CanWrite(now, kHasRetransmittableData)) return;
  if (delegate_ == nullptr) return;
  // Lives until the delegate returns, so the frames it sends can share packets and the last open
  // one is flushed on leaving.
  FrameAggregationGuard guard(this, stream_frame_aggregation_);
  delegate_->OnCanWrite(now);
}

// The packet's number becomes final only after serialization succeeds. On each failure the packet
// goes back through OnPacketNotSent, so its frames are not silently lost.
void SentPacketManager::WritePacket(Time now, DataPacket* packet) {
  if (packets_under_key_ >= kPacketNumbersPerKey) {
    KVT_LOG_LIMITED(logging::kWarning) << "Drop packet: every packet number of the key is used";
    if (delegate_ != nullptr) delegate_->OnPacketNotSent(now, *packet);
    return;
  }
  if (!PassOverSealedNumbers(now)) {
    KVT_LOG_LIMITED(logging::kWarning) << "Drop packet: the packet numbers from " << next_packet_number_
                                       << " on are sealed under the key already";
    // Marks the key as used up, so later packets stop at the first check without searching again
    // until a new key resets the count.
    packets_under_key_ = kPacketNumbersPerKey;
    if (delegate_ != nullptr) delegate_->OnPacketNotSent(now, *packet);
    return;
  }
  packet->set_pkt_no(next_packet_number_);
  packet->set_crypters(&crypters_);
  if (connection_id_.has_value()) {
    if (!header_overhead_optimization_) {
      packet->set_connection_id(*connection_id_);
    } else {
      packet->set_routing_type(true);
      // With the optimization on and no padding, packets 10 and 15 carry the connection id and 11
      // to 14 do not.
      if (packet->padding_bytes() > 0 || next_packet_number_.value() % kConnectionIdInterval == 0) {
        packet->set_connection_id(*connection_id_);
      }
    }
  }
  if (path_id_.has_value()) packet->set_path_id(*path_id_);
  if (!handshake_finished_) packet->set_before_handshake(true);
  // Before the first acknowledgement a packet carries its own number.
  const PacketNumber largest_acked = outgoing_->largest_acked();
  packet->set_largest_acked(largest_acked.IsInitialized() ? largest_acked : next_packet_number_);

  // The order sets the priority for the remaining room: control frames first, then an ACK, then
  // congestion feedback. All must be added before the packet is serialized.
  if (control_frame_manager_ != nullptr) MaybePiggybackingControlFrame(packet);
  MaybePiggybackingAckFrame(now, packet);
  if (feedback_manager_ != nullptr) MaybePiggybackingCongestionFeedbackFrame(now, packet);

  ClearLocalSerializedData();
  if (!packet->SerializeTo(&serialized_data_, headroom_)) {
    ClearLocalSerializedData();
    // The packet keeps no number and its slot is handed out again: what it carried would be
    // neither sent nor ever reported lost.
    KVT_LOG_LIMITED(logging::kWarning) << "Packet " << packet->pkt_no() << " of " << packet->size()
                                       << " bytes not serialized: its frames are handed back";
    if (delegate_ != nullptr) delegate_->OnPacketNotSent(now, *packet);
    return;
  }
  // Advanced only now: after a failed serialization the next packet reuses the number, leaving no
  // gap.
  ++next_packet_number_;
  ++packets_under_key_;
  // The delegate hears of the packet before its bytes reach the writer.
  if (delegate_ != nullptr) delegate_->OnPacketSent(now, packet);
  const PacketOptions options = packet->packet_options();
  // Duplicates carry the same packet number and use up no further ones: a count of 2 means three
  // identical writes.
  for (uint8_t copy = 1; copy <= packet->duplicate_count(); ++copy) {
    KVT_LOG(logging::kVerbose) << "Send duplicate packet, len: " << serialized_data_.Total()
                               << ", packet no: " << packet->pkt_no() << ", duplicate times: " << int{copy}
                               << ", stream frames group size: " << packet->stream_frames().size();
    // The copy shares the serialized blocks.
    packet_writer_->Write(memory::MemSliceSpan(serialized_data_), options);
  }
  // Comes last because it moves the serialized data away, which the duplicates above still needed.
  packet_writer_->Write(std::move(serialized_data_), options);
}

// Moves the next number past those the encrypter has already sealed, so that no number is sealed
// twice under one key. If 40 and 41 are sealed, the packet gets 42 and the key's count rises by 2.
// Without an encrypter there is nothing to check.
bool SentPacketManager::PassOverSealedNumbers(Time now) {
  const EncrypterInterface* encrypter = crypters_.encrypter.get();
  if (encrypter == nullptr) return true;
  uint32_t passed = 0;
  while (encrypter->HasSealed(next_packet_number_.value())) {
    // Gives up after a bounded search or when the key's numbers run out. The numbers passed so far
    // stay skipped.
    if (passed == kMaxPassedOverNumbers || packets_under_key_ >= kPacketNumbersPerKey) return false;
    // The outgoing stream is told of each skipped number, which no packet will carry.
    outgoing_->OnPacketNumberPassedOver(next_packet_number_, now);
    ++next_packet_number_;
    ++packets_under_key_;
    ++passed;
  }
  return true;
}

void SentPacketManager::MaybeFlushPacket() {
  if (open_packet_ == nullptr) return;
  DataPacket* packet = open_packet_;
  // Cleared first, as in AggregateFrame; an open packet that is still empty is simply let go.
  open_packet_ = nullptr;
  if (!packet->Empty()) WritePacket(clock_->Now(), packet);
}

SentPacketManager::QueuedFrames SentPacketManager::TakeQueuedFrames() {
  QueuedFrames frames = std::move(queued_frames_);
  // A moved-from container has no guaranteed content, so a fresh one makes sure the queue is
  // empty.
  queued_frames_ = QueuedFrames();
  return frames;
}

// Without the limit no pacing wait applies, so a pending alarm is pointless. Either way a write is
// tried at once instead of waiting for the next event.
void SentPacketManager::SetCongestionControlLimit(bool enable) {
  congestion_control_limit_ = enable;
  if (!enable) send_alarm_->Cancel();
  WriteIfNotBlocked();
}

// Path id, writer and keys change together, so the next packet is built wholly with the new set.
// Packet numbers carry on from where they were; only the count per key starts again.
void SentPacketManager::OnOneRttHandshakeFinished(Optional<uint8_t> path_id,
                                                  std::unique_ptr<PacketWriterInterface> packet_writer,
                                                  const CrypterPair* crypters) {
  path_id_ = path_id;
  packet_writer_ = std::move(packet_writer);
  crypters_ = crypters != nullptr ? *crypters : CrypterPair();
  // A new key seals every number afresh.
  packets_under_key_ = 0;
  handshake_finished_ = true;
}

void SentPacketManager::OnConnectionMigration(const NetworkAddress& remote) {
  packet_writer_->UpdateRemoteAddress(remote);
}

// Writes out an open packet with frames before taking the next one, so earlier frames leave first
// and two packets are never filled side by side.
DataPacket* SentPacketManager::NextPacket(Time now) {
  if (open_packet_ != nullptr) {
    DataPacket* open = open_packet_;
    open_packet_ = nullptr;
    if (!open->Empty()) WritePacket(now, open);
  }
  return outgoing_->GetNextDataPacket();
}

bool SentPacketManager::AddFrameOrDrop(DataPacket* packet, Frame&& frame) {
  // Read before the move, since the warning below still needs it.
  const FrameType type = frame.type();
  if (packet->AddFrame(std::move(frame))) return true;
  KVT_LOG_LIMITED(logging::kWarning) << "Drop frame of type " << static_cast<int>(type)
                                     << ", too large for a packet of " << packet->max_size() << " bytes";
  return false;
}

bool SentPacketManager::MaybePiggybackingControlFrame(DataPacket* packet) {
  // A packet that already has a control frame gets no more; otherwise the loop adds as many as
  // fit.
  if (!packet->control_frames().empty()) return false;
  bool added = false;
  // The room is computed with signed numbers: a 1300-byte packet with a limit of 1200 gives -100
  // and fails the test instead of wrapping to a huge value.
  while (control_frame_manager_->WillingToWrite() && HasRoomForFrame(*packet) &&
         int{packet->max_size()} - int{packet->size()} >= kMinRoomForControlFrame) {
    // Taking a frame counts it as sent: one that does not fit stays for the next packet.
    if (!Fits(*packet, control_frame_manager_->NextFrameSizeForPiggybacking())) break;
    added = packet->AddFrame(control_frame_manager_->GetNextFrameForPiggybacking());
    if (!added) break;
  }
  return added;
}

void SentPacketManager::MaybePiggybackingAckFrame(Time now, DataPacket* packet) {
  if (ack_collector_ == nullptr || !ack_collector_->HasPendingAcks()) return;
  const Time early_ack_deadline = ack_collector_->early_ack_deadline();
  // A deadline not yet passed keeps the ACK back for now; with no deadline set, a pending ACK may
  // ride along at once.
  if (early_ack_deadline.IsInitialized() && early_ack_deadline >= now) return;
  if (uint32_t{packet->size()} + ack_collector_->PredictSerializedSizeAtMost() > packet->max_size()) return;
  if (HasAck(*packet) || !HasRoomForFrame(*packet)) return;
  Frame::PreSerializedAck ack;
  // Taken from the collector only after every check has passed, because an ACK taken and then
  // refused by the packet would be lost.
  if (ack_collector_->TakeAckFrame(&ack, Time())) packet->AddFrame(std::move(ack));
}

void SentPacketManager::MaybePiggybackingCongestionFeedbackFrame(Time now, DataPacket* packet) {
  if (!feedback_manager_->IsTimeToSendCongestionFeedback(now, Delta::Zero())) return;
  // Tested against the largest size the frame can have, so the composed one fits. Composing comes
  // last, once it is certain that the packet can carry it.
  if (uint64_t{packet->size()} + feedback_manager_->PredictSerializedSizeAtMost() > packet->max_size()) return;
  if (!packet->feedback_frames().empty() || !HasRoomForFrame(*packet)) return;
  packet->AddFrame(feedback_manager_->ComposeCongestionFeedbackFrame(now));
}

void SentPacketManager::ClearLocalSerializedData() { serialized_data_.Reset(); }

// An alarm that is already set is moved to the new deadline rather than set a second time.
void SentPacketManager::ArmSendAlarm(Time deadline) {
  if (send_alarm_->IsSet()) {
    send_alarm_->Update(deadline, kSendAlarmGranularity);
  } else {
    send_alarm_->Set(deadline);
  }
}

}  // namespace quaro::kvt
