// The reader of reader types 2 (Reed-Solomon) and 3 (XOR): decodes received symbols and hands
// every received or rebuilt payload to its stream as an ordinary frame; a frame without the
// coded flag is read as on a stream without FEC.
#pragma once

#include <memory>

#include "kvt/base/clock.h"
#include "kvt/stream/block_coding_decoder.h"
#include "kvt/stream/block_coding_scheme.h"
#include "kvt/stream/stream_reader_interface.h"
#include "kvt/stream/stream_reader_visitor.h"

namespace quaro::kvt {

class StreamBase;

class BlockCodingStreamReader : public StreamReaderInterface {
 public:
  // Reads frames of |stream| coded with |scheme| and hands their payloads to |reader_visitor|.
  BlockCodingStreamReader(StreamBase* stream, StreamReaderVisitor* reader_visitor, const Clock* clock,
                          std::unique_ptr<BlockCodingScheme> scheme);
  BlockCodingStreamReader(const BlockCodingStreamReader&) = delete;
  BlockCodingStreamReader& operator=(const BlockCodingStreamReader&) = delete;

  void OnStreamFrameReceived(const StreamFrame& frame) override;
  void RegisterStatsVisitor(StreamStatsVisitor* visitor) override { stats_visitor_ = visitor; }

  const BlockCodingDecoder& decoder() const { return decoder_; }

 private:
  // Hands |payload| on as a plain frame of the stream.
  void Deliver(const MemSliceSpanWithCtx& payload);

  StreamBase* stream_;
  StreamReaderVisitor* reader_visitor_;
  StreamStatsVisitor* stats_visitor_ = nullptr;
  const Clock* clock_;
  std::unique_ptr<BlockCodingScheme> scheme_;
  BlockCodingDecoder decoder_;
};

}  // namespace quaro::kvt
