// How a session makes its streams, outgoing or incoming, from the stream type both ends agreed
// on. DefaultStreamFactory is this engine's implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kvt/base/clock.h"
#include "kvt/stream/stream_base_visitor.h"
#include "kvt/stream/stream_types.h"

namespace quaro::kvt {

class StreamBase;

class StreamFactoryInterface {
 public:
  virtual ~StreamFactoryInterface() = default;
  // Returns a new stream |stream_id| of |type_id| with |meta| in |direction| for the session
  // |visitor| (the caller owns it and ends it with Destroy), or null for an unknown type;
  // |value| is the caller's, handed to any delegate, and |bidirectional_stream_id| pairs it.
  virtual StreamBase* CreateStream(uint16_t stream_id, StreamBaseVisitor* visitor, uint16_t type_id,
                                   std::vector<uint8_t> meta, const Clock* clock, Direction direction, uint64_t value,
                                   std::optional<uint16_t> bidirectional_stream_id) = 0;
  // The bytes of every stream frame kept for the stream header.
  virtual uint32_t MaxStreamHeaderSize() const = 0;
};

}  // namespace quaro::kvt
