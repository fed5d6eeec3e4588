/*
 * Gives the host a combined message body: a title, a summary, a compatible text and the ids of the
 * messages it combines. All of these are kept in one core body, which is also a file message body.
 * The wrapper therefore holds two handles to the same object, the file handle of its base part and
 * the type-erased mCoreBody that the accessors here use. Every path that sets a core body sets
 * both.
 */
#include "quarochat/QuaroChatCombineMessageBody.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQCombineMessageBody.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// The core body this class stores, back from its type-erased form.
tenvik::XQCombineMessageBody* combineCoreOf(const std::shared_ptr<void>& core) {
  // Valid only while mCoreBody is assigned from XQCombineMessageBody pointers, as it is
  // throughout; a pointer to the file base stored there could have another address.
  return static_cast<tenvik::XQCombineMessageBody*>(core.get());
}

}  // namespace

std::shared_ptr<QuaroChatCombineMessageBody> QuaroChatCombineMessageBody::initWithTitle(
    const std::string& title, const std::string& summary, const std::string& compatibleText,
    const std::vector<std::string>& messageIdList) {
  auto body = std::make_shared<QuaroChatCombineMessageBody>();
  auto core = std::make_shared<tenvik::XQCombineMessageBody>();
  core->setTitle(QuaroChatStringUtil::toStdString(title));
  core->setSummary(QuaroChatStringUtil::toStdString(summary));
  core->setCompatibleText(QuaroChatStringUtil::toStdString(compatibleText));
  // The file part gets the address of the XQFileMessageBody base, and takes its share of the
  // object before the move below empties the local pointer.
  body->setFileCoreHandle(std::static_pointer_cast<tenvik::XQFileMessageBody>(core));
  body->mCoreBody = std::move(core);
  // Has to follow the assignment of mCoreBody: setMessageIdList returns at once without a core
  // body, and the ids would be lost.
  body->setMessageIdList(messageIdList);
  return body;
}

std::shared_ptr<QuaroChatCombineMessageBody> QuaroChatCoreAccess::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQCombineMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatCombineMessageBody>();
  // For a null core neither handle is set, so the texts read empty and the setters have no effect.
  if (coreBody) {
    body->wrapCoreBody(std::static_pointer_cast<tenvik::XQFileMessageBody>(coreBody));
    body->mCoreBody = coreBody;
  }
  return body;
}

std::string QuaroChatCombineMessageBody::title() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(combineCoreOf(mCoreBody)->title()) : std::string();
}

void QuaroChatCombineMessageBody::setTitle(const std::string& title) {
  if (mCoreBody) combineCoreOf(mCoreBody)->setTitle(QuaroChatStringUtil::toStdString(title));
}

std::string QuaroChatCombineMessageBody::summary() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(combineCoreOf(mCoreBody)->summary()) : std::string();
}

void QuaroChatCombineMessageBody::setSummary(const std::string& summary) {
  if (mCoreBody) combineCoreOf(mCoreBody)->setSummary(QuaroChatStringUtil::toStdString(summary));
}

std::string QuaroChatCombineMessageBody::compatibleText() const {
  return mCoreBody ? QuaroChatStringUtil::stdToNSString(combineCoreOf(mCoreBody)->compatibleText()) : std::string();
}

void QuaroChatCombineMessageBody::setCompatibleText(const std::string& text) {
  if (mCoreBody) combineCoreOf(mCoreBody)->setCompatibleText(QuaroChatStringUtil::toStdString(text));
}

std::vector<std::string> QuaroChatCombineMessageBody::messageIdList() const {
  std::vector<std::string> ids;
  if (!mCoreBody) return ids;
  for (const std::string& id : combineCoreOf(mCoreBody)->messageList()) {
    // Empty ids are skipped on reading too, because a core body adopted through
    // initWithCoreBodyPtr has not been through the filter in setMessageIdList.
    if (!id.empty()) ids.push_back(QuaroChatStringUtil::stdToNSString(id));
  }
  return ids;
}

void QuaroChatCombineMessageBody::setMessageIdList(const std::vector<std::string>& ids) {
  if (!mCoreBody) return;
  std::vector<std::string> kept;
  for (const std::string& id : ids) {
    // The ids m1, "", m2 are stored as m1, m2. A list with nothing left is still passed on, as an
    // empty list.
    if (!id.empty()) kept.push_back(QuaroChatStringUtil::toStdString(id));
  }
  combineCoreOf(mCoreBody)->setMessageList(kept);
}

}  // namespace quarochat

namespace quarochat {

std::shared_ptr<tenvik::XQCombineMessageBody> QuaroChatCoreAccess::coreBody(const QuaroChatCombineMessageBody& body) {
  return std::static_pointer_cast<tenvik::XQCombineMessageBody>(body.mCoreBody);
}


void QuaroChatCoreAccess::setCoreBody(QuaroChatCombineMessageBody& body, const std::shared_ptr<tenvik::XQCombineMessageBody>& coreBody) {
  // Both handles change together; otherwise the file properties and the title or ids would come
  // from different core bodies.
  body.setFileCoreHandle(std::static_pointer_cast<tenvik::XQFileMessageBody>(coreBody));
  body.mCoreBody = coreBody;
}

}  // namespace quarochat
