/*
 * Sets up a command body together with the JSON codec that points back to it.
 */
#include "src/message/XQCmdMessageBody.h"

#include "src/message/XQCmdMessageBodyPrivate.h"

namespace tenvik {

XQCmdMessageBody::XQCmdMessageBody(const std::string& action) : XQMessageBody(COMMAND), mAction(action) {
  mPrivate = std::make_unique<XQCmdMessageBodyPrivate>(this);
}

}  // namespace tenvik
