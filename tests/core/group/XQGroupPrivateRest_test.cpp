// The older group REST interface of the per-group operations object against the loopback REST
// hosts: the group details with its member list, the block list and blocking, their own status
// mappings, the token renewal and the backup host of the block-list calls.
#include <gtest/gtest.h>

#include <functional>

#include "src/message/XQChatroomPrivate.h"
#include "src/message/XQGroupPrivate.h"
#include "tests/core/group/MucRestTestSupport.h"

namespace tenvik::test {
namespace {

using Strings = std::vector<std::string>;

// Drives the older group calls over loopback HTTP: a test sets the reply of the primary or backup
// host, makes a call on a helper, then checks the returned code, the request that arrived and the
// fields the reply left in the helper. A return of 0 means success and the other values are error
// codes. The group and the room helper share one base type, so the same checks can run on both.
// Replies and recorded requests persist within a test, so later steps build on earlier ones.
class OlderGroupRestTest : public MucRestTest {
 protected:
  XQGroupPrivate helper{"g1", false};
  XQChatroomPrivate roomHelper{"r1"};
};

// One reply is read once as a group and once as a room. The empty name and the number 7 are
// skipped in both; the owner "o" is dropped from a group's members but stays in a room's, which
// gives {"m1"} against {"o", "m1"}.
TEST_F(OlderGroupRestTest, DetailsFillsTheHelperAndDropsTheOwnerFromGroupMembers) {
  const std::string body = R"({"data": [{"groupId": "ID", "owner": "o", "groupname": "n", "description": "d",
      "shieldgroup": true, "affiliations_count": 3, "public": true, "membersonly": true, "maxusers": 50,
      "member": ["o", "", 7, "m1"]}]})";
  for (const bool chatroom : {false, true}) {
    XQGroupPrivate& target = chatroom ? static_cast<XQGroupPrivate&>(roomHelper) : helper;
    std::string reply = body;
    // The reply must carry the target's own id, or its fields would be ignored. The search is
    // case-sensitive, so it finds the placeholder and not the "Id" in "groupId".
    reply.replace(reply.find("ID"), 2, chatroom ? "r1" : "g1");
    answer(primary, httpReply(200, reply));
    EXPECT_EQ(target.fetchGroupSpecification(manager, true), 0);
    EXPECT_EQ(calls(primary).back().uri, chatroom ? "/org/app/chatrooms/r1?version=v2&needmembers=true"
                                                  : "/org/app/chatgroups/g1?version=v2&needmembers=true");
    EXPECT_EQ(target.subject(), "n");
    EXPECT_EQ(target.description(), "d");
    EXPECT_EQ(target.owner(), "o");
    EXPECT_TRUE(target.isMessageBlocked());
    EXPECT_EQ(target.membersCount(), 3);
    ASSERT_TRUE(target.setting().has_value());
    // Style 2 comes from "public" true together with "membersonly" true.
    EXPECT_EQ(target.setting()->mStyle, 2);
    EXPECT_EQ(target.setting()->mMaxUsers, 50);
    EXPECT_EQ(target.members(), chatroom ? (Strings{"o", "m1"}) : Strings{"m1"});
  }
}

TEST_F(OlderGroupRestTest, DetailsOfAnotherGroupOrWithoutMembersChangesOnlyWhatItMay) {
  helper.setMembers(std::make_unique<Strings>(Strings{"kept"}));
  // A reply about another group still returns 0 but writes nothing, so the member list survives
  // even though members were asked for and none came.
  answer(primary, httpReply(200, R"({"data": [{"groupId": "g2", "groupname": "x"}]})"));
  EXPECT_EQ(helper.fetchGroupSpecification(manager, true), 0);
  EXPECT_EQ(helper.subject(), "");
  EXPECT_EQ(helper.members(), Strings{"kept"});

  // Values of the wrong JSON type count as absent: the string "9" leaves the maximum at 0 and the
  // string "true" does not make the group public, so the style is 0.
  answer(primary, httpReply(200, R"({"data": [{"groupId": "g1", "maxusers": "9", "public": "true"}]})"));
  EXPECT_EQ(helper.fetchGroupSpecification(manager, false), 0);
  EXPECT_EQ(calls(primary).back().uri, "/org/app/chatgroups/g1?version=v2");
  EXPECT_EQ(helper.setting()->mMaxUsers, 0);
  EXPECT_EQ(helper.setting()->mStyle, 0);
  EXPECT_EQ(helper.members(), Strings{"kept"});

  // The previous reply is served again. Asking for members and getting none clears the list to no
  // value, while the same reply without that request left it alone.
  EXPECT_EQ(helper.fetchGroupSpecification(manager, true), 0);  // asked with members, none listed
  EXPECT_FALSE(helper.members().has_value());

  for (const char* unusable : {R"({"data": []})", R"({"data": {}})", "x"}) {
    answer(primary, httpReply(200, unusable));
    EXPECT_EQ(helper.fetchGroupSpecification(manager, true), 303) << unusable;
  }
}

