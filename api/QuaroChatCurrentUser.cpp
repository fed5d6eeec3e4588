/*
 * Keeps one process-wide registry of user-name providers, each installed and removed under an
 * owner pointer, and answers currentUsername by asking it.
 */
#include "api/QuaroChatCurrentUser.h"

#include "api/QuaroChatProviderRegistry.h"

namespace quaro {
namespace {

QuaroChatProviderRegistry<std::string>& currentUserRegistry() {
  // Built on first call, so install works even during another file's static initialization.
  static QuaroChatProviderRegistry<std::string> registry;
  return registry;
}

}  // namespace

void QuaroChatCurrentUser::install(const void* owner, std::function<std::string()> provider) {
  currentUserRegistry().install(owner, std::move(provider));
}

void QuaroChatCurrentUser::remove(const void* owner) { currentUserRegistry().remove(owner); }

std::string QuaroChatCurrentUser::currentUsername() { return currentUserRegistry().ask(std::string()); }

}  // namespace quaro
