#pragma once
// What the server conversation operations call of the chat manager once the server accepted a
// deletion: the local removal of one conversation and of every message and conversation. The
// chat manager implements it; tests give their own.
#include <string>

#include "foundation/XQError.h"

namespace tenvik {

class XQServerConversationChatManagerInterface {
 public:
  virtual ~XQServerConversationChatManagerInterface() = default;
  // Removes the conversation from the store and the cache, with its messages when
  // |isRemoveMessages|.
  virtual void removeConversation(const std::string& conversationId, bool isRemoveMessages, bool isThread) = 0;
  // removeConversation, telling whether the store removed what it was asked to (false when it
  // refused the write).
  virtual bool removeStoredConversation(const std::string& conversationId, bool isRemoveMessages, bool isThread) {
    removeConversation(conversationId, isRemoveMessages, isThread);
    return true;
  }
  // Empties the caches, the message, conversation and upload tables and the attachment folders;
  // |error| tells the outcome.
  virtual void deleteAllMessagesAndConversationsInLocal(XQError& error) = 0;
};

}  // namespace tenvik
