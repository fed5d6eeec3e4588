/*
 * Keeps one template frame that holds the stream's option and meta blocks and copies it to make
 * each header frame, adding a data payload when both fit. A writer asks whether a header may go
 * out, composes it, and reports OnMetaFrameSent once the session has taken it; losses come back
 * through OnMetaFrameLost. Those last two calls maintain the outstanding count and the last send
 * time, which pace header-only frames.
 */
#include "kvt/stream/simple_meta_frame_writer.h"

#include <algorithm>

#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

constexpr uint16_t kBlockCodingFlagsMask = 0xFF00;

}  // namespace

SimpleMetaFrameWriter::SimpleMetaFrameWriter(const StreamBase* stream, StreamBaseVisitor* visitor)
    : visitor_(visitor), template_(stream->stream_id()) {
  template_.set_meta(stream->meta());
  template_.set_opt(stream->options().SerializeTo());
  // The template has no payload yet, so what exceeds the fixed header is the size of the two
  // blocks.
  header_overhead_ = template_.SerializedHeaderSize() - StreamFrame::kHeaderSize;
}

bool SimpleMetaFrameWriter::WillingToWriteMetaOnlyFrame(Time now) const {
  if (visitor_ == nullptr || outstanding_ >= kMaxOutstandingHeaderFrames) return false;
  if (!last_header_send_time_.IsInitialized()) return true;
  // Half the RTT, rounded to the nearest microsecond, and never below 1 ms.
  const int64_t rtt_us = visitor_->LinkRtt().ToMicroseconds();
  // An RTT of 2001 us gives 1000 + 1 = 1001 us; one of 1500 us gives 750 us, and the 1 ms floor
  // below applies instead.
  const Delta half_rtt = Delta::FromMicroseconds(rtt_us / 2 + rtt_us % 2);
  return now >= last_header_send_time_ + std::max(half_rtt, Delta::FromMilliseconds(1));
}

bool SimpleMetaFrameWriter::CanBringPayload(const CachedFrame* frame) const {
  if (frame == nullptr || visitor_ == nullptr) return false;
  return visitor_->MaxFrameSize() >= frame->payload.Total() + header_overhead_;
}

bool SimpleMetaFrameWriter::CanBringPayload(const StreamFrame* frame) const {
  if (frame == nullptr || visitor_ == nullptr) return false;
  return visitor_->MaxFrameSize() >= frame->payload_size() + header_overhead_;
}

// A payload that fits takes the header along whatever the count and the last send time say; those
// limits hold only for a header sent alone.
bool SimpleMetaFrameWriter::WillingToWriteMetaFrame(Time now, const CachedFrame* frame) const {
  return CanBringPayload(frame) || WillingToWriteMetaOnlyFrame(now);
}

bool SimpleMetaFrameWriter::WillingToWriteMetaFrame(Time now, const StreamFrame* frame) const {
  return CanBringPayload(frame) || WillingToWriteMetaOnlyFrame(now);
}

// Undoes whatever an earlier ComposeMetaFrame put on the template, so that no flag, context or
// mark passes from one frame to the next.
void SimpleMetaFrameWriter::ResetTemplatePayload() {
  template_.clear_flags(StreamFrame::kPushFlag | kBlockCodingFlagsMask);
  template_.set_payload(MemSliceSpanWithCtx());
  template_.clear_ctx();
  template_.set_accounting_flags(0);
}

StreamFrame SimpleMetaFrameWriter::ComposeMetaFrame(const CachedFrame* frame) {
  ResetTemplatePayload();
  if (CanBringPayload(frame)) {
    template_.set_payload(frame->payload);
    template_.set_ctx(frame->sequence);
    if (frame->push()) template_.add_flags(StreamFrame::kPushFlag);
    if (frame->retransmissions != 0) template_.set_accounting_flags(StreamFrame::kRetransmittedFrame);
  }
  StreamFrame composed = template_;
  // The template keeps no payload reference between frames.
  template_.set_payload(MemSliceSpanWithCtx());
  return composed;
}

StreamFrame SimpleMetaFrameWriter::ComposeMetaFrame(const StreamFrame& frame) {
  ResetTemplatePayload();
  if (CanBringPayload(&frame)) {
    template_.set_payload(frame.payload());
    template_.set_ctx(frame.ctx());
    template_.add_flags(frame.flags() & (StreamFrame::kPushFlag | kBlockCodingFlagsMask));
    template_.set_accounting_flags(frame.accounting_flags() &
                                   (StreamFrame::kFecRepairFrame | StreamFrame::kRetransmittedFrame));
  }
  StreamFrame composed = template_;
  template_.set_payload(MemSliceSpanWithCtx());
  return composed;
}

void SimpleMetaFrameWriter::OnMetaFrameSent(Time now) {
  ++outstanding_;
  last_header_send_time_ = now;
}

bool SimpleMetaFrameWriter::CarriesHeader(const StreamFrame& frame) const {
  // Copies of the header share the template's blocks.
  return (!frame.opt().empty() || !frame.meta().empty()) && &frame.opt() == &template_.opt() &&
         &frame.meta() == &template_.meta();
}

bool SimpleMetaFrameWriter::OnMetaFrameLost(const StreamFrame& frame) {
  if (!CarriesHeader(frame) || outstanding_ == 0) return false;
  // Clearing the time lets WillingToWriteMetaOnlyFrame skip its wait. With two outstanding, the
  // first loss leaves one and keeps the pacing; the second leaves none and lifts it.
  if (--outstanding_ == 0) last_header_send_time_ = Time();
  return true;
}

}  // namespace quaro::kvt
