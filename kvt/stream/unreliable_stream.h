// The stream kind of types 0, 5, 7 and 8: each message is one frame, resent a limited number of
// times within an expiry, and delivered once by the receiver. A local close waits until the
// writer has drained, unless it is instant or comes from the peer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

class UnreliableStream : public StreamBase {
 public:
  struct Config {
    std::optional<uint16_t> bidirectional_stream_id;
    // The writer type of an outgoing stream, the reader type of an incoming one.
    uint32_t writer_type = 0;
    // Only the low byte is used.
    uint16_t max_retry_times = 5;
    uint16_t packet_mark = 0;
  };

  // Makes unreliable stream |stream_id| of type |type_id| in |direction| with |config|.
  UnreliableStream(uint16_t stream_id, StreamBaseVisitor* visitor,
                   std::unique_ptr<StreamSerializerInterface> serializer, uint16_t type_id,
                   std::vector<uint8_t> meta, const Clock* clock, Direction direction, const Config& config);

  bool close_pending() const { return close_pending_; }

 protected:
  void OnStartDestroying(Source source, ErrorCode code, const std::string& detail,
                         DestroyStreamOption option) override;
  void OnInnerTimer(time::Time now) override;
  void OnFrameAckedInBulkInternal(const StreamFrameList& frames, time::Time now) override;
  bool OnFrameLostInternal(uint32_t sequence, const StreamFrame& frame) override;
  void OnSetSelfMaxRetryTimes(uint8_t times) override;
  void OnSetSelfExpiration(time::Time::Delta expiration) override;

 private:
  static StreamConfig BuildConfig(Direction direction, const Config& config);
  // Runs the pending close once the writer has nothing left to write.
  void MaybeDestroyFromWriteSide();

  bool close_pending_ = false;
  std::function<void()> close_callback_;
};

}  // namespace quaro::kvt
