// The stream kind of type 1: every message is one frame sent once and never resent; received
// messages are delivered once each, through the stream base's screener.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

class DatagramStream : public StreamBase {
 public:
  // Makes datagram stream |stream_id| of type |type_id| in |direction|.
  DatagramStream(uint16_t stream_id, StreamBaseVisitor* visitor, std::unique_ptr<StreamSerializerInterface> serializer,
                 uint16_t type_id, std::vector<uint8_t> meta, const Clock* clock, Direction direction,
                 std::optional<uint16_t> bidirectional_stream_id);

 private:
  static StreamConfig BuildConfig(Direction direction, std::optional<uint16_t> bidirectional_stream_id);
};

}  // namespace quaro::kvt