// One HTTP reply and the codes the three calls must return for it, in the order details, block
// list, blocking.
struct OlderStatusCase {
  const char* name;
  int status;
  const char* body;
  int detailsRead;
  int bans;
  int block;
};

class OlderStatusTest : public OlderGroupRestTest, public ::testing::WithParamInterface<OlderStatusCase> {};

// An HTTP error status is an answer from the server, so it must not cause a switch to the backup.
// The backup is given the same reply, so a wrong switch would show up in the request counts and
// not in the codes.
TEST_P(OlderStatusTest, EachCallMapsStatusesItsOwnWay) {
  const OlderStatusCase& c = GetParam();
  answer(primary, httpReply(c.status, c.body));
  answer(backup, httpReply(c.status, c.body));
  EXPECT_EQ(helper.fetchGroupSpecification(manager, false), c.detailsRead);
  EXPECT_EQ(helper.fetchGroupBans(manager), c.bans);
  EXPECT_EQ(helper.blockOccupants(manager, {"a"}), c.block);
  EXPECT_EQ(calls(primary).size(), 3u);
  EXPECT_TRUE(calls(backup).empty());
}

// A 400 gives 600 just for the error "illegal_argument" and otherwise 303. The calls differ at
// 503, where the block list returns 302 and the other two return 303.
INSTANTIATE_TEST_SUITE_P(
    Statuses, OlderStatusTest,
    ::testing::Values(OlderStatusCase{"IllegalArgument", 400, R"({"error": "illegal_argument"})", 600, 600, 600},
                      OlderStatusCase{"OtherBadRequest", 400, R"({"error": "x"})", 303, 303, 303},
                      OlderStatusCase{"Missing", 404, "", 600, 600, 600},
                      OlderStatusCase{"Busy", 503, "", 303, 302, 303},
                      OlderStatusCase{"ServerError", 500, "", 303, 303, 303}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OlderGroupRestTest, ExpiredTokenIsRenewedOnce) {
  // The first request meets a 401, and the repeat must carry the renewed token "tok2". The number
  // 2 in the list is skipped.
  answerInTurn({httpReply(401), httpReply(200, R"({"data": ["b1", 2, "b2"]})")});
  EXPECT_EQ(helper.fetchGroupBans(manager), 0);
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].uri, "/org/app/chatgroups/g1/blocks/users");
  EXPECT_EQ(sent[1].header("Authorization").value_or(""), "Bearer tok2");
  EXPECT_EQ(helper.bans(), (Strings{"b1", "b2"}));

  // With a 401 to every request the call gives up after one repeat and returns 202, so the total
  // goes from two requests to four.
  answer(primary, httpReply(401));
  EXPECT_EQ(helper.blockOccupants(manager, {"a"}), 202);
  EXPECT_EQ(calls(primary).size(), 4u);
}

TEST_F(OlderGroupRestTest, BlockingSendsTheNamesAndKeepsTheBlockList) {
  helper.setBans(std::make_unique<Strings>(Strings{"kept"}));
  answer(primary, httpReply(200, R"({"data": [{"result": true}]})"));
  EXPECT_EQ(helper.blockOccupants(manager, {"a", "b"}), 0);
  const TestHttpRequest request = only(primary);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.uri, "/org/app/chatgroups/g1/blocks/users");
  EXPECT_EQ(request.body, R"({"usernames":["a","b"]})");
  // A confirmed block does not touch the local block list; here it changes when the list is
  // fetched.
  EXPECT_EQ(helper.bans(), Strings{"kept"});
  answer(primary, httpReply(200, R"({"data": []})"));
  EXPECT_EQ(helper.blockOccupants(manager, {"a"}), 303);
  // Unblocking returns 0 without sending a request, so the count stays at the two block calls.
  EXPECT_EQ(helper.unblockOccupants(manager, {"a"}), 0);
  EXPECT_EQ(calls(primary).size(), 2u);
}

