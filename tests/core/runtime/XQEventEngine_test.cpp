// The runtime's event loop: tasks from any thread run in order on "ap" and are released unrun
// when the loop cannot run them; timers, UDP sockets and TCP connections against real loopback
// peers.
#include "src/runtime/XQEventEngine.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/runtime/EventEngineLoop.h"
#include "tests/support/TcpEchoServer.h"

namespace tenvik::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// True when |future| is ready because its promise was destroyed unfulfilled.
bool releasedUnrun(std::future<void>& future) {
  // The zero wait only polls. A task that is still queued keeps its promise alive, so the answer
  // is false at once instead of a block in get().
  if (future.wait_for(0s) != std::future_status::ready) return false;
  try {
    // get() uses up the future, so each future can be put to this check once. A task that ran
    // makes get() return normally, which leads to the false at the end.
    future.get();
  } catch (const std::future_error& error) {
    return error.code() == std::future_errc::broken_promise;
  }
  return false;
}

// A task whose promise is kept only if it runs; |ran| tells whether it did.
std::function<void()> promiseTask(std::future<void>& future, std::shared_ptr<bool> ran) {
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer. When the last copy of the task goes without having run, the promise goes with it and
  // the future turns ready with broken_promise.
  auto promise = std::make_shared<std::promise<void>>();
  future = promise->get_future();
  return [promise, ran] {
    *ran = true;
    // Kept after the flag is written, so a thread that has seen the future ready also sees the
    // flag as true.
    promise->set_value();
  };
}

// Moments at which something fired, awaitable from the test thread.
class FireLog {
 public:
  void fire() {
    std::lock_guard<std::mutex> guard(lock_);
    times_.push_back(Clock::now());
    changed_.notify_all();
  }
  // |count| is the total since the log was made, not the firings since this call: after one
  // firing, waitFor(2) waits for one more. Returns false if the total is not reached within
  // |timeout|.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return times_.size() >= count; });
  }
  // Hands out a copy, so the caller can go through it while the loop thread may still be adding to
  // the log.
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> guard(lock_);
    return times_;
  }
  size_t count() { return times().size(); }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

// Waits on the loop for |ms| milliseconds (a one-shot timer of the loop itself), so that whatever
// was due within that time has fired when it returns.
void letLoopRun(EventEngineLoop& loop, uint32_t ms) {
  // The timer's callback holds a reference to this local, so the timer has to be gone before the
  // function returns.
  FireLog probe;
  std::unique_ptr<event_timer> timer =
      loop.call([&] { return loop.engine()->create_timer([&] { probe.fire(); }, ms, false); });
  ASSERT_TRUE(probe.waitFor(1));
  // Timers are made, changed and destroyed in loop calls throughout these tests, so none of that
  // runs alongside a callback on the loop thread.
  loop.call([&] { timer.reset(); });
}

TEST(XQEventEngineTest, RunsTheTasksOfEveryThreadOnTheLoopThreadInTheOrderEachPostedThem) {
  EventEngineLoop loop;
  constexpr int kThreads = 4;
  constexpr int kTasks = 300;
  std::vector<std::vector<int>> seen(kThreads);  // written on the loop thread only
  std::vector<std::thread::id> runners;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    // |t| is copied because the loop variable moves on while the thread runs; the rest is shared
    // by reference and outlives the join below.
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        loop.engine()->addTask([&seen, &runners, t, i] {
          seen[t].push_back(i);
          runners.push_back(std::this_thread::get_id());
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // Besides fetching the name, this call is the barrier of the test: it is posted after all 4 *
  // 300 tasks, so once it has returned the vectors are complete and can be read here without a
  // lock.
  std::string name = loop.call([] {
    // Sixteen bytes is the longest thread name on Linux, its terminating zero included.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    return std::string(buffer);
  });
  EXPECT_EQ(name, "ap");
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kTasks));
    // Only the order within one poster is fixed; how the tasks of different posters interleave is
    // left open.
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[t][i], i);
  }
  for (const auto& runner : runners) EXPECT_EQ(runner, loop.threadId());
}

