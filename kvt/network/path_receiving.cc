// Path receiving and acknowledgement: accepting datagrams (with the single-stream-frame lane),
// handing their frames to the connection, processing ACK frames into RTT samples, loss detection
// and congestion events, and handing the frames of acknowledged and lost packets back.
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/network/path.h"
#include "transport/base/string_utils.h"
#include "transport/memory/mem_buf.h"

namespace quaro::kvt {

using time::Time;
using Delta = Path::Delta;

namespace {

constexpr size_t kMaxCachedDatagrams = 100;
constexpr uint32_t kPacketHeaderSize = 4;
constexpr uint32_t kFixedPartSize = 4;
constexpr uint32_t kConnectionIdSize = 8;
constexpr Delta kNoFixedDelay = Delta::FromMicroseconds(-1);
// A peer repeats its first packet 100 ms after the first send at the soonest, then ever later.
constexpr Delta kRepeatedFirstPacketInterval = Delta::FromMilliseconds(50);

// The part of |datagram| from |offset| for |length| bytes, sharing its block.
memory::MemSlice SubSlice(const memory::MemSlice& datagram, uint32_t offset, uint32_t length) {
  memory::MemSlice slice = datagram;
  slice.SetRelativeEndPointer(offset + length);
  slice.AdjustBeginPointer(offset);
  return slice;
}

// A copy of |datagram| in a block of its own: a cached datagram outlives the receive buffer.
memory::MemSlice CopyOf(const memory::MemSlice& datagram) {
  return memory::MemSlice(memory::MemBuf::Create(datagram.Data(), datagram.Length()), datagram.Length());
}

}  // namespace

// A path is handed plaintext only: the connection's fast path runs without keys, and its slow
// path has decrypted the datagram in place when it parsed it. So the bytes kept here and the
// re-parse of a duplicate are parsed without decrypting again (a second decryption would refuse
// every encrypted datagram).
bool Path::OnPacketReceivedCommonPath(uint32_t size, PacketNumber number, const memory::MemSlice& datagram) {
  if (!incoming_.has_start()) {
    if (cached_datagrams_.size() < kMaxCachedDatagrams) {
      cached_datagrams_.push_back(CopyOf(datagram));
      KVT_LOG(logging::kVerbose) << *this
                                 << "cached packet: remote start pkt no have not been specified, peer pkt no: "
                                 << number;
    } else {
      if (stats_ != nullptr) {
        ++stats_->packets_received;
        stats_->bytes_received += size;
        ++stats_->packets_dropped;
      }
      KVT_LOG(logging::kWarning)
          << *this << "discard packet: remote start pkt no have not been specified, and cached packets too more, peer pkt no: "
          << number;
    }
    return false;
  }
  if (stats_ != nullptr) {
    ++stats_->packets_received;
    stats_->bytes_received += size;
  }
  if (size < kPacketHeaderSize) {
    KVT_LOG(logging::kWarning) << *this << "discard packet: buffer to small for data packet.";
    return false;
  }
  switch (incoming_.IsValidPktNoToBeReceived(number)) {
    case IncomingPacketStream::kNew:
      insane_packet_count_ = 0;
      return true;
    case IncomingPacketStream::kDuplicate:
      // The peer repeats its first packet to validate the path: its path events count again. Anyone
      // who saw that packet can repeat it too, so repeats are honoured at most once per interval,
      // shorter than the peer's own spacing of its repeats: a lost answer is still made good.
      if (IsPeerInitialPacketNumber(number)) {
        const Time now = clock_->Now();
        if (last_repeated_first_packet_ && now - *last_repeated_first_packet_ < kRepeatedFirstPacketInterval) {
          return false;
        }
        DataPacket packet;
        if (!packet.SerializeFrom(datagram)) return false;
        last_repeated_first_packet_ = now;
        ProcessPathEventFrames(now, packet.path_event_frames());
      }
      return false;
    case IncomingPacketStream::kInsane:
      ++insane_packet_count_;
      KVT_LOG(logging::kWarning) << *this << "discard packet: insane packet number received: " << number
                                 << " largest received packet number: " << incoming_.largest_received()
                                 << ", start pkt no: " << incoming_.least_acceptable()
                                 << ", continuous insane pkt count: " << insane_packet_count_;
      if (insane_packet_count_ >= insane_packet_limit_) {
        ClosePathLocally("recv too much insane packet from remote", Source::kPeer, ErrorCode::kTooMuchInsanePkt,
                         "recv too much insane packet from remote");
        state_ = kClosed;
        if (visitor_ != nullptr) visitor_->OnPathClosed(this);
      }
      return false;
  }
  return false;
}

bool Path::OnPacketReceivedFastPath(const NetworkAddress&, const NetworkAddress& remote,
                                    const memory::MemSlice& datagram) {
  DestructorGuard guard(this);
  const uint32_t length = datagram.Length();
  PacketNumber number;
  uint32_t header = 0;
  if (length >= kPacketHeaderSize) {
    std::memcpy(&header, datagram.Data(), sizeof(header));
    number = PacketNumber::FromHeaderWord(header);
  }
  if (!OnPacketReceivedCommonPath(length, number, datagram)) return false;
  switch (TryFastStreamLane(remote, datagram, number)) {
    case FastLane::kTaken:
      return true;
    case FastLane::kRefused:
      return false;
    case FastLane::kNotApplicable:
      break;
  }
  ResetReceivePacket();
  if (!receive_packet_.SerializeFrom(datagram)) {
    KVT_LOG(logging::kWarning) << *this << "discard packet: fail to parse data packet, size: " << length
                               << ", raw buffer: " << base::BinaryToHexString(datagram.Data(), length);
    return false;
  }
  MaybeMigrate(remote, number);
  ProcessDataPacket(receive_packet_);
  return true;
}

Path::FastLane Path::TryFastStreamLane(const NetworkAddress& remote, const memory::MemSlice& datagram,
                                       PacketNumber number) {
  const uint32_t length = datagram.Length();
  uint32_t header = 0;
  std::memcpy(&header, datagram.Data(), sizeof(header));
  const bool cid = (header & DataPacket::kConnectionIdBit) != 0;
  const uint32_t fixed_offset = kPacketHeaderSize + (cid ? kConnectionIdSize : 0);
  const uint32_t frame_offset = fixed_offset + kFixedPartSize;
  if (length < frame_offset + StreamFrame::kHeaderSize) return FastLane::kNotApplicable;
  uint32_t fixed = 0;
  uint16_t frame_header = 0;
  uint16_t stream_id = 0;
  uint16_t stream_flags = 0;
  std::memcpy(&fixed, datagram.Data() + fixed_offset, sizeof(fixed));
  std::memcpy(&frame_header, datagram.Data() + frame_offset, sizeof(frame_header));
  std::memcpy(&stream_id, datagram.Data() + frame_offset + 2, sizeof(stream_id));
  std::memcpy(&stream_flags, datagram.Data() + frame_offset + 4, sizeof(stream_flags));
  if (((fixed >> 24) & 0x0F) != 1 || FrameTypeOf(frame_header) != FrameType::kStreamFrame || stream_flags != 0) {
    return FastLane::kNotApplicable;
  }
  const uint16_t frame_length = FrameLengthOf(frame_header);
  if (frame_length < StreamFrame::kHeaderSize || frame_length > length - frame_offset) {
    KVT_LOG(logging::kWarning) << *this << "discard packet: fail to parse data packet, size: " << length;
    return FastLane::kRefused;
  }
  const Time now = clock_->Now();
  StreamFrame frame(stream_id);
  frame.set_payload(SubSlice(datagram, frame_offset + StreamFrame::kHeaderSize, frame_length - StreamFrame::kHeaderSize));
  incoming_.OnPacketReceived(number, now);
  {
    AckCollector::PendingInstantAckFrame instant_ack(ack_collector_.get(), now);
    ack_collector_->OnDataPacketRecevied(now, number, PacketNumber(fixed & PacketNumber::kMask),
                                         kHasRetransmittableData);
    DeliverStreamFrame(frame);
    alive_keeper_.set_last_received_time(now);
    incoming_reordering_tracker_.OnPacketReceived(number, now);
    MaybeMigrate(remote, number);
    UpdateRecvSideStats(length, frame_length, 0, frame.is_padding() ? frame_length : 0);
  }
  return FastLane::kTaken;
}

bool Path::OnPacketReceivedSlowPath(const NetworkAddress&, const NetworkAddress& remote,
                                    const memory::MemSlice& datagram, const DataPacket& packet) {
  DestructorGuard guard(this);
  if (!OnPacketReceivedCommonPath(packet.size(), packet.pkt_no(), datagram)) return false;
  MaybeMigrate(remote, packet.pkt_no());
  ProcessDataPacket(packet);
  return true;
}

void Path::OnPacketSent(const NetworkAddress&, const NetworkAddress&, PacketNumber) {}

// A packet the peer's connection id marks as this connection's, arriving from another address,
// moves the path there: a peer behind a NAT that rebinds sends everything from its new address
// from then on. Which packets may move it depends on whether the number can be trusted.
// - Under the GCM cipher a packet got here only after it opened: the header is associated data and
//   the number is in the nonce, so nobody without the key can raise it. There only the peer's
//   newest packet (at least the largest received: equal when it is the peer's first, or when the
//   fast lane recorded it already) moves the path, so an older packet still in flight from the
//   address the peer left does not swing it back, and a genuine packet whose source an on-path box
//   rewrote holds it only until the peer's next one.
// - On a plain connection and under the CBC cipher (which checks nothing: its header only feeds
//   the IV) anyone who saw one datagram can send it again numbered far ahead. The newest-only rule
//   would then let that one copy move the path and keep it there, every genuine packet being older
//   by number, until the peer ended the silent connection. So there any new packet moves it, and
//   the peer's next genuine packet moves it back at once; a late packet from the old address
//   swings it back only until the next one from the new address.
void Path::MaybeMigrate(const NetworkAddress& new_remote, PacketNumber number) {
  if (!connection_id_ || new_remote == remote()) return;
  const bool number_authenticated =
      crypters_ != nullptr && crypters_->decrypter != nullptr && crypters_->decrypter->AuthenticatesPacketNumber();
  if (number_authenticated && !(number >= incoming_.largest_received())) {
    KVT_LOG(logging::kVerbose) << *this << "packet " << number << " from " << new_remote
                               << " is older than the largest received " << incoming_.largest_received()
                               << ": the path stays";
    return;
  }
  OnConnectionMigration(new_remote);
}

void Path::UpdateRecvSideStats(uint32_t packet_bytes, uint32_t stream_bytes, uint32_t ack_bytes,
                               uint32_t padding_bytes) {
  if (stats_ == nullptr) return;
  ++stats_->packets_processed;
  stats_->bytes_processed += packet_bytes;
  if (stream_bytes > 0) {
    ++stats_->retransmittable_packets_received;
    stats_->stream_bytes_received += stream_bytes;
  }
  if (packet_bytes > stats_->largest_received_packet_size) {
    stats_->largest_received_packet_size = packet_bytes;
    stats_->largest_received_frame_size = packet_bytes > kMaxFrameOverhead() ? packet_bytes - kMaxFrameOverhead() : 0;
  }
  stats_->ack_bytes_received += ack_bytes;
  stats_->padding_bytes_received += padding_bytes;
}

void Path::DeliverStreamFrame(const StreamFrame& frame) {
  if (stats_ != nullptr) stats_->receive_stream_stats.AddBytes(frame.stream_id(), frame.SerializedSize());
  if (frame.is_padding()) return;
  if (visitor_ != nullptr) visitor_->OnStreamFrameReceived(this, frame);
}

void Path::ProcessDataPacket(const DataPacket& packet) {
  const Time now = clock_->Now();
  UpdateRecvSideStats(packet.size(), packet.stream_frame_bytes(), packet.ack_bytes(), packet.padding_bytes());
  incoming_.OnPacketReceived(packet.pkt_no(), now);
  alive_keeper_.set_last_received_time(now);
  incoming_reordering_tracker_.OnPacketReceived(packet.pkt_no(), now);
  AckCollector::PendingInstantAckFrame instant_ack(ack_collector_.get(), now);
  ack_collector_->OnDataPacketRecevied(now, packet);
  ProcessControlFrames(packet.control_frames());
  ProcessStreamFrames(packet.stream_frames());
  ProcessAckFrames(now, packet.ack_frames());
  for (const CongestionFeedbackFrame& feedback : packet.feedback_frames()) {
    const bool newest = feedback_manager_ == nullptr || feedback_manager_->OnCongestionFeedbackReceived(now, feedback);
    if (newest && stats_ != nullptr) feedback.Dump(stats_.get());
  }
  ProcessPathEventFrames(now, packet.path_event_frames());
  if (visitor_ != nullptr) visitor_->OnCloseFrameReceived(now, packet.close_frames());
}

void Path::ProcessControlFrames(const std::vector<ControlFrame>& frames) {
  for (const ControlFrame& control : frames) {
    if (stats_ != nullptr) {
      stats_->control_frame_bytes_received[static_cast<int>(control.type()) & 3] += control.SerializedSize();
      stats_->control_frame_bytes_received[ConnectionStats::kControlFrameCounters - 1] += control.SerializedSize();
    }
    if (visitor_ != nullptr) visitor_->OnControlFrameReceived(this, control);
  }
}

void Path::ProcessStreamFrames(const DataPacket::StreamFrames& frames) {
  for (const StreamFrame& stream : frames) DeliverStreamFrame(stream);
}

void Path::ProcessPathEventFrames(Time now, const std::vector<PathEventFrame>& frames) {
  // One answer per datagram: further validate requests in it, for this path or another of the
  // connection, would only make the connection send more than it received.
  bool validate_answered = false;
  for (const PathEventFrame& frame : frames) {
    const bool own = IsOwnPathEvent(frame);
    const bool validate = own ? IsValidateToAnswer(frame) : frame.IsValidateRequest();
    if (validate) {
      if (validate_answered) continue;
      validate_answered = true;
    }
    if (own) {
      OnPathEventFrameReceived(now, frame);
    } else if (visitor_ != nullptr) {
      visitor_->OnPathEventFrameReceived(now, frame);
    }
  }
}

void Path::ProcessAckFrames(Time now, const UnclearVector<AckFrame>& acks) {
  if (acks.empty()) return;
  const uint32_t prior_in_flight = outgoing_.bytes_in_flight();
  const bool rtt_updated = DoAckPackets(acks, now);
  if (acked_packets_.empty()) return;
  if (rtt_updated) UpdatePredictedTransitTime();
  if (head_inflight_stuck_) {
    head_inflight_stuck_ = false;
    if (visitor_ != nullptr) visitor_->OnHeadInflightStuck(this, now, false);
  }
  if (abnormal_network_detector_ != nullptr) {
    abnormal_network_detector_->OnAckFrame(now, outgoing_.bytes_in_flight(), sender_->GetCongestionWindow(),
                                           rtt_stats_.latest_rtt() - rtt_stats_.smoothed_rtt());
    if (stats_ != nullptr) {
      const Optional<bool> abnormal = abnormal_network_detector_->GetAbnormalLink();
      stats_->abnormal_link = abnormal ? Optional<int32_t>(*abnormal ? 1 : 0) : Optional<int32_t>();
    }
    pacer_.set_unlimited_duration(Delta::Zero());
    retransmission_manager_.set_ack_stuck_deadline(abnormal_network_detector_->GetAckStuckTimeout(
        now, outgoing_.least_unacked_sent_time() + rtt_stats_.smoothed_rtt(), outgoing_.bytes_in_flight()));
  }
  if (stats_ != nullptr) {
    stats_->ack_packets_received += static_cast<uint32_t>(acks.size());
    const ReorderingTracker::ReorderingStats reordering = reordering_tracker_.GetReorderingStats();
    stats_->reordered_count = reordering.reordered_count;
    stats_->reorder_ratio = reordering.reorder_ratio;
    stats_->reorder_delay = reordering.max_reorder_delay;
    stats_->smoothed_rtt_ms = static_cast<uint32_t>(rtt_stats_.SmoothedOrInitialRtt().ToMilliseconds());
  }
  InvokeLossDetection(now, /*from_largest_acked=*/true, kNoFixedDelay);
  MaybeInvokeCongestionEvent(rtt_updated, prior_in_flight, now);
}

bool Path::DoAckPackets(const UnclearVector<AckFrame>& acks, Time now) {
  if (!outgoing_.last_sent_packet_number().IsInitialized() || !outgoing_.GetLeastValidPacketNumber().IsInitialized()) {
    return false;
  }
  bool rtt_updated = false;
  for (const AckFrame& ack : acks) {
    if (ack.packets().Empty()) continue;
    const PacketNumber largest = ack.packets().Max();
    bool first = true;
    bool reordered = false;
    uint32_t newly_acked = 0;
    // Only numbers the history holds a slot for can be acknowledged; the others are passed over
    // unread, so a frame naming a wide span costs no more than the history is long.
    const PacketNumber first_held = outgoing_.GetLeastValidPacketNumber();
    const auto held = static_cast<uint32_t>(outgoing_.history_size());
    auto acknowledge = [&](PacketNumber number) {
      const Delta ack_delay = number == largest ? ack.ack_delay() : Delta::FromMicroseconds(-1);
      const Delta* receive_entry = ack.receive_times().GetEntry(number);
      const Delta receive_time = receive_entry != nullptr ? *receive_entry : Delta::FromMicroseconds(-1);
      OutgoingPacketStream::PacketTransmissionInfo* info =
          outgoing_.MarkAsAcked(number, now, ack_delay, receive_time);
      if (info == nullptr) return;
      if (first) {
        reordered = reordering_tracker_.HasReorder(number);
        first = false;
      }
      if (reordered) reordering_tracker_.OnPacketAcked(number, now, now - info->sent_time);
      ++newly_acked;
      const uint32_t bytes = info->bytes();
      const bool acked_in_flight = info->state == OutgoingPacketStream::PacketTransmissionInfo::kAcked;
      acked_sizes_.push_back(bytes);
      cumulative_acked_bytes_ += bytes;
      if (traffic_policing_detector_ != nullptr &&
          traffic_policing_detector_->MaybeUpdatePolicingDetectorState(
              now, number, cumulative_acked_bytes_,
              static_cast<int32_t>(rtt_stats_.mean_deviation().ToMilliseconds())) &&
          stats_ != nullptr) {
        stats_->traffic_policing_detected = traffic_policing_detector_->active();
        stats_->policing_loss_fraction = traffic_policing_detector_->policing_loss_ratio();
      }
      if (trendline_estimator_ != nullptr && info->peer_receive_time >= Delta::Zero()) {
        trendline_estimator_->OnPacketAcked(now, info->sent_time.ToMilliseconds(),
                                            info->peer_receive_time.ToMilliseconds(), bytes);
        if (stats_ != nullptr) stats_->delay_trend_state = trendline_estimator_->state();
      }
      probe_manager_.OnPacketProcess(now, number, bytes, info->peer_receive_time, info->sent_time, acked_in_flight);
      if (!acked_in_flight) {
        loss_detection_->SpuriousLossDetected(outgoing_, rtt_stats_, now, info->sent_time, number);
      }
      SendAlgorithmInterface::CongestionPacket packet;
      packet.packet_number = number;
      packet.bytes = bytes;
      packet.receive_time = info->peer_receive_time;
      packet.rtt = info->round_trip_sample;
      acked_packets_.push_back(packet);
    };
    for (const auto& interval : ack.packets()) {
      ForEachNumberWithin(interval.min(), interval.max(), first_held, held, acknowledge);
    }
    if (const OutgoingPacketStream::PacketTransmissionInfo* largest_info = outgoing_.GetTransmissionInfo(largest)) {
      const Delta sample = now - largest_info->sent_time;
      if (ack.ack_delay() >= Delta::Zero()) rtt_updated |= rtt_stats_.UpdateRtt(sample, ack.ack_delay(), now);
      if (!reordered) reordering_tracker_.OnNoReorderPacketsAcked(largest, now, sample, newly_acked);
    }
    last_ack_delay_ = ack.ack_delay();
    acked_packets_.ack_delay = ack.ack_delay();
  }
  KVT_LOG(logging::kVerbose) << *this << "trend: uplink: "
                             << (trendline_estimator_ != nullptr ? trendline_estimator_->smoothed_delay() : 0.0)
                             << ", " << (trendline_estimator_ != nullptr ? trendline_estimator_->trend() : 0.0)
                             << ", srtt: " << rtt_stats_.smoothed_rtt() << ", crtt: " << rtt_stats_.latest_rtt();
  outgoing_.AdjustStartInflightIndex();
  return rtt_updated;
}

void Path::OnSpuriousLostDetected(PacketNumber number, Time sent_time, Time now) {
  loss_detection_->SpuriousLossDetected(outgoing_, rtt_stats_, now, sent_time, number);
}

void Path::InvokeLossDetection(Time now, bool from_largest_acked, Delta delay) {
  if (!outgoing_.GetLeastUnacked().IsInitialized() || !outgoing_.last_sent_packet_number().IsInitialized() ||
      !outgoing_.GetLeastValidPacketNumber().IsInitialized()) {
    return;
  }
  const PacketNumber reference = from_largest_acked ? outgoing_.largest_acked() : outgoing_.last_sent_packet_number();
  if (!reference.IsInitialized()) return;
  const LossDetectionInterface::LostPackets lost =
      loss_detection_->DetectLostPackets(outgoing_, now, rtt_stats_, reference, delay);
  bool any_lost = false;
  for (const PacketNumber number : lost) {
    OutgoingPacketStream::PacketTransmissionInfo* info = outgoing_.MarkAsLost(number, now);
    if (info == nullptr) continue;
    any_lost = true;
    const uint32_t bytes = info->bytes();
    lost_sizes_.push_back(bytes);
    probe_manager_.OnPacketProcess(now, number, bytes, Delta::FromMicroseconds(-1), info->sent_time, false);
    SendAlgorithmInterface::CongestionPacket packet;
    packet.packet_number = number;
    // A packet beyond the MTU was an MTU probe: its loss says nothing about congestion.
    packet.bytes = bytes > max_packet_size_ ? 0 : bytes;
    if (packet.bytes != 0 && loss_differentiation_ != nullptr) {
      loss_differentiation_->OnPacketLost(rtt_stats_.latest_rtt());
    }
    lost_packets_.push_back(packet);
  }
  if (!any_lost) return;
  outgoing_.AdjustStartInflightIndex();
  ack_algorithm_->OnLossEvent(now);
}

void Path::MaybeInvokeCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time now) {
  if (!rtt_updated && acked_packets_.empty() && lost_packets_.empty()) return;
  // Taken out first: the callbacks below may send, close the path or run another event.
  SendAlgorithmInterface::AckedPacketVector acked = std::move(acked_packets_);
  SendAlgorithmInterface::LostPacketVector lost = std::move(lost_packets_);
  MtuProber::Sizes acked_sizes = std::move(acked_sizes_);
  MtuProber::Sizes lost_sizes = std::move(lost_sizes_);
  acked_packets_ = SendAlgorithmInterface::AckedPacketVector();
  lost_packets_.clear();
  acked_sizes_.clear();
  lost_sizes_.clear();
  retransmission_manager_.OnCongestionEvent(now, !acked.empty());
  sender_->OnCongestionEvent(rtt_updated, prior_in_flight, now, acked, lost);
  mtu_prober_.OnPacketAckedAndLostInBulk(acked_sizes, lost_sizes, now);
  UpdateBandwidthLimitStatus(now);
  DelayCallbackFrames(now, acked, lost);
  sent_packet_manager_->WriteIfNotBlocked();
}

