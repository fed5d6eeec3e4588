#include "api/utils/QuaroChatLog.h"

#include <gtest/gtest.h>

#include "foundation/XQLog.h"
#include "tests/support/TestLogCapture.h"

namespace quaro {
namespace {

using tenvik::XQLog;

TEST(QuaroChatLogTest, WritesNonEmptyTextsToSdkLogAndDebugLinesByLevel) {
  XQLog* sdkLog = XQLog::getInstance(XQLog::kSdkLog);
  const auto level = sdkLog->getLogLevel();
  tenvik::test::TestLogCapture capture;
  sdkLog->setLogLevel(XQLog::XQLOG_LEVEL_ALL);
  QuaroChatLog::log("api line");
  QuaroChatLog::debugLog("api debug line");
  QuaroChatLog::log("");
  QuaroChatLog::debugLog("");
  auto lines = capture.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("api line"), std::string::npos);
  EXPECT_NE(lines[1].find("api debug line"), std::string::npos);

  sdkLog->setLogLevel(XQLog::XQLOG_LEVEL_NO_DEBUG);
  QuaroChatLog::debugLog("hidden debug line");
  QuaroChatLog::log("shown line");
  lines = capture.take();
  sdkLog->setLogLevel(level);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("shown line"), std::string::npos);
}

}  // namespace
}  // namespace quaro
