#pragma once
// Where the models find whether the shared client is logged in (the client's isLoggedIn: the SDK
// is initialised and its logged-in flag is set). The public client installs its getter when it
// starts; conversations and the statistics manager ask it. Without a getter nobody is logged in.
#include <functional>

namespace quaro {

class QuaroChatLoginState {
 public:
  QuaroChatLoginState() = delete;

  // Installs |provider| as the source of the login state; an empty one removes it.
  static void setProvider(std::function<bool()> provider);
  // Whether the shared client is logged in; false without a provider.
  static bool isLoggedIn();
};

}  // namespace quaro
