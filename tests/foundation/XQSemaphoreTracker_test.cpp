/*
 * Drives the keyed wait and wake-up tracker with real threads and checks the status, code and text
 * each wait returns, and whether its key stays registered afterwards. A wait registers its key,
 * may run a start step, sleeps, and takes its registration away on returning. Most tests therefore
 * hold back the notify, cancel or filter until registration is certain, either by polling the
 * tracker or by registering through the peer. The last tests use the semaphore directly to check
 * which wake-ups are held and how a thread can refuse waits without a limit.
 */
#include "foundation/XQSemaphoreTracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tenvik {
namespace test {

// Splits a wait into its two halves, registering and sleeping, so that a test can place a notify
// exactly between them without relying on thread timing.
class XQSemaphoreTrackerPeer {
 public:
  static XQSemaphoreTracker::Registration registerKey(XQSemaphoreTracker& tracker, const std::string& key) {
    return tracker.registerKey(key);
  }
  // Expects a registration made by registerKey for the same tracker and key. A timeout of 0ms
  // means no limit, not an immediate return.
  static int waitRegistered(XQSemaphoreTracker& tracker, const std::string& key,
                            const XQSemaphoreTracker::Registration& registration, int& code,
                            std::string& message, std::chrono::milliseconds timeout) {
    return tracker.waitRegistered(key, registration, &code, &message, timeout);
  }
  // How many waits are registered on |key| and have not returned.
  static int waitsOn(XQSemaphoreTracker& tracker, const std::string& key) {
    int waits = 0;
    // Finding the entry and reading its count happen in one locked step, so a wait that returns
    // meanwhile cannot remove the entry in between. A key without an entry leaves the count at 0.
    tracker.mSemaphores.runLocked([&] {
      const auto found = tracker.mSemaphores.find(key);
      if (found != tracker.mSemaphores.end()) waits = found->second->mRegisteredWaits;
    });
    return waits;
  }
};

namespace {

using namespace std::chrono_literals;
// Long but finite, unlike 0ms, so a lost wake-up shows as a failed check after 30 seconds and not
// as a test that hangs.
constexpr auto kLong = 30s;  // a wait that only a wake-up ends in a passing run

struct Outcome {
  int status = -1;
  int code = 0;
  std::string message;
};

// Each test gets its own tracker. Futures from std::async block in their destructor until the
// thread ends, so the waits started by a test are over before the fixture destroys the tracker
// they use.
class XQSemaphoreTrackerTest : public ::testing::Test {
 protected:
  // Starts a wait on |key| on another thread.
  std::future<Outcome> waitAsync(const std::string& key, std::chrono::milliseconds timeout = kLong) {
    // The key is captured by value because callers pass literals, whose temporary string dies at
    // the end of the calling statement. With std::launch::async the wait runs at once; a deferred
    // one would register only inside get(), after the notify.
    return std::async(std::launch::async, [this, key, timeout] {
      Outcome o;
      o.status = tracker.wait(key, o.code, o.message, timeout);
      return o;
    });
  }
  // Returns once |n| keys are registered: each waiter has registered its key, after which a
  // wake-up reaches it whether or not it already sleeps.
  void awaitRegistered(size_t n) {
    while (tracker.count() < n) std::this_thread::yield();
  }

