#pragma once
// The stream parser of the chat connection: buffers received bytes, cuts complete plexo frames,
// undoes compression and encryption, rebuilds the record the frame's command names and hands it
// to a CommandHandler. The protocol client owns one and feeds it from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/CommandHandler.h"
#include "protocol/CompressionBase.h"
#include "protocol/CryptoHandler.h"
#include "protocol/LogSink.h"

namespace tenvik::test {
class ParserPeer;
}

namespace tenvik::protocol {

class Plexo;

class Parser {
 public:
  static constexpr uint32_t kDefaultMaxFrameLength = 16 * 1024 * 1024;
  // A buffer larger than this is released once its last frame is cut from it.
  static constexpr size_t kReleasedBufferBytes = 1024 * 1024;
  // A download record longer than this is logged by its size instead of its debug text.
  static constexpr size_t kLongRecordBytes = 64 * 1024;

  // A parser reporting to `handler` (not owned, may be null) and logging to `sink`; a frame
  // announcing more than `maxFrameLength` bytes is a protocol error.
  Parser(CommandHandler* handler, LogSink& sink, uint32_t maxFrameLength = kDefaultMaxFrameLength);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  virtual ~Parser();

  // Appends `bytes` and handles every complete frame with `compression` and `crypto` (either
  // may be null). Returns false: no complete frame is left buffered.
  bool feed(const std::string& bytes, CompressionBase* compression, CryptoHandler* crypto);
  // Handles every complete buffered frame; returns whether one is still complete (false).
  bool parse(CompressionBase* compression, CryptoHandler* crypto);
  // Drops every buffered byte and a past over-long frame: the start of a new connection.
  void cleanup();
  // Drops every buffered byte and everything fed up to the next cleanup: the connection the
  // bytes came on is being given up. Safe to call from a handler inside parse.
  void discard();
  // Whether the buffer holds at least one complete frame.
  bool isEnough() const;

 private:
  friend class tenvik::test::ParserPeer;

  // Decodes and dispatches the frame held by `envelope`.
  void handleFrame(Plexo& plexo, CompressionBase* compression, CryptoHandler* crypto);
  void fail(ConnectionError error, const char* text);
  uint32_t announcedLength() const;
  // isEnough without its log line.
  bool complete() const;
  size_t buffered() const { return buffer_.size() - consumed_; }

  CommandHandler* handler_;
  LogSink& sink_;
  uint32_t maxFrameLength_;
  std::string buffer_;
  // Bytes at the front of buffer_ already handled; erased once per parse, so a burst of frames
  // costs linear time.
  size_t consumed_ = 0;
  // Set after an over-long frame (the stream cannot be resynchronised) or a discard: everything
  // up to the next cleanup is dropped.
  bool broken_ = false;
};

}  // namespace tenvik::protocol
