/*
 * Turns cached frames into groups of source and repair symbols, sends them and keeps what could
 * not go out. WriteHeadingFrame is the hub: it drains waiting_, with retransmissions ahead of the
 * rest of a group, before it takes a new frame from the cache, and writes end in DoWriteFrame. A
 * failed write stops sending until OnCanWrite. Acknowledgements and losses go to
 * sent_frame_manager_, which calls back to finish or resend frames. The timer erases old frames,
 * flushes open groups and runs the adapter.
 */
#include "kvt/stream/block_coding_stream_writer.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"
#include "kvt/stream/simple_stream_writer.h"
#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

// Counted from the first timer tick, not from construction, so a stream whose timer starts late
// still gets the full delay before the adapter runs.
constexpr Delta kAdaptiveStartDelay = Delta::FromSeconds(10);
constexpr Delta kAdaptiveInterval = Delta::FromMilliseconds(20);

// The pieces |size| payload bytes make at |limit| bytes a piece, rounded up without wrapping:
// an unlimited limit gives one piece.
uint32_t PiecesOf(uint32_t size, uint32_t limit) {
  // With 2500 bytes and a limit of 1200 this is 3699 / 1200 = 3 pieces. With a limit of UINT32_MAX
  // the sum passes 32 bits, hence the 64-bit type, and the result is 1. Zero bytes give zero
  // pieces. The limit must not be zero, which GetPayloadLimitation ensures by returning at least
  // 1.
  return static_cast<uint32_t>((uint64_t{size} + limit - 1) / limit);
}

// Round trips to reserve for a whole-frame group, by sources, repairs and adjusted loss: the
// first row whose key is at least the value; beyond the last key of any level, none.
struct LossBand {
  float loss;
  uint8_t round_trips;
};
struct RepairRow {
  uint16_t repairs;
  std::vector<LossBand> bands;
};
struct SourceRow {
  uint16_t sources;
  std::vector<RepairRow> rows;
};

// Never destroyed: a connection thread may still send while the process exits.
const std::vector<SourceRow>& source_repair_lost_to_rtt_num() {
  // Keys must ascend at each level, because the lookup stops at the first one that is large
  // enough; a smaller key placed after a larger one would never be reached.
  static const std::vector<SourceRow>& table = *new const std::vector<SourceRow>{
      {2,
       {{0, {{0.15f, 1}, {0.25f, 2}, {0.35f, 3}, {0.45f, 4}, {1.0f, 5}}},
        {1, {{0.10f, 0}, {0.35f, 1}, {1.0f, 2}}},
        {2, {{0.20f, 0}, {0.45f, 1}, {1.0f, 2}}},
        {3, {{0.30f, 0}, {1.0f, 1}}},
        {4, {{0.40f, 0}, {1.0f, 1}}},
        {5, {{0.45f, 0}, {1.0f, 1}}},
        {6, {{1.0f, 0}}}}},
      {3,
       {{0, {{0.10f, 1}, {0.25f, 2}, {0.35f, 3}, {0.40f, 4}, {1.0f, 5}}},
        {1, {{0.05f, 0}, {0.30f, 1}, {0.45f, 2}, {1.0f, 3}}},
        {2, {{0.15f, 2}, {0.40f, 1}, {1.0f, 2}}},
        {3, {{0.25f, 0}, {1.0f, 1}}},
        {4, {{0.30f, 0}, {1.0f, 1}}},
        {5, {{0.40f, 0}, {1.0f, 1}}},
        {7, {{0.45f, 0}, {1.0f, 1}}},
        {9, {{1.0f, 0}}}}},
      {4,
       {{0, {{0.10f, 1}, {0.20f, 2}, {0.30f, 3}, {0.40f, 4}, {0.45f, 5}, {1.0f, 6}}},
        {1, {{0.05f, 0}, {0.25f, 1}, {0.40f, 2}, {1.0f, 3}}},
        {2, {{0.15f, 0}, {0.35f, 1}, {1.0f, 2}}},
        {3, {{0.20f, 0}, {0.45f, 1}, {1.0f, 2}}},
        {4, {{0.25f, 0}, {1.0f, 1}}},
        {5, {{0.30f, 0}, {1.0f, 1}}},
        {6, {{0.35f, 0}, {1.0f, 1}}},
        {7, {{0.40f, 0}, {1.0f, 1}}},
        {8, {{0.45f, 0}, {1.0f, 1}}},
        {12, {{1.0f, 0}}}}},
      {5,
       {{0, {{0.10f, 1}, {0.20f, 2}, {0.30f, 3}, {0.35f, 4}, {0.45f, 5}, {1.0f, 6}}},
        {1, {{0.05f, 0}, {0.25f, 1}, {0.35f, 2}, {1.0f, 3}}},
        {2, {{0.10f, 0}, {0.35f, 1}, {1.0f, 2}}},
        {3, {{0.15f, 0}, {0.40f, 1}, {1.0f, 2}}},
        {4, {{0.25f, 0}, {1.0f, 1}}},
        {6, {{0.30f, 0}, {1.0f, 1}}},
        {7, {{0.35f, 0}, {1.0f, 1}}},
        {8, {{0.40f, 0}, {1.0f, 1}}},
        {10, {{0.45f, 0}, {1.0f, 1}}},
        {15, {{1.0f, 0}}}}},
  };
  return table;
}

// Each level rounds the value up to the next key. One source without repairs at an adjusted loss
// of 0.20 uses the row for 2 sources, passes the 0.15 band and takes the 0.25 band, so 2 round
// trips. Six sources match no row and give 0.
uint8_t RoundTripsToReserve(uint16_t sources, uint16_t repairs, float adjusted_loss) {
  for (const SourceRow& source_row : source_repair_lost_to_rtt_num()) {
    if (source_row.sources < sources) continue;
    for (const RepairRow& repair_row : source_row.rows) {
      if (repair_row.repairs < repairs) continue;
      for (const LossBand& band : repair_row.bands) {
        if (band.loss >= adjusted_loss) return band.round_trips;
      }
      return 0;
    }
    return 0;
  }
  return 0;
}

}  // namespace

