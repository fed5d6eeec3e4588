#include "api/Platform/QuaroChatDispatchQueue.h"

#include <future>

namespace quaro {

QuaroChatDispatchQueue::QuaroChatDispatchQueue(std::string label)
    : mLabel(std::move(label)), mState(std::make_shared<State>()), mThread(run, mState) {}

QuaroChatDispatchQueue::~QuaroChatDispatchQueue() {
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->stopping = true;
  }
  mState->wake.notify_all();
  if (mThread.get_id() == std::this_thread::get_id()) {
    // The last owner let go inside one of our own tasks: the thread holds the state and ends
    // once the queued tasks are done.
    mThread.detach();
  } else {
    mThread.join();
  }
}

const std::shared_ptr<QuaroChatDispatchQueue>& QuaroChatDispatchQueue::mainQueue() {
  static const std::shared_ptr<QuaroChatDispatchQueue> queue =
      std::make_shared<QuaroChatDispatchQueue>("com.quarochat.main");
  return queue;
}

void QuaroChatDispatchQueue::run(std::shared_ptr<State> state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      if (state->tasks.empty()) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();
  }
}

void QuaroChatDispatchQueue::async(std::function<void()> task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->tasks.push_back(std::move(task));
  }
  mState->wake.notify_one();
}

void QuaroChatDispatchQueue::sync(const std::function<void()>& task) {
  if (isCurrent()) {
    if (task) task();
    return;
  }
  std::promise<void> done;
  async([&] {
    if (task) task();
    done.set_value();
  });
  done.get_future().wait();
}

bool QuaroChatDispatchQueue::isCurrent() const { return mThread.get_id() == std::this_thread::get_id(); }

}  // namespace quaro
