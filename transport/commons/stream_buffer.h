// Cuts a TCP-like byte stream into whole packets: received bytes go to a slicer callable that
// consumes complete packets from the front; an unfinished tail waits in a bounded cache for the
// next read. One per connection, fed by every read. Complete packets in a read with an empty
// cache are sliced straight from the read, without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quaro::commons {

class stream_buffer {
 public:
  // Consumes complete packets from the front of (|bytes|, |n|): returns the bytes consumed,
  // 0 when no complete packet is there yet, a negative value on a stream error.
  using slicer = std::function<int(const char* bytes, size_t n)>;

  // The transports pass 10 MiB as |max_cache_size|.
  stream_buffer(slicer slice, size_t max_cache_size);
  stream_buffer(const stream_buffer&) = delete;
  stream_buffer& operator=(const stream_buffer&) = delete;

  // Feeds |n| bytes read from the stream. False on a stream error (the slicer's negative result),
  // for a null or empty input or a missing slicer, and when the unconsumed bytes would not fit
  // the cache: the stream can then no longer be cut correctly and the caller must close it.
  [[nodiscard]] bool receive(const char* bytes, size_t n);

  // Drops every cached byte (when the incoming stream closes); may be called from the slicer.
  void purge();

  // Appends up to the cache's free room of the |n| bytes at |bytes|; returns the count copied.
  size_t cache_data(const char* bytes, size_t n);
  // Runs the slicer over (|bytes|, |n|) until it needs more data; returns the bytes consumed, or
  // the slicer's negative result.
  int slice_data(const char* bytes, size_t n);

  size_t cached() const { return cache_.size(); }
  // The bytes the cache has allocated, used or not.
  size_t storage() const { return cache_.capacity(); }
  size_t max_cache_size() const { return max_cache_size_; }
  // Moves the cache's limit (when several buffers share one budget); below what is cached already
  // the cache keeps its bytes and takes no more.
  void set_max_cache_size(size_t max_cache_size) { max_cache_size_ = max_cache_size; }

 private:
  slicer slicer_;
  size_t max_cache_size_;
  std::vector<char> cache_;
  // Free room the cache keeps after a packet has gone; beyond it the room is given back.
  static constexpr size_t kKeptRoom = 64 * 1024;
  // Counts purges, so that slicing notices a purge made from inside the slicer.
  uint64_t epoch_ = 0;
};

}  // namespace quaro::commons
