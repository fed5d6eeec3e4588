#pragma once
// The global queue of the public API: background work that may run side by side, such as the
// blocking core calls behind the non-blocking operations. Tasks start in the order they were
// queued, on a pool of worker threads that grows while every worker is busy, up to a fixed
// number. shutdown() lets the workers finish what is queued and joins them; a task queued
// afterwards starts the pool again. When the process ends, queued tasks that have not started
// are dropped; the running ones finish.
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
  // Runs every queued task, then joins the workers. Called from a worker (a task that shuts the
  // library down), that worker ends after its task and is joined by the next shutdown or at exit.
  static void shutdown();
  // Whether the caller is one of the pool's workers.
  static bool isWorkerThread();
};

}  // namespace quaro
