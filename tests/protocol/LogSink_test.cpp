/*
 * Checks that a log sink hands a line to a registered handler when the line's level reaches the
 * handler's minimum and its area is in the handler's mask. It also covers registering again,
 * removing, and changing registrations during a call. The handlers record what they get, so a test
 * logs a few lines and then looks at the record. The last test covers the recursive mutex from
 * util.
 */
#include "protocol/LogSink.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "protocol/util/Mutex.h"

namespace tenvik::protocol::test {
namespace {

struct Line {
  LogLevel level;
  LogArea area;
  std::string text;
};

class LogRecordingHandler : public LogHandler {
 public:
  void handleLog(LogLevel level, LogArea area, const std::string& text) override {
    lines.push_back({level, area, text});
  }
  std::vector<Line> lines;
};

TEST(LogSink, FiltersByMinimumLevel) {
  LogSink sink;
  LogRecordingHandler handler;
  sink.registerLogHandler(LOG_INFO, 0xFFFFFF, &handler);
  sink.log(LOG_DEBUG, LOG_AREA_CLIENT, "debug");
  sink.log(LOG_INFO, LOG_AREA_CLIENT, "info");
  sink.log(LOG_ERROR, LOG_AREA_TRANSPORT, "error");
  ASSERT_EQ(handler.lines.size(), 2u);
  EXPECT_EQ(handler.lines[0].text, "info");
  EXPECT_EQ(handler.lines[1].area, LOG_AREA_TRANSPORT);
}

TEST(LogSink, FiltersByAreaMask) {
  LogSink sink;
  LogRecordingHandler handler;
  sink.registerLogHandler(LOG_DEBUG, LOG_AREA_CONNECTION, &handler);
  // The level is high enough here, so the area mask alone holds this line back.
  sink.log(LOG_ERROR, LOG_AREA_CLIENT, "login");
  sink.log(LOG_DEBUG, LOG_AREA_CONNECTION, "socket");
  ASSERT_EQ(handler.lines.size(), 1u);
  EXPECT_EQ(handler.lines[0].text, "socket");
}

TEST(LogSink, RegisteringAgainReplacesLevelAndCallsOnce) {
  LogSink sink;
  LogRecordingHandler handler;
  sink.registerLogHandler(LOG_ERROR, LOG_AREA_CLIENT, &handler);
  // The handler pointer is the same, so this replaces the earlier entry: the debug line now passes
  // and arrives once, not twice.
  sink.registerLogHandler(LOG_DEBUG, LOG_AREA_CLIENT, &handler);
  sink.log(LOG_DEBUG, LOG_AREA_CLIENT, "x");
  EXPECT_EQ(handler.lines.size(), 1u);
  sink.removeLogHandler(&handler);
  // Removing a handler that is no longer registered has no effect.
  sink.removeLogHandler(&handler);
  sink.log(LOG_ERROR, LOG_AREA_CLIENT, "y");
  EXPECT_EQ(handler.lines.size(), 1u);
}

// Logs again, then removes itself and registers a follower, all from inside its own call.
class ReentrantHandler : public LogHandler {
 public:
  ReentrantHandler(LogSink& sink, LogHandler* follower) : sink_(sink), follower_(follower) {}
  void handleLog(LogLevel, LogArea, const std::string& text) override {
    ++calls;
    // The nested call arrives with "inner" and returns here, which ends the recursion after one
    // level.
    if (text != "outer") return;
    sink_.log(LOG_ERROR, LOG_AREA_CLIENT, "inner");
    sink_.removeLogHandler(this);
    sink_.registerLogHandler(LOG_DEBUG, LOG_AREA_CLIENT, follower_);
  }
  int calls = 0;

 private:
  LogSink& sink_;
  LogHandler* follower_;
};

TEST(LogSink, HandlerMayLogAndChangeRegistrationsFromInsideItsCall) {
  LogSink sink;
  LogRecordingHandler follower;
  ReentrantHandler handler(sink, &follower);
  sink.registerLogHandler(LOG_DEBUG, LOG_AREA_CLIENT, &handler);
  sink.log(LOG_ERROR, LOG_AREA_CLIENT, "outer");
  // One call is for "outer" and one for "inner". The later "after" adds none, because the handler
  // has removed itself.
  EXPECT_EQ(handler.calls, 2);
  sink.log(LOG_ERROR, LOG_AREA_CLIENT, "after");
  EXPECT_EQ(handler.calls, 2);
  ASSERT_FALSE(follower.lines.empty());
  // Looks at the last line alone, so the test leaves open whether the follower also hears "outer".
  EXPECT_EQ(follower.lines.back().text, "after");
}

TEST(Mutex, RecursiveLockNeedsEveryUnlockBeforeAnotherThreadGetsIt) {
  util::Mutex mutex;
  ASSERT_EQ(mutex.lock(), 0);
  ASSERT_EQ(mutex.lock(), 0);
  // Guards acquired, which this thread reads while the other one may be about to write it.
  std::mutex stateLock;
  bool acquired = false;
  std::thread other([&] {
    std::lock_guard guard(mutex);
    std::lock_guard state(stateLock);
    acquired = true;
  });
  EXPECT_EQ(mutex.unlock(), 0);
  {
    // One lock is still held: the other thread cannot have passed its lock.
    std::lock_guard state(stateLock);
    EXPECT_FALSE(acquired);
  }
  // The second unlock matches the second lock and lets the other thread in; join() then waits
  // until it has set the flag.
  EXPECT_EQ(mutex.unlock(), 0);
  other.join();
  EXPECT_TRUE(acquired);
}

}  // namespace
}  // namespace tenvik::protocol::test
