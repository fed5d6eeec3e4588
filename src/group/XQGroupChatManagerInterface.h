#pragma once
// What the group manager needs of messaging: removing a group's conversation when the user no
// longer belongs to the group, and resetting its reminder type. The messaging manager implements it.
#include <string>

namespace tenvik {

class XQGroupChatManagerInterface {
 public:
  virtual ~XQGroupChatManagerInterface() = default;

  // Removes conversation |conversationId| from the conversation cache and the store, with its
  // messages when |removeMessages|; |isThread| picks the chat-thread conversations.
  virtual void removeConversation(const std::string& conversationId, bool removeMessages, bool isThread) = 0;
  // removeConversation, telling whether the store removed what it was asked to (false when it
  // refused the write).
  virtual bool removeStoredConversation(const std::string& conversationId, bool removeMessages, bool isThread) {
    removeConversation(conversationId, removeMessages, isThread);
    return true;
  }
  // Sets the reminder type of conversation |conversationId| (0 all messages); false when the
  // store refused its row.
  virtual bool updateConversationRemindType(const std::string& conversationId, unsigned remindType) = 0;
};

}  // namespace tenvik
