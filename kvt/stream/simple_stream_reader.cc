#include "kvt/stream/simple_stream_reader.h"

#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

void SimpleStreamReader::OnStreamFrameReceived(const StreamFrame& frame) {
  uint32_t sequence = 0;
  StreamSerializerInterface* serializer = stream_->serializer();
  if (serializer == nullptr || !serializer->ParseSeq(frame.payload(), &sequence)) {
    if (stats_visitor_ != nullptr) stats_visitor_->OnFrameReceived(frame.SerializedSize(), false);
    return;
  }
  // The application's callback may destroy the stream; it goes only after this delivery.
  DelayedDestructor::DestructorGuard guard(stream_);
  reader_visitor_->OnFrameReceived(sequence, frame);
}

}  // namespace quaro::kvt
