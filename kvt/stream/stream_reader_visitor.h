// What a stream reader hands its stream: each received frame with the stream sequence number
// read from its header. StreamBase implements it.
#pragma once

#include <cstdint>

#include "kvt/protocol/stream_frame.h"

namespace quaro::kvt {

class StreamReaderVisitor {
 public:
  virtual ~StreamReaderVisitor() = default;
  // |frame| with stream sequence |sequence| arrived.
  virtual void OnFrameReceived(uint32_t sequence, const StreamFrame& frame) = 0;
};

}  // namespace quaro::kvt
