#pragma once
// The registry behind the models' process-wide questions (who the current user is, whether a
// user is logged in): each running client installs its answer under its own key when it starts
// and removes it when it shuts down; the answer installed last and still in place is the one
// asked. QuaroChatCurrentUser and QuaroChatLoginState keep one each.
#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quaro {

template <typename T>
class QuaroChatProviderRegistry {
 public:
  using Provider = std::function<T()>;

  // Installs |provider| as the answer of |owner|, replacing the one it had and becoming the
  // newest; an empty |provider| removes the owner's answer.
  void install(const void* owner, Provider provider) {
    std::lock_guard<std::mutex> lock(mLock);
    eraseLocked(owner);
    if (provider) mProviders.emplace_back(owner, std::move(provider));
  }

  // Removes the answer of |owner|; the one installed before it answers again.
  void remove(const void* owner) {
    std::lock_guard<std::mutex> lock(mLock);
    eraseLocked(owner);
  }

  // The newest answer, or |fallback| when no provider is installed. The provider runs outside
  // the registry's lock, so it may take locks of its own.
  T ask(T fallback) const {
    Provider provider;
    {
      std::lock_guard<std::mutex> lock(mLock);
      if (mProviders.empty()) return fallback;
      provider = mProviders.back().second;
    }
    return provider();
  }

 private:
  void eraseLocked(const void* owner) {
    mProviders.erase(std::remove_if(mProviders.begin(), mProviders.end(),
                                    [owner](const auto& entry) { return entry.first == owner; }),
                     mProviders.end());
  }

  mutable std::mutex mLock;
  std::vector<std::pair<const void*, Provider>> mProviders;
};

}  // namespace quaro
