/*
 * Backs a voice message with a core body in type-erased form, to which the duration calls forward;
 * without a core the duration reads 0 and setting it does nothing. Bodies come from a local path,
 * from bytes that are first written to a file, or from an existing core. The base class and
 * mCoreBody each hold the core and must name the same object.
 */
#include "quarochat/QuaroChatVoiceMessageBody.h"

#include "api/client/QuaroChatCoreAccess.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/message/XQVoiceMessageBody.h"

namespace quarochat {

// The library helpers this file uses.
using quaro::QuaroChatStringUtil;

namespace {

// The core body this class stores, back from its type-erased form.
tenvik::XQVoiceMessageBody* voiceCoreOf(const std::shared_ptr<void>& core) {
  // Valid only while mCoreBody was stored as this exact type; static_cast does not check.
  return static_cast<tenvik::XQVoiceMessageBody*>(core.get());
}

}  // namespace

std::shared_ptr<QuaroChatVoiceMessageBody> QuaroChatVoiceMessageBody::initWithLocalPath(
    const std::string& localPath, const std::string& displayName) {
  auto body = std::make_shared<QuaroChatVoiceMessageBody>();
  auto core = std::make_shared<tenvik::XQVoiceMessageBody>(QuaroChatStringUtil::toStdString(localPath), 0);
  // Shares |core| with the base class before the move below empties it.
  body->setFileCoreHandle(std::static_pointer_cast<tenvik::XQFileMessageBody>(core));
  body->mCoreBody = std::move(core);
  body->setDisplayName(displayName);
  return body;
}

std::shared_ptr<QuaroChatVoiceMessageBody> QuaroChatVoiceMessageBody::initWithData(
    const std::string& data, const std::string& displayName) {
  return initWithLocalPath(writeToDataBuffer(data, displayName), displayName);
}

std::shared_ptr<QuaroChatVoiceMessageBody> QuaroChatCoreAccess::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQVoiceMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatVoiceMessageBody>();
  // A null core still gives a body, one whose duration reads 0.
  if (coreBody) {
    body->wrapCoreBody(std::static_pointer_cast<tenvik::XQFileMessageBody>(coreBody));
    body->mCoreBody = coreBody;
  }
  return body;
}

int32_t QuaroChatVoiceMessageBody::duration() const { return mCoreBody ? voiceCoreOf(mCoreBody)->duration() : 0; }

void QuaroChatVoiceMessageBody::setDuration(int32_t duration) {
  if (mCoreBody) voiceCoreOf(mCoreBody)->setDuration(duration);
}

}  // namespace quarochat

namespace quarochat {

std::shared_ptr<tenvik::XQVoiceMessageBody> QuaroChatCoreAccess::coreBody(const QuaroChatVoiceMessageBody& body) {
  return std::static_pointer_cast<tenvik::XQVoiceMessageBody>(body.mCoreBody);
}


void QuaroChatCoreAccess::setCoreBody(QuaroChatVoiceMessageBody& body, const std::shared_ptr<tenvik::XQVoiceMessageBody>& coreBody) {
  // The base class handle and mCoreBody are replaced as a pair, so file calls and duration calls
  // reach one core.
  body.setFileCoreHandle(std::static_pointer_cast<tenvik::XQFileMessageBody>(coreBody));
  body.mCoreBody = coreBody;
}

}  // namespace quarochat
