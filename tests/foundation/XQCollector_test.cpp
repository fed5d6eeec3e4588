// The timing collectors: one SDK log line per timed step, with its label, its count, file or
// group id and its duration; only the two login collectors pass a raised log level.
#include "foundation/XQCollector.h"

#include <functional>

#include <gtest/gtest.h>

#include "foundation/XQLog.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

// A step of 65,030 ms.
const XQTimeTag kTag{timespec{100, 0}, timespec{165, 30000000}};
// 65,030 ms is 1 minute, 5 seconds and 30 milliseconds; the parts are not padded with zeros.
constexpr const char* kTime = " 1: 5: 30";

struct CollectorCase {
  // Run later by the test, so building the list of cases logs nothing.
  std::function<void()> collect;
  std::string text;
  // True when the line must still appear at log level 1; the other cases must then stay silent.
  bool passesRaisedLevel;
};

// The counts differ between cases, so a line with another step's number fails. Of the 12 and 7
// given to the conversations collector, only 12 is expected in the text.
std::vector<CollectorCase> cases() {
  const std::string t = kTime;
  return {
      {[] { XQCollector::collectLoginTime(kTag); }, "[chat login time]" + t, true},
      {[] { XQCollector::collectIMLoginTime(kTag); }, "[im login time]" + t, true},
      {[] { XQCollector::collectRetrieveTokenTime(kTag); }, "[retrieve token time]" + t, false},
      {[] { XQCollector::collectRetrieveContactsFromServerTime(kTag, 3); },
       "[retrieve contacts from server time] time spent on loading contacts size :3 with time spent : " + t, false},
      {[] { XQCollector::collectRetrieveGroupsFromServerTime(kTag, 4); },
       "[retrieve groups from server time] time spent on loading groups size :4 with time spent : " + t, false},
      {[] { XQCollector::collectLoadingAllConversations(kTag, 12, 7); },
       "[load all conversations time] time spent on loading all conversations : conversation size 12 with time "
       "spent : " + t,
       false},
      {[] { XQCollector::collectLoadAllLocalGroups(kTag, 5); },
       "[load all local groups] load all local group with size : 5 with time spent : " + t, false},
      {[] { XQCollector::collectLoadAllLocalChatRooms(kTag, 6); },
       "[load all local chat rooms] load all local chat rooms with size : 6 timeSpent : " + t, false},
      {[] { XQCollector::collectRetrieveRoster(kTag, 8); }, "[retrieve roster] retrieve roster with size : 8 timeSpent : " + t,
       false},
      {[] { XQCollector::collectDownloadFileTime(kTag, 2048, "https://h/f"); },
       "[download file time] download file : https://h/f size : 2048 time spent : " + t, false},
      {[] { XQCollector::collectUploadFileTime(kTag, 10, "/tmp/a.jpg"); },
       "[upload file time] upload file : /tmp/a.jpg size : 10 time spent : " + t, false},
      {[] { XQCollector::collectRetrieveGroupFromServer(kTag, "g-1"); },
       "[sync groups time] retrieve group details from server with group id : g-1 timeSpent : " + t, false},
  };
}

// Only the end is compared, which leaves room for a prefix from the log. The size check comes
// first because the unsigned subtraction would wrap on a line shorter than the text.
bool endsWith(const std::string& line, const std::string& text) {
  return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
}

TEST(XQCollectorTest, WritesOneLinePerStepAndOnlyLoginsPassRaisedLevel) {
  TestLogCapture log;
  XQLog* sdkLog = XQLog::getInstance(0);
  const auto savedLevel = sdkLog->getLogLevel();
  // At level 0 each of the twelve cases must write one line; at level 1 only the two logins do.
  for (int level : {0, 1}) {
    sdkLog->setLogLevel(static_cast<XQLog::XQLogLevel>(level));
    for (const auto& c : cases()) {
      c.collect();
      // Taken after each case, so that the count below covers this one collector alone.
      const auto lines = log.take();
      if (level == 0 || c.passesRaisedLevel) {
        // Fatal on failure, since the next check reads lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_TRUE(endsWith(lines[0], c.text)) << lines[0];
      } else {
        EXPECT_TRUE(lines.empty()) << c.text;
      }
    }
  }
  // The level was changed on the log object itself, so it is put back for tests that run later in
  // the same process.
  sdkLog->setLogLevel(savedLevel);
}

}  // namespace
}  // namespace tenvik::test
