#pragma once
// Where the models find whether the running client is logged in (the client's isLoggedIn: the
// SDK is initialised and its logged-in flag is set). Each client installs its getter when it
// starts and removes it when it shuts down; the client started last answers. Conversations and
// the statistics manager ask it. Without a getter nobody is logged in.
#include <functional>

namespace quaro {

class QuaroChatLoginState {
 public:
  QuaroChatLoginState() = delete;

  // Installs |provider| as the source of the login state for the client |owner|; an empty one
  // removes it.
  static void install(const void* owner, std::function<bool()> provider);
  // Removes the source of the client |owner|.
  static void remove(const void* owner);
  // Installs |provider| under no client (what a test sets); an empty one removes it.
  static void setProvider(std::function<bool()> provider) { install(nullptr, std::move(provider)); }
  // Whether the running client is logged in; false without a provider.
  static bool isLoggedIn();
};

}  // namespace quaro
