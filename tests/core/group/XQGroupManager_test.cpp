// The group manager's group objects, caches and lookups against the loopback group REST host:
// one live object per id, the joined and public caches, the ids of groups that no longer exist,
// the checks that group operations begin with, and the details read that files a group.
#include "src/group/XQGroupManager.h"

#include <gtest/gtest.h>

#include "tests/core/group/GroupManagerTestSupport.h"

namespace tenvik::test {
namespace {

constexpr char kGroupSpecPath[] = "GET /org/app/chatgroups/g1";

TEST_F(GroupManagerTest, OneLiveObjectPerIdUntilEveryHolderLetsGo) {
  std::shared_ptr<XQGroup> first = groupManager->groupWithId("g1");
  EXPECT_EQ(groupManager->groupWithId("g1"), first);
  EXPECT_EQ(groupManager->createGroupWithId("g1"), first);
  first->mucPrivate().mMucSubject = "held";
  std::weak_ptr<XQGroup> gone = first;
  first.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(groupManager->groupWithId("g1")->groupSubject(), "");
  groupManager->groupWithId("g2");
  groupManager->clearReleasedGroups();
  EXPECT_EQ(XQGroupManagerPeer::objectCount(*groupManager), 0u);
}

TEST_F(GroupManagerTest, NotJoinedCheckRefusesEmptyJoinedAndLoggedOut) {
  std::shared_ptr<XQGroup> joined = groupManager->groupWithId("g1");
  groupManager->insertMyGroup(joined);

  struct Case {
    std::string id;
    int loginState;
    int code;
    bool group;
  };
  const Case cases[] = {{"", 2, 600, false}, {"g1", 2, 601, true}, {"g2", 2, 0, false}, {"g2", 0, 201, false}};
  for (const auto& c : cases) {
    XQSessionManagerPeer::setLoginState(*session, c.loginState);
    XQError result;
    std::shared_ptr<XQGroup> group = groupManager->getValidNotJoinedGroupById(c.id, result);
    EXPECT_EQ(result.mErrorCode, c.code) << c.id;
    EXPECT_EQ(group != nullptr, c.group) << c.id;
    if (c.group) {
      EXPECT_EQ(group, joined);
    }
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(GroupManagerTest, NonMemberGroupGives602AndIsServedFromThePublicCacheAfterwards) {
  on(kGroupSpecPath, spec("g1", ""));
  std::shared_ptr<XQGroup> group = groupManager->getValidJoinedGroupById("g1", error, nullptr);
  EXPECT_EQ(error.mErrorCode, XQError::GROUP_NOT_JOINED);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->groupSubject(), "name of g1");
  EXPECT_EQ(groupManager->publicGroupById("g1"), group);
  EXPECT_FALSE(groupManager->joinedGroupById("g1"));

  forgetRequests();
  EXPECT_EQ(groupManager->getGroupFromCacheOrServer("g1"), group);
  EXPECT_TRUE(requests().empty());
}

TEST_F(GroupManagerTest, GroupTheServerDoesNotKnowIsRememberedUntilARead) {
  std::shared_ptr<XQGroup> group = groupManager->fetchGroupSpecification("g1", error, false, nullptr);
  EXPECT_EQ(error.mErrorCode, XQError::GROUP_INVALID_ID);
  EXPECT_TRUE(group);  // the object comes back whatever the outcome
  EXPECT_TRUE(XQGroupManagerPeer::isInvalid(*groupManager, "g1"));
  forgetRequests();
  EXPECT_FALSE(groupManager->getGroupFromCacheOrServer("g1"));
  EXPECT_TRUE(requests().empty());

  on(kGroupSpecPath, spec("g1", "member"));
  XQError again;
  groupManager->fetchGroupSpecification("g1", again, false, nullptr);
  EXPECT_EQ(again.mErrorCode, 0);
  EXPECT_FALSE(XQGroupManagerPeer::isInvalid(*groupManager, "g1"));
  EXPECT_EQ(groupManager->getGroupFromCacheOrServer("g1"), group);
}

TEST_F(GroupManagerTest, MemberDetailsJoinsTheGroupAndWithMembersReadsTheFirstPage) {
  on(kGroupSpecPath, spec("g1", "member"));
  on("GET /org/app/chatgroups/g1/users", httpReply(200, R"({"data": ["bob", "carol"], "cursor": "next"})"));
  std::shared_ptr<XQGroup> group = groupManager->fetchGroupSpecification("g1", error, true, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(group->groupMembers(), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(groupManager->joinedGroupById("g1"), group);
  EXPECT_EQ(settledLists().back(), std::vector<std::string>{"g1"});
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].uri.find("limit=200"), std::string::npos);

  // The stored row carries the members.
  bool loaded = false;
  XQDatabase::GroupMap fresh;
  const auto rows = database->loadAllGroupsFromDB(fresh, loaded);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->groupMembers(), (std::vector<std::string>{"bob", "carol"}));
}

TEST_F(GroupManagerTest, DetailsReadFailureStillGivesTheGroupObject) {
  std::shared_ptr<XQGroup> held = groupManager->groupWithId("g1");
  held->mucPrivate().mMucSubject = "before";
  on(kGroupSpecPath, httpReply(500));
  std::shared_ptr<XQGroup> group = groupManager->getGroupWithSpecification("g1");
  EXPECT_EQ(group, held);
  EXPECT_EQ(group->groupSubject(), "before");
  EXPECT_FALSE(groupManager->getGroupWithSpecification(""));
}

TEST_F(GroupManagerTest, LogoutForgetsObjectsAndCachesAndTheNextLoginLoadsFromTheStore) {
  on(kGroupSpecPath, spec("g1", "member"));
  std::shared_ptr<XQGroup> before = groupManager->fetchGroupSpecification("g1", error, false, nullptr);
  ASSERT_EQ(error.mErrorCode, 0);
  groupManager->onDestroy();
  EXPECT_FALSE(XQGroupManagerPeer::loaded(*groupManager));
  EXPECT_NE(groupManager->groupWithId("g1"), before);

  XQError result;
  const auto groups = groupManager->allMyGroups(result);
  EXPECT_EQ(idsOf(groups), std::vector<std::string>{"g1"});
  EXPECT_EQ(groups[0]->groupSubject(), "name of g1");
  EXPECT_EQ(groupManager->joinedGroup(&groups[0]->mucPrivate()), groups[0]);
  EXPECT_FALSE(groupManager->joinedGroup(&before->mucPrivate()));
}

TEST_F(GroupManagerTest, CleaningTheStoreLeavesAnEmptyLoadedList) {
  groupManager->insertMyGroup(groupManager->groupWithId("g1"));
  EXPECT_TRUE(groupManager->cleanAllGroupsFromDB());
  XQError result;
  EXPECT_TRUE(groupManager->allMyGroups(result).empty());
  EXPECT_TRUE(groupManager->loadAllMyGroupsFromDB().empty());
}

}  // namespace
}  // namespace tenvik::test
