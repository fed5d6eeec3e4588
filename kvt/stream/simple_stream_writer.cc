/*
 * Stores each message in the cache and sends it either at once, when nothing stands in its way, or
 * later from the head of the sending queue. A refusal by the session clears can_write_ and stops
 * writing until OnCanWrite; acknowledgements settle cached frames and losses queue them again.
 * While meta_writer_ exists, frames go out through WriteHeadingFrame so that they can carry the
 * stream header, and the first acknowledged header removes it. Sends share the one working frame,
 * which is emptied or renewed after each attempt.
 */
#include "kvt/stream/simple_stream_writer.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"
#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

// Keep the limit equal to the OneBlockArena size in the class, from which the constructor takes
// the writer's own cache.
static_assert(sizeof(StreamCache) <= 224, "a simple writer keeps its cache in a 224-byte arena");

SimpleStreamWriter::SimpleStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor,
                                       FlowController* flow_controller, const Clock* clock,
                                       StreamStatsVisitor* stats_visitor, StreamWriterVisitor* writer_visitor,
                                       uint16_t packet_mark, SendingQueueType queue_type, StreamCache* outside_cache)
    : stream_(stream),
      visitor_(visitor),
      flow_controller_(flow_controller),
      clock_(clock),
      stats_visitor_(stats_visitor),
      writer_visitor_(writer_visitor),
      stream_id_(stream->stream_id()),
      packet_mark_(packet_mark),
      meta_writer_(std::make_unique<SimpleMetaFrameWriter>(stream, visitor)),
      cache_(outside_cache),
      frame_(stream->stream_id()) {
  if (cache_ == nullptr) {
    // Passing this as the visitor brings the cache's queued-byte changes to
    // OnQueueingBytesUpdated. With an outside cache the arena stays unused and own_cache_ empty.
    own_cache_ = arena_.New<StreamCache>(clock_, stream->sequence_mask(), this, queue_type);
    cache_ = own_cache_.get();
  }
}

SimpleStreamWriter::~SimpleStreamWriter() = default;

bool SimpleStreamWriter::IsFlowControlBlocked(const CachedFrame& frame) const {
  // A retransmission needs no window: OnEntrySent charged its bytes to the flow controller at the
  // first send.
  if (frame.retransmissions != 0 || flow_controller_ == nullptr) return false;
  return flow_controller_->IsBlocked(frame.data_length);
}

// Flags and marks are cleared as well as set, because the working frame still has those of the
// frame sent before it.
void SimpleStreamWriter::PrepareWorkingFrame(const CachedFrame& entry) {
  if (entry.push()) {
    frame_.add_flags(StreamFrame::kPushFlag);
  } else {
    frame_.clear_flags(StreamFrame::kPushFlag);
  }
  frame_.set_payload(entry.payload);
  frame_.set_ctx(entry.sequence);
  frame_.set_packet_options(packet_mark_);
  if (entry.retransmissions != 0) {
    frame_.set_accounting_flags(frame_.accounting_flags() | StreamFrame::kRetransmittedFrame);
  } else {
    frame_.set_accounting_flags(frame_.accounting_flags() & ~StreamFrame::kRetransmittedFrame);
  }
  if (entry.duplicate_times != 0) frame_.set_duplicate_count(entry.duplicate_times);
}

// Must run while the working frame still holds the payload, since the size and the frame reported
// here are read from it. Send window is used up only on a first transmission, so a frame sent
// three times is charged once.
void SimpleStreamWriter::OnEntrySent(CachedFrame* entry, bool first) {
  if (first) {
    writer_visitor_->OnFrameSent(entry->sequence, frame_);
    if (flow_controller_ != nullptr) flow_controller_->AddBytesSent(entry->data_length);
  }
  if (stats_visitor_ != nullptr) {
    stats_visitor_->OnFrameSent(frame_.SerializedSize(), first, entry->retransmissions != 0);
  }
}

StreamWriteResult SimpleStreamWriter::WriteNewFrame(CachedFrame frame) {
  if (visitor_ == nullptr) return WriteResult::kBrokenPipe;
  // Sending directly must not overtake queued frames, skip a pending header or exceed the send
  // window. This and the length are worked out before the frame is moved into the cache.
  const bool direct = can_write_ && !meta_writer_ && cache_->queueing_bytes() == 0 && !IsFlowControlBlocked(frame);
  const uint16_t length = frame.data_length;
  CachedFrame* entry = cache_->AddFrame(clock_->Now(), std::move(frame), false);
  if (entry == nullptr) return WriteResult::kNoBuffer;
  if (!direct) {
    cache_->PushIntoSendingQueue(entry);
    WriteHeadingFrame();
    return StreamWriteResult(WriteResult::kOk, length);
  }
  PrepareWorkingFrame(*entry);
  if (visitor_->WriteData(frame_) != WriteResult::kOk) {
    // The result is still kOk, because the cache has accepted the frame and it now waits in the
    // queue. Only a missing session or a cache that refuses the frame makes the call fail.
    cache_->PushIntoSendingQueue(entry);
    can_write_ = false;
    visitor_->MarkStreamReady(stream_id_, 0);
  } else {
    OnEntrySent(entry, cache_->MarkAsFirstSentInFrame(entry));
  }
  frame_.set_payload(MemSliceSpanWithCtx());
  return StreamWriteResult(WriteResult::kOk, length);
}

