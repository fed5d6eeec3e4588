/*
 * Answers the managers' login and connection checks from the core client passed in.
 */
#include "api/client/QuaroChatBaseManager.h"

#include "src/client/XQChatClient.h"

namespace quaro {

bool QuaroChatBaseManager::isLoggedIn(tenvik::XQChatClient& core) const {
  // An unset name callback counts as logged out, not as an error.
  return core.isLoggedIn() && mCurrentUsername && !mCurrentUsername().empty();
}

bool QuaroChatBaseManager::isConnected(tenvik::XQChatClient& core) { return core.isConnected(); }

}  // namespace quaro
