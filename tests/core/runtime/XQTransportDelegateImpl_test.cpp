// The runtime's platform for the transport library: its fixed answers, the objects it hands out,
// and how the library's log lines reach the SDK log.
#include "src/runtime/XQTransportDelegateImpl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "foundation/XQLog.h"
#include "src/runtime/XQLogImpl.h"
#include "src/runtime/XQTcpClientImpl.h"
#include "src/runtime/XQUdpServerImpl.h"
#include "tests/core/runtime/EventEngineLoop.h"
#include "tests/support/TestLogCapture.h"
#include "transport/logging/empty_log.h"

namespace tenvik::test {
namespace {

class XQTransportDelegateImplTest : public ::testing::Test {
 protected:
  XQTransportDelegateImplTest()
      : delegate_(std::make_shared<XQTransportDelegateImpl>(loop_.engine(), "org#app", "GLOBAL", "install-1")) {}

  // Declared before delegate_, because members are initialized in this order and the delegate
  // needs the loop's engine.
  EventEngineLoop loop_;
  std::shared_ptr<XQTransportDelegateImpl> delegate_;
};

TEST_F(XQTransportDelegateImplTest, AnswersWithTheGivenTextsAndTheRuntimesFixedSettings) {
  EXPECT_EQ(delegate_->GetAppId(), "org#app");
  EXPECT_EQ(delegate_->GetAreaName(), "GLOBAL");
  EXPECT_EQ(delegate_->GetInstallId(), "install-1");
  EXPECT_EQ(delegate_->GetSdkVersion(), "0.0.60.11");
  EXPECT_EQ(delegate_->GetNetworkType(), 1);
  EXPECT_TRUE(delegate_->IsCryptoEnabled());
  EXPECT_FALSE(delegate_->IsDomainWhiteListMode());
  EXPECT_EQ(delegate_->BindSocketToDevice(3, "eth0"), 0);
  EXPECT_TRUE(delegate_->IsRxAllowed());
  // What is set here is not kept: the cached certificates still read back as empty.
  delegate_->SetCachedKvtCerts("certificates");
  EXPECT_EQ(delegate_->GetCachedKvtCerts(), "");
  EXPECT_FALSE(delegate_->IgnoreCertificate());
  EXPECT_EQ(delegate_->GenerateUuid(), "");
  EXPECT_EQ(delegate_->CreateAp(), nullptr);
  EXPECT_EQ(delegate_->CreateSock5Client("127.0.0.1", 1080), nullptr);
  EXPECT_EQ(delegate_->GetDomainChecker(), nullptr);
  EXPECT_TRUE(delegate_->DeleteLater(nullptr));
  ASSERT_NE(delegate_->GetLogger(), nullptr);
  // Repeated calls give the same logger object, not a new one each time.
  EXPECT_EQ(delegate_->GetLogger(), delegate_->GetLogger());
}

TEST_F(XQTransportDelegateImplTest, TellsTheCallingThreadsLastSystemError) {
  // errno belongs to the calling thread, so the delegate is asked directly from the test's thread.
  // Through loop_.call it would read the loop thread's value instead.
  errno = EHOSTUNREACH;
  EXPECT_EQ(delegate_->GetSocketError(), EHOSTUNREACH);
}

// The reading in seconds is taken between two in milliseconds and has to lie between them. With
// 12999 and 13001 it may be 12 or 13. This holds only when both functions read the same clock.
TEST_F(XQTransportDelegateImplTest, ClocksAreTheLibrarysMonotonicMilliseconds) {
  const uint64_t first = delegate_->TickMs();
  const uint64_t seconds = delegate_->NowSec();
  const uint64_t second = delegate_->TickMs();
  EXPECT_LE(first, second);
  EXPECT_GE(seconds, first / 1000);
  EXPECT_LE(seconds, second / 1000);
}

TEST_F(XQTransportDelegateImplTest, HandsOutLoopObjectsThatWork) {
  loop_.call([&] {
    auto udp = delegate_->CreateUdpServer(quaro::transport::UdpServerCallback{});
    // The factories return interface pointers, so the cast shows which class stands behind them.
    // Both objects are destroyed at the end of the lambda, still on the loop thread.
    ASSERT_NE(dynamic_cast<XQUdpServerImpl*>(udp.get()), nullptr);
    EXPECT_FALSE(udp->binded());
    auto tcp = delegate_->CreateTcpClient("127.0.0.1", 9, quaro::transport::TcpClientCallback{});
    ASSERT_NE(dynamic_cast<XQTcpClientImpl*>(tcp.get()), nullptr);
    EXPECT_FALSE(tcp->is_connected());
  });
  // The timer is armed from its creation.
  std::promise<void> fired;
  auto done = fired.get_future();
  // The callback holds a reference to fired, and a promise can be set only once: a second firing
  // would throw out of set_value.
  auto timer = loop_.call([&] { return delegate_->CreateTimer([&] { fired.set_value(); }, 10, false); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The timer is removed on the loop thread, while the promise its callback refers to still
  // exists.
  loop_.call([&] { timer.reset(); });
}

// Restores the SDK log's level after a test changes it.
class SdkLogLevel {
 public:
  // The level belongs to the shared log and not to the fixture, so without the restoring
  // destructor it would carry over into later tests.
  SdkLogLevel() : saved_(XQLog::getInstance(0)->getLogLevel()) {}
  ~SdkLogLevel() { XQLog::getInstance(0)->setLogLevel(saved_); }
  void set(int level) { XQLog::getInstance(0)->setLogLevel(static_cast<XQLog::XQLogLevel>(level)); }

 private:
  XQLog::XQLogLevel saved_;
};

// Compares only the end of each line, so anything the log puts before the text does not matter,
// while text that goes on after the match does.
bool containsLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
  }
  return false;
}

// Which severities of the library's log lines the SDK log's level lets through.
TEST_F(XQTransportDelegateImplTest, LibraryLinesPassOnlyAboveTheSdkLogLevel) {
  SdkLogLevel level;
  TestLogCapture capture;
  // Rows are SDK levels and columns are severities. A line passes when its severity is greater
  // than the level: at level 1, severity 1 is dropped and severity 2 is written.
  const std::vector<std::vector<bool>> written = {
      // severity 0 to 4
      {false, true, true, true, true},     // SDK level 0
      {false, false, true, true, true},    // SDK level 1
      {false, false, false, true, true}};  // SDK level 2
  for (int sdkLevel = 0; sdkLevel < 3; ++sdkLevel) {
    level.set(sdkLevel);
    for (int severity = 0; severity <= 4; ++severity) {
      quaro::logging::Log(severity, "library line %d/%d", sdkLevel, severity);
    }
    const std::vector<std::string> lines = capture.take();
    for (int severity = 0; severity <= 4; ++severity) {
      // The text carries both numbers, so a line from another level or severity cannot be taken
      // for this one.
      const std::string text = "library line " + std::to_string(sdkLevel) + "/" + std::to_string(severity);
      EXPECT_EQ(containsLine(lines, text), written[sdkLevel][severity]) << text;
    }
  }
}

TEST_F(XQTransportDelegateImplTest, TheLoggerDropsLevelsAboveThreeAndEverythingWhileDisabled) {
  SdkLogLevel level;
  // At SDK level 0 the severities 1 to 3 pass, so a missing line below is the logger's own doing.
  // Severity 4 is dropped here, although the same severity passes through quaro::logging::Log in
  // the test above.
  level.set(0);
  TestLogCapture capture;
  const auto logger = delegate_->GetLogger();
  logger->Write(3, "logger line %s", "three");
  logger->Write(4, "logger line %s", "four");
  logger->SetEnable(false);
  logger->Write(2, "logger line %s", "while disabled");
  logger->SetEnable(true);
  logger->Write(1, "logger line %s", "enabled again");
  const std::vector<std::string> lines = capture.take();
  EXPECT_TRUE(containsLine(lines, "logger line three"));
  EXPECT_FALSE(containsLine(lines, "logger line four"));
  EXPECT_FALSE(containsLine(lines, "logger line while disabled"));
  EXPECT_TRUE(containsLine(lines, "logger line enabled again"));
}

TEST_F(XQTransportDelegateImplTest, ALibraryLineIsCutTo511Characters) {
  SdkLogLevel level;
  level.set(0);
  TestLogCapture capture;
  // The text is 604 characters long. Its head "cut:" fixes where a match starts; with a plain run
  // of x, a line cut later than 511 would match as well.
  const std::string text = "cut:" + std::string(600, 'x');
  quaro::logging::Log(3, "%s", text.c_str());
  const std::vector<std::string> lines = capture.take();
  EXPECT_TRUE(containsLine(lines, text.substr(0, 511)));
  EXPECT_FALSE(containsLine(lines, text.substr(0, 512)));
}

}  // namespace
}  // namespace tenvik::test
