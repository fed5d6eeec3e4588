/*
 * Builds a stream from the low byte of its type id. The byte first picks the serializer, which
 * also rejects unknown types, then the stream class and its settings. Reliable and unreliable
 * streams start from the factory's defaults, may be tuned by the delegate, and last get the writer
 * type their stream type demands.
 */
#include "kvt/stream/default_stream_factory.h"

#include <utility>

#include "kvt/stream/block_stream.h"
#include "kvt/stream/bypass_stream_serializer.h"
#include "kvt/stream/datagram_stream.h"
#include "kvt/stream/default_stream_serializer.h"

namespace quaro::kvt {

namespace {

using WriterType = StreamBase::WriterType;

// Used both for the serializer's offset field and for the stream class, so the two agree: a
// reliable stream always gets headers with a byte offset.
bool IsReliableType(uint8_t type) { return type == 2 || type == 4 || type == 6 || type == 9; }

// The writer (or reader) each FEC and bypass type requires, whatever the defaults say.
std::optional<WriterType> ForcedWriterType(uint8_t type) {
  // Types 5 and 6 share one coding, as do 8 and 9; within each pair the first is unreliable and
  // the second reliable. Types without an entry keep the configured writer type.
  switch (type) {
    case 4:
      return WriterType::kInterleave;
    case 5:
    case 6:
      return WriterType::kBlockCodingReedSolomon;
    case 7:
      return WriterType::kBypass;
    case 8:
    case 9:
      return WriterType::kBlockCodingXor;
    default:
      return std::nullopt;
  }
}

// Block streams: five retries, the simple writer, a 50 ms loss re-send delay.
constexpr uint8_t kBlockStreamMaxRetryTimes = 5;
constexpr int kBlockStreamRetransmissionDelayMs = 50;

}  // namespace

std::unique_ptr<StreamSerializerInterface> DefaultStreamFactory::CreateSerializer(uint8_t type) {
  // This check is what makes CreateStream return null for type 10 and above, before any stream is
  // built.
  if (type > kMaxStreamType) return nullptr;
  if (type == 7) return std::make_unique<BypassStreamSerializer>();
  return std::make_unique<DefaultStreamSerializer>(IsReliableType(type));
}

StreamBase* DefaultStreamFactory::CreateStream(uint16_t stream_id, StreamBaseVisitor* visitor, uint16_t type_id,
                                               std::vector<uint8_t> meta, const Clock* clock, Direction direction,
                                               uint64_t value, std::optional<uint16_t> bidirectional_stream_id) {
  // The upper byte plays no part in the choice but still reaches the stream in |type_id|: 0x0107
  // makes a type 7 stream.
  const uint8_t type = static_cast<uint8_t>(type_id & 0xFF);
  std::unique_ptr<StreamSerializerInterface> serializer = CreateSerializer(type);
  if (!serializer) return nullptr;
  const bool outgoing = (direction & kDirectionOutgoing) != 0;

  if (type == 1) {
    return new DatagramStream(stream_id, visitor, std::move(serializer), type_id, std::move(meta), clock, direction,
                              bidirectional_stream_id);
  }
  if (type == 3) {
    return new BlockStream(stream_id, visitor, std::move(serializer), type_id, std::move(meta), clock, direction,
                           bidirectional_stream_id, kBlockStreamMaxRetryTimes, 0, kBlockStreamRetransmissionDelayMs,
                           0);
  }
  const std::optional<WriterType> forced = ForcedWriterType(type);
  if (IsReliableType(type)) {
    // A copy, so what the delegate changes holds for this stream only and not for later ones.
    ReliableStream::Config config = reliable_defaults_;
    if (outgoing && delegate_ != nullptr && (type == 2 || type == 4 || type == 6)) {
      delegate_->AdjustReliableConfig(type, value, &config);
    }
    // Must come after the delegate, so that it cannot swap the writer of type 4, 6 or 9; for type
    // 2 its choice stands.
    if (forced) config.writer_type = static_cast<uint32_t>(*forced);
    config.bidirectional_stream_id = bidirectional_stream_id;
    return new ReliableStream(stream_id, visitor, std::move(serializer), type_id, std::move(meta), clock, direction,
                              config);
  }
  UnreliableStream::Config config = unreliable_defaults_;
  // Type 8 is not offered to the delegate and takes the defaults, as type 9 does above.
  if (outgoing && delegate_ != nullptr && (type == 0 || type == 5 || type == 7)) {
    delegate_->AdjustUnreliableConfig(type, value, &config);
  }
  if (forced) config.writer_type = static_cast<uint32_t>(*forced);
  config.bidirectional_stream_id = bidirectional_stream_id;
  return new UnreliableStream(stream_id, visitor, std::move(serializer), type_id, std::move(meta), clock, direction,
                              config);
}

}  // namespace quaro::kvt
