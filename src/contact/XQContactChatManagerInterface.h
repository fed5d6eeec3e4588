#pragma once
// What the contact manager needs of messaging: removing the one-to-one conversation of a
// contact that was deleted, and holding back the confirmation of a download whose contact event
// the store refused. The messaging manager implements it.
#include <string>

namespace tenvik {

class XQContactChatManagerInterface {
 public:
  virtual ~XQContactChatManagerInterface() = default;

  // Removes conversation |conversationId| from the cache and the store, with its messages when
  // |isRemoveMessages|; |isThread| selects the chat-thread conversations. False when the store
  // refused the removal: the conversation then stays as the store holds it.
  virtual bool removeStoredConversation(const std::string& conversationId, bool isRemoveMessages,
                                        bool isThread) = 0;
  // Called while a download is handed out, when the store refused the change |what| it brought
  // for want of space: the download is not confirmed, so the server sends it again once the disk
  // has room.
  virtual void withholdRefusedUpdate(const std::string& what) = 0;
};

}  // namespace tenvik
