#pragma once
// One getter that the public client installs for the models, guarded for any thread: the models
// ask through it for what only the client knows (the login state, the current user's name).
#include <functional>
#include <mutex>
#include <utility>

namespace quaro {

template <typename T>
class QuaroChatProviderSlot {
 public:
  // Installs |provider|; an empty one removes it.
  void set(std::function<T()> provider) {
    std::lock_guard<std::mutex> lock(mMutex);
    mProvider = std::move(provider);
  }

  // What the installed getter answers (called outside the lock), or |fallback| without one.
  T get(T fallback) const {
    std::function<T()> provider;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      provider = mProvider;
    }
    return provider ? provider() : std::move(fallback);
  }

 private:
  mutable std::mutex mMutex;
  std::function<T()> mProvider;
};

}  // namespace quaro
