// Path sending: stream, control, close and path-event frames, the pending frames, padding and
// MTU probes, the bookkeeping after every sent packet, and the hand-back of every queued and
// in-flight frame when the path closes.
#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/base/utils.h"
#include "kvt/network/path.h"
#include "transport/memory/mem_buf.h"

namespace quaro::kvt {

using time::Time;
using Delta = Path::Delta;

namespace {

// The padding bytes of a probe-timeout probe: a padding frame's 6-byte header and 1 byte.
constexpr uint16_t kProbeTimeoutProbeBytes = 7;
// Bytes a probe at |rate| carries in one millisecond.
uint32_t BytesPerMillisecond(Bandwidth rate) {
  // Goes through the bytes carried in 30 ms, truncating on the way: 3000000 bit/s is 375000
  // bytes/s, 11250 bytes in 30 ms and 375 in 1 ms, while 20000 bit/s gives 75 and then 2. Rates
  // below 8000 bit/s give 0.
  const int64_t bytes = rate.ToBitsPerSecond() / 8 * 30000 / 1000000 / 30;
  return static_cast<uint32_t>(std::clamp<int64_t>(bytes, 0, UINT32_MAX));
}

constexpr int kControlTotalCounter = ConnectionStats::kControlFrameCounters - 1;

}  // namespace

// False means the frame was not taken and is still the caller's to send; true means it went to the
// sent-packet manager or into the pending queue. On an open path total_input_bytes grows for
// refused frames too, so it can exceed the accepted and pending bytes together. A frame the
// manager refuses is not queued, even in kQueueWhenBlocked mode.
bool Path::SendStreamData(Time now, const StreamFrame& frame, SendMode mode) {
  if (state_ != kOpen) {
    KVT_LOG(logging::kWarning) << *this << "should not send stream data in state: " << int{state_};
    return false;
  }
  const uint32_t size = frame.SerializedSize();
  if (stats_ != nullptr) stats_->total_input_bytes += size;
  if (sent_packet_manager_->CanWrite(now, kHasRetransmittableData)) {
    if (!sent_packet_manager_->SendFrame(now, frame)) return false;
    if (stats_ != nullptr) {
      stats_->accepted_input_bytes += size;
      stats_->send_stream_stats.AddBytes(frame.stream_id(), size);
    }
    padding_generator_.OnConsumedBytes(size);
    return true;
  }
  if (mode != SendMode::kQueueWhenBlocked) return false;
  // The queue gets its own copy, since the caller keeps |frame|; the bytes count as accepted only
  // when FlushPendingFrams sends it.
  pending_frames_.AddFrame(Frame(StreamFrame(frame)), now);
  if (stats_ != nullptr) stats_->total_pending_bytes += size;
  return true;
}

// Null entries are skipped when summing and queueing, and an empty group succeeds on an open path
// without sending. The group goes to the manager in one call with one result, but is queued frame
// by frame when blocked.
bool Path::SendStreamDataGroup(Time now, std::span<const StreamFrame* const> frames, SendMode mode) {
  if (frames.size() == 1 && frames[0] != nullptr) return SendStreamData(now, *frames[0], mode);
  if (state_ != kOpen) {
    KVT_LOG(logging::kWarning) << *this << "should not send stream data in state: " << int{state_};
    return false;
  }
  if (frames.empty()) return true;
  uint32_t sum = 0;
  for (const StreamFrame* frame : frames) {
    if (frame != nullptr) sum += frame->SerializedSize();
  }
  if (stats_ != nullptr) stats_->total_input_bytes += sum;
  if (sent_packet_manager_->CanWrite(now, kHasRetransmittableData)) {
    if (!sent_packet_manager_->SendStreamFrameGroup(now, frames)) return false;
    if (stats_ != nullptr) {
      stats_->accepted_input_bytes += sum;
      for (const StreamFrame* frame : frames) {
        if (frame != nullptr) {
          stats_->send_stream_stats.AddBytes(frame->stream_id(), sum);
          break;
        }
      }
    }
    padding_generator_.OnConsumedBytes(sum);
    return true;
  }
  if (mode != SendMode::kQueueWhenBlocked) return false;
  for (const StreamFrame* frame : frames) {
    if (frame != nullptr) pending_frames_.AddFrame(Frame(StreamFrame(*frame)), now);
  }
  if (stats_ != nullptr) stats_->total_pending_bytes += sum;
  return true;
}

// Any mode other than kQueueWhenBlocked sends at once, even when CanWrite says no, and the path
// state is not checked here.
void Path::SendControlFrame(ControlFrame frame, SendMode mode) {
  const Time now = clock_->Now();
  const uint16_t size = frame.SerializedSize();
  if (mode != SendMode::kQueueWhenBlocked || sent_packet_manager_->CanWrite(now, kHasRetransmittableData)) {
    if (stats_ != nullptr) {
      stats_->control_frame_bytes_sent[static_cast<int>(frame.type()) & 3] += size;
      stats_->control_frame_bytes_sent[kControlTotalCounter] += size;
    }
    sent_packet_manager_->SendFrame(now, std::move(frame));
    return;
  }
  pending_frames_.AddFrame(Frame(std::move(frame)), now);
  if (stats_ != nullptr) stats_->total_pending_bytes += size;
}

// Checks neither state nor CanWrite, so a close can still be handed over once the path has left
// kOpen.
bool Path::SendCloseFrame(Time now, CloseFrame frame) { return sent_packet_manager_->SendFrame(now, std::move(frame)); }

void Path::SendPathEventFrame(Time now, PathEventFrame frame) {
  if (state_ == kClosed) return;
  KVT_LOG(logging::kInfo) << *this << "Send " << frame.ToDebugString();
  sent_packet_manager_->SendFrame(now, std::move(frame));
}

bool Path::CanWrite(Time now, HasRetransmittableData retransmittable) {
  if (state_ != kOpen) return false;
  return sent_packet_manager_->CanWrite(now, retransmittable);
}

// Spends the sending opportunity in a fixed order: frames already pending, then the visitor's new
// data, an MTU probe, and padding last, so padding only uses room that real data left. Pending
// frames go first because they were accepted earlier.
void Path::OnCanWrite(Time now) {
  if (state_ != kOpen) return;
  if (!pending_frames_.empty()) {
    FlushPendingFrams(now);
    if (!sent_packet_manager_->CanWrite(now, kHasRetransmittableData)) return;
  }
  if (visitor_ != nullptr) visitor_->OnCanWrite(this, now, stats_ != nullptr ? &stats_->queued_bytes : nullptr);
  // The visitor may have closed the path or used up the window, so both are checked again before
  // probes and padding.
  if (state_ != kOpen || !sent_packet_manager_->CanWrite(now, kHasRetransmittableData)) return;
  mtu_prober_.MaybeProbeMtu(outgoing_.last_sent_packet_number(), now);
  if (probe_manager_.HasActiveProbe()) {
    // Probe padding goes out in packets of at most what the probe rate carries in 1 ms.
    const uint32_t saved = padding_generator_.max_padding_packet_size();
    // min() can only lower the packet size, and the saved value is put back below so that ordinary
    // padding keeps its size. At a probe rate of 3000000 bit/s padding packets are held to 375
    // bytes.
    padding_generator_.set_max_padding_packet_size(
        std::min(saved, BytesPerMillisecond(probe_manager_.current_max_probe_bandwidth())));
    padding_generator_.MaybeGeneratePadding(now, pacer_.PacingRate());
    padding_generator_.set_max_padding_packet_size(saved);
    return;
  }
  if (!outgoing_.largest_acked().IsInitialized()) return;
  padding_generator_.MaybeGeneratePadding(now, sender_->LimitedPaddingRate());
  // Room left after data and padding means that the application, not the network, limits the
  // sending rate, and the sender is told so.
  if (sent_packet_manager_->CanWrite(now, kHasRetransmittableData)) {
    if (pacer_.enabled()) pacer_.clear_window_open();
    sender_->OnApplicationLimited(now, outgoing_.bytes_in_flight());
  }
}

void Path::FlushPendingFrams(Time now) {
  // Tested before each pop, so a frame leaves the queue only when the manager reports room for it.
  while (sent_packet_manager_->CanWrite(now, kHasRetransmittableData)) {
    std::optional<Frame> frame = pending_frames_.PopFront(now);
    if (!frame) return;
    switch (frame->type()) {
      case FrameType::kControlFrame: {
        ControlFrame& control = std::get<ControlFrame>(frame->frame());
        // Counted here and not when queued, so a control frame that waited is counted as sent
        // once; the sizes are read before the move.
        if (stats_ != nullptr) {
          stats_->accepted_pending_bytes += control.SerializedSize();
          stats_->control_frame_bytes_sent[static_cast<int>(control.type()) & 3] += control.SerializedSize();
          stats_->control_frame_bytes_sent[kControlTotalCounter] += control.SerializedSize();
        }
        sent_packet_manager_->SendFrame(now, std::move(control));
        break;
      }
      case FrameType::kStreamFrame: {
        StreamFrame& stream = std::get<StreamFrame>(frame->frame());
        const uint32_t size = stream.SerializedSize();
        if (stats_ != nullptr) {
          stats_->accepted_pending_bytes += size;
          stats_->send_stream_stats.AddBytes(stream.stream_id(), size);
        }
        sent_packet_manager_->SendFrame(now, std::move(stream));
        padding_generator_.OnConsumedBytes(size);
        break;
      }
      default:
        KVT_LOG(logging::kWarning) << *this << "Unknown frame pending, type "
                                   << Utils::FrameTypeToString(frame->type());
        break;
    }
  }
}

void Path::OnFramesInvalid(std::vector<Frame> frames) {
  if (visitor_ == nullptr) return;
  // Loss reports can lead the visitor to send again, so its frame writing stays disabled until the
  // last report is in. |visitor_| is tested again afterwards because a report may have cleared it.
  visitor_->DisableFrameWriting();
  if (sent_packet_manager_->aggregating()) {
    // Inside a write that already aggregates: its open packet takes what is sent again.
    ReportFramesLost(clock_->Now(), frames);
  } else {
    // What the loss reports send again shares packets; the last one leaves when the scope ends.
    SentPacketManager::FrameAggregationGuard aggregation(sent_packet_manager_.get(), true);
    ReportFramesLost(clock_->Now(), frames);
  }
  if (visitor_ != nullptr) visitor_->EnableFrameWriting();
}

void Path::ReportFramesLost(Time now, std::vector<Frame>& frames) {
  // Stream frames are reported after the others, one call per stream id in ascending order. The
  // lists hold pointers into |frames|, which must not be resized until the last call returns.
  std::map<uint16_t, StreamFrameList> lost_streams;
  for (Frame& frame : frames) {
    if (visitor_ == nullptr) return;
    switch (frame.type()) {
      case FrameType::kControlFrame:
        visitor_->OnControlFrameLost(std::get<ControlFrame>(frame.frame()));
        break;
      case FrameType::kCloseFrame:
        visitor_->OnCloseFrameLost(now, std::get<CloseFrame>(frame.frame()));
        break;
      case FrameType::kPathEventFrame:
        visitor_->OnPathEventFrameLost(now, std::get<PathEventFrame>(frame.frame()));
        break;
      case FrameType::kStreamFrame: {
        const StreamFrame& stream = std::get<StreamFrame>(frame.frame());
        if (!stream.is_padding()) lost_streams[stream.stream_id()].push_back(&stream);
        break;
      }
      default:
        break;
    }
  }
  for (const auto& [stream_id, list] : lost_streams) {
    if (visitor_ == nullptr) return;
    visitor_->OnStreamFrameLostInBulk(this, stream_id, list);
  }
}

void Path::OnWriteBlocked() {
  if (visitor_ != nullptr) visitor_->OnWriteBlocked(this);
}

void Path::OnPacketSent(Time now, DataPacket* packet) {
  const bool retransmittable = packet->IsRetransmittable();
  const uint32_t bytes = packet->size();
  const PacketNumber number = packet->pkt_no();
  // A packet with exactly 7 padding bytes is taken for a probe-timeout probe and is not reported
  // to |alive_keeper_| as data.
  const bool is_data = !packet->stream_frames().empty() && packet->padding_bytes() != kProbeTimeoutProbeBytes;
  alive_keeper_.OnPacketSent(now, is_data);
  mtu_prober_.OnPacketSent(*packet, now);
  if (abnormal_network_detector_ != nullptr) abnormal_network_detector_->OnPacketSent(now);
  if (stats_ != nullptr) {
    ++stats_->packets_sent;
    if (retransmittable) ++stats_->retransmittable_packets_sent;
    stats_->bytes_sent += bytes;
    stats_->padding_bytes_sent += packet->padding_bytes();
    stats_->retransmittable_frame_bytes_sent += packet->retransmittable_bytes();
    stats_->ack_bytes_sent += packet->ack_bytes();
    if (packet->ack_bytes() > 0) ++stats_->ack_packets_sent;
    if (packet->reinjection_mark() != 0) stats_->reinjected_bytes_sent += bytes;
    // Overhead is what is not stream payload: 1200 bytes with 1100 of payload add 100. min() keeps
    // the unsigned subtraction from wrapping.
    stats_->overhead_bytes_sent += bytes - std::min<uint32_t>(bytes, packet->stream_payload_bytes());
    const uint32_t stream_bytes = packet->stream_frame_bytes();
    const uint32_t fec = packet->fec_bytes();
    const uint32_t retransmitted = packet->retransmitted_bytes();
    const uint32_t others = fec + retransmitted + packet->padding_bytes();
    // Source bytes are what remains of the stream bytes after the deductions: 1100 stream bytes
    // with 300 retransmitted and 100 of padding add 700. If the deductions are larger, 0 is added
    // instead of a wrapped value.
    stats_->source_bytes_sent += stream_bytes > others ? stream_bytes - others : 0;
    stats_->fec_bytes_sent += fec;
    stats_->retransmitted_bytes_sent += retransmitted;
  }
  if (retransmittable) probe_manager_.OnRetransmittablePacketSent(now, number, bytes);
  // Taken before |outgoing_| records this packet: the sender and the pacer are given the bytes in
  // flight without it, and zero marks the first packet on an idle path below.
  const uint32_t prior_in_flight = outgoing_.bytes_in_flight();
  sender_->OnPacketSent(now, prior_in_flight, number, bytes, retransmittable);
  if (pacer_.enabled()) pacer_.OnPacketSent(now, prior_in_flight, bytes, retransmittable);
  outgoing_.OnPacketSent(*packet, now, stats_ != nullptr ? stats_->bytes_sent : 0);
  retransmission_manager_.OnPacketSent(retransmittable, now);
  MaybeCloseOnUsedUpNumbers(now);
  // An idle path has just started waiting for an acknowledgement, so the ack-stuck deadline is set
  // here, ahead of the mode update so that the update runs with the new value.
  if (prior_in_flight == 0 && retransmittable) {
    if (abnormal_network_detector_ != nullptr) {
      retransmission_manager_.set_ack_stuck_deadline(
          abnormal_network_detector_->GetAckStuckTimeout(now, now + rtt_stats_.smoothed_rtt(), bytes));
    }
    retransmission_manager_.UpdateRetransmissionMode(now);
  }
}

void Path::MaybeCloseOnUsedUpNumbers(Time now) {
  if (sent_packet_manager_->packet_numbers_running_out() && state_ == kOpen && used_up_alarm_ == nullptr) {
    // Closed from an alarm, out of the sending call that numbered (or refused) the packet.
    used_up_alarm_ = platform_->CreateAlarm(nullptr);
    used_up_alarm_->SetCallback(&Path::OnPacketNumbersUsedUp, this);
    used_up_alarm_->Set(now);
  }
}

void Path::OnPacketNotSent(Time now, const DataPacket& packet) {
  // Numbers may run out without a packet going out: the rest are sealed for other paths.
  MaybeCloseOnUsedUpNumbers(now);
  // Acknowledgements and congestion feedback are composed afresh; the rest goes back to its
  // owners as lost. Not from inside this write, though: its writer books the frames as sent only
  // when the write returns, and would take a loss reported now for one of a frame it never sent.
  // They are reported at the next send alarm or tick, which also bounds how often a sender whose
  // packets keep failing tries again.
  for (const StreamFrame& stream : packet.stream_frames()) {
    if (!stream.is_padding()) unsent_frames_.emplace_back(StreamFrame(stream));
  }
  for (const ControlFrame& control : packet.control_frames()) unsent_frames_.emplace_back(ControlFrame(control));
  for (const CloseFrame& close : packet.close_frames()) unsent_frames_.emplace_back(CloseFrame(close));
  for (const PathEventFrame& event : packet.path_event_frames()) unsent_frames_.emplace_back(PathEventFrame(event));
}

void Path::ReportUnsentFrames() {
  // The member is emptied before the reports run, so frames that fail again during them collect in
  // a fresh vector for the next call instead of changing the one being walked.
  if (!unsent_frames_.empty()) OnFramesInvalid(std::exchange(unsent_frames_, {}));
}

void Path::OnComposedAckFrame(Time now, AckCollector::SerializedBytes frame) {
  sent_packet_manager_->SendFrame(now, std::move(frame));
}

void Path::OnComposedCongestionFeedback(Time now, CongestionFeedbackFrame frame) {
  if (state_ != kOpen) return;
  sent_packet_manager_->SendFrame(now, std::move(frame));
}

void Path::TimeToPing(Time now) { sent_packet_manager_->SendFrame(now, PingFrame()); }

uint32_t Path::TimeToSendPadding(Time now, uint32_t bytes) {
  if (state_ != kOpen || !sent_packet_manager_->CanWrite(now, kHasRetransmittableData)) return 0;
  const uint32_t sent = AddPaddingPacket(now, bytes, padding_type_);
  if (sent != 0 && stats_ != nullptr) stats_->send_stream_stats.AddBytes(StreamFrame::kPaddingStreamId, sent);
  return sent;
}

uint32_t Path::TimeToProbeMtu(uint32_t size) {
  const Time now = clock_->Now();
  const uint32_t saved = max_packet_size_;
  // The probe packet may be larger than the packets the path builds otherwise.
  max_packet_size_ = size;
  // Both limits are changed for this one packet and restored right after it, or later ordinary
  // packets would be built at the probe size. The capacity is 16 bits wide, so larger sizes are
  // held at 65535.
  outgoing_.set_packet_capacity(static_cast<uint16_t>(std::min<uint32_t>(size, UINT16_MAX)));
  const uint32_t sent = AddPaddingPacket(now, size, PaddingType::kPlain);
  max_packet_size_ = saved;
  outgoing_.set_packet_capacity(static_cast<uint16_t>(std::min<uint32_t>(saved, UINT16_MAX)));
  padding_generator_.OnConsumedBytes(size);
  return sent;
}

uint32_t Path::AddPaddingPacket(Time now, uint32_t size, PaddingType type) {
  // Sizes too small for a padding packet end here with 0. The limit has to be at least
  // kMinFrameOverhead() + 8, or the unsigned subtraction below could wrap.
  if (size < kMaxFrameOverhead()) return 0;
  uint32_t payload = size - kMinFrameOverhead() - 8;
  // The 8 bytes are set aside for a connection id; without one they go to the payload, so the
  // packet still comes out at |size|.
  if (!connection_id_) payload += 8;
  StreamFrame frame(StreamFrame::kPaddingStreamId);
  if (type == PaddingType::kApplicationData) {
    if (visitor_ != nullptr) visitor_->OnPaddingPacket(this, &frame, payload);
    // The visitor may supply less than asked: with size 1200 and payload 1150, a frame of 1000
    // bytes makes the result 1050. Without a visitor the payload stays empty and only the overhead
    // counts.
    size = size - payload + frame.payload_size();
  } else {
    memory::MemBufPtr block(memory::MemBuf::Create(payload));
    // Zeroed: padding must not carry whatever the allocator left in the block to the peer.
    if (payload > 0) std::memset(block->Data(), 0, payload);
    frame.set_payload(memory::MemSlice(block.release(), payload));
  }
  sent_packet_manager_->SendFrame(now, std::move(frame));
  return size;
}

void Path::SetApplicationParams(Bandwidth min_rate, Bandwidth max_rate) {
  if (bandwidth_limit_detector_ != nullptr) bandwidth_limit_detector_->set_application_max_rate(max_rate);
  if (sender_ != nullptr) {
    SendAlgorithmInterface::Config config;
    config.application_params = SendAlgorithmInterface::ApplicationParams{min_rate, max_rate};
    sender_->SetFromConfig(config);
  }
  pacer_.set_max_source_rate(max_rate);
}

void Path::SetPaddingLimits(Bandwidth min_rate, Bandwidth max_rate) {
  // Without a sender the limits are dropped, not kept for later. The config built below sets only
  // the padding limits.
  if (sender_ == nullptr) return;
  SendAlgorithmInterface::Config config;
  config.padding_limits = SendAlgorithmInterface::PaddingLimits{min_rate, max_rate};
  sender_->SetFromConfig(config);
}

void Path::EnablePacingSender(bool enable) {
  if (pacer_.enabled() == enable) return;
  pacer_.SetEnabled(enable);
}

void Path::ReinjectAllQueuedAndInflightPkts(const std::string& reason) {
  // Read before loss detection, which can lower it; MaybeInvokeCongestionEvent near the end is
  // given the value from before.
  const uint32_t prior_in_flight = outgoing_.bytes_in_flight();
  const Time now = clock_->Now();
  InvokeLossDetection(now, /*from_largest_acked=*/false, Delta::Zero());
  // Frames waiting in the sent-packet manager and in the pending queue never left: they are lost
  // too, so their owners can send them elsewhere.
  SentPacketManager::QueuedFrames queued = sent_packet_manager_->TakeQueuedFrames();
  // Frames that failed to go out come first, then the manager's queue, then the pending queue.
  // They are moved out of their holders, so a later call does not report them a second time.
  std::vector<Frame> frames = std::exchange(unsent_frames_, {});
  frames.reserve(frames.size() + queued.size() + pending_frames_.size());
  for (Frame& frame : queued) frames.push_back(std::move(frame));
  while (std::optional<Frame> pending = pending_frames_.PopFront(now)) frames.push_back(std::move(*pending));
  // Reports directly and not through OnFramesInvalid, so the visitor's frame writing is not
  // disabled and no aggregation is opened here. Without a visitor the collected frames are simply
  // discarded.
  if (visitor_ != nullptr) ReportFramesLost(now, frames);
  std::ostringstream lost_numbers;
  for (size_t i = 0; i < lost_packets_.size(); ++i) {
    if (i != 0) lost_numbers << ",";
    lost_numbers << lost_packets_[i].packet_number;
  }
  MaybeInvokeCongestionEvent(/*rtt_updated=*/false, prior_in_flight, now);
  KVT_LOG(logging::kInfo) << *this << reason << " ReinjectionAllQueuedAndInflightPkts, lost pkts " << lost_numbers.str()
                          << ", bytes in flight: " << outgoing_.bytes_in_flight() << ", " << outgoing_;
}

}  // namespace quaro::kvt
