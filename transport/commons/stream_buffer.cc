#include "transport/commons/stream_buffer.h"

#include <utility>

namespace quaro::commons {

stream_buffer::stream_buffer(slicer slice, size_t max_cache_size)
    : slicer_(std::move(slice)), max_cache_size_(max_cache_size) {}

void stream_buffer::purge() {
  // Clearing keeps the storage, so a slicer that purges while it is reading the cache still
  // reads valid memory; the epoch tells the loops below to stop.
  cache_.clear();
  ++epoch_;
}

size_t stream_buffer::cache_data(const char* bytes, size_t n) {
  const size_t room = max_cache_size_ > cache_.size() ? max_cache_size_ - cache_.size() : 0;
  const size_t count = n < room ? n : room;
  cache_.insert(cache_.end(), bytes, bytes + count);
  return count;
}

int stream_buffer::slice_data(const char* bytes, size_t n) {
  size_t consumed = 0;
  const uint64_t epoch = epoch_;
  while (n > 0) {
    const int result = slicer_(bytes + consumed, n);
    if (result < 0) return result;
    if (result == 0 || epoch != epoch_) break;
    // A slicer that claims more than it was given consumes exactly what it was given.
    const size_t taken = static_cast<size_t>(result) >= n ? n : static_cast<size_t>(result);
    consumed += taken;
    n -= taken;
  }
  return static_cast<int>(consumed);
}

bool stream_buffer::receive(const char* bytes, size_t n) {
  if (bytes == nullptr || n == 0 || !slicer_) return false;
  const uint64_t epoch = epoch_;
  while (true) {
    if (cache_.empty()) {
      const int consumed = slice_data(bytes, n);
      if (consumed < 0) return false;
      if (epoch != epoch_) return true;  // purged by the slicer: the stream was closed
      const size_t rest = n - static_cast<size_t>(consumed);
      // A tail that does not fit the cache would be cut short and corrupt the stream.
      return rest == 0 || cache_data(bytes + consumed, rest) == rest;
    }
    const size_t copied = cache_data(bytes, n);
    if (copied == 0) return false;  // the cache is full and holds no complete packet
    const int consumed = slice_data(cache_.data(), cache_.size());
    if (consumed < 0) return false;
    if (epoch != epoch_) return true;
    if (consumed == 0) {
      // The appended bytes wait for more data, unless input is left that the full cache could
      // not take.
      return copied == n;
    }
    cache_.erase(cache_.begin(), cache_.begin() + consumed);
    // The room a long packet took goes back once it has been handed on, so that a cache keeps
    // about what it holds rather than the most it ever held.
    const size_t spare = cache_.capacity() - cache_.size();
    if (spare > kKeptRoom && spare > cache_.size()) cache_.shrink_to_fit();
    if (copied == n) return true;
    bytes += copied;
    n -= copied;
  }
}

}  // namespace quaro::commons
