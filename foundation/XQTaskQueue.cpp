#include "foundation/XQTaskQueue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/XQLog.h"

namespace tenvik {
namespace {

// Linux thread names hold at most 15 bytes; the cut never splits a UTF-8 sequence.
std::string osThreadName(const std::string& name) {
  constexpr size_t kMaxThreadName = 15;
  if (name.size() <= kMaxThreadName) {
    return name;
  }
  size_t cut = kMaxThreadName;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return name.substr(0, cut);
}

// Reports a task that failed on the worker |name| with |what|.
void logTaskFailure(const std::string& name, const char* what) {
  XQLog::error() << "XQTaskQueue " << name << ": task failed: " << what;
}

struct LoadEntry {
  size_t count;
  std::unique_ptr<XQTaskQueue::XQTaskQueueThread> worker;
};

// Whether the first worker has fewer tasks than the second.
bool compareTaskCount(const LoadEntry& a, const LoadEntry& b) { return a.count < b.count; }

}  // namespace

struct XQTaskQueue::XQTaskQueueThread::State {
  std::atomic<bool> running{true};
  mutable std::recursive_mutex queueLock;
  std::deque<std::function<void()>> tasks;
  bool busy = false;  // a task taken from the queue is running
  std::recursive_mutex runLock;
  std::mutex sleepLock;
  std::condition_variable wakeUp;
  std::string name;

  bool hasTasks() const {
    std::lock_guard<std::recursive_mutex> guard(queueLock);
    return !tasks.empty();
  }
  void wake() {
    // Taking the sleep lock orders this wake-up after the worker's last look at the queue.
    { std::lock_guard<std::mutex> guard(sleepLock); }
    wakeUp.notify_one();
  }
};

XQTaskQueue::XQTaskQueueThread::XQTaskQueueThread(const std::string& name)
    : mName(name), mState(std::make_shared<State>()) {
  mState->name = name;
  if (!createAThread(name) && !createAThread(name)) {
    throw std::system_error(mStartError, "cannot start worker thread " + name);
  }
}

XQTaskQueue::XQTaskQueueThread::~XQTaskQueueThread() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::recursive_mutex> guard(mState->queueLock);
    dropped.swap(mState->tasks);
    mState->running = false;
  }
  dropped.clear();
  if (!mThread.joinable()) {
    return;
  }
  if (mThread.get_id() == std::this_thread::get_id()) {
    mThread.detach();
    return;
  }
  mState->wake();
  mThread.join();
}

bool XQTaskQueue::XQTaskQueueThread::createAThread(const std::string& name) {
  try {
    mThread = std::thread([state = mState, osName = osThreadName(name)] {
      if (!osName.empty()) {
        pthread_setname_np(pthread_self(), osName.c_str());
      }
      main(state);
    });
  } catch (const std::system_error& e) {
    mStartError = e.code();
    return false;
  }
  return mThread.joinable();
}

