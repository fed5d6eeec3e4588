// Operation reports: names and classes by type, request ids renewed by the first attempt of a
// step, success rules of REST and chat-connection events, and the closing hand-over.
#include "foundation/XQRequestReport.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/report/ReportFakes.h"
#include "tests/core/report/XQRequestReportPeer.h"

namespace tenvik::test {

namespace {

using Type = XQReportEvent::OperationType;

// The type is a plain int cast to the enum in the test, so a row can also hold a number such as
// 113 that has no name; its expected name is then the empty string.
struct NameCase {
  int type;
  const char* name;
  const char* operationClass;
};

class ReportNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ReportNameTest, IdsNamesAndClassFollowTheType) {
  const NameCase& c = GetParam();
  XQRequestReport report(static_cast<Type>(c.type));
  // Today's microsecond clock has 16 digits, so its second half is 8 digits.
  const std::string id = XQRequestReportPeer::operationId(report);
  // For the nameless type 113 the prefix is just "_", so the id must still be an underscore
  // followed by the digits.
  const std::string prefix = std::string(c.name) + "_";
  EXPECT_EQ(id.substr(0, prefix.size()), prefix);
  // std::string::substr throws when the start lies past the end. Taking the smaller of the two
  // lengths turns an id that is too short into an empty digit string, which fails the size check
  // below and prints the id.
  const std::string digits = id.substr(std::min(prefix.size(), id.size()));
  EXPECT_EQ(digits.size(), 8u) << id;
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_EQ(XQRequestReportPeer::requestId(report), std::string(c.name) + "_RequestDefault");
  EXPECT_EQ(report.getOperationType(), c.operationClass);
  const auto event = report.combineServerApiSubRequestEvent("Rest_Step", 0, 5, "", "", 0, "", 1);
  EXPECT_EQ(event.operationName, c.name);
  EXPECT_EQ(event.operationType, c.operationClass);
}

// The class can't be derived from the name's prefix: PLEXO_SENDMESSAGE has a class of its own
// while PLEXO_MODIFYMESSAGE falls back to OPERATION, and group type 511 is GROUP while group type
// 536 is OPERATION. Names are compared letter for letter, so respelling one in the table fails
// here.
INSTANTIATE_TEST_SUITE_P(Types, ReportNameTest,
                         ::testing::Values(NameCase{113, "", "OPERATION"},
                                           NameCase{201, "PLEXO_SENDMESSAGE", "SENDMESSAGE"},
                                           NameCase{204, "PLEXO_MODIFYMESSAGE", "OPERATION"},
                                           NameCase{110, "REST_FETCHHISTORYMESSAGE", "OPERATION"},
                                           NameCase{105, "REST_UPLOADLOG", "REST"},
                                           NameCase{400, "USER_LOGIN", "MANUALLOGIN"},
                                           NameCase{401, "USER_AUTOLOGIN", "AUTOLOGIN"},
                                           NameCase{511, "GROUP_DESTOTYGROUP", "GROUP"},
                                           NameCase{536, "GROUP_MEMBER_FETCH_META_DATA", "OPERATION"},
                                           NameCase{607, "CHATROOM_JOINCAHTROOM", "CHATROOM"},
                                           NameCase{627, "CHATROOM_FETCH_MEMBERIN_MUTELIST", "OPERATION"}));

TEST(XQReportEventTest, TableNamesEveryListedTypeAndNoOther) {
  // The exact count makes an entry added or removed by accident show up; a deliberate change to
  // the table must change this number too.
  EXPECT_EQ(g_defaultEventDescriptions.size(), 109u);
  XQReportEvent names;
  // An unlisted type gives an empty name rather than an error, both for gaps beside listed numbers
  // (113) and for values far outside the table (99999).
  for (int type : {109, 113, 534, 537, 623, 0, 99999}) EXPECT_EQ(names.fetchNameWithType(type), "") << type;
  EXPECT_EQ(names.fetchNameWithType(314), "ROSTER_GET_ALL_CONTACTS_REMARKS_FROM_SERVER_BY_PAGE");
}

TEST(XQRequestReportTest, HostPartOfUrls) {
  // The port stays part of the host, a missing scheme is accepted, and the host ends at the first
  // slash after the scheme. A scheme with nothing behind it gives an empty host.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com:8443/v1/rooms", "api.example.com:8443"},
      {"https://api.example.com", "api.example.com"},
      {"", ""},
      {"api.example.com/path/x", "api.example.com"},
      {"https://", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(XQRequestReport::hostOfUrl(url), host) << url;
}

TEST(XQRequestReportTest, RestEventsSucceedOnlyWith2xxAndPlexoEventsOnlyWithZero) {
  XQRequestReport report(Type::REST_PIN_CONVERSATION);
  // The edges of the success range and their outside neighbours: 200 and 299 count as success, 199
  // and 300 do not.
  for (int status : {200, 299, 199, 300, 401}) {
    report.requestCollectRestEvent("Rest_PinConversation", 1, 12, status, "text", "https://h.example/p", "PUT");
  }
  // These codes follow the opposite rule to REST statuses: 0 is the success value and a positive
  // code is a failure.
  for (int code : {0, 1, 300}) report.requestCollectPlexoEvent("connect", 1, 3, code, "", "chat.example", 443, "m1");
  report.reportOperationInfo(40, 2, "failed");
  const auto operation = XQRequestReportPeer::operation(report);
  std::vector<int> success;
  for (const auto& event : operation.subRequests) success.push_back(event.isSuccess);
  // Five REST flags, three connection flags, then the closing event that reportOperationInfo
  // appends; its code 2 makes the ninth flag 0.
  EXPECT_EQ(success, (std::vector<int>{1, 1, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(XQRequestReportTest, FirstAttemptOfAStepRenewsTheRequestId) {
  XQRequestReport report(Type::GROUP_CREATEGROUP);
  // The number is the attempt. Rest_A at 1 sets the id, Rest_B and Rest_C at 2 keep it although
  // their names differ, and Rest_D at 1 replaces it. A retry is therefore grouped under the id of
  // the last first attempt.
  const std::pair<const char*, int> steps[] = {{"Rest_A", 1}, {"Rest_B", 2}, {"Rest_C", 2}, {"Rest_D", 1}};
  std::vector<std::string> ids;
  for (const auto& [name, number] : steps) {
    ids.push_back(report.combineServerApiSubRequestEvent(name, number, 1, "", "", 200, "", 1).requestId);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"GROUP_CREATEGROUP_Rest_A", "GROUP_CREATEGROUP_Rest_A",
                                           "GROUP_CREATEGROUP_Rest_A", "GROUP_CREATEGROUP_Rest_D"}));
}

class ClosingTest : public ::testing::Test {
 protected:
  // XQDataReport is one instance for the whole process, so it is reset before the fakes are
  // installed, in case an earlier test left something in it.
  void SetUp() override {
    XQDataReportPeer::reset(*XQDataReport::get_instance());
    // The channel is keyed by host without a port, which is what hostOfUrl yields for the upload
    // URL used below.
    config->channels["files.example.com"] = "cdn";
    XQDataReport::get_instance()->setConfigManage(config, service);
    XQDataReport::get_instance()->setUid("alice");
  }
  // The singleton outlives the fixture; resetting it again keeps this test's user and fakes out of
  // the tests that follow.
  void TearDown() override { XQDataReportPeer::reset(*XQDataReport::get_instance()); }

  std::shared_ptr<FakeReportConfig> config = std::make_shared<FakeReportConfig>();
  std::shared_ptr<RecordingReportService> service = std::make_shared<RecordingReportService>();
};

TEST_F(ClosingTest, ClosingAppendsOperationEndAndHandsTheStampedListOver) {
  XQRequestReport report(Type::PLEXO_SENDMESSAGE);
  report.requestCollectRestEvent("Rest_Upload", 1, 120, 201, "", "https://files.example.com/up", "POST");
  report.requestCollectPlexoEvent("send", 1, 30, 0, "ok", "chat.example", 443, "msg-7");
  report.reportOperationInfo(200, 0, "done");

  // An ASSERT, because operations[0] is read next and must exist.
  ASSERT_EQ(service->operations.size(), 1u);
  const auto& sent = service->operations[0];
  EXPECT_TRUE(sent.isSuccess);
  // The two collected events plus the one that closing adds at the end.
  ASSERT_EQ(sent.subRequests.size(), 3u);
  auto it = sent.subRequests.begin();
  EXPECT_EQ(it->requestName, "Rest_Upload");
  EXPECT_EQ(it->requestMethod, "POST");
  EXPECT_EQ(it->accessChannel, "cdn");  // replaced by the server configuration's channel
  EXPECT_EQ(it->appkey, "app#key");
  EXPECT_EQ(it->uid, "alice");
  EXPECT_EQ(it->sdkServiceId, "service-1");
  ++it;
  EXPECT_EQ(it->requestUrl, "chat.example");
  EXPECT_EQ(it->msgId, "msg-7");
  EXPECT_EQ(it->accessChannel, "");  // "chat.example:443" has no channel of its own
  ++it;
  // The closing event uses the same fixed text for its name and request id. Its elapsed time is
  // the 200 given to reportOperationInfo, and its success follows from the code 0.
  EXPECT_EQ(it->requestName, "operationEnd");
  EXPECT_EQ(it->requestId, "operationEnd");
  EXPECT_EQ(it->isLastApi, 1);
  EXPECT_EQ(it->isSuccess, 1);
  EXPECT_EQ(it->requestElapse, 200);
  EXPECT_EQ(it->subRequestId, 0);
  // Closing doesn't empty the report, and the user id is found in the report's own list too, not
  // just in the list handed to the service.
  EXPECT_EQ(XQRequestReportPeer::operation(report).subRequests.size(), 3u);
  EXPECT_EQ(XQRequestReportPeer::operation(report).subRequests.front().uid, "alice");
}

TEST_F(ClosingTest, ClosingWithACodeMarksTheOperationFailedAndASecondCloseResendsAll) {
  XQRequestReport report(Type::USER_LOGIN);
  report.requestCollectPlexoEvent("connect", 1, 30, 0, "", "chat.example", 443, "");
  report.reportOperationInfo(50, 202, "bad password");
  // The first close sends two events (connect, operationEnd). The list is kept, so this one sends
  // three, with the failed operationEnd still among them. The operation's own success follows the
  // latest code, 0, and not the earlier failure.
  report.reportOperationInfo(60, 0, "");
  ASSERT_EQ(service->operations.size(), 2u);
  EXPECT_FALSE(service->operations[0].isSuccess);
  EXPECT_EQ(service->operations[0].subRequests.back().isSuccess, 0);
  EXPECT_EQ(service->operations[1].subRequests.size(), 3u);
  EXPECT_TRUE(service->operations[1].isSuccess);
}

TEST(XQRequestReportTest, EventsFromManyThreadsAreAllKept) {
  XQRequestReport report(Type::USER_LOGIN);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&report, t] {
      // Attempt numbers alternate between 1 and 2, so threads keep renewing the shared request id
      // while others read it. The loop index t is captured by value because it changes while
      // earlier threads are running.
      for (int i = 0; i < 200; ++i) report.requestCollectPlexoEvent("step", 1 + i % 2, i, 0, "", "h", t, "");
    });
  }
  // All threads are joined before counting: 8 threads with 200 events each make 1600.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(XQRequestReportPeer::eventCount(report), 1600u);
}

}  // namespace
}  // namespace tenvik::test
