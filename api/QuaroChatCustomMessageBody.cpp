/*
 * Wraps a shared core custom body and converts strings on each way in and out. Nothing is cached
 * here, so reads and edits go straight to the core body. Without one, getters return empty values
 * and setters do nothing.
 */
#include "api/QuaroChatCustomMessageBody.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQCustomMessageBody.h"

namespace quaro {

std::shared_ptr<QuaroChatCustomMessageBody> QuaroChatCustomMessageBody::initWithEvent(const std::string& event,
                                                                                     const Ext& customExt) {
  auto body = std::make_shared<QuaroChatCustomMessageBody>();
  body->mCoreBody = std::make_shared<tenvik::XQCustomMessageBody>(QuaroChatStringUtil::toStdString(event));
  // Must follow the creation of the core body, since setCustomExt returns early while mCoreBody is
  // null and the pairs would be lost.
  body->setCustomExt(customExt);
  return body;
}

std::shared_ptr<QuaroChatCustomMessageBody> QuaroChatCustomMessageBody::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQCustomMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatCustomMessageBody>();
  body->mCoreBody = coreBody;
  return body;
}

std::shared_ptr<tenvik::XQMessageBody> QuaroChatCustomMessageBody::getCoreBody() const { return mCoreBody; }

std::string QuaroChatCustomMessageBody::event() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->event()) : std::string();
}

void QuaroChatCustomMessageBody::setEvent(const std::string& event) {
  if (mCoreBody) mCoreBody->setEvent(QuaroChatStringUtil::toStdString(event));
}

QuaroChatCustomMessageBody::Ext QuaroChatCustomMessageBody::customExt() const {
  Ext result;
  if (!mCoreBody) return result;
  for (const auto& [key, value] : mCoreBody->exts().copy()) {
    result.insert_or_assign(QuaroChatStringUtil::stdToNSString(key), QuaroChatStringUtil::stdToNSString(value));
  }
  return result;
}

void QuaroChatCustomMessageBody::setCustomExt(const Ext& customExt) {
  if (!mCoreBody) return;
  // Built from a sorted map, so a read followed by a write reorders pairs and drops repeats: b=1,
  // a=2, b=3 comes back as a=2, b=3.
  tenvik::XQCustomMessageBody::Exts pairs;
  for (const auto& [key, value] : customExt) {
    pairs.push_back({QuaroChatStringUtil::toStdString(key), QuaroChatStringUtil::toStdString(value)});
  }
  mCoreBody->setExts(pairs);
}

}  // namespace quaro
