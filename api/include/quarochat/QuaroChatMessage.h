#pragma once
// The public message: a thin wrapper of one core message, held by shared pointer. Apart from
// the body object, every property reads or writes the core message at the moment of the call,
// so several wrappers of one core message (the chat manager and its bridge make one per
// delivery) see each other's changes and the core's at once. The host makes messages to send;
// the managers hand them out in every delivery and result.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatMessageBody.h"
#include "quarochat/QuaroChatMessagePinInfo.h"
#include "quarochat/QuaroChatMessageReaction.h"
#include "quarochat/QuaroChatValue.h"

namespace quarochat {

class QuaroChatThread;

// The chat a message belongs to: the core's numbers.
enum class QuaroChatType : int32_t {
  Chat = 0,
  GroupChat = 1,
  ChatRoom = 2,
};

enum class QuaroChatMessageDirection : int32_t {
  Send = 0,
  Receive = 1,
};

enum class QuaroChatMessageStatus : int32_t {
  Pending = 0,
  Delivering = 1,
  Succeed = 2,
  Failed = 3,
};

// Chat-room message priority: 0 high, 1 normal, 2 low.
enum class QuaroChatRoomMessagePriority : int32_t {
  High = 0,
  Normal = 1,
  Low = 2,
};

class QuaroChatMessage {
 public:
  QuaroChatMessage(const QuaroChatMessage&) = delete;
  QuaroChatMessage& operator=(const QuaroChatMessage&) = delete;

  // A new one-to-one message from |from| to |to| carrying |body| (may be null) for sending, with
  // the extension attributes |ext| (applied when not empty) and, when |conversationId| is not
  // empty, that conversation in place of the receiver.
  static std::shared_ptr<QuaroChatMessage> initWithConversationID(const std::string& conversationId,
                                                                  const std::string& from,
                                                                  const std::string& to,
                                                                  std::shared_ptr<QuaroChatMessageBody> body,
                                                                  const QuaroChatDictionary& ext);
  // The same from the current user to |conversationId|.
  static std::shared_ptr<QuaroChatMessage> initWithConversationID(const std::string& conversationId,
                                                                  std::shared_ptr<QuaroChatMessageBody> body,
                                                                  const QuaroChatDictionary& ext);
  // The body object, cached: set when the message is made or wrapped, replaced only by setBody
  // (sending does so when the server replaced the content, on a library thread).
  std::shared_ptr<QuaroChatMessageBody> body() const;
  // Makes |body| the message's body: the core message's bodies are replaced by |body|'s core
  // body (none for null). Setting the body already held changes nothing.
  void setBody(std::shared_ptr<QuaroChatMessageBody> body);

  std::string messageId() const;
  void setMessageId(const std::string& messageId);
  std::string conversationId() const;
  void setConversationId(const std::string& conversationId);
  std::string from() const;
  void setFrom(const std::string& from);
  std::string to() const;
  void setTo(const std::string& to);
  QuaroChatMessageDirection direction() const;
  void setDirection(QuaroChatMessageDirection direction);
  QuaroChatType chatType() const;
  void setChatType(QuaroChatType chatType);
  QuaroChatMessageStatus status() const;
  void setStatus(QuaroChatMessageStatus status);
  // Server time stamp and local time, in milliseconds.
  int64_t timestamp() const;
  void setTimestamp(int64_t timestamp);
  int64_t localTime() const;
  void setLocalTime(int64_t localTime);
  bool onlineState() const;
  bool isReadAcked() const;
  void setIsReadAcked(bool acked);
  bool isDeliverAcked() const;
  void setIsDeliverAcked(bool acked);
  bool isRead() const;
  void setIsRead(bool read);
  bool isListened() const;
  void setIsListened(bool listened);
  bool isNeedGroupAck() const;
  void setIsNeedGroupAck(bool need);
  int32_t groupAckCount() const;
  bool isChatThreadMessage() const;
  // A new thread over the thread started from this message; null when none was.
  std::shared_ptr<QuaroChatThread> chatThread() const;
  void setIsChatThreadMessage(bool isThread);
  // The chat-room priority: the core's 0 and 2 as they are, every other value as 1 (also without
  // a core message). Writing passes the value on unchanged.
  QuaroChatRoomMessagePriority priority() const;
  void setPriority(QuaroChatRoomMessagePriority priority);
  bool broadcast() const;
  bool deliverOnlineOnly() const;
  void setDeliverOnlineOnly(bool onlineOnly);
  // The non-empty receivers inside a group or chat room, in order; nothing on a message without
  // a core message.
  std::optional<std::vector<std::string>> receiverList() const;
  // Replaces the receivers with the non-empty entries of |receivers|, in order.
  void setReceiverList(const std::vector<std::string>& receivers);
  bool isContentReplaced() const;

  // The extension attributes, rebuilt from the core message at each call (see setExt for the
  // kinds that survive); nothing when the message holds no attribute.
  std::optional<QuaroChatDictionary> ext() const;
  // Replaces every extension attribute with the entries of |ext|, each stored by kind: strings
  // as text, lists and dictionaries as JSON text, null as the JSON text "null", flags (and 8-bit
  // integers of 0 or 1) as flags, other 8-, 16- and 32-bit integers as signed 32-bit, unsigned 8-
  // to 32-bit as unsigned 32-bit, 64-bit integers as signed 64-bit (unsigned ones keep their
  // bits), float and double as themselves. Entries that cannot be stored are dropped.
  void setExt(const QuaroChatDictionary& ext);

  // The core message's reaction with the text |reaction|, or null.
  std::shared_ptr<QuaroChatMessageReaction> getReaction(const std::string& reaction) const;
  // One reaction object per core reaction, in the core's order (empty when there are none);
  // nothing on a message without a core message.
  std::optional<std::vector<std::shared_ptr<QuaroChatMessageReaction>>> reactionList() const;
  // The pin state when the message is pinned, else null.
  std::shared_ptr<QuaroChatMessagePinInfo> pinnedInfo() const;

 private:
  friend class QuaroChatCoreAccess;
  // A message over |coreMessage| (a core message, may be null) without a body object; the
  // factories make them.
  explicit QuaroChatMessage(std::shared_ptr<void> coreMessage);

  mutable std::mutex mBodyLock;  // guards mBody
  std::shared_ptr<QuaroChatMessageBody> mBody;
  std::shared_ptr<void> mCoreObject;  // the core message, typed by the library
};

}  // namespace quarochat
