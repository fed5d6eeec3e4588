/*
 * Translates the operation text and the sender of a core thread record into public values on each
 * call.
 */
#include "api/QuaroChatThreadEvent.h"

#include "api/QuaroChatStringUtil.h"
#include "src/message/XQThreadEvent.h"

namespace quaro {

QuaroChatThreadOperation QuaroChatThreadEvent::type() const {
  if (!mImpl) return QuaroChatThreadOperationNone;
  const std::string& operation = mImpl->threadOperation();
  // Whole texts are compared, case included, so "update_msg" does not match "update", and "Create"
  // ends as None.
  if (operation == "create") return QuaroChatThreadOperationCreate;
  if (operation == "update") return QuaroChatThreadOperationUpdate;
  if (operation == "delete") return QuaroChatThreadOperationDelete;
  if (operation == "update_msg") return QuaroChatThreadOperationUpdateMsg;
  return QuaroChatThreadOperationNone;
}

std::string QuaroChatThreadEvent::from() const {
  return mImpl ? QuaroChatStringUtil::stdToNSString(mImpl->fromId()) : std::string();
}

}  // namespace quaro
