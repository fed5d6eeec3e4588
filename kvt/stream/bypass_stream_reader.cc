#include "kvt/stream/bypass_stream_reader.h"

#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

void BypassStreamReader::OnStreamFrameReceived(const StreamFrame& frame) {
  if (frame.payload_size() == 0) return;
  // The application's callback may destroy the stream; it goes only after this delivery.
  DelayedDestructor::DestructorGuard guard(stream_);
  StreamStatsVisitor* stats = stats_visitor_;
  const memory::MemSliceSpan joined = frame.payload().ToSingleBlock();
  stream_->RecvStreamData(joined[0]);
  if (stats != nullptr && stats == stats_visitor_) stats->OnFrameReceived(frame.SerializedSize(), true);
}

}  // namespace quaro::kvt
