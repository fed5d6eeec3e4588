#pragma once
// What the contact manager needs of messaging: removing the one-to-one conversation of a
// contact that was deleted. The messaging manager implements it.
#include <string>

namespace tenvik {

class XQContactChatManagerInterface {
 public:
  virtual ~XQContactChatManagerInterface() = default;

  // Removes conversation |conversationId| from the cache and the store, with its messages when
  // |isRemoveMessages|; |isThread| selects the chat-thread conversations.
  virtual void removeConversation(const std::string& conversationId, bool isRemoveMessages, bool isThread) = 0;
};

}  // namespace tenvik
