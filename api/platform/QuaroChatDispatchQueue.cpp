#include "api/platform/QuaroChatDispatchQueue.h"

#include <cstdlib>
#include <future>
#include <vector>

namespace quaro {
namespace {

// Threads of queues shut down from inside one of their own tasks: they end after that task and
// are joined here, by the next joinFinishedThreads or at the end of the process.
struct QueueThreadReaper {
  std::mutex mutex;
  std::vector<std::thread> threads;
};

// Never destroyed: a queue shut down from its own task while the process exits still hands its
// thread over. The threads handed over by then are joined at exit, where its end came before.
QueueThreadReaper& queueThreadReaper() {
  static QueueThreadReaper& reaper = []() -> QueueThreadReaper& {
    auto* made = new QueueThreadReaper;
    std::atexit(QuaroChatDispatchQueue::joinFinishedThreads);
    return *made;
  }();
  return reaper;
}

void closeMainQueueAtExit() { QuaroChatDispatchQueue::mainQueue()->close(); }

// The point |delay| after |from|. A delay past the clock's range (a token expiry centuries
// away) gives the clock's last point, which never comes, instead of a sum that wraps into the
// past and makes a repeating timer fire without pause; a negative delay means now.
std::chrono::steady_clock::time_point dueAfter(std::chrono::steady_clock::time_point from,
                                               std::chrono::milliseconds delay) {
  using Clock = std::chrono::steady_clock;
  if (delay.count() <= 0) return from;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
  if (delay >= room) return Clock::time_point::max();
  return from + delay;
}

}  // namespace

QuaroChatDispatchQueue::QuaroChatDispatchQueue(std::string label)
    : mLabel(std::move(label)), mState(std::make_shared<State>()) {}

QuaroChatDispatchQueue::QuaroChatDispatchQueue(std::string label, Executor executor)
    : mLabel(std::move(label)), mState(std::make_shared<State>()), mExecutor(std::move(executor)) {}

QuaroChatDispatchQueue::~QuaroChatDispatchQueue() { shutdown(); }

// Never destroyed: a worker thread may still hand the main queue a task while the process exits.
// At exit the queue is closed where its end came before: its queued tasks run, its thread is
// joined, and a task given later is dropped.
const std::shared_ptr<QuaroChatDispatchQueue>& QuaroChatDispatchQueue::mainQueue() {
  using Pointer = std::shared_ptr<QuaroChatDispatchQueue>;
  static const Pointer& queue = []() -> const Pointer& {
    auto* made = new Pointer(std::make_shared<QuaroChatDispatchQueue>("com.quarochat.main"));
    std::atexit(closeMainQueueAtExit);
    return *made;
  }();
  return queue;
}

void QuaroChatDispatchQueue::runOne(const std::shared_ptr<State>& state, Task& task) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->runner = std::this_thread::get_id();
  }
  task();
  task = nullptr;  // the task's captures are released before the next one starts
  std::lock_guard<std::mutex> lock(state->mutex);
  state->runner = std::thread::id();
}

void QuaroChatDispatchQueue::run(const std::shared_ptr<State>& state) {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      for (;;) {
        if (!state->tasks.empty()) {
          task = std::move(state->tasks.front());
          state->tasks.pop_front();
          break;
        }
        if (state->stopping) {
          state->running = false;
          return;
        }
        if (state->timers.empty()) {
          state->wake.wait(lock);
          continue;
        }
        auto next = state->timers.begin();
        for (auto it = state->timers.begin(); it != state->timers.end(); ++it) {
          if (it->second.due < next->second.due) next = it;
        }
        const auto now = std::chrono::steady_clock::now();
        if (next->second.due > now) {
          // A copy: the wait lets go of the lock, and a cancel may erase the timer meanwhile.
          const auto due = next->second.due;
          state->wake.wait_until(lock, due);
          continue;
        }
        task = next->second.task;
        if (next->second.interval.count() > 0) {
          next->second.due = dueAfter(now, next->second.interval);
        } else {
          state->timers.erase(next);
        }
        break;
      }
    }
    runOne(state, task);
  }
}

void QuaroChatDispatchQueue::pump(const std::shared_ptr<State>& state, uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->pumpGeneration != generation) return;
    state->pumping = true;
  }
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->tasks.empty()) {
        state->pumpScheduled = false;
        state->pumping = false;
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    runOne(state, task);
  }
}

void QuaroChatDispatchQueue::startLocked() {
  if (mState->running) return;
  if (mThread.joinable()) mThread.join();  // a thread that has already left run()
  mState->stopping = false;
  mState->running = true;
  mThread = std::thread([state = mState] { run(state); });
}

void QuaroChatDispatchQueue::async(Task task) {
  if (Task handOver = enqueue(std::move(task))) handOver();
}