// WaitingQueue.

std::pair<const StreamFrame*, bool> BlockCodingStreamWriter::WaitingQueue::Front() const {
  // PopFront tests the queues in this same order, so the two must change together. A
  // retransmission queued between Front and PopFront would make PopFront remove that one instead
  // of the group frame just handled.
  if (!retransmissions_.empty()) return {&retransmissions_.front(), true};
  if (!waiting_group_.frames.empty()) return {&waiting_group_.frames.front(), false};
  return {nullptr, false};
}

void BlockCodingStreamWriter::WaitingQueue::PopFront() {
  if (!retransmissions_.empty()) {
    retransmissions_.pop_front();
    return;
  }
  if (waiting_group_.frames.empty()) return;
  waiting_group_.frames.pop_front();
  // An emptied group must not keep its id, or waiting_group_id() would still match a group of
  // which nothing waits.
  if (waiting_group_.frames.empty()) waiting_group_.group_id.reset();
}

void BlockCodingStreamWriter::WaitingQueue::WaitingGroup::PushBack(StreamFrame frame, std::optional<GroupId> id) {
  frames.push_back(std::move(frame));
  group_id = id;
}

void BlockCodingStreamWriter::WaitingQueue::WaitingGroup::Clear() {
  frames.clear();
  group_id.reset();
}

void BlockCodingStreamWriter::WaitingQueue::PushBackGroup(StreamFrame frame, std::optional<GroupId> group_id) {
  waiting_group_.PushBack(std::move(frame), group_id);
}

void BlockCodingStreamWriter::WaitingQueue::ClearGroup(GroupId group_id) {
  // An uncoded frame waits without a group id, which compares unequal to any id, so it survives
  // here. Queued retransmissions are not touched either.
  if (waiting_group_.group_id == group_id) waiting_group_.Clear();
}

void BlockCodingStreamWriter::WaitingQueue::TakeGroupSequences(BlockCodingSentFrameManager::SequenceList* out) {
  for (const StreamFrame& frame : waiting_group_.frames) {
    // Repair frames carry no ctx and are dropped, since fresh repairs are made when the sources
    // are coded again. Pieces of one large frame share its sequence, so the result can hold
    // duplicates that the caller has to tolerate.
    if (frame.ctx()) out->push_back(*frame.ctx());
  }
  waiting_group_.Clear();
}

void BlockCodingStreamWriter::WaitingQueue::Clear() {
  waiting_group_.Clear();
  retransmissions_.clear();
}

// ReservedTimeCalculator.

Delta BlockCodingStreamWriter::ReservedTimeCalculator::CalculateReservedTime(uint32_t bytes, uint16_t sources,
                                                                             uint16_t repairs, float loss,
                                                                             Delta rtt) const {
  return CalculateGroupSentTime(bytes) + CalculateRetransmitTime(sources, repairs, loss, rtt);
}

Delta BlockCodingStreamWriter::ReservedTimeCalculator::CalculateGroupSentTime(uint32_t bytes) const {
  const int64_t rate_bps = window_.sending_rate_bps();
  // A rate of zero cannot serve as the divisor below, so a fixed time stands in for it.
  if (rate_bps <= 0) return kDefaultGroupSentTime;
  const uint32_t bits = bytes * 8u;
  // Multiplying before dividing keeps the precision: 150000 bytes are 1200000 bits, which at
  // 12000000 bits per second take 100000 microseconds. The cap in the return keeps a very low rate
  // from reserving an endless time.
  const int64_t us = static_cast<int64_t>(static_cast<uint64_t>(bits) * 1000000 / static_cast<uint64_t>(rate_bps));
  return std::min(Delta::FromMicroseconds(us), kMaxGroupSentTime);
}

Delta BlockCodingStreamWriter::ReservedTimeCalculator::CalculateRetransmitTime(uint16_t sources, uint16_t repairs,
                                                                               float loss, Delta rtt) {
  // The first four points of loss are ignored. A loss of 0.04 or less reserves nothing, with or
  // without repairs, while 0.20 is looked up as 0.16, which for 4 sources and 1 repair falls in
  // the 0.25 band and reserves one round trip.
  const float adjusted = loss > 0.04f ? loss - 0.04f : 0.0f;
  if (adjusted == 0.0f) return Delta::Zero();
  return rtt * RoundTripsToReserve(sources, repairs, adjusted);
}

void BlockCodingStreamWriter::ReservedTimeCalculator::OnFrameSent(uint32_t bytes) {
  window_.OnDataUpdated(bytes, clock_->Now());
}

// Estimates the sending rate from samples of a running byte total. Bytes are added on each call,
// even when no sample is taken, so the difference between two samples misses nothing sent between
// them.
void BlockCodingStreamWriter::ReservedTimeCalculator::SentBytesWindow::OnDataUpdated(uint32_t bytes, Time now) {
  total_bytes_ += bytes;
  if (samples_.empty()) {
    samples_.push_back(Sample{now, total_bytes_});
    return;
  }
  if (now - samples_.back().time <= Delta::FromMilliseconds(100)) return;
  samples_.push_back(Sample{now, total_bytes_});
  // The rate is renewed only when the window reaches seven samples. Dropping the oldest leaves
  // six, so in steady sending each new sample renews it. After a pause the trim below can leave
  // just two, and the previous rate then stays in use until five more samples have arrived.
  if (samples_.size() < 7) return;
  samples_.pop_front();
  while (samples_.size() > 2 && samples_.front().time + Delta::FromSeconds(1) < now) samples_.pop_front();
  const int64_t span_us = (samples_.back().time - samples_.front().time).ToMicroseconds();
  if (span_us <= 0) return;
  const uint32_t sent = static_cast<uint32_t>(samples_.back().total - samples_.front().total);
  // The factor 8000000 turns bytes per microsecond into bits per second: 75000 bytes over 500000
  // microseconds give 1200000.
  sending_rate_bps_ = std::max<int64_t>(0, static_cast<int64_t>(uint64_t{sent} * 8000000 / static_cast<uint64_t>(span_us)));
}

