#include "api/client/QuaroChatBaseManager.h"

#include "src/client/XQChatClient.h"

namespace quaro {

QuaroChatBaseManager::QuaroChatBaseManager(tenvik::XQChatClient* client, std::function<std::string()> currentUsername)
    : client_(client), mCurrentUsername(std::move(currentUsername)) {}

bool QuaroChatBaseManager::isLoggedIn() const {
  return client_ != nullptr && client_->isLoggedIn() && mCurrentUsername && !mCurrentUsername().empty();
}

bool QuaroChatBaseManager::isConnected() const { return client_ != nullptr && client_->isConnected(); }

}  // namespace quaro
