/*
 * Checks how log lines travel from the streaming logger, the printf-style call and the check macro
 * to one installed sink. The fixture installs a sink that formats and stores lines, and the tests
 * compare severity and text. A streamed line is delivered when its temporary logger is destroyed.
 */
#include "transport/logging/safe_logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quaro::logging {
namespace {

struct Captured {
  std::vector<std::pair<Severity, std::string>> lines;
};

// The null test must come first, since vsnprintf needs a real format. Texts beyond 255 characters
// are cut to fit the buffer.
void Capture(Severity severity, const char* format, va_list args, void* user) {
  if (format == nullptr) {
    static_cast<Captured*>(user)->lines.emplace_back(severity, "(no format)");
    return;
  }
  char text[256];
  std::vsnprintf(text, sizeof(text), format, args);
  static_cast<Captured*>(user)->lines.emplace_back(severity, text);
}

class SafeLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogDelegate(&Capture, &captured_); }
  // The sink holds a pointer into the fixture, so it must be removed before the fixture goes away.
  void TearDown() override { SetLogDelegate(nullptr, nullptr); }
  Captured captured_;
};

TEST_F(SafeLoggerTest, LineReachesSinkWithSeverityWhenLoggerEnds) {
  { SafeLogger(__FILE__, __LINE__, kWarning) << "port " << 443 << ' ' << true; }
  Log(kError, "%s=%d", "code", 7);
  QUARO_LOG(kInfo) << "100%";  // the text is passed as an argument, never as a format
  ASSERT_EQ(captured_.lines.size(), 3u);
  EXPECT_EQ(captured_.lines[0], std::make_pair(kWarning, std::string("port 443 1")));
  EXPECT_EQ(captured_.lines[1], std::make_pair(kError, std::string("code=7")));
  EXPECT_EQ(captured_.lines[2], std::make_pair(kInfo, std::string("100%")));
}

TEST_F(SafeLoggerTest, ANullFormatReachesTheSinkForItToJudge) {
  const char* none = nullptr;
  Log(kWarning, none);
  ASSERT_EQ(captured_.lines.size(), 1u);
  EXPECT_EQ(captured_.lines[0], std::make_pair(kWarning, std::string("(no format)")));
}

TEST_F(SafeLoggerTest, FailedCheckIsLoggedAsFatalAndDoesNotStop) {
  const int packets = 3;
  // A check that holds sends nothing, not even the text streamed into it.
  QUARO_CHECK(packets == 3) << " never written";
  QUARO_CHECK(packets > 5);
  // Getting here at all shows that a fatal line does not end the process.
  ASSERT_EQ(captured_.lines.size(), 1u);
  EXPECT_EQ(captured_.lines[0], std::make_pair(kFatal, std::string("Check failed: packets > 5")));
}

TEST_F(SafeLoggerTest, WithoutSinkLinesAreDropped) {
  SetLogDelegate(nullptr, nullptr);
  QUARO_LOG(kError) << "dropped";
  Log(kError, "dropped");
  EXPECT_TRUE(captured_.lines.empty());
  // The enabled query does not depend on a sink being installed.
  EXPECT_TRUE(IsQuaroLoggingEnabled(kVerbose));
}

}  // namespace
}  // namespace quaro::logging