// BlockCodingStreamWriter.

BlockCodingStreamWriter::BlockCodingStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor,
                                                 FlowController* flow_controller, const Clock* clock,
                                                 StreamStatsVisitor* stats_visitor,
                                                 StreamWriterVisitor* writer_visitor, uint16_t packet_mark,
                                                 std::unique_ptr<BlockCodingScheme> scheme,
                                                 SendingQueueType queue_type, StreamCache* outside_cache)
    : stream_(stream),
      visitor_(visitor),
      flow_controller_(flow_controller),
      clock_(clock),
      stats_visitor_(stats_visitor),
      writer_visitor_(writer_visitor),
      stream_id_(stream->stream_id()),
      scheme_(std::move(scheme)),
      encoder_(scheme_.get()),
      sent_frame_manager_(scheme_.get(), this),
      packet_mark_(packet_mark),
      cache_(outside_cache),
      repair_scratch_(stream->stream_id()),
      meta_writer_(std::make_unique<SimpleMetaFrameWriter>(stream, visitor)) {
  // A cache passed in from outside is used through the plain pointer and stays with its owner;
  // own_cache_ is filled only when none was given. The rest of the code goes through cache_ in
  // both cases.
  if (cache_ == nullptr) {
    own_cache_ = std::make_unique<StreamCache>(clock_, stream->sequence_mask(), this, queue_type);
    cache_ = own_cache_.get();
  }
  if (visitor_ != nullptr) {
    timer_ = visitor_->CreateTimer();
    // The timer calls back through a raw this, so timer_ has to stay a member that ends with the
    // writer.
    if (timer_) timer_->Update(kTimerPeriodMs, &BlockCodingStreamWriter::OnTimerTick, this);
  }
}

BlockCodingStreamWriter::~BlockCodingStreamWriter() = default;

// Gives the largest source payload that fits in one frame beside the coding overhead and, as long
// as meta_writer_ exists, the stream header. The result changes over time: it grows when the
// header is acknowledged and follows MaxFrameSize, so symbols already waiting can turn out too
// large, which WriteFrameFromWaitingQueue checks. Without a visitor the result is 1.
uint32_t BlockCodingStreamWriter::GetPayloadLimitation() const {
  if (!fragmentation_) return UINT32_MAX;
  const uint32_t max_frame = visitor_ != nullptr ? visitor_->MaxFrameSize() : 0;
  const uint32_t overhead = kCodingOverhead + (meta_writer_ ? meta_writer_->header_overhead() : 0);
  if (max_frame > overhead) return max_frame - overhead;
  // No piece would fit beside the stream header: cut to the frame without it (the header goes
  // alone), and never to nothing.
  return max_frame > kCodingOverhead ? max_frame - kCodingOverhead : 1;
}

bool BlockCodingStreamWriter::IsFlowControlBlocked(const CachedFrame& frame) const {
  // A frame that has been resent before passes regardless of the window, so a full window cannot
  // hold up the repair of a loss.
  if (frame.retransmissions != 0 || flow_controller_ == nullptr) return false;
  return flow_controller_->IsBlocked(frame.data_length);
}

// Must follow the same order as WriteHeadingFrame, or the stream would be marked ready with
// nothing to write, or not marked although it has something. Waiting frames are not checked
// against flow control. A blocked head returns false even when a meta frame is due, just as
// WriteFrameFromStreamCache then writes nothing.
bool BlockCodingStreamWriter::WillingToWrite(Priority* priority) {
  if (HoldingUntilData()) return false;
  if (!waiting_.empty()) {
    if (priority != nullptr) *priority = stream_->priority();
    return true;
  }
  if (CachedFrame* head = cache_->GetFirstSendingFrame()) {
    if (IsFlowControlBlocked(*head)) return false;
    if (priority != nullptr) *priority = head->priority;
    return true;
  }
  if (meta_writer_ && meta_writer_->WillingToWriteMetaFrame(clock_->Now())) {
    if (priority != nullptr) *priority = stream_->priority();
    return true;
  }
  return false;
}

void BlockCodingStreamWriter::OnCanWrite() {
  can_write_ = true;
  WriteHeadingFrame();
}

void BlockCodingStreamWriter::BatchWrite() {
  // Ends on the first zero, which stands for nothing to send, a blocked head or a failed write
  // alike.
  while (WriteHeadingFrame() != 0) {
  }
}

void BlockCodingStreamWriter::MaybeMarkReady(uint32_t bytes) {
  if (visitor_ != nullptr && WillingToWrite(nullptr)) visitor_->MarkStreamReady(stream_id_, bytes);
}

uint32_t BlockCodingStreamWriter::WriteHeadingFrame() {
  // DoWriteFrame uses visitor_ without a check, so this test protects the paths that come through
  // here; WriteNewFrame does its own because it can bypass this method.
  if (HoldingUntilData() || !can_write_ || visitor_ == nullptr) return 0;
  return waiting_.empty() ? WriteFrameFromStreamCache() : WriteFrameFromWaitingQueue();
}

