// The shared state of one conversation: its fields, and the conversation's message operations,
// which keep the latest messages and the unread count in step with the store.
#include "src/store/XQConversationPrivate.h"

#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/XQDatabase.h"

namespace tenvik {
namespace {

// The bit of mark |mark|: mark n is bit n of the 64-bit set, the way the server lists marks 0 to
// 63; a number outside that range has no bit (0).
int64_t markBit(int mark) {
  if (mark < 0 || mark >= XQConversation::kMarkCount) return 0;
  return static_cast<int64_t>(uint64_t{1} << mark);
}

// A negative start time of a filtered page means the current time.
long long startingAt(long long timestamp) { return timestamp < 0 ? XQTimeUtil::intTimestamp() : timestamp; }

}  // namespace

XQConversationPrivate::XQConversationPrivate(const std::string& conversationId,
                                             XQConversation::XQConversationType type,
                                             std::shared_ptr<XQDatabase> database, const std::string& ext)
    : mConversationId(XQStringUtil::lowercaseString(conversationId)),
      mType(type),
      mExtField(ext),
      mDatabase(std::move(database)) {}

XQConversationPrivate::~XQConversationPrivate() = default;

int XQConversationPrivate::unreadMessagesCount() {
  std::lock_guard<std::recursive_mutex> guard(mUnreadMutex);
  return mUnreadMessagesCount;
}

std::shared_ptr<XQMessage> XQConversationPrivate::latestMessage() {
  std::lock_guard<std::mutex> guard(mLatestMutex);
  return mLatestMessage;
}

std::shared_ptr<XQMessage> XQConversationPrivate::latestReceivedMessage() {
  std::lock_guard<std::mutex> guard(mLatestMutex);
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
    mUnreadCountLoaded = true;
  }
}

void XQConversationPrivate::addMark(int mark) { mMarkValue.fetch_or(markBit(mark)); }
void XQConversationPrivate::removeMark(int mark) { mMarkValue.fetch_and(~markBit(mark)); }
bool XQConversationPrivate::hasMark(int mark) const { return (mMarkValue.load() & markBit(mark)) != 0; }

void XQConversationPrivate::setTaskQueue(std::shared_ptr<XQTaskQueue> queue) {
  std::lock_guard<std::mutex> guard(mTaskQueueMutex);
  mTaskQueue = std::move(queue);
}

std::shared_ptr<XQTaskQueue> XQConversationPrivate::taskQueue() {
  std::lock_guard<std::mutex> guard(mTaskQueueMutex);
  return mTaskQueue;
}

void XQConversationPrivate::setUnreadMessagesCount(int count) {
  std::lock_guard<std::recursive_mutex> guard(mUnreadMutex);
  mUnreadCountLoaded = true;
  mUnreadMessagesCount = count;
}

void XQConversationPrivate::setStoredExtField(const std::string& ext) {
  std::lock_guard<std::recursive_mutex> guard(mExtMutex);
  mExtField = ext;
}

void XQConversationPrivate::setStoredLatestMessage(std::shared_ptr<XQMessage> message) {
  std::lock_guard<std::mutex> guard(mLatestMutex);
  mLatestMessage = std::move(message);
}

void XQConversationPrivate::setStoredLatestReceivedMessage(std::shared_ptr<XQMessage> message) {
  std::lock_guard<std::mutex> guard(mLatestMutex);
  mLatestReceivedMessage = std::move(message);
}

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

bool XQConversationPrivate::sortsByServerTime() const {
  const std::shared_ptr<XQConfigManager> configManager = mDatabase ? mDatabase->getConfigManager() : nullptr;
  const std::shared_ptr<XQChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
  return options == nullptr || options->sortMessageByServerTime;
}

long long XQConversationPrivate::orderingTime(const XQMessage& message) const {
  return sortsByServerTime() ? message.timestamp() : message.localTime();
}

// ---- Unread count and deferred writes --------------------------------------------------------------

void XQConversationPrivate::increaseUnreadCount(int count) {
  int stored = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mUnreadMutex);
    if (!mUnreadCountLoaded) return;
    mUnreadMessagesCount += count;
    stored = mUnreadMessagesCount;
  }
  if (mDatabase) mDatabase->updateConversationUnreadCount(mConversationId, stored, false);
}

