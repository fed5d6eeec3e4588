#include "api/utils/QuaroChatLog.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quaro