  XQSemaphoreTracker tracker;
};

TEST_F(XQSemaphoreTrackerTest, WakeUpBeforeWaiterSleepsIsNotLost) {
  const auto registration = XQSemaphoreTrackerPeer::registerKey(tracker, "msg-1");
  // Returns true although no thread sleeps yet: a registered key is enough for a wake-up to be
  // delivered.
  EXPECT_TRUE(tracker.notify("msg-1", 7, "ack"));
  Outcome o;
  const auto started = std::chrono::steady_clock::now();
  o.status = XQSemaphoreTrackerPeer::waitRegistered(tracker, "msg-1", registration, o.code, o.message, kLong);
  // Far above what a held wake-up needs and far below the 30 seconds of kLong, so it tells a
  // wake-up from a wait that ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(o.status, XQSemaphoreTracker::kNotified);
  EXPECT_EQ(o.code, 7);
  EXPECT_EQ(o.message, "ack");
  EXPECT_FALSE(tracker.isWaiting("msg-1"));
}

TEST_F(XQSemaphoreTrackerTest, OlderWaitReturningLateLeavesANewerWaitOnTheKeyRegistered) {
  // Two waits share the key's entry; the notify wakes both and the first returns.
  const auto older = XQSemaphoreTrackerPeer::registerKey(tracker, "req");
  // The registered waits on the key go from 2 to 1 when the older one returns and back to 2 when
  // the newer one registers, which is what the polling loop looks for. Holding this registration
  // back on the test's own thread makes the late return happen at a fixed point.
  const auto late = XQSemaphoreTrackerPeer::registerKey(tracker, "req");
  ASSERT_TRUE(tracker.notify("req", 1));
  Outcome first;
  first.status = XQSemaphoreTrackerPeer::waitRegistered(tracker, "req", older, first.code, first.message, kLong);
  ASSERT_EQ(first.status, XQSemaphoreTracker::kNotified);
  ASSERT_TRUE(tracker.isWaiting("req")) << "the second woken wait has not returned yet";
  // A newer wait registers on the key before the second woken wait gets to return.
  auto newer = waitAsync("req");
  while (XQSemaphoreTrackerPeer::waitsOn(tracker, "req") < 2) std::this_thread::yield();
  Outcome second;
  second.status = XQSemaphoreTrackerPeer::waitRegistered(tracker, "req", late, second.code, second.message, kLong);
  EXPECT_EQ(second.status, XQSemaphoreTracker::kNotified);
  // The late return left the newer wait's entry, so its wake-up is not lost.
  EXPECT_TRUE(tracker.isWaiting("req"));
  // Code 2 in the result, not 1, shows that the newer wait was ended by this notify and not by the
  // one sent before it registered.
  EXPECT_TRUE(tracker.notify("req", 2, "again"));
  const Outcome o = newer.get();
  EXPECT_EQ(o.status, XQSemaphoreTracker::kNotified);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.message, "again");
}

// The start step runs after the key is registered and before the sleep. A caller that sends its
// request there cannot miss a reply that arrives at once.
TEST_F(XQSemaphoreTrackerTest, WakeUpFromTheStartStepCountsBeforeTheWaiterSleeps) {
  int code = -1;
  bool registeredDuringStart = false;
  const int status = tracker.wait("conf", code, kLong, [&] {
    registeredDuringStart = tracker.isWaiting("conf");
    tracker.notify("conf", 1);
  });
  EXPECT_TRUE(registeredDuringStart);
  EXPECT_EQ(status, XQSemaphoreTracker::kNotified);
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(tracker.isWaiting("conf"));
}

TEST_F(XQSemaphoreTrackerTest, OfManyLoneWaitsBegunAtOnceOneWaitsAndTheOthersAreBusy) {
  constexpr int kThreads = 8;
  // Repeats the race, since a single round might happen to run the threads one after another.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> go{false};
    std::atomic<int> started{0};
    // Declared after the two atomics so that it is destroyed first: its futures join the threads,
    // which still refer to them if an assertion leaves the round early.
    std::vector<std::future<int>> waits;
    for (int i = 0; i < kThreads; ++i) {
      waits.push_back(std::async(std::launch::async, [&] {
        while (!go) std::this_thread::yield();
        int code = 0;
        // The start step runs only for the wait that gets the key, so the counter must end at 1 of
        // 8.
        const int status = tracker.waitAlone("join", code, kLong, [&] { ++started; });
        // Folds both results into one number: 7 for the woken wait, the bare status for the
        // others.
        return status == XQSemaphoreTracker::kNotified ? code : status;
      }));
    }
    go = true;
    // Every wait but the one that began first returns at once; the key wakes that one.
    const auto returned = [&] {
      int ready = 0;
      // A zero wait only polls. The future keeps its result, which get() may take just once later
      // on.
      for (auto& wait : waits) ready += wait.wait_for(0s) == std::future_status::ready ? 1 : 0;
      return ready;
    };
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (returned() < kThreads - 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(returned(), kThreads - 1) << "the waits that came second did not return";
    // Sent only after the other seven have returned. Any earlier, a thread that was slow to start
    // could find the key free again and begin a wait of its own.
    EXPECT_TRUE(tracker.notify("join", 7));
    int statusBusy = 0;
    int woken = 0;
    for (auto& wait : waits) {
      const int result = wait.get();
      statusBusy += result == XQSemaphoreTracker::kBusy ? 1 : 0;
      woken += result == 7 ? 1 : 0;
    }
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(statusBusy, kThreads - 1);
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(tracker.isWaiting("join"));
  }
}

TEST_F(XQSemaphoreTrackerTest, NotifyHandsOverCodeAndTextAndUnregistersKey) {
  auto waiter = waitAsync("user");
  // Without this the notify could run before the key exists, return false and leave the waiter to
  // time out.
  awaitRegistered(1);
  EXPECT_TRUE(tracker.isWaiting("user"));
  EXPECT_TRUE(tracker.notify("user", 5, "done"));
  const Outcome o = waiter.get();
  EXPECT_EQ(o.status, XQSemaphoreTracker::kNotified);
  EXPECT_EQ(o.code, 5);
  EXPECT_EQ(o.message, "done");
  EXPECT_FALSE(tracker.isWaiting("user"));
  EXPECT_EQ(tracker.count(), 0u);
}

TEST_F(XQSemaphoreTrackerTest, UnknownKeyIsNeitherNotifiedNorCancelled) {
  EXPECT_FALSE(tracker.notify("nobody", 1, "x"));
  EXPECT_FALSE(tracker.cancel("nobody"));
  EXPECT_FALSE(tracker.isWaiting("nobody"));
  EXPECT_EQ(tracker.count(), 0u);
  // A key notified before anyone waits on it does not end a later wait.
  int code = 0;
  EXPECT_EQ(tracker.wait("nobody", code, 20ms), XQSemaphoreTracker::kTimedOut);
}

TEST_F(XQSemaphoreTrackerTest, TimeOutReturnsOneWithEmptyResult) {
  const auto started = std::chrono::steady_clock::now();
  Outcome o;
  o.status = tracker.wait("slow", o.code, o.message, 50ms);
  // Only the lower bound is checked, as a loaded machine may wake the thread much later.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_EQ(o.status, XQSemaphoreTracker::kTimedOut);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.message, "");
  EXPECT_EQ(tracker.count(), 0u);
}

TEST_F(XQSemaphoreTrackerTest, CancelAndRemoveAllEndWaitsWithTheirCode) {
  auto login = waitAsync("login");
  awaitRegistered(1);
  EXPECT_TRUE(tracker.cancel("login", 300));
  Outcome o = login.get();
  EXPECT_EQ(o.status, XQSemaphoreTracker::kCancelled);
  EXPECT_EQ(o.code, 300);

  std::vector<std::future<Outcome>> waiters;
  for (const char* key : {"a", "b", "c"}) waiters.push_back(waitAsync(key));
  // The login wait has returned and taken its key with it, so a count of 3 means a, b and c.
  awaitRegistered(3);
  tracker.removeAll(-3);
  for (auto& waiter : waiters) {
    o = waiter.get();
    EXPECT_EQ(o.status, XQSemaphoreTracker::kCancelled);
    EXPECT_EQ(o.code, -3);
  }
  EXPECT_EQ(tracker.count(), 0u);
}

TEST_F(XQSemaphoreTrackerTest, FilterWakesKeysFoundInText) {
  auto abc = waitAsync("abc");
  auto n123 = waitAsync("123");
  auto abd = waitAsync("abd");
  awaitRegistered(3);
  EXPECT_FALSE(tracker.filter("zzz"));
  auto empty = waitAsync("");
  awaitRegistered(4);
  // A key is woken when it occurs anywhere in the text: abc123 contains abc and 123 but not abd,
  // whose wait goes on until it is cancelled.
  EXPECT_TRUE(tracker.filter("abc123"));
  EXPECT_EQ(abc.get().status, XQSemaphoreTracker::kNotified);
  EXPECT_EQ(n123.get().status, XQSemaphoreTracker::kNotified);
  EXPECT_EQ(empty.get().status, XQSemaphoreTracker::kNotified);
  EXPECT_TRUE(tracker.isWaiting("abd"));
  tracker.cancel("abd");
  EXPECT_EQ(abd.get().status, XQSemaphoreTracker::kCancelled);
}

TEST_F(XQSemaphoreTrackerTest, OneNotifyWakesEveryWaiterOfKeyAndZeroTimeoutWaitsForIt) {
  std::atomic<int> started{0};
  auto waitShared = [&] {
    return std::async(std::launch::async, [&] {
      auto registration = XQSemaphoreTrackerPeer::registerKey(tracker, "shared");
      // Counted after registering, so once it reads 2 the notify reaches both waits even if
      // neither sleeps yet. The tracker's own count cannot serve here: it counts keys, and both
      // waits share one.
      ++started;
      Outcome o;
      o.status = XQSemaphoreTrackerPeer::waitRegistered(tracker, "shared", registration, o.code,
                                                         o.message, 0ms);
      return o;
    });
  };
  auto first = waitShared();
  auto second = waitShared();
  while (started < 2) std::this_thread::yield();
  EXPECT_TRUE(tracker.notify("shared", 9));
  EXPECT_EQ(first.get().code, 9);
  const Outcome o = second.get();
  EXPECT_EQ(o.status, XQSemaphoreTracker::kNotified);
  EXPECT_EQ(o.code, 9);
}

// A wait sharing a key outlives the one that timed out first: the key stays registered, and the
// answer that comes later still reaches it.
TEST_F(XQSemaphoreTrackerTest, AWaitThatTimesOutFirstLeavesTheOtherWaitOnTheKeyReachable) {
  // Registered before the short wait begins, so that one joins an entry already in use and its
  // time-out gives up only its own share.
  auto registration = XQSemaphoreTrackerPeer::registerKey(tracker, "shared");
  auto longer = std::async(std::launch::async, [&] {
    Outcome o;
    o.status = XQSemaphoreTrackerPeer::waitRegistered(tracker, "shared", registration, o.code, o.message, kLong);
    return o;
  });
  EXPECT_EQ(tracker.wait("shared", 20ms), XQSemaphoreTracker::kTimedOut);
  EXPECT_TRUE(tracker.notify("shared", 7));
  const Outcome o = longer.get();
  EXPECT_EQ(o.status, XQSemaphoreTracker::kNotified);
  EXPECT_EQ(o.code, 7);
  EXPECT_FALSE(tracker.notify("shared")) << "the last wait took the entry with it";
}

// A wake-up before the first wait is held for it; once a wait has begun, a wake-up that finds
// nobody sleeping is not kept for the next wait, which times out with the code it stored.
TEST(XQSemaphoreTest, OnlyAWakeUpBeforeTheFirstWaitIsHeldForTheNextWait) {
  XQSemaphoreTracker::XQSemaphore semaphore;
  semaphore.cancel(4);
  int code = 0;
  EXPECT_EQ(semaphore.wait(code, kLong), XQSemaphoreTracker::kCancelled);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(semaphore.wait(10ms), XQSemaphoreTracker::kTimedOut);  // consumed
  // The order matters: notify stores code 6 and the text, then cancel replaces the code with 7 and
  // leaves the text, so both passes read the same message.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    if (cancel) {
      semaphore.cancel(7);
    } else {
      semaphore.notify(6, "late");
    }
    std::string message;
    EXPECT_EQ(semaphore.wait(code, message, 10ms), XQSemaphoreTracker::kTimedOut);
    EXPECT_EQ(code, cancel ? 7 : 6);
    EXPECT_EQ(message, "late");
  }
}

