/*
 * Gives the host a command message body whose action, parameters and online-only flag live in a
 * core body alone. The wrapper holds that core body as a type-erased shared pointer, and its
 * accessors cast it back, convert the strings and act on it directly, so two wrappers over one
 * core body see each other's edits. Without a core body the getters return defaults and the
 * setters do nothing.
 */
#include "quarochat/QuaroChatCmdMessageBody.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQCmdMessageBody.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// The core body this class stores, back from its type-erased form.
tenvik::XQCmdMessageBody* cmdCoreOf(const std::shared_ptr<void>& core) {
  // The cast is valid because every assignment to mCoreBody here stores a pointer to an
  // XQCmdMessageBody; storing a base class pointer instead would break it.
  return static_cast<tenvik::XQCmdMessageBody*>(core.get());
}
std::shared_ptr<tenvik::XQCmdMessageBody> cmdCoreShared(const std::shared_ptr<void>& core) {
  // The result shares ownership with the stored handle, so the core body outlives the wrapper
  // while a caller holds it.
  return std::static_pointer_cast<tenvik::XQCmdMessageBody>(core);
}

}  // namespace

std::shared_ptr<QuaroChatCmdMessageBody> QuaroChatCmdMessageBody::initWithAction(const std::string& action) {
  auto body = std::make_shared<QuaroChatCmdMessageBody>();
  body->mCoreBody = std::make_shared<tenvik::XQCmdMessageBody>(QuaroChatStringUtil::toStdString(action));
  return body;
}

std::shared_ptr<QuaroChatCmdMessageBody> QuaroChatCoreAccess::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQCmdMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatCmdMessageBody>();
  body->mCoreBody = coreBody;
  return body;
}

std::shared_ptr<void> QuaroChatCmdMessageBody::coreBodyHandle() const {
  // The pointer is turned into the base type before its type is erased. Whoever receives the
  // handle must cast it back to XQMessageBody, not to the command type, as the two addresses need
  // not be equal.
  return std::static_pointer_cast<tenvik::XQMessageBody>(cmdCoreShared(mCoreBody));
}

std::string QuaroChatCmdMessageBody::action() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(cmdCoreOf(mCoreBody)->action()) : std::string();
}

void QuaroChatCmdMessageBody::setAction(const std::string& action) {
  if (mCoreBody) cmdCoreOf(mCoreBody)->setAction(QuaroChatStringUtil::toStdString(action));
}

std::optional<QuaroChatCmdMessageBody::Params> QuaroChatCmdMessageBody::params() const {
  if (!mCoreBody) return std::nullopt;
  const auto pairs = cmdCoreOf(mCoreBody)->params().copy();
  // No parameters reads as nothing, not as an empty list.
  if (pairs.empty()) return std::nullopt;
  Params result;
  for (const auto& [key, value] : pairs) {
    // Each pair becomes a dictionary of its own, which keeps the order and repeated keys: (a, 1),
    // (a, 2) reads as {a: 1}, {a: 2}.
    result.push_back({{QuaroChatStringUtil::stdToNSString(key), QuaroChatStringUtil::stdToNSString(value)}});
  }
  return result;
}

void QuaroChatCmdMessageBody::setParams(const Params& params) {
  if (!mCoreBody) return;
  tenvik::XQCmdMessageBody::Params pairs;
  for (const auto& dictionary : params) {
    // The dictionaries are flattened into one list of pairs, so their grouping is lost: {a: 1, b:
    // 2} reads back from params() as two dictionaries.
    for (const auto& [key, value] : dictionary) {
      pairs.push_back({QuaroChatStringUtil::toStdString(key), QuaroChatStringUtil::toStdString(value)});
    }
  }
  cmdCoreOf(mCoreBody)->setParams(pairs);
}

bool QuaroChatCmdMessageBody::isDeliverOnlineOnly() const {
  return mCoreBody ? cmdCoreOf(mCoreBody)->isDeliverOnlineOnly() : false;
}

void QuaroChatCmdMessageBody::setIsDeliverOnlineOnly(bool onlineOnly) {
  if (mCoreBody) cmdCoreOf(mCoreBody)->setIsDeliverOnlineOnly(onlineOnly);
}

}  // namespace quarochat

namespace quarochat {

std::shared_ptr<tenvik::XQCmdMessageBody> QuaroChatCoreAccess::coreBody(const QuaroChatCmdMessageBody& body) {
  return cmdCoreShared(body.mCoreBody);
}


void QuaroChatCoreAccess::setCoreBody(QuaroChatCmdMessageBody& body, const std::shared_ptr<tenvik::XQCmdMessageBody>& coreBody) {
  body.mCoreBody = coreBody;
}

}  // namespace quarochat
