// The conversation handle: every operation forwards to the shared state.
#include "src/store/XQConversation.h"

#include "src/store/XQConversationPrivate.h"

namespace tenvik {

// The id, type, database share and ext all go into the state object. mPrivate is set here and
// replaced by no method below, which is why they use it without a null check.
XQConversation::XQConversation(const std::string& conversationId, XQConversationType type,
                               std::shared_ptr<XQDatabase> database, const std::string& ext)
    : mPrivate(std::make_shared<XQConversationPrivate>(conversationId, type, std::move(database), ext)) {}

XQConversation::~XQConversation() = default;

// Handed on without a copy in this layer; a caller that needs the id beyond the conversation's
// life should copy it.
const std::string& XQConversation::conversationId() const { return mPrivate->conversationId(); }
XQConversation::XQConversationType XQConversation::conversationType() const { return mPrivate->conversationType(); }
int XQConversation::unreadMessagesCount() const { return mPrivate->unreadMessagesCount(); }
// Const covers only the pointer to the state, so a const method here may still change what lies
// behind it, and the caller can modify the message it gets.
std::shared_ptr<XQMessage> XQConversation::latestMessage() const { return mPrivate->latestMessage(); }
std::string XQConversation::extField() const { return mPrivate->extField(); }
bool XQConversation::isThread() const { return mPrivate->isThread(); }
void XQConversation::setIsThread(bool isThread) { mPrivate->setIsThread(isThread); }
bool XQConversation::isPinned() const { return mPrivate->isPinned(); }
void XQConversation::setPin(bool pinned) { mPrivate->setPin(pinned); }
long long XQConversation::pinnedTime() const { return mPrivate->pinnedTime(); }
long long XQConversation::innerPinnedTime() const { return mPrivate->innerPinnedTime(); }
// Passes the time alone, without a call to setPin, so any link between the flag and the time is
// the state's to keep.
void XQConversation::setPinnedTime(long long timeMs) { mPrivate->setPinnedTime(timeMs); }
std::string XQConversation::lastSyncedMsgId() const { return {}; }
void XQConversation::addMark(int mark) { mPrivate->addMark(mark); }
void XQConversation::removeMark(int mark) { mPrivate->removeMark(mark); }
bool XQConversation::hasMark(int mark) const { return mPrivate->hasMark(mark); }
void XQConversation::setMarkValue(int64_t value) { mPrivate->setMarkValue(value); }
int64_t XQConversation::markValue() const { return mPrivate->markValue(); }

void XQConversation::setRemindType(unsigned int remindType) {
  // The state is given the converted push type, not the caller's value. New code that sets it on
  // the state directly must convert as well, or remindType() will convert a value that was never
  // put in that form.
  mPrivate->setRemindType(XQConversationPrivate::pushRemindType(remindType));
}

unsigned int XQConversation::remindType() const {
  // Converts the stored form for the caller, so this getter and mPrivate->remindType() may give
  // different numbers for one setting.
  return XQConversationPrivate::conversationRemindType(mPrivate->remindType());
}

// ---- Messages --------------------------------------------------------------------------------------

bool XQConversation::insertMessage(std::shared_ptr<XQMessage> message) {
  // The parameter is this method's own share, so moving it on spares a reference count change. It
  // is empty afterwards, so nothing added after this call may use message.
  return mPrivate->insertMessage(std::move(message));
}
bool XQConversation::appendMessage(std::shared_ptr<XQMessage> message) {
  return mPrivate->appendMessage(std::move(message));
}
bool XQConversation::removeMessage(const std::string& msgId) { return mPrivate->removeMessage(msgId); }
bool XQConversation::removeMessage(std::shared_ptr<XQMessage> message) {
  return mPrivate->removeMessage(std::move(message));
}
bool XQConversation::updateMessage(std::shared_ptr<XQMessage> message) {
  return mPrivate->updateMessage(std::move(message));
}
bool XQConversation::markMessageAsRead(const std::string& msgId, bool isRead) {
  return mPrivate->markMessageAsRead(msgId, isRead);
}
bool XQConversation::markAllMessagesAsRead(bool isRead) { return mPrivate->markAllMessagesAsRead(isRead); }
bool XQConversation::markAllSendMessagesAsReadAck(bool isRead, bool filterBodyTypes) {
  return mPrivate->markAllSendMessagesAsReadAck(isRead, filterBodyTypes);
}
int XQConversation::messagesCount() const { return mPrivate->messagesCount(); }
// The bounds go on in the order given, neither checked nor swapped; whether either end is included
// is settled in the state.
int XQConversation::messagesCount(long long startTime, long long endTime) const {
  return mPrivate->messagesCount(startTime, endTime);
}
std::shared_ptr<XQMessage> XQConversation::loadMessage(const std::string& msgId) const {
  return mPrivate->loadMessage(msgId);
}
std::shared_ptr<XQMessage> XQConversation::latestMessageFromOthers() const {
  return mPrivate->latestMessageFromOthers();
}

// The overloads differ by their leading arguments: an id, a time, a type, a set of types or a
// keyword. Each calls the state's method with the same list, so a parameter added here must be
// added there too.
XQConversation::MessageList XQConversation::loadMoreMessages(const std::string& startMsgId, int count,
                                                             XQMessageSearchDirection direction) const {
  return mPrivate->loadMoreMessages(startMsgId, count, direction);
}
XQConversation::MessageList XQConversation::loadMoreMessages(long long timestamp, int count,
                                                             XQMessageSearchDirection direction) const {
  return mPrivate->loadMoreMessages(timestamp, count, direction);
}
XQConversation::MessageList XQConversation::loadMoreMessages(XQMessageBody::XQMessageBodyType type,
                                                             long long timestamp, int count,
                                                             const std::string& sender,
                                                             XQMessageSearchDirection direction) const {
  return mPrivate->loadMoreMessages(type, timestamp, count, sender, direction);
}
XQConversation::MessageList XQConversation::loadMoreMessages(const XQSet<XQMessageBody::XQMessageBodyType>& types,
                                                             long long timestamp, int count,
                                                             const std::string& sender,
                                                             XQMessageSearchDirection direction) const {
  return mPrivate->loadMoreMessages(types, timestamp, count, sender, direction);
}
XQConversation::MessageList XQConversation::loadMoreMessages(const std::string& keyword, long long timestamp,
                                                             int count, const std::string& sender,
                                                             XQMessageSearchDirection direction) const {
  return mPrivate->loadMoreMessages(keyword, timestamp, count, sender, direction);
}
XQConversation::MessageList XQConversation::loadMoreMessages(const std::string& keyword, XQMessageSearchScope scope,
                                                             long long timestamp, int count,
                                                             const std::string& sender,
                                                             XQMessageSearchDirection direction) const {
  return mPrivate->loadMoreMessages(keyword, scope, timestamp, count, sender, direction);
}
// Close to the overload of timestamp, count and direction: the third argument decides. In
// loadMoreMessages(0, 1000, 20) the 20 is an int, so 0 and 1000 are the two times and 20 is
// maxCount.
XQConversation::MessageList XQConversation::loadMoreMessages(long long startTime, long long endTime,
                                                             int maxCount) const {
  return mPrivate->loadMoreMessages(startTime, endTime, maxCount);
}
// The parameter list equals that of the loadMoreMessages overload with a keyword and no scope, so
// only the name tells the two searches apart.
XQConversation::MessageList XQConversation::loadMoreCustomMessages(const std::string& keyword, long long timestamp,
                                                                   int count, const std::string& sender,
                                                                   XQMessageSearchDirection direction) const {
  return mPrivate->loadMoreCustomMessages(keyword, timestamp, count, sender, direction);
}

// This setter returns the state's result, while setPin, setPinnedTime and setMarkValue return
// nothing a caller could check.
bool XQConversation::setExtField(const std::string& ext) { return mPrivate->setExtField(ext); }
bool XQConversation::clearAllMessages() { return mPrivate->clearAllMessages(); }
bool XQConversation::removeMessages(long long startTime, long long endTime) {
  return mPrivate->removeMessages(startTime, endTime);
}
XQConversation::MessageList XQConversation::pinnedMessages() const { return mPrivate->pinnedMessages(); }
// Concerns one message inside the conversation, while setPin above takes no message and concerns
// the conversation itself. The two go through separate methods of the state.
void XQConversation::pinMessage(std::shared_ptr<XQMessage> message) { mPrivate->pinMessage(std::move(message)); }
void XQConversation::unpinMessage(std::shared_ptr<XQMessage> message) { mPrivate->unpinMessage(std::move(message)); }
void XQConversation::resetPinnedMessages(const MessageList& messages) { mPrivate->resetPinnedMessages(messages); }

}  // namespace tenvik
