#pragma once
// The dispatch queues of the public API: a serial queue runs the tasks given to it one after
// another, in order, on one thread of its own. Delegates are called on the queue they asked for;
// the main queue is where completions and delegates without a queue of their own run.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quaro {

class QuaroChatDispatchQueue {
 public:
  // A serial queue named |label| with its own thread, started at once.
  explicit QuaroChatDispatchQueue(std::string label);
  // Runs the tasks already queued, then stops the thread. Released from one of its own tasks,
  // the queue lets its thread finish on its own instead of waiting for itself.
  ~QuaroChatDispatchQueue();
  QuaroChatDispatchQueue(const QuaroChatDispatchQueue&) = delete;
  QuaroChatDispatchQueue& operator=(const QuaroChatDispatchQueue&) = delete;

  // The process-wide main queue, served by a dedicated thread.
  static const std::shared_ptr<QuaroChatDispatchQueue>& mainQueue();

  // Queues |task| to run after every task queued before it; returns at once, also when called
  // from the queue's own thread.
  void async(std::function<void()> task);
  // Runs |task| on the queue after every task queued before it and waits for it; on the queue's
  // own thread it runs at once.
  void sync(const std::function<void()>& task);
  // Whether the caller runs on this queue's thread.
  bool isCurrent() const;
  const std::string& label() const { return mLabel; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void run(std::shared_ptr<State> state);

  std::string mLabel;
  std::shared_ptr<State> mState;
  std::thread mThread;
};

}  // namespace quaro
