// Group member attributes against the loopback REST hosts: the write and read requests, the
// reading of replies, and the error rule with its token renewal and move to the backup host.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/group/XQGroupManager.h"
#include "tests/core/group/GroupManagerTestSupport.h"

namespace tenvik::test {
namespace {

// Route keys for on() hold the method and the path without a query. A request for ".../user/bob?"
// or ".../get?resource=res" still matches its key.
constexpr char kWrite[] = "PUT /org/app/sdk/metadata/chatgroup/g1/user/bob";
constexpr char kRead[] = "POST /org/app/sdk/metadata/chatgroup/g1/get";

class MemberAttributesTest : public GroupManagerTest {
 protected:
  // The base SetUp must run first, since groupManager is used right after it.
  void SetUp() override {
    GroupManagerTest::SetUp();
    groupManager->setMemberAttributesTimeout(5);
  }
};

// The three calls fail on an empty attribute map, an empty group id and an empty user list. Each
// has its own XQError, so that one call's code cannot stand in for another's.
TEST_F(MemberAttributesTest, InvalidArgumentsSendNothing) {
  XQError e1, e2, e3;
  groupManager->setMemberAttributes("g1", "bob", {}, e1);
  groupManager->setMemberAttributes("", "bob", {{"a", "1"}}, e2);
  EXPECT_TRUE(groupManager->fetchMemberAttributes("g1", {}, {"a"}, e3).empty());
  for (const XQError* e : {&e1, &e2, &e3}) EXPECT_EQ(e->mErrorCode, XQError::USER_ILLEGAL_ARGUMENT);
  EXPECT_TRUE(requests().empty());
}

// The reply body is not JSON, so the status 200 alone makes a write succeed.
TEST_F(MemberAttributesTest, WriteSendsTheAttributesAsMetaData) {
  on(kWrite, httpReply(200, "whatever"));
  groupManager->setMemberAttributes("g1", "bob", {{"nick", "B"}}, error);
  EXPECT_EQ(error.mErrorCode, 0);
  const TestHttpRequest sent = only(primary);
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.uri, "/org/app/sdk/metadata/chatgroup/g1/user/bob?");
  EXPECT_EQ(sent.body, R"({"metaData":{"nick":"B"}})");
  EXPECT_EQ(sent.header("Authorization").value_or(""), "Bearer tok");
}

// Of u1's attributes "a" is a string and stays, while "n" is a number and is dropped. The value of
// u2 is no object, so u2 is missing from the result altogether. The empty attribute list asks for
// no particular names, and the body then has no "properties".
TEST_F(MemberAttributesTest, ReadKeepsStringAttributesOfObjectMembersOnly) {
  manager->setDeviceResource("res");
  on(kRead, httpReply(200, R"({"data": {"u1": {"a": "1", "n": 2}, "u2": "plain"}})"));
  const auto result = groupManager->fetchMemberAttributes("g1", {"u1", "u2"}, {}, error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.at("u1"), (std::unordered_map<std::string, std::string>{{"a", "1"}}));
  const TestHttpRequest sent = only(primary);
  EXPECT_EQ(sent.uri, "/org/app/sdk/metadata/chatgroup/g1/get?resource=res");
  EXPECT_NE(sent.body.find(R"("targets":["u1","u2"])"), std::string::npos) << sent.body;
  EXPECT_EQ(sent.body.find("properties"), std::string::npos) << sent.body;
}

// Ids and the device resource come from outside: escaped, none can reach another path or add a
// parameter.
TEST_F(MemberAttributesTest, OutsideNamesAreEscapedInThePathAndQuery) {
  manager->setDeviceResource("phone 1&x=2");
  // The slashes in "g/../1" become %2F and the dots stay, so the id remains one path segment. The
  // "&" in "bob&x" becomes %26.
  on("PUT /org/app/sdk/metadata/chatgroup/g%2F..%2F1/user/bob%26x", httpReply(200, "whatever"));
  groupManager->setMemberAttributes("g/../1", "bob&x", {{"nick", "B"}}, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(only(primary).uri, "/org/app/sdk/metadata/chatgroup/g%2F..%2F1/user/bob%26x?resource=phone%201%26x%3D2");
}

TEST_F(MemberAttributesTest, RepliesMapToCodes) {
  struct Case {
    int status;
    const char* body;
    int code;
  };
  // One zero separates 60010, which gives 303, from 600010, which gives 612. With error_code 1 the
  // rest of the reply decides: the permission text gives 210, and status 503 gives 302. A code in
  // quotes, such as "60005", is not read as a number and ends as 1, like a 200 whose "data" is
  // missing or an array.
  const Case cases[] = {
      {200, R"({"data": []})", 1},
      {200, "{}", 1},
      {500, "", 1},
      {400, R"({"error_code": 60010, "error_description": "x"})", 303},
      {400, R"({"error_code": 600010, "error_description": "x"})", 612},
      {400, R"({"error_code": 60006, "error_description": "x"})", 609},
      {400, R"({"error_code": 1, "error_description": "you have no permission to do this"})", 210},
      {403, R"({"error_code": 60004, "error_description": "x"})", 305},
      {404, R"({"error_code": 20004, "error_description": "x"})", 602},
      {503, R"({"error_code": 1, "error_description": "x"})", 302},
      {400, R"({"error_code": "60005", "error_description": "x"})", 1},
  };
  for (const auto& c : cases) {
    on(kRead, httpReply(c.status, c.body));
    // Forgetting the earlier requests makes the count below belong to this case alone.
    forgetRequests();
    XQError result;
    EXPECT_TRUE(groupManager->fetchMemberAttributes("g1", {"u1"}, {"a"}, result).empty()) << c.body;
    EXPECT_EQ(result.mErrorCode, c.code) << c.status << " " << c.body;
    EXPECT_EQ(requests().size(), 1u) << c.body;
  }
}

// The route keeps answering 401, so the repeat is refused too and the call gives up with
// USER_AUTHENTICATION_FAILED. The write goes out twice, first with "tok" and then with "tok2", to
// the same URI.
TEST_F(MemberAttributesTest, A401RenewsTheTokenOnceAndRepeats) {
  on(kWrite, httpReply(401, R"({"error_code": 1, "error_description": "expired"})"));
  groupManager->setMemberAttributes("g1", "bob", {{"a", "1"}}, error);
  EXPECT_EQ(error.mErrorCode, XQError::USER_AUTHENTICATION_FAILED);
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].uri, sent[0].uri);
  EXPECT_EQ(sent[1].header("Authorization").value_or(""), "Bearer tok2");
}

