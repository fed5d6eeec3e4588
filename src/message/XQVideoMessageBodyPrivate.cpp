#include "src/message/XQVideoMessageBodyPrivate.h"

#include "src/message/XQVideoMessageBody.h"

namespace tenvik {

// TODO(json): the video body's JSON members.
void XQVideoMessageBodyPrivate::encodeBody(XQJsonWriter& /*writer*/, bool /*local*/) { (void)mBody; }

// TODO(json): the video body's JSON members.
void XQVideoMessageBodyPrivate::decodeBody(std::string /*json*/) {}

}  // namespace tenvik
