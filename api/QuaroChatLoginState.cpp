#include "api/QuaroChatLoginState.h"

#include <mutex>

namespace quaro {
namespace {

std::mutex& providerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<bool()>& providerSlot() {
  static std::function<bool()> provider;
  return provider;
}

}  // namespace

void QuaroChatLoginState::setProvider(std::function<bool()> provider) {
  std::lock_guard<std::mutex> lock(providerMutex());
  providerSlot() = std::move(provider);
}

bool QuaroChatLoginState::isLoggedIn() {
  std::function<bool()> provider;
  {
    std::lock_guard<std::mutex> lock(providerMutex());
    provider = providerSlot();
  }
  return provider ? provider() : false;
}

}  // namespace quaro
