#pragma once
// Where the models find the current user's name (the running client's currentUsername): each
// client installs its getter when it starts and removes it when it shuts down; the client started
// last answers. Messages made for sending without a sender ask it; without a getter, or while
// nobody is logged in, the name is empty.
#include <functional>
#include <string>

namespace quaro {

class QuaroChatCurrentUser {
 public:
  QuaroChatCurrentUser() = delete;

  // Installs |provider| as the source of the current user's name for the client |owner|; an
  // empty one removes it.
  static void install(const void* owner, std::function<std::string()> provider);
  // Removes the source of the client |owner|.
  static void remove(const void* owner);
  // Installs |provider| under no client (what a test sets); an empty one removes it.
  static void setProvider(std::function<std::string()> provider) { install(nullptr, std::move(provider)); }
  // The current user's name, "" without a provider or a logged-in user.
  static std::string currentUsername();
};

}  // namespace quaro
