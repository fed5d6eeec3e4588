// The chat manager as the other managers reach it through their narrow interfaces: removing a
// conversation (with or without its messages, ordinary or thread), the conversation of an id made
// on demand, the stored message of an id, the remind type, and the local removal of messages by
// ids or up to a time.
#include <gtest/gtest.h>

#include <functional>

#include "src/chat/XQMultiDevicesChatManagerInterface.h"
#include "src/chatroom/XQChatroomConversationRemover.h"
#include "src/contact/XQContactChatManagerInterface.h"
#include "src/group/XQGroupChatManagerInterface.h"
#include "src/push/XQConversationRemindUpdater.h"
#include "src/thread/XQThreadChatManagerInterface.h"
#include "tests/core/chat/ChatManagerTestSupport.h"

namespace tenvik::test {
namespace {

// Checks one XQChatManager through the base interfaces it implements, confirming each call's
// effect somewhere else: in the conversation manager's cache, in the store, or on a conversation
// object the test still holds. No test here calls login() or sends anything. State is built by
// hand instead: conversationWithType makes the conversation, then storedMessage inserts a message
// through it, so the conversation has to come first. Look-ups with creation switched off then show
// what a removal left behind.
class ChatManagerSeamsTest : public ChatManagerTest {
 protected:
  // A stored message from alice to |to| at |timestamp| (ms) in the conversation of |to|.
  std::shared_ptr<XQMessage> storedMessage(const std::shared_ptr<XQConversation>& conversation, const std::string& to,
                                           long long timestamp, bool thread = false) {
    auto message = outgoing(to, "text " + std::to_string(timestamp));
    // Time and thread flag are set before the insert so that the stored message carries them; the
    // removal up to a time relies on these exact values.
    message->setTimestamp(timestamp);
    message->setIsThread(thread);
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
    // void.
    EXPECT_TRUE(conversation->insertMessage(message));
    return message;
  }
};

// The removal of an ordinary conversation as the manager behind |Seam| calls it.
template <typename Seam>
std::function<void(const std::string&, bool)> removerOf(XQChatManager& manager) {
  // The cast makes the call go through Seam's own declaration, so this stops compiling if the
  // manager no longer implements it. The manager is captured by reference and must outlive the
  // returned function.
  return [&manager](const std::string& id, bool all) { static_cast<Seam&>(manager).removeConversation(id, all, false); };
}

TEST_F(ChatManagerSeamsTest, EveryManagerRemovesConversationsThroughItsOwnInterface) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, bool)> remove;
    bool removeMessages;
  };
  // The flag belongs to the row, not to the interface: two rows remove the messages and two keep
  // them, so both outcomes are covered.
  const Case cases[] = {
      {"group", removerOf<XQGroupChatManagerInterface>(*chatManager), true},
      {"room", removerOf<XQChatroomConversationRemover>(*chatManager), false},
      {"contact",
       [&](const std::string& id, bool all) {
         // This interface names its removal differently and returns a result, so it can't use
         // removerOf.
         EXPECT_TRUE(static_cast<XQContactChatManagerInterface&>(*chatManager).removeStoredConversation(id, all, false));
       },
       true},
      {"thread", removerOf<XQThreadChatManagerInterface>(*chatManager), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one manager and store; an id of its own, such as "peer-group", keeps a row
    // clear of what earlier ones left.
    const std::string id = std::string("peer-") + c.name;
    auto conversation = chatManager->conversationWithType(id, XQConversation::CHAT, true, false);
    ASSERT_NE(conversation, nullptr);
    auto message = storedMessage(conversation, id, 1'700'000'000'000);
    // Without this precondition, a message that was never stored would pass for a removed one.
    ASSERT_TRUE(store->isMessageAlreadyExist(message->msgId(), false));

    c.remove(id, c.removeMessages);
    EXPECT_EQ(chatManager->conversationManager()->getExistConversation(id, XQConversation::CHAT), nullptr);
    // Creation is off here; switched on, the look-up would make the conversation again and hide
    // the removal.
    EXPECT_EQ(chatManager->conversationWithType(id, XQConversation::CHAT, false, false), nullptr);
    // For "room" the flag is false, so the message must outlive its conversation; for "group" it
    // must be gone.
    EXPECT_EQ(store->isMessageAlreadyExist(message->msgId(), false), !c.removeMessages);
  }
}

