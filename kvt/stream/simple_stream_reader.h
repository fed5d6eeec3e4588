// The reader of reader types 0 and 1 (incoming streams of types 0 to 4): reads each received
// frame's stream sequence number from its header and hands the frame to its stream.
#pragma once

#include "kvt/stream/stream_reader_interface.h"
#include "kvt/stream/stream_reader_visitor.h"

namespace quaro::kvt {

class StreamBase;

class SimpleStreamReader : public StreamReaderInterface {
 public:
  // Reads frames of |stream| and hands them to |reader_visitor|.
  SimpleStreamReader(StreamBase* stream, StreamReaderVisitor* reader_visitor)
      : stream_(stream), reader_visitor_(reader_visitor) {}
  SimpleStreamReader(const SimpleStreamReader&) = delete;
  SimpleStreamReader& operator=(const SimpleStreamReader&) = delete;

  // Hands |frame| on with its sequence number; a frame without a readable one is dropped.
  void OnStreamFrameReceived(const StreamFrame& frame) override;
  void RegisterStatsVisitor(StreamStatsVisitor* visitor) override { stats_visitor_ = visitor; }

 private:
  StreamBase* stream_;
  StreamReaderVisitor* reader_visitor_;
  StreamStatsVisitor* stats_visitor_ = nullptr;
};

}  // namespace quaro::kvt
