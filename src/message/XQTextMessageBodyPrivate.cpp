#include "src/message/XQTextMessageBodyPrivate.h"

#include "src/message/XQTextMessageBody.h"

namespace tenvik {

// TODO(json): the text body's JSON members.
void XQTextMessageBodyPrivate::encodeBody(XQJsonWriter& /*writer*/, bool /*local*/) { (void)mBody; }

// TODO(json): the text body's JSON members.
void XQTextMessageBodyPrivate::decodeBody(std::string /*json*/) {}

}  // namespace tenvik
