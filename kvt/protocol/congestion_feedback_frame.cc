/*
 * Condenses one side's connection statistics into a compact binary frame and turns a received one
 * back into peer statistics. The constructor scales and clamps the figures into narrow fields;
 * SerializeTo writes them, then the stream rates, then an optional block of receive times.
 * SerializeFrom reads the same fields in the same order, so a change to one needs the matching
 * change in the other, in kFixedSize and in SerializedSize. Dump then copies the parsed values
 * into the receiver's ConnectionStats. Missing loss and jitter travel as reserved values, not as
 * flags.
 */
#include "kvt/protocol/congestion_feedback_frame.h"

#include <algorithm>

#include "kvt/base/data_reader.h"
#include "kvt/protocol/frame_header.h"
#include "kvt/protocol/frame_util.h"

namespace quaro::kvt {

namespace {
// The queueing delay in ms of |queued_bytes| drained at |pacing_rate|, formed in 64 bits (a
// 32-bit product overflows from 536871 queued bytes on) and kept within the u32 field.
uint32_t QueueingDelayMs(uint32_t queued_bytes, Bandwidth pacing_rate) {
  // Bytes become bits because the pacing rate is in bits per second; the factor 1000 below makes
  // the result milliseconds. 12500 bytes at 1000000 bit/s are 100000 bits, hence 100 ms.
  const uint64_t bits = uint64_t{queued_bytes} * 8;
  const int64_t rate = pacing_rate.ToBitsPerSecond();
  // The test keeps a zero rate from dividing and a negative one from turning into a huge unsigned
  // divisor. The bit count then stands as the result, as it would at 1000 bit/s.
  const uint64_t delay = rate > 0 ? bits * 1000 / static_cast<uint64_t>(rate) : bits;
  return static_cast<uint32_t>(std::min<uint64_t>(delay, UINT32_MAX));
}
}  // namespace

// receive_times_ is declared ahead of has_receive_times_ and so initialised first, which lets the
// flag be taken from the member after |times| has been moved from. Swapping the two declarations
// would read an unbuilt table.
CongestionFeedbackFrame::CongestionFeedbackFrame(const ConnectionStats& stats, uint32_t feedback_clock_ms,
                                                 AckFrame::ReceivedPacketTimes times)
    : receive_times_(std::move(times)),
      has_receive_times_(receive_times_.number_of_present_entries() >= 1 ? 1 : 0),
      feedback_clock_ms_(feedback_clock_ms),
      bandwidth_estimate_kbps_(static_cast<uint16_t>(stats.bandwidth_estimate.ToKBitsPerSecond())),
      sending_rate_kbps_(static_cast<uint16_t>(stats.bytes_sent_rate / 1000)),
      queueing_delay_ms_(QueueingDelayMs(stats.queued_bytes, stats.pacing_rate)) {
  // Without a ratio the field keeps its default, kNoLossRatio.
  if (stats.loss_ratio.has_value()) {
    const float percent = *stats.loss_ratio * 100.0f;
    // The cap of 254 keeps 255 free to mean "no ratio", and the fraction is dropped: 0.057 becomes
    // 5. A negative or NaN percentage fails the comparison and is sent as 0, which also avoids an
    // undefined float-to-integer conversion.
    loss_percent_ = percent >= 0.0f ? static_cast<uint8_t>(std::min(percent, 254.0f)) : 0;
  }
  stream_rates_ = stats.send_stream_stats.streams;
  stream_count_ = static_cast<uint16_t>(stream_rates_.size());
  if (stats.uplink_jitter.p95.has_value()) uplink_jitter_p95_ = static_cast<uint16_t>(*stats.uplink_jitter.p95);
  // Comes last because SerializedSize depends on the stream rates and receive times being in
  // place.
  frame_header_ = MakeCommonFrameHeader(FrameType::kCongestionFeedbackFrame, SerializedSize());
}

// Expresses the receive times relative to the newest timed packet, so each other packet costs two
// bytes: its distance back in packet numbers and its time difference in ms. With packet 100 at
// 5000 ms as reference, packet 97 at 4980 ms becomes the pair (3, 20). SerializedSize and
// SerializeTo both call this, and must get the same pairs for the length to be right.
CongestionFeedbackFrame::TimeBlock CongestionFeedbackFrame::BuildTimeBlock() const {
  TimeBlock block;
  if (receive_times_.IsEmpty()) return block;
  block.reference = receive_times_.last_present_packet();
  const int64_t reference_ms = receive_times_.GetEntry(block.reference)->ToMilliseconds();
  block.reference_ms = static_cast<int32_t>(reference_ms);
  for (auto it = receive_times_.begin(); it != receive_times_.end(); ++it) {
    const PacketNumber number = it.pkt_no();
    // Gaps in the table hold no time, and the reference is sent in full ahead of the pairs.
    if (!it->present || number == block.reference) continue;
    const uint32_t distance = block.reference - number;
    if (distance > 255) continue;  // beyond what a byte can name
    // Positive when the packet arrived before the reference, negative when an older number arrived
    // later. A difference outside -127 to 127 is replaced by kInvalidTimeDelta, so the pair still
    // names the packet.
    const int64_t difference = reference_ms - it->data.ToMilliseconds();
    block.pairs.emplace_back(static_cast<uint8_t>(distance),
                             difference >= 128 || difference <= -128 ? AckFrame::kInvalidTimeDelta
                                                                     : static_cast<int8_t>(difference));
  }
  return block;
}

// The 20 fixed bytes include the 2-byte frame header. The time block adds 10 bytes (reference
// number 4, reference time 4, pair count 2) and 2 per pair, so 3 streams and 5 pairs give 20 + 12
// + 10 + 10 = 52.
uint16_t CongestionFeedbackFrame::SerializedSize() const {
  size_t size = kFixedSize + 4 * stream_rates_.size();
  if (has_receive_times_ && !receive_times_.IsEmpty()) size += 10 + 2 * BuildTimeBlock().pairs.size();
  // Clamping stops a large sum from wrapping to a small length that would pass the checks in
  // SerializeTo.
  return static_cast<uint16_t>(std::min<size_t>(size, UINT16_MAX));
}

// Checks the full length before the first write, so a frame that is too long or lacks room leaves
// the writer untouched. The header is made from the size computed here, not from the stored
// frame_header_.
bool CongestionFeedbackFrame::SerializeTo(DataWriter* writer) const {
  const uint16_t size = SerializedSize();
  if (writer == nullptr || size > kMaxFrameLength || writer->remaining() < size) return false;
  // Must stay the same condition as in SerializedSize, or the declared length and the written
  // bytes would differ.
  const bool with_times = has_receive_times_ && !receive_times_.IsEmpty();
  bool ok = writer->WriteValue(MakeCommonFrameHeader(FrameType::kCongestionFeedbackFrame, size)) &&
            writer->WriteValue(static_cast<uint8_t>(with_times ? 1 : 0)) && writer->WriteValue(loss_percent_) &&
            writer->WriteValue(feedback_clock_ms_) && writer->WriteValue(bandwidth_estimate_kbps_) &&
            writer->WriteValue(sending_rate_kbps_) && writer->WriteValue(static_cast<uint16_t>(stream_rates_.size())) &&
            writer->WriteValue(uplink_jitter_p95_) && writer->WriteValue(queueing_delay_ms_);
  for (const auto& [stream_id, stream] : stream_rates_) {
    // Rates travel in whole kbit/s: 1234567 bit/s is sent as 1234 and read back as 1234000.
    ok = ok && writer->WriteValue(stream_id) && writer->WriteValue(static_cast<uint16_t>(stream.rate / 1000));
  }
  if (ok && with_times) {
    const TimeBlock block = BuildTimeBlock();
    ok = writer->WriteValue(block.reference.value()) && writer->WriteValue(block.reference_ms) &&
         writer->WriteValue(static_cast<uint16_t>(block.pairs.size()));
    for (const auto& [distance, delta] : block.pairs) ok = ok && writer->WriteValue(distance) && writer->WriteValue(delta);
  }
  return ok;
}

bool CongestionFeedbackFrame::SerializeTo(memory::MemSlice* out) const {
  return internal::SerializeToNewBlock(SerializedSize(), out, [this](DataWriter* w) { return SerializeTo(w); });
}

// Starts from an empty frame, since the object may be reused and old streams or receive times
// would otherwise mix with the new ones. After a false return the frame may be partly filled.
bool CongestionFeedbackFrame::SerializeFrom(const memory::MemSlice& slice) {
  *this = CongestionFeedbackFrame();
  DataReader reader(slice);
  uint16_t length = 0;
  if (!internal::ReadFrameHeader(&reader, kFixedSize, &length)) return false;
  frame_header_ = MakeCommonFrameHeader(FrameType::kCongestionFeedbackFrame, length);
  if (!reader.ReadValue(&has_receive_times_) || !reader.ReadValue(&loss_percent_) ||
      !reader.ReadValue(&feedback_clock_ms_) || !reader.ReadValue(&bandwidth_estimate_kbps_) ||
      !reader.ReadValue(&sending_rate_kbps_) || !reader.ReadValue(&stream_count_) ||
      !reader.ReadValue(&uplink_jitter_p95_) || !reader.ReadValue(&queueing_delay_ms_)) {
    return false;
  }
  // One check covers the whole list of 4-byte entries, which is why the reads in the loop ignore
  // their results.
  if (reader.BytesRemaining() < 4u * stream_count_) return false;
  for (uint16_t i = 0; i < stream_count_; ++i) {
    uint16_t stream_id = 0;
    uint16_t kbps = 0;
    reader.ReadValue(&stream_id);
    reader.ReadValue(&kbps);
    // A stream id that occurs twice keeps its last rate, so the map can end up smaller than
    // stream_count_.
    stream_rates_[stream_id].rate = int64_t{kbps} * 1000;
  }
  // A frame without the flag ends here; the accessor treats any nonzero byte as set.
  if (!has_receive_times_) return true;
  uint32_t reference = 0;
  int32_t reference_ms = 0;
  uint16_t pair_count = 0;
  if (!reader.ReadValue(&reference) || !reader.ReadValue(&reference_ms) || !reader.ReadValue(&pair_count) ||
      reader.BytesRemaining() < 2u * pair_count) {
    return false;
  }
  const PacketNumber reference_number(reference);
  for (uint16_t i = 0; i < pair_count; ++i) {
    uint8_t distance = 0;
    int8_t delta = 0;
    reader.ReadValue(&distance);
    reader.ReadValue(&delta);
    // Reverses BuildTimeBlock: reference 100 at 5000 ms with the pair (3, 20) gives packet 97 at
    // 4980 ms.
    receive_times_.EmplaceAnyOrder(reference_number - distance,
                                   time::Time::Delta::FromMilliseconds(int64_t{reference_ms} - delta));
  }
  // The reference is not among the pairs, so it needs its own entry.
  receive_times_.EmplaceAnyOrder(reference_number, time::Time::Delta::FromMilliseconds(reference_ms));
  return true;
}

// Overwrites the peer values, and clears the optional ones when the frame carries the reserved
// value, so that a figure from an earlier frame does not linger. The loss percentage becomes a
// ratio again, 5 giving 0.05.
void CongestionFeedbackFrame::Dump(ConnectionStats* stats) const {
  if (loss_percent_ == kNoLossRatio) {
    stats->peer_loss_ratio.reset();
  } else {
    stats->peer_loss_ratio = static_cast<float>(loss_percent_) / 100.0f;
  }
  stats->peer_bandwidth_estimate = Bandwidth::FromKBitsPerSecond(bandwidth_estimate_kbps_);
  stats->peer_sending_rate = Bandwidth::FromKBitsPerSecond(sending_rate_kbps_);
  // The entry under stream id 0xFFFF supplies the padding rate, 0 when it is missing. It also
  // stays in the stream map copied below.
  const auto padding = stream_rates_.find(0xFFFF);
  stats->peer_padding_rate = Bandwidth::FromBitsPerSecond(padding == stream_rates_.end() ? 0 : padding->second.rate);
  stats->peer_stream_stats.streams = stream_rates_;
  if (uplink_jitter_p95_ == kNoJitter) {
    stats->peer_uplink_jitter_p95.reset();
  } else {
    stats->peer_uplink_jitter_p95 = uplink_jitter_p95_;
  }
  stats->peer_queueing_delay_ms = queueing_delay_ms_;
}

}  // namespace quaro::kvt
