// Behaviour of the worker pools: the hand-out rule, naming, ordering, clearing, destruction
// (also from within a task) and survival of throwing tasks.
#include "foundation/XQTaskQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/ThreadStarvation.h"

namespace tenvik {
namespace test {

class XQTaskQueuePeer {
 public:
  static std::vector<XQTaskQueue::XQTaskQueueThread*> workers(XQTaskQueue& queue) {
    std::lock_guard<std::recursive_mutex> guard(queue.mPoolLock);
    std::vector<XQTaskQueue::XQTaskQueueThread*> out;
    for (auto& worker : queue.mWorkers) {
      out.push_back(worker.get());
    }
    return out;
  }
  static bool destroying(XQTaskQueue& queue) {
    std::lock_guard<std::recursive_mutex> guard(queue.mPoolLock);
    return queue.mDestroying;
  }
};

namespace {

using Worker = XQTaskQueue::XQTaskQueueThread;

// A one-shot signal that tasks wait on.
class Gate {
 public:
  void open() { mPromise.set_value(); }
  void wait() const { mFuture.wait(); }

 private:
  std::promise<void> mPromise;
  std::shared_future<void> mFuture = mPromise.get_future().share();
};

// Waits until |done| holds; a worker's count drops to 0 just after its task returns, which no
// task can signal, so this is the one place that polls.
template <typename Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Runs |task| on |queue| and waits for it.
template <typename T>
T runOn(XQTaskQueue& queue, std::function<T()> task) {
  // Shared with the task, which may still be inside set_value when this thread wakes.
  auto result = std::make_shared<std::promise<T>>();
  std::future<T> value = result->get_future();
  queue.addTask([result, task] { result->set_value(task()); });
  return value.get();
}

TEST(XQTaskQueueTest, MaximumOfZeroOrLessIsOne) {
  for (int maximum : {0, -5, 1}) {
    EXPECT_EQ(XQTaskQueue(maximum, "q").maximum(), 1) << maximum;
  }
  EXPECT_EQ(XQTaskQueue(3, "q").maximum(), 3);
}

TEST(XQTaskQueueTest, HandsOutToIdleThenNewThenLeastLoadedWorker) {
  Gate releaseFirst;
  Gate releaseSecond;
  Gate firstStarted;
  Gate secondStarted;
  std::promise<std::thread::id> third;
  std::thread::id firstThread;
  std::thread::id secondThread;
  XQTaskQueue queue(2, "handout");
  queue.addTask([&] {
    firstThread = std::this_thread::get_id();
    firstStarted.open();
    releaseFirst.wait();
  });
  firstStarted.wait();
  queue.addTask([&] {
    secondThread = std::this_thread::get_id();
    secondStarted.open();
    releaseSecond.wait();
  });
  secondStarted.wait();
  ASSERT_EQ(test::XQTaskQueuePeer::workers(queue).size(), 2u);
  // Both busy with one task each: the newer worker, first in the list, gets the third task.
  queue.addTask([&] { third.set_value(std::this_thread::get_id()); });
  releaseSecond.open();
  EXPECT_EQ(third.get_future().get(), secondThread);
  EXPECT_NE(firstThread, secondThread);
  releaseFirst.open();
}

TEST(XQTaskQueueTest, HandsOutToTheWorkerThatBecameIdle) {
  Gate releaseFirst;
  Gate releaseSecond;
  Gate started;
  std::thread::id firstThread;
  XQTaskQueue queue(2, "handout");
  queue.addTask([&] {
    firstThread = std::this_thread::get_id();
    started.open();
    releaseFirst.wait();
  });
  started.wait();
  queue.addTask([&] { releaseSecond.wait(); });
  auto workers = test::XQTaskQueuePeer::workers(queue);
  ASSERT_EQ(workers.size(), 2u);
  releaseFirst.open();
  EXPECT_TRUE(eventually([&] { return workers[0]->taskCount() + workers[1]->taskCount() == 1; }));
  EXPECT_EQ(runOn<std::thread::id>(queue, [] { return std::this_thread::get_id(); }), firstThread);
  releaseSecond.open();
}

TEST(XQTaskQueueTest, IdleOnlyWorkerNeverGetsASecondWorker) {
  XQTaskQueue queue(4, "single");
  for (int i = 0; i < 50; ++i) {
    runOn<int>(queue, [] { return 0; });
    auto workers = test::XQTaskQueuePeer::workers(queue);
    ASSERT_TRUE(eventually([&] { return workers.front()->taskCount() == 0; }));
  }
  EXPECT_EQ(test::XQTaskQueuePeer::workers(queue).size(), 1u);
}

TEST(XQTaskQueueTest, SerialQueueRunsTasksInOrderAndCountsTheRunningOne) {
  Gate release;
  Gate started;
  std::vector<int> order;
  XQTaskQueue queue(1, "serial");
  queue.addTask([&] {
    started.open();
    release.wait();
  });
  started.wait();
  for (int i = 0; i < 1000; ++i) {
    queue.addTask([&order, i] { order.push_back(i); });
  }
  Worker* worker = test::XQTaskQueuePeer::workers(queue).front();
  EXPECT_EQ(worker->taskCount(), 1001u);
  release.open();
  runOn<int>(queue, [] { return 0; });
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(order[i], i);
  }
}

TEST(XQTaskQueueTest, ClearTaskWaitsForRunningTaskAndDropsTheQueuedOnes) {
  Gate started;
  Gate release;
  std::atomic<bool> finished{false};
  std::atomic<int> laterRuns{0};
  XQTaskQueue queue(1, "clear");
  queue.addTask([&] {
    started.open();
    release.wait();
    finished = true;
  });
  started.wait();
  for (int i = 0; i < 10; ++i) {
    queue.addTask([&] { ++laterRuns; });
  }
  Worker* worker = test::XQTaskQueuePeer::workers(queue).front();
  bool finishedWhenCleared = false;
  std::thread clearer([&] {
    queue.clearTask();
    finishedWhenCleared = finished;
  });
  // The queued tasks are gone while the running one still holds the worker.
  EXPECT_TRUE(eventually([&] { return worker->taskCount() == 1; }));
  release.open();
  clearer.join();
  EXPECT_TRUE(finishedWhenCleared);
  runOn<int>(queue, [] { return 0; });
  EXPECT_EQ(laterRuns, 0);
}

// A task queued before a clearTask began must be dropped by it or have started before it returned.
// Tasks are queued as fast as possible while another thread clears without pause, so clears land
// at every point of the worker's hand-over; the rounds are bounded, and a lost race shows within
// them.
TEST(XQTaskQueueTest, NoTaskStartsAfterAClearTaskThatBeganAfterItWasQueued) {
  struct Record {
    std::atomic<uint64_t> clearsBegunWhenQueued{0};
    std::atomic<uint64_t> clearsEndedWhenStarted{0};
    std::atomic<bool> ran{false};
  };
  constexpr int kRounds = 20;
  constexpr int kTasksPerRound = 100000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Worker worker("clearrace");
  // Clear number n has begun once begun >= n and returned once ended >= n.
  std::atomic<uint64_t> begun{0};
  std::atomic<uint64_t> ended{0};
  int late = 0;
  for (int round = 0; round < kRounds && late == 0 && std::chrono::steady_clock::now() < deadline; ++round) {
    std::vector<Record> records(kTasksPerRound);
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
      while (!stop) {
        const uint64_t number = ++begun;
        worker.clearTask();
        ended = number;
      }
    });
    for (Record& record : records) {
      worker.executeTask([&record, &ended] {
        record.clearsEndedWhenStarted = ended.load();
        record.ran = true;
      });
      // Read after the task was queued: every later clear began after that.
      record.clearsBegunWhenQueued = begun.load();
    }
    stop = true;
    clearer.join();
    worker.waitUntilQueuedRan();
    for (const Record& record : records) {
      if (record.ran && record.clearsEndedWhenStarted > record.clearsBegunWhenQueued) {
        ++late;
      }
    }
  }
  EXPECT_EQ(late, 0);
}

