/*
 * Presents a core custom message body through public string types. The core object is held
 * type-erased and holds the only copy of the event and the pairs, so getters and setters read and
 * write it directly and wrappers that share one core body see each other's changes. Without a core
 * body, getters give an empty result and setters do nothing. QuaroChatCoreAccess wraps, hands out
 * or replaces the core body for other library code.
 */
#include "quarochat/QuaroChatCustomMessageBody.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQCustomMessageBody.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// The core body this class stores, back from its type-erased form.
tenvik::XQCustomMessageBody* customCoreOf(const std::shared_ptr<void>& core) {
  // Unchecked cast: it holds because the factories and setCoreBody below store a pointer of
  // exactly this type.
  return static_cast<tenvik::XQCustomMessageBody*>(core.get());
}
std::shared_ptr<tenvik::XQCustomMessageBody> customCoreShared(const std::shared_ptr<void>& core) {
  return std::static_pointer_cast<tenvik::XQCustomMessageBody>(core);
}

}  // namespace

std::shared_ptr<QuaroChatCustomMessageBody> QuaroChatCustomMessageBody::initWithEvent(const std::string& event,
                                                                                     const Ext& customExt) {
  auto body = std::make_shared<QuaroChatCustomMessageBody>();
  body->mCoreBody = std::make_shared<tenvik::XQCustomMessageBody>(QuaroChatStringUtil::toStdString(event));
  // Must come after mCoreBody is set: setCustomExt returns early without a core body, and the
  // pairs would be lost.
  body->setCustomExt(customExt);
  return body;
}

std::shared_ptr<QuaroChatCustomMessageBody> QuaroChatCoreAccess::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQCustomMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatCustomMessageBody>();
  body->mCoreBody = coreBody;
  return body;
}

std::shared_ptr<void> QuaroChatCustomMessageBody::coreBodyHandle() const {
  // Converts to the base type before erasing it, so whoever receives the handle must cast it back
  // to XQMessageBody, not to the custom type.
  return std::static_pointer_cast<tenvik::XQMessageBody>(customCoreShared(mCoreBody));
}

std::string QuaroChatCustomMessageBody::event() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(customCoreOf(mCoreBody)->event()) : std::string();
}

void QuaroChatCustomMessageBody::setEvent(const std::string& event) {
  if (mCoreBody) customCoreOf(mCoreBody)->setEvent(QuaroChatStringUtil::toStdString(event));
}

std::optional<QuaroChatCustomMessageBody::Ext> QuaroChatCustomMessageBody::customExt() const {
  if (!mCoreBody) return std::nullopt;
  const auto pairs = customCoreOf(mCoreBody)->exts().copy();
  // No pairs and no core body look alike to the caller: a body given an empty map reads back as
  // nullopt.
  if (pairs.empty()) return std::nullopt;
  Ext result;
  // A key that is not UTF-8 is left out (read as "", every such key would share one entry).
  for (const auto& [key, value] : pairs) {
    if (!QuaroChatStringUtil::isValidUtf8(key)) continue;
    // For a repeated key the last pair wins: (a, 1) followed by (a, 2) reads as a = 2.
    result.insert_or_assign(key, QuaroChatStringUtil::stdToNSString(value));
  }
  return result;
}

void QuaroChatCustomMessageBody::setCustomExt(const Ext& customExt) {
  if (!mCoreBody) return;
  tenvik::XQCustomMessageBody::Exts pairs;
  for (const auto& [key, value] : customExt) {
    pairs.push_back({QuaroChatStringUtil::toStdString(key), QuaroChatStringUtil::toStdString(value)});
  }
  customCoreOf(mCoreBody)->setExts(pairs);
}

}  // namespace quarochat

namespace quarochat {

std::shared_ptr<tenvik::XQCustomMessageBody> QuaroChatCoreAccess::coreBody(const QuaroChatCustomMessageBody& body) {
  return std::static_pointer_cast<tenvik::XQCustomMessageBody>(body.mCoreBody);
}


void QuaroChatCoreAccess::setCoreBody(QuaroChatCustomMessageBody& body, const std::shared_ptr<tenvik::XQCustomMessageBody>& coreBody) {
  body.mCoreBody = coreBody;
}

}  // namespace quarochat
