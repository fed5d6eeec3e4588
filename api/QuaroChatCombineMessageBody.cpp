#include "api/QuaroChatCombineMessageBody.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQCombineMessageBody.h"

namespace quaro {

std::shared_ptr<QuaroChatCombineMessageBody> QuaroChatCombineMessageBody::initWithTitle(
    const std::string& title, const std::string& summary, const std::string& compatibleText,
    const std::vector<std::string>& messageIdList) {
  auto body = std::make_shared<QuaroChatCombineMessageBody>();
  auto core = std::make_shared<tenvik::XQCombineMessageBody>();
  core->setTitle(QuaroChatStringUtil::toStdString(title));
  core->setSummary(QuaroChatStringUtil::toStdString(summary));
  core->setCompatibleText(QuaroChatStringUtil::toStdString(compatibleText));
  body->setCoreBody(std::move(core));
  body->setMessageIdList(messageIdList);
  return body;
}

std::shared_ptr<QuaroChatCombineMessageBody> QuaroChatCombineMessageBody::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQCombineMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatCombineMessageBody>();
  if (coreBody) {
    body->wrapCoreBody(coreBody);
    body->mCoreBody = coreBody;
  }
  return body;
}

void QuaroChatCombineMessageBody::setCoreBody(std::shared_ptr<tenvik::XQCombineMessageBody> coreBody) {
  setFileCoreBody(coreBody);
  mCoreBody = std::move(coreBody);
}

std::string QuaroChatCombineMessageBody::title() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->title()) : std::string();
}

void QuaroChatCombineMessageBody::setTitle(const std::string& title) {
  if (mCoreBody) mCoreBody->setTitle(QuaroChatStringUtil::toStdString(title));
}

std::string QuaroChatCombineMessageBody::summary() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->summary()) : std::string();
}

void QuaroChatCombineMessageBody::setSummary(const std::string& summary) {
  if (mCoreBody) mCoreBody->setSummary(QuaroChatStringUtil::toStdString(summary));
}

std::string QuaroChatCombineMessageBody::compatibleText() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(mCoreBody->compatibleText()) : std::string();
}

void QuaroChatCombineMessageBody::setCompatibleText(const std::string& text) {
  if (mCoreBody) mCoreBody->setCompatibleText(QuaroChatStringUtil::toStdString(text));
}

std::vector<std::string> QuaroChatCombineMessageBody::messageIdList() const {
  std::vector<std::string> ids;
  if (!mCoreBody) return ids;
  for (const std::string& id : mCoreBody->messageList()) {
    if (!id.empty()) ids.push_back(QuaroChatStringUtil::stdToNSString(id));
  }
  return ids;
}

void QuaroChatCombineMessageBody::setMessageIdList(const std::vector<std::string>& ids) {
  if (!mCoreBody) return;
  std::vector<std::string> kept;
  for (const std::string& id : ids) {
    if (!id.empty()) kept.push_back(QuaroChatStringUtil::toStdString(id));
  }
  mCoreBody->setMessageList(kept);
}

}  // namespace quaro