StreamWriteResult BlockCodingStreamWriter::WriteNewFrame(CachedFrame frame) {
  if (visitor_ == nullptr) return WriteResult::kBrokenPipe;
  const uint16_t length = frame.data_length;
  // Both values are read before the frame is moved into the cache on the next line.
  const bool blocked = IsFlowControlBlocked(frame);
  CachedFrame* entry = cache_->AddFrame(clock_->Now(), std::move(frame), false);
  if (entry == nullptr) return WriteResult::kNoBuffer;
  const uint32_t size = entry->payload.Total();
  const uint32_t limit = GetPayloadLimitation();
  const uint32_t pieces = size == 0 ? 0 : PiecesOf(size, limit);
  // The queue is bypassed only when nothing is ahead of this frame. A frame of several pieces must
  // also find no open group: Encode would then only flush that group and leave the frame for a
  // later call, and a frame outside the sending queue would get no later call.
  const bool direct = can_write_ && !meta_writer_ && cache_->queueing_bytes() == 0 && !blocked && waiting_.empty() &&
                      (pieces <= 1 || !encoder_.HasOpenGroup());
  if (direct) {
    WriteSpecifiedCacheFrame(entry, pieces);
  } else {
    cache_->PushIntoSendingQueue(entry);
    while (WriteHeadingFrame() != 0 && cache_->queueing_bytes() > 0) {
    }
  }
  // Success means that the frame is cached; it may still be waiting for flow control or for a
  // writable connection.
  return StreamWriteResult(WriteResult::kOk, length);
}

uint32_t BlockCodingStreamWriter::WriteFrameFromStreamCache() {
  const Time now = clock_->Now();
  while (true) {
    CachedFrame* head = cache_->GetFirstSendingFrame();
    if (head != nullptr && IsFlowControlBlocked(*head)) {
      KVT_LOG(0) << "frame#" << head->sequence << " is blocked by flow control";
      return 0;
    }
    const uint32_t limit = GetPayloadLimitation();
    // With no frame to send, a meta frame may still be due, and DoWriteFrame decides that when
    // given null.
    if (head == nullptr) return WriteWithoutEncoding(nullptr);
    const uint32_t size = head->payload.Total();
    // With no repairs configured, a frame that fits goes out uncoded. One that is too large is
    // still coded as a group below, because the peer needs the group header to put the pieces
    // together.
    if (encoder_.header().m == 0 && size <= limit) return WriteWithoutEncoding(head);
    if (size == 0) return WriteSpecifiedCacheFrame(head, 0);
    if (size <= limit) return WriteSpecifiedCacheFrame(head, 1);

    const uint32_t pieces = PiecesOf(size, limit);
    if (!reserved_time_calculator_) reserved_time_calculator_ = std::make_unique<ReservedTimeCalculator>(clock_);
    // The result packs two counts, sources in the low and repairs in the high 16 bits: 0x00020005
    // means 5 sources and 2 repairs. Clamping the piece count keeps the cast from wrapping to a
    // small number.
    const uint32_t fec = encoder_.CalculateNextFec(static_cast<uint16_t>(std::min<uint32_t>(pieces, UINT16_MAX)));
    const ConnectionStats& stats = visitor_->GetStats();
    const float loss = stats.loss_ratio ? *stats.loss_ratio : stats.smoothed_loss_ratio;
    const Delta reserved = reserved_time_calculator_->CalculateReservedTime(
        size, static_cast<uint16_t>(fec & 0xFFFF), static_cast<uint16_t>(fec >> 16), loss, visitor_->LinkRtt());
    if (!cache_->CheckFrameExistAndNotExpired(head->sequence, now, reserved)) {
      // The frame would expire before a whole group could reach the peer.
      cache_->PopFirstSendingFrame();
      continue;
    }
    return WriteSpecifiedCacheFrame(head, pieces);
  }
}

void BlockCodingStreamWriter::LeaveSendingQueue(const CachedFrame* entry) {
  if (entry == nullptr || !entry->in_sending_queue()) return;
  // PopFirstSendingFrame removes whatever is at the head, so it may be called only when the head
  // is this entry; otherwise another frame would leave the queue unsent.
  if (cache_->GetFirstSendingFrame() == entry) cache_->PopFirstSendingFrame();
}

uint32_t BlockCodingStreamWriter::WriteSpecifiedCacheFrame(CachedFrame* entry, uint32_t pieces) {
  if (entry == nullptr || (encoder_.header().m == 0 && pieces == 1)) return WriteWithoutEncoding(entry);
  Encode(entry, pieces);
  uint32_t bytes = 0;
  size_t written = 0;
  for (; written < encode_result_.frames.size(); ++written) {
    // Read before the write. As long as the stream header is unacknowledged, one symbol goes out
    // per call and the rest of the group waits.
    const bool header_pending = meta_writer_ != nullptr;
    const WriteOutcome outcome = DoWriteFrame(&encode_result_.frames[written], false);
    bytes += outcome.bytes;
    if (!outcome.payload_written) break;
    if (header_pending) {
      ++written;
      break;
    }
  }
  // The symbol whose write failed is queued too, because written is not advanced for it. If the
  // third of seven symbols fails, written is 2 and symbols 2 to 6 wait in their order.
  for (size_t i = written; i < encode_result_.frames.size(); ++i) {
    waiting_.PushBackGroup(std::move(encode_result_.frames[i]), encode_result_.group_id);
  }
  // encode_result_ is reused and Encode appends to it, so leftovers would be sent again with the
  // next group.
  encode_result_.frames.clear();
  encode_result_.group_id.reset();
  MaybeMarkReady(bytes);
  return bytes;
}