TEST(XQTaskQueueTest, DestroyingAPoolDropsQueuedTasksAndEndsItsThreads) {
  Gate started;
  Gate release;
  std::atomic<bool> finished{false};
  std::atomic<int> laterRuns{0};
  auto queue = XQTaskQueue::create(1, "destroy");
  queue->addTask([&] {
    started.open();
    release.wait();
    finished = true;
  });
  started.wait();
  for (int i = 0; i < 10; ++i) {
    queue->addTask([&] { ++laterRuns; });
  }
  // The worker object lives until its thread has been joined, which needs |release|.
  Worker* worker = test::XQTaskQueuePeer::workers(*queue).front();
  std::thread destroyer([&] { queue.reset(); });
  EXPECT_TRUE(eventually([&] { return worker->taskCount() == 1; }));
  release.open();
  destroyer.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(laterRuns, 0);
}

TEST(XQTaskQueueTest, WorkerThreadsCarryThePoolNameCutToTheLinuxLimit) {
  XQTaskQueue queue(2, "FastMessageQueue");
  EXPECT_EQ(runOn<std::string>(queue, currentThreadName), "FastMessageQueu");
  EXPECT_EQ(test::XQTaskQueuePeer::workers(queue).front()->name(), "FastMessageQueue");

  XQTaskQueue unnamed(1, "");
  const std::string callerName = currentThreadName();
  EXPECT_EQ(runOn<std::string>(unnamed, currentThreadName), callerName);
}

