#pragma once
// What the chat-room manager needs of messaging: removing the conversation of a room the user
// is out of. The messaging manager implements it; the chat-room manager holds it without owning it.
#include <string>

namespace tenvik {

class XQChatroomConversationRemover {
 public:
  virtual ~XQChatroomConversationRemover() = default;

  // Removes conversation |conversationId| from the conversation cache and the store, with its
  // messages when |removeMessages|; |thread| picks the thread conversations.
  virtual void removeConversation(const std::string& conversationId, bool removeMessages, bool thread) = 0;
};

}  // namespace tenvik
