#pragma once
// The base of every public manager: the reach of the core client while it exists, the login test,
// and the road of a non-blocking form: its blocking twin runs on the global queue and its
// completion exactly once on the main queue, with an error when the library shut down or the
// manager is gone by the time the work would start.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/platform/QuaroChatGlobalQueue.h"
#include "quarochat/QuaroChatError.h"

namespace tenvik {
class XQChatClient;
}

namespace quaro {

class QuaroChatBaseManager {
 public:
  // Runs the given call with the core client while it exists (holding it alive); false when the
  // library has shut down.
  using WithCore = std::function<bool(const std::function<void(tenvik::XQChatClient&)>&)>;

  // |name| names the manager in its errors ("contact manager").
  QuaroChatBaseManager(std::string name, WithCore withCore, std::function<std::string()> currentUsername)
      : mName(std::move(name)), mWithCore(std::move(withCore)), mCurrentUsername(std::move(currentUsername)) {}
  virtual ~QuaroChatBaseManager() = default;
  QuaroChatBaseManager(const QuaroChatBaseManager&) = delete;
  QuaroChatBaseManager& operator=(const QuaroChatBaseManager&) = delete;

  // Every later call fails with the shut-down error; called by the client at shutdown.
  virtual void close() {
    std::lock_guard<std::mutex> lock(mLock);
    mClosed = true;
  }

  static quarochat::QuaroChatError shutDownError() {
    return quarochat::QuaroChatError(quarochat::QuaroChatErrorCode::GeneralError, "The SDK has shut down.");
  }
  quarochat::QuaroChatError goneError() const {
    return quarochat::QuaroChatError(quarochat::QuaroChatErrorCode::GeneralError, "The " + mName + " is gone.");
  }
  static quarochat::QuaroChatError notLoginError() {
    return quarochat::QuaroChatError(quarochat::QuaroChatErrorCode::UserNotLogin, "User not login");
  }

 protected:
  bool isClosed() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mClosed;
  }

  // |call| with the core client; |whenShutDown| when the library shut down or the manager closed.
  template <typename R>
  R onCore(const std::function<R(tenvik::XQChatClient&)>& call, R whenShutDown) {
    if (isClosed()) return whenShutDown;
    std::optional<R> result;
    mWithCore([&](tenvik::XQChatClient& core) { result.emplace(call(core)); });
    if (!result) return whenShutDown;
    return std::move(*result);
  }

  // |call| with the core client while it exists and the manager is open; nothing otherwise.
  void withOpenCore(const std::function<void(tenvik::XQChatClient&)>& call) {
    if (!isClosed()) mWithCore(call);
  }

  // Logged in: the core says so and the public client has a current user.
  bool isLoggedIn(tenvik::XQChatClient& core) const;
  // The public client's own login test (started and logged in, also while an automatic login is
  // still on its way); false when the manager was given none.
  static bool clientIsLoggedIn(const std::function<bool()>& clientLoggedIn) {
    return clientLoggedIn && clientLoggedIn();
  }
  // Connected: the core client's chat connection is up.
  static bool isConnected(tenvik::XQChatClient& core);
  // The public client's current user name ("" when none).
  std::string currentUsername() const { return mCurrentUsername ? mCurrentUsername() : std::string(); }

  // Runs |blocking| on |queue| (the global queue when null) while |self| lives and hands its
  // result to |completion| (when set) on the main queue, exactly once; the manager-gone error
  // when |self| expired first.
  template <typename R>
  static void runInBackground(std::weak_ptr<QuaroChatBaseManager> self, std::function<R()> blocking,
                              std::function<void(R)> completion, quarochat::QuaroChatError goneError,
                              const std::shared_ptr<QuaroChatDispatchQueue>& queue = nullptr) {
    auto task = [self = std::move(self), blocking = std::move(blocking), completion = std::move(completion),
                 goneError = std::move(goneError)]() mutable {
      std::optional<R> result;
      {
        auto alive = self.lock();
        if (alive) result.emplace(blocking());
      }
      if (!result) result.emplace(std::move(goneError));
      if (!completion) return;
      QuaroChatDispatchQueue::mainQueue()->async(
          [completion = std::move(completion), result = std::move(*result)]() mutable { completion(std::move(result)); });
    };
    if (queue) {
      queue->async(std::move(task));
    } else {
      QuaroChatGlobalQueue::async(std::move(task));
    }
  }

  // The queue of a delegate that asked for |executor| (the main queue when empty).
  static std::shared_ptr<QuaroChatDispatchQueue> delegateQueue(std::function<void(std::function<void()>)> executor) {
    if (!executor) return QuaroChatDispatchQueue::mainQueue();
    return std::make_shared<QuaroChatDispatchQueue>("com.quarochat.delegate", std::move(executor));
  }

  const std::string mName;

 private:
  WithCore mWithCore;
  std::function<std::string()> mCurrentUsername;
  mutable std::mutex mLock;
  bool mClosed = false;
};

}  // namespace quaro
