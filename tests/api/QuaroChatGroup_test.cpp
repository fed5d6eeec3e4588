/*
 * Checks the public group as a thin view over a core group: the wrapper holds the core object and
 * reads its record on each call, so tests change the record and ask the same wrapper again. One
 * helper fills a core record with a distinct value per property, which makes a mixed-up getter
 * visible. The rest covers a group without a core object, group options and their translation to
 * the core setting, and shared files.
 */
#include "api/QuaroChatGroup.h"

#include <gtest/gtest.h>

#include "src/message/XQGroup.h"
#include "src/message/XQMucPrivate.h"
#include "src/message/XQMucSetting.h"
#include "src/message/XQMucSharedFile.h"

namespace quaro {
namespace {

// Lists are given out of order on purpose (m2 before m1, quiet before loud), so the tests can tell
// a sorted answer from one that repeats the input.
std::shared_ptr<tenvik::XQGroup> filledGroup() {
  auto group = std::make_shared<tenvik::XQGroup>("g1");
  tenvik::XQMucPrivate& record = group->mucPrivate();
  record.mMucSubject = "Friends";
  record.mMucDescription = "about";
  record.mMucAnnouncement = "news";
  record.setOwner("owner");
  record.mMembersCount = 5;
  record.mMemberType = tenvik::XQMucPrivate::ROLE_ADMIN;
  record.mAllMembersMuted = true;
  record.mMessageBlocked = true;
  record.setAdmins({"adm"});
  record.setMembers({"m2", "m1"});
  record.setBans({"bad"});
  record.addWhiteListMember("ok");
  record.setMutes({{"quiet", 900}, {"loud", 5}});
  record.setSharedFiles({std::make_shared<tenvik::XQMucSharedFile>("f1", "a.txt", "owner", 100, 10)});
  // The arguments are style, user limit, invite confirmation and extension text.
  record.setSetting(std::make_shared<tenvik::XQMucSetting>(2, 0, false, "ext"));
  return group;
}

TEST(QuaroChatGroupTest, GroupReadsItsCoreRecord) {
  auto core = filledGroup();
  auto group = QuaroChatGroup::groupWithCoreImpl(core);
  EXPECT_EQ(group->groupId(), "g1");
  EXPECT_EQ(group->groupName(), "Friends");
  EXPECT_EQ(group->subject(), "Friends");
  EXPECT_EQ(group->description(), "about");
  EXPECT_EQ(group->announcement(), "news");
  EXPECT_EQ(group->owner(), "owner");
  EXPECT_EQ(group->occupantsCount(), 5);
  EXPECT_EQ(group->permissionType(), QuaroChatPermissionTypeAdmin);
  EXPECT_TRUE(group->isMuteAllMembers());
  EXPECT_TRUE(group->isBlocked());
  EXPECT_FALSE(group->isDisabled());
  // The owner comes first, then the admins, then the members in sorted order: m2, m1 is read back
  // as m1, m2.
  EXPECT_EQ(group->users(), (std::vector<std::string>{"owner", "adm", "m1", "m2"}));
  EXPECT_EQ(group->blacklist(), (std::vector<std::string>{"bad"}));
  EXPECT_EQ(group->whiteList(), (std::vector<std::string>{"ok"}));
  // Only the names are returned; the number stored with each mute is dropped.
  EXPECT_EQ(group->muteList(), (std::vector<std::string>{"loud", "quiet"}));
  ASSERT_EQ(group->sharedFileList().size(), 1u);
  EXPECT_EQ(group->sharedFileList()[0]->fileName(), "a.txt");

  const auto settings = group->settings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->style(), QuaroChatGroupStylePublicJoinNeedApproval);
  EXPECT_EQ(settings->maxUsers(), 3);  // a core limit below 4 reads as 3
  EXPECT_FALSE(settings->IsInviteNeedConfirm());
  EXPECT_EQ(settings->ext(), "ext");

