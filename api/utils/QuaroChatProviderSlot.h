#pragma once
// The getters that the running public clients install for the models, guarded for any thread:
// the models ask through them for what only a client knows (the login state, the current user's
// name). Each client installs its getter under its own key when it starts and removes it when it
// shuts down; the getter installed last and still in place is the one asked.
#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quaro {

template <typename T>
class QuaroChatProviderSlot {
 public:
  using Provider = std::function<T()>;

  // Installs |provider| as the getter of |owner|, replacing the one it had and becoming the
  // newest; an empty |provider| removes the owner's getter.
  void install(const void* owner, Provider provider) {
    std::lock_guard<std::mutex> lock(mMutex);
    eraseLocked(owner);
    if (provider) mProviders.emplace_back(owner, std::move(provider));
  }

  // Removes the getter of |owner|; the one installed before it answers again.
  void remove(const void* owner) {
    std::lock_guard<std::mutex> lock(mMutex);
    eraseLocked(owner);
  }

  // What the newest getter answers (called outside the lock, so it may take locks of its own),
  // or |fallback| without one.
  T get(T fallback) const {
    Provider provider;
    {
      std::lock_guard<std::mutex> lock(mMutex);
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

  mutable std::mutex mMutex;
  std::vector<std::pair<const void*, Provider>> mProviders;
};

}  // namespace quaro
