#include "src/message/XQLocationMessageBodyPrivate.h"

#include "src/message/XQLocationMessageBody.h"

namespace tenvik {

// TODO(json): the location body's JSON members.
void XQLocationMessageBodyPrivate::encodeBody(XQJsonWriter& /*writer*/, bool /*local*/) { (void)mBody; }

// TODO(json): the location body's JSON members.
void XQLocationMessageBodyPrivate::decodeBody(std::string /*json*/) {}

}  // namespace tenvik
