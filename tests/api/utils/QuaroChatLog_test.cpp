/*
 * Checks which texts reach the SDK log and how log lines are passed on to delegates. The first
 * tests change the level of the shared SDK log, capture what is written and put the level back.
 * The last one drives a bridge that replaces registered secrets and delivers each line on the
 * delegate's queue.
 */
#include "api/utils/QuaroChatLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/utils/QuaroChatLogCallbackListener.h"
#include "foundation/XQLog.h"
#include "tests/support/TestLogCapture.h"

namespace quaro {
namespace {

using tenvik::XQLog;

TEST(QuaroChatLogTest, WritesNonEmptyTextsToTheSdkLog) {
  XQLog* sdkLog = XQLog::getInstance(XQLog::kSdkLog);
  const auto level = sdkLog->getLogLevel();
  tenvik::test::TestLogCapture capture;
  sdkLog->setLogLevel(XQLog::XQLOG_LEVEL_NO_DEBUG);
  QuaroChatLog::log("api line");
  QuaroChatLog::log("");
  const auto lines = capture.take();
  // The level is restored before the assertions, because a failing ASSERT_EQ leaves the test at
  // once and later tests would run with the changed level.
  sdkLog->setLogLevel(level);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("api line"), std::string::npos);
}

TEST(QuaroChatLogTest, DebugLinesFollowTheSdkLogsLevel) {
  XQLog* sdkLog = XQLog::getInstance(XQLog::kSdkLog);
  const auto level = sdkLog->getLogLevel();
  struct Row {
    XQLog::XQLogLevel level;
    size_t lines;
  };
  // The same two calls give one line at the full level and none without debug; the empty text adds
  // no line in either case.
  for (const Row& row : {Row{XQLog::XQLOG_LEVEL_ALL, 1}, Row{XQLog::XQLOG_LEVEL_NO_DEBUG, 0}}) {
    SCOPED_TRACE(static_cast<int>(row.level));
    tenvik::test::TestLogCapture capture;
    sdkLog->setLogLevel(row.level);
    QuaroChatLog::debugLog("api debug line");
    QuaroChatLog::debugLog("");
    const auto lines = capture.take();
    sdkLog->setLogLevel(level);
    ASSERT_EQ(lines.size(), row.lines);
    if (row.lines > 0) {
      EXPECT_NE(lines[0].find("api debug line"), std::string::npos);
    }
  }
}

class LineRecorder : public quarochat::QuaroChatLogDelegate {
 public:
  void logDidOutput(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;  // written on the delegate's queue only
};

// Log delegates receive every line as API text: a line that is not valid UTF-8 arrives empty,
// and one that is broken only inside a secret arrives with the secret replaced.
TEST(QuaroChatLogCallbackListenerTest, LinesThatAreNotValidUtf8ArriveEmpty) {
  struct Case {
    std::string line;
    std::string delivered;
  };
  const Case cases[] = {
      {"sent to b\xC3\xB6" "b", "sent to b\xC3\xB6" "b"},
      {"sent to caf\xC3", ""},
      {"bad byte \xFF here", ""},
      {"login with pa\xFFss", std::string("login with ") + xqsdk::QuaroChatLogCallbackListener::kRedacted},
  };
  for (const Case& c : cases) {
    auto queue = std::make_shared<QuaroChatDispatchQueue>("log delegate");
    auto recorder = std::make_shared<LineRecorder>();
    xqsdk::QuaroChatLogCallbackListener bridge;
    // This secret holds the byte 0xFF, so its line becomes valid UTF-8 only once the secret is
    // replaced. Checking the line before replacing would deliver it empty.
    bridge.addSecret("pa\xFFss");
    bridge.addDelegate(recorder, queue);
    bridge.onLogCallback(c.line);
    // Waits until the delivery queued before it has run, so the recorder can be read without a
    // lock.
    queue->sync([] {});
    EXPECT_EQ(recorder->lines, std::vector<std::string>{c.delivered}) << c.line;
  }
}

}  // namespace
}  // namespace quaro
