// The group manager's operations on joined groups against the loopback group REST host: what is
// sent (and what is not: unchanged values, lists holding only the user, roles for oneself), the
// store rows written after success, and the reads answered from the group after a failed check.
#include <gtest/gtest.h>

#include "src/group/XQGroupManager.h"
#include "tests/core/group/GroupManagerTestSupport.h"

namespace tenvik::test {
namespace {

// Each joined-group test scripts the replies it needs, calls one manager operation and then checks
// up to three places: the requests the host received, the group object in memory, and the row read
// back from the store. The shared fixture first fetches "g1" with owner permission, which makes it
// a joined group before the operation runs. The last test uses the plain group fixture instead, so
// that the same details path can answer for a group the user is not in.
constexpr char kSpecPath[] = "GET /org/app/chatgroups/g1";

class JoinedGroupTest : public GroupManagerTest {
 protected:
  void SetUp() override {
    GroupManagerTest::SetUp();
    on(kSpecPath, spec("g1", "owner"));
    group = groupManager->fetchGroupSpecification("g1", error, false, nullptr);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(groupManager->joinedGroupById("g1"));
    // Moves the start of requests() past the details fetch above, so an empty list in a test means
    // the operation itself sent nothing.
    forgetRequests();
  }
  // The stored row of "g1" read into a fresh object.
  std::shared_ptr<XQGroup> storedRow() {
    bool loaded = false;
    // Passing an empty map hands no object in memory to the load, so the values checked come from
    // the row.
    XQDatabase::GroupMap fresh;
    for (const auto& row : database->loadAllGroupsFromDB(fresh, loaded)) {
      if (row->groupId() == "g1") return row;
    }
    return nullptr;
  }

  // The object the fetch returned; the tests expect the manager to return and update this same
  // instance.
  std::shared_ptr<XQGroup> group;
};

TEST_F(JoinedGroupTest, AttributeChangesSendOnlyNewValues) {
  on("PUT /org/app/chatgroups/g1", httpReply(200, R"({"data": {"name": true, "description": true}})"));
  XQError same;
  // spec() names the group "name of g1", so this is the current value and succeeds without a
  // request.
  EXPECT_EQ(groupManager->changeGroupSubject("g1", "name of g1", same), group);
  EXPECT_EQ(same.mErrorCode, 0);
  EXPECT_TRUE(requests().empty());

  XQError changed;
  groupManager->changeGroupSubject("g1", "renamed", changed);
  EXPECT_EQ(changed.mErrorCode, 0);
  EXPECT_EQ(group->groupSubject(), "renamed");
  EXPECT_EQ(storedRow()->groupSubject(), "renamed");

  XQError badType;
  groupManager->changeGroupAttribute("g1", 7, "x", badType);
  EXPECT_EQ(badType.mErrorCode, XQError::USER_ILLEGAL_ARGUMENT);
  // requests() does not consume what it lists, so the one entry is the rename; the unknown
  // attribute type was refused before sending.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(JoinedGroupTest, MemberListsAreCleanedWhereTheOperationSaysSo) {
  on("POST /org/app/chatgroups/g1/invite", httpReply(200, R"({"data": [{"result": true, "user": "bob"}]})"));
  // Without the user's own name the list is empty, which counts as success.
  groupManager->addGroupMembers("g1", {"alice"}, "hi", error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(requests().empty());

  groupManager->addGroupMembers("g1", {"bob", "alice", "bob"}, "hi", error);
  EXPECT_EQ(error.mErrorCode, 0);
  const std::string body = calls(primary).back().body;
  EXPECT_NE(body.find(R"("usernames":["bob"])"), std::string::npos) << body;

  // Unmuting sends the list as given, the user's own name and repeats included.
  forgetRequests();
  groupManager->unmuteGroupMembers("g1", {"alice", "bob", "bob"}, error);
  // calls() lists everything since the server started, hence the comparison with seen + 1. No mute
  // route is scripted, so the reply is a 404 and only the URI is checked.
  ASSERT_EQ(calls(primary).size(), seen + 1);
  EXPECT_NE(calls(primary).back().uri.find("/mute/alice,bob,bob?"), std::string::npos) << calls(primary).back().uri;
}

TEST_F(JoinedGroupTest, RoleChangesForOneselfSendNothing) {
  EXPECT_EQ(groupManager->transferGroupOwner("g1", "alice", error), group);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(requests().empty());
  on("POST /org/app/chatgroups/g1/admin", httpReply(200, R"({"data": {"result": "success", "newadmin": "bob"}})"));
  groupManager->addGroupAdmin("g1", "bob", error);
  EXPECT_EQ(requests(), std::vector<std::string>{"POST /org/app/chatgroups/g1/admin"});
}

TEST_F(JoinedGroupTest, MuteAllRewritesTheAllMutedColumn) {
  on("POST /org/app/chatgroups/g1/ban", httpReply(200, R"({"data": {"mute": true}})"));
  groupManager->muteAllGroupMembers("g1", error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(group->groupAllMembersMuted());
  EXPECT_TRUE(storedRow()->groupAllMembersMuted());
}

TEST_F(JoinedGroupTest, MemberPagesReplaceThenAdd) {
  // Routes with a query match the whole URI, so each page gets its own reply and different
  // parameters would get a 404.
  on("GET /org/app/chatgroups/g1/users?version=v3&limit=2", httpReply(200, R"({"data": ["a", "b"], "cursor": "c2"})"));
  on("GET /org/app/chatgroups/g1/users?version=v3&limit=2&cursor=c2", httpReply(200, R"({"data": ["c"]})"));
  // The planted member shows the difference: the page without a cursor turns {stale} into {a, b},
  // and the page at "c2" appends to give {a, b, c}.
  group->mucPrivate().setMembers({"stale"});
  auto first = groupManager->fetchGroupMembers("g1", "", 2, error, nullptr);
  EXPECT_EQ(first.result, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first.cursor, "c2");
  auto second = groupManager->fetchGroupMembers("g1", first.cursor, 2, error, nullptr);
  EXPECT_EQ(second.result, std::vector<std::string>{"c"});
  EXPECT_EQ(second.cursor, "");
  EXPECT_EQ(group->groupMembers(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(GroupManagerTest, ReadsOfAGroupTheUserIsNotInAnswerFromTheGroupWithTheError) {
  // An empty permission leaves the field out of the reply, so the user has no role in the group.
  on(kSpecPath, spec("g1", ""));
  std::shared_ptr<XQGroup> group = groupManager->groupWithId("g1");
  group->mucPrivate().setBans({"eve"});
  EXPECT_EQ(groupManager->fetchGroupBans("g1", 1, 10, error), std::vector<std::string>{"eve"});
  EXPECT_EQ(error.mErrorCode, XQError::GROUP_NOT_JOINED);
  XQError mute;
  EXPECT_FALSE(groupManager->fetchIsMemberInMuteList("g1", mute));
  EXPECT_EQ(mute.mErrorCode, XQError::GROUP_NOT_JOINED);
  XQError empty;
  EXPECT_TRUE(groupManager->fetchGroupWhiteList("", empty).empty());
  EXPECT_EQ(empty.mErrorCode, XQError::GROUP_INVALID_ID);
  // Only the details path may be asked; the loop sets no number of requests and also passes with
  // none.
  for (const auto& request : requests()) EXPECT_EQ(request, kSpecPath);
}

}  // namespace
}  // namespace tenvik::test
