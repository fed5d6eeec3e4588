/*
 * Exercises a timer that waits on a thread of its own and reports Elapsed or Cancelled to a
 * callback, covering one-shot and repeating runs, cancelling, rearming, destruction and a throwing
 * callback. A Recorder gathers the calls under a lock; tests block in await for expected calls, or
 * read calls() once cancel or reset has returned. Tests about ending a sleeping timer first use
 * XQTimerPeer to see it asleep, because a task stopped earlier may be dropped with no call.
 * Recorders are declared before their timers, so they are destroyed after them.
 */
#include "foundation/XQTimer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/TestLogCapture.h"

namespace tenvik {
namespace test {

// Reads the timer's private sleeper count under the semaphore's own lock, so a test can tell a
// started task from one already asleep.
class XQTimerPeer {
 public:
  // Whether the timer's task sleeps in its wait right now.
  static bool waiting(XQTimer& timer) {
    auto& semaphore = timer.mState->semaphore;
    std::lock_guard lock(semaphore.mLock);
    return semaphore.mSleepers > 0;
  }
  // Spins with no time limit, so call it only on a timer that will reach its wait; an idle one
  // would hang the test.
  static void awaitWaiting(XQTimer& timer) {
    while (!waiting(timer)) std::this_thread::yield();
  }
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every callback with its time and thread; tests await a number of calls.
class Recorder {
 public:
  struct Call {
    XQTimer::Result result;
    Clock::time_point at;
    std::thread::id thread;
  };

  // The returned callable keeps a pointer to this recorder, which must outlive it. extra runs
  // before the lock is taken: it may sleep or rearm the timer without blocking readers, and if it
  // throws the call goes unrecorded.
  XQTimer::Callback callback(std::function<void(XQTimer::Result)> extra = {}) {
    return [this, extra](XQTimer::Result result) {
      if (extra) extra(result);
      std::lock_guard lock(mLock);
      mCalls.push_back({result, Clock::now(), std::this_thread::get_id()});
      mChanged.notify_all();
    };
  }
  // Waits (at most 10 s) until |n| calls have come; returns the calls so far.
  std::vector<Call> await(size_t n) {
    std::unique_lock lock(mLock);
    // A timeout is not reported, so callers must check the size of what they get.
    mChanged.wait_for(lock, 10s, [&] { return mCalls.size() >= n; });
    return mCalls;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mLock);
    return mCalls;
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<Call> mCalls;
};

TEST(XQTimerTest, OneShotCallsBackElapsedOnceOnItsOwnThread) {
  Recorder recorder;
  // Taken before the timer exists, so start-up delay can only lengthen the measured time, not
  // break the 60 ms minimum.
  const auto started = Clock::now();
  XQTimer timer(60, recorder.callback(), false);
  const auto calls = recorder.await(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, XQTimer::Elapsed);
  EXPECT_GE(calls[0].at - started, 60ms);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  std::this_thread::sleep_for(120ms);  // no second call follows
  EXPECT_EQ(recorder.calls().size(), 1u);
  EXPECT_FALSE(timer.running());
}

TEST(XQTimerTest, RepeatingStartsNextPeriodAfterCallbackReturnsUntilCancelled) {
  Recorder recorder;
  XQTimer timer(30, recorder.callback([](XQTimer::Result) { std::this_thread::sleep_for(20ms); }), true);
  const auto calls = recorder.await(3);
  ASSERT_GE(calls.size(), 3u);
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].result, XQTimer::Elapsed);
    EXPECT_GE(calls[i].at - calls[i - 1].at, 50ms);  // 30 ms wait + 20 ms callback
  }
  timer.cancel();
  // Counted after cancel, which may itself add a Cancelled call.
  const size_t count = recorder.calls().size();
  EXPECT_FALSE(timer.running());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.calls().size(), count);
}

TEST(XQTimerTest, CancelDuringWaitCallsBackCancelledBeforeReturning) {
  Recorder recorder;
  XQTimer timer(10000, recorder.callback(), false);
  XQTimerPeer::awaitWaiting(timer);
  timer.cancel();
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, XQTimer::Cancelled);
  timer.cancel();  // idle: nothing more
  EXPECT_EQ(recorder.calls().size(), 1u);
}

TEST(XQTimerTest, IdleTimerStartsOnlyWithPositiveInterval) {
  Recorder recorder;
  XQTimer timer(-1, recorder.callback(), false);
  EXPECT_FALSE(timer.running());
  timer.cancel();
  timer.start(0, recorder.callback(), false);
  EXPECT_FALSE(timer.running());
  timer.start(20, recorder.callback(), false);
  EXPECT_TRUE(timer.running());
  const auto calls = recorder.await(1);
  // One call in total also shows that cancelling the idle timer and starting it with 0 called
  // nothing back.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, XQTimer::Elapsed);
}

