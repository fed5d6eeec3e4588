// The state a conversation object keeps without the store: id, remind type, marks, pin state.
#include <gtest/gtest.h>

#include "src/store/XQConversation.h"
#include "src/store/XQConversationPrivate.h"

namespace tenvik::test {
namespace {

XQConversation conversation(const std::string& id = "bob") {
  return XQConversation(id, XQConversation::CHAT, nullptr, "");
}

struct RemindCase {
  unsigned int given;
  XQPushConfigs::XQPushRemindType kept;
  unsigned int read;
};

class RemindTypeTest : public ::testing::TestWithParam<RemindCase> {};

TEST_P(RemindTypeTest, IsKeptOnThePushScaleAndReadBack) {
  XQConversation subject = conversation();
  subject.setRemindType(GetParam().given);
  EXPECT_EQ(subject.conversationPrivate()->remindType(), GetParam().kept);
  EXPECT_EQ(subject.remindType(), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Values, RemindTypeTest,
                         ::testing::Values(RemindCase{0, XQPushConfigs::ALL, 0}, RemindCase{1, XQPushConfigs::AT, 1},
                                           RemindCase{2, XQPushConfigs::NONE, 2},
                                           RemindCase{7, XQPushConfigs::ALL, 0}));

TEST(ConversationStateTest, NewConversationRemindsOfEverything) {
  XQConversation subject = conversation();
  EXPECT_EQ(subject.conversationPrivate()->remindType(), XQPushConfigs::ALL);
  EXPECT_EQ(subject.remindType(), 0u);
  subject.conversationPrivate()->setRemindType(XQPushConfigs::DEFAULT);
  EXPECT_EQ(subject.remindType(), 0u);
}

TEST(ConversationStateTest, MarkNumberIsItsOwnBitOfAllSixtyFour) {
  XQConversation subject = conversation();
  subject.addMark(33);
  EXPECT_EQ(subject.markValue(), int64_t{1} << 33);
  EXPECT_TRUE(subject.hasMark(33));
  EXPECT_FALSE(subject.hasMark(1));
  subject.addMark(31);
  subject.addMark(63);
  EXPECT_EQ(static_cast<uint64_t>(subject.markValue()), (uint64_t{1} << 63) | (uint64_t{1} << 33) | (uint64_t{1} << 31));
  EXPECT_TRUE(subject.hasMark(31));
  EXPECT_TRUE(subject.hasMark(63));
  subject.removeMark(33);
  EXPECT_FALSE(subject.hasMark(33));
  EXPECT_TRUE(subject.hasMark(31));
  subject.setMarkValue(int64_t{1} << 40);
  EXPECT_TRUE(subject.hasMark(40));
  EXPECT_FALSE(subject.hasMark(8));
  // Marks outside 0 to 63 have no bit: setting or clearing them changes nothing.
  for (int outside : {64, 72, -1}) {
    subject.addMark(outside);
    subject.removeMark(outside);
    EXPECT_FALSE(subject.hasMark(outside)) << outside;
  }
  EXPECT_EQ(subject.markValue(), int64_t{1} << 40);
}

TEST(ConversationStateTest, PinnedTimeShowsOnlyWhilePinned) {
  XQConversation subject = conversation();
  subject.setPinnedTime(1234);
  EXPECT_EQ(subject.pinnedTime(), 0);
  EXPECT_EQ(subject.innerPinnedTime(), 1234);
  subject.setPin(true);
  EXPECT_TRUE(subject.isPinned());
  EXPECT_EQ(subject.pinnedTime(), 1234);
}

TEST(ConversationStateTest, IdIsLowerCaseAndFieldsStartEmpty) {
  XQConversation subject("BoB@Example", XQConversation::GROUPCHAT, nullptr, "ext-text");
  EXPECT_EQ(subject.conversationId(), "bob@example");
  EXPECT_EQ(subject.conversationType(), XQConversation::GROUPCHAT);
  EXPECT_EQ(subject.extField(), "ext-text");
  EXPECT_EQ(subject.lastSyncedMsgId(), "");
  EXPECT_EQ(subject.latestMessage(), nullptr);
  EXPECT_EQ(subject.unreadMessagesCount(), 0);
  EXPECT_FALSE(subject.isThread());
}

TEST(ConversationStateTest, HandlesShareOneState) {
  auto first = std::make_shared<XQConversation>("bob", XQConversation::CHAT, nullptr, "");
  std::shared_ptr<XQConversationPrivate> state = first->conversationPrivate();
  state->setUnreadMessagesCount(4);
  first.reset();
  EXPECT_EQ(state->unreadMessagesCount(), 4);
  EXPECT_EQ(state->sharedPrivate(), state);
}

}  // namespace
}  // namespace tenvik::test
