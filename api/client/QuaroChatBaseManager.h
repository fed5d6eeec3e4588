#pragma once
// The base of the public managers: the core client a manager works through (not owned; it
// outlives the manager) and the login and connection tests its operations start with.
#include <functional>
#include <string>

namespace tenvik {
class XQChatClient;
}

namespace quaro {

class QuaroChatBaseManager {
 public:
  // A manager over |client| (may be null before start-up); |currentUsername| answers the public
  // client's current user.
  QuaroChatBaseManager(tenvik::XQChatClient* client, std::function<std::string()> currentUsername);
  virtual ~QuaroChatBaseManager() = default;
  QuaroChatBaseManager(const QuaroChatBaseManager&) = delete;
  QuaroChatBaseManager& operator=(const QuaroChatBaseManager&) = delete;

  // Logged in: the core says so and the public client has a current user. The second test
  // matters while an automatic login whose core call failed is being undone.
  bool isLoggedIn() const;
  // The core's connection is up.
  bool isConnected() const;

 protected:
  tenvik::XQChatClient* const client_;

 private:
  std::function<std::string()> mCurrentUsername;
};

}  // namespace quaro