TEST(XQTimerTest, StartWithZeroCancelsRunningTimerAndLeavesItIdle) {
  Recorder recorder;
  XQTimer timer(10000, recorder.callback(), false);
  XQTimerPeer::awaitWaiting(timer);
  timer.start(0, recorder.callback(), false);
  EXPECT_FALSE(timer.running());
  const auto calls = recorder.calls();
  // Both callbacks feed the same recorder, so a single Cancelled shows that the old one was told
  // and the new one was not called.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, XQTimer::Cancelled);
}

TEST(XQTimerTest, CallbackRearmsItsOwnTimer) {
  Recorder recorder;
  std::unique_ptr<XQTimer> timer;
  std::atomic<bool> rearmed{false};
  auto callback = recorder.callback([&](XQTimer::Result result) {
    if (result == XQTimer::Elapsed && !rearmed.exchange(true)) {
      timer->start(40, recorder.callback(), false);
    }
  });
  // Created idle first, so the pointer is set before a callback can use it to rearm.
  timer = std::make_unique<XQTimer>(-1, nullptr, false);
  timer->start(20, callback, false);
  const auto calls = recorder.await(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].result, XQTimer::Elapsed);
  // The first call is recorded after the rearming start returned, so the new 40 ms must count from
  // the callback's end.
  EXPECT_GE(calls[1].at - calls[0].at, 40ms);
}

TEST(XQTimerTest, CancelReachesTimerRearmedFromCallback) {
  Recorder recorder;
  std::unique_ptr<XQTimer> timer;
  std::atomic<bool> rearmed{false};
  auto callback = recorder.callback([&](XQTimer::Result) {
    if (!rearmed.exchange(true)) timer->start(10000, recorder.callback(), false);
  });
  timer = std::make_unique<XQTimer>(-1, nullptr, false);
  timer->start(20, callback, false);
  recorder.await(1);
  // The first call is recorded after its start(10000), so the sleep seen here is the second wait,
  // not the first.
  XQTimerPeer::awaitWaiting(*timer);
  timer->cancel();
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, XQTimer::Elapsed);
  EXPECT_EQ(calls[1].result, XQTimer::Cancelled);
}

TEST(XQTimerTest, CancelRightAfterStartStopsTaskThatHasNotBegunToWait) {
  for (int i = 0; i < 50; ++i) {
    Recorder recorder;
    XQTimer timer(10000, recorder.callback(), false);
    timer.cancel();
    // Dropped before it began (no call) or ended without waiting (one Cancelled), never later.
    const auto calls = recorder.calls();
    ASSERT_LE(calls.size(), 1u);
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].result, XQTimer::Cancelled);
    }
  }
}

// The same on one timer armed again and again, whose wait object has already ended waits.
TEST(XQTimerTest, CancelRightAfterARestartStopsTaskThatHasNotBegunToWait) {
  Recorder recorder;
  XQTimer timer(-1, nullptr, false);
  for (int i = 0; i < 50; ++i) {
    timer.start(10000, recorder.callback(), false);
    timer.cancel();
  }
  // The number of calls depends on how far each task got before its cancel, so just the results
  // are checked.
  for (const auto& call : recorder.calls()) EXPECT_EQ(call.result, XQTimer::Cancelled);
  EXPECT_FALSE(timer.running());
}

TEST(XQTimerTest, DestroyingWaitingTimerCallsBackCancelledFirst) {
  Recorder recorder;
  auto timer = std::make_unique<XQTimer>(10000, recorder.callback(), false);
  XQTimerPeer::awaitWaiting(*timer);
  timer.reset();
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, XQTimer::Cancelled);
}

TEST(XQTimerTest, TimerDestroyedFromItsOwnCallbackEndsCleanly) {
  Recorder recorder;
  XQTimer* timer = nullptr;
  timer = new XQTimer(-1, nullptr, false);
  // The callback deletes the timer and then still locks and records, so the callable must survive
  // the timer's destruction.
  timer->start(10, recorder.callback([&](XQTimer::Result) { delete timer; }), false);
  EXPECT_EQ(recorder.await(1).size(), 1u);
}

TEST(XQTimerTest, ThrowingCallbackIsLoggedAndDoesNotStopRepeatingTimer) {
  TestLogCapture log;
  Recorder recorder;
  std::atomic<int> calls{0};
  XQTimer timer(10, recorder.callback([&](XQTimer::Result) {
    if (++calls == 1) throw std::runtime_error("first call fails");
  }), true);
  // The first call threw before the recorder saw it; later ones still arrive (a loaded machine may
  // have run a third by the time the second is seen).
  EXPECT_GE(recorder.await(2).size(), 2u);
  timer.cancel();
  EXPECT_NE(log.text().find("XQTimer callback threw: first call fails"), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace tenvik
