/*
 * Tests the public reaction, operation and change objects against the core objects they are made
 * from. Each test builds core values, wraps them through QuaroChatCoreAccess, and then looks at
 * what the public object reads, in several cases after the core value was edited or swapped.
 * Reactions and changes read their core live, while an operation keeps the values it was made
 * with. The current-user provider is shared static state, so the test that sets it also clears it.
 */
#include "quarochat/QuaroChatMessageReaction.h"

#include <gtest/gtest.h>

#include "api/client/QuaroChatCoreAccess.h"
#include "api/client/QuaroChatCurrentUser.h"
#include "quarochat/QuaroChatMessageReactionChange.h"
#include "src/message/XQMessageReaction.h"
#include "src/message/XQMessageReactionChange.h"
#include "src/message/XQMessageReactionOperation.h"
#include "tests/api/ApiTestHelpers.h"

namespace quaro {

using namespace quarochat;
namespace {

TEST(QuaroChatMessageReactionTest, ReactionReadsItsCoreValueLive) {
  EXPECT_EQ(QuaroChatCoreAccess::reactionWithCoreImpl(nullptr), nullptr);
  const QuaroChatMessageReaction empty;
  EXPECT_EQ(empty.reaction(), std::nullopt);
  EXPECT_EQ(empty.count(), 0u);
  EXPECT_EQ(empty.userList(), std::nullopt);
  EXPECT_FALSE(empty.isAddedBySelf());

  auto core = std::make_shared<tenvik::XQMessageReaction>("+1", 2, std::vector<std::string>{"a", "b"}, false);
  auto reaction = QuaroChatCoreAccess::reactionWithCoreImpl(core);
  EXPECT_EQ(reaction->reaction(), "+1");
  EXPECT_EQ(reaction->count(), 2u);
  EXPECT_EQ(reaction->userList(), (std::vector<std::string>{"a", "b"}));
  // The wrapper was made before this call, so the new count, the self flag and the extra user can
  // only come from reading the core again: 2 users plus "me" gives 3.
  core->addSelf("me");
  EXPECT_EQ(reaction->count(), 3u);
  EXPECT_TRUE(reaction->isAddedBySelf());
  ASSERT_TRUE(reaction->userList());
  EXPECT_EQ(reaction->userList()->back(), "me");
}

TEST(QuaroChatMessageReactionTest, TextAndUserListTellNoneFromEmpty) {
  using quarochat::test::presenceText;
  auto nobody = QuaroChatCoreAccess::reactionWithCoreImpl(
      std::make_shared<tenvik::XQMessageReaction>("", 0, std::vector<std::string>{}, false));
  auto two = QuaroChatCoreAccess::reactionWithCoreImpl(
      std::make_shared<tenvik::XQMessageReaction>("+1", 2, std::vector<std::string>{"a", "b"}, false));
  auto released = QuaroChatCoreAccess::reactionWithCoreImpl(
      std::make_shared<tenvik::XQMessageReaction>("+1", 1, std::vector<std::string>{"a"}, false));
  // Taking the core away after wrapping must read the same as never having had one, which the
  // first two rows check.
  QuaroChatCoreAccess::setImpl(*released, nullptr);
  const QuaroChatMessageReaction made;
  struct Row {
    const char* name;
    const QuaroChatMessageReaction& reaction;
    const char* users;                 // "nil" or the size
    std::optional<std::string> text;  // none: nil
  };
  // A missing core gives no list and no text, but a core with zero users gives a present list of
  // size 0 and a present, empty text.
  const Row rows[] = {
      {"made without a core value", made, "nil", std::nullopt},
      {"core value released", *released, "nil", std::nullopt},
      {"core value without users or text", *nobody, "0", ""},
      {"core value with two users", *two, "2", "+1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(presenceText(row.reaction.userList()), row.users) << row.name;
    EXPECT_EQ(row.reaction.reaction(), row.text) << row.name;
  }
}

TEST(QuaroChatMessageReactionTest, OperationIsASnapshot) {
  auto core = std::make_shared<tenvik::XQMessageReactionOperation>("u1", "ok", 1);
  auto operation = QuaroChatCoreAccess::initWithCoreImpl(core);
  // These edits come after wrapping and must not show: userId stays "u1" and operate stays 1,
  // unlike a reaction, which follows its core.
  core->setUserId("u2");
  core->setOperate(0);
  EXPECT_EQ(operation->userId(), "u1");
  EXPECT_EQ(operation->reaction(), "ok");
  EXPECT_EQ(operation->operate(), 1u);
  EXPECT_EQ(QuaroChatCoreAccess::initWithCoreImpl(nullptr), nullptr);
}

TEST(QuaroChatMessageReactionTest, ChangeNamesTheConversationAndSkipsEmptyReactions) {
  EXPECT_EQ(QuaroChatCoreAccess::changeWithCoreImpl(nullptr), nullptr);
  auto core = std::make_shared<tenvik::XQMessageReactionChange>();
  core->setFrom("peer");
  core->setTo("me");
  core->setMessageId("m1");
  // The null entry has to be dropped when the list is converted, so two core entries give one
  // public reaction below.
  core->setReactionList({std::make_shared<tenvik::XQMessageReaction>("+1", 1, std::vector<std::string>{"peer"}, false),
                         nullptr});
  core->setOperationList({std::make_shared<tenvik::XQMessageReactionOperation>("peer", "+1", 1)});
  auto change = QuaroChatCoreAccess::changeWithCoreImpl(core);
  EXPECT_EQ(change->from(), "peer");
  EXPECT_EQ(change->messageId(), "m1");
  // Received by "me" and addressed to me: the sender's chat; addressed to a group: the group.
  auto received = QuaroChatCoreAccess::changeWithCoreImpl(core, "me");
  EXPECT_EQ(received->conversationId(), "peer");
  // This change was wrapped without a user id, so the provider set here supplies "me" when
  // conversationId is called.
  QuaroChatCurrentUser::setProvider([] { return std::string("me"); });
  EXPECT_EQ(change->conversationId(), "peer");
  QuaroChatCurrentUser::setProvider(nullptr);
  // Both wrappers read this core, so the new receiver shows at once. "group7" is not the user
  // "me", so the conversation is now the receiver instead of the sender.
  core->setTo("group7");
  EXPECT_EQ(received->conversationId(), "group7");
  ASSERT_EQ(change->reactions().size(), 1u);
  EXPECT_EQ(change->reactions()[0]->reaction(), "+1");
  ASSERT_EQ(change->operations().size(), 1u);
  EXPECT_EQ(change->operations()[0]->userId(), "peer");
}

TEST(QuaroChatMessageReactionTest, ReplacedImplIsTheValueEveryPropertyShows) {
  auto first = std::make_shared<tenvik::XQMessageReaction>("+1", 1, std::vector<std::string>{"a"}, false);
  auto second = std::make_shared<tenvik::XQMessageReaction>("ok", 2, std::vector<std::string>{"b", "c"}, true);
  auto reaction = QuaroChatCoreAccess::reactionWithCoreImpl(first);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*reaction), first);
  QuaroChatCoreAccess::setImpl(*reaction, second);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*reaction), second);
  EXPECT_EQ(reaction->reaction(), "ok");
  EXPECT_EQ(reaction->userList(), (std::vector<std::string>{"b", "c"}));
  QuaroChatCoreAccess::setImpl(*reaction, nullptr);
  EXPECT_EQ(reaction->count(), 0u);

  auto oldChange = std::make_shared<tenvik::XQMessageReactionChange>();
  oldChange->setMessageId("m1");
  auto newChange = std::make_shared<tenvik::XQMessageReactionChange>();
  newChange->setMessageId("m2");
  auto change = QuaroChatCoreAccess::changeWithCoreImpl(oldChange);
  // A change follows its replaced core as a reaction does: "m2" after the swap, and an empty id
  // once the core is null.
  QuaroChatCoreAccess::setImpl(*change, newChange);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*change), newChange);
  EXPECT_EQ(change->messageId(), "m2");
  QuaroChatCoreAccess::setImpl(*change, nullptr);
  EXPECT_EQ(change->messageId(), "");
}

}  // namespace
}  // namespace quaro