void BlockCodingStreamWriter::Encode(CachedFrame* entry, uint32_t pieces) {
  if (entry == nullptr) return;
  // Returning with encode_result_ empty makes the caller write nothing and report 0 bytes, and a
  // queued entry keeps its place.
  if (IsFlowControlBlocked(*entry)) {
    KVT_LOG(0) << "frame#" << entry->sequence << " is blocked by flow control";
    return;
  }
  const Time now = clock_->Now();
  if (pieces <= 1) {
    // Symbol 0 is the frame itself as a source; any further symbols are repairs that came out
    // along with it. They have no sequence of their own.
    encoder_.EncodeTo(entry->payload, now, &symbols_);
    if (flow_controller_ != nullptr) flow_controller_->AddBytesSent(entry->data_length);
    const uint8_t flags = symbols_.coded ? kBlockCodingCoded : 0;
    encode_result_.group_id = symbols_.group_id;
    for (size_t i = 0; i < symbols_.symbols.size(); ++i) {
      encode_result_.frames.push_back(i == 0 ? ComposeSourceStreamFrame(flags, symbols_.symbols[0], entry->push(),
                                                                        entry->sequence)
                                             : ComposeRepairStreamFrame(flags, symbols_.symbols[i]));
    }
    LeaveSendingQueue(entry);
  } else if (encoder_.HasOpenGroup()) {
    // The open group closes first; the large frame is coded by the next call.
    encoder_.FlushTo(&symbols_);
    encode_result_.group_id = symbols_.group_id;
    for (const MemSliceSpanWithCtx& symbol : symbols_.symbols) {
      encode_result_.frames.push_back(ComposeRepairStreamFrame(kBlockCodingCoded, symbol));
    }
  } else {
    // The limit must be the one that pieces was computed from, since the loop tells sources from
    // repairs by index alone. A 2500-byte frame at 1200 bytes a piece has sources 0 to 2, and
    // everything from index 3 on is a repair. The sources all carry the sequence of the one cached
    // frame.
    encoder_.EncodeGroupTo(entry->payload, GetPayloadLimitation(), &symbols_);
    const uint8_t flags = kBlockCodingCoded | kBlockCodingWholeFrameGroup;
    encode_result_.group_id = symbols_.group_id;
    for (size_t i = 0; i < symbols_.symbols.size(); ++i) {
      encode_result_.frames.push_back(i < pieces ? ComposeSourceStreamFrame(flags, symbols_.symbols[i], entry->push(),
                                                                            entry->sequence)
                                                 : ComposeRepairStreamFrame(flags, symbols_.symbols[i]));
    }
    LeaveSendingQueue(entry);
  }
  symbols_.Clear();
}

StreamFrame BlockCodingStreamWriter::ComposeSourceStreamFrame(uint8_t flags, const MemSliceSpanWithCtx& symbol,
                                                              bool push, uint32_t sequence) const {
  StreamFrame frame(stream_id_);
  frame.set_payload(symbol);
  // The sequence ties the symbol to its cache entry, for the expiry check before a delayed write
  // and for marking the first send.
  frame.set_ctx(sequence);
  if (push) frame.add_flags(StreamFrame::kPushFlag);
  frame.set_packet_options(packet_mark_);
  // Coding flags live in the high byte of the frame flags, so a coding flag of 0x01 becomes 0x0100
  // and cannot collide with kPushFlag in the low byte.
  frame.add_flags(static_cast<uint16_t>(flags) << 8);
  return frame;
}

// No ctx is set, because a repair belongs to a group and not to one cached frame. As a result it
// skips the expiry check while waiting and never counts as the first send of a frame.
StreamFrame BlockCodingStreamWriter::ComposeRepairStreamFrame(uint8_t flags, const MemSliceSpanWithCtx& symbol) const {
  StreamFrame frame(stream_id_);
  frame.set_payload(symbol);
  frame.add_flags(StreamFrame::kPushFlag);
  frame.set_packet_options(packet_mark_);
  frame.add_flags(static_cast<uint16_t>(flags) << 8);
  frame.set_accounting_flags(StreamFrame::kFecRepairFrame);
  return frame;
}

uint32_t BlockCodingStreamWriter::WriteWithoutEncoding(CachedFrame* entry) {
  if (entry == nullptr) {
    const uint32_t bytes = DoWriteFrame(nullptr, false).bytes;
    MaybeMarkReady(bytes);
    return bytes;
  }
  StreamFrame frame(stream_id_);
  if (entry->push()) frame.add_flags(StreamFrame::kPushFlag);
  frame.set_payload(entry->payload);
  frame.set_ctx(entry->sequence);
  frame.set_packet_options(packet_mark_);
  if (entry->retransmissions != 0) frame.set_accounting_flags(StreamFrame::kRetransmittedFrame);
  // The entry leaves the sending queue before the write, and a frame that was not written moves to
  // waiting_ instead. It is thus held in one place at a time and cannot be sent twice.
  LeaveSendingQueue(entry);
  const WriteOutcome outcome = DoWriteFrame(&frame, false);
  if (!outcome.payload_written) waiting_.PushBackGroup(std::move(frame), std::nullopt);
  MaybeMarkReady(outcome.bytes);
  return outcome.bytes;
}

