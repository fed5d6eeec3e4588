#pragma once
// The guard an owner gives the tasks it posts to another thread: a task runs only while the
// owner lives, and the owner's close() waits for a task that runs at that moment.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/XQTaskQueue.h"

namespace tenvik {

class XQLifetimeGuard {
 public:
  // Queues |task| on |thread|; runs nothing when there is no thread. The task runs only while
  // the owner has not closed the guard.
  void post(const std::shared_ptr<XQTaskQueue::XQTaskQueueThread>& thread, std::function<void()> task) const {
    if (!thread) return;
    thread->executeTask([state = mState, task = std::move(task)] {
      std::lock_guard<std::recursive_mutex> lock(state->mutex);
      if (state->alive) task();
    });
  }
  // Marks the owner gone: tasks still queued find it so; a task that runs now finishes first.
  void close() {
    std::lock_guard<std::recursive_mutex> lock(mState->mutex);
    mState->alive = false;
  }

 private:
  struct State {
    std::recursive_mutex mutex;
    bool alive = true;
  };
  // Shared with the queued tasks, which may outlive the owner.
  std::shared_ptr<State> mState = std::make_shared<State>();
};

}  // namespace tenvik
