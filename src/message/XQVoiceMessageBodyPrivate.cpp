#include "src/message/XQVoiceMessageBodyPrivate.h"

#include "src/message/XQVoiceMessageBody.h"

namespace tenvik {

// TODO(json): the voice body's JSON members.
void XQVoiceMessageBodyPrivate::encodeBody(XQJsonWriter& /*writer*/, bool /*local*/) { (void)mBody; }

// TODO(json): the voice body's JSON members.
void XQVoiceMessageBodyPrivate::decodeBody(std::string /*json*/) {}

}  // namespace tenvik
