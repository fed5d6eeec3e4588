#include "src/message/XQCombineMessageBodyPrivate.h"

#include "src/message/XQCombineMessageBody.h"

namespace tenvik {

// TODO(json): the combined-messages body's JSON members.
void XQCombineMessageBodyPrivate::encodeBody(XQJsonWriter& /*writer*/, bool /*local*/) { (void)mBody; }

// TODO(json): the combined-messages body's JSON members.
void XQCombineMessageBodyPrivate::decodeBody(std::string /*json*/) {}

}  // namespace tenvik
