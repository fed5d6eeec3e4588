#pragma once
// The state of one conversation, shared by every XQConversation handle of it and by the tasks
// it queues: id and kind, latest messages, unread count, extension text, pin state, remind type,
// marks and pinned messages, and the conversation's message operations on the local store.
//
// Locks: the conversation lock (mMutex, recursive) serialises the multi-step operations; the
// extension lock guards only the extension text; the unread lock guards the unread count and
// whether it is known; the latest lock guards only the two latest-message pointers. Lock order:
// conversation lock, then the store lock, then the unread or the latest lock. The store fills a
// conversation while it holds its own lock, so the readers and the store's setters take only
// the unread, extension or latest lock, never the conversation lock. Pin state and marks are
// atomics.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQSet.h"
#include "foundation/XQVector.h"
#include "src/message/XQMessage.h"
#include "src/message/XQPushConfigs.h"
#include "src/store/XQConversation.h"

namespace tenvik {

class XQTaskQueue;

class XQConversationPrivate : public std::enable_shared_from_this<XQConversationPrivate> {
 public:
  // The state of |conversationId| (kept in ASCII lower case) of kind |type| over |database|.
  XQConversationPrivate(const std::string& conversationId, XQConversation::XQConversationType type,
                        std::shared_ptr<XQDatabase> database, const std::string& ext);
  virtual ~XQConversationPrivate();
  XQConversationPrivate(const XQConversationPrivate&) = delete;
  XQConversationPrivate& operator=(const XQConversationPrivate&) = delete;

  // The shared pointer that owns this state; every queued task holds one.
  std::shared_ptr<XQConversationPrivate> sharedPrivate() { return shared_from_this(); }

  // ---- State --------------------------------------------------------------------------------------

  const std::string& conversationId() const { return mConversationId; }
  XQConversation::XQConversationType conversationType() const { return mType; }
  const std::shared_ptr<XQDatabase>& database() const { return mDatabase; }
  int unreadMessagesCount();
  std::shared_ptr<XQMessage> latestMessage();
  std::shared_ptr<XQMessage> latestReceivedMessage();
  std::string extField();
  bool isThread() const { return mIsThread; }
  // Setting the thread flag also makes the unread count known.
  void setIsThread(bool isThread);
  bool isPinned() const { return mIsPinned; }
  void setPin(bool pinned) { mIsPinned = pinned; }
  long long pinnedTime() const { return mIsPinned ? mPinnedTime.load() : 0; }
  long long innerPinnedTime() const { return mPinnedTime; }
  void setPinnedTime(long long timeMs) { mPinnedTime = timeMs; }
  void addMark(int mark);
  void removeMark(int mark);
  bool hasMark(int mark) const;
  void setMarkValue(int64_t value) { mMarkValue = value; }
  int64_t markValue() const { return mMarkValue; }
  // The push remind type as kept, without mapping.
  XQPushConfigs::XQPushRemindType remindType() const { return mRemindType; }
  void setRemindType(XQPushConfigs::XQPushRemindType remindType) { mRemindType = remindType; }
  // The queue on which the conversation's deferred store writes run.
  void setTaskQueue(std::shared_ptr<XQTaskQueue> queue);
  std::shared_ptr<XQTaskQueue> taskQueue();
  // Sets the unread count to |count| and makes it known; nothing is stored.
  void setUnreadMessagesCount(int count);

  // What the store read from the conversation's row and messages, taken over without writing
  // anything back: the extension text, and the latest and latest received messages.
  void setStoredExtField(const std::string& ext);
  void setStoredLatestMessage(std::shared_ptr<XQMessage> message);
  void setStoredLatestReceivedMessage(std::shared_ptr<XQMessage> message);

  // The push remind type kept for the remind type |remindType| that callers and the store's rows
  // use (0 all, 1 mentions, 2 none; anything else counts as 0), and back.
  static XQPushConfigs::XQPushRemindType pushRemindType(unsigned int remindType);
  static unsigned int conversationRemindType(XQPushConfigs::XQPushRemindType remindType);