TEST(XQEventEngineTest, TasksPostedBeforeTheLoopRunsWaitAndATaskPostedByATaskRunsAfterEarlierOnes) {
  // Not started yet, so "a" and "b" are both in the queue before anything runs.
  EventEngineLoop loop(false);
  std::vector<std::string> order;
  std::promise<void> last;
  loop.engine()->addTask([&] {
    order.push_back("a");
    // Posted while "a" runs, when "b" is already queued, so "c" lands behind it and the order is
    // a, b, c.
    loop.engine()->addTask([&] {
      order.push_back("c");
      last.set_value();
    });
  });
  loop.engine()->addTask([&] { order.push_back("b"); });
  loop.start();
  // "c" is the last task to write |order|, and its promise is kept after that write, so the vector
  // can be read here without a lock.
  last.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

// One way of bringing an engine into a state, used by both parameterized suites below. |name|
// becomes part of the test's name, so it has to be unique within its suite and made of letters,
// digits or underscores.
struct RefusedCase {
  const char* name;
  // Brings the engine of |loop| into the state under test.
  std::function<void(EventEngineLoop& loop)> prepare;
};

class XQEventEngineRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Whoever waits on something a refused task holds is released at once instead of waiting forever.
TEST_P(XQEventEngineRefusedTest, ATaskTheLoopCannotRunIsReleasedAtOnceAndNeverRuns) {
  EventEngineLoop loop;
  GetParam().prepare(loop);
  std::future<void> future;
  auto ran = std::make_shared<bool>(false);
  loop.engine()->addTask(promiseTask(future, ran));
  // Polled without any wait, so the task must already have been destroyed when addTask returned.
  EXPECT_TRUE(releasedUnrun(future));
  // The flag is read only after the stop, so that a task run late would still be noticed.
  loop.stop();
  EXPECT_FALSE(*ran);
}

INSTANTIATE_TEST_SUITE_P(
    States, XQEventEngineRefusedTest,
    ::testing::Values(RefusedCase{"AfterUnregister",
                                  [](EventEngineLoop& loop) { loop.engine()->unregisterTaskQueue(); }}),
    [](const auto& info) { return std::string(info.param.name); });

class XQEventEngineStoppedTest : public ::testing::TestWithParam<RefusedCase> {};

// A loop that ended while its queue is still registered keeps what is posted to it: the task
// waits in the queue, runs when the loop runs again, and is released unrun by the unregistering.
TEST_P(XQEventEngineStoppedTest, ATaskPostedAfterTheLoopEndedWaitsForTheLoopToRunAgain) {
  // Each round builds its own loop, because a waiting task can have only one of the two endings:
  // run by a restarted loop or released by the unregistering.
  for (const bool runAgain : {true, false}) {
    SCOPED_TRACE(runAgain);
    EventEngineLoop loop;
    GetParam().prepare(loop);
    std::future<void> future;
    auto ran = std::make_shared<bool>(false);
    loop.engine()->addTask(promiseTask(future, ran));
    // A time-out here means that the promise is still alive, so the task has neither run nor been
    // released.
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    if (runAgain) {
      loop.start();
      EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
      // A broken promise makes the future ready too, so only the flag proves that the task ran.
      EXPECT_TRUE(*ran);
      loop.stop();
    } else {
      loop.engine()->unregisterTaskQueue();
      EXPECT_TRUE(releasedUnrun(future));
      EXPECT_FALSE(*ran);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, XQEventEngineStoppedTest,
    ::testing::Values(RefusedCase{"AfterTheLoopStopped",
                                  [](EventEngineLoop& loop) {
                                    // Stopped from the test thread here, while the other case
                                    // breaks the loop from a task on the loop itself. Both join,
                                    // so the loop has ended for certain before the test posts its
                                    // task.
                                    loop.engine()->stop(nullptr);
                                    loop.join();
                                  }},
                      RefusedCase{"AfterALoopBreak",
                                  [](EventEngineLoop& loop) {
                                    loop.call([&] { loop.engine()->break_loop(); });
                                    loop.join();
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XQEventEngineTest, ATaskPostedBeforeAnyQueueIsReleasedAtOnce) {
  XQEventEngine engine;
  std::future<void> future;
  auto ran = std::make_shared<bool>(false);
  // No registerTaskQueue came before this, so there is no queue to hold the task and it is dropped
  // inside the call.
  engine.addTask(promiseTask(future, ran));
  EXPECT_TRUE(releasedUnrun(future));
  EXPECT_FALSE(*ran);
}

TEST(XQEventEngineTest, ATaskThatUnregistersTheQueueEndsTheDrainAndReleasesTheTasksBehindIt) {
  // Started only after both posts. On a running loop the first task could unregister the queue
  // before the second was posted, and the second would then be refused rather than released from
  // the queue.
  EventEngineLoop loop(false);
  bool firstRan = false;
  loop.engine()->addTask([&] {
    firstRan = true;
    loop.engine()->unregisterTaskQueue();
  });
  std::future<void> behind;
  auto ran = std::make_shared<bool>(false);
  loop.engine()->addTask(promiseTask(behind, ran));
  loop.start();
  // wait() returns for a broken promise without throwing and leaves the future usable, so
  // releasedUnrun can still take the error out of it.
  behind.wait();
  EXPECT_TRUE(releasedUnrun(behind));
  loop.stop();
  EXPECT_TRUE(firstRan);
  EXPECT_FALSE(*ran);
}

TEST(XQEventEngineTest, DestroyingAnEngineReleasesTheTasksStillQueued) {
  std::future<void> future;
  auto ran = std::make_shared<bool>(false);
  {
    XQEventEngine engine;
    engine.registerTaskQueue();
    engine.addTask(promiseTask(future, ran));
    // The task is held in the queue; nothing runs this engine's loop, so only the destructor at
    // the end of the scope can let it go.
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  }
  EXPECT_TRUE(releasedUnrun(future));
  EXPECT_FALSE(*ran);
}

// Collects what libevent itself logs (its debug lines included) while it lives, from any thread.
class LibeventLogCapture {
 public:
  LibeventLogCapture() {
    // libevent's log callback is a plain function pointer without a user argument, so the lambda
    // captures nothing and the lines live in static storage. The callback is set for the whole
    // process, so only one capture should live at a time.
    event_set_log_callback([](int, const char* message) {
      std::lock_guard<std::mutex> guard(mutex());
      captured().emplace_back(message);
    });
    event_enable_debug_logging(EVENT_DBG_ALL);
  }
  ~LibeventLogCapture() {
    // Debug output is switched off before the callback is removed; in the other order, debug lines
    // in between would go to libevent's default log on stderr.
    event_enable_debug_logging(EVENT_DBG_NONE);
    event_set_log_callback(nullptr);
    std::lock_guard<std::mutex> guard(mutex());
    // The storage outlives the object, so it is emptied for the next capture.
    captured().clear();
  }
  static std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(mutex());
    return captured();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& captured() {
    static std::vector<std::string> lines;
    return lines;
  }
};

TEST(XQEventEngineTest, TasksStillQueuedReleaseTheirLoopObjectsBeforeTheLoopIsFreed) {
  // Made before the engine and destroyed after it, so that it also hears what libevent logs while
  // the loop is being freed.
  LibeventLogCapture log;
  {
    XQEventEngine engine;
    engine.registerTaskQueue();
    // A queued task that holds a running timer of the loop: releasing it removes the timer from
    // the loop, which must still exist then.
    std::shared_ptr<event_timer> timer = engine.create_timer([] {}, 60000, false);
    ASSERT_NE(timer, nullptr);
    engine.addTask([timer] {});
    // Leaves the queued task as the only owner, so the timer dies exactly when the engine drops
    // that task. With 60 seconds to go it is still armed then.
    timer.reset();
  }
  for (const std::string& line : LibeventLogCapture::lines()) {
    // libevent writes this text as a debug line when a base is freed with events still in it,
    // which is why the capture turns debug logging on.
    EXPECT_EQ(line.find("still set in base"), std::string::npos) << line;
  }
}

// ---- Timers ----------------------------------------------------------------------------------

TEST(XQEventEngineTimerTest, ARepeatingTimerFiresEveryIntervalUntilStopped) {
  EventEngineLoop loop;
  FireLog fires;
  constexpr uint32_t kInterval = 40;
  // Read before the timer exists, so the lower bounds checked below hold however long the creation
  // takes.
  const Clock::time_point start = Clock::now();
  std::unique_ptr<event_timer> timer =
      loop.call([&] { return loop.engine()->create_timer([&] { fires.fire(); }, kInterval, true); });
  ASSERT_TRUE(fires.waitFor(3));
  loop.call([&] { timer->Stop(); });
  // Stop ran on the loop thread, so no firing was under way at that moment and this count has to
  // be final.
  const size_t firedBeforeStop = fires.count();
  // 160 ms, enough for several more firings if the timer were still armed.
  letLoopRun(loop, 4 * kInterval);
  const std::vector<Clock::time_point> times = fires.times();
  EXPECT_EQ(times.size(), firedBeforeStop);
  for (size_t i = 0; i < times.size(); ++i) {
    // Only a lower bound is checked, since a busy machine may fire late: the first firing comes no
    // sooner than 40 ms after the start, the third no sooner than 120 ms.
    EXPECT_GE(times[i] - start, std::chrono::milliseconds(kInterval * (i + 1))) << "firing " << i;
  }
  loop.call([&] { timer.reset(); });
}

TEST(XQEventEngineTimerTest, UpdateIntervalRestartsTheCountDownWithTheNewInterval) {
  EventEngineLoop loop;
  FireLog fires;
  // 60 seconds is well beyond the 10 seconds waitFor allows, so a firing seen in time can only
  // come from the new interval.
  std::unique_ptr<event_timer> timer =
      loop.call([&] { return loop.engine()->create_timer([&] { fires.fire(); }, 60000, false); });
  // Taken before the update: the loop counts the new interval from its cached time of the
  // iteration that runs the update, which may lie just before a clock read inside it.
  const Clock::time_point updated = Clock::now();
  loop.call([&] { timer->UpdateInterval(50); });
  ASSERT_TRUE(fires.waitFor(1));
  EXPECT_GE(fires.times()[0] - updated, 50ms);
  loop.call([&] { timer.reset(); });
}

TEST(XQEventEngineTimerTest, StartOnAnArmedTimerRestartsItsCountDownAndItStillFiresOnce) {
  EventEngineLoop loop;
  FireLog fires;
  Clock::time_point restarted;
  std::unique_ptr<event_timer> timer;
  std::unique_ptr<event_timer> restarter;
  loop.call([&] {
    timer = loop.engine()->create_timer([&] { fires.fire(); }, 200, false);
    // Fires at about 100 ms, halfway through the other timer's 200 ms, which moves that firing
    // from about 200 ms to about 300 ms. Without the restart the difference checked below would be
    // about 100 ms.
    restarter = loop.engine()->create_timer(
        [&] {
          restarted = Clock::now();
          timer->Start();
        },
        100, false);
  });
  ASSERT_TRUE(fires.waitFor(1));
  // Twice the interval, so a second firing left over from the first count-down would show up in
  // the log.
  letLoopRun(loop, 400);
  const std::vector<Clock::time_point> times = fires.times();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - restarted, 200ms);
  loop.call([&] {
    timer.reset();
    restarter.reset();
  });
}

TEST(XQEventEngineTimerTest, AOneShotTimerFiresOnceAndAgainWhenStartedAgain) {
  EventEngineLoop loop;
  FireLog fires;
  std::unique_ptr<event_timer> timer =
      loop.call([&] { return loop.engine()->create_timer([&] { fires.fire(); }, 20, false); });
  ASSERT_TRUE(fires.waitFor(1));
  // Five times the interval, long enough for a timer that wrongly repeats to give itself away.
  letLoopRun(loop, 100);
  EXPECT_EQ(fires.count(), 1u);
  loop.call([&] { timer->Start(); });
  // The log still holds the first firing, so a total of two means one more after the restart.
  ASSERT_TRUE(fires.waitFor(2));
  loop.call([&] { timer.reset(); });
}

TEST(XQEventEngineTimerTest, ATimerDestroyedInsideItsOwnCallbackFiresNoMore) {
  EventEngineLoop loop;
  FireLog fires;
  std::unique_ptr<event_timer> timer;
  // The assignment is made in a loop task because the interval is 0: the callback runs on the same
  // thread and so cannot start before |timer| is set.
  loop.call([&] {
    timer = loop.engine()->create_timer(
        [&] {
          // The callback goes on to use its captures after this, so the callable must stay alive
          // until it returns even though its timer is gone. As a repeating timer with no interval,
          // it would fire again at once if it were still armed.
          timer.reset();
          fires.fire();
        },
        0, true);
  });
  ASSERT_TRUE(fires.waitFor(1));
  letLoopRun(loop, 50);
  EXPECT_EQ(fires.count(), 1u);
}

// ---- UDP -------------------------------------------------------------------------------------

struct BindCase {
  const char* name;
  int family;
  const char* address;
  const char* bound;  // the address text written back (the any-address has none)
};

class XQEventEngineUdpBindTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(XQEventEngineUdpBindTest, OneTryOnPortZeroBindsAnEphemeralPortAndReportsTheBoundAddress) {
  const BindCase& c = GetParam();
  EventEngineLoop loop;
  std::string address = c.address;
  // Address and port go in by reference and are written back: 0 asks the system for a free port,
  // and the one it picked is expected here afterwards.
  uint16_t port = 0;
  std::unique_ptr<event_udp> socket =
      loop.call([&] { return loop.engine()->udp_bind([](int) {}, c.family, address, port, 1); });
  ASSERT_TRUE(socket->hasEvent());
  EXPECT_NE(port, 0);
  EXPECT_EQ(address, c.bound);
  quaro::commons::ip::sockaddr_t local{};
  socklen_t length = sizeof(local);
  // Asks the system itself, so the reported port is checked against the socket's real one.
  ASSERT_EQ(getsockname(socket->fd(), &local.sa, &length), 0);
  EXPECT_EQ(quaro::commons::ip::address_to_port(local), port);
  loop.call([&] { socket.reset(); });
}

INSTANTIATE_TEST_SUITE_P(Addresses, XQEventEngineUdpBindTest,
                         ::testing::Values(BindCase{"AnyIpv4", AF_INET, "", ""},
                                           BindCase{"LoopbackIpv4", AF_INET, "127.0.0.1", "127.0.0.1"},
                                           BindCase{"LoopbackIpv6", AF_INET6, "::1", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A UDP socket bound to a loopback port, as a peer of the tests.
class PeerUdpSocket {
 public:
  PeerUdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    // The address was bound with port 0, so the port the system chose has to be read back; it
    // arrives in network byte order.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PeerUdpSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(XQEventEngineUdpTest, AFailedTryCountsThePortUpAndLeavesTheSocketUnbound) {
  // Holds its port until the end of the test, so the engine's one try on it has to fail.
  PeerUdpSocket taken;
  EventEngineLoop loop;
  std::string address = "127.0.0.1";
  uint16_t port = taken.port();
  std::unique_ptr<event_udp> socket =
      loop.call([&] { return loop.engine()->udp_bind([](int) {}, AF_INET, address, port, 1); });
  EXPECT_FALSE(socket->hasEvent());
  EXPECT_EQ(socket->fd(), -1);
  // The port is counted up although no second try follows: if 40000 is taken, 40001 comes back and
  // nothing is bound to it.
  EXPECT_EQ(port, taken.port() + 1);
  loop.call([&] { socket.reset(); });
}

TEST(XQEventEngineUdpTest, AReadableSocketHandsItsDescriptorToTheCallbackOnTheLoopThread) {
  EventEngineLoop loop;
  std::promise<std::pair<int, std::string>> read;
  auto received = read.get_future();
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  std::unique_ptr<event_udp> socket = loop.call([&] {
    return loop.engine()->udp_bind(
        [&](int fd) {
          char buffer[64] = {};
          const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
          // A promise can be kept once only, which fits the single datagram sent below.
          if (n > 0) read.set_value({fd, std::string(buffer, static_cast<size_t>(n))});
        },
        AF_INET, address, port, 1);
  });
  ASSERT_TRUE(socket->hasEvent());
  PeerUdpSocket peer;
  const quaro::commons::ip::sockaddr_t to = quaro::commons::ip::to_address("127.0.0.1", port);
  ASSERT_EQ(::sendto(peer.fd(), "datagram", 8, 0, &to.sa, sizeof(sockaddr_in)), 8);
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  const auto [fd, text] = received.get();
  EXPECT_EQ(fd, socket->fd());
  EXPECT_EQ(text, "datagram");
  loop.call([&] { socket.reset(); });
}

TEST(XQEventEngineUdpTest, SendtoReturnsTheLengthTheSystemTookOrMinus14) {
  // Sending needs no running loop: the call is made straight from the test thread.
  XQEventEngine engine;
  PeerUdpSocket sender;
  PeerUdpSocket receiver;
  const quaro::commons::ip::sockaddr_t to = quaro::commons::ip::to_address("127.0.0.1", receiver.port());
  const std::string datagram(100, 'x');
  EXPECT_EQ(engine.sendto(sender.fd(), to, datagram.data(), datagram.size()), 100);
  // Opened and closed again to get a descriptor number that refers to no socket, so the send has
  // to fail.
  const int closed = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::close(closed);
  EXPECT_EQ(engine.sendto(closed, to, datagram.data(), datagram.size()), XQEventEngine::kSendFailed);
}

// ---- TCP -------------------------------------------------------------------------------------

// Records what a connection of the engine reports; reads what arrives. Loop thread only.
class RecordingConnection : public tcp_listener, public connect_listener {
 public:
  void on_read(bufferevent* bev) override {
    // Read in pieces until the input buffer is empty: 600 waiting bytes would come out as 256, 256
    // and 88.
    char buffer[256];
    size_t n;
    while ((n = bufferevent_read(bev, buffer, sizeof(buffer))) > 0) received.append(buffer, n);
    changed();
  }
  void on_write(bufferevent*) override {}
  void on_event(bufferevent* bev, short what) override {
    events.push_back(what);
    // |what| is a bit mask, so the end of a connection is tested by bit; libevent combines it with
    // the direction in which it was noticed.
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
      // The engine frees it after this call.
      if (bev == this->bev) this->bev = nullptr;
    }
    changed();
  }
  void on_connect(bufferevent*, short what) override {
    connects.push_back(what);
    changed();
  }
  // Does nothing by default, so the callbacks can call it unchecked. It runs on the loop thread
  // and has to be set before the connection is made.
  std::function<void()> changed = [] {};
  bufferevent* bev = nullptr;
  std::vector<short> events;
  std::vector<short> connects;
  std::string received;
};

TEST(XQEventEngineTcpTest, AConnectThatFailsAtOnceIsReportedToTheClientAndYieldsNoConnection) {
  EventEngineLoop loop;
  RecordingConnection connection;
  bufferevent* bev = loop.call([&] { return loop.engine()->tcp_connect("not-an-address", 443, &connection); });
  EXPECT_EQ(bev, nullptr);
  // An empty call as a barrier: whatever the failed connect left on the loop has run before the
  // lists are read.
  loop.call([] {});
  EXPECT_EQ(connection.connects, std::vector<short>{BEV_EVENT_ERROR});
  EXPECT_TRUE(connection.events.empty());
}

TEST(XQEventEngineTcpTest, AConnectionCarriesBytesAndIsFreedByTheEngineWhenThePeerCloses) {
  xq::test::TcpEchoServer server;
  EventEngineLoop loop;
  RecordingConnection connection;
  std::mutex lock;
  std::condition_variable changed;
  int changes = 0;
  connection.changed = [&] {
    std::lock_guard<std::mutex> guard(lock);
    ++changes;
    changed.notify_all();
  };
  // Checks |done| on the loop thread, where the connection's fields are written, and sleeps
  // between checks until something is reported. After 10 seconds without a change the condition is
  // checked once more and that result counts, so a change that slipped in between the check and
  // the reading of |changes| is not lost.
  auto waitOnLoop = [&](std::function<bool()> done) {
    for (;;) {
      // Called without holding |lock|: the connection's callbacks take it on the loop thread, and
      // waiting for that thread while holding it would deadlock.
      if (loop.call(done)) return true;
      std::unique_lock<std::mutex> guard(lock);
      const int seen = changes;
      if (!changed.wait_for(guard, 10s, [&] { return changes != seen; })) return loop.call(done);
    }
  };
  // The pointer is stored in the same loop task that starts the connect, so no event can be
  // delivered before |bev| is set.
  loop.call([&] { connection.bev = loop.engine()->tcp_connect("127.0.0.1", server.port(), &connection); });
  ASSERT_TRUE(waitOnLoop([&] { return !connection.events.empty(); }));
  EXPECT_EQ(connection.events[0], BEV_EVENT_CONNECTED);
  EXPECT_EQ(loop.call([&] { return loop.engine()->send_buffer(connection.bev, "hello", 5); }), 5);
  ASSERT_TRUE(waitOnLoop([&] { return connection.received == "hello"; }));
  server.CloseConnections();
  // on_event clears the pointer at the end of the connection, which makes null the sign that the
  // engine is taking it back and that it must not be used any more.
  ASSERT_TRUE(waitOnLoop([&] { return connection.bev == nullptr; }));
  EXPECT_TRUE(loop.call([&] { return (connection.events.back() & BEV_EVENT_EOF) != 0; }));
  // A connect that succeeds is reported through on_event as BEV_EVENT_CONNECTED; on_connect stays
  // silent for it.
  EXPECT_TRUE(connection.connects.empty());
  EXPECT_EQ(loop.engine()->send_buffer(nullptr, "x", 1), XQEventEngine::kSendFailed);
}

}  // namespace
}  // namespace tenvik::test