// An id that holds '/' or '?' reaches the server as one path segment in every call.
TEST_F(OlderGroupRestTest, TheHelpersIdIsOnePathSegment) {
  XQGroupPrivate group{"g/1?x", false};
  XQChatroomPrivate room{"r/1?x"};
  struct Case {
    std::function<void()> run;
    std::string reply;
    std::string uri;
  };
  // The results are ignored, since the empty "data" replies serve merely to end the call; what
  // counts is the encoded path, where "g/1?x" becomes "g%2F1%3Fx" and the real query still follows
  // a plain '?'.
  const std::vector<Case> cases = {
      {[&] { group.fetchGroupSpecification(manager, true); }, R"({"data": []})",
       "/org/app/chatgroups/g%2F1%3Fx?version=v2&needmembers=true"},
      {[&] { room.fetchGroupSpecification(manager, false); }, R"({"data": []})",
       "/org/app/chatrooms/r%2F1%3Fx?version=v2"},
      {[&] { group.fetchGroupBans(manager); }, R"({"data": []})", "/org/app/chatgroups/g%2F1%3Fx/blocks/users"},
      {[&] { group.blockOccupants(manager, {"a"}); }, R"({"data": [{"result": true}]})",
       "/org/app/chatgroups/g%2F1%3Fx/blocks/users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    answer(primary, httpReply(200, c.reply));
    c.run();
    EXPECT_EQ(calls(primary).back().uri, c.uri);
  }
}

class OlderGroupRestHostTest : public OlderGroupRestTest {
 protected:
  // The primary REST host speaks HTTPS to a plain server (a failed secure connection, -5),
  // or is a closed port (no connection, -3); the backup answers.
  void useBrokenPrimary(bool tls) {
    // The hosts must be configured on a new manager, which then needs its own clock, user and
    // token before it can make calls.
    makeManager(makeOptions());
    const std::string port = tls ? std::to_string(primary.port()) : "1";
    applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [
        {"ip": "127.0.0.1", "port": ")" + port + R"(", "protocol": ")" + (tls ? "https" : "http") + R"(", "priority": "1"},
        {"ip": "127.0.0.1", "port": ")" + std::to_string(backup.port()) + R"(", "protocol": "http", "priority": "2"}]}})");
    XQConfigManagerPeer::setClock(*manager, [] { return kNow; });
    manager->loginInfo().loginUser() = "alice";
    XQConfigManagerPeer::setToken(*manager, "tok", kNow);
  }
};

TEST_F(OlderGroupRestHostTest, SecureConnectionFailureMovesBlockListCallsToTheBackup) {
  useBrokenPrimary(true);
  answer(backup, httpReply(200, R"({"data": ["b"]})"));
  EXPECT_EQ(helper.fetchGroupBans(manager), 0);
  EXPECT_EQ(only(backup).uri, "/org/app/chatgroups/g1/blocks/users");
  EXPECT_EQ(helper.bans(), Strings{"b"});
  // The details call has no such fallback: the failed secure connection ends in 303 and the backup
  // still has just the one block-list request.
  EXPECT_EQ(helper.fetchGroupSpecification(manager, false), 303);
  EXPECT_EQ(calls(backup).size(), 1u);
}

TEST_F(OlderGroupRestHostTest, NoConnectionGives300) {
  useBrokenPrimary(false);
  EXPECT_EQ(helper.fetchGroupSpecification(manager, false), 300);
  EXPECT_EQ(helper.fetchGroupBans(manager), 300);
  // A refused connection does not move the block-list call to the backup, unlike a failed secure
  // one.
  EXPECT_TRUE(calls(backup).empty());
}

}  // namespace
}  // namespace tenvik::test
