#include "api/platform/QuaroChatGlobalQueue.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quaro {
namespace {

thread_local bool tGlobalQueueWorker = false;

struct GlobalPool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> workers;
  // Workers that were asked to stop from inside their own task; joined later.
  std::vector<std::thread> finished;
  size_t idle = 0;
  // Raised by every shutdown: a worker of an older generation ends once no task is left.
  uint64_t generation = 0;
  // While the process ends: workers take no further task.
  bool ending = false;
};

void endAtExit();

GlobalPool& globalPool() {
  // Never destroyed: static objects ended after it (a client of the host's) may still queue
  // work and shut the pool down.
  static GlobalPool& pool = [] () -> GlobalPool& {
    GlobalPool* made = new GlobalPool;
    std::atexit(endAtExit);
    return *made;
  }();
  return pool;
}

// Ends every worker and joins it, a worker that ends the process excepted (it is kept, not joined
// by itself). A task that runs while its worker ends may queue another and so start a worker of
// the new generation: those are ended too, until no worker is left. Queued tasks are run first,
// unless |dropQueued|: then none of them starts any more.
void endWorkers(GlobalPool& pool, bool dropQueued) {
  std::vector<std::thread> self;
  for (;;) {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      if (pool.workers.empty() && pool.finished.empty() && (!dropQueued || pool.tasks.empty())) break;
      pool.ending = dropQueued;
      ++pool.generation;
      if (dropQueued) dropped.swap(pool.tasks);
      workers.swap(pool.workers);
      for (std::thread& thread : pool.finished) workers.push_back(std::move(thread));
      pool.finished.clear();
    }
    pool.wake.notify_all();
    // Outside the lock: what the tasks hold may queue more as it ends.
    dropped.clear();
    for (std::thread& thread : workers) {
      if (thread.get_id() == std::this_thread::get_id()) {
        self.push_back(std::move(thread));
      } else {
        thread.join();
      }
    }
  }
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.ending = false;
  for (std::thread& thread : self) pool.finished.push_back(std::move(thread));
}

// At process end no queued task starts any more (whoever was to hear of it is gone); the tasks
// running finish and their workers are joined. Work queued later still runs as usual.
void endAtExit() { endWorkers(globalPool(), true); }

void globalQueueWork(GlobalPool& pool, uint64_t generation) {
  tGlobalQueueWorker = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(pool.mutex);
      ++pool.idle;
      pool.wake.wait(lock, [&] { return pool.generation != generation || !pool.tasks.empty(); });
      --pool.idle;
      if (pool.tasks.empty() || pool.ending) return;
      task = std::move(pool.tasks.front());
      pool.tasks.pop_front();
    }
    task();
  }
}

}  // namespace

void QuaroChatGlobalQueue::async(std::function<void()> task) {
  if (!task) return;
  GlobalPool& pool = globalPool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.tasks.push_back(std::move(task));
    // Each idle worker takes one queued task; start another when the queue outgrows them.
    if (pool.tasks.size() > pool.idle && pool.workers.size() < kMaxWorkers) {
      pool.workers.emplace_back(globalQueueWork, std::ref(pool), pool.generation);
    }
  }
  pool.wake.notify_one();
}

void QuaroChatGlobalQueue::shutdown() { endWorkers(globalPool(), false); }

bool QuaroChatGlobalQueue::isWorkerThread() { return tGlobalQueueWorker; }

}  // namespace quaro
