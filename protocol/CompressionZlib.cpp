#include "protocol/CompressionZlib.h"

#include <zlib.h>

#include <algorithm>

namespace tenvik::protocol {

namespace {

// One deflate state per thread, reset for every payload: making a fresh state costs about
// 256 KiB of allocation, far more than deflating a small payload. The output of a call never
// depends on an earlier call, and no state is shared between threads.
class ThreadDeflater {
 public:
  ThreadDeflater() { ready_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~ThreadDeflater() {
    if (ready_) deflateEnd(&stream_);
  }
  ThreadDeflater(const ThreadDeflater&) = delete;
  ThreadDeflater& operator=(const ThreadDeflater&) = delete;

  // Deflates `in` into `out` (its size is the limit); false when it does not fit or fails.
  bool deflateInto(const std::string& in, std::string& out) {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return false;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return false;
    out.resize(stream_.total_out);
    return true;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

bool CompressionZlib::compress(const std::string& in, std::string& out) {
  if (in.empty()) return false;
  thread_local ThreadDeflater deflater;
  std::string buffer(in.size(), '\0');
  if (!deflater.deflateInto(in, buffer)) return false;
  out = std::move(buffer);
  return true;
}

bool CompressionZlib::decompress(const std::string& in, std::string& out) {
  if (in.empty()) return false;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());

  // Inflated a slice at a time into room reserved for three times the input: reserved room is
  // only touched as it fills, so a large payload costs its own size, not the guess, and the
  // text is not moved while it grows unless it outgrows the guess.
  std::string buffer;
  buffer.reserve(std::min(maxOutputBytes_, in.size() * 3));
  char slice[64 * 1024];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(slice);
    stream.avail_out = sizeof slice;
    result = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = sizeof slice - stream.avail_out;
    if (produced > maxOutputBytes_ - buffer.size()) {
      result = Z_BUF_ERROR;  // longer than allowed
      break;
    }
    buffer.append(slice, produced);
    if (result == Z_OK && produced == 0 && stream.avail_in == 0) result = Z_BUF_ERROR;  // truncated
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return false;
  out = std::move(buffer);
  return true;
}

}  // namespace tenvik::protocol
