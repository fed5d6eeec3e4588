// Puts a new stream's header (its option block and meta block) on its first frames, or sends
// it alone, until the peer acknowledges a frame that carried it, so that the peer can create the
// stream from any of them. Used by the simple, block-coding, interleave and bypass writers.
#pragma once

#include <cstdint>

#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/cached_frame.h"
#include "kvt/stream/stream_base_visitor.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class StreamBase;

class SimpleMetaFrameWriter {
 public:
  // At most this many header frames are outstanding (sent and not reported lost).
  static constexpr uint32_t kMaxOutstandingHeaderFrames = 5;

  // Builds the header of |stream| for the session |visitor|.
  SimpleMetaFrameWriter(const StreamBase* stream, StreamBaseVisitor* visitor);
  SimpleMetaFrameWriter(const SimpleMetaFrameWriter&) = delete;
  SimpleMetaFrameWriter& operator=(const SimpleMetaFrameWriter&) = delete;

  // True when a header-only frame may go out at |now|: fewer than 5 outstanding and at least
  // max(RTT / 2, 1 ms) since the last one (or none sent yet).
  bool WillingToWriteMetaOnlyFrame(time::Time now) const;
  // True when the header goes out at |now| with or without |frame| (may be null).
  bool WillingToWriteMetaFrame(time::Time now, const CachedFrame* frame = nullptr) const;
  bool WillingToWriteMetaFrame(time::Time now, const StreamFrame* frame) const;
  // True when the header and |frame|'s payload fit one stream frame together.
  bool CanBringPayload(const CachedFrame* frame) const;
  bool CanBringPayload(const StreamFrame* frame) const;
  // The header frame, carrying |frame|'s payload (sequence as context, push flag and
  // retransmission mark) when it fits, else the header alone.
  StreamFrame ComposeMetaFrame(const CachedFrame* frame = nullptr);
  // The header frame carrying |frame|'s payload, push flag, FEC flags, context and marks when it
  // fits, else the header alone.
  StreamFrame ComposeMetaFrame(const StreamFrame& frame);
  // Counts a header frame sent at |now|.
  void OnMetaFrameSent(time::Time now);
  // A frame was lost: true when it carried this header and was outstanding; once none is
  // outstanding the header may be sent again at once.
  bool OnMetaFrameLost(const StreamFrame& frame);

  void set_visitor(StreamBaseVisitor* visitor) { visitor_ = visitor; }
  // The bytes the option and meta blocks add to a frame.
  uint32_t header_overhead() const { return header_overhead_; }
  uint32_t outstanding_header_frames() const { return outstanding_; }
  // True when |frame| carries this writer's option and meta blocks.
  bool CarriesHeader(const StreamFrame& frame) const;

 private:
  void ResetTemplatePayload();

  StreamBaseVisitor* visitor_;
  StreamFrame template_;
  uint32_t header_overhead_;
  uint32_t outstanding_ = 0;
  time::Time last_header_send_time_;
};

}  // namespace quaro::kvt
