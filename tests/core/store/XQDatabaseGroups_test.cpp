// Group and chat-room rows, user lists in one column, records made from plain values, and the
// renaming of a user across the tables.
#include <gtest/gtest.h>

#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using Names = std::vector<std::string>;

// Exercises the storage of groups, chat rooms and renamed users against a real store that SetUp
// opens for each test. A test builds an object or passes plain values, writes them through the
// store, and then either reads the raw columns with SQL or loads the rows back into objects. The
// two maps stand in for the caller's registry of live objects: a load looks up each id there and
// refreshes the object it finds instead of making a second one. Failures are provoked by closing
// the store, by a null list entry or by a trigger that refuses a row.
class GroupsTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }

  // Builds the object only; no row exists until a test inserts it. Admins and members are passed
  // out of order on purpose, so that a sorted column can be told from one that merely copies the
  // input.
  std::shared_ptr<XQGroup> group(const std::string& id) {
    return store->createGroup(id, "subject " + id, "about " + id, XQMucSetting::PUBLIC_JOIN_NEED_APPROVAL, 500, true,
                              "{\"k\":1}", "owner", {"zed", "amy"}, 1, {"m2", "m1"}, {"b1"}, true);
  }
  // Tests pick cells by position, so the column order is fixed: 4 is maxuserscount, 10 is members
  // and 14 is allmuted. A new column belongs at the end.
  Rows groupRows() {
    return query(db(), "SELECT groupid, groupsubject, groupdescription, groupstyle, maxuserscount, "
                       "groupinviteneedconfirm, groupcustom, groupowner, groupadmins, groupmembertype, members, "
                       "bannedlist, isblocked, memberscount, allmuted FROM 'group' ORDER BY groupid");
  }
  // The entries are weak pointers, so an entry can outlive its group; a load has to cope with ids
  // whose object is gone.
  XQDatabase::GroupMap groups;
  XQDatabase::ChatroomMap chatrooms;
};

TEST_F(GroupsTest, GroupRowHoldsEveryColumnWithListsInAscendingOrder) {
  auto subject = group("g1");
  // Seven differs from the two members in the list, which shows that memberscount is written from
  // this field and not from the length of the list.
  subject->mucPrivate().mMembersCount = 7;
  subject->mucPrivate().mAllMembersMuted = true;
  ASSERT_TRUE(store->insertGroup(subject));
  EXPECT_EQ(groupRows(), (Rows{{"g1", "subject g1", "about g1", "2", "500", "1", "{\"k\":1}", "owner", "amy,zed", "1",
                                "m1,m2", "b1", "1", "7", "1"}}));
}

TEST_F(GroupsTest, GroupWithoutSettingsIsWrittenWithDefaults) {
  // A group made from its id alone has no settings object, so the style, the limit of 200 and the
  // member type -1 in the row are the store's defaults.
  auto bare = std::make_shared<XQGroup>("g1");
  ASSERT_TRUE(store->insertGroup(bare));
  EXPECT_EQ(groupRows(), (Rows{{"g1", "", "", "0", "200", "0", "", "", "", "-1", "", "", "0", "0", "0"}}));
  // The update also has to manage without settings, and it writes the same limit again.
  ASSERT_TRUE(store->updateGroup(bare));
  EXPECT_EQ(groupRows()[0][4], "200");
}

TEST_F(GroupsTest, UserListTextsRoundTrip) {
  XQSet<std::string> set{"zed", "amy"};
  EXPECT_EQ(XQDatabase::groupMemberSetToSaveString(set), "amy,zed");
  EXPECT_EQ(XQDatabase::groupMemberSetToSaveString(XQSet<std::string>()), "");
  // Only a set comes out in ascending order; a list keeps the order it was given, here b before a.
  EXPECT_EQ(XQDatabase::groupMemberListToSaveString(XQVector<std::string>({"b", "a"})), "b,a");
  EXPECT_EQ(XQDatabase::saveStringToGroupMemberList("amy,zed"), (Names{"amy", "zed"}));
  EXPECT_EQ(XQDatabase::saveStringToGroupMemberList(",amy"), (Names{"", "amy"}));
  // Each comma separates two names, even empty ones: three commas give four entries, the last one
  // empty.
  EXPECT_EQ(XQDatabase::saveStringToGroupMemberList("a,,b,"), (Names{"a", "", "b", ""}));
  // Empty text means no names at all, not one empty name, and a null pointer reads the same way.
  EXPECT_TRUE(XQDatabase::saveStringToGroupMemberList("").empty());
  EXPECT_TRUE(XQDatabase::saveStringToGroupMemberList(nullptr).empty());
}

