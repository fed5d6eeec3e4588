// The group manager's joined-group list against the loopback group REST host: the full download
// by pages of 200, its replacement of the list with the conversation clean-up of groups left, the
// joined pages, inserts and removals with their notifications, and the public lists and count.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "src/group/XQGroupManager.h"
#include "tests/core/group/GroupManagerTestSupport.h"
#include "tests/core/store/FailingVfs.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

// Everything up to the page number, which page() appends together with the fixed size: page(3)
// ends in "pagenum=3&pagesize=200".
constexpr char kJoinedPage[] = "GET /org/app/users/alice/joined_chatgroups?detail=true&version=v3&pagenum=";

std::string page(int number) { return std::string(kJoinedPage) + std::to_string(number) + "&pagesize=200"; }

TEST_F(GroupManagerTest, FullDownloadAsksPagesOf200UntilAShortOne) {
  struct Case {
    int total;
    int requests;
  };
  // 450 comes as 200, 200 and 50, and the short third page ends the download. 400 fills two pages
  // exactly, so only an empty third one shows the end. With 0 the first page is already short.
  for (const Case c : {Case{450, 3}, Case{400, 3}, Case{0, 1}}) {
    for (int p = 1; p <= 3; ++p) {
      const int from = (p - 1) * 200;
      // The clamp keeps the count between 0 and 200: for 450 page 3 starts at 400 and gets 50,
      // while for 0 page 2 would come to -200 and gets none.
      on(page(p), groupList(manyIds("g", from, std::max(0, std::min(200, c.total - from)))));
    }
    forgetRequests();
    XQError result;
    const auto groups = groupManager->fetchAllMyGroups(result);
    EXPECT_EQ(result.mErrorCode, 0);
    EXPECT_EQ(groups.size(), static_cast<size_t>(c.total));
    EXPECT_EQ(requests().size(), static_cast<size_t>(c.requests)) << c.total;
    XQError listError;
    // The cases shrink from 450 to 400 to 0 on the same manager, so this holds only if each
    // download replaces the list of the one before.
    EXPECT_EQ(groupManager->allMyGroups(listError).size(), static_cast<size_t>(c.total));
  }
}

TEST_F(GroupManagerTest, FailedDownloadReturnsEarlierPagesAndChangesNothing) {
  groupManager->insertMyGroup(groupManager->groupWithId("kept"));
  // A full first page makes the manager ask for the second, whose refusal then meets 200 groups
  // already read.
  on(page(1), groupList(manyIds("g", 0, 200)));
  on(page(2), httpReply(403, R"({"error_description": "you have no permission to do this"})"));
  const auto groups = groupManager->fetchAllMyGroups(error);
  EXPECT_EQ(error.mErrorCode, XQError::GROUP_PERMISSION_DENIED);
  EXPECT_EQ(groups.size(), 200u);
  XQError listError;
  EXPECT_EQ(idsOf(groupManager->allMyGroups(listError)), std::vector<std::string>{"kept"});
  // The one list told is that of inserting "kept"; the failed download adds none.
  EXPECT_EQ(settledLists().size(), 1u);
  EXPECT_TRUE(chats.taken().empty());
}

