/*
 * Sends payloads without sequence numbers, through two queues and one reused scratch frame.
 * WriteNewFrame hands a payload straight to the session only when the session accepts data, the
 * header has been acknowledged and nothing is queued; otherwise it queues the frame and
 * WriteHeadingFrame sends the head. A refused write clears can_write_, which holds back further
 * writes until OnCanWrite sets it. Acknowledgements and losses come back here to release frames or
 * queue them again, with the number of retries kept in the frame's ctx.
 */
#include "kvt/stream/bypass_stream_writer.h"

#include <algorithm>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

using time::Time;

void BypassStreamWriter::SendingCache::Push(StreamFrame frame, bool retransmission) {
  has_data_ = true;
  queued_bytes_ += frame.payload_size();
  if (retransmission) {
    frame.set_accounting_flags(frame.accounting_flags() | StreamFrame::kRetransmittedFrame);
    retransmissions_.push_back(std::move(frame));
  } else {
    new_frames_.push_back(std::move(frame));
  }
}

const StreamFrame* BypassStreamWriter::SendingCache::Front() const {
  if (!retransmissions_.empty()) return &retransmissions_.front();
  if (!new_frames_.empty()) return &new_frames_.front();
  return nullptr;
}

// Picks the queue by the same rule as Front, retransmissions first, so it removes the frame Front
// returned as long as nothing was pushed in between.
void BypassStreamWriter::SendingCache::Pop() {
  CircularDeque<StreamFrame>& queue = retransmissions_.empty() ? new_frames_ : retransmissions_;
  if (queue.empty()) return;
  // The min keeps the unsigned total from wrapping below zero.
  queued_bytes_ -= std::min<uint64_t>(queued_bytes_, queue.front().payload_size());
  queue.pop_front();
}

void BypassStreamWriter::SendingCache::Clear() {
  new_frames_.clear();
  retransmissions_.clear();
  queued_bytes_ = 0;
}

BypassStreamWriter::BypassStreamWriter(StreamBase* stream, StreamBaseVisitor* visitor, const Clock* clock,
                                       StreamStatsVisitor* stats_visitor, StreamWriterVisitor* writer_visitor,
                                       uint16_t packet_mark)
    : stream_id_(stream->stream_id()),
      priority_(stream->priority()),
      packet_mark_(packet_mark),
      frame_(stream->stream_id()),
      visitor_(visitor),
      clock_(clock),
      stats_visitor_(stats_visitor),
      writer_visitor_(writer_visitor),
      meta_writer_(std::make_unique<SimpleMetaFrameWriter>(stream, visitor)) {
  frame_.set_packet_options(packet_mark_);
}

BypassStreamWriter::~BypassStreamWriter() = default;

bool BypassStreamWriter::WillingToWrite(Priority* priority) {
  if (HoldingUntilData()) return false;
  const bool willing =
      !cache_.empty() || (meta_writer_ && meta_writer_->WillingToWriteMetaFrame(clock_->Now()));
  if (willing && priority != nullptr) *priority = priority_;
  return willing;
}

void BypassStreamWriter::OnCanWrite() {
  can_write_ = true;
  WriteHeadingFrame();
}

void BypassStreamWriter::BatchWrite() {
  while (WriteHeadingFrame() != 0) {
  }
}

StreamWriteResult BypassStreamWriter::WriteNewFrame(CachedFrame cached) {
  if (visitor_ == nullptr) return WriteResult::kBrokenPipe;
  // meta_writer_ exists until a header is acknowledged, so early payloads take the queue, where
  // WriteHeadingFrame can join the header to them.
  const bool direct = can_write_ && !meta_writer_ && cache_.queued_bytes() == 0;
  frame_.set_payload(std::move(cached.payload));
  // The scratch frame may still hold the retry count and retransmission flag of the last frame
  // written from the queue; a new payload must start at try 0.
  frame_.clear_ctx();
  frame_.set_accounting_flags(frame_.accounting_flags() & ~StreamFrame::kRetransmittedFrame);
  // Counts from acceptance, not from sending, so a queued frame is in flight too.
  ++frames_in_flight_;
  const int64_t size = frame_.payload_size();
  if (!direct) {
    cache_.Push(frame_, false);
    writer_visitor_->OnQueueingBytesUpdated(size);
    frame_.set_payload(MemSliceSpanWithCtx());
    WriteHeadingFrame();
    return StreamWriteResult(WriteResult::kOk, cached.data_length);
  }
  if (visitor_->WriteData(frame_) != WriteResult::kOk) {
    // The refused payload is kept for a later write, so the caller still gets kOk.
    cache_.Push(frame_, false);
    writer_visitor_->OnQueueingBytesUpdated(size);
    can_write_ = false;
    visitor_->MarkStreamReady(stream_id_, 0);
  } else {
    if (!first_write_time_.IsInitialized()) first_write_time_ = clock_->Now();
    writer_visitor_->OnFrameSent(0, frame_);
    if (stats_visitor_ != nullptr) stats_visitor_->OnFrameSent(frame_.SerializedSize(), true, false);
  }
  frame_.set_payload(MemSliceSpanWithCtx());
  return StreamWriteResult(WriteResult::kOk, cached.data_length);
}