void Path::DelayCallbackFrames(Time now, const SendAlgorithmInterface::AckedPacketVector& acked,
                               const SendAlgorithmInterface::LostPacketVector& lost) {
  if (visitor_ == nullptr) return;
  visitor_->DisableFrameWriting();
  // What the callbacks send again shares packets; the last one leaves when the scope ends. Inside
  // a write that already aggregates, its open packet takes them.
  Optional<SentPacketManager::FrameAggregationGuard> aggregation;
  if (!sent_packet_manager_->aggregating()) aggregation.emplace(sent_packet_manager_.get(), true);
  std::map<uint16_t, StreamFrameList> acked_streams;
  std::map<uint16_t, StreamFrameList> lost_streams;
  for (const SendAlgorithmInterface::CongestionPacket& entry : acked) {
    const OutgoingPacketStream::PacketTransmissionInfo* info = outgoing_.GetTransmissionInfo(entry.packet_number);
    if (info == nullptr || visitor_ == nullptr) continue;
    const DataPacket& packet = *info->packet;
    for (const ControlFrame& control : packet.control_frames()) {
      if (visitor_ != nullptr) visitor_->OnControlFrameAcked(control);
    }
    for (const StreamFrame& stream : packet.stream_frames()) {
      if (!stream.is_padding()) acked_streams[stream.stream_id()].push_back(&stream);
    }
    if (!packet.close_frames().empty() && visitor_ != nullptr) visitor_->OnCloseFrameAcked(now, packet.close_frames()[0]);
    for (const PathEventFrame& event : packet.path_event_frames()) {
      if (IsOwnPathEvent(event)) {
        OnPathEventFrameAcked(now, event);
      } else if (visitor_ != nullptr) {
        visitor_->OnPathEventFrameAcked(now, event);
      }
    }
  }
  for (const SendAlgorithmInterface::CongestionPacket& entry : lost) {
    const OutgoingPacketStream::PacketTransmissionInfo* info = outgoing_.GetTransmissionInfo(entry.packet_number);
    if (info == nullptr || visitor_ == nullptr) continue;
    const DataPacket& packet = *info->packet;
    for (const ControlFrame& control : packet.control_frames()) {
      if (visitor_ != nullptr) visitor_->OnControlFrameLost(control);
    }
    for (const StreamFrame& stream : packet.stream_frames()) {
      if (!stream.is_padding()) lost_streams[stream.stream_id()].push_back(&stream);
    }
    if (!packet.close_frames().empty() && visitor_ != nullptr) {
      const CloseFrame copy = packet.close_frames()[0];
      visitor_->OnCloseFrameLost(now, copy);
    }
    for (const PathEventFrame& event : packet.path_event_frames()) {
      if (visitor_ != nullptr) visitor_->OnPathEventFrameLost(now, event);
    }
    if (feedback_manager_ != nullptr) {
      for (const CongestionFeedbackFrame& feedback : packet.feedback_frames()) {
        feedback_manager_->OnCongestionFeedbackLost(now, feedback);
      }
    }
  }
  for (const auto& [stream_id, frames] : acked_streams) {
    if (visitor_ == nullptr) break;
    visitor_->OnStreamFrameAckedInBulk(this, stream_id, frames, rtt_stats_.latest_rtt(), now);
  }
  for (const auto& [stream_id, frames] : lost_streams) {
    if (visitor_ == nullptr) break;
    visitor_->OnStreamFrameLostInBulk(this, stream_id, frames);
  }
  if (visitor_ != nullptr) visitor_->OnNetworkEvent(this, NetworkEvent::kFramesCallbackDone);
  aggregation.reset();
  if (visitor_ != nullptr) visitor_->EnableFrameWriting();
}

void Path::OnIncomingReorderStateChanged(Time now, IncomingReorderingTracker::ReorderState state) {
  ack_algorithm_->OnIncomingReorderStateChanged(now, state);
}

}  // namespace quaro::kvt
