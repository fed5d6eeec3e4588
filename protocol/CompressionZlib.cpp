#include "protocol/CompressionZlib.h"

#include <zlib.h>

#include <algorithm>

namespace tenvik::protocol {

bool CompressionZlib::compress(const std::string& in, std::string& out) {
  if (in.empty()) return false;
  std::string buffer(in.size(), '\0');
  uLongf length = buffer.size();
  if (::compress(reinterpret_cast<Bytef*>(buffer.data()), &length,
                 reinterpret_cast<const Bytef*>(in.data()), in.size()) != Z_OK) {
    return false;
  }
  buffer.resize(length);
  out = std::move(buffer);
  return true;
}

bool CompressionZlib::decompress(const std::string& in, std::string& out) {
  if (in.empty()) return false;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());

  // Start at three times the input and grow geometrically, never past the cap.
  std::string buffer(std::min(maxOutputBytes_, in.size() * 3), '\0');
  int result = Z_OK;
  while (true) {
    if (stream.total_out == buffer.size()) {
      if (buffer.size() >= maxOutputBytes_) break;
      buffer.resize(std::min(maxOutputBytes_, buffer.size() * 2));
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data()) + stream.total_out;
    stream.avail_out = static_cast<uInt>(buffer.size() - stream.total_out);
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK) break;
  }
  const size_t produced = stream.total_out;
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return false;
  buffer.resize(produced);
  out = std::move(buffer);
  return true;
}

}  // namespace tenvik::protocol
