#pragma once
// One conversation: a one-to-one chat, a group chat, a chat room or a chat thread. The object is
// a thin handle over a state shared by every holder (XQConversationPrivate), which keeps what
// callers read often (latest messages, unread count, extension text, pin state, remind type,
// marks, pinned messages) and turns the conversation's message operations into operations of
// the local store. Made by the conversation manager and by the store when it reads conversation
// rows; messaging, the chat-thread manager and the public conversation API use it.
#include <cstdint>
#include <memory>
#include <string>

#include "src/utils/XQBaseObject.h"

namespace tenvik {

class XQConversationPrivate;
class XQDatabase;
class XQMessage;

class XQConversation : public XQBaseObject {
 public:
  // The kind of a conversation; callers take it from a message's XQMessage::XQChatType.
  enum XQConversationType : int32_t { CHAT = 0, GROUPCHAT = 1, CHATROOM = 2 };
  // Where a page of messages lies from its starting point: UP towards older messages, DOWN
  // towards newer ones.
  enum XQMessageSearchDirection : int32_t { UP = 0, DOWN = 1 };
  // What a keyword search looks at: the message content, its extension attributes, or both.
  enum XQMessageSearchScope : int32_t { CONTENT = 0, EXT = 1, ALL = 2 };

  // The conversation |conversationId| (kept in ASCII lower case) of kind |type| over the store
  // |database| (may be null), with the extension text |ext|.
  XQConversation(const std::string& conversationId, XQConversationType type, std::shared_ptr<XQDatabase> database,
                 const std::string& ext);
  ~XQConversation() override;
  XQConversation(const XQConversation&) = delete;
  XQConversation& operator=(const XQConversation&) = delete;

  // The shared state, for the store, the manager and messaging.
  const std::shared_ptr<XQConversationPrivate>& conversationPrivate() const { return mPrivate; }

  // ---- State (none of these touches the store) ----------------------------------------------------

  const std::string& conversationId() const;
  XQConversationType conversationType() const;
  int unreadMessagesCount() const;
  // The newest message, or null.
  std::shared_ptr<XQMessage> latestMessage() const;
  std::string extField() const;
  bool isThread() const;
  // Marks a chat-thread conversation; setting it makes the unread count known.
  void setIsThread(bool isThread);
  bool isPinned() const;
  void setPin(bool pinned);
  // The time of pinning in ms while pinned, else 0.
  long long pinnedTime() const;
  // The time of pinning whatever the pin state; this is what the store keeps.
  long long innerPinnedTime() const;
  void setPinnedTime(long long timeMs);
  // Always empty.
  std::string lastSyncedMsgId() const;
  // Set, clear or test mark |mark| (bit |mark| mod 32 of the mark value).
  void addMark(int mark);
  void removeMark(int mark);
  bool hasMark(int mark) const;
  // All 64 bits of the marks.
  void setMarkValue(int64_t value);
  int64_t markValue() const;
  // The remind type as callers and the store's rows see it: 0 every message, 1 mentions only,
  // 2 none; anything else counts as 0.
  void setRemindType(unsigned int remindType);
  unsigned int remindType() const;

 private:
  const std::shared_ptr<XQConversationPrivate> mPrivate;
};

}  // namespace tenvik
