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
#include <vector>

#include "foundation/XQBaseObject.h"
#include "foundation/XQSet.h"
#include "src/message/XQMessageBody.h"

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
  // How many marks a conversation can hold: marks 0 to 63, one bit each of the mark value.
  static constexpr int kMarkCount = 64;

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
  // Set, clear or test mark |mark|, bit |mark| of the mark value; a mark outside 0 to 63 is never
  // set, and setting or clearing it changes nothing.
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

  // ---- Messages ------------------------------------------------------------------------------------
  // The conversation's messages in the store (the thread message table for a thread); times in
  // ms since the epoch, pages oldest first.

  using MessageList = std::vector<std::shared_ptr<XQMessage>>;

  // Stores |message|; when it belongs to this conversation (its id compared in ASCII lower case)
  // it counts as unread when received and unread, and becomes the latest message unless older.
  // False for a null message or when the store refused the row (the state is read back then).
  bool insertMessage(std::shared_ptr<XQMessage> message);
  // Stores |message| as the newest message, moving an older one to just after the latest.
  bool appendMessage(std::shared_ptr<XQMessage> message);
  // Removes the message |msgId| (or |message|) with its downloaded files.
  bool removeMessage(const std::string& msgId);
  bool removeMessage(std::shared_ptr<XQMessage> message);
  // Rewrites the stored |message|.
  bool updateMessage(std::shared_ptr<XQMessage> message);
  // Marks the message |msgId| read or unread; false when it is not stored. The look-ups by id
  // (this, removeMessage, loadMessage, the page from a start message) find only this
  // conversation's messages: another conversation's counts as not stored.
  bool markMessageAsRead(const std::string& msgId, bool isRead);
  bool markAllMessagesAsRead(bool isRead);
  // Marks the sent messages read and read-acknowledged once the peer has read the conversation
  // (with |filterBodyTypes| only text, image, location and custom ones); always true.
  bool markAllSendMessagesAsReadAck(bool isRead, bool filterBodyTypes);
  // The number of stored messages, all or with the ordering time in [|startTime|, |endTime|].
  int messagesCount() const;
  int messagesCount(long long startTime, long long endTime) const;
  // The stored message |msgId| of this conversation; null when not stored here.
  std::shared_ptr<XQMessage> loadMessage(const std::string& msgId) const;
  // The newest received message in the store.
  std::shared_ptr<XQMessage> latestMessageFromOthers() const;
  // Up to |count| messages next to the message |startMsgId| (from the newest or oldest end when
  // empty), or before or after |timestamp|.
  MessageList loadMoreMessages(const std::string& startMsgId, int count, XQMessageSearchDirection direction) const;
  MessageList loadMoreMessages(long long timestamp, int count, XQMessageSearchDirection direction) const;
  // Up to |count| messages of body type |type| or of one of |types|, or holding |keyword| (in
  // |scope|), of |sender| when not empty; a negative |timestamp| means now.
  MessageList loadMoreMessages(XQMessageBody::XQMessageBodyType type, long long timestamp, int count,
                               const std::string& sender, XQMessageSearchDirection direction) const;
  MessageList loadMoreMessages(const XQSet<XQMessageBody::XQMessageBodyType>& types, long long timestamp, int count,
                               const std::string& sender, XQMessageSearchDirection direction) const;
  MessageList loadMoreMessages(const std::string& keyword, long long timestamp, int count, const std::string& sender,
                               XQMessageSearchDirection direction) const;
  MessageList loadMoreMessages(const std::string& keyword, XQMessageSearchScope scope, long long timestamp, int count,
                               const std::string& sender, XQMessageSearchDirection direction) const;
  // The newest |maxCount| messages strictly between |startTime| and |endTime|.
  MessageList loadMoreMessages(long long startTime, long long endTime, int maxCount) const;
  // Up to |count| custom messages whose event or extension values hold |keyword|.
  MessageList loadMoreCustomMessages(const std::string& keyword, long long timestamp, int count,
                                     const std::string& sender, XQMessageSearchDirection direction) const;
  // Sets the extension text; stored in the background. Always true.
  bool setExtField(const std::string& ext);
  // Removes every message of the conversation; false when the store refuses (nothing removed).
  bool clearAllMessages();
  // Removes the messages whose server time lies in [|startTime|, |endTime|].
  bool removeMessages(long long startTime, long long endTime);
  // The pinned messages, read from the store the first time they are asked for.
  MessageList pinnedMessages() const;
  // Adds |message| to, or takes it out of, the pinned messages once they have been read.
  void pinMessage(std::shared_ptr<XQMessage> message);
  void unpinMessage(std::shared_ptr<XQMessage> message);
  // Replaces the pinned messages with |messages|.
  void resetPinnedMessages(const MessageList& messages);

 private:
  const std::shared_ptr<XQConversationPrivate> mPrivate;
};

}  // namespace tenvik