// Returns the bytes written, or 0 when nothing went out, which is what ends BatchWrite. A head
// blocked by flow control also holds back a header that could have gone alone.
uint32_t SimpleStreamWriter::WriteHeadingFrame() {
  if (!can_write_ || visitor_ == nullptr || HoldingUntilData()) return 0;
  const Time now = clock_->Now();
  CachedFrame* head = cache_->GetFirstSendingFrame();
  if (head != nullptr && IsFlowControlBlocked(*head)) {
    KVT_LOG(0) << "frame#" << head->sequence << " is blocked by flow control";
    return 0;
  }
  if (meta_writer_ && meta_writer_->WillingToWriteMetaFrame(now, head)) {
    // If the head does not fit beside the header, this is a header-only frame and the head stays
    // queued. If no header may go now, the head is sent plain in the last branch.
    frame_ = meta_writer_->ComposeMetaFrame(head);
  } else if (head == nullptr) {
    KVT_LOG(0) << "no frame to write";
    return 0;
  } else {
    PrepareWorkingFrame(*head);
  }
  // Needed again here because a composed frame replaces the whole working frame, packet options
  // included.
  frame_.set_packet_options(packet_mark_);
  if (head != nullptr && head->duplicate_times != 0) frame_.set_duplicate_count(head->duplicate_times);

  if (visitor_->WriteData(frame_) != WriteResult::kOk) {
    can_write_ = false;
    visitor_->MarkStreamReady(stream_id_, 0);
    if (head != nullptr) {
      KVT_LOG(0) << "frame#" << head->sequence << " is pending in session";
    }
    // A header frame that did not go out is composed afresh next time.
    if (!frame_.opt().empty() || !frame_.meta().empty()) {
      RenewWorkingFrame();
    } else {
      frame_.set_payload(MemSliceSpanWithCtx());
    }
    return 0;
  }
  if (!first_write_time_.IsInitialized()) first_write_time_ = now;
  const uint32_t size = frame_.SerializedSize();
  // An empty payload means the header went alone, so the head is neither marked as sent nor
  // popped.
  const bool carried_payload = frame_.payload_size() > 0 && head != nullptr;
  if (carried_payload) OnEntrySent(head, cache_->MarkAsFirstSentInFrame(head));
  if (!frame_.opt().empty() || !frame_.meta().empty()) {
    meta_writer_->OnMetaFrameSent(now);
    // Without a fresh frame the option and meta blocks would go out again with the next plain
    // frame.
    RenewWorkingFrame();
  } else {
    frame_.set_payload(MemSliceSpanWithCtx());
  }
  // Popping waits for a successful send, so a refused frame keeps its place at the front.
  if (carried_payload) cache_->PopFirstSendingFrame();
  if (WillingToWrite(nullptr)) visitor_->MarkStreamReady(stream_id_, size);
  return size;
}

