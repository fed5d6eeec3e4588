// The frame every group and chat-room REST operation shares, shown through the group details
// read: the URL, the one authorization header, the mapping of failed answers to error codes, the
// second attempt after a 401 or on the backup host, the report entries and callback posting.
#include "src/group/XQMucManager.h"

#include <gtest/gtest.h>

#include <future>

#include "foundation/XQHttpRequest.h"
#include "tests/core/group/MucRestTestSupport.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// The smallest details answer these tests use for success: one object in "data" whose "name"
// becomes the group subject, which the token renewal test checks as "n".
const std::string kSpec = R"({"data": [{"id": "g1", "name": "n", "roles": []}]})";

// The resource set on the manager is lower-cased and then percent-encoded: "Phone 1/x" becomes
// "phone%201%2Fx", the space as %20 and the slash as %2F.
TEST_F(MucRestTest, ReadSendsOneAuthorizedGetWithTheDeviceResource) {
  manager->setDeviceResource("Phone 1/x");
  answer(primary, httpReply(200, kSpec));
  XQError error;
  groups->fetchMucSpecification(&group.mucPrivate(), error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  const TestHttpRequest request = only(primary);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.uri, "/org/app/chatgroups/g1?version=v3&resource=phone%201%2Fx");
  EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer tok");
}

// A slash or question mark in an id must not start a new path segment or the query, so they become
// %2F and %3F, while dots beside other characters stay as they are. An id that is nothing but ".."
// would count as a step up the path, so its dots are written as %2E too. With no device resource
// set, the URL has no "resource" parameter.
TEST_F(MucRestTest, IdsAreEncodedIntoOnePathSegment) {
  XQGroup odd("a/../b?c");
  XQError error;
  groups->fetchMucSpecification(&odd.mucPrivate(), error, nullptr);
  EXPECT_EQ(only(primary).uri, "/org/app/chatgroups/a%2F..%2Fb%3Fc?version=v3");
  XQGroup dots("..");
  groups->fetchMucSpecification(&dots.mucPrivate(), error, nullptr);
  EXPECT_EQ(calls(primary).back().uri, "/org/app/chatgroups/%2E%2E?version=v3");
}

// The check comes before any network use, and the code depends on the kind: an empty id gives 600
// for a group and 700 for a room, a null record 205. The one error object is reused, so each call
// must overwrite the code left by the call before.
TEST_F(MucRestTest, RecordWithoutIdIsRefusedWithoutRequest) {
  XQGroup blank("");
  XQChatroom blankRoom("");
  XQError error;
  groups->fetchMucSpecification(&blank.mucPrivate(), error, nullptr);
  EXPECT_EQ(error.mErrorCode, 600);
  rooms->fetchMucSpecification(&blankRoom.mucPrivate(), error, nullptr);
  EXPECT_EQ(error.mErrorCode, 700);
  groups->fetchMucSpecification(nullptr, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 205);
  EXPECT_TRUE(primary.requests().empty());
}

struct MappingCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters and
  // digits.
  const char* name;
  bool chatroom;
  int status;
  const char* body;
  // Groups and rooms have their own codes for the same answer, such as 604 and 704 for a full
  // member list.
  int code;
  // A 1 means that the first answer settles the result, a 2 that the operation also tried the
  // other host.
  size_t requests;  // both hosts together; the backup is known
  const char* description;  // expected text, empty for the code's default
};

// The fixture supplies the hosts and managers, and the parameter interface adds GetParam.
class MucErrorMappingTest : public MucRestTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(MucErrorMappingTest, MapsTheFailedAnswer) {
  const MappingCase& c = GetParam();
  answer(primary, httpReply(c.status, c.body));
  // The backup gives the same answer, so a case that moves there still ends in failure and the
  // request count shows that it moved.
  answer(backup, httpReply(c.status, c.body));
  XQError error;
  if (c.chatroom) {
    rooms->fetchMucSpecification(&room.mucPrivate(), error, nullptr);
  } else {
    groups->fetchMucSpecification(&group.mucPrivate(), error, nullptr);
  }
  EXPECT_EQ(error.mErrorCode, c.code);
  EXPECT_EQ(calls(primary).size() + calls(backup).size(), c.requests);
  // Looks at the first character of the expected text: an empty string selects the default text of
  // the code.
  EXPECT_EQ(error.mDescription, *c.description ? std::string(c.description) : XQError::defaultDescription(c.code));
}

