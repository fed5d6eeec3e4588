#include "api/QuaroChatGroup.h"

#include <gtest/gtest.h>

#include "api/QuaroChatroom.h"
#include "api/QuaroChatroomOptions.h"
#include "src/message/XQChatroom.h"
#include "src/message/XQMucPrivate.h"
#include "src/message/XQMucSetting.h"

namespace quaro {
namespace {

TEST(QuaroChatroomTest, RoomReadsItsCoreRecordAndMuteTable) {
  auto core = std::make_shared<tenvik::XQChatroom>("r1");
  tenvik::XQMucPrivate& record = core->mucPrivate();
  record.mMucSubject = "";
  record.mMemberType = tenvik::XQMucPrivate::ROLE_OWNER;
  record.mMembersCount = 12;
  record.mCreateTime = 77;
  record.mIsInWhiteList = true;
  record.mMuteUntilTimestamp = 999;
  record.setMutes({{"u1", 900}, {"", 5}});
  record.setOnlineAdmins({"boss"});
  record.setSetting(std::make_shared<tenvik::XQMucSetting>(0, 300, true, ""));
  auto room = QuaroChatroom::chatroomWithCoreImpl(core);
  EXPECT_EQ(room->chatroomId(), "r1");
  EXPECT_EQ(room->subject(), "");
  EXPECT_EQ(room->permissionType(), QuaroChatPermissionTypeOwner);
  EXPECT_EQ(room->occupantsCount(), 12);
  EXPECT_EQ(room->maxOccupantsCount(), 300);
  EXPECT_EQ(room->createTimestamp(), 77);
  EXPECT_TRUE(room->isInWhitelist());
  EXPECT_EQ(room->muteExpireTimestamp(), 999);
  EXPECT_EQ(room->adminList(), (std::vector<std::string>{"boss"}));
  EXPECT_EQ(room->muteList(), (std::vector<std::string>{"", "u1"}));
  EXPECT_EQ(room->muteMembers(), (std::map<std::string, int64_t>{{"u1", 900}}));
  EXPECT_TRUE(room->memberList().empty());
  for (const int stored : {3, 200, -1}) {
    record.mMemberType = stored;
    EXPECT_EQ(room->permissionType(), QuaroChatPermissionTypeNone) << stored;
  }

  const auto empty = QuaroChatroom::chatroomWithCoreImpl(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->chatroomId(), "");
  EXPECT_EQ(empty->permissionType(), QuaroChatPermissionTypeNone);
  EXPECT_EQ(empty->muteExpireTimestamp(), -1);
  EXPECT_EQ(empty->occupantsCount(), 0);
  EXPECT_TRUE(empty->muteMembers().empty());
  EXPECT_FALSE(empty->isMuteAllMembers());

  QuaroChatroomOptions options;
  EXPECT_EQ(options.maxUsersCount(), 0);
  for (const auto& [set, read] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {-5, 1}, {7, 7}}) {
    options.setMaxUsersCount(set);
    EXPECT_EQ(options.maxUsersCount(), read) << set;
  }
}

}  // namespace
}  // namespace quaro
