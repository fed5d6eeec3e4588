#include "src/message/XQImageMessageBodyPrivate.h"

#include "src/message/XQImageMessageBody.h"

namespace tenvik {

// TODO(json): the image body's JSON members.
void XQImageMessageBodyPrivate::encodeBody(XQJsonWriter& /*writer*/, bool /*local*/) { (void)mBody; }

// TODO(json): the image body's JSON members.
void XQImageMessageBodyPrivate::decodeBody(std::string /*json*/) {}

}  // namespace tenvik
