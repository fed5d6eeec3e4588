#include "api/QuaroChatCurrentUser.h"

#include <mutex>

namespace quaro {

namespace {

std::mutex& providerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<std::string()>& providerSlot() {
  static std::function<std::string()> provider;
  return provider;
}

}  // namespace

void QuaroChatCurrentUser::setProvider(std::function<std::string()> provider) {
  std::lock_guard<std::mutex> lock(providerMutex());
  providerSlot() = std::move(provider);
}

std::string QuaroChatCurrentUser::currentUsername() {
  std::function<std::string()> provider;
  {
    std::lock_guard<std::mutex> lock(providerMutex());
    provider = providerSlot();
  }
  return provider ? provider() : std::string();
}

}  // namespace quaro