// Joins the pieces without escaping, so neither argument may hold a quote or a backslash.
std::string described(const std::string& kind, const std::string& text) {
  return R"({"error": ")" + kind + R"(", "error_description": ")" + text + R"("})";
}

// The cases below keep c_str() pointers into these strings, which therefore need static lifetime
// and must not change.
const std::string kAlready = described("forbidden", "user x already in group g1");
// Matches two rules at once: the text alone would mean 601, but the error kind is looked at first
// and gives 205.
const std::string kAnnounce = described("announce info length exceeds limit!", "user already in group");
const std::string kNotMembers = described("invalid_parameter", "users [a] are not members of this group");
const std::string kInvalid = described("invalid_parameter", "bad");
const std::string kIllegal = described("illegal_argument", "no group");
const std::string kOther400 = described("other", "x");
const std::string kDisabled = described("forbidden", "group is disabled");
const std::string kName = described("forbidden", "group_name_violation");
const std::string kFull = described("forbidden", "member list is full");
const std::string kBlack = described("forbidden", "user is in the blacklist");
// The kind "x" says nothing, so the text alone must lead to the code. It does so even with status
// 500, which would otherwise cause a second attempt.
const std::string kAuth = described("x", "group_authorization failed");
const std::string kQuit = described("x", "owner can not quit group");

