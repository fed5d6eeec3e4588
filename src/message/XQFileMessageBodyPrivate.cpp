#include "src/message/XQFileMessageBodyPrivate.h"

#include "src/message/XQFileMessageBody.h"

namespace tenvik {

// TODO(json): the file body's JSON members.
void XQFileMessageBodyPrivate::encodeBody(XQJsonWriter& /*writer*/, bool /*local*/) { (void)mBody; }

// TODO(json): the file body's JSON members.
void XQFileMessageBodyPrivate::decodeBody(std::string /*json*/) {}

}  // namespace tenvik