void XQConversationPrivate::decreaseUnreadCount(int count) {
  int stored = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mUnreadMutex);
    if (!mUnreadCountLoaded || mUnreadMessagesCount < count) return;
    mUnreadMessagesCount -= count;
    stored = mUnreadMessagesCount;
  }
  if (mDatabase) mDatabase->updateConversationUnreadCount(mConversationId, stored, false);
}

void XQConversationPrivate::runDeferred(std::function<void(XQConversationPrivate&)> write) {
  const std::shared_ptr<XQTaskQueue> queue = taskQueue();
  if (!queue) {
    write(*this);
    return;
  }
  // The task holds the state, so the write runs even after the last handle has gone. A task the
  // queue cannot place is logged by the queue's owner's hook.
  queue->tryAddTask([self = sharedPrivate(), write = std::move(write)] { write(*self); });
}

// ---- Latest messages -------------------------------------------------------------------------------

void XQConversationPrivate::updateLatestMsg(std::shared_ptr<XQMessage> message) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  {
    std::lock_guard<std::mutex> latestGuard(mLatestMutex);
    mLatestMessage = message;
    if (message && message->msgDirection() == XQMessage::RECEIVE) mLatestReceivedMessage = message;
  }
  if (mDatabase) mDatabase->updateLatestMsg(mConversationId, message);
}

void XQConversationPrivate::updateLatestReceivedMsg(std::shared_ptr<XQMessage> message) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  setStoredLatestReceivedMessage(message);
  if (mDatabase) mDatabase->updateLatestReceivedMsg(mConversationId, message);
}

bool XQConversationPrivate::updateConversation(const MessageList& messages, bool) {
  if (messages.empty()) return false;
  const bool byServerTime = sortsByServerTime();
  const auto time = [byServerTime](const XQMessage& message) {
    return byServerTime ? message.timestamp() : message.localTime();
  };
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const auto update = [&] {
    int counted = 0;
    bool seen = false;
    for (auto each = messages.rbegin(); each != messages.rend(); ++each) {
      const std::shared_ptr<XQMessage>& message = *each;
      if (!message) continue;
      // The latest message compared is the current one, possibly one of this batch already.
      const std::shared_ptr<XQMessage> latest = latestMessage();
      if (message->msgDirection() == XQMessage::RECEIVE) {
        if (!seen) ++counted;
        if (latest && latest->msgId() == message->msgId()) seen = true;
        if (!message->isRead()) increaseUnreadCount(1);
      }
      if (!latest || time(*latest) <= time(*message)) updateLatestMsg(message);
    }
    if (seen) {
      decreaseUnreadCount(counted);
    } else if (mDatabase) {
      mDatabase->updateConversationUnreadCount(mConversationId, unreadMessagesCount(), false);
    }
    return true;
  };
  // The whole batch's latest message and unread count are one write, not one per message.
  if (mDatabase && !mDatabase->runInTransaction(update)) {
    reload();
    XQLog::error() << "Update conversation failed, reloaded. conversation id:" << mConversationId;
  } else if (!mDatabase) {
    update();
  }
  return true;
}

bool XQConversationPrivate::storeReceivedMessages(const MessageList& messages) {
  return storeReceivedMessages(messages, messages);
}

bool XQConversationPrivate::storeReceivedMessages(const MessageList& messages, const MessageList& taken) {
  if (messages.empty() || !mDatabase) return false;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  for (const MessageList* list : {&messages, &taken}) {
    for (const std::shared_ptr<XQMessage>& message : *list) {
      if (message) adoptConversationId(*message);
    }
  }
  // The conversation's lock is taken before the store's, as every other write here does.
  const bool stored = writeWithRow([&] {
    if (!mDatabase->insertMessages(messages, true)) return false;
    updateConversation(taken, false);
    return true;
  });
  if (!stored) {
    reload();
    XQLog::error() << "Store received msgs failed. conversation id:" << mConversationId << " count: " << messages.size();
  }
  return stored;
}

