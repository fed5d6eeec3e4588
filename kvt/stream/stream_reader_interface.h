// The receiving strategy of an incoming stream: takes each received stream frame of the stream
// from the session and hands its content to the stream.
#pragma once

#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/stream_stats_visitor.h"

namespace quaro::kvt {

class StreamReaderInterface {
 public:
  virtual ~StreamReaderInterface() = default;
  // Takes one received |frame| of the stream.
  virtual void OnStreamFrameReceived(const StreamFrame& frame) = 0;
  // Registers |visitor| (null: none) as the statistics observer.
  virtual void RegisterStatsVisitor(StreamStatsVisitor* visitor) = 0;
};

}  // namespace quaro::kvt