TEST(XQSemaphoreTest, ThreadThatRefusesUnboundedWaitsEndsThemAtOnceButTakesHeldWakeUpsAndBoundedWaits) {
  // The refusal belongs to the calling thread, so it is set on a thread of its own; the last check
  // confirms that the test's thread is unaffected.
  auto outcome = std::async(std::launch::async, [] {
    XQSemaphoreTracker::refuseUnboundedWaitsOnThisThread();
    XQSemaphoreTracker::XQSemaphore semaphore;
    std::vector<int> statuses;
    statuses.push_back(semaphore.wait(0ms));  // would sleep for ever: refused
    int code = 0;
    statuses.push_back(semaphore.waitNext(code, 0ms, [&] { semaphore.notify(3); }));  // woken by its start
    statuses.push_back(code);
    // A new semaphore is needed because the first has already been waited on and would no longer
    // hold a wake-up that comes between waits.
    XQSemaphoreTracker::XQSemaphore fresh;
    fresh.cancel(5);
    statuses.push_back(fresh.wait(code, 0ms));  // a held wake-up is still taken
    statuses.push_back(code);
    statuses.push_back(semaphore.wait(10ms));  // a bounded wait still waits its time
    XQSemaphoreTracker tracker;
    // Waits made through a tracker obey the refusal too, and report it as a time-out.
    statuses.push_back(tracker.wait("key", 0ms));
    return statuses;
  });
  ASSERT_EQ(outcome.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(outcome.get(), (std::vector<int>{XQSemaphoreTracker::kTimedOut, XQSemaphoreTracker::kNotified, 3,
                                             XQSemaphoreTracker::kCancelled, 5, XQSemaphoreTracker::kTimedOut,
                                             XQSemaphoreTracker::kTimedOut}));
  EXPECT_FALSE(XQSemaphoreTracker::unboundedWaitsRefusedOnThisThread());
}

}  // namespace
}  // namespace test
}  // namespace tenvik
