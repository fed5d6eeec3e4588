// One frame a stream writer has queued: its stream sequence number, the application bytes it
// carries, its send and loss counters and state flags, and its serialized payload. Stream caches
// keep these from queuing until acknowledgement, exhausted retries or expiry.
#pragma once

#include <cstdint>

#include "kvt/base/mem_slice_span_with_ctx.h"
#include "kvt/stream/stream_types.h"
#include "transport/time/time.h"

namespace quaro::kvt {

struct CachedFrame {
  // Flag bits.
  static constexpr uint8_t kPush = 0x01;
  static constexpr uint8_t kSendOnce = 0x02;
  static constexpr uint8_t kHoldsData = 0x04;
  static constexpr uint8_t kSent = 0x08;
  static constexpr uint8_t kAcked = 0x10;
  static constexpr uint8_t kInSendingQueue = 0x20;
  static constexpr uint8_t kUsedForPadding = 0x40;
  // A maximum of this many retries means no limit.
  static constexpr uint8_t kUnlimitedRetries = 255;

  // True when the frame was sent, is not queued again, and may not be sent once more: it is
  // send-once, or |max_retry_times| (255: no limit) retransmissions are used up.
  bool IsRetryEnough(uint8_t max_retry_times) const;
  // Takes sequence, data length, flags (adding holds-data), priority, duplicate times and
  // payload from |other|, and |time| when it is set.
  void Initialize(CachedFrame other, time::Time time);

  bool HasFlag(uint8_t flag) const { return (flags & flag) != 0; }
  void SetFlag(uint8_t flag) { flags = static_cast<uint8_t>(flags | flag); }
  void ClearFlag(uint8_t flag) { flags = static_cast<uint8_t>(flags & ~flag); }
  bool holds_data() const { return HasFlag(kHoldsData); }
  bool push() const { return HasFlag(kPush); }
  bool acked() const { return HasFlag(kAcked); }
  bool sent() const { return HasFlag(kSent); }
  bool in_sending_queue() const { return HasFlag(kInSendingQueue); }

  // Counters stop at 255 rather than wrap, so that a frame resent very often stays marked as a
  // retransmission.
  static void Increment(uint8_t* counter) {
    if (*counter < UINT8_MAX) ++*counter;
  }

  uint32_t sequence = 0;
  uint16_t data_length = 0;
  uint8_t retransmissions = 0;
  uint8_t sends = 0;
  uint8_t losses = 0;
  uint8_t flags = 0;
  Priority priority = kLowestPriority;
  uint8_t duplicate_times = 0;
  time::Time time;
  MemSliceSpanWithCtx payload;
};

}  // namespace quaro::kvt