bool XQConversationPrivate::storeSentMessage(const std::shared_ptr<XQMessage>& message, bool known) {
  if (!message) return false;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mDatabase) {
    if (known) {
      updateConversation({message}, false);
    } else {
      updateLatestMsg(message);
    }
    return false;
  }
  // The conversation's lock is taken before the store's, as every other write here does.
  const bool stored = writeWithRow([&] {
    if (!mDatabase->updateMessage(message)) return false;
    if (known) {
      updateConversation({message}, false);
    } else {
      updateLatestMsg(message);
    }
    return true;
  });
  if (!stored) {
    reload();
    XQLog::error() << "Store sent msg failed. conversation id:" << mConversationId << " msg id: " << message->msgId();
  }
  return stored;
}

bool XQConversationPrivate::writeWithRow(const std::function<bool()>& write) {
  if (!mRowUnwritten) return mDatabase->runInTransaction(write);
  // A write that fails leaves no row, and the unread count goes back to what it was without one.
  bool countKnown = false;
  int32_t count = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mUnreadMutex);
    countKnown = mUnreadCountLoaded;
    count = mUnreadMessagesCount;
  }
  const bool stored = mDatabase->runInTransaction([&] {
    // A new row makes the unread count known at 0, so that the messages written with it count.
    bool added = false;
    if (!mDatabase->insertConversation(*this, added)) return false;
    // A row another road wrote meanwhile (the server's conversation list) holds the count to go on
    // from.
    if (!added) mDatabase->loadConversationInfo(this);
    return write();
  });
  if (stored) {
    mRowUnwritten = false;
    XQLog::info() << "conversation row written with its messages: " << mConversationId;
  } else {
    std::lock_guard<std::recursive_mutex> guard(mUnreadMutex);
    mUnreadCountLoaded = countKnown;
    mUnreadMessagesCount = count;
  }
  return stored;
}

bool XQConversationPrivate::holdsMessage(const XQMessage& message) const {
  const std::string given = message.conversationId();
  return given == mConversationId || XQStringUtil::lowercaseString(given) == mConversationId;
}

void XQConversationPrivate::adoptConversationId(XQMessage& message) const {
  if (message.conversationId() != mConversationId && holdsMessage(message)) message.setConversationId(mConversationId);
}

void XQConversationPrivate::reload() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (mDatabase) mDatabase->loadConversationInfo(this);
}

// ---- Messages --------------------------------------------------------------------------------------

bool XQConversationPrivate::insertMessage(std::shared_ptr<XQMessage> message) {
  if (!message) return false;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::string msgId = message->msgId();
  if (mDatabase && mDatabase->isMessageAlreadyExist(msgId, message->isThread())) {
    XQLog::info() << "Msg already exists in this database, do not insert again. msg id: " << msgId;
    return true;
  }
  adoptConversationId(*message);
  const bool ours = message->conversationId() == mConversationId;
  const auto updateConversationRow = [&] {
    if (!ours) return;
    const bool received = message->msgDirection() == XQMessage::RECEIVE;
    if (received && !message->isRead()) increaseUnreadCount(1);
    const std::shared_ptr<XQMessage> latest = latestMessage();
    const std::shared_ptr<XQMessage> latestReceived = latestReceivedMessage();
    if (!latest || orderingTime(*latest) <= orderingTime(*message)) {
      updateLatestMsg(message);
    } else if (received && (!latestReceived || orderingTime(*latestReceived) <= orderingTime(*message))) {
      updateLatestReceivedMsg(message);
    }
  };
  if (!mDatabase) {
    updateConversationRow();
    XQLog::error() << "XQConversationPrivate::insertMessage  mDatabase==nullptr";
    return true;
  }
  const bool stored = writeWithRow([&] {
    // The message row, the latest message and the unread count are one write.
    updateConversationRow();
    return mDatabase->insertMessage(message, true);
  });
  if (!stored && ours) {
    // The conversation's latest message and count go back to what the store holds.
    reload();
    XQLog::error() << "Insert msg fail. conversation id:" << mConversationId << " msg id: " << msgId;
    return false;
  }
  XQLog::info() << "Insert msg to conversation. conversation id:" << mConversationId << " msg id: " << msgId;
  return stored;
}