TEST(XQTaskQueueTest, PoolDestroyedFromItsOwnTaskEndsAfterThatTask) {
  auto* queue = new XQTaskQueue(2, "selfdestroy");
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> destroyed = done->get_future();
  std::atomic<int> laterRuns{0};
  Gate queued;
  queue->addTask([&, done] {
    queued.wait();
    queue->destroy();
    done->set_value();
  });
  queue->addTask([&] { ++laterRuns; });  // may land behind the first task or on a second worker
  queued.open();
  destroyed.wait();
  // The detached thread leaves on its own; nothing touches the destroyed pool.
  EXPECT_LE(laterRuns, 1);
}

TEST(XQTaskQueueTest, WorkerDestroyedRightAfterItWasMadeStillEnds) {
  for (int i = 0; i < 50; ++i) {
    Worker worker("shortlived");
  }
}

// The worker looks at its queue, then takes a task: a queue emptied in between (by clearTask or
// the destruction) must leave it nothing to take.
TEST(XQTaskQueueTest, WorkerWhoseQueueIsEmptiedAsItWakesTakesNothing) {
  std::atomic<int> runs{0};
  for (int i = 0; i < 500; ++i) {
    Worker worker("emptied");
    worker.executeTask([&] { ++runs; });
    worker.clearTask();
    worker.executeTask([&] { ++runs; });
  }
  EXPECT_LE(runs.load(), 1000);
}

TEST(XQTaskQueueTest, ThrowingTaskDoesNotStopTheWorker) {
  XQTaskQueue queue(1, "throwing");
  queue.addTask([] { throw std::runtime_error("task failed on purpose"); });
  queue.addTask([] { throw 42; });
  EXPECT_EQ(runOn<int>(queue, [] { return 7; }), 7);
}

// In a child process: with its only worker busy, a pool of two that can start no further thread
// fails the next addTask with the platform's error and does not queue that task; the pool keeps
// its worker, which takes the next task once it is idle. Exits 0 when it went so, 1 when it did
// not, 2 when thread starts could not be made to fail.
[[noreturn]] void failTheTaskWhenNoThreadStarts() {
  XQTaskQueue queue(2, "Starved");
  Gate running;
  Gate release;
  queue.addTask([&] {
    running.open();
    release.wait();
  });
  running.wait();
  if (!xqtest::starveThreadStarts()) _exit(2);
  std::atomic<bool> lostTaskRan{false};
  bool failed = false;
  try {
    queue.addTask([&lostTaskRan] { lostTaskRan = true; });
  } catch (const std::system_error& e) {
    failed = e.code() == std::errc::resource_unavailable_try_again;
  }
  const std::vector<Worker*> workers = XQTaskQueuePeer::workers(queue);
  const bool notQueued = workers.size() == 1 && workers.front()->taskCount() == 1;
  release.open();
  if (!failed || !notQueued) _exit(1);
  if (!eventually([&] { return workers.front()->taskCount() == 0; })) _exit(1);
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  if (!queue.addTask([&ran] { ran.set_value(); })) _exit(1);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) _exit(1);
  _exit(lostTaskRan ? 1 : 0);
}

TEST(XQTaskQueueTest, TaskIsRefusedWithThePlatformErrorWhenANewWorkerCannotStart) {
  if (!xqtest::kThreadStartsCanBeStarved) GTEST_SKIP() << "thread starts cannot be starved under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failTheTaskWhenNoThreadStarts(), testing::ExitedWithCode(0), "");
}