BlockCodingStreamWriter::WriteOutcome BlockCodingStreamWriter::DoWriteFrame(const StreamFrame* frame,
                                                                           bool retransmission) {
  const Time now = clock_->Now();
  StreamFrame to_write;
  // The meta writer may attach the header to the frame or send it alone. In the second case the
  // write succeeds with bytes above zero but without the payload, so callers must keep the frame
  // unless payload_written is true.
  if (meta_writer_ && meta_writer_->WillingToWriteMetaFrame(now, frame)) {
    to_write = frame != nullptr ? meta_writer_->ComposeMetaFrame(*frame) : meta_writer_->ComposeMetaFrame();
  } else if (frame == nullptr) {
    return WriteOutcome{};
  } else {
    to_write = *frame;
  }
  if (visitor_->WriteData(to_write) != WriteResult::kOk) {
    // Further writes stop here until OnCanWrite, and marking the stream ready asks the visitor for
    // that call.
    can_write_ = false;
    visitor_->MarkStreamReady(stream_id_, 0);
    return WriteOutcome{};
  }
  if (!first_write_time_.IsInitialized()) first_write_time_ = now;
  const uint32_t size = to_write.SerializedSize();
  const bool carried_payload = to_write.payload_size() > 0;
  if (carried_payload) {
    // A large frame goes out as several pieces with one sequence, and MarkAsFirstSent lets the
    // visitor hear of it once, not once for each piece.
    const bool first = to_write.ctx() && cache_->MarkAsFirstSent(*to_write.ctx());
    if (first) writer_visitor_->OnFrameSent(*to_write.ctx(), to_write);
    // Recorded only after a successful write, so a symbol still waiting is not yet counted as sent
    // in its group.
    sent_frame_manager_.OnCodingFrameSent(to_write, now, retransmission);
    if (stats_visitor_ != nullptr) stats_visitor_->OnFrameSent(size, first, retransmission);
  }
  if ((!to_write.opt().empty() || !to_write.meta().empty()) && meta_writer_) meta_writer_->OnMetaFrameSent(now);
  // Counts whole serialized frames, with headers, repairs and resends, so the rate used for
  // reserved times reflects everything this stream puts out.
  if (reserved_time_calculator_) reserved_time_calculator_->OnFrameSent(size);
  return WriteOutcome{carried_payload, size};
}

bool BlockCodingStreamWriter::IsSourceStreamFrame(const StreamFrame& frame) {
  // An uncoded frame counts as a source. A coded frame whose header cannot be read counts as not
  // being one.
  if ((BlockCodingFlagsOf(frame.flags()) & kBlockCodingCoded) == 0) return true;
  MemSliceSpanWithCtx symbol;
  BlockCodingFrameHeader header;
  return BlockCodingScheme::SerializeFrom(frame.payload(), &symbol, &header) && header.is_source();
}

uint32_t BlockCodingStreamWriter::GetUsedSizeWithoutHeader(const StreamFrame& frame) {
  const uint32_t size = frame.payload_size();
  if ((BlockCodingFlagsOf(frame.flags()) & kBlockCodingCoded) == 0) return size;
  // A repair symbol carries more coding data than a source, so it is measured against the larger
  // overhead. Removing it makes both kinds comparable with GetPayloadLimitation, and the size test
  // keeps the subtraction from wrapping.
  const uint32_t overhead = IsSourceStreamFrame(frame) ? BlockCodingFrameHeader::kSize : kCodingOverhead;
  return size > overhead ? size - overhead : 0;
}

uint32_t BlockCodingStreamWriter::WriteFrameFromWaitingQueue() {
  const Time now = clock_->Now();
  while (true) {
    const auto [frame, retransmission] = waiting_.Front();
    if (frame == nullptr) return WriteFrameFromStreamCache();
    // A frame that has expired or left the cache is dropped unsent. Repairs have no ctx and pass.
    if (frame->ctx() && !cache_->CheckFrameExistAndNotExpired(*frame->ctx(), now, Delta::Zero())) {
      waiting_.PopFront();
      continue;
    }
    if (GetUsedSizeWithoutHeader(*frame) > GetPayloadLimitation()) {
      // The frame size shrank: the group is abandoned and its sources are coded afresh, those
      // that were sent and those still waiting here alike (a waiting source was never sent, so
      // nothing else would ever send it). The waiting ones are taken before the group is given
      // up: a group that ends drops what still waits of it.
      const StreamFrame abandoned = *frame;
      BlockCodingSentFrameManager::SequenceList unsent;
      if (retransmission) {
        // frame points into the queue and dangles after this pop, so the code below works on the
        // copy.
        waiting_.PopFront();
        MemSliceSpanWithCtx symbol;
        BlockCodingFrameHeader header;
        // A retransmission may belong to an older group than the one waiting. The waiting sources
        // are taken only when both are the same group, since another group stays valid.
        if ((BlockCodingFlagsOf(abandoned.flags()) & kBlockCodingCoded) != 0 &&
            BlockCodingScheme::SerializeFrom(abandoned.payload(), &symbol, &header) &&
            waiting_.waiting_group_id() == header.group_id) {
          waiting_.TakeGroupSequences(&unsent);
        }
      } else {
        waiting_.TakeGroupSequences(&unsent);
      }
      BlockCodingSentFrameManager::SequenceList sequences = sent_frame_manager_.MarkGroupAsInvalid(abandoned);
      for (uint32_t sequence : unsent) sequences.push_back(sequence);
      for (uint32_t sequence : sequences) {
        CachedFrame* entry = cache_->GetFrame(sequence);
        // The list can name one sequence several times, once for each piece of a large frame;
        // in_sending_queue() stops the second push. Acknowledged frames are not coded again.
        if (entry != nullptr && !entry->acked() && !entry->in_sending_queue()) cache_->PushIntoSendingQueue(entry);
      }
      continue;
    }
    const WriteOutcome outcome = DoWriteFrame(frame, retransmission);
    // Popped only once the payload is out; when the write failed or carried the header alone, the
    // frame keeps its place.
    if (outcome.payload_written) waiting_.PopFront();
    MaybeMarkReady(outcome.bytes);
    return outcome.bytes;
  }
}

