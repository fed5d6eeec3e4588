/*
 * Answers whether a user is logged in by asking providers that other code installs and removes
 * under an owner pointer, all through one registry.
 */
#include "api/QuaroChatLoginState.h"

#include "api/QuaroChatProviderRegistry.h"

namespace quaro {
namespace {

// Built on first use, so it is ready even for a call made during static initialization.
QuaroChatProviderRegistry<bool>& loginStateRegistry() {
  static QuaroChatProviderRegistry<bool> registry;
  return registry;
}

}  // namespace

void QuaroChatLoginState::install(const void* owner, std::function<bool()> provider) {
  loginStateRegistry().install(owner, std::move(provider));
}

void QuaroChatLoginState::remove(const void* owner) { loginStateRegistry().remove(owner); }

bool QuaroChatLoginState::isLoggedIn() { return loginStateRegistry().ask(false); }

}  // namespace quaro
