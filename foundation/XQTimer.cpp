#include "foundation/XQTimer.h"

#include <exception>

#include "foundation/XQLog.h"

namespace tenvik {
namespace {

// A callback that throws must not end the worker thread: the error is logged and the timer goes
// on as if the callback had returned.
void callSafely(const XQTimer::Callback& callback, XQTimer::Result result) {
  try {
    callback(result);
  } catch (const std::exception& e) {
    XQLog::error() << "XQTimer callback threw: " << e.what();
  } catch (...) {
    XQLog::error() << "XQTimer callback threw an unknown exception";
  }
}

}  // namespace

XQTimer::XQTimer(int interval, Callback callback, bool repeat)
    : mState(std::make_shared<State>()),
      mWorker(std::make_unique<XQTaskQueue::XQTaskQueueThread>("")) {
  start(interval, std::move(callback), repeat);
}

XQTimer::~XQTimer() {
  cancel();
  // Ends the worker; from within the callback the worker detaches and the running task keeps
  // only the shared state alive.
  mWorker.reset();
}

void XQTimer::start(int interval, Callback callback, bool repeat) {
  cancel();
  if (interval <= 0) return;
  const std::chrono::milliseconds period(interval);
  std::lock_guard lock(mState->lock);
  // A cancel meant for an earlier task came before this ticket and does not end the new one.
  const uint64_t ticket = mState->semaphore.ticket();
  mState->running = true;
  const uint64_t generation = ++mState->generation;
  // Queued under the lock, so a cancel either comes before the task exists or reaches it.
  mWorker->executeTask([state = mState, generation, ticket, period, callback = std::move(callback), repeat] {
    runTask(state, generation, ticket, period, callback, repeat);
  });
}

void XQTimer::cancel() {
  {
    std::lock_guard lock(mState->lock);
    if (!mState->running) return;
    mState->running = false;
    ++mState->generation;
    // Counted against the task's ticket even before its wait has begun: that wait returns at once.
    mState->semaphore.cancel();
  }
  // Outside the lock: waits for a running callback, which may itself call start or cancel.
  mWorker->clearTask();
}

void XQTimer::runTask(std::shared_ptr<State> state, uint64_t generation, uint64_t ticket,
                      std::chrono::milliseconds interval, Callback callback, bool repeat) {
  uint64_t from = ticket;
  for (;;) {
    if (state->semaphore.waitFrom(from, nullptr, nullptr, interval) != XQSemaphoreTracker::kTimedOut) {
      callSafely(callback, Cancelled);
      break;
    }
    // Taken before the running flag is looked at: a cancel after that look ends the next wait.
    from = state->semaphore.ticket();
    callSafely(callback, Elapsed);
    std::lock_guard lock(state->lock);
    if (!repeat || !state->running || state->generation != generation) break;
  }
  std::lock_guard lock(state->lock);
  // A start from within the callback made a newer task, which keeps the timer running.
  if (state->generation == generation) state->running = false;
}

}  // namespace tenvik