bool XQConversationPrivate::appendMessage(std::shared_ptr<XQMessage> message) {
  if (!message) return false;
  if (mDatabase && mDatabase->isMessageAlreadyExist(message->msgId(), message->isThread())) {
    XQLog::info() << "Msg already exists in this conversation, do not insert again. msg id: " << message->msgId();
    return true;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (const std::shared_ptr<XQMessage> latestNow = latestMessage()) {
      const long long latest = orderingTime(*latestNow);
      if (orderingTime(*message) < latest) {
        if (sortsByServerTime()) {
          message->setTimestamp(latest + 1);
        } else {
          message->setLocalTime(latest + 1);
        }
      }
    }
  }
  return insertMessage(message);
}

bool XQConversationPrivate::removeMessage(const std::string& msgId) {
  const std::shared_ptr<XQMessage> message = ownMessage(msgId, "removeMessage");
  if (!message) return false;
  if (!mDatabase->removeMessage(msgId, mIsThread)) return false;
  mDatabase->removeMessageAttachments(message);
  afterRemoval(*message);
  return true;
}

bool XQConversationPrivate::removeMessage(std::shared_ptr<XQMessage> message) {
  if (!message || !mDatabase) return false;
  if (!mDatabase->removeMessage(message->msgId(), message->isThread())) return false;
  mDatabase->removeMessageAttachments(message);
  afterRemoval(*message);
  return true;
}

void XQConversationPrivate::afterRemoval(const XQMessage& message) {
  if (message.conversationId() != mConversationId) return;
  const std::string msgId = message.msgId();
  const std::shared_ptr<XQMessage> latest = latestMessage();
  const std::shared_ptr<XQMessage> latestReceived = latestReceivedMessage();
  const bool replaceLatest = latest && latest->msgId() == msgId;
  const bool replaceLatestReceived =
      latestReceived && latestReceived->msgId() == msgId && message.msgDirection() == XQMessage::RECEIVE;
  // The store is asked before the conversation lock is taken.
  const std::shared_ptr<XQMessage> newLatest =
      replaceLatest ? mDatabase->conversationLatestMessage(mConversationId, mIsThread) : nullptr;
  const std::shared_ptr<XQMessage> newLatestReceived =
      replaceLatestReceived ? mDatabase->conversationLatestMessageFromOthers(mConversationId, mIsThread) : nullptr;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (replaceLatest) updateLatestMsg(newLatest);
  if (replaceLatestReceived) updateLatestReceivedMsg(newLatestReceived);
  if (!message.isRead()) decreaseUnreadCount(1);
}

bool XQConversationPrivate::updateMessage(std::shared_ptr<XQMessage> message) {
  if (!mDatabase || !mDatabase->updateMessage(std::move(message))) return false;
  // A rewritten message may be the latest one.
  reload();
  return true;
}

bool XQConversationPrivate::markMessageAsRead(const std::string& msgId, bool isRead) {
  const std::shared_ptr<XQMessage> message = ownMessage(msgId, "markMessageAsRead");
  if (!message) return false;
  const bool ours = message->conversationId() == mConversationId;
  if (message->isRead() == isRead) return ours;
  if (ours) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (isRead) {
      decreaseUnreadCount(1);
    } else {
      increaseUnreadCount(1);
    }
  }
  runDeferred([message, msgId, isRead, ours](XQConversationPrivate& self) {
    if (self.mDatabase->markMessageAsRead(msgId, isRead, self.mIsThread)) {
      message->setIsRead(isRead);
    } else if (ours) {
      self.reload();
    }
  });
  return true;
}

bool XQConversationPrivate::markAllMessagesAsRead(bool isRead) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mDatabase) return false;
  int count = 0;
  // Marked unread, every stored message of the conversation counts.
  if (!isRead) mDatabase->loadConversationMessagesCount(mConversationId, mIsThread, count);
  XQLog::debug() << "markAllMessagesAsRead, mConversationId: " << mConversationId << ", isRead: " << (isRead ? 1 : 0);
  // Rows the store refused to mark keep their count too: the two stay in step.
  const bool stored = mDatabase->markConversationAllMessagesAsRead(mConversationId, isRead, mIsThread) &&
                      mDatabase->updateConversationUnreadCount(mConversationId, count, false);
  if (stored) setUnreadMessagesCount(count);
  return stored;
}

