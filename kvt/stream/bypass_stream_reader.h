// The reader of reader type 4, for stream type 7: hands each received payload straight to its
// stream, without sequence numbers or duplicate screening.
#pragma once

#include "kvt/stream/stream_reader_interface.h"

namespace quaro::kvt {

class StreamBase;

class BypassStreamReader : public StreamReaderInterface {
 public:
  // Hands the payloads of |stream|'s frames to the stream.
  explicit BypassStreamReader(StreamBase* stream) : stream_(stream) {}
  BypassStreamReader(const BypassStreamReader&) = delete;
  BypassStreamReader& operator=(const BypassStreamReader&) = delete;

  // Delivers |frame|'s payload; a frame without payload is ignored.
  void OnStreamFrameReceived(const StreamFrame& frame) override;
  void RegisterStatsVisitor(StreamStatsVisitor* visitor) override { stats_visitor_ = visitor; }

 private:
  StreamBase* stream_;
  StreamStatsVisitor* stats_visitor_ = nullptr;
};

}  // namespace quaro::kvt
