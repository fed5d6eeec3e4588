#pragma once
// The dispatch queues of the public API: a serial queue runs the tasks given to it one after
// another, in order. Delegates are called on the queue they asked for; the main queue is where
// completions and delegates without a queue of their own run. A queue runs on a thread of its own
// (started when the first task arrives), through an executor the host supplies, or, for the main
// queue, in the host's own loop when the host drains it. Every thread a queue starts is joined by
// shutdown() or by the queue's destructor; none is detached.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quaro {

class QuaroChatDispatchQueue {
 public:
  using Task = std::function<void()>;
  // Runs a task somewhere, once; the host's stand-in for a queue.
  using Executor = std::function<void(Task)>;
  using TimerId = uint64_t;

  // A serial queue named |label| with its own thread, started with the first task.
  explicit QuaroChatDispatchQueue(std::string label);
  // A serial queue named |label| whose tasks run through |executor|, still one after another.
  QuaroChatDispatchQueue(std::string label, Executor executor);
  // Runs the tasks already queued and joins the thread (see shutdown()).
  ~QuaroChatDispatchQueue();
  QuaroChatDispatchQueue(const QuaroChatDispatchQueue&) = delete;
  QuaroChatDispatchQueue& operator=(const QuaroChatDispatchQueue&) = delete;

  // The process-wide main queue: its own library thread unless the host gave an executor
  // (setExecutor) or drains it itself (setDrainedByHost).
  static const std::shared_ptr<QuaroChatDispatchQueue>& mainQueue();

  // Queues |task| to run after every task queued before it; returns at once, also when called
  // from the queue's own thread.
  void async(Task task);
  // Queues |task| as async() does but leaves the hand-over to the queue's executor to the caller:
  // the step returned (empty when there is none to make) is to be run once, soon, outside the
  // caller's locks, since an executor is the host's code and may wait or take the host's locks.
  [[nodiscard]] Task enqueue(Task task);
  // Runs |task| on the queue after every task queued before it and waits for it; on the queue's
  // own thread it runs at once.
  void sync(const Task& task);
  // Whether the caller runs a task of this queue right now.
  bool isCurrent() const;
  const std::string& label() const { return mLabel; }

  // Tasks run through |executor| from now on; an empty one gives the queue its own thread again.
  void setExecutor(Executor executor);
  // With |drained| the host runs the tasks with drain() and no thread is started.
  void setDrainedByHost(bool drained);
  // Runs every task queued now on the caller's thread; the number run.
  size_t drain();

  // Runs |task| on this queue after |delay| and then every |interval| (no repeat when zero),
  // until cancelTimer. Timers need a queue with its own thread.
  TimerId scheduleTimer(std::chrono::milliseconds delay, std::chrono::milliseconds interval, Task task);
  // Cancels timer |id|; a firing already queued still runs.
  void cancelTimer(TimerId id);

  // Runs the queued tasks, drops the timers and joins the queue's thread; from one of the
  // queue's own tasks the thread ends after that task and is joined later (joinFinishedThreads).
  // A task queued afterwards starts the thread again.
  void shutdown();

  // shutdown(), and every task or timer given afterwards is dropped: for a queue whose owner is
  // going away.
  void close();
  bool isDrainedByHost() const;

  // Joins the threads of queues that were shut down from inside their own tasks; a no-op for a
  // thread that is still running the caller.
  static void joinFinishedThreads();

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds interval;
    Task task;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::map<TimerId, Timer> timers;
    TimerId nextTimerId = 1;
    bool stopping = false;
    bool pumpScheduled = false;
    bool pumping = false;  // the pump handed out has started
    // Raised when the executor changes under a pump handed out but not started: that pump, if it
    // ever runs, finds another generation and leaves the tasks to the new one.
    uint64_t pumpGeneration = 0;
    bool running = false;  // a thread of the queue is inside run()
    bool closed = false;   // tasks are dropped
    std::thread::id runner;  // the thread running a task of this queue now
  };
  static void run(const std::shared_ptr<State>& state);
  static void pump(const std::shared_ptr<State>& state, uint64_t generation);
  static void runOne(const std::shared_ptr<State>& state, Task& task);
  void startLocked();

  const std::string mLabel;
  std::shared_ptr<State> mState;
  Executor mExecutor;  // guarded by mState->mutex
  bool mDrainedByHost = false;
  std::thread mThread;
};

}  // namespace quaro