// Statuses 400 and 403 are split further by the error kind and text, and the server's text then
// becomes the description. Statuses such as 404, 413, 429 and 503 map directly with the default
// text. A 400 of unknown kind and a 402 go on to the backup and end as 300. A 200 whose body is
// not JSON is a failure as well, 303, and is not retried.
INSTANTIATE_TEST_SUITE_P(
    Answers, MucErrorMappingTest,
    ::testing::Values(MappingCase{"IllegalArgumentGroup", false, 400, kIllegal.c_str(), 600, 1, "no group"},
                      MappingCase{"IllegalArgumentRoom", true, 400, kIllegal.c_str(), 700, 1, "no group"},
                      MappingCase{"NotMembers", false, 400, kNotMembers.c_str(), 602, 1,
                                  "users [a] are not members of this group"},
                      MappingCase{"InvalidParameter", false, 400, kInvalid.c_str(), 110, 1, "bad"},
                      MappingCase{"Other400GoesToBackup", false, 400, kOther400.c_str(), 300, 2, ""},
                      MappingCase{"AnnounceKindWins", false, 403, kAnnounce.c_str(), 205, 1,
                                  "user already in group"},
                      MappingCase{"AlreadyJoined", false, 403, kAlready.c_str(), 601, 1,
                                  "user x already in group g1"},
                      MappingCase{"Disabled", false, 403, kDisabled.c_str(), 607, 1, "group is disabled"},
                      MappingCase{"NameViolation", false, 403, kName.c_str(), 608, 1, "group_name_violation"},
                      MappingCase{"FullGroup", false, 403, kFull.c_str(), 604, 1, "member list is full"},
                      MappingCase{"FullRoom", true, 403, kFull.c_str(), 704, 1, "member list is full"},
                      MappingCase{"BlockedGroup", false, 403, kBlack.c_str(), 613, 1, "user is in the blacklist"},
                      MappingCase{"BlockedRoom", true, 403, kBlack.c_str(), 707, 1, "user is in the blacklist"},
                      MappingCase{"Forbidden", false, 403, "", 603, 1, ""},
                      MappingCase{"ForbiddenRoom", true, 403, "", 703, 1, ""},
                      MappingCase{"AuthorizationTextAnyStatus", false, 500, kAuth.c_str(), 603, 1,
                                  "group_authorization failed"},
                      MappingCase{"OwnerCannotQuitRoom", true, 400, kQuit.c_str(), 703, 1,
                                  "owner can not quit group"},
                      MappingCase{"MissingGroup", false, 404, "", 600, 1, ""},
                      MappingCase{"MissingRoom", true, 404, "", 700, 1, ""},
                      MappingCase{"TooLarge", false, 413, "", 405, 1, ""},
                      MappingCase{"TooMany", false, 429, "", 4, 1, ""},
                      MappingCase{"Busy", false, 503, "", 302, 1, ""},
                      MappingCase{"PaymentGoesToBackup", false, 402, "", 300, 2, ""},
                      MappingCase{"NotJson", false, 200, "<html>", 303, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A 401 costs one token request and one repeat on the same host. The repeat must carry the new
// token "tok2" and not the rejected one.
TEST_F(MucRestTest, ExpiredTokenIsRenewedAndTheSameUrlAskedAgain) {
  answerInTurn({httpReply(401), httpReply(200, kSpec)});
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::GROUP_FETCH_SPECIFICATION);
  XQError error;
  groups->fetchMucSpecification(&group.mucPrivate(), error, report);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(group.groupSubject(), "n");
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(tokenRequests(primary), 1u);
  EXPECT_EQ(sent[0].uri, sent[1].uri);
  EXPECT_EQ(sent[1].header("Authorization").value_or(""), "Bearer tok2");
  // An entry reads name, attempt, status and description. The token fetch is listed ahead of the
  // 401 that caused it.
  EXPECT_EQ(events(*report), (std::vector<std::string>{"User_fetchToken#1:200:No error",
                                                       "fetchSpecification_group#1:401:",
                                                       "fetchSpecification_group#2:200:"}));
}

// The second attempt keeps path and query and changes just the host. The failed attempt stays in
// the report with the server's text "boom", although the call as a whole ends with code 0.
TEST_F(MucRestTest, ServerErrorMovesTheSecondAttemptToTheBackupHost) {
  manager->setDeviceResource("res");
  answer(primary, httpReply(500, R"({"error_description": "boom"})"));
  answer(backup, httpReply(200, R"({"data": [{"id": "r1", "name": "room", "roles": []}]})"));
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::GROUP_FETCH_SPECIFICATION);
  XQError error;
  rooms->fetchMucSpecification(&room.mucPrivate(), error, report);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(room.chatroomSubject(), "room");
  EXPECT_EQ(only(primary).uri, "/org/app/chatrooms/r1?version=v3&resource=res");
  EXPECT_EQ(only(backup).uri, "/org/app/chatrooms/r1?version=v3&resource=res");
  EXPECT_EQ(events(*report), (std::vector<std::string>{"fetchSpecification_chatroom#1:500:boom",
                                                       "fetchSpecification_chatroom#2:200:"}));
}

// The hosts send different texts, so the test would notice either of them reaching the caller.
// After two failed attempts neither does.
TEST_F(MucRestTest, TwoServerErrorsEndWithTheDefaultText) {
  answer(primary, httpReply(500, R"({"error_description": "boom"})"));
  answer(backup, httpReply(502, R"({"error_description": "bang"})"));
  XQError error;
  groups->fetchMucSpecification(&group.mucPrivate(), error, nullptr);
  EXPECT_EQ(error.mErrorCode, 300);
  EXPECT_EQ(error.mDescription, XQError::defaultDescription(300));
  EXPECT_EQ(calls(primary).size() + calls(backup).size(), 2u);
}

// The renewal uses up the one repeat: a second 401 ends the call with 202 and no third request is
// sent.
TEST_F(MucRestTest, TwoExpiredTokensFailAuthentication) {
  answer(primary, httpReply(401));
  XQError error;
  groups->fetchMucSpecification(&group.mucPrivate(), error, nullptr);
  EXPECT_EQ(error.mErrorCode, 202);
  EXPECT_EQ(calls(primary).size(), 2u);
}

// The 500 has already used the second attempt, so a fresh token could not be tried any more and
// none is requested.
TEST_F(MucRestTest, ExpiredTokenOnTheBackupAttemptIsNotRenewed) {
  answer(primary, httpReply(500));
  answer(backup, httpReply(401));
  XQError error;
  groups->fetchMucSpecification(&group.mucPrivate(), error, nullptr);
  EXPECT_EQ(error.mErrorCode, 202);
  EXPECT_EQ(tokenRequests(primary) + tokenRequests(backup), 0u);
}

TEST_F(MucRestTest, TimedOutRequestIsReportedAsHttpFail) {
  XQMucManager::Timeouts limits;
  // Must stay below the reply delay of three seconds, or the valid 200 answer would arrive and the
  // call would succeed.
  limits.shortRequest = 1;
  groups->setTimeouts(limits);
  TestHttpReply slow = httpReply(200, kSpec);
  slow.delay = 3s;
  answer(primary, slow);
  // The backup has to be slow as well, because the first timeout moves the operation there.
  answer(backup, slow);
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::GROUP_FETCH_SPECIFICATION);
  XQError error;
  groups->fetchMucSpecification(&group.mucPrivate(), error, report);
  EXPECT_EQ(error.mErrorCode, 300);
  const auto recorded = XQRequestReportPeer::events(*report);
  // Stops the test here if nothing was recorded, since front() on an empty vector is undefined.
  ASSERT_FALSE(recorded.empty());
  // No HTTP status was received, so the entry holds a negative code instead.
  EXPECT_LT(recorded.front().code, 0);
  EXPECT_EQ(recorded.front().codeDesc, "httpFail");
}

