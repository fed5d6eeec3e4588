// What a stream writer reports to its stream: frames sent, acknowledged and lost, and changes
// of the queued bytes. StreamBase implements it.
#pragma once

#include <cstdint>

#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/stream_types.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class StreamWriterVisitor {
 public:
  virtual ~StreamWriterVisitor() = default;
  // |frame| with stream sequence |sequence| went to the session for the first time.
  virtual void OnFrameSent(uint32_t sequence, const StreamFrame& frame) = 0;
  // |frames| (their cache entries newly acknowledged) were acknowledged at |now|.
  virtual void OnFrameAckedInBulk(const StreamFrameList& frames, time::Time now) = 0;
  // |frame| with sequence |sequence| was lost; true when the writer is to treat the loss as
  // usual, false when the stream kind has taken charge of it.
  virtual bool OnFrameLost(uint32_t sequence, const StreamFrame& frame) = 0;
  // The bytes queued in the writer changed by |delta|.
  virtual void OnQueueingBytesUpdated(int64_t delta) = 0;
};

}  // namespace quaro::kvt
