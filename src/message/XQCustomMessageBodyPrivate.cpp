#include "src/message/XQCustomMessageBodyPrivate.h"

#include "src/message/XQCustomMessageBody.h"

namespace tenvik {

// TODO(json): the custom body's JSON members.
void XQCustomMessageBodyPrivate::encodeBody(XQJsonWriter& /*writer*/, bool /*local*/) { (void)mBody; }

// TODO(json): the custom body's JSON members.
void XQCustomMessageBodyPrivate::decodeBody(std::string /*json*/) {}

}  // namespace tenvik
