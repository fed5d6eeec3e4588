#pragma once
// The state of one conversation, shared by every XQConversation handle of it and by the tasks
// it queues: id and kind, latest messages, unread count, extension text, pin state, remind type,
// marks and pinned messages, and the conversation's message operations on the local store.
//
// Locks: the conversation lock (mMutex) guards the latest messages and every multi-step
// operation; the extension lock guards only the extension text; the unread lock guards the
// unread count and whether it is known. All three are recursive. Lock order: conversation lock,
// then the store lock, then the unread lock. Pin state and marks are atomics.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "src/XQConversation.h"
#include "src/XQPushConfigs.h"
#include "src/message/XQMessage.h"
#include "src/utils/XQVector.h"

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

 private:
  mutable std::recursive_mutex mMutex;
  std::recursive_mutex mExtMutex;
  std::recursive_mutex mUnreadMutex;
  const std::string mConversationId;
  const XQConversation::XQConversationType mType;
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
  XQVector<std::shared_ptr<XQMessage>> mPinnedMessages;
};

}  // namespace tenvik