// Applies the same hold and flow control checks as WriteHeadingFrame but does not look at
// can_write_. A header with no data behind it takes the stream's own priority.
bool SimpleStreamWriter::WillingToWrite(Priority* priority) {
  if (HoldingUntilData()) return false;
  CachedFrame* head = cache_->GetFirstSendingFrame();
  if (head != nullptr) {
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

void SimpleStreamWriter::OnCanWrite() {
  can_write_ = true;
  WriteHeadingFrame();
}

void SimpleStreamWriter::BatchWrite() {
  while (WriteHeadingFrame() != 0) {
  }
}

void SimpleStreamWriter::OnStreamFrameAckedInBulk(const StreamFrameList& frames, Time now) {
  if (meta_writer_) {
    const bool header_acked = std::any_of(frames.begin(), frames.end(), [](const StreamFrame* frame) {
      return !frame->opt().empty() || !frame->meta().empty();
    });
    if (header_acked) {
      // One acknowledged header is enough, since the peer then has it. Queued frames that waited
      // for room beside the header can now go plain, hence the batch write.
      meta_writer_.reset();
      RenewWorkingFrame();
      BatchWrite();
    }
  }
  StreamFrameList acked;
  for (StreamFrame* frame : frames) {
    // Frames without a payload or a sequence, and those the cache does not newly accept as
    // acknowledged, are not reported to the stream.
    if (frame->payload_size() > 0 && frame->ctx() && cache_->MarkAsAcked(*frame->ctx(), now)) acked.push_back(frame);
  }
  if (!acked.empty()) writer_visitor_->OnFrameAckedInBulk(acked, now);
  // Payloads are dropped only after the callback, because the stream reads each payload's context
  // there for its statistics.
  for (StreamFrame* frame : frames) frame->set_payload(MemSliceSpanWithCtx());
}

void SimpleStreamWriter::OnStreamFrameLost(const StreamFrame& frame) {
  // Counted first, so that the retransmission below already sees the lower header count and may
  // carry the header again.
  const bool header_lost = meta_writer_ ? meta_writer_->OnMetaFrameLost(frame) : false;
  if (frame.ctx() && cache_->CheckLost(*frame.ctx()) && writer_visitor_->OnFrameLost(*frame.ctx(), frame)) {
    RetransferFrame(*frame.ctx());
    return;
  }
  if (header_lost) WriteHeadingFrame();
}

// The result tells whether the frame was queued again, not whether it was sent.
bool SimpleStreamWriter::RetransferFrame(uint32_t sequence) {
  const bool queued = cache_->MarkAsLost(sequence, clock_->Now(), true);
  if (queued) WriteHeadingFrame();
  return queued;
}

void SimpleStreamWriter::OnWindowUpdate(uint64_t offset) {
  if (flow_controller_ == nullptr) return;
  const uint32_t old_window = flow_controller_->SendWindowSize();
  const bool grew = flow_controller_->UpdateSendWindowOffset(offset);
  KVT_LOG(0) << "flow control updated to offset: " << offset << ", window size: " << old_window << " ==> "
             << flow_controller_->SendWindowSize();
  // A head that was blocked may now fit the window, and more frames behind it.
  if (grew) BatchWrite();
}

void SimpleStreamWriter::NotifyRemoteInstantly() {
  // Lifts the hold for good, so the header can go out alone before the application has queued any
  // data.
  hold_until_data_ = false;
  WriteHeadingFrame();
}

// Lends a cached frame without queueing it, marking it as sent or charging the send window here.
// The padding frame is left untouched when the result is false.
bool SimpleStreamWriter::OnPaddingPacket(StreamFrame* padding, Time now, uint32_t max_size) {
  if (padding == nullptr) return false;
  CachedFrame* entry = cache_->GetPaddingFrame(now, max_size);
  if (entry == nullptr) return false;
  if (entry->push()) {
    padding->add_flags(StreamFrame::kPushFlag);
  } else {
    padding->clear_flags(StreamFrame::kPushFlag);
  }
  padding->set_payload(entry->payload);
  padding->set_ctx(entry->sequence);
  return true;
}

void SimpleStreamWriter::OnTimer(Time now) {
  // The first call always erases, as no earlier time is set; later ones wait for the interval.
  if (last_erase_time_.IsInitialized() && now < last_erase_time_ + erase_interval_) return;
  last_erase_time_ = now;
  cache_->EraseUselessFrames(now);
}

void SimpleStreamWriter::SetExpiration(Delta expiration) {
  cache_->set_expiration(expiration);
  if (expiration >= Delta::Zero()) {
    // Erasing runs at half the expiration within bounds: 600 ms gives 300 ms, 150 ms gives 100 ms
    // and 10 s gives 1 s. A negative expiration leaves the interval as it was.
    erase_interval_ = std::clamp(expiration / 2, Delta::FromMilliseconds(100), Delta::FromSeconds(1));
  }
}

uint32_t SimpleStreamWriter::GetReservedFrameSize() const {
  return meta_writer_ ? meta_writer_->header_overhead() : 0;
}

uint32_t SimpleStreamWriter::GetRemainingCacheSize() const {
  const uint64_t limit = cache_->max_buffer_size();
  // Keeps the subtraction below from wrapping when more is buffered than a limit allows. A limit
  // of 0 also reports no room.
  if (limit == 0 || cache_->buffered_bytes() >= limit) return 0;
  return static_cast<uint32_t>(limit - cache_->buffered_bytes());
}

uint32_t SimpleStreamWriter::GetRemainingFrameCount() const {
  const size_t held = cache_->size();
  return held >= kMaxCachedFrames ? 0 : static_cast<uint32_t>(kMaxCachedFrames - held);
}

void SimpleStreamWriter::RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) {
  visitor_ = visitor;
  // The header writer has its own session pointer, which would otherwise still point to the old
  // session.
  if (meta_writer_) meta_writer_->set_visitor(visitor);
}

void SimpleStreamWriter::OnQueueingBytesUpdated(int64_t delta) { writer_visitor_->OnQueueingBytesUpdated(delta); }

}  // namespace quaro::kvt
