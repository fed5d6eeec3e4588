/*
 * Reads a thread's details from a shared core record at each call, so a change to the record shows
 * at the next read. The id and name are withheld when they are not valid UTF-8, while the other
 * texts go through a conversion instead. Each accessor tests the record first, because the
 * constructor and setImpl both accept null.
 */
#include "api/QuaroChatThread.h"

#include "api/QuaroChatCoreAccess.h"
#include "api/QuaroChatStringUtil.h"
#include "quarochat/QuaroChatMessage.h"
#include "src/message/XQMessage.h"
#include "src/message/XQThreadEvent.h"

namespace quaro {

namespace {

std::optional<std::string> strictText(const std::string& text) {
  if (!QuaroChatStringUtil::isValidUtf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<QuaroChatThread> QuaroChatThread::threadWithCoreImpl(
    const std::shared_ptr<tenvik::XQThreadEvent>& impl) {
  return impl ? std::make_shared<QuaroChatThread>(impl) : nullptr;
}

std::optional<std::string> QuaroChatThread::threadId() const {
  return mImpl ? strictText(mImpl->threadId()) : std::nullopt;
}

std::optional<std::string> QuaroChatThread::threadName() const {
  return mImpl ? strictText(mImpl->threadName()) : std::nullopt;
}

// Writes into the shared record, so other threads or events wrapping the same record see the new
// name too.
void QuaroChatThread::setThreadName(const std::string& name) {
  if (mImpl && !name.empty()) mImpl->setThreadName(QuaroChatStringUtil::toStdString(name));
}

// Has no value only when the record is missing; otherwise it holds whatever the conversion
// returns.
std::optional<std::string> QuaroChatThread::owner() const {
  if (!mImpl) return std::nullopt;
  return QuaroChatStringUtil::stdToNSString(mImpl->owner());
}

std::string QuaroChatThread::messageId() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->threadMessageId()) : std::string();
}

std::string QuaroChatThread::parentId() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->parentId()) : std::string();
}

int32_t QuaroChatThread::membersCount() const { return mImpl ? mImpl->membersCount() : 0; }

int32_t QuaroChatThread::messageCount() const { return mImpl ? mImpl->messageCount() : 0; }

int64_t QuaroChatThread::createAt() const { return mImpl ? mImpl->createTimestamp() : 0; }

std::shared_ptr<QuaroChatMessage> QuaroChatThread::lastMessage() const {
  if (!mImpl) return nullptr;
  // Held in a local pointer so that the message tested for null is the same one that gets wrapped.
  std::shared_ptr<tenvik::XQMessage> message = mImpl->lastMessage();
  return message ? quarochat::QuaroChatCoreAccess::initWithCoreMessage(message) : nullptr;
}

std::string QuaroChatThread::to() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->toId()) : std::string();
}

}  // namespace quaro
