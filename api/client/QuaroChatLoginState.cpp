#include "api/client/QuaroChatLoginState.h"

#include "api/utils/QuaroChatProviderSlot.h"

namespace quaro {
namespace {

QuaroChatProviderSlot<bool>& loginStateSlot() {
  static QuaroChatProviderSlot<bool> slot;
  return slot;
}

}  // namespace

void QuaroChatLoginState::setProvider(std::function<bool()> provider) { loginStateSlot().set(std::move(provider)); }

bool QuaroChatLoginState::isLoggedIn() { return loginStateSlot().get(false); }

}  // namespace quaro
