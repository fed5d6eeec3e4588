/*
 * Sets up a stream that either writes or reads, never both, and leaves all further work to
 * StreamBase.
 */
#include "kvt/stream/datagram_stream.h"

#include <utility>

namespace quaro::kvt {

StreamBase::StreamConfig DatagramStream::BuildConfig(Direction direction,
                                                     std::optional<uint16_t> bidirectional_stream_id) {
  StreamConfig config;
  config.bidirectional_stream_id = bidirectional_stream_id;
  // The outgoing bit alone decides: a direction that has it gets a writer and no reader, whatever
  // other bits are set.
  if (direction & kDirectionOutgoing) {
    StreamConfig::WriterConfig writer;
    // With zero, CachedFrame::IsRetryEnough holds once a frame is sent and off the queue, since 0
    // >= 0.
    writer.max_retry_times = 0;
    config.writer = writer;
  } else {
    config.reader = StreamConfig::ReaderConfig{};
  }
  return config;
}

DatagramStream::DatagramStream(uint16_t stream_id, StreamBaseVisitor* visitor,
                               std::unique_ptr<StreamSerializerInterface> serializer, uint16_t type_id,
                               std::vector<uint8_t> meta, const Clock* clock, Direction direction,
                               std::optional<uint16_t> bidirectional_stream_id)
    : StreamBase(stream_id, visitor, std::move(serializer), type_id, std::move(meta), clock,
                 BuildConfig(direction, bidirectional_stream_id)) {}

}  // namespace quaro::kvt