  // The time a message is ordered by: its server time stamp, or its local time when the options
  // sort messages by local time.
  long long orderingTime(const XQMessage& message) const;
  // Whether the options order messages by server time (also without a store or options).
  bool sortsByServerTime() const;

  // ---- Messages (the store's operations on the conversation's own table) ------------------------

  using MessageList = std::vector<std::shared_ptr<XQMessage>>;
  using Direction = XQConversation::XQMessageSearchDirection;

  // Stores |message|, and when it belongs to this conversation counts it as unread (a received
  // unread one) and makes it the latest (received) message when it is not older. True whenever a
  // message is given; a message whose id is stored already changes nothing.
  bool insertMessage(std::shared_ptr<XQMessage> message);
  // insertMessage of |message| as the newest message: a message older than the latest one is
  // moved to just after it first.
  bool appendMessage(std::shared_ptr<XQMessage> message);
  // Removes the stored message |msgId| (or |message|) with its downloaded files, and finds the
  // new latest messages when it was one of them. By id only a message of this conversation
  // (holdsMessage) is removed: another conversation's is not found here.
  bool removeMessage(const std::string& msgId);
  bool removeMessage(std::shared_ptr<XQMessage> message);
  // Whether |message| is filed under this conversation: under its id, or one that differs from it
  // only in ASCII letter case.
  bool holdsMessage(const XQMessage& message) const;
  // Rewrites the row of |message|; on success the conversation reloads.
  bool updateMessage(std::shared_ptr<XQMessage> message);
  // Marks the message |msgId| read or unread: the count at once, the row and the message on the
  // task queue. Only a message of this conversation (holdsMessage): another's is not found here.
  bool markMessageAsRead(const std::string& msgId, bool isRead);
  // Marks every message read (count 0) or unread (count: every stored message).
  bool markAllMessagesAsRead(bool isRead);
  // Marks the sent messages read and read-acknowledged after the peer read the conversation;
  // always true.
  bool markAllSendMessagesAsReadAck(bool isRead, bool filterBodyTypes);
  // markAllSendMessagesAsReadAck telling whether the store wrote the marks (false when it
  // refused them; the conversation then reloads).
  bool storeSendMessagesReadAck(bool isRead, bool filterBodyTypes);
  int messagesCount();
  int messagesCount(long long startTime, long long endTime);
  // The stored message |msgId| of this conversation (holdsMessage); null when it is not stored or
  // lies in another conversation.
  std::shared_ptr<XQMessage> loadMessage(const std::string& msgId);
  std::shared_ptr<XQMessage> latestMessageFromOthers();
  // Pages of the conversation's messages, oldest first; see the store's forms of the same name.
  MessageList loadMoreMessages(const std::string& startMsgId, int count, Direction direction);
  MessageList loadMoreMessages(long long timestamp, int count, Direction direction);
  MessageList loadMoreMessages(XQMessageBody::XQMessageBodyType type, long long timestamp, int count,
                               const std::string& sender, Direction direction);
  MessageList loadMoreMessages(const XQSet<XQMessageBody::XQMessageBodyType>& types, long long timestamp, int count,
                               const std::string& sender, Direction direction);
  MessageList loadMoreMessages(const std::string& keyword, long long timestamp, int count, const std::string& sender,
                               Direction direction);
  MessageList loadMoreMessages(const std::string& keyword, XQConversation::XQMessageSearchScope scope,
                               long long timestamp, int count, const std::string& sender, Direction direction);
  MessageList loadMoreMessages(long long startTime, long long endTime, int maxCount);
  MessageList loadMoreCustomMessages(const std::string& keyword, long long timestamp, int count,
                                     const std::string& sender, Direction direction);
  // Sets the extension text at once and stores it on the task queue; always true.
  bool setExtField(const std::string& ext);
  // Removes every message of the conversation; the latest message and the unread count go at
  // once. False when the store refuses: the messages stay, and the state is read back from it.
  bool clearAllMessages();
  // Removes the messages whose server time lies in [|startTime|, |endTime|] and recounts the
  // unread ones; false for a range that ends before it starts or before 0.
  bool removeMessages(long long startTime, long long endTime);
  // The pinned messages, read from the store the first time.
  MessageList pinnedMessages();
  // Add or take out one pinned message once the list has been read; nothing is stored.
  void pinMessage(std::shared_ptr<XQMessage> message);
  void unpinMessage(std::shared_ptr<XQMessage> message);
  // Replaces the pinned messages with |messages| (null entries left out).
  void resetPinnedMessages(const MessageList& messages);

