// The group manager's group objects, caches and lookups against the loopback group REST host:
// one live object per id, the joined and public caches, the ids of groups that no longer exist,
// the checks that group operations begin with, and the details read that files a group.
#include "src/group/XQGroupManager.h"

#include <gtest/gtest.h>

#include "tests/core/group/GroupManagerTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"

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

// A details read whose row the store refuses (a full disk) fails: a group it would have added to
// the joined list stays out of it, so that the read asked again lists and stores it; a listed
// group's row the store refuses to update keeps the read failing until it is written, also when
// the read takes the members along.
TEST_F(GroupManagerTest, DetailsTheStoreRefusesFailTheReadUntilStored) {
  const auto storedSubjects = [&] {
    bool loaded = false;
    XQDatabase::GroupMap fresh;
    std::vector<std::string> subjects;
    for (const auto& row : database->loadAllGroupsFromDB(fresh, loaded)) subjects.push_back(row->groupSubject());
    return subjects;
  };
  Connection* db = XQDatabasePeer::connection(*database);
  on(kGroupSpecPath, spec("g1", "member"));
  on("GET /org/app/chatgroups/g1/users", httpReply(200, R"({"data": ["bob", "carol"], "cursor": ""})"));
  struct Case {
    std::string change;
    bool members;
  };
  for (const Case& c : {Case{"INSERT", false}, Case{"UPDATE", false}, Case{"UPDATE", true}}) {
    const std::string& change = c.change;
    SCOPED_TRACE(change + (c.members ? " with members" : ""));
    ASSERT_EQ(db->StepSql("CREATE TRIGGER refused BEFORE " + change +
                          " ON 'group' BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
              SQLITE_DONE);
    XQError refused;
    std::shared_ptr<XQGroup> group = groupManager->fetchGroupSpecification("g1", refused, c.members, nullptr);
    EXPECT_EQ(refused.mErrorCode, XQError::DATABASE_ERROR);
    EXPECT_NE(refused.mDescription.find("group details: the local store refused the write"), std::string::npos)
        << refused.mDescription;
    ASSERT_TRUE(group);
    EXPECT_EQ(group->groupSubject(), "name of g1");
    // Refused at once, the group is not listed; refused its update, it stays listed with its row.
    EXPECT_EQ(groupManager->joinedGroupById("g1") != nullptr, change == "UPDATE");
    EXPECT_EQ(storedSubjects(), change == "UPDATE" ? std::vector<std::string>{"before"} : std::vector<std::string>{});

    db->StepSql("DROP TRIGGER refused");
    XQError again;
    EXPECT_EQ(groupManager->fetchGroupSpecification("g1", again, c.members, nullptr), group);
    EXPECT_EQ(again.mErrorCode, 0);
    EXPECT_EQ(groupManager->joinedGroupById("g1"), group);
    EXPECT_EQ(storedSubjects(), std::vector<std::string>{"name of g1"});
    // The row goes back to an older name, so that the next round shows whether the read rewrites it.
    ASSERT_EQ(db->StepSql("UPDATE 'group' SET groupsubject = 'before'"), SQLITE_DONE);
  }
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
