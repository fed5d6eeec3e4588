#include "api/client/QuaroChatCurrentUser.h"

#include "api/utils/QuaroChatProviderSlot.h"

namespace quaro {
namespace {

QuaroChatProviderSlot<std::string>& currentUserSlot() {
  static QuaroChatProviderSlot<std::string> slot;
  return slot;
}

}  // namespace

void QuaroChatCurrentUser::setProvider(std::function<std::string()> provider) {
  currentUserSlot().set(std::move(provider));
}

std::string QuaroChatCurrentUser::currentUsername() { return currentUserSlot().get(std::string()); }

}  // namespace quaro
