#include "api/QuaroChatCmdMessageBody.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQCmdMessageBody.h"

namespace quaro {

std::shared_ptr<QuaroChatCmdMessageBody> QuaroChatCmdMessageBody::initWithAction(const std::string& action) {
  auto body = std::make_shared<QuaroChatCmdMessageBody>();
  body->mCoreBody = std::make_shared<tenvik::XQCmdMessageBody>(QuaroChatStringUtil::toStdString(action));
  return body;
}

std::shared_ptr<QuaroChatCmdMessageBody> QuaroChatCmdMessageBody::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQCmdMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatCmdMessageBody>();
  body->mCoreBody = coreBody;
  return body;
}

std::shared_ptr<tenvik::XQMessageBody> QuaroChatCmdMessageBody::getCoreBody() const { return mCoreBody; }

std::string QuaroChatCmdMessageBody::action() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->action()) : std::string();
}

void QuaroChatCmdMessageBody::setAction(const std::string& action) {
  if (mCoreBody) mCoreBody->setAction(QuaroChatStringUtil::toStdString(action));
}

QuaroChatCmdMessageBody::Params QuaroChatCmdMessageBody::params() const {
  Params result;
  if (!mCoreBody) return result;
  for (const auto& [key, value] : mCoreBody->params().copy()) {
    result.push_back({{QuaroChatStringUtil::stdToNSString(key), QuaroChatStringUtil::stdToNSString(value)}});
  }
  return result;
}

void QuaroChatCmdMessageBody::setParams(const Params& params) {
  if (!mCoreBody) return;
  tenvik::XQCmdMessageBody::Params pairs;
  for (const auto& dictionary : params) {
    for (const auto& [key, value] : dictionary) {
      pairs.push_back({QuaroChatStringUtil::toStdString(key), QuaroChatStringUtil::toStdString(value)});
    }
  }
  mCoreBody->setParams(pairs);
}

bool QuaroChatCmdMessageBody::isDeliverOnlineOnly() const {
  return mCoreBody ? mCoreBody->isDeliverOnlineOnly() : false;
}

void QuaroChatCmdMessageBody::setIsDeliverOnlineOnly(bool onlineOnly) {
  if (mCoreBody) mCoreBody->setIsDeliverOnlineOnly(onlineOnly);
}

}  // namespace quaro