QuaroChatDispatchQueue::Task QuaroChatDispatchQueue::enqueue(Task task) {
  if (!task) return nullptr;
  // Once the task is queued it may run and release the last owner of this queue before this call
  // returns: from then on only the local copies are touched, never a member.
  const std::shared_ptr<State> state = mState;
  Executor executor;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // A closed queue drops the task; it is released after the lock, with the caller's frame.
    if (state->closed) return nullptr;
    state->tasks.push_back(std::move(task));
    if (mExecutor) {
      if (state->pumpScheduled) return nullptr;
      state->pumpScheduled = true;
      executor = mExecutor;
      generation = state->pumpGeneration;
    } else if (!mDrainedByHost) {
      startLocked();
    }
  }
  if (executor) {
    return [executor = std::move(executor), state, generation] { executor([state, generation] { pump(state, generation); }); };
  }
  state->wake.notify_one();
  return nullptr;
}

void QuaroChatDispatchQueue::sync(const Task& task) {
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

bool QuaroChatDispatchQueue::isCurrent() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->runner == std::this_thread::get_id();
}

void QuaroChatDispatchQueue::setExecutor(Executor executor) {
  if (executor) shutdown();  // the queue's own thread is no longer needed
  bool pumpNow = false;
  Executor pumpWith;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mExecutor = std::move(executor);
    if (mState->pumpScheduled && !mState->pumping) {
      // The old executor was handed a pump it has not run (its loop may be gone): drop it.
      ++mState->pumpGeneration;
      mState->pumpScheduled = false;
    }
    if (mExecutor && !mState->tasks.empty() && !mState->pumpScheduled) {
      mState->pumpScheduled = true;
      pumpNow = true;
      pumpWith = mExecutor;
      generation = mState->pumpGeneration;
    }
    if (!mExecutor && !mDrainedByHost && !mState->tasks.empty()) startLocked();
  }
  if (pumpNow) pumpWith([state = mState, generation] { pump(state, generation); });
  mState->wake.notify_one();
}

void QuaroChatDispatchQueue::setDrainedByHost(bool drained) {
  if (drained) shutdown();
  std::lock_guard<std::mutex> lock(mState->mutex);
  mDrainedByHost = drained;
  if (!drained && !mExecutor && !mState->tasks.empty()) startLocked();
  mState->wake.notify_one();
}

size_t QuaroChatDispatchQueue::drain() {
  size_t pending;
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    pending = mState->tasks.size();
  }
  size_t ran = 0;
  for (; ran < pending; ++ran) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mState->mutex);
      if (mState->tasks.empty()) break;
      task = std::move(mState->tasks.front());
      mState->tasks.pop_front();
    }
    runOne(mState, task);
  }
  return ran;
}

QuaroChatDispatchQueue::TimerId QuaroChatDispatchQueue::scheduleTimer(std::chrono::milliseconds delay,
                                                                      std::chrono::milliseconds interval, Task task) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  if (mState->closed) return 0;
  const TimerId id = mState->nextTimerId++;
  mState->timers.emplace(id, Timer{dueAfter(std::chrono::steady_clock::now(), delay), interval, std::move(task)});
  if (!mExecutor && !mDrainedByHost) startLocked();
  mState->wake.notify_one();
  return id;
}

void QuaroChatDispatchQueue::cancelTimer(TimerId id) {
  Task released;  // a timer's captures are released outside the lock
  std::lock_guard<std::mutex> lock(mState->mutex);
  auto it = mState->timers.find(id);
  if (it == mState->timers.end()) return;
  released = std::move(it->second.task);
  mState->timers.erase(it);
}

void QuaroChatDispatchQueue::shutdown() {
  std::map<TimerId, Timer> timers;  // released outside the lock
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    timers.swap(mState->timers);
    mState->stopping = true;
    thread = std::move(mThread);
  }
  mState->wake.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    QueueThreadReaper& reaper = queueThreadReaper();
    std::lock_guard<std::mutex> lock(reaper.mutex);
    reaper.threads.push_back(std::move(thread));
    return;
  }
  thread.join();
}

void QuaroChatDispatchQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->closed = true;
  }
  shutdown();
}

bool QuaroChatDispatchQueue::isDrainedByHost() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mDrainedByHost;
}

void QuaroChatDispatchQueue::joinFinishedThreads() {
  std::vector<std::thread> threads;
  QueueThreadReaper& reaper = queueThreadReaper();
  {
    std::lock_guard<std::mutex> lock(reaper.mutex);
    threads.swap(reaper.threads);
  }
  std::vector<std::thread> keep;
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      keep.push_back(std::move(thread));
    } else {
      thread.join();
    }
  }
  if (keep.empty()) return;
  std::lock_guard<std::mutex> lock(reaper.mutex);
  for (std::thread& thread : keep) reaper.threads.push_back(std::move(thread));
}

}  // namespace quaro
