// Small value types shared by every stream kind, writer and reader: priorities, directions, the
// packed result of queuing data, the application's callbacks and the destruction flags.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kvt/base/kvt_types.h"
#include "kvt/protocol/stream_frame.h"
#include "transport/container/small_vector.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

// A stream's priority: 0 is the highest, 8 the lowest and the level of a new stream.
using Priority = uint8_t;
inline constexpr Priority kHighestPriority = 0;
inline constexpr Priority kLowestPriority = 8;

// The open sides of a stream, as a bit set.
enum Direction : uint8_t {
  kDirectionNone = 0,
  kDirectionIncoming = 1,
  kDirectionOutgoing = 2,
  kDirectionBidirectional = 3,
};

// The result of queuing application data: the WriteResult code in the low byte and, for kOk
// and kTruncated, the number of application bytes accepted in the upper 32 bits.
class StreamWriteResult {
 public:
  constexpr StreamWriteResult() = default;
  // Packs |code| with |accepted_bytes| (kept only for kOk and kTruncated).
  constexpr StreamWriteResult(WriteResult code, uint32_t accepted_bytes = 0)  // NOLINT: implicit
      : value_(static_cast<uint64_t>(code) |
               (code == WriteResult::kOk || code == WriteResult::kTruncated
                    ? static_cast<uint64_t>(accepted_bytes) << 32
                    : 0)) {}
  // Unpacks a value made by value().
  static constexpr StreamWriteResult FromValue(uint64_t value) {
    StreamWriteResult result;
    result.value_ = value;
    return result;
  }

  constexpr WriteResult code() const { return static_cast<WriteResult>(value_ & 0xFF); }
  constexpr uint32_t accepted_bytes() const { return static_cast<uint32_t>(value_ >> 32); }
  constexpr uint64_t value() const { return value_; }
  constexpr bool operator==(const StreamWriteResult&) const = default;

 private:
  uint64_t value_ = 0;
};

// The readable-data callback: takes one contiguous received message (or piece) and returns true
// when the application has taken it, false when it leaves it in the stream. |keep_alive| holds
// an optional adapter object alive as long as the callback is registered.
struct IncomingStreamVisitor {
  std::function<bool(const memory::MemSlice&)> on_data;
  std::shared_ptr<void> keep_alive = nullptr;

  bool registered() const { return static_cast<bool>(on_data); }
};

// The writable callback: takes the free bytes of the send buffer.
struct OutgoingStreamVisitor {
  std::function<void(uint32_t)> on_writable;

  bool registered() const { return static_cast<bool>(on_writable); }
};

// The frames of one acknowledgement batch, in the order the peer acknowledged them.
using StreamFrameList = container::SmallVector<StreamFrame*, 10>;

// How a stream is to be taken down.
struct DestroyStreamOption {
  // Unregister the application callbacks first.
  bool drop_visitors = false;
  // Destroy without waiting for queued data to drain (honoured by unreliable streams).
  bool instantly = false;
  // Only mark the stream as destroying; the caller finishes the destruction itself.
  bool no_callback = false;
};

}  // namespace quaro::kvt