uint32_t BypassStreamWriter::WriteHeadingFrame() {
  if (!can_write_ || visitor_ == nullptr || HoldingUntilData()) return 0;
  const Time now = clock_->Now();
  const StreamFrame* head = cache_.Front();
  if (meta_writer_ && meta_writer_->WillingToWriteMetaFrame(now, head)) {
    frame_ = head != nullptr ? meta_writer_->ComposeMetaFrame(*head) : meta_writer_->ComposeMetaFrame();
    // Composing replaces the whole scratch frame, packet options included, so the mark is set
    // again.
    frame_.set_packet_options(packet_mark_);
  } else if (head == nullptr) {
    KVT_LOG(0) << "no frame to write";
    return 0;
  } else {
    // Sends a copy, so the queued frame stays at the head if the session refuses it; Pop runs only
    // after a successful write.
    frame_ = *head;
  }
  uint32_t size = 0;
  if (visitor_->WriteData(frame_) != WriteResult::kOk) {
    can_write_ = false;
    visitor_->MarkStreamReady(stream_id_, 0);
  } else {
    if (!first_write_time_.IsInitialized()) first_write_time_ = now;
    size = frame_.SerializedSize();
    const bool carried_payload = frame_.payload_size() > 0;
    const bool carried_header = !frame_.opt().empty() || !frame_.meta().empty();
    const uint32_t payload_size = frame_.payload_size();
    if (carried_payload) {
      // A missing ctx means a first send. Only that one is reported to writer_visitor_; resends
      // reach the statistics alone, flagged as such.
      const uint32_t tries = frame_.ctx().value_or(0);
      if (tries == 0) writer_visitor_->OnFrameSent(0, frame_);
      if (stats_visitor_ != nullptr) stats_visitor_->OnFrameSent(size, tries == 0, tries != 0);
      cache_.Pop();
    }
    if (carried_header) {
      if (meta_writer_) meta_writer_->OnMetaFrameSent(now);
      RemoveHeaderBlocks(&frame_);
    }
    if (carried_payload) writer_visitor_->OnQueueingBytesUpdated(-static_cast<int64_t>(payload_size));
    if (WillingToWrite(nullptr)) visitor_->MarkStreamReady(stream_id_, size);
  }
  if (!frame_.opt().empty()) RemoveHeaderBlocks(&frame_);
  frame_.set_payload(MemSliceSpanWithCtx());
  return size;
}

void BypassStreamWriter::OnStreamFrameAckedInBulk(const StreamFrameList& frames, Time now) {
  if (meta_writer_ && std::any_of(frames.begin(), frames.end(), [](const StreamFrame* frame) {
        return !frame->opt().empty() || !frame->meta().empty();
      })) {
    // An acknowledged frame with header blocks proves that the peer has the header, so the meta
    // writer goes, which opens the direct path, and waiting frames are drained.
    meta_writer_.reset();
    BatchWrite();
  }
  StreamFrameList acked;
  for (StreamFrame* frame : frames) {
    // Header-only frames were never counted in flight.
    if (frame->payload_size() == 0) continue;
    ReleaseInFlight();
    acked.push_back(frame);
  }
  if (!acked.empty()) writer_visitor_->OnFrameAckedInBulk(acked, now);
}

void BypassStreamWriter::OnStreamFrameLost(const StreamFrame& frame) {
  const bool header_lost = meta_writer_ ? meta_writer_->OnMetaFrameLost(frame) : false;
  if (frame.payload_size() > 0) {
    const uint32_t tries = frame.ctx().value_or(0);
    // With max_retry_times_ at 2, a payload lost at tries 0 and 1 is queued again as 1 and 2 if
    // the visitor agrees, and a loss at 2 releases it, so it is sent at most three times. A
    // requeued frame stays counted in flight.
    if (tries < max_retry_times_) {
      if (writer_visitor_->OnFrameLost(0, frame)) {
        StreamFrame copy = frame;
        copy.set_ctx(tries + 1);
        const int64_t size = copy.payload_size();
        cache_.Push(std::move(copy), true);
        writer_visitor_->OnQueueingBytesUpdated(size);
        WriteHeadingFrame();
        return;
      }
    } else {
      ReleaseInFlight();
    }
  }
  if (header_lost) WriteHeadingFrame();
}

void BypassStreamWriter::Clear() {
  // Must come before the cache is emptied, since queued_bytes() reads zero afterwards.
  writer_visitor_->OnQueueingBytesUpdated(-static_cast<int64_t>(cache_.queued_bytes()));
  // A dropped frame will never be sent, so no acknowledgement or loss will release it.
  frames_in_flight_ -= std::min<uint64_t>(frames_in_flight_, cache_.size());
  cache_.Clear();
}

void BypassStreamWriter::NotifyRemoteInstantly() {
  // Ends the wait for data, so a header can go out with no payload queued.
  hold_until_data_ = false;
  WriteHeadingFrame();
}

void BypassStreamWriter::RegisterStreamBaseVisitor(StreamBaseVisitor* visitor) {
  // While the visitor is null, WriteNewFrame answers kBrokenPipe and WriteHeadingFrame writes
  // nothing.
  visitor_ = visitor;
  if (meta_writer_) meta_writer_->set_visitor(visitor);
}

}  // namespace quaro::kvt