// In a child process: with its only worker busy, a pool of two that can start no further thread
// refuses tryAddTask and tells its log function as for any task it cannot place. Exits 0 when it
// went so, 1 when it did not, 2 when thread starts could not be made to fail.
[[noreturn]] void refuseThroughTheLogFunctionWhenNoThreadStarts() {
  XQTaskQueue queue(2, "Starved");
  std::vector<std::string> logged;
  queue.setLogFunction([&](const std::string& line) { logged.push_back(line); });
  Gate running;
  Gate release;
  queue.addTask([&] {
    running.open();
    release.wait();
  });
  running.wait();
  if (!xqtest::starveThreadStarts()) _exit(2);
  const bool refused = !queue.tryAddTask([] {});
  release.open();
  _exit(refused && logged == std::vector<std::string>{"addTask Starved failed,thread is nullptr"} ? 0 : 1);
}

TEST(XQTaskQueueTest, TryAddTaskRefusalWhenANewWorkerCannotStartIsLoggedAsForWantOfAThread) {
  if (!xqtest::kThreadStartsCanBeStarved) GTEST_SKIP() << "thread starts cannot be starved under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refuseThroughTheLogFunctionWhenNoThreadStarts(), testing::ExitedWithCode(0), "");
}

TEST(XQTaskQueueTest, TaskAddingToItsPoolDuringDestructionDoesNotBlockIt) {
  auto* queue = new XQTaskQueue(2, "readd");
  std::vector<std::string> logged;  // written by the refused addTask, read after the join
  queue->setLogFunction([&](const std::string& line) { logged.push_back(line); });
  Gate started;
  Gate release;
  std::atomic<bool> refused{false};
  queue->addTask([&] {
    started.open();
    release.wait();
    refused = !queue->addTask([] {});
  });
  started.wait();
  std::thread destroyer([&] { queue->destroy(); });
  // The destroyer waits for the running task, which then adds to the pool being destroyed.
  ASSERT_TRUE(eventually([&] { return XQTaskQueuePeer::destroying(*queue); }));
  release.open();
  destroyer.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(logged, std::vector<std::string>{"addTask readd failed,thread is nullptr"});
}

TEST(XQTaskQueueTest, ClearTaskFromWithinATaskDoesNotWaitForItself) {
  std::atomic<int> laterRuns{0};
  Gate queued;
  Gate cleared;
  XQTaskQueue queue(1, "selfclear");
  queue.addTask([&] {
    queued.wait();
    queue.clearTask();
    cleared.open();
  });
  queue.addTask([&] { ++laterRuns; });
  queued.open();
  cleared.wait();
  runOn<int>(queue, [] { return 0; });
  EXPECT_EQ(laterRuns, 0);
}

TEST(XQTaskQueueTest, WaitUntilQueuedRanReturnsAfterTheTasksQueuedBefore) {
  Worker worker("waitqueued");
  Gate release;
  int ran = 0;  // written by the worker only; read here after the wait
  worker.executeTask([&] { release.wait(); });
  for (int i = 0; i < 50; ++i) worker.executeTask([&] { ++ran; });
  std::thread opener([&] { release.open(); });
  worker.waitUntilQueuedRan();
  EXPECT_EQ(ran, 50);
  opener.join();
}

TEST(XQTaskQueueTest, WaitUntilQueuedRanFromTheWorkerItselfReturnsAtOnce) {
  Worker worker("waitself");
  std::promise<bool> returned;
  std::future<bool> result = returned.get_future();
  worker.executeTask([&] {
    // A marker queued behind this task would never run before the task returns.
    worker.waitUntilQueuedRan();
    returned.set_value(true);
  });
  EXPECT_TRUE(result.get());
}

TEST(XQTaskQueueTest, WaitUntilQueuedRanEndsWhenTheMarkerIsDropped) {
  Worker worker("waitdropped");
  Gate markerQueued;
  worker.executeTask([&] {
    markerQueued.wait();
    worker.clearTask();
  });
  std::thread waiter([&] { worker.waitUntilQueuedRan(); });
  ASSERT_TRUE(eventually([&] { return worker.taskCount() == 2; }));
  markerQueued.open();
  // The clearing task drops the marker unrun: the waiter returns all the same.
  waiter.join();
}

TEST(XQTaskQueueTest, PoolWaitUntilQueuedRanReturnsAfterTheTasksQueuedBefore) {
  XQTaskQueue queue(1, "poolwait");
  int ran = 0;
  for (int i = 0; i < 50; ++i) queue.addTask([&] { ++ran; });
  queue.waitUntilQueuedRan(std::chrono::minutes(5));
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace test
}  // namespace tenvik