class MucRestNoHostTest : public MucRestTest {
 protected:
  // Does not call the base SetUp, so start(false) is the whole setup for this fixture.
  void SetUp() override { start(false); }
};

// With no second host to turn to, the failure is final after a single report entry, and it carries
// the same code 300 as two server errors.
TEST_F(MucRestNoHostTest, FailureWithoutBackupHostEndsAfterOneAttempt) {
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::GROUP_FETCH_SPECIFICATION);
  XQError error;
  groups->fetchMucSpecification(&group.mucPrivate(), error, report);
  EXPECT_EQ(error.mErrorCode, 300);
  EXPECT_EQ(XQRequestReportPeer::eventCount(*report), 1u);
  EXPECT_TRUE(primary.requests().empty());
}

TEST(MucCallbackPostingTest, PostsOnTheWorkerAndNothingWithoutOne) {
  XQCallbackObserverHandle handle;
  std::promise<std::string> seen;
  auto worker = std::make_shared<XQTaskQueue::XQTaskQueueThread>("mucworker");
  // Changed by tasks on the worker and read there by the last task, so it needs no lock.
  std::string calls;
  auto callback = std::make_shared<XQCallback>(
      handle, [&] { calls += "s"; return true; },
      [&](std::shared_ptr<XQError> error) { calls += "f" + std::to_string(error->mErrorCode); return true; },
      [&](int percent) { calls += "p" + std::to_string(percent); });
  // Without a worker the callback must not run on the calling thread either: a "p1" would then
  // lead the result.
  XQMucManager::callbackProgress(callback, nullptr, 1);
  XQMucManager::callbackSuccess(nullptr, worker);
  XQMucManager::callbackProgress(callback, worker, 42);
  XQMucManager::callbackFail(callback, worker, std::make_shared<XQError>(303));
  XQMucManager::callbackSuccess(callback, worker);
  // Queued behind the three posts, so it sees what they wrote, and the promise carries the text
  // back to the test thread. The result "p42f303s" also proves that the posts run in the order
  // they were made.
  worker->executeTask([&] { seen.set_value(calls); });
  EXPECT_EQ(seen.get_future().get(), "p42f303s");
}

}  // namespace
}  // namespace tenvik::test
