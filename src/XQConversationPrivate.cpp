// The shared state of one conversation: its fields and the operations that only read or set
// them.
#include "src/XQConversationPrivate.h"

#include "src/XQChatConfigs.h"
#include "src/XQConfigManager.h"
#include "src/XQDatabase.h"
#include "src/utils/XQStringUtil.h"
#include "src/utils/XQTaskQueue.h"

namespace tenvik {
namespace {

// The bit of mark |mark|: marks wrap around every 32, so no mark reaches bits 32 to 63.
int64_t markBit(int mark) { return int64_t{1} << (static_cast<uint32_t>(mark) % 32); }

}  // namespace

// The id is lowered once here, so "Bob" and "bob" give the same conversation id, while the
// extension text is kept as given.
XQConversationPrivate::XQConversationPrivate(const std::string& conversationId,
                                             XQConversation::XQConversationType type,
                                             std::shared_ptr<XQDatabase> database, const std::string& ext)
    : mConversationId(XQStringUtil::lowercaseString(conversationId)),
      mType(type),
      mExtField(ext),
      mDatabase(std::move(database)) {}

XQConversationPrivate::~XQConversationPrivate() = default;

// Takes mMutex before mUnreadMutex. Code that needs both must keep this order, or two threads
// could wait for each other forever.
int XQConversationPrivate::unreadMessagesCount() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  std::lock_guard<std::recursive_mutex> unreadGuard(mUnreadMutex);
  return mUnreadMessagesCount;
}

// The pointer is copied under the lock, so the caller's message stays alive even if a newer one
// replaces it at once.
std::shared_ptr<XQMessage> XQConversationPrivate::latestMessage() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mLatestMessage;
}

std::shared_ptr<XQMessage> XQConversationPrivate::latestReceivedMessage() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return mLatestReceivedMessage;
}

std::string XQConversationPrivate::extField() {
  std::lock_guard<std::recursive_mutex> guard(mExtMutex);
  return mExtField;
}

void XQConversationPrivate::setIsThread(bool isThread) {
  mIsThread = isThread;
  if (isThread) {
    std::lock_guard<std::recursive_mutex> guard(mUnreadMutex);
    // The count itself is not touched: whatever is in memory now counts as known. Clearing the
    // thread flag later does not undo this.
    mUnreadCountLoaded = true;
  }
}

// The atomic update needs no mutex, and marks set by two threads at once are both kept. Mark 33
// lands on the same bit as mark 1, so setting either makes hasMark true for both.
void XQConversationPrivate::addMark(int mark) { mMarkValue.fetch_or(markBit(mark)); }
void XQConversationPrivate::removeMark(int mark) { mMarkValue.fetch_and(~markBit(mark)); }
bool XQConversationPrivate::hasMark(int mark) const { return (mMarkValue.load() & markBit(mark)) != 0; }

// The queue has a mutex of its own, so replacing it does not wait for work done under the message
// or unread locks.
void XQConversationPrivate::setTaskQueue(std::shared_ptr<XQTaskQueue> queue) {
  std::lock_guard<std::mutex> guard(mTaskQueueMutex);
  mTaskQueue = std::move(queue);
}

std::shared_ptr<XQTaskQueue> XQConversationPrivate::taskQueue() {
  std::lock_guard<std::mutex> guard(mTaskQueueMutex);
  return mTaskQueue;
}

// Count and flag change under one lock, so a thread holding mUnreadMutex never sees the flag set
// with the old count still in place.
void XQConversationPrivate::setUnreadMessagesCount(int count) {
  std::lock_guard<std::recursive_mutex> guard(mUnreadMutex);
  mUnreadCountLoaded = true;
  mUnreadMessagesCount = count;
}

// Changes only the text in memory; nothing is written to the database from here.
void XQConversationPrivate::setStoredExtField(const std::string& ext) {
  std::lock_guard<std::recursive_mutex> guard(mExtMutex);
  mExtField = ext;
}

void XQConversationPrivate::setStoredLatestMessage(std::shared_ptr<XQMessage> message) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mLatestMessage = std::move(message);
}

void XQConversationPrivate::setStoredLatestReceivedMessage(std::shared_ptr<XQMessage> message) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mLatestReceivedMessage = std::move(message);
}

// Unknown numbers become ALL, so an unexpected value leads to more reminders rather than silence.
XQPushConfigs::XQPushRemindType XQConversationPrivate::pushRemindType(unsigned int remindType) {
  switch (remindType) {
    case 2:
      return XQPushConfigs::NONE;
    case 1:
      return XQPushConfigs::AT;
    default:
      return XQPushConfigs::ALL;
  }
}

unsigned int XQConversationPrivate::conversationRemindType(XQPushConfigs::XQPushRemindType remindType) {
  switch (remindType) {
    case XQPushConfigs::NONE:
      return 2;
    case XQPushConfigs::AT:
      return 1;
    default:
      return 0;
  }
}

// The database, its configuration manager and the options may each be null; if one is, the answer
// is true, so server time is the default order.
bool XQConversationPrivate::sortsByServerTime() const {
  const std::shared_ptr<XQConfigManager> configManager = mDatabase ? mDatabase->getConfigManager() : nullptr;
  const std::shared_ptr<XQChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
  return options == nullptr || options->sortMessageByServerTime;
}

// A message with server time 2000 and local time 1500 is placed at 2000 when sorting by server
// time, otherwise at 1500. The option is read again on each call, so times taken before and after
// it changes must not be compared.
long long XQConversationPrivate::orderingTime(const XQMessage& message) const {
  return sortsByServerTime() ? message.timestamp() : message.localTime();
}

}  // namespace tenvik
