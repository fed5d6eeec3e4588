#include "src/message/XQCmdMessageBodyPrivate.h"

#include "src/message/XQCmdMessageBody.h"

namespace tenvik {

// TODO(json): the command body's JSON members.
void XQCmdMessageBodyPrivate::encodeBody(XQJsonWriter& /*writer*/, bool /*local*/) { (void)mBody; }

// TODO(json): the command body's JSON members.
void XQCmdMessageBodyPrivate::decodeBody(std::string /*json*/) {}

}  // namespace tenvik