TEST_F(GroupManagerTest, FullPagesThatBringNothingNewFailTheDownload) {
  struct Case {
    const char* name;
    int overlap;  // groups of each full page that the page before brought already
    int requests;
    int code;
    size_t returned;
  };
  // With an overlap of 200 page 2 repeats page 1, so the download stops after 2 requests and
  // returns the first 200 only. With 199 each page brings one new group, which is enough to go on
  // to the short page 21; the groups returned count repeats, 20 * 200 + 3 = 4003.
  const Case cases[] = {
      {"same groups on every page", 200, 2, XQError::SERVER_DATA_ILLEGAL, 200},
      {"pages that overlap but bring new ones", 199, 21, 0, 3 + 20 * 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    groupManager->insertMyGroup(groupManager->groupWithId("kept"));
    // Each page starts 200 - overlap ids after the one before: at 199 page 1 starts at 0, page 2
    // at 1 and page 20 at 19; at 200 they all start at 0.
    for (int p = 1; p <= 20; ++p) on(page(p), groupList(manyIds("g", (p - 1) * (200 - c.overlap), 200)));
    on(page(21), groupList({"last1", "last2", "last3"}));
    forgetRequests();
    XQError result;
    const auto groups = groupManager->fetchAllMyGroups(result);
    EXPECT_EQ(result.mErrorCode, c.code);
    EXPECT_EQ(requests().size(), static_cast<size_t>(c.requests));
    EXPECT_EQ(groups.size(), c.returned);
    XQError listError;
    // The joined list holds each id once: 200 from page 1, 19 * 1 from pages 2 to 20 and 3 from
    // the last, 222 in all, with "kept" replaced. After the failure "kept" alone remains.
    const size_t joined = c.code == 0 ? static_cast<size_t>(3 + 200 + 19 * (200 - c.overlap)) : 1;
    EXPECT_EQ(groupManager->allMyGroups(listError).size(), joined);
  }
}

TEST_F(GroupManagerTest, FullDownloadDropsGroupsNoLongerJoinedWithTheirConversations) {
  groupManager->insertMyGroup(groupManager->groupWithId("old"));
  groupManager->insertMyGroup(groupManager->groupWithId("b"));
  on(page(1), groupList({"c", "b"}));
  groupManager->fetchAllMyGroups(error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(chats.taken(), std::vector<std::string>{"remove old"});
  // Listeners get "b" before "c", while the rows below come back in the order of the downloaded
  // page.
  EXPECT_EQ(settledLists().back(), (std::vector<std::string>{"b", "c"}));
  bool loaded = false;
  XQDatabase::GroupMap fresh;
  EXPECT_EQ(idsOf(database->loadAllGroupsFromDB(fresh, loaded)), (std::vector<std::string>{"c", "b"}));

  // With the option off the conversation stays.
  manager->getChatConfigs()->deleteMessagesOnLeaveGroup = false;
  // "b" is missing from this page, so it counts as left, and its conversation would be removed if
  // the option were still on.
  on(page(1), groupList({"c"}));
  groupManager->fetchAllMyGroups(error);
  EXPECT_TRUE(chats.taken().empty());
}

// A joined-group list the store refuses (a full disk) leaves the stored groups as they were, and
// the caller hears of it; the next download stores the list.
TEST_F(GroupManagerTest, AListTheStoreRefusesKeepsTheStoredGroups) {
  // Each call loads into a new, empty map, so the ids come from the rows and not from group
  // objects the manager already holds.
  const auto stored = [&] {
    bool loaded = false;
    XQDatabase::GroupMap fresh;
    return idsOf(database->loadAllGroupsFromDB(fresh, loaded));
  };
  on(page(1), groupList({"a", "b"}));
  groupManager->fetchAllMyGroups(error);
  ASSERT_EQ(error.mErrorCode, 0);
  Connection* db = XQDatabasePeer::connection(*database);
  // RAISE(ABORT) undoes only the failing statement; earlier writes of an open transaction stay
  // until it is rolled back. Keeping the old rows therefore takes a rollback of the whole
  // replacement, not just a failed insert.
  ASSERT_EQ(db->StepSql("CREATE TRIGGER refused BEFORE INSERT ON 'group' WHEN NEW.groupid = 'c' "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            SQLITE_DONE);
  on(page(1), groupList({"a", "b", "c"}));
  XQError refused;
  // The caller still gets all three downloaded groups, so the error code alone says that the store
  // did not take them.
  EXPECT_EQ(groupManager->fetchAllMyGroups(refused).size(), 3u);
  EXPECT_EQ(refused.mErrorCode, XQError::DATABASE_ERROR);
  EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b"}));
  // The list in memory moves on although the store did not, and the listeners are told of the new
  // one.
  EXPECT_EQ(settledLists().back(), (std::vector<std::string>{"a", "b", "c"}));

  db->StepSql("DROP TRIGGER refused");
  XQError again;
  // The server's list equals the one in memory by now, so a download must write the rows even when
  // no group is new to the manager.
  groupManager->fetchAllMyGroups(again);
  EXPECT_EQ(again.mErrorCode, 0);
  EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b", "c"}));
}

// The fixture with its store on a disk that can be made to read as damaged (installed before the
// store opens, removed once the store is gone).
struct GroupsDisk {
  FailingVfs disk;
};
// Bases are built left to right and destroyed in reverse, so GroupsDisk has to stay first for the
// disk to outlive the store.
class GroupManagerDamagedDiskTest : public GroupsDisk, public GroupManagerTest {};

// While the stored group list cannot be read whole, every read of the joined groups loads it
// again: a group joined meanwhile stays joined, and the list comes whole once the file reads well.
TEST_F(GroupManagerDamagedDiskTest, GroupJoinedWhileTheStoredListIsUnreadableStaysJoined) {
  const XQVector<std::string> members;
  // The subjects alone take 400 * 100 = 40000 bytes, so the rows reach far beyond the 4096 given
  // to damageFrom below.
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(database->importGroup("g" + std::to_string(i), 0, "owner", std::string(100, 's'), "d", members,
                                      false, 200));
  }
  Connection* db = XQDatabasePeer::connection(*database);
  // SQLite may answer from pages it holds in memory; freeing them makes the next read go to the
  // damaged file.
  ASSERT_EQ(db->StepSql("PRAGMA shrink_memory"), SQLITE_DONE);
  disk.damageFrom(4096);
  XQError listError;
  EXPECT_LT(groupManager->allMyGroups(listError).size(), 400u);
  const std::shared_ptr<XQGroup> joined = groupManager->groupWithId("joined");
  groupManager->insertMyGroup(joined);
  // This compares pointers: the repeated loads must keep the very object that was inserted, since
  // callers may hold it.
  EXPECT_EQ(groupManager->joinedGroupById("joined"), joined);
  const auto ids = idsOf(groupManager->allMyGroups(listError));
  EXPECT_NE(std::find(ids.begin(), ids.end(), "joined"), ids.end());
  // The flag stays false after a partial load, and that is what makes the next read try the store
  // again.
  EXPECT_FALSE(XQGroupManagerPeer::loaded(*groupManager));

  disk.heal();
  // Cached pages are dropped once more, so that the next load really reads the healed file.
  ASSERT_EQ(db->StepSql("PRAGMA shrink_memory"), SQLITE_DONE);
  EXPECT_GE(groupManager->allMyGroups(listError).size(), 400u);
  EXPECT_TRUE(XQGroupManagerPeer::loaded(*groupManager));
  EXPECT_EQ(groupManager->joinedGroupById("joined"), joined);
}

TEST_F(GroupManagerTest, JoinedPagesOnlyAddGroups) {
  groupManager->insertMyGroup(groupManager->groupWithId("a"));
  on("GET /org/app/users/alice/joined_chatgroups?detail=true&version=v3&pagenum=2&pagesize=5",
     groupList({"d", "a"}));
  const auto groups = groupManager->fetchAllMyGroupsWithPage(2, 5, error);
  EXPECT_EQ(error.mErrorCode, 0);
  // The caller gets the whole page in the server's order, the already joined "a" included.
  EXPECT_EQ(idsOf(groups), (std::vector<std::string>{"d", "a"}));
  XQError listError;
  EXPECT_EQ(idsOf(groupManager->allMyGroups(listError)), (std::vector<std::string>{"a", "d"}));
  // One notification for "a", one for "d"; the listed "a" was known and tells nobody.
  EXPECT_EQ(settledLists().size(), 2u);
}

// A joined page whose group the store refuses (a full disk) fails and leaves that group unlisted,
// so that the page asked again once there is room stores it; both page forms.
TEST_F(GroupManagerTest, AJoinedPageTheStoreRefusesFailsAndIsStoredWhenAskedAgain) {
  using Fetch = std::function<std::vector<std::shared_ptr<XQGroup>>(XQError&)>;
  struct Case {
    const char* route;
    Fetch fetch;
  };
  // The overload with the two flags asks another REST path, so the refusal is checked on both ways
  // in.
  const Case cases[] = {
      {"GET /org/app/users/alice/joined_chatgroups?detail=true&version=v3&pagenum=2&pagesize=5",
       [&](XQError& e) { return groupManager->fetchAllMyGroupsWithPage(2, 5, e); }},
      {"GET /org/app/chatgroups/user/alice",
       [&](XQError& e) { return groupManager->fetchAllMyGroupsWithPage(2, 5, true, false, e); }},
  };
  const auto stored = [&] {
    bool loaded = false;
    XQDatabase::GroupMap fresh;
    auto ids = idsOf(database->loadAllGroupsFromDB(fresh, loaded));
    // Sorted, because only which groups are stored matters here, not the order of their rows.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  groupManager->insertMyGroup(groupManager->groupWithId("a"));
  Connection* db = XQDatabasePeer::connection(*database);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // The first case ends with "d" joined and stored; without this removal the second would find
    // it known and not test the insert of a new group.
    groupManager->removeMyGroup("d");
    on(c.route, groupList({"d", "a"}));
    ASSERT_EQ(db->StepSql("CREATE TRIGGER refused BEFORE INSERT ON 'group' WHEN NEW.groupid = 'd' "
                          "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
              SQLITE_DONE);
    // Taken after the removal has settled, so its notification is not mistaken for one of the
    // refused page.
    const size_t told = settledLists().size();
    XQError refused;
    // Unlike the full download, which hands back its groups when the store refuses them, a refused
    // page returns none.
    EXPECT_TRUE(c.fetch(refused).empty());
    EXPECT_EQ(refused.mErrorCode, XQError::DATABASE_ERROR);
    EXPECT_NE(refused.mDescription.find("joined-group page: the local store refused the write"), std::string::npos)
        << refused.mDescription;
    EXPECT_FALSE(groupManager->joinedGroupById("d"));
    EXPECT_EQ(stored(), std::vector<std::string>{"a"});
    EXPECT_EQ(settledLists().size(), told);

    db->StepSql("DROP TRIGGER refused");
    XQError again;
    EXPECT_EQ(idsOf(c.fetch(again)), (std::vector<std::string>{"d", "a"}));
    EXPECT_EQ(again.mErrorCode, 0);
    EXPECT_TRUE(groupManager->joinedGroupById("d"));
    EXPECT_EQ(stored(), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(settledLists().back(), (std::vector<std::string>{"a", "d"}));
  }
}

TEST_F(GroupManagerTest, RemovingAGroupClearsItsRowsAndConversationByTheOption) {
  std::shared_ptr<XQGroup> group = groupManager->groupWithId("g1");
  group->mucPrivate().setMembers({"alice", "bob"});
  group->mucPrivate().setAdmins({"alice"});
  groupManager->insertMyGroup(group);
  groupManager->removeMyGroup("g1");
  // The user is taken out of the members and admins of the object itself, so code still holding
  // the group sees her gone.
  EXPECT_EQ(group->groupMembers(), std::vector<std::string>{"bob"});
  EXPECT_TRUE(group->groupAdmins().empty());
  EXPECT_FALSE(groupManager->joinedGroupById("g1"));
  // The calls are compared in order: the reminder call comes before the conversation is removed.
  EXPECT_EQ(chats.taken(), (std::vector<std::string>{"remind g1 0", "remove g1 messages"}));
  EXPECT_EQ(settledLists().back(), std::vector<std::string>{});

  // A group that is not joined: only its conversation goes, and nobody is told.
  groupManager->removeMyGroup("other");
  EXPECT_EQ(chats.taken(), std::vector<std::string>{"remove other messages"});
  manager->getChatConfigs()->deleteMessagesOnLeaveGroup = false;
  groupManager->removeMyGroup("other");
  EXPECT_TRUE(chats.taken().empty());
  // One list for the insert of "g1" and one for its removal; the two removals of "other" add
  // nothing.
  EXPECT_EQ(settledLists().size(), 2u);
}

TEST_F(GroupManagerTest, ListReadsRefuseWithoutLogin) {
  XQSessionManagerPeer::setLoginState(*session, 0);
  XQError e1, e2, e3, e4, e5;
  EXPECT_TRUE(groupManager->allMyGroups(e1).empty());
  // A failed count is -1, which keeps it apart from a user who has joined no groups.
  EXPECT_EQ(groupManager->fetchMyGroupsCount(e2), -1);
  EXPECT_TRUE(groupManager->fetchAllMyGroupsWithPage(1, 10, true, true, e3).empty());
  EXPECT_TRUE(groupManager->fetchPublicGroupsWithCursor("", 10, e4).result.empty());
  EXPECT_EQ(groupManager->fetchPublicGroupsWithPage(1, 10, e5).count, 0);
  for (const XQError* e : {&e1, &e2, &e3, &e4, &e5}) EXPECT_EQ(e->mErrorCode, XQError::USER_NOT_LOGIN);
  // The login is checked before anything is sent, so the host sees no request from any of the five
  // calls.
  EXPECT_TRUE(requests().empty());
}

TEST_F(GroupManagerTest, PublicListsAndCountLeaveTheJoinedListAlone) {
  // One reply serves both public forms: the cursor read takes "cursor" from it, the page read
  // takes "count".
  on("GET /org/app/publicchatgroups",
     httpReply(200, R"({"data": [{"id": "p1", "name": "one"}, {"id": "p2"}], "cursor": "c2", "count": 9})"));
  on("GET /org/app/chatgroups/user/alice/joined_count", httpReply(200, R"({"data": 7})"));
  const auto byCursor = groupManager->fetchPublicGroupsWithCursor("", 2, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(byCursor.result.size(), 2u);
  EXPECT_EQ(byCursor.cursor, "c2");
  const auto byPage = groupManager->fetchPublicGroupsWithPage(1, 2, error);
  EXPECT_EQ(byPage.result.size(), 2u);
  EXPECT_EQ(byPage.count, 9);
  // Public groups share the manager's object for their id, so a later groupWithId returns the same
  // pointer and not a second copy.
  EXPECT_EQ(std::dynamic_pointer_cast<XQGroup>(byPage.result[0]), groupManager->groupWithId("p1"));
  // The count is the server's number, independent of the joined list in memory, which is still
  // empty below.
  EXPECT_EQ(groupManager->fetchMyGroupsCount(error), 7);
  XQError listError;
  EXPECT_TRUE(groupManager->allMyGroups(listError).empty());
}

}  // namespace
}  // namespace tenvik::test
