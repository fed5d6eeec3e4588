#pragma once
// The payload compressor of plexo frames, as the frame codec calls it.
#include <string>

namespace tenvik::protocol {

class CompressionBase {
 public:
  virtual ~CompressionBase() = default;
  virtual bool init() = 0;
  // Compresses `in` into `out`; false (with `out` untouched) when that fails.
  virtual bool compress(const std::string& in, std::string& out) = 0;
  // Decompresses `in` into `out`; false (with `out` untouched) when that fails.
  virtual bool decompress(const std::string& in, std::string& out) = 0;
  virtual void cleanup() = 0;
};

}  // namespace tenvik::protocol
