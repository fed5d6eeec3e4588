/*
 * Sorts each arriving stream frame by its flags: plain frames go straight to the visitor, coded
 * ones pass through the decoder first. Deliver wraps each payload the decoder yields in a fresh
 * frame, so both paths end in OnFrameReceived with a sequence parsed from the payload itself.
 */
#include "kvt/stream/block_coding_stream_reader.h"

#include <utility>

#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

// decoder_ is built from the raw pointer that scheme_ owns, so scheme_ must stay declared before
// decoder_.
BlockCodingStreamReader::BlockCodingStreamReader(StreamBase* stream, StreamReaderVisitor* reader_visitor,
                                                 const Clock* clock, std::unique_ptr<BlockCodingScheme> scheme)
    : stream_(stream),
      reader_visitor_(reader_visitor),
      clock_(clock),
      scheme_(std::move(scheme)),
      decoder_(scheme_.get()) {}

void BlockCodingStreamReader::Deliver(const MemSliceSpanWithCtx& payload) {
  StreamFrame frame(stream_->stream_id());
  frame.set_payload(payload);
  uint32_t sequence = 0;
  StreamSerializerInterface* serializer = stream_->serializer();
  if (serializer == nullptr || !serializer->ParseSeq(frame.payload(), &sequence)) return;
  reader_visitor_->OnFrameReceived(sequence, frame);
}

void BlockCodingStreamReader::OnStreamFrameReceived(const StreamFrame& frame) {
  if (frame.payload_size() == 0) return;
  // Delays destruction of the stream until this returns, because the loop below uses stream_ again
  // after each visitor call.
  DelayedDestructor::DestructorGuard guard(stream_);
  if ((frame.flags() & kStreamFrameCodedFlag) == 0) {
    uint32_t sequence = 0;
    StreamSerializerInterface* serializer = stream_->serializer();
    if (serializer != nullptr && serializer->ParseSeq(frame.payload(), &sequence)) {
      reader_visitor_->OnFrameReceived(sequence, frame);
    }
    return;
  }
  if ((frame.flags() & kStreamFrameWholeFrameGroupFlag) == 0) {
    for (const MemSliceSpanWithCtx& payload : decoder_.Decode(frame.payload(), clock_->Now())) Deliver(payload);
  } else if (std::optional<MemSliceSpanWithCtx> whole = decoder_.DecodeGroup(frame.payload(), clock_->Now())) {
    Deliver(*whole);
  }
}

}  // namespace quaro::kvt