bool XQConversationPrivate::markAllSendMessagesAsReadAck(bool isRead, bool filterBodyTypes) {
  storeSendMessagesReadAck(isRead, filterBodyTypes);
  return true;
}

bool XQConversationPrivate::storeSendMessagesReadAck(bool isRead, bool filterBodyTypes) {
  if (mDatabase &&
      !mDatabase->markConversationAllSendMessagesAsReadAck(mConversationId, isRead, filterBodyTypes, mIsThread)) {
    reload();
    return false;
  }
  return true;
}

int XQConversationPrivate::messagesCount() {
  int count = 0;
  if (mDatabase) mDatabase->loadConversationMessagesCount(mConversationId, mIsThread, count);
  return count;
}

int XQConversationPrivate::messagesCount(long long startTime, long long endTime) {
  int count = 0;
  if (mDatabase) mDatabase->loadConversationMessagesCount(mConversationId, mIsThread, count, startTime, endTime);
  return count;
}

std::shared_ptr<XQMessage> XQConversationPrivate::loadMessage(const std::string& msgId) {
  return ownMessage(msgId, "loadMessage");
}

std::shared_ptr<XQMessage> XQConversationPrivate::ownMessage(const std::string& msgId, const char* operation) {
  if (!mDatabase) return nullptr;
  std::shared_ptr<XQMessage> message = mDatabase->loadMessage(msgId, mIsThread);
  if (!message || holdsMessage(*message)) return message;
  XQLog::error() << operation << ": message " << msgId << " lies in conversation " << message->conversationId()
                 << ", not in " << mConversationId << "; not found here";
  return nullptr;
}

std::shared_ptr<XQMessage> XQConversationPrivate::latestMessageFromOthers() {
  return mDatabase ? mDatabase->conversationLatestMessageFromOthers(mConversationId, mIsThread) : nullptr;
}

XQConversationPrivate::MessageList XQConversationPrivate::loadMoreMessages(const std::string& startMsgId, int count,
                                                                           Direction direction) {
  if (!mDatabase) return {};
  // A start message of another conversation is no place in this one: as a missing one, no page.
  if (!startMsgId.empty() && !ownMessage(startMsgId, "loadMoreMessages")) return {};
  return mDatabase->loadMoreConversationMessages(mConversationId, startMsgId, count, direction, mIsThread);
}

XQConversationPrivate::MessageList XQConversationPrivate::loadMoreMessages(long long timestamp, int count,
                                                                           Direction direction) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages(mConversationId, timestamp, count, direction, mIsThread);
}

XQConversationPrivate::MessageList XQConversationPrivate::loadMoreMessages(XQMessageBody::XQMessageBodyType type,
                                                                           long long timestamp, int count,
                                                                           const std::string& sender,
                                                                           Direction direction) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages(mConversationId, startingAt(timestamp), type, count, sender,
                                                 direction, mIsThread);
}

XQConversationPrivate::MessageList XQConversationPrivate::loadMoreMessages(
    const XQSet<XQMessageBody::XQMessageBodyType>& types, long long timestamp, int count, const std::string& sender,
    Direction direction) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages(mConversationId, startingAt(timestamp), types, count, sender,
                                                 direction, mIsThread);
}

XQConversationPrivate::MessageList XQConversationPrivate::loadMoreMessages(const std::string& keyword,
                                                                           long long timestamp, int count,
                                                                           const std::string& sender,
                                                                           Direction direction) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages(mConversationId, startingAt(timestamp), keyword, count, sender,
                                                 direction, mIsThread);
}

XQConversationPrivate::MessageList XQConversationPrivate::loadMoreMessages(const std::string& keyword,
                                                                           XQConversation::XQMessageSearchScope scope,
                                                                           long long timestamp, int count,
                                                                           const std::string& sender,
                                                                           Direction direction) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationMessages(mConversationId, startingAt(timestamp), keyword, count, sender,
                                                 direction, scope, mIsThread);
}

