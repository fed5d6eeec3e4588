#include "api/client/QuaroChatCurrentUser.h"

#include "api/utils/QuaroChatProviderSlot.h"

namespace quaro {
namespace {

// Never destroyed: a worker thread may still ask for the current user while the process exits.
QuaroChatProviderSlot<std::string>& currentUserSlot() {
  static QuaroChatProviderSlot<std::string>& slot = *new QuaroChatProviderSlot<std::string>;
  return slot;
}

}  // namespace

void QuaroChatCurrentUser::install(const void* owner, std::function<std::string()> provider) {
  currentUserSlot().install(owner, std::move(provider));
}

void QuaroChatCurrentUser::remove(const void* owner) { currentUserSlot().remove(owner); }

std::string QuaroChatCurrentUser::currentUsername() { return currentUserSlot().get(std::string()); }

}  // namespace quaro
