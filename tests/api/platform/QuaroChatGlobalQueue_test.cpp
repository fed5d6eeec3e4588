#include "api/platform/QuaroChatGlobalQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/api/utils/ProcessThreads.h"

namespace quaro {
namespace {

TEST(QuaroChatGlobalQueueTest, TasksRunSideBySide) {
  // The first task waits for the second: on a serial queue this would never finish.
  std::promise<void> secondRan;
  std::promise<void> firstDone;
  QuaroChatGlobalQueue::async([&] {
    secondRan.get_future().wait();
    firstDone.set_value();
  });
  QuaroChatGlobalQueue::async([&] { secondRan.set_value(); });
  firstDone.get_future().wait();
}

TEST(QuaroChatGlobalQueueTest, EveryTaskRunsOnceEvenBeyondThePoolSize) {
  constexpr int kTasks = static_cast<int>(QuaroChatGlobalQueue::kMaxWorkers) * 4;
  std::atomic<int> ran{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    QuaroChatGlobalQueue::async([&] {
      if (++ran == kTasks) all.set_value();
    });
  }
  QuaroChatGlobalQueue::async(nullptr);  // ignored
  all.get_future().wait();
  EXPECT_EQ(ran.load(), kTasks);
}

TEST(QuaroChatGlobalQueueTest, ShutdownRunsWhatItsTasksQueueAndLeavesNoWorker) {
  using quarochat::test::processThreadNames;
  QuaroChatGlobalQueue::shutdown();  // the workers earlier tests started
  const auto before = processThreadNames();
  std::atomic<bool> queuedLaterRan{false};
  QuaroChatGlobalQueue::async([&] {
    // By now the shutdown below is ending the workers: this task queues one more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QuaroChatGlobalQueue::async([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      queuedLaterRan = true;
    });
  });
  QuaroChatGlobalQueue::shutdown();
  EXPECT_TRUE(queuedLaterRan);
  EXPECT_EQ(quarochat::test::threadsOnceSettledAt(before), before);
}

}  // namespace
}  // namespace quaro