void BlockCodingStreamWriter::FlushEncodeFramesToWaitingQueue(Time now) {
  encoder_.MaybeFlushTo(now, &symbols_);
  // The sources of an open group were handed out as they were encoded, so what a flush yields is
  // composed as repairs.
  for (const MemSliceSpanWithCtx& symbol : symbols_.symbols) {
    waiting_.PushBackGroup(ComposeRepairStreamFrame(kBlockCodingCoded, symbol), symbols_.group_id);
  }
  symbols_.Clear();
}

void BlockCodingStreamWriter::OnTimerTick() { OnTimer(clock_->Now()); }

void BlockCodingStreamWriter::OnTimer(Time now) {
  if (!last_erase_time_.IsInitialized() || now >= last_erase_time_ + erase_interval_) {
    last_erase_time_ = now;
    cache_->EraseUselessFrames(now);
  }
  // Flushing before BatchWrite lets repairs that are due now go out in this tick and not in the
  // next.
  FlushEncodeFramesToWaitingQueue(now);
  BatchWrite();
  if (!first_timer_tick_.IsInitialized()) {
    first_timer_tick_ = now;
    return;
  }
  // With a first tick at time 0 the adapter first runs at the tick that reaches 10 seconds, and
  // then at most once every 20 milliseconds.
  if (now < first_timer_tick_ + kAdaptiveStartDelay || now < last_adaptive_call_ + kAdaptiveInterval) return;
  last_adaptive_call_ = now;
  if (adapter_ && visitor_ != nullptr) adapter_->FecStrategyGenAndApply(visitor_->GetStats(), now);
}

void BlockCodingStreamWriter::OnStreamFrameAckedInBulk(const StreamFrameList& frames, Time now) {
  for (StreamFrame* frame : frames) {
    if (meta_writer_ && (!frame->opt().empty() || !frame->meta().empty())) {
      // The peer has the header, so it is no longer sent. That raises the payload limit and lifts
      // the rule of one symbol per call, which is why the held-back symbols are written at once.
      meta_writer_.reset();
      BatchWrite();
    }
    if (frame->payload_size() > 0) sent_frame_manager_.OnCodingFrameAcked(*frame, now);
    // Empties the caller's frame once the manager has used it, so nothing after this call may read
    // its payload.
    frame->set_payload(MemSliceSpanWithCtx());
  }
}

void BlockCodingStreamWriter::OnStreamFrameLost(const StreamFrame& frame) {
  // Runs before the payload test, because a lost frame may have carried the header alone, and then
  // only the header has to be sent again.
  const bool header_lost = meta_writer_ ? meta_writer_->OnMetaFrameLost(frame) : false;
  if (frame.payload_size() == 0) {
    if (header_lost) WriteHeadingFrame();
    return;
  }
  sent_frame_manager_.OnCodingFrameLost(frame, clock_->Now());
}

bool BlockCodingStreamWriter::OnCodingFrameFinished(uint32_t sequence, Time now) {
  CachedFrame* entry = cache_->GetFrame(sequence);
  if (entry == nullptr) return false;
  // Taken before MarkAsAcked, after which the entry is not used any more. The visitor gets the
  // whole cached payload, since the acknowledgement may have been for a single piece or a repair.
  repair_scratch_.set_payload(entry->payload);
  // Stops a second report for the same frame, so the visitor hears of each delivery once.
  if (!cache_->MarkAsAcked(sequence, now)) return false;
  StreamFrameList acked;
  acked.push_back(&repair_scratch_);
  writer_visitor_->OnFrameAckedInBulk(acked, now);
  repair_scratch_.set_payload(MemSliceSpanWithCtx());
  return true;
}

bool BlockCodingStreamWriter::OnCodingFrameTryRetransmit(const StreamFrame& frame, Time now, bool forced) {
  // For a large frame the manager asks unforced for the first lost piece and forced for the next
  // ones. The frame is therefore checked and marked lost once, and its other pieces follow without
  // counting as further losses.
  if (!forced) {
    if (!frame.ctx() || !cache_->CheckLost(*frame.ctx())) return false;
    const uint32_t sequence = *frame.ctx();
    StreamFrame probe(stream_id_);
    probe.add_flags(frame.flags() & (0xFF00 | StreamFrame::kPushFlag));
    probe.set_payload(cache_->GetFrame(sequence)->payload);
    probe.set_ctx(sequence);
    // The visitor decides first; if it refuses, the cache entry is not marked lost.
    if (!writer_visitor_->OnFrameLost(sequence, probe) || !cache_->MarkAsLost(sequence, now, false)) return false;
  }
  // The same symbol again (group, index and header unchanged), so the peer takes it as such.
  StreamFrame copy = frame;
  // The header has its own resend through meta_writer_, so the copy must not carry it a second
  // time.
  copy.set_opt({});
  copy.set_meta({});
  copy.set_accounting_flags(copy.accounting_flags() | StreamFrame::kRetransmittedFrame);
  waiting_.PushBackRetransmission(std::move(copy));
  WriteHeadingFrame();
  return true;
}

void BlockCodingStreamWriter::OnFecParametersUpdated(const FecParameters& parameters) {
  if (!parameters.group) return;
  uint16_t unique = parameters.group->unique;
  uint16_t redundancy = parameters.group->redundancy;
  // Values above the limits are lowered here, whereas SetFecParameters refuses them: with limits
  // of 10 and 3, a request for 12 and 4 becomes 10 and 3.
  if (limits_) {
    unique = std::min(unique, limits_->unique);
    redundancy = std::min(redundancy, limits_->redundancy);
  }
  encoder_.SetRedundancy(unique, redundancy);
}

void BlockCodingStreamWriter::OnWindowUpdate(uint64_t offset) {
  if (flow_controller_ == nullptr) return;
  const uint32_t old_window = flow_controller_->SendWindowSize();
  const bool grew = flow_controller_->UpdateSendWindowOffset(offset);
  KVT_LOG(0) << "flow control updated to offset: " << offset << ", window size: " << old_window << " ==> "
             << flow_controller_->SendWindowSize();
  // An offset that does not enlarge the window frees nothing, so no write is tried.
  if (grew) BatchWrite();
}

