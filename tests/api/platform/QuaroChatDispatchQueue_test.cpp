#include "api/platform/QuaroChatDispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace quaro {
namespace {

using namespace std::chrono_literals;

// A delay or interval beyond the clock's range means "not in this process's life": the timer
// never comes due, and the queue's other timers keep their turns. A due time that wrapped into
// the past would make the far timer the earliest for ever, firing without pause.
TEST(QuaroChatDispatchQueueTest, ADueTimeBeyondTheClocksRangeNeverComesAndLeavesTheOtherTimers) {
  struct Case {
    const char* what;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds interval;
    int firings;  // of the far timer, once the near one has run
  };
  constexpr auto kMax = std::chrono::milliseconds::max();
  const Case cases[] = {
      {"first firing centuries ahead", std::chrono::milliseconds(100'000'000'000'000'000LL), 1ms, 0},
      {"first firing at the end of the range", kMax, kMax, 0},
      {"a first firing now, then every few centuries", 0ms, std::chrono::milliseconds(100'000'000'000'000'000LL), 1},
      {"a first firing now, then at the end of the range", 0ms, kMax, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto queue = std::make_shared<QuaroChatDispatchQueue>("com.quarochat.test.far");
    auto far = std::make_shared<std::atomic<int>>(0);
    queue->scheduleTimer(c.delay, c.interval, [far] { ++*far; });
    auto ran = std::make_shared<std::promise<void>>();
    auto near = ran->get_future();
    queue->scheduleTimer(20ms, 0ms, [ran] { ran->set_value(); });
    ASSERT_EQ(near.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(far->load(), c.firings);
    queue->close();
  }
}

}  // namespace
}  // namespace quaro