  // Live: a later change of the record shows through the same wrapper.
  core->mucPrivate().setOwner("");
  // An empty owner is skipped rather than listed as an empty name, so the first admin moves to the
  // front.
  EXPECT_EQ(group->users().front(), "adm");
}

TEST(QuaroChatGroupTest, RoleAndPublicStyleTables) {
  auto core = filledGroup();
  auto group = QuaroChatGroup::groupWithCoreImpl(core);
  // Stored roles 0, 1 and 2 have a public counterpart; values on either side, such as -1 and 3,
  // read as None instead of being cast.
  for (const auto& [stored, role] : std::vector<std::pair<int, QuaroChatPermissionType>>{
           {0, QuaroChatPermissionTypeMember}, {1, QuaroChatPermissionTypeAdmin}, {2, QuaroChatPermissionTypeOwner},
           {3, QuaroChatPermissionTypeNone}, {-1, QuaroChatPermissionTypeNone}, {200, QuaroChatPermissionTypeNone}}) {
    core->mucPrivate().mMemberType = stored;
    EXPECT_EQ(group->permissionType(), role) << stored;
  }
  // Of the styles 0 to 4 only 2 and 3 are public. Each round installs a new setting object, so the
  // wrapper must not hold on to an earlier one.
  for (const auto& [style, isPublic] : std::vector<std::pair<int, bool>>{{0, false}, {1, false}, {2, true}, {3, true}, {4, false}}) {
    core->mucPrivate().setSetting(std::make_shared<tenvik::XQMucSetting>(style, 200, true, ""));
    EXPECT_EQ(group->isPublic(), isPublic) << style;
  }
  // Without a setting the style is unknown: the group counts as not public and hands out no
  // settings object.
  core->mucPrivate().setSetting(nullptr);
  EXPECT_FALSE(group->isPublic());
  EXPECT_EQ(group->settings(), nullptr);
}

TEST(QuaroChatGroupTest, EmptyGroupOptionsAndSharedFiles) {
  EXPECT_EQ(QuaroChatGroup::groupWithCoreImpl(nullptr), nullptr);
  // The constructor accepts null although the factory answers null for it, so the getters have to
  // cope with a missing core object by returning neutral values.
  const QuaroChatGroup empty(nullptr);
  EXPECT_EQ(empty.groupId(), "");
  EXPECT_EQ(empty.occupantsCount(), 0);
  EXPECT_EQ(empty.permissionType(), QuaroChatPermissionTypeNone);
  EXPECT_TRUE(empty.users().empty());
  EXPECT_EQ(empty.settings(), nullptr);
  EXPECT_FALSE(empty.isMuteAllMembers());

  QuaroChatGroupOptions options;
  EXPECT_EQ(options.maxUsers(), 200);
  EXPECT_TRUE(options.IsInviteNeedConfirm());
  // Limits below 3 read back as 3, so -5 gives 3 while 4 stays 4. The order matters: the last
  // value, 3000, stays in the options and is expected again from the translation below.
  for (const auto& [set, read] : std::vector<std::pair<long, long>>{{-5, 3}, {0, 3}, {3, 3}, {4, 4}, {3000, 3000}}) {
    options.setMaxUsers(set);
    EXPECT_EQ(options.maxUsers(), read) << set;
  }
  // Null options translate to the same limit and invite confirmation that a fresh options object
  // has.
  const tenvik::XQMucSetting defaults = QuaroChatGroup::translateGroupSetting(nullptr);
  EXPECT_EQ(defaults.mStyle, 0);
  EXPECT_EQ(defaults.mMaxUsers, 200);
  EXPECT_TRUE(defaults.mInviteNeedConfirm);
  EXPECT_EQ(defaults.mExt, "");
  options.setStyle(3);
  options.setExt("e");
  options.setIsInviteNeedConfirm(false);
  const tenvik::XQMucSetting given = QuaroChatGroup::translateGroupSetting(&options);
  EXPECT_EQ(given.mStyle, 3);
  EXPECT_EQ(given.mMaxUsers, 3000);
  EXPECT_FALSE(given.mInviteNeedConfirm);
  EXPECT_EQ(given.mExt, "e");

  EXPECT_EQ(QuaroChatGroupSharedFile::fileWithSharedFilePtr(nullptr), nullptr);
  // The core file takes its creation time before its size: 123 is read back as createdAt and 456
  // as fileSize.
  auto file = QuaroChatGroupSharedFile::fileWithSharedFilePtr(
      std::make_shared<tenvik::XQMucSharedFile>("f1", "n", "o", 123, 456));
  // The setters do not change what a wrapped core file reports; both getters still answer with the
  // core's numbers.
  file->setFileSize(1);
  file->setCreatedAt(2);
  EXPECT_EQ(file->fileSize(), 456);
  EXPECT_EQ(file->createdAt(), 123);
  EXPECT_EQ(file->fileId(), "f1");
  EXPECT_EQ(file->fileOwner(), "o");
}

}  // namespace
}  // namespace quaro