void BlockCodingStreamWriter::Clear() {
  // The encoder and the sent groups keep their state, so later frames continue the group
  // numbering, and late acknowledgements still find their groups.
  cache_->Clear();
  waiting_.Clear();
}

void BlockCodingStreamWriter::NotifyRemoteInstantly() {
  hold_until_data_ = false;
  WriteHeadingFrame();
}

void BlockCodingStreamWriter::SetExpiration(Delta expiration) {
  cache_->set_expiration(expiration);
  if (expiration >= Delta::Zero()) {
    // Half the expiration, rounded up, then held between 100 milliseconds and 1 second: 500 ms
    // gives 250 ms, 150 ms gives 100 ms and 5 s gives 1 s. A negative expiration leaves the
    // interval as it was.
    const Delta half = Delta::FromMicroseconds(expiration.ToMicroseconds() / 2 + expiration.ToMicroseconds() % 2);
    erase_interval_ = std::clamp(half, Delta::FromMilliseconds(100), Delta::FromSeconds(1));
  }
}

uint32_t BlockCodingStreamWriter::GetReservedFrameSize() const {
  return kCodingOverhead + (meta_writer_ ? meta_writer_->header_overhead() : 0);
}

uint32_t BlockCodingStreamWriter::GetRemainingCacheSize() const {
  const uint64_t limit = cache_->max_buffer_size();
  // The comparison keeps the unsigned subtraction from wrapping when the cache holds more than its
  // limit.
  return limit > cache_->buffered_bytes() ? static_cast<uint32_t>(limit - cache_->buffered_bytes()) : 0;
}

uint32_t BlockCodingStreamWriter::GetRemainingFrameCount() const {
  const size_t held = cache_->size();
  return held >= SimpleStreamWriter::kMaxCachedFrames ? 0
                                                      : static_cast<uint32_t>(SimpleStreamWriter::kMaxCachedFrames - held);
}

void BlockCodingStreamWriter::RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) {
  visitor_ = visitor;
  if (meta_writer_) meta_writer_->set_visitor(visitor);
  if (visitor_ == nullptr) timer_.reset();
}

bool BlockCodingStreamWriter::SetFecParameters(const FecParameters& parameters) {
  bool result = false;
  if (parameters.group && parameters.group->adaptive) {
    adapter_ = std::make_unique<BlockCodingFecAdapter>(this);
    result = true;
  } else if (parameters.group) {
    const uint16_t unique = parameters.group->unique;
    const uint16_t redundancy = parameters.group->redundancy;
    // Refused as a whole, before the delay below is looked at: with limits of 10 and 3, a request
    // for 8 and 4 changes nothing.
    if (limits_ && (unique > limits_->unique || redundancy > limits_->redundancy)) return false;
    result = encoder_.SetRedundancy(unique, redundancy);
    // Fixed values replace the adapter only once the encoder has accepted them; after a refusal an
    // adapter stays in charge.
    if (result) adapter_.reset();
  }
  if (parameters.delay) {
    encoder_.set_max_group_delay(*parameters.delay);
    return true;
  }
  return result;
}

bool BlockCodingStreamWriter::GetFecParameters(FecParameters* out) const {
  if (out == nullptr) return false;
  encoder_.GetFecParameters(out);
  if (adapter_) out->group = FecParameters::GroupSettings{1, 0, true};
  return true;
}

bool BlockCodingStreamWriter::SetFecParametersEx(const FecParametersEx& limits) {
  // Two zeros remove the limits; the values in use stay as they are.
  if (limits.unique == 0 && limits.redundancy == 0) {
    limits_.reset();
    return true;
  }
  if (!BlockCodingEncoder::RedundancyCheck(limits.unique, limits.redundancy)) return false;
  limits_ = limits;
  // New limits apply to the running configuration at once: 20 and 3 under limits of 10 and 3
  // becomes 10 and 3. Values already within the limits are left alone.
  if (encoder_.configured_unique() > limits.unique || encoder_.configured_redundancy() > limits.redundancy) {
    return encoder_.SetRedundancy(std::min(encoder_.configured_unique(), limits.unique),
                                  std::min(encoder_.configured_redundancy(), limits.redundancy));
  }
  return true;
}

bool BlockCodingStreamWriter::GetFecParametersEx(FecParametersEx* out) const {
  if (out == nullptr || !limits_) return false;
  *out = *limits_;
  return true;
}

uint32_t BlockCodingStreamWriter::GetFecRedundancyRatio() const {
  const uint16_t unique = encoder_.configured_unique();
  // Percentage of repairs to sources, rounded down: 10 and 3 give 30, 3 and 1 give 33.
  return unique == 0 ? 0 : encoder_.configured_redundancy() * 100u / unique;
}

bool BlockCodingStreamWriter::OnPaddingPacket(StreamFrame* padding, Time now, uint32_t max_size) {
  if (padding == nullptr) return false;
  CachedFrame* entry = cache_->GetPaddingFrame(now, max_size);
  if (entry == nullptr) return false;
  // The flag is set or cleared explicitly, since the caller's frame may arrive with either value.
  if (entry->push()) {
    padding->add_flags(StreamFrame::kPushFlag);
  } else {
    padding->clear_flags(StreamFrame::kPushFlag);
  }
  padding->set_payload(entry->payload);
  padding->set_ctx(entry->sequence);
  return true;
}

void BlockCodingStreamWriter::OnQueueingBytesUpdated(int64_t delta) { writer_visitor_->OnQueueingBytesUpdated(delta); }

}  // namespace quaro::kvt
