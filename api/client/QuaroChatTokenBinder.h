#pragma once
// Binds the host's push tokens (the device token and the optional push-kit token) to the logged-in
// user through the core push manager, each with the certificate name of the options. A token is
// an opaque string the host hands in (raw token bytes are shown as lower-case hex). The device
// token is kept in the secure store once bound and re-bound at every login; a changed token is
// bound at once. A failed binding is tried again after a random delay that grows with each
// failure (1 to 6 s, then 6 to 60 s, then 60 to 600 s) and starts again from the shortest after a
// success or a new token. Logging out with unbinding sends the empty device token and unbinds
// the push-kit token.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/platform/QuaroChatDispatchQueue.h"
#include "quarochat/QuaroChatError.h"

namespace tenvik {
class XQChatClient;
}

namespace quaro {

class QuaroChatTokenBinder : public std::enable_shared_from_this<QuaroChatTokenBinder> {
 public:
  enum class Kind { DeviceToken, PushKitToken };

  struct Environment {
    // Runs the call with the core client while it exists; false when the library shut down.
    std::function<bool(const std::function<void(tenvik::XQChatClient&)>&)> withCore;
    std::function<bool()> isInitialized;
    std::function<std::string()> currentUsername;
    std::function<std::string()> apnsCertName;
    std::function<std::string()> pushKitCertName;
    // The client's work folder, whose key store keeps the tokens bound last.
    std::string workFolder;
  };

  explicit QuaroChatTokenBinder(Environment environment);
  ~QuaroChatTokenBinder();
  QuaroChatTokenBinder(const QuaroChatTokenBinder&) = delete;
  QuaroChatTokenBinder& operator=(const QuaroChatTokenBinder&) = delete;

  // The text form of raw token bytes: the first 32 bytes in lower-case hex, two digits a byte
  // (a shorter token gives all it has).
  static std::string tokenText(const std::vector<uint8_t>& bytes);
  // The text form of a token given as text: without its "<", ">" and spaces.
  static std::string tokenText(const std::string& text);

  // The host hands over its device token: bound at once when it changed, else nothing is sent.
  std::optional<quarochat::QuaroChatError> bindDeviceToken(const std::string& token);
  // The host hands over its push-kit token: stored and bound when not bound yet.
  std::optional<quarochat::QuaroChatError> bindPushKitToken(const std::string& token);
  std::optional<quarochat::QuaroChatError> unBindPushKitToken();
  // The binding generation now: a logout moves it on, and a background binding of an older one
  // sends nothing, so no token is bound again behind a logout's unbinding.
  uint64_t generation() const { return mGeneration.load(); }
  // A login of |generation| succeeded: both tokens are bound (again), with fresh retry state.
  void loggedIn(uint64_t generation);
  // An automatic login found that the user's previous login was made on another device, which
  // the server now pushes to: the device token is bound again, with fresh retry state.
  void rebindDeviceToken();
  // The login ended: nothing is bound for the next one.
  void loggedOut();
  // Logout with unbinding, with the core the caller already holds: the device token first, then
  // the push-kit token; the first failure ends it and is returned, and the login keeps its
  // retries. Only when both succeed does the generation move on.
  std::optional<quarochat::QuaroChatError> unbindAll(tenvik::XQChatClient& core);
  // Stops every retry; later retries are not scheduled.
  void close();

  // The device token as the binder knows it (cache, else the secure store).
  std::string deviceToken();
  // Takes |text| as the cached device token (one the host handed over before start-up, or set);
  // the next login binds it. An empty one empties the cache: the next read takes the stored one.
  void keepDeviceToken(const std::string& text);
  // Stores |text| as the push-kit token (one the host handed over before start-up); the next
  // login binds it.
  void keepPushKitToken(const std::string& text);
  // The delay before the next retry of |kind|; advances its retry count.
  std::chrono::milliseconds nextRetryDelay(Kind kind);

 private:
  friend class QuaroChatTokenBinderPeer;

  struct State {
    std::recursive_mutex lock;
    bool bound = false;
    uint64_t retries = 0;
    std::optional<QuaroChatDispatchQueue::TimerId> timer;
  };

  // Bind for |generation|: nothing is sent once a logout has moved the generation on.
  std::optional<quarochat::QuaroChatError> bindDevice(bool force, uint64_t generation);
  std::optional<quarochat::QuaroChatError> bindPushKit(uint64_t generation);
  // The same with the core the caller holds: the core lock always comes before a token lock.
  std::optional<quarochat::QuaroChatError> bindDeviceWith(tenvik::XQChatClient& core, bool force, uint64_t generation);
  std::optional<quarochat::QuaroChatError> bindPushKitWith(tenvik::XQChatClient& core, uint64_t generation);
  std::optional<quarochat::QuaroChatError> unbindDevice(tenvik::XQChatClient& core);
  std::optional<quarochat::QuaroChatError> unbindPushKit(tenvik::XQChatClient& core);
  // Runs |call| with the core; the shut-down error when there is none.
  std::optional<quarochat::QuaroChatError> withCore(
      const std::function<std::optional<quarochat::QuaroChatError>(tenvik::XQChatClient&)>& call);
  void resetRetries(State& state);
  void scheduleRetry(Kind kind, std::chrono::milliseconds delay, uint64_t generation);
  State& stateOf(Kind kind) { return kind == Kind::DeviceToken ? mDevice : mPushKit; }

  // One retry step lasts this long (a second); tests shorten it.
  static std::atomic<int64_t> sRetryUnitMicros;

  Environment mEnvironment;
  std::atomic<uint64_t> mGeneration{0};
  State mDevice;
  State mPushKit;
  std::mutex mTokenLock;
  std::optional<std::string> mDeviceToken;  // the cache of the device token
  std::mutex mRandomLock;
  std::mt19937 mRandom;
  std::shared_ptr<QuaroChatDispatchQueue> mTimerQueue;
  std::atomic<bool> mClosed{false};
};

}  // namespace quaro
