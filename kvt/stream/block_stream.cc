/*
 * Fits the general stream to block sending by building a configuration with either a writer or a
 * reader and by answering the base class's hooks. OnFrameLostInternal returns the flag that
 * OnSetSelfFecParameters stores, so the FEC settings decide what happens to later losses, while
 * retry and expiration settings go on to the writer.
 */
#include "kvt/stream/block_stream.h"

#include <utility>

namespace quaro::kvt {

StreamBase::StreamConfig BlockStream::BuildConfig(Direction direction, std::optional<uint16_t> bidirectional_stream_id,
                                                  uint8_t max_retry_times, uint32_t writer_type,
                                                  uint16_t packet_mark) {
  StreamConfig config;
  config.bidirectional_stream_id = bidirectional_stream_id;
  // Tests the outgoing bit alone, so a direction with other bits set as well still gets a writer
  // and no reader.
  if (direction & kDirectionOutgoing) {
    StreamConfig::WriterConfig writer;
    // Anything above 0xFF becomes 0xFF before the cast, so 0x102 cannot end up as type 2 through
    // loss of its high bits.
    writer.writer_type = static_cast<WriterType>(writer_type > 0xFF ? 0xFF : writer_type);
    writer.max_retry_times = max_retry_times;
    writer.packet_mark = packet_mark;
    config.writer = writer;
  } else {
    config.reader = StreamConfig::ReaderConfig{};
  }
  return config;
}

BlockStream::BlockStream(uint16_t stream_id, StreamBaseVisitor* visitor,
                         std::unique_ptr<StreamSerializerInterface> serializer, uint16_t type_id,
                         std::vector<uint8_t> meta, const Clock* clock, Direction direction,
                         std::optional<uint16_t> bidirectional_stream_id, uint8_t max_retry_times,
                         uint32_t writer_type, int retransmission_delay_ms, uint16_t packet_mark)
    : StreamBase(stream_id, visitor, std::move(serializer), type_id, std::move(meta), clock,
                 BuildConfig(direction, bidirectional_stream_id, max_retry_times, writer_type, packet_mark)),
      retransmission_delay_ms_(retransmission_delay_ms) {}

bool BlockStream::OnFrameLostInternal(uint32_t, const StreamFrame&) { return immediate_packets_; }

void BlockStream::OnSetSelfFecParameters(const FecParameters& parameters) {
  // An unset option keeps the earlier choice.
  if (!parameters.immediate_packets) return;
  immediate_packets_ = *parameters.immediate_packets;
  // Only a switch to immediate packets touches the timer; switching them off does not start it
  // again here.
  if (immediate_packets_ && stream_timer_running()) SetEnableTimelyCalling(false);
}

void BlockStream::OnSetSelfMaxRetryTimes(uint8_t times) {
  if (writer() != nullptr) writer()->SetMaxRetryTimes(times);
}

void BlockStream::OnSetSelfExpiration(time::Time::Delta expiration) {
  if (writer() != nullptr) writer()->SetExpiration(expiration);
}

}  // namespace quaro::kvt
