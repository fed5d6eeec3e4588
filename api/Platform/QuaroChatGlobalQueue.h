#pragma once
// The global queue of the public API: background work that may run side by side, such as the
// store reads behind the non-blocking operations. Tasks start in the order they were queued, on a
// pool of worker threads that grows while every worker is busy, up to a fixed number.
#include <cstddef>
#include <functional>

namespace quaro {

class QuaroChatGlobalQueue {
 public:
  QuaroChatGlobalQueue() = delete;

  // The most worker threads the pool starts; further tasks wait for a free one.
  static constexpr size_t kMaxWorkers = 32;

  // Queues |task| to run on a worker thread; returns at once. An empty task is ignored.
  static void async(std::function<void()> task);
};

}  // namespace quaro