TEST_F(ChatManagerSeamsTest, ThreadConversationsAreMadeOnDemandAndRemovedWithTheirMessages) {
  XQThreadChatManagerInterface& threads = *chatManager;
  // An empty id yields null even with creation on.
  EXPECT_EQ(threads.conversationWithType("", XQConversation::GROUPCHAT, true, true), nullptr);
  EXPECT_EQ(threads.conversationWithType("thread-1", XQConversation::GROUPCHAT, false, true), nullptr);

  auto thread = threads.conversationWithType("thread-1", XQConversation::GROUPCHAT, true, true);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(thread->isThread());
  // The same object on the next look-up, whatever the letter case; no ordinary one was made.
  EXPECT_EQ(threads.conversationWithType("THREAD-1", XQConversation::GROUPCHAT, false, true), thread);
  EXPECT_EQ(chatManager->conversationWithType("thread-1", XQConversation::GROUPCHAT, false, false), nullptr);

  auto message = storedMessage(thread, "thread-1", 1'700'000'000'000, true);
  ASSERT_NE(threads.getMessage(message->msgId()), nullptr);
  EXPECT_EQ(threads.getMessage("no-such-id"), nullptr);
  EXPECT_EQ(threads.getMessage(""), nullptr);

  threads.removeConversation("thread-1", true, true);
  EXPECT_EQ(threads.conversationWithType("thread-1", XQConversation::GROUPCHAT, false, true), nullptr);
  EXPECT_EQ(threads.getMessage(message->msgId()), nullptr);

  // A thread whose messages were stored before its conversation object left the cache (as after
  // a restart): its removal still takes the stored messages.
  auto earlier = storedMessage(threads.conversationWithType("thread-2", XQConversation::GROUPCHAT, true, true),
                               "thread-2", 1'700'000'000'001, true);
  // From here the thread exists only as stored rows, so the removal below can't rely on a cached
  // object.
  chatManager->conversationManager()->releaseCachedConversations();
  ASSERT_EQ(threads.conversationWithType("thread-2", XQConversation::GROUPCHAT, false, true), nullptr);
  ASSERT_NE(threads.getMessage(earlier->msgId()), nullptr);
  threads.removeConversation("thread-2", true, true);
  EXPECT_EQ(threads.getMessage(earlier->msgId()), nullptr);
}

TEST_F(ChatManagerSeamsTest, RemindTypeReachesTheCachedConversationFromEveryInterface) {
  auto conversation = chatManager->conversationWithType("group-1", XQConversation::GROUPCHAT, true, false);
  ASSERT_NE(conversation, nullptr);
  // Each call sets a value different from the one before (2, 1, 0), so no check can pass on an
  // earlier call's result.
  static_cast<XQGroupChatManagerInterface&>(*chatManager).updateConversationRemindType("group-1", 2);
  EXPECT_EQ(conversation->remindType(), 2u);
  static_cast<XQMultiDevicesChatManagerInterface&>(*chatManager).updateConversationRemindType("group-1", 1);
  EXPECT_EQ(conversation->remindType(), 1u);
  static_cast<XQConversationRemindUpdater&>(*chatManager).updateConversationRemindType("group-1", 0);
  EXPECT_EQ(conversation->remindType(), 0u);
}

TEST_F(ChatManagerSeamsTest, OtherDevicesRemovalsTakeMessagesByIdsOrUpToATime) {
  XQMultiDevicesChatManagerInterface& devices = *chatManager;
  // Starts as true so that reading false afterwards proves the call wrote it, even for an unknown
  // conversation.
  bool withheld = true;
  EXPECT_FALSE(devices.removeMessages("nobody", std::vector<std::string>{"1"}, XQConversation::CHAT, withheld));
  EXPECT_FALSE(withheld);
  withheld = true;
  // The explicit int64_t selects the overload that takes a time instead of a list of ids.
  EXPECT_FALSE(devices.removeMessages("nobody", int64_t{1'700'000'000'000}, XQConversation::CHAT, withheld));
  EXPECT_FALSE(withheld);

  auto conversation = chatManager->conversationWithType("bob", XQConversation::CHAT, true, false);
  ASSERT_NE(conversation, nullptr);
  auto first = storedMessage(conversation, "bob", 1'700'000'000'001);
  auto second = storedMessage(conversation, "bob", 1'700'000'000'002);
  auto third = storedMessage(conversation, "bob", 1'700'000'000'003);
  auto fourth = storedMessage(conversation, "bob", 1'700'000'000'004);

  EXPECT_TRUE(devices.removeMessages("bob", std::vector<std::string>{first->msgId()}, XQConversation::CHAT, withheld));
  EXPECT_FALSE(store->isMessageAlreadyExist(first->msgId(), false));
  EXPECT_TRUE(store->isMessageAlreadyExist(second->msgId(), false));

  // The limit is inclusive: at ...003 the messages of ...002 and ...003 go, and ...004 stays.
  EXPECT_TRUE(devices.removeMessages("bob", int64_t{1'700'000'000'003}, XQConversation::CHAT, withheld));
  EXPECT_FALSE(store->isMessageAlreadyExist(second->msgId(), false));
  EXPECT_FALSE(store->isMessageAlreadyExist(third->msgId(), false));
  EXPECT_TRUE(store->isMessageAlreadyExist(fourth->msgId(), false));
  // Four inserted, one removed by id and two by time leaves one, counted through the conversation
  // object obtained before the removals.
  EXPECT_EQ(conversation->messagesCount(), 1);
}

}  // namespace
}  // namespace tenvik::test
