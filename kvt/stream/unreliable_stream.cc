#include "kvt/stream/unreliable_stream.h"

#include <utility>

#include "kvt/stream/simple_stream_writer.h"

namespace quaro::kvt {

StreamBase::StreamConfig UnreliableStream::BuildConfig(Direction direction, const Config& config) {
  StreamConfig stream_config;
  stream_config.bidirectional_stream_id = config.bidirectional_stream_id;
  const auto type = static_cast<WriterType>(config.writer_type > 0xFF ? 0xFF : config.writer_type);
  if (direction & kDirectionOutgoing) {
    StreamConfig::WriterConfig writer;
    writer.writer_type = type;
    writer.sending_queue_type = SendingQueueType::kOrderFirst;
    writer.max_retry_times = static_cast<uint8_t>(config.max_retry_times & 0xFF);
    writer.packet_mark = config.packet_mark;
    stream_config.writer = writer;
  } else {
    stream_config.reader = StreamConfig::ReaderConfig{type};
  }
  return stream_config;
}

UnreliableStream::UnreliableStream(uint16_t stream_id, StreamBaseVisitor* visitor,
                                   std::unique_ptr<StreamSerializerInterface> serializer, uint16_t type_id,
                                   std::vector<uint8_t> meta, const Clock* clock, Direction direction,
                                   const Config& config)
    : StreamBase(stream_id, visitor, std::move(serializer), type_id, std::move(meta), clock,
                 BuildConfig(direction, config)) {}

void UnreliableStream::OnStartDestroying(Source source, ErrorCode code, const std::string& detail,
                                         DestroyStreamOption option) {
  // The close may end the stream at once, inside the session's callback.
  DestructorGuard guard(this);
  if (close_pending_) return;
  if (option.instantly || source == Source::kPeer) {
    DestroyAndCallBack(source, code, detail);
    return;
  }
  close_pending_ = true;
  close_callback_ = [this, source, code, detail] { DestroyAndCallBack(source, code, detail); };
  MaybeDestroyFromWriteSide();
  // A frame the writer gives up (retries used up, or expired) leaves its cache only at the
  // writer's housekeeping, and no acknowledgement or loss may follow it: while the close waits,
  // the stream timer runs that housekeeping and checks again.
  if (close_callback_) SetEnableTimelyCalling(true);
}

void UnreliableStream::MaybeDestroyFromWriteSide() {
  if (!close_callback_) return;
  if (writer() != nullptr && !writer()->NothingToWrite()) return;
  const std::function<void()> callback = std::move(close_callback_);
  close_callback_ = nullptr;
  callback();
}

void UnreliableStream::OnInnerTimer(time::Time now) {
  if (!close_callback_) return;
  // The other writers run their housekeeping on a timer of their own.
  if (auto* simple = dynamic_cast<SimpleStreamWriter*>(writer())) simple->OnTimer(now);
  MaybeDestroyFromWriteSide();
}

void UnreliableStream::OnFrameAckedInBulkInternal(const StreamFrameList&, time::Time) { MaybeDestroyFromWriteSide(); }

bool UnreliableStream::OnFrameLostInternal(uint32_t, const StreamFrame&) {
  MaybeDestroyFromWriteSide();
  return true;
}

void UnreliableStream::OnSetSelfMaxRetryTimes(uint8_t times) {
  if (writer() != nullptr) writer()->SetMaxRetryTimes(times);
}

void UnreliableStream::OnSetSelfExpiration(time::Time::Delta expiration) {
  if (writer() != nullptr) writer()->SetExpiration(expiration);
}

}  // namespace quaro::kvt
