#pragma once
// What the chat-thread manager needs of messaging: a thread's local conversation removed with its
// messages, the conversation of an id (made on demand), and the stored message of an id, whose
// thread overview it rewrites. Messaging implements it; the thread manager never owns it.
#include <memory>
#include <string>

#include "src/message/XQMessage.h"
#include "src/store/XQConversation.h"

namespace tenvik {

class XQThreadChatManagerInterface {
 public:
  virtual ~XQThreadChatManagerInterface() = default;

  // Removes the conversation |conversationId| from the cache and the store, with its messages
  // when |removeMessages| holds; |isThread| selects the thread conversations and messages.
  virtual void removeConversation(const std::string& conversationId, bool removeMessages, bool isThread) = 0;
  // The conversation |conversationId| of kind |type| (a thread conversation when |isThread|),
  // made when missing and |createIfNotExist| holds; null otherwise.
  virtual std::shared_ptr<XQConversation> conversationWithType(const std::string& conversationId,
                                                               XQConversation::XQConversationType type,
                                                               bool createIfNotExist, bool isThread) = 0;
  // The message |messageId| from the message cache or the store (thread messages included);
  // null when it is stored nowhere.
  virtual std::shared_ptr<XQMessage> getMessage(const std::string& messageId) = 0;
  // A message |what| that an event brought was refused by the store: the download that brought
  // it is not confirmed when the refusal was for want of space, so that it comes again.
  virtual void withholdRefusedUpdate(const std::string& what) = 0;
};

}  // namespace tenvik
