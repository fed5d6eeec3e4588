/*
 * Builds voice bodies, either empty or for a local recording with its duration, and gives each the
 * codec for its JSON form.
 */
#include "src/message/XQVoiceMessageBody.h"

#include "src/message/XQVoiceMessageBodyPrivate.h"

namespace tenvik {

XQVoiceMessageBody::XQVoiceMessageBody() : XQFileMessageBody(VOICE) {
  mPrivate = std::make_unique<XQVoiceMessageBodyPrivate>(this);
}

XQVoiceMessageBody::XQVoiceMessageBody(const std::string& localPath, int duration)
    : XQFileMessageBody(localPath, VOICE), mDuration(duration) {
  mPrivate = std::make_unique<XQVoiceMessageBodyPrivate>(this);
}

}  // namespace tenvik
