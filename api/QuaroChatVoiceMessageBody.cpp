/*
 * Builds the public voice body over a core voice body and passes the duration through to it. The
 * core object is held twice, by mCoreBody and by the file part of the body, so creating and
 * adopting a core body both set the two together.
 */
#include "api/QuaroChatVoiceMessageBody.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQVoiceMessageBody.h"

namespace quaro {

std::shared_ptr<QuaroChatVoiceMessageBody> QuaroChatVoiceMessageBody::initWithLocalPath(
    const std::string& localPath, const std::string& displayName) {
  auto body = std::make_shared<QuaroChatVoiceMessageBody>();
  body->setCoreBody(
      std::make_shared<tenvik::XQVoiceMessageBody>(QuaroChatStringUtil::toStdString(localPath), 0));
  body->setDisplayName(displayName);
  return body;
}

std::shared_ptr<QuaroChatVoiceMessageBody> QuaroChatVoiceMessageBody::initWithData(
    const std::string& data, const std::string& displayName) {
  // What writeToDataBuffer returns serves as the local path, so both forms build the body the same
  // way.
  return initWithLocalPath(writeToDataBuffer(data, displayName), displayName);
}

std::shared_ptr<QuaroChatVoiceMessageBody> QuaroChatVoiceMessageBody::initWithCoreBodyPtr(
    const std::shared_ptr<tenvik::XQVoiceMessageBody>& coreBody) {
  auto body = std::make_shared<QuaroChatVoiceMessageBody>();
  // With a null core the body stays empty: duration() reads 0 and setDuration() does nothing.
  if (coreBody) {
    body->wrapCoreBody(coreBody);
    body->mCoreBody = coreBody;
  }
  return body;
}

void QuaroChatVoiceMessageBody::setCoreBody(std::shared_ptr<tenvik::XQVoiceMessageBody> coreBody) {
  // Must come before the move below, which empties the parameter.
  setFileCoreBody(coreBody);
  mCoreBody = std::move(coreBody);
}

int32_t QuaroChatVoiceMessageBody::duration() const { return mCoreBody ? mCoreBody->duration() : 0; }

void QuaroChatVoiceMessageBody::setDuration(int32_t duration) {
  if (mCoreBody) mCoreBody->setDuration(duration);
}

}  // namespace quaro
