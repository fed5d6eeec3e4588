#pragma once
// Where the models find the current user's name (the shared client's currentUsername): the
// public client installs its getter when it starts. Messages made for sending and reaction
// notifications ask it; without a getter the name is empty.
#include <functional>
#include <string>

namespace quaro {

class QuaroChatCurrentUser {
 public:
  QuaroChatCurrentUser() = delete;

  // Installs |provider| as the source of the current user's name; an empty one removes it.
  static void setProvider(std::function<std::string()> provider);
  // The current user's name, "" without a provider or a logged-in user.
  static std::string currentUsername();
};

}  // namespace quaro