XQConversationPrivate::MessageList XQConversationPrivate::loadMoreMessages(long long startTime, long long endTime,
                                                                           int maxCount) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreMessages(mConversationId, startTime, endTime, maxCount, mIsThread);
}

XQConversationPrivate::MessageList XQConversationPrivate::loadMoreCustomMessages(const std::string& keyword,
                                                                                 long long timestamp, int count,
                                                                                 const std::string& sender,
                                                                                 Direction direction) {
  if (!mDatabase) return {};
  return mDatabase->loadMoreConversationCustomMessages(mConversationId, startingAt(timestamp), keyword, count, sender,
                                                       direction, mIsThread);
}

bool XQConversationPrivate::setExtField(const std::string& ext) {
  {
    std::lock_guard<std::recursive_mutex> guard(mExtMutex);
    mExtField = ext;
  }
  if (!mDatabase) return true;
  runDeferred([ext](XQConversationPrivate& self) {
    if (!self.mDatabase->updateConversationExt(self.mConversationId, ext)) self.reload();
  });
  return true;
}

bool XQConversationPrivate::clearAllMessages() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  updateLatestMsg(nullptr);
  setUnreadMessagesCount(0);
  // The rows go before the call returns: a clearing left waiting on the queue would also take
  // the messages stored after the call. One the store refuses is reported, the rows and the
  // state read from them kept.
  if (mDatabase && !mDatabase->clearAllConversationMessages(mConversationId, mIsThread)) {
    reload();
    return false;
  }
  return true;
}

bool XQConversationPrivate::removeMessages(long long startTime, long long endTime) {
  if (endTime < startTime || endTime < 0) return false;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (!mDatabase || !mDatabase->removeMessages(mConversationId, startTime, endTime, mIsThread)) return false;
  const std::shared_ptr<XQMessage> latest = latestMessage();
  if (latest && latest->timestamp() >= startTime && latest->timestamp() <= endTime) {
    updateLatestMsg(mDatabase->conversationLatestMessage(mConversationId, mIsThread));
  }
  // Recounted in the conversation's own table, a thread's included.
  const int count = mDatabase->conversationUnreadMessagesCount(mConversationId, mIsThread);
  setUnreadMessagesCount(count);
  mDatabase->updateConversationUnreadCount(mConversationId, count, false);
  return true;
}

// ---- Pinned messages -------------------------------------------------------------------------------

XQConversationPrivate::MessageList XQConversationPrivate::pinnedMessages() {
  {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (!mPinnedMessagesLoaded) {
      if (!mDatabase || !mDatabase->getConversationPinnedMessages(mConversationId, mPinnedMessages)) {
        XQLog::error() << "getConversationPinnedMessages failed";
      }
      mPinnedMessagesLoaded = true;
    }
  }
  return mPinnedMessages.copy();
}

void XQConversationPrivate::pinMessage(std::shared_ptr<XQMessage> message) {
  if (!message || !mPinnedMessagesLoaded) return;
  const std::string msgId = message->msgId();
  mPinnedMessages.runLocked([&] {
    for (const std::shared_ptr<XQMessage>& pinned : mPinnedMessages) {
      if (pinned && pinned->msgId() == msgId) return;
    }
    mPinnedMessages.push_back(std::move(message));
  });
}

void XQConversationPrivate::unpinMessage(std::shared_ptr<XQMessage> message) {
  if (!message || !mPinnedMessagesLoaded) return;
  const std::string msgId = message->msgId();
  mPinnedMessages.runLocked([&] {
    for (auto pinned = mPinnedMessages.begin(); pinned != mPinnedMessages.end(); ++pinned) {
      if (*pinned && (*pinned)->msgId() == msgId) {
        mPinnedMessages.erase(pinned);
        return;
      }
    }
  });
}

void XQConversationPrivate::resetPinnedMessages(const MessageList& messages) {
  mPinnedMessages.runLocked([&] {
    mPinnedMessages.clear();
    for (const std::shared_ptr<XQMessage>& message : messages) {
      if (message) mPinnedMessages.push_back(message);
    }
  });
  mPinnedMessagesLoaded = true;
}

}  // namespace tenvik
