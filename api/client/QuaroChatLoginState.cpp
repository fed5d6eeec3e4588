#include "api/client/QuaroChatLoginState.h"

#include "api/utils/QuaroChatProviderSlot.h"

namespace quaro {
namespace {

QuaroChatProviderSlot<bool>& loginStateSlot() {
  static QuaroChatProviderSlot<bool> slot;
  return slot;
}

}  // namespace

void QuaroChatLoginState::install(const void* owner, std::function<bool()> provider) {
  loginStateSlot().install(owner, std::move(provider));
}

void QuaroChatLoginState::remove(const void* owner) { loginStateSlot().remove(owner); }

bool QuaroChatLoginState::isLoggedIn() { return loginStateSlot().get(false); }

}  // namespace quaro