TEST_F(GroupsTest, LoadRefreshesALiveGroupInPlace) {
  ASSERT_TRUE(store->insertGroup(group("g1")));
  auto live = std::make_shared<XQGroup>("g1");
  // Mutes have no column, so this entry can only survive if the load leaves alone what it can't
  // read from the row.
  live->mucPrivate().addMute({"muted-user", 99});
  auto oldSetting = std::make_shared<XQMucSetting>(0, 1, false, "");
  live->mucPrivate().setSetting(oldSetting);
  groups.insert({"g1", live});
  bool ok = false;
  const auto loaded = store->loadAllGroupsFromDB(groups, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(loaded.size(), 1u);
  // The same pointer comes back: holders of the live group see the new values without fetching it
  // again.
  EXPECT_EQ(loaded[0], live);
  EXPECT_EQ(live->groupSubject(), "subject g1");
  EXPECT_EQ(live->groupAdmins(), (Names{"amy", "zed"}));
  EXPECT_EQ(live->groupMembers(), (Names{"m1", "m2"}));
  EXPECT_EQ(live->groupBans(), (Names{"b1"}));
  EXPECT_EQ(live->groupMemberType(), 1);
  EXPECT_TRUE(live->isMessageBlocked());
  ASSERT_NE(live->groupSetting(), oldSetting);  // a new settings object, the old one untouched
  EXPECT_EQ(live->groupSetting()->mMaxUsers, 500);
  EXPECT_EQ(oldSetting->mMaxUsers, 1);
  EXPECT_EQ(live->groupMutes().size(), 1u);  // no column, so kept
}

TEST_F(GroupsTest, LoadReplacesExpiredEntriesAndRegistersEveryGroup) {
  ASSERT_TRUE(store->insertGroup(group("g1")));
  ASSERT_TRUE(store->insertGroup(group("g2")));
  // A row with an empty id, written past the store; 101 is SQLite's code for a finished statement.
  // The load skips the row, so three rows give two groups.
  ASSERT_EQ(exec("INSERT INTO 'group' (groupid) VALUES ('')"), 101);
  {
    // The only strong pointer ends with this block, which leaves an expired entry under g1 in the
    // map.
    auto gone = std::make_shared<XQGroup>("g1");
    groups.insert({"g1", gone});
  }
  bool ok = false;
  const auto loaded = store->loadAllGroupsFromDB(groups, ok);
  ASSERT_EQ(loaded.size(), 2u);
  // Covers both cases: the expired entry of g1 now points to the new object, and g2, which had no
  // entry, has gained one.
  for (const auto& each : loaded) EXPECT_EQ(groups.find(each->groupId())->second.lock(), each);
}

TEST_F(GroupsTest, LoadOfAnEmptyOrClosedStore) {
  bool ok = false;
  EXPECT_TRUE(store->loadAllGroupsFromDB(groups, ok).empty());
  // The list is empty both here and after the close; the flag alone tells "no groups" from "could
  // not read".
  EXPECT_TRUE(ok);
  store->close();
  EXPECT_TRUE(store->loadAllGroupsFromDB(groups, ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(store->insertGroups(XQVector<std::shared_ptr<XQGroup>>({group("g1")})));
  EXPECT_TRUE(store->replaceAllGroups(XQVector<std::shared_ptr<XQGroup>>({group("g1")})));
  // Even an empty list is refused once the store is closed, while an open store accepts it.
  EXPECT_FALSE(store->insertChatrooms(XQVector<std::shared_ptr<XQChatroom>>()));
  EXPECT_FALSE(store->insertGroup(group("g1")));
  EXPECT_FALSE(store->clearAllGroups());
  EXPECT_FALSE(store->updateParticipant("a", "b"));
}

// A replacement that fails part-way (a null group, a row the store refuses) changes nothing.
TEST_F(GroupsTest, AReplacementThatFailsKeepsTheStoredGroups) {
  ASSERT_TRUE(store->insertGroup(group("old")));
  // The null comes third, after two groups that could be stored, so the call has to undo work
  // already done to keep "old".
  XQVector<std::shared_ptr<XQGroup>> list({group("g1"), group("g2"), nullptr, group("g4")});
  EXPECT_FALSE(store->replaceAllGroups(list));
  EXPECT_EQ(query(db(), "SELECT groupid FROM 'group' ORDER BY groupid"), (Rows{{"old"}}));
  // The trigger lets g1 in and aborts on g2, so this time SQLite itself raises the failure in the
  // middle of the replacement.
  ASSERT_EQ(db().StepSql("CREATE TRIGGER refused BEFORE INSERT ON 'group' WHEN NEW.groupid = 'g2' "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            SQLITE_DONE);
  EXPECT_FALSE(store->replaceAllGroups(XQVector<std::shared_ptr<XQGroup>>({group("g1"), group("g2")})));
  EXPECT_EQ(query(db(), "SELECT groupid FROM 'group' ORDER BY groupid"), (Rows{{"old"}}));
  db().StepSql("DROP TRIGGER refused");
  EXPECT_TRUE(store->replaceAllGroups(XQVector<std::shared_ptr<XQGroup>>({group("g1"), group("g2")})));
  EXPECT_EQ(query(db(), "SELECT groupid FROM 'group' ORDER BY groupid"), (Rows{{"g1"}, {"g2"}}));
  // An empty list is a valid replacement and leaves the table empty.
  EXPECT_TRUE(store->replaceAllGroups(XQVector<std::shared_ptr<XQGroup>>()));
  EXPECT_TRUE(groupRows().empty());
  EXPECT_TRUE(store->insertGroups(XQVector<std::shared_ptr<XQGroup>>()));
}

TEST_F(GroupsTest, UpdatesOfGroupRows) {
  auto subject = group("g1");
  ASSERT_TRUE(store->insertGroup(subject));
  subject->mucPrivate().setMembers({"x"});
  ASSERT_TRUE(store->updateGroup(subject));
  EXPECT_EQ(groupRows()[0][10], "x");
  // Updating a group that has no row still succeeds and adds none, so the result doesn't prove
  // that the group is stored.
  EXPECT_TRUE(store->updateGroup(group("nobody")));
  EXPECT_EQ(groupRows().size(), 1u);
  ASSERT_TRUE(store->updateGroupAllMuted("g1", true));
  EXPECT_EQ(groupRows()[0][14], "1");
  TestLogCapture log;
  EXPECT_FALSE(store->updateGroupAllMuted("", true));
  EXPECT_NE(log.text().find("updateGroup:,AllMuted:1.ret:0"), std::string::npos);
}

TEST_F(GroupsTest, RemovingAGroupTakesItsConversationRowOnlyWhenAsked) {
  ASSERT_TRUE(store->insertGroup(group("g1")));
  ASSERT_TRUE(store->insertGroup(group("g2")));
  // The id is stored as G1 but removed as g1, so the conversation match has to ignore case.
  ASSERT_EQ(exec("INSERT INTO conversation (id, type) VALUES ('G1', 1), ('g2', 1)"), 101);
  ASSERT_TRUE(store->insertMessage(textMessage("m1", "g1", 1), false));
  ASSERT_TRUE(store->removeGroup("g1", true));
  ASSERT_TRUE(store->removeGroup("g2", false));
  EXPECT_TRUE(groupRows().empty());
  EXPECT_EQ(query(db(), "SELECT id FROM conversation"), (Rows{{"g2"}}));
  // The message of g1 stays: removing a group never reaches its messages here, even when the
  // conversation row goes.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "1");
  EXPECT_FALSE(store->removeGroup("", true));
}

TEST_F(GroupsTest, ImportedGroupKeepsTheNumberOfMembersOnly) {
  // Three names go in, but the row shows an empty member list and a count of 3. No member type is
  // passed either, hence the -1.
  ASSERT_TRUE(store->importGroup("g1", 3, "boss", "subj", "desc", XQVector<std::string>({"a", "b", "c"}), true, 300));
  EXPECT_EQ(groupRows(),
            (Rows{{"g1", "subj", "desc", "3", "300", "1", "", "boss", "", "-1", "", "", "1", "3", "0"}}));
  EXPECT_FALSE(store->importGroup("", 3, "boss", "s", "d", XQVector<std::string>(), false, 1));
  EXPECT_EQ(groupRows().size(), 1u);
}

TEST_F(GroupsTest, ChatroomRowIsKeptOnInsertAndChangedByUpdate) {
  auto room = store->createChatroom("r1", "subject", "desc", "owner", {"amy"}, 1);
  // Replaces the admin list given at creation, so the row holds both names, sorted.
  room->mucPrivate().setOnlineAdmins({"zed", "amy"});
  ASSERT_TRUE(store->insertChatroom(room));
  auto again = store->createChatroom("r1", "other", "other", "other", {}, 0);
  // Inserting an id that already has a row reports success and leaves that row as it was.
  ASSERT_TRUE(store->insertChatroom(again));
  EXPECT_EQ(query(db(), "SELECT * FROM chatroom"), (Rows{{"r1", "owner", "amy,zed", "1", "subject", "desc"}}));
  // Only the subject and description change. The owner, admins and member type keep their stored
  // values although this object carries others.
  ASSERT_TRUE(store->updateChatroom(again));
  EXPECT_EQ(query(db(), "SELECT * FROM chatroom"), (Rows{{"r1", "owner", "amy,zed", "1", "other", "other"}}));

  auto live = std::make_shared<XQChatroom>("r1");
  chatrooms.insert({"r1", live});
  const auto loaded = store->loadAllChatroomsFromDB(chatrooms);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], live);
  EXPECT_EQ(live->owner(), "owner");
  EXPECT_EQ(live->chatroomSubject(), "other");
  EXPECT_EQ(live->mucAdmins(), (Names{"amy", "zed"}));
  EXPECT_EQ(live->chatroomMemberType(), 1);

  ASSERT_TRUE(store->removeChatroom("r1"));
  // The live room is still in the map, but the load goes by the rows, so a removed room doesn't
  // come back.
  EXPECT_TRUE(store->loadAllChatroomsFromDB(chatrooms).empty());
  EXPECT_FALSE(store->removeChatroom(""));
}

TEST_F(GroupsTest, ChatroomBatchesAndImports) {
  XQVector<std::shared_ptr<XQChatroom>> rooms(
      {store->createChatroom("r1", "", "", "", {}, 0), store->createChatroom("r2", "", "", "", {}, 0)});
  ASSERT_TRUE(store->insertChatrooms(rooms));
  EXPECT_TRUE(store->insertChatrooms(XQVector<std::shared_ptr<XQChatroom>>()));
  // Neither the member list nor the final 5 leaves a trace in the row; the member type is written
  // as -1.
  ASSERT_TRUE(store->importChatroom("r3", "boss", "s", "d", XQVector<std::string>({"a"}), 5));
  EXPECT_EQ(query(db(), "SELECT * FROM chatroom WHERE chatroomid = 'r3'"), (Rows{{"r3", "boss", "", "-1", "s", "d"}}));
  EXPECT_FALSE(store->importChatroom("", "boss", "s", "d", XQVector<std::string>(), 0));
  ASSERT_TRUE(store->clearAllChatrooms());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM chatroom"), "0");
}

TEST_F(GroupsTest, RenamingAUserMovesItsRowsAndReportsAFailedMove) {
  ASSERT_TRUE(store->insertMessage(textMessage("m1", "old", 1), false));
  ASSERT_EQ(exec("INSERT INTO conversation (id, type) VALUES ('old', 0)"), 101);
  ASSERT_EQ(exec("INSERT INTO contact (username) VALUES ('old')"), 101);
  ASSERT_EQ(exec("INSERT INTO blacklist (username) VALUES ('old')"), 101);
  ASSERT_TRUE(store->updateParticipant("old", "new"));
  EXPECT_EQ(scalar(db(), "SELECT conversation FROM message"), "new");
  EXPECT_EQ(scalar(db(), "SELECT id FROM conversation"), "new");
  EXPECT_EQ(scalar(db(), "SELECT username FROM contact"), "new");
  EXPECT_EQ(scalar(db(), "SELECT username FROM blacklist"), "new");

  // A conversation row under the new name already exists: that move fails, the others run.
  ASSERT_EQ(exec("INSERT INTO conversation (id, type) VALUES ('newer', 0)"), 101);
  // The moves are not one unit: a false result means at least one table refused, while the
  // message, contact and blacklist rows already carry the new name.
  EXPECT_FALSE(store->updateParticipant("new", "newer"));
  EXPECT_EQ(scalar(db(), "SELECT conversation FROM message"), "newer");
  EXPECT_EQ(query(db(), "SELECT id FROM conversation ORDER BY id"), (Rows{{"new"}, {"newer"}}));
  EXPECT_EQ(scalar(db(), "SELECT username FROM contact"), "newer");
  EXPECT_EQ(scalar(db(), "SELECT username FROM blacklist"), "newer");
}

}  // namespace
}  // namespace tenvik::test
