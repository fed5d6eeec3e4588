/*
 * Requires both a logged-in core and a non-empty user name; an unset name callback gives false.
 */
#include "api/client/QuaroChatAccountManagerBase.h"

#include "src/client/XQChatClient.h"

namespace quaro {

bool QuaroChatAccountManagerBase::isLoggedIn(tenvik::XQChatClient& core) const {
  return core.isLoggedIn() && mCurrentUsername && !mCurrentUsername().empty();
}

}  // namespace quaro
