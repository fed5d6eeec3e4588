#pragma once
// Calls a callback after an interval, once or repeatedly, on a worker thread of its own; the
// callback learns whether the interval elapsed or the timer was cancelled. Reconnect back-off,
// statistics and delayed diagnostics use it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQTaskQueue.h"

namespace tenvik {
namespace test {
class XQTimerPeer;
}

class XQTimer {
 public:
  enum Result {
    Elapsed = 0,    // the interval elapsed
    Cancelled = 1,  // the timer was cancelled while it waited
  };
  using Callback = std::function<void(XQTimer::Result)>;

  // Makes the timer and starts it with |interval| (milliseconds), |callback| and |repeat| (see start); with an
  // interval of 0 or less it stays idle.
  XQTimer(int interval, Callback callback, bool repeat);
  // Cancels the timer (a waiting period calls back Cancelled first), then ends its worker.
  virtual ~XQTimer();
  XQTimer(const XQTimer&) = delete;
  XQTimer& operator=(const XQTimer&) = delete;

  // Cancels the timer, then, when |interval| (milliseconds) is positive, arms it: |callback| is called with
  // Elapsed after |interval| and, when |repeat| is set, again after each further |interval| that
  // follows the callback's return, until cancelled. May be called from within the callback.
  void start(int interval, Callback callback, bool repeat);
  // When running: ends the wait (the callback gets Cancelled once) and drops tasks not begun;
  // called from another thread, returns only after a running callback has returned.
  void cancel();
  // Whether a period is armed or its callback is running.
  bool running() const { return mState->running; }

 private:
  friend class test::XQTimerPeer;

  // What a timer task needs, shared with the task so that a timer destroyed from within its own
  // callback is never touched again.
  struct State {
    XQSemaphoreTracker::XQSemaphore semaphore;
    std::mutex lock;          // orders arming and cancelling
    uint64_t generation = 0;  // grows with every start and cancel
    std::atomic<bool> running{false};
  };

  // By value: the task's own copy may be dropped while it runs (a cancel from the callback).
  // |ticket| is the wait object's count of wake-ups when the task was armed: any later wake-up (a
  // cancel) ends its wait, also one that comes before the wait has begun.
  static void runTask(std::shared_ptr<State> state, uint64_t generation, uint64_t ticket,
                      std::chrono::milliseconds interval, Callback callback, bool repeat);

  std::shared_ptr<State> mState;
  std::unique_ptr<XQTaskQueue::XQTaskQueueThread> mWorker;
};

}  // namespace tenvik