  // Makes |message| (null allowed) the latest message, and the latest received one when it was
  // received, in memory and in the row.
  void updateLatestMsg(std::shared_ptr<XQMessage> message);
  void updateLatestReceivedMsg(std::shared_ptr<XQMessage> message);
  // Brings the latest message and the unread count up to date with a batch of this
  // conversation's messages that were stored elsewhere; false for an empty batch.
  bool updateConversation(const MessageList& messages, bool unused);
  // Stores the outcome of a send of |message| (its row) with the latest message and unread count
  // it brings (a conversation already |known|), or only as the latest message (a conversation
  // just made), as one write; false, with the state reloaded from the row, when that failed.
  bool storeSentMessage(const std::shared_ptr<XQMessage>& message, bool known);
  // Stores received |messages| of this conversation (live once committed) with the latest message
  // and unread count they bring, as one write; false, with the state reloaded from the row, when
  // that failed.
  bool storeReceivedMessages(const MessageList& messages);
  // The same, the latest message and unread count coming from |taken| (the rows among messages
  // that are never stored, such as broadcasts).
  bool storeReceivedMessages(const MessageList& messages, const MessageList& taken);
  // Refills the state from the conversation's row.
  void reload();
  // The store refused the conversation's row when the conversation was made: the next write of
  // its messages writes the row with them.
  void setRowUnwritten() { mRowUnwritten = true; }

 private:
  // Files |message| under this conversation's id when its own id differs from it only in ASCII
  // letter case, so that its row is found by the conversation's pages and removals.
  void adoptConversationId(XQMessage& message) const;
  // The stored message |msgId| when it is one of this conversation's (holdsMessage); null when it
  // is not stored or lies in another conversation, which is logged with |operation|. Every look-up
  // by id goes through it, so another conversation's message is never found here.
  std::shared_ptr<XQMessage> ownMessage(const std::string& msgId, const char* operation);
  // Change the known unread count by |count| and store it; a decrease never goes below 0.
  void increaseUnreadCount(int count);
  void decreaseUnreadCount(int count);
  // Brings the latest messages and the unread count in line after |message| was removed.
  void afterRemoval(const XQMessage& message);
  // Runs |write| (true when it wrote) in one store transaction, together with the conversation's
  // row when the store refused that earlier (the unread count then starts from the row, 0 for a new
  // one); whether the transaction committed.
  bool writeWithRow(const std::function<bool()>& write);
  // Runs |write| on the task queue holding this state, or at once when there is no queue.
  void runDeferred(std::function<void(XQConversationPrivate&)> write);

  mutable std::recursive_mutex mMutex;
  std::recursive_mutex mExtMutex;
  std::recursive_mutex mUnreadMutex;
  const std::string mConversationId;
  const XQConversation::XQConversationType mType;
  mutable std::mutex mLatestMutex;
  std::shared_ptr<XQMessage> mLatestMessage;
  std::shared_ptr<XQMessage> mLatestReceivedMessage;
  bool mUnreadCountLoaded = false;
  int32_t mUnreadMessagesCount = 0;
  std::string mExtField;
  std::atomic<bool> mIsPinned{false};
  std::atomic<XQPushConfigs::XQPushRemindType> mRemindType{XQPushConfigs::ALL};
  std::atomic<int64_t> mPinnedTime{0};
  const std::shared_ptr<XQDatabase> mDatabase;
  std::mutex mTaskQueueMutex;
  std::shared_ptr<XQTaskQueue> mTaskQueue;
  std::atomic<bool> mIsThread{false};
  std::atomic<int64_t> mMarkValue{0};
  std::atomic<bool> mPinnedMessagesLoaded{false};
  std::atomic<bool> mRowUnwritten{false};
  XQVector<std::shared_ptr<XQMessage>> mPinnedMessages;
};

}  // namespace tenvik
