#include "api/client/QuaroChatLoginState.h"

#include "api/utils/QuaroChatProviderSlot.h"

namespace quaro {
namespace {

// Never destroyed: a worker thread may still ask for the login state while the process exits.
QuaroChatProviderSlot<bool>& loginStateSlot() {
  static QuaroChatProviderSlot<bool>& slot = *new QuaroChatProviderSlot<bool>;
  return slot;
}

}  // namespace

void QuaroChatLoginState::install(const void* owner, std::function<bool()> provider) {
  loginStateSlot().install(owner, std::move(provider));
}

void QuaroChatLoginState::remove(const void* owner) { loginStateSlot().remove(owner); }

bool QuaroChatLoginState::isLoggedIn() { return loginStateSlot().get(false); }

}  // namespace quaro
