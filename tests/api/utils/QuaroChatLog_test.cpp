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

}  // namespace
}  // namespace quaro
