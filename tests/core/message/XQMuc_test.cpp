/*
 * Checks the record behind groups and chatrooms. The tests mostly write through mucPrivate() and
 * read back through the getters of XQGroup and XQChatroom, which fixes the order of each list,
 * which of two duplicates wins and what unset values read as. They also settle what a copied group
 * shares with its original. The last test runs a writer against a reader on a group subject and on
 * a thread name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "src/message/XQChatroom.h"
#include "src/message/XQGroup.h"
#include "src/message/XQThreadEvent.h"

namespace tenvik {
namespace {

using Users = std::vector<std::string>;

// Only the id and the creation time vary, since those decide duplicates and order.
std::shared_ptr<XQMucSharedFile> file(const std::string& id, uint64_t created) {
  return std::make_shared<XQMucSharedFile>(id, id + ".txt", "owner", created, 10);
}

TEST(XQMucTest, NewRecordReportsItsInitialValues) {
  XQGroup group("g1");
  EXPECT_EQ(group.groupId(), "g1");
  EXPECT_EQ(group.groupMemberType(), -1);
  EXPECT_EQ(group.mucMuteUntilTimestamp(), -1);
  EXPECT_EQ(group.groupMembersCount(), 0);
  // The maximum comes from the settings object; while none is attached it reads as 0.
  EXPECT_EQ(group.mucMemberMaxCount(), 0);
  EXPECT_EQ(group.groupSetting(), nullptr);
  EXPECT_TRUE(group.groupMembers().empty());
  EXPECT_TRUE(group.groupMutes().empty());
  EXPECT_TRUE(group.groupSharedFiles().empty());
  EXPECT_FALSE(group.mucPrivate().mIsChatroom);
}

TEST(XQMucTest, NegativeMemberCountReadsAsZero) {
  XQGroup group("g1");
  // The field itself can hold a negative number; the getter raises it to zero.
  group.mucPrivate().mMembersCount = -5;
  EXPECT_EQ(group.groupMembersCount(), 0);
}

TEST(XQMucTest, MembersCollapseDuplicatesAndComeBackAscending) {
  XQGroup group("g1");
  group.mucPrivate().setMembers({"carol", "alice", "bob", "alice"});
  group.mucPrivate().addMember("Zed");
  group.mucPrivate().removeMember("bob");
  group.mucPrivate().removeMember("nobody");
  // The order is by character code, so "Zed" comes before "alice": 'Z' is 90 and 'a' is 97.
  EXPECT_EQ(group.groupMembers(), (Users{"Zed", "alice", "carol"}));
}

TEST(XQMucTest, AddMuteKeepsAnExistingEndWhileAddMutesReplacesIt) {
  XQGroup group("g1");
  auto& record = group.mucPrivate();
  record.addMute({"u", 100});
  // Ignored, because "u" already has an end. To change an existing end, use addMutes, which turns
  // 100 into 300 below.
  record.addMute({"u", 200});
  EXPECT_EQ(group.groupMutes(), (std::vector<std::pair<std::string, int64_t>>{{"u", 100}}));
  record.addMutes({{"u", 300}, {"a", 5}});
  EXPECT_EQ(group.groupMutes(), (std::vector<std::pair<std::string, int64_t>>{{"a", 5}, {"u", 300}}));
  // setMutes drops "a" and "u" first, and within its own list the earlier entry for "x" wins,
  // giving 1.
  record.setMutes({{"x", 1}, {"x", 2}});
  EXPECT_EQ(group.groupMutes(), (std::vector<std::pair<std::string, int64_t>>{{"x", 1}}));
  record.removeMute("x");
  EXPECT_TRUE(group.groupMutes().empty());
}

TEST(XQMucTest, SharedFilesComeNewestFirstAndKeepTheFirstOfAnId) {
  XQGroup group("g1");
  auto first = file("b", 100);
  group.mucPrivate().setSharedFiles({file("a", 300), first, file("c", 200)});
  // The id "b" is taken, so this file is dropped. Had it replaced the old one, its time of 999
  // would put it first.
  group.mucPrivate().addSharedFile(file("b", 999));
  auto files = group.groupSharedFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]->mCreateTime, 300u);
  EXPECT_EQ(files[1]->mCreateTime, 200u);
  EXPECT_EQ(files[2], first);
  group.mucPrivate().removeSharedFile("b");
  EXPECT_EQ(group.groupSharedFiles().size(), 2u);
}

TEST(XQMucTest, NullSharedFileIsSkipped) {
  XQGroup group("g1");
  auto kept = file("a", 100);
  group.mucPrivate().setSharedFiles({kept, nullptr});
  group.mucPrivate().addSharedFile(nullptr);
  EXPECT_EQ(group.groupSharedFiles(), (std::vector<std::shared_ptr<XQMucSharedFile>>{kept}));
  auto added = file("b", 200);
  // A null in the middle of a list is passed over without losing the entries after it.
  group.mucPrivate().addSharedFiles({nullptr, added});
  EXPECT_EQ(group.groupSharedFiles(), (std::vector<std::shared_ptr<XQMucSharedFile>>{added, kept}));
}

TEST(XQMucTest, NormalMemberNeedsAKnownRoleAndIsNeitherOwnerNorAdmin) {
  XQGroup group("g1");
  auto& record = group.mucPrivate();
  record.setOwner("boss");
  record.addAdmin("helper");
  // The answer depends on the record's own mMemberType, not on a role kept for "pat": setting that
  // one field turns the same question from false to true.
  EXPECT_FALSE(record.isNormalMember("pat"));
  record.mMemberType = XQMucPrivate::ROLE_MEMBER;
  EXPECT_TRUE(record.isNormalMember("pat"));
  EXPECT_FALSE(record.isNormalMember("boss"));
  EXPECT_FALSE(record.isNormalMember("helper"));
  EXPECT_TRUE(record.isAdmin("helper"));
}

TEST(XQMucTest, GroupAdminsComeFromTheAdminSetAndRoomAdminsFromTheOnlineAdminSet) {
  XQGroup group("g1");
  XQChatroom room("r1");
  // The casts give both elements one type, which the initializer list needs. Each object gets both
  // kinds of admin, so a getter reading the wrong set would return the wrong name.
  for (XQMuc* muc : {static_cast<XQMuc*>(&group), static_cast<XQMuc*>(&room)}) {
    muc->mucPrivate().addAdmin("a");
    muc->mucPrivate().addOnlineAdmin("o");
  }
  EXPECT_EQ(group.groupAdmins(), (Users{"a"}));
  EXPECT_EQ(room.chatroomAdmins(), (Users{"o"}));
}

TEST(XQMucTest, CopySharesOnlySettingsAndSharedFileObjects) {
  XQGroup original("g1");
  auto& record = original.mucPrivate();
  record.mMucSubject = "Team";
  record.setSetting(std::make_shared<XQMucSetting>(2, 100, false, "ext"));
  record.setMembers({"a", "b"});
  record.addMute({"m", 7});
  auto shared = file("f", 1);
  record.addSharedFile(shared);

  // The lists are copied but their file pointers are not duplicated, so removing an entry from the
  // copy leaves the original's list alone.
  XQGroup copy(original);
  EXPECT_EQ(copy.groupSubject(), "Team");
  EXPECT_EQ(copy.groupMembers(), (Users{"a", "b"}));
  EXPECT_EQ(copy.groupSetting(), original.groupSetting());
  EXPECT_EQ(copy.groupSharedFiles().at(0), shared);

  copy.mucPrivate().mMucSubject = "Other";
  copy.mucPrivate().addMember("c");
  copy.mucPrivate().removeMute("m");
  copy.mucPrivate().removeSharedFile("f");
  // Both groups point to one settings object, so this write reaches the original, whose maximum
  // then reads 500.
  copy.groupSetting()->mMaxUsers = 500;
  EXPECT_EQ(original.groupSubject(), "Team");
  EXPECT_EQ(original.groupMembers(), (Users{"a", "b"}));
  EXPECT_EQ(original.groupMutes().size(), 1u);
  EXPECT_EQ(original.groupSharedFiles().size(), 1u);
  EXPECT_EQ(original.mucMemberMaxCount(), 500);
}

TEST(XQMucTest, ChatroomOwnsAnOperationsObjectOnlyWhenMadeFromItsId) {
  XQChatroom room("r1");
  ASSERT_NE(room.chatroomPrivate(), nullptr);
  EXPECT_TRUE(room.chatroomPrivate()->isChatroom());
  EXPECT_EQ(room.chatroomPrivate()->mucId(), "r1");
  EXPECT_TRUE(room.mucPrivate().mIsChatroom);

  // The cast picks the constructor that takes the base class. A room made that way keeps its id
  // but has a null chatroomPrivate(), which callers must check before use.
  XQChatroom copy(static_cast<const XQMuc&>(room));
  EXPECT_EQ(copy.chatroomPrivate(), nullptr);
  EXPECT_EQ(copy.chatroomId(), "r1");
}

// Records handed out are still filled or renamed by their managers while hosts read them: a text
// read meanwhile comes back whole, as it was before or after the change.
TEST(XQSharedRecordTest, TextsReadWhileTheyAreReplacedComeBackWhole) {
  XQGroup group("g1");
  XQThreadEvent thread;
  // One shared field under test: how to replace its text, how to read it, and a name for the
  // failure message.
  struct Field {
    const char* name;
    std::function<void(const std::string&)> write;
    std::function<std::string()> read;
  };
  const Field fields[] = {
      {"group subject",
       [&](const std::string& text) {
         // The subject is assigned directly, so the writer has to hold the record's mutex itself.
         // The thread name goes through its setter and needs no lock here.
         std::lock_guard<std::recursive_mutex> lock(group.mucPrivate().mMutex);
         group.mucPrivate().mMucSubject = text;
       },
       [&] { return group.mucSubject(); }},
      {"thread name", [&](const std::string& text) { thread.setThreadName(text); },
       [&] { return thread.threadName(); }},
  };
  // The two texts differ in length and letters, so a mixture equals neither, and 300 characters
  // force heap storage.
  const std::string shortText = "s";
  const std::string longText(300, 'l');
  for (const Field& field : fields) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < 100000; ++i) field.write(i % 2 ? longText : shortText);
      done = true;
    });
    int torn = 0;
    while (!done) {
      const std::string text = field.read();
      // Empty is accepted because the reader may run before the first write. Torn reads are
      // counted rather than asserted, so the loop ends normally and the writer is always joined.
      if (text != shortText && text != longText && !text.empty()) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << field.name;
  }
}

}  // namespace
}  // namespace tenvik
