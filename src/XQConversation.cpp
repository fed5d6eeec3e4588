// The conversation handle: every operation forwards to the shared state.
#include "src/XQConversation.h"

#include "src/XQConversationPrivate.h"

namespace tenvik {

// Makes the shared state once; the handle's pointer to it is const, so it is never swapped.
// Whoever copies the pointer from conversationPrivate() keeps the state alive after this handle is
// gone.
XQConversation::XQConversation(const std::string& conversationId, XQConversationType type,
                               std::shared_ptr<XQDatabase> database, const std::string& ext)
    : mPrivate(std::make_shared<XQConversationPrivate>(conversationId, type, std::move(database), ext)) {}

XQConversation::~XQConversation() = default;

const std::string& XQConversation::conversationId() const { return mPrivate->conversationId(); }
XQConversation::XQConversationType XQConversation::conversationType() const { return mPrivate->conversationType(); }
int XQConversation::unreadMessagesCount() const { return mPrivate->unreadMessagesCount(); }
std::shared_ptr<XQMessage> XQConversation::latestMessage() const { return mPrivate->latestMessage(); }
// Returns a copy made under the state's lock, as another thread may replace the text at any time.
std::string XQConversation::extField() const { return mPrivate->extField(); }
bool XQConversation::isThread() const { return mPrivate->isThread(); }
void XQConversation::setIsThread(bool isThread) { mPrivate->setIsThread(isThread); }
bool XQConversation::isPinned() const { return mPrivate->isPinned(); }
void XQConversation::setPin(bool pinned) { mPrivate->setPin(pinned); }
long long XQConversation::pinnedTime() const { return mPrivate->pinnedTime(); }
long long XQConversation::innerPinnedTime() const { return mPrivate->innerPinnedTime(); }
void XQConversation::setPinnedTime(long long timeMs) { mPrivate->setPinnedTime(timeMs); }
// The one getter here that does not ask the shared state.
std::string XQConversation::lastSyncedMsgId() const { return {}; }
void XQConversation::addMark(int mark) { mPrivate->addMark(mark); }
void XQConversation::removeMark(int mark) { mPrivate->removeMark(mark); }
bool XQConversation::hasMark(int mark) const { return mPrivate->hasMark(mark); }
void XQConversation::setMarkValue(int64_t value) { mPrivate->setMarkValue(value); }
int64_t XQConversation::markValue() const { return mPrivate->markValue(); }

// The state holds the push enum rather than the caller's number, so the value is translated on the
// way in: 1 becomes AT, 2 becomes NONE, and 7 falls back to ALL.
void XQConversation::setRemindType(unsigned int remindType) {
  mPrivate->setRemindType(XQConversationPrivate::pushRemindType(remindType));
}

// Translates back the other way, so 2 set earlier reads as 2, while an unknown 7 reads as 0.
unsigned int XQConversation::remindType() const {
  return XQConversationPrivate::conversationRemindType(mPrivate->remindType());
}

}  // namespace tenvik
