/*
 * Forwards each getter to the wrapped core record, converting strings and widening sizes and time
 * to unsigned 64-bit. Without a record the getters return fixed defaults instead of failing.
 */
#include "api/QuaroChatMessageStatistics.h"

#include "api/QuaroChatStringUtil.h"
#include "src/store/XQMessageStatistics.h"

namespace quaro {

// A null record still yields an object, unlike the reaction factories, which return null; callers
// wanting null for an unknown message must test the record first.
std::shared_ptr<QuaroChatMessageStatistics> QuaroChatMessageStatistics::initWithCorePtr(
    std::shared_ptr<tenvik::XQMessageStatistics> record) {
  auto statistics = std::make_shared<QuaroChatMessageStatistics>();
  statistics->mCoreObject = std::move(record);
  return statistics;
}

std::string QuaroChatMessageStatistics::messageId() const {
  return mCoreObject ? QuaroChatStringUtil::stdToNSString(mCoreObject->msgId()) : std::string();
}

std::string QuaroChatMessageStatistics::from() const {
  return mCoreObject ? QuaroChatStringUtil::stdToNSString(mCoreObject->from()) : std::string();
}

std::string QuaroChatMessageStatistics::to() const {
  return mCoreObject ? QuaroChatStringUtil::stdToNSString(mCoreObject->to()) : std::string();
}

// The default is 1 because 0 would read as a text message.
long QuaroChatMessageStatistics::type() const { return mCoreObject ? mCoreObject->msgType() : 1; }

// The default 0 equals a one-to-one chat, so it does not reveal a missing record.
long QuaroChatMessageStatistics::chatType() const { return mCoreObject ? mCoreObject->chatType() : 0; }

long QuaroChatMessageStatistics::direction() const { return mCoreObject ? mCoreObject->msgDirection() : 0; }

// Zero can mean an empty body or no record.
uint64_t QuaroChatMessageStatistics::messageSize() const {
  return mCoreObject ? static_cast<uint64_t>(mCoreObject->msgSize()) : 0;
}

uint64_t QuaroChatMessageStatistics::attachmentSize() const {
  return mCoreObject ? static_cast<uint64_t>(mCoreObject->attachmentSize()) : 0;
}

uint64_t QuaroChatMessageStatistics::thumbnailSize() const {
  return mCoreObject ? static_cast<uint64_t>(mCoreObject->thumbnailSize()) : 0;
}

uint64_t QuaroChatMessageStatistics::timestamp() const {
  return mCoreObject ? static_cast<uint64_t>(mCoreObject->timestamp()) : 0;
}

}  // namespace quaro
