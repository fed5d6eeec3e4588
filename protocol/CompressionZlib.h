#pragma once
// The zlib compressor of plexo payloads, shared by the protocol client's senders and its parser;
// it keeps no state between calls. Decompression stops at an output cap, so a small frame
// cannot inflate into an unbounded allocation.
#include <cstddef>
#include <string>

#include "protocol/CompressionBase.h"

namespace tenvik::protocol {

class CompressionZlib : public CompressionBase {
 public:
  static constexpr size_t kDefaultMaxOutputBytes = 16 * 1024 * 1024;

  // A compressor whose decompress refuses output longer than `maxOutputBytes`.
  explicit CompressionZlib(size_t maxOutputBytes = kDefaultMaxOutputBytes)
      : maxOutputBytes_(maxOutputBytes) {}
  CompressionZlib(const CompressionZlib&) = delete;
  CompressionZlib& operator=(const CompressionZlib&) = delete;

  bool init() override { return true; }
  // Deflates `in` at the default level into `out` when the result is no longer than `in`.
  bool compress(const std::string& in, std::string& out) override;
  // Inflates the zlib stream `in` into `out` in one pass; false for an empty, corrupt or
  // truncated stream or one that inflates past the output cap.
  bool decompress(const std::string& in, std::string& out) override;
  void cleanup() override {}

 private:
  size_t maxOutputBytes_;
};

}  // namespace tenvik::protocol