void XQTaskQueue::XQTaskQueueThread::main(const std::shared_ptr<State>& state) {
  while (true) {
    {
      std::unique_lock<std::mutex> sleep(state->sleepLock);
      state->wakeUp.wait(sleep, [&] { return !state->running || state->hasTasks(); });
      if (!state->running) {
        return;
      }
    }
    std::function<void()> task;
    {
      // The run lock is taken before the task leaves the queue, in clearTask's order: a clearTask
      // either finds the task still queued and drops it, or waits until it has run, and never
      // returns while a task it did not drop is yet to start.
      std::lock_guard<std::recursive_mutex> run(state->runLock);
      {
        std::lock_guard<std::recursive_mutex> guard(state->queueLock);
        // clearTask or the destruction may have emptied the queue since the worker looked at it.
        if (state->tasks.empty()) {
          continue;
        }
        task = std::move(state->tasks.front());
        state->tasks.pop_front();
        state->busy = true;
      }
      // A throwing task must not end the process: the worker reports it and goes on.
      try {
        task();
      } catch (const std::exception& e) {
        logTaskFailure(state->name, e.what());
      } catch (...) {
        logTaskFailure(state->name, "unknown exception");
      }
      task = nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(state->queueLock);
    state->busy = false;
  }
}

void XQTaskQueue::XQTaskQueueThread::executeTask(std::function<void()> task) {
  {
    std::lock_guard<std::recursive_mutex> guard(mState->queueLock);
    mState->tasks.push_back(std::move(task));
  }
  mState->wake();
}

void XQTaskQueue::XQTaskQueueThread::waitUntilQueuedRan(std::optional<std::chrono::milliseconds> limit) {
  if (isCurrentThread()) {
    return;
  }
  waitForMarker(
      [this](std::function<void()> marker) {
        executeTask(std::move(marker));
        return true;
      },
      limit);
}

void XQTaskQueue::waitUntilQueuedRan(std::chrono::milliseconds limit) {
  waitForMarker([this](std::function<void()> marker) { return tryAddTask(std::move(marker)); }, limit);
}

void XQTaskQueue::waitForMarker(const std::function<bool(std::function<void()>)>& queue,
                                std::optional<std::chrono::milliseconds> limit) {
  // The marker holds the promise's only reference: dropped unrun, it breaks the promise, which
  // ends the wait as running it does.
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  if (!queue([ran = std::move(ran)] { ran->set_value(); })) {
    return;
  }
  if (limit) {
    done.wait_for(*limit);
  } else {
    done.wait();
  }
}

size_t XQTaskQueue::XQTaskQueueThread::taskCount() const {
  std::lock_guard<std::recursive_mutex> guard(mState->queueLock);
  return mState->tasks.size() + (mState->busy ? 1 : 0);
}

void XQTaskQueue::XQTaskQueueThread::clearTask() {
  std::deque<std::function<void()>> dropped;
  std::deque<std::function<void()>> queuedMeanwhile;
  {
    // Dropped first, so that none of them starts while the running task is awaited.
    std::lock_guard<std::recursive_mutex> guard(mState->queueLock);
    dropped.swap(mState->tasks);
  }
  {
    std::lock_guard<std::recursive_mutex> run(mState->runLock);
    std::lock_guard<std::recursive_mutex> guard(mState->queueLock);
    queuedMeanwhile.swap(mState->tasks);
  }
  // Dropped tasks are destroyed outside the locks: their captures may queue work of their own.
}

XQTaskQueue::XQTaskQueue(int maximum, const std::string& name)
    : mMaximum(maximum > 0 ? maximum : 1), mName(name) {}

XQTaskQueue::~XQTaskQueue() {
  std::list<std::unique_ptr<XQTaskQueueThread>> workers;
  {
    std::lock_guard<std::recursive_mutex> guard(mPoolLock);
    mDestroying = true;
    workers.swap(mWorkers);
  }
  // Workers end outside the pool lock, so a running task that adds to this pool while it is
  // being destroyed is refused instead of blocking the destruction.
  workers.clear();
}

std::shared_ptr<XQTaskQueue> XQTaskQueue::create(int maximum, const std::string& name) {
  return std::shared_ptr<XQTaskQueue>(new XQTaskQueue(maximum, name),
                                      [](XQTaskQueue* queue) { queue->destroy(); });
}

bool XQTaskQueue::addTask(std::function<void()> task) {
  // The pool lock stays held while the task is handed over, so the chosen worker cannot be
  // destroyed in between.
  std::lock_guard<std::recursive_mutex> guard(mPoolLock);
  XQTaskQueueThread* worker = chooseThreadLocked();
  if (worker == nullptr) {
    logRefusal();
    return false;
  }
  worker->executeTask(std::move(task));
  return true;
}

bool XQTaskQueue::tryAddTask(std::function<void()> task) noexcept {
  try {
    return addTask(std::move(task));
  } catch (...) {
    // The task could not be placed (a new worker's thread could not start): refused as for
    // want of a worker.
    logRefusal();
  }
  return false;
}

void XQTaskQueue::logRefusal() noexcept {
  try {
    std::lock_guard<std::recursive_mutex> guard(mPoolLock);
    if (mLogFunc) {
      mLogFunc("addTask " + mName + " failed,thread is nullptr");
    }
  } catch (...) {
    // A log function that fails must not turn the refusal into an error of its own.
  }
}

void XQTaskQueue::setLogFunction(std::function<void(const std::string&)> log) {
  std::lock_guard<std::recursive_mutex> guard(mPoolLock);
  mLogFunc = std::move(log);
}

void XQTaskQueue::clearTask() {
  std::vector<XQTaskQueueThread*> workers;
  {
    std::lock_guard<std::recursive_mutex> guard(mPoolLock);
    for (auto& worker : mWorkers) {
      workers.push_back(worker.get());
    }
  }
  // Workers are only removed by the destruction, so the pointers stay valid; waiting for running
  // tasks outside the pool lock lets those tasks add to this pool meanwhile.
  for (XQTaskQueueThread* worker : workers) {
    worker->clearTask();
  }
}

void XQTaskQueue::destroy() { delete this; }

XQTaskQueue::XQTaskQueueThread* XQTaskQueue::getThread() {
  std::lock_guard<std::recursive_mutex> guard(mPoolLock);
  return chooseThreadLocked();
}

XQTaskQueue::XQTaskQueueThread* XQTaskQueue::chooseThreadLocked() {
  if (mDestroying) {
    return nullptr;
  }
  if (mWorkers.size() >= 2) {
    // Each count is read once, so a count that changes meanwhile cannot upset the sort.
    std::vector<LoadEntry> entries;
    entries.reserve(mWorkers.size());
    for (auto& worker : mWorkers) {
      entries.push_back({worker->taskCount(), std::move(worker)});
    }
    std::stable_sort(entries.begin(), entries.end(), compareTaskCount);
    mWorkers.clear();
    for (auto& entry : entries) {
      mWorkers.push_back(std::move(entry.worker));
    }
  }
  if (!mWorkers.empty() && mWorkers.front()->taskCount() == 0) {
    return mWorkers.front().get();
  }
  if (static_cast<int>(mWorkers.size()) < mMaximum) {
    // A worker whose thread cannot start throws the platform's error to the caller; the pool
    // keeps the workers it has.
    mWorkers.push_front(std::make_unique<XQTaskQueueThread>(mName));
  }
  return mWorkers.front().get();
}

}  // namespace tenvik
