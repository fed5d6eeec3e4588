#pragma once
// A pool of named worker threads that runs background tasks: each worker runs its own queue of
// tasks one after another, and the pool hands a new task to an idle worker, else to a new worker
// while below its maximum, else to the least loaded one. A pool of one worker is a serial queue.
// Every thread the core makes for itself (logs, timers, managers) is such a worker.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace tenvik {
namespace test {
class XQTaskQueuePeer;
}

class XQTaskQueue {
 public:
  // One named worker thread with a first-in first-out queue of tasks, run one at a time.
  class XQTaskQueueThread {
   public:
    // Starts a worker thread whose OS name is |name| cut to the platform's limit; an empty name
    // leaves the thread unnamed. Throws std::system_error when no thread can be started.
    explicit XQTaskQueueThread(const std::string& name);
    // Drops the queued tasks and ends the thread after the running task; called from the worker's
    // own thread (a task destroying its worker), the thread is left to end by itself.
    virtual ~XQTaskQueueThread();
    XQTaskQueueThread(const XQTaskQueueThread&) = delete;
    XQTaskQueueThread& operator=(const XQTaskQueueThread&) = delete;

    // Appends |task| to the queue and wakes the worker.
    void executeTask(std::function<void()> task);
    // Returns the number of queued tasks, the running one included until it has finished.
    size_t taskCount() const;
    // Drops every queued task without running it, after waiting for a running task to finish
    // (from within a task of this worker it does not wait).
    void clearTask();
    // Waits until this worker has run the tasks queued on it before the call, at most |limit|
    // when one is given; from the worker's own thread it returns at once. The wait queues a
    // marker task: a marker the worker drops instead (cleared, or the worker destroyed) ends the
    // wait too.
    void waitUntilQueuedRan(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Whether the calling thread is this worker's thread.
    bool isCurrentThread() const { return mThread.get_id() == std::this_thread::get_id(); }
    // Returns the worker's full name, which may be longer than the thread's OS name.
    const std::string& name() const { return mName; }

   private:
    struct State;

    bool createAThread(const std::string& name);
    static void main(const std::shared_ptr<State>& state);

    std::string mName;
    // Shared with the thread, so a thread left running by its own worker's destruction never
    // touches the destroyed worker.
    std::shared_ptr<State> mState;
    std::thread mThread;
    // Why the last thread start failed.
    std::error_code mStartError = std::make_error_code(std::errc::resource_unavailable_try_again);
  };

  // Makes an empty pool of at most |maximum| workers (1 when |maximum| is 0 or less), all named
  // |name|; no thread is made before the first task.
  XQTaskQueue(int maximum, const std::string& name);
  // Drops every queued task and ends every worker after its running task.
  virtual ~XQTaskQueue();
  XQTaskQueue(const XQTaskQueue&) = delete;
  XQTaskQueue& operator=(const XQTaskQueue&) = delete;

  // Makes a pool of |maximum| workers named |name|, released through destroy().
  static std::shared_ptr<XQTaskQueue> create(int maximum, const std::string& name);

  // Queues |task| on the worker that getThread() chooses; false when the pool is being destroyed.
  // Throws std::system_error, with |task| not queued, when the new worker it needs cannot start
  // its thread.
  bool addTask(std::function<void()> task);
  // As addTask, but a worker thread that cannot start is a refusal too: false, with |task| not
  // queued and the log function told as for any refusal. Never throws; the library queues
  // through it, so no caller is left half done by the platform's error.
  bool tryAddTask(std::function<void()> task) noexcept;
  // As the worker's waitUntilQueuedRan, for the worker that takes a marker task through
  // tryAddTask: no wait when the pool refuses the marker, and no check of the calling thread.
  void waitUntilQueuedRan(std::chrono::milliseconds limit);
  // Drops the queued tasks of every worker, each after its running task has finished.
  void clearTask();
  // Deletes the pool; may be called from within one of the pool's own tasks.
  void destroy();
  // Returns the worker for the next task, making one when needed; null while the pool is being
  // destroyed. Throws std::system_error when a needed worker cannot start its thread.
  XQTaskQueueThread* getThread();

  int maximum() const { return mMaximum; }
  const std::string& name() const { return mName; }
  // Sets the function that addTask and tryAddTask call with "addTask <name> failed,thread is
  // nullptr" when they drop a task for want of a worker (an empty |log| writes nothing).
  void setLogFunction(std::function<void(const std::string&)> log);

 private:
  friend class test::XQTaskQueuePeer;

  // Gives a marker task to |queue| and waits until it has run or been dropped, at most |limit|
  // when one is given; no wait when |queue| refuses the marker (returns false).
  static void waitForMarker(const std::function<bool(std::function<void()>)>& queue,
                            std::optional<std::chrono::milliseconds> limit);
  XQTaskQueueThread* chooseThreadLocked();
  // Gives "addTask <name> failed,thread is nullptr" to the log function, if one is set.
  void logRefusal() noexcept;

  const int mMaximum;
  const std::string mName;
  std::recursive_mutex mPoolLock;
  // Newest worker first, then ordered by load at every hand-out.
  std::list<std::unique_ptr<XQTaskQueueThread>> mWorkers;
  bool mDestroying = false;
  std::function<void(const std::string&)> mLogFunc;  // guarded by mPoolLock
};

}  // namespace tenvik