// Alice's request is refused 401 and bob logs in meanwhile: either while her token is renewed, or
// before the refusal reaches her. Nothing more goes out under bob's token, and bob's token is not
// renewed for her.
TEST_F(MemberAttributesTest, ARefusedRequestIsNotRepeatedOnceTheLoginChanged) {
  const std::vector<std::pair<const char*, std::function<void(XQGroupManager&, XQError&)>>> operations = {
      {"write", [](XQGroupManager& m, XQError& e) { m.setMemberAttributes("g1", "bob", {{"a", "1"}}, e); }},
      {"read", [](XQGroupManager& m, XQError& e) { EXPECT_TRUE(m.fetchMemberAttributes("g1", {"u1"}, {}, e).empty()); }},
  };
  for (const auto& [name, call] : operations) {
    for (const bool duringTheRenewal : {true, false}) {
      SCOPED_TRACE(std::string(name) + (duringTheRenewal ? " during the renewal" : " before the refusal arrives"));
      // The pass before left bob logged in and may have left "tok2" as the token, so both are set
      // back before each call.
      manager->loginInfo().loginUser() = "alice";
      XQConfigManagerPeer::setToken(*manager, "tok", kNow);
      // The responder changes the login before it returns its reply, so the manager finds bob
      // logged in when it handles that reply.
      primary.setResponder([this, duringTheRenewal](const TestHttpRequest& request) {
        if (request.uri == "/org/app/token") {
          if (duringTheRenewal) manager->loginInfo().loginUser() = "bob";
          return httpReply(200, R"({"access_token": "tok2"})");
        }
        if (!duringTheRenewal) manager->loginInfo().loginUser() = "bob";
        return httpReply(401, R"({"error_code": 1, "error_description": "expired"})");
      });
      // The host's request lists grow over the four passes, so the checks compare against the
      // counts taken before the call.
      const size_t sentBefore = calls(primary).size();
      const size_t tokensBefore = tokenRequests(primary);
      XQError result;
      call(*groupManager, result);
      EXPECT_EQ(result.mErrorCode, XQError::USER_ILLEGAL_ARGUMENT);
      const auto sent = calls(primary);
      EXPECT_EQ(sent.size() - sentBefore, 1u);
      EXPECT_EQ(sent.back().header("Authorization").value_or(""), "Bearer tok");
      // A change during the renewal comes after the token request, which therefore counts as one.
      // A change before the refusal is noticed first, and no token is asked for.
      EXPECT_EQ(tokenRequests(primary) - tokensBefore, duringTheRenewal ? 1u : 0u);
    }
  }
}

TEST_F(MemberAttributesTest, ServerErrorsMoveToTheBackupHostOnce) {
  on(kRead, httpReply(500, R"({"error_code": 1, "error_description": "x"})"));
  // The backup answers 200 just for the same path with its bare "?", and 404 otherwise, so a good
  // result also shows that the request moved over unchanged. The 500 from the primary leaves no
  // trace in the caller's error.
  backup.setResponder([](const TestHttpRequest& request) {
    if (request.uri == "/org/app/sdk/metadata/chatgroup/g1/get?") {
      return httpReply(200, R"({"data": {"u1": {"a": "1"}}})");
    }
    return httpReply(404);
  });
  const auto result = groupManager->fetchMemberAttributes("g1", {"u1"}, {"a"}, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(result.size(), 1u);
  EXPECT_EQ(calls(primary).size(), 1u);
  EXPECT_EQ(calls(backup).size(), 1u);
}

}  // namespace
}  // namespace tenvik::test
