#include "api/Platform/QuaroChatGlobalQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quaro {
namespace {

// The pool lives for the whole process: its workers are detached and may still wait for work
// while static objects are destroyed at exit, so it is never destroyed itself.
struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  size_t workers = 0;
  size_t idle = 0;
};

Pool& pool() {
  static Pool* const instance = new Pool();
  return *instance;
}

void work(Pool& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      ++state.idle;
      state.wake.wait(lock, [&] { return !state.tasks.empty(); });
      --state.idle;
      task = std::move(state.tasks.front());
      state.tasks.pop_front();
    }
    task();
  }
}

}  // namespace

void QuaroChatGlobalQueue::async(std::function<void()> task) {
  if (!task) return;
  Pool& state = pool();
  bool startWorker = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.tasks.push_back(std::move(task));
    // Each idle worker takes one queued task; start another when the queue outgrows them.
    if (state.tasks.size() > state.idle && state.workers < kMaxWorkers) {
      ++state.workers;
      startWorker = true;
    }
  }
  if (startWorker) std::thread(work, std::ref(state)).detach();
  state.wake.notify_one();
}

}  // namespace quaro
