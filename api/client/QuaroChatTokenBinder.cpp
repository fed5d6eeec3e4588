/*
 * Sends the host's push tokens to the server for the logged-in user and tries again after a
 * failure. A token passes from the bind call through tokenText and the cache or key store to a
 * method that runs with the core held and then takes the lock of its token kind. There the
 * generation is compared: a logout moves it on, so work left from an earlier login ends without
 * sending. A core failure sets one timer, whose callback enters the same bind path. Locks are
 * taken in the order core, token kind, mTokenLock; another order can deadlock.
 */
#include "api/client/QuaroChatTokenBinder.h"

#include <algorithm>

#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatLog.h"
#include "src/client/XQChatClient.h"
#include "src/platform/XQKeyChainUtil.h"
#include "src/push/XQPushManager.h"

namespace quaro {

namespace qc = quarochat;
using qc::QuaroChatErrorCode;

namespace {

constexpr char kKeyDeviceToken[] = "xqDeviceToken";
constexpr char kKeyPushKitToken[] = "xqPushKitToken";

// The key store of the client's work folder; the process-wide one for a binder made without one.
tenvik::XQKeyChainUtil& binderKeyChain(const std::string& workFolder) {
  // An empty folder name means the client has no store of its own. Reads and writes both come
  // through here, so a token is looked up in the same store it was written to.
  return workFolder.empty() ? tenvik::XQKeyChainUtil::shareKeyChain() : tenvik::XQKeyChainUtil::forWorkFolder(workFolder);
}

qc::QuaroChatError binderError(QuaroChatErrorCode code, const char* text) { return qc::QuaroChatError(code, text); }

}  // namespace

// Held in microseconds so that a retry step can be made shorter than a millisecond count of
// seconds allows: with 1,000 here, a drawn delay of 5 steps lasts 5 ms instead of 5 s.
std::atomic<int64_t> QuaroChatTokenBinder::sRetryUnitMicros{1'000'000};

// The generator is seeded per binder, so two processes do not draw the same row of retry delays.
// The binder has to be owned by a shared_ptr, because the retry timers reach it through
// weak_from_this().
QuaroChatTokenBinder::QuaroChatTokenBinder(Environment environment)
    : mEnvironment(std::move(environment)),
      mRandom(std::random_device{}()),
      mTimerQueue(std::make_shared<QuaroChatDispatchQueue>("com.quarochat.token")) {}

QuaroChatTokenBinder::~QuaroChatTokenBinder() { close(); }

void QuaroChatTokenBinder::close() {
  // Set before the locks are taken: a binding that fails from now on finds it in scheduleRetry and
  // sets no new timer.
  mClosed = true;
  for (State* state : {&mDevice, &mPushKit}) {
    // Waits for a binding of this kind that is still running, so that a timer it set just before
    // is cancelled here too.
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    resetRetries(*state);
  }
  mTimerQueue->close();
}

std::string QuaroChatTokenBinder::tokenText(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  static constexpr size_t kTokenBytes = 32;
  // Bytes after the 32nd are ignored, so the text has at most 64 digits.
  const size_t length = std::min(bytes.size(), kTokenBytes);
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xa7 gives "a" and then "7".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::string QuaroChatTokenBinder::tokenText(const std::string& text) {
  std::string token;
  token.reserve(text.size());
  for (char c : text) {
    // Takes a printed byte dump as well as plain text: "<ab12 cd34>" becomes "ab12cd34". Text made
    // up of these characters alone becomes empty, which the callers have to expect.
    if (c != '<' && c != '>' && c != ' ') token += c;
  }
  return token;
}

std::string QuaroChatTokenBinder::deviceToken() {
  std::lock_guard<std::mutex> guard(mTokenLock);
  // An unset cache means the store has not been read; an empty string means it was read and held
  // nothing. The store is therefore not asked again on each call for a device without a token.
  if (!mDeviceToken) mDeviceToken = binderKeyChain(mEnvironment.workFolder).objectForKey(kKeyDeviceToken).value_or(std::string());
  return *mDeviceToken;
}

void QuaroChatTokenBinder::keepDeviceToken(const std::string& text) {
  std::lock_guard<std::mutex> guard(mTokenLock);
  if (text.empty()) {
    // Unset rather than set to "", because an empty string would count as a value already read and
    // hide the stored token.
    mDeviceToken.reset();
  } else {
    mDeviceToken = text;
  }
}

void QuaroChatTokenBinder::keepPushKitToken(const std::string& text) {
  // Push-kit tokens have no cache in memory; bindPushKitWith reads this entry again at each
  // attempt.
  binderKeyChain(mEnvironment.workFolder).setObject(text, kKeyPushKitToken);
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::withCore(
    const std::function<std::optional<qc::QuaroChatError>(tenvik::XQChatClient&)>& call) {
  // Two levels: the outer one stays empty when the callback never ran, the inner one is the
  // outcome of the call, where empty means success. One level could not tell a shut-down from a
  // success.
  std::optional<std::optional<qc::QuaroChatError>> result;
  mEnvironment.withCore([&](tenvik::XQChatClient& core) { result.emplace(call(core)); });
  if (!result) return qc::QuaroChatError(QuaroChatErrorCode::GeneralError, "The SDK has shut down.");
  return *result;
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::bindDeviceToken(const std::string& token) {
  if (mEnvironment.apnsCertName().empty()) return binderError(QuaroChatErrorCode::UserIllegalArgument, "Apns cert name is NULL");
  if (token.empty()) return binderError(QuaroChatErrorCode::UserBindDeviceTokenFailed, "Token is NULL");
  const std::string text = tokenText(token);
  // A token of nothing but brackets and spaces ends quietly, while an empty argument was refused
  // with an error above.
  if (text.empty()) return std::nullopt;
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(mTokenLock);
    // The comparison needs the last bound token, so the cache is filled from the store first. The
    // store is written after a successful binding, so after a restart a token whose binding failed
    // still counts as changed.
    if (!mDeviceToken) mDeviceToken = binderKeyChain(mEnvironment.workFolder).objectForKey(kKeyDeviceToken).value_or(std::string());
    if (*mDeviceToken != text) {
      mDeviceToken = text;
      changed = true;
    }
  }
  // An unchanged token is not bound again.
  if (!changed) return std::nullopt;
  QuaroChatLog::log("device token changed, upload to server");
  {
    std::lock_guard<std::recursive_mutex> guard(mDevice.lock);
    // A new token must not inherit the long delays its predecessor had reached, nor leave the old
    // timer running.
    resetRetries(mDevice);
  }
  // Forced, because mDevice.bound may still be true for the previous token and would end the
  // binding early.
  return bindDevice(true, generation());
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::bindDevice(bool force, uint64_t generation) {
  if (!mEnvironment.isInitialized()) return binderError(QuaroChatErrorCode::GeneralError, "SDK has not initialize.");
  // The core lock comes before the token lock, as on the logout road.
  return withCore([&](tenvik::XQChatClient& core) { return bindDeviceWith(core, force, generation); });
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::bindDeviceWith(tenvik::XQChatClient& core, bool force,
                                                                       uint64_t generation) {
  std::lock_guard<std::recursive_mutex> guard(mDevice.lock);
  // Checked under the token's lock, which the unbinding takes too: a binding either ends before
  // the unbinding starts or sees the logout.
  if (generation != mGeneration.load()) return std::nullopt;
  // Retries and logins come unforced, so a token bound in the meantime is not sent twice.
  if (!force && mDevice.bound) return std::nullopt;
  if (mEnvironment.currentUsername().empty()) return binderError(QuaroChatErrorCode::UserNotLogin, "Not login");
  const std::string certName = mEnvironment.apnsCertName();
  if (certName.empty()) return binderError(QuaroChatErrorCode::UserIllegalArgument, "Apns cert name is NULL");
  const std::string token = deviceToken();
  if (token.empty()) return binderError(QuaroChatErrorCode::UserIllegalArgument, "Token is NULL");
  auto* push = core.getPushManager();
  if (push == nullptr) return binderError(QuaroChatErrorCode::GeneralError, "SDK general error");
  tenvik::XQError error;
  push->bindUserDeviceToken(token, certName, error);
  if (auto failure = errorFromCore(error)) {
    // Only a failure reported by the core leads to a retry. The refusals above, such as a missing
    // login or certificate name, return without one, as waiting would not change them.
    scheduleRetry(Kind::DeviceToken, nextRetryDelay(Kind::DeviceToken), generation);
    return failure;
  }
  // Stored after the server accepted it, so that a failed token is not taken for a bound one at
  // the next start.
  binderKeyChain(mEnvironment.workFolder).setObject(token, kKeyDeviceToken);
  mDevice.bound = true;
  resetRetries(mDevice);
  return std::nullopt;
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::bindPushKitToken(const std::string& token) {
  const std::string text = tokenText(token);
  if (text.empty()) return std::nullopt;
  // Stored before binding, since bindPushKitWith takes the token from the store and not from an
  // argument.
  binderKeyChain(mEnvironment.workFolder).setObject(text, kKeyPushKitToken);
  {
    std::lock_guard<std::recursive_mutex> guard(mPushKit.lock);
    resetRetries(mPushKit);
  }
  return bindPushKit(generation());
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::bindPushKit(uint64_t generation) {
  if (!mEnvironment.isInitialized()) return binderError(QuaroChatErrorCode::GeneralError, "SDK has not initialize.");
  return withCore([&](tenvik::XQChatClient& core) { return bindPushKitWith(core, generation); });
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::bindPushKitWith(tenvik::XQChatClient& core,
                                                                        uint64_t generation) {
  std::lock_guard<std::recursive_mutex> guard(mPushKit.lock);
  if (generation != mGeneration.load()) return std::nullopt;
  if (mPushKit.bound) return std::nullopt;
  if (mEnvironment.currentUsername().empty()) return binderError(QuaroChatErrorCode::UserNotLogin, "Not login");
  const std::string certName = mEnvironment.pushKitCertName();
  if (certName.empty()) return binderError(QuaroChatErrorCode::UserIllegalArgument, "pushkit cert name is NULL");
  const std::string token = binderKeyChain(mEnvironment.workFolder).objectForKey(kKeyPushKitToken).value_or(std::string());
  // No error here, unlike the device token: a host need not have a push-kit token, and a login
  // tries this binding in any case.
  if (token.empty()) return std::nullopt;
  auto* push = core.getPushManager();
  if (push == nullptr) return binderError(QuaroChatErrorCode::GeneralError, "SDK general error");
  tenvik::XQError error;
  push->bindUserDeviceToken(token, certName, error);
  if (auto failure = errorFromCore(error)) {
    scheduleRetry(Kind::PushKitToken, nextRetryDelay(Kind::PushKitToken), generation);
    return failure;
  }
  mPushKit.bound = true;
  resetRetries(mPushKit);
  return std::nullopt;
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::unBindPushKitToken() {
  if (!mEnvironment.isInitialized()) return binderError(QuaroChatErrorCode::GeneralError, "SDK has not initialize.");
  return withCore([this](tenvik::XQChatClient& core) { return unbindPushKit(core); });
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::unbindPushKit(tenvik::XQChatClient& core) {
  std::lock_guard<std::recursive_mutex> guard(mPushKit.lock);
  // Without a binding made in this login there is nothing to take back, so no request is sent.
  if (!mPushKit.bound) return std::nullopt;
  auto* push = core.getPushManager();
  if (push == nullptr) return binderError(QuaroChatErrorCode::GeneralError, "SDK general error");
  tenvik::XQError error;
  push->unBindUserDeviceToken(mEnvironment.pushKitCertName(), error);
  // The flag stays true on failure, so a later call sends the unbinding again.
  if (auto failure = errorFromCore(error)) return failure;
  mPushKit.bound = false;
  return std::nullopt;
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::unbindDevice(tenvik::XQChatClient& core) {
  std::lock_guard<std::recursive_mutex> guard(mDevice.lock);
  auto* push = core.getPushManager();
  if (push == nullptr) return binderError(QuaroChatErrorCode::GeneralError, "SDK general error");
  // Sent whether or not a token was bound: the server forgets any token of this device.
  tenvik::XQError error;
  push->bindUserDeviceToken(std::string(), mEnvironment.apnsCertName(), error);
  if (auto failure = errorFromCore(error)) return failure;
  mDevice.bound = false;
  return std::nullopt;
}

std::optional<qc::QuaroChatError> QuaroChatTokenBinder::unbindAll(tenvik::XQChatClient& core) {
  if (!mEnvironment.isInitialized()) return binderError(QuaroChatErrorCode::GeneralError, "SDK has not initialize.");
  // Both kinds' locks are held throughout, so no binding of this login runs between the
  // unbindings and the move of the generation.
  std::scoped_lock guard(mDevice.lock, mPushKit.lock);
  // A failure stops the logout: the login goes on, with its pending retries.
  if (auto failure = unbindDevice(core)) return failure;
  if (auto failure = unbindPushKit(core)) return failure;
  // The logout goes on: bindings still on their way for this login send nothing.
  ++mGeneration;
  return std::nullopt;
}

void QuaroChatTokenBinder::loggedIn(uint64_t generation) {
  {
    std::lock_guard<std::recursive_mutex> guard(mDevice.lock);
    // A logout may have happened between the login's success and this call; then the retries of
    // the newer state are left alone.
    if (generation != mGeneration.load()) return;
    resetRetries(mDevice);
  }
  (void)bindDevice(false, generation);
  (void)bindPushKit(generation);
}

void QuaroChatTokenBinder::rebindDeviceToken() {
  QuaroChatLog::log("push token not change, but last login is not on this device, upload to server");
  {
    std::lock_guard<std::recursive_mutex> guard(mDevice.lock);
    resetRetries(mDevice);
  }
  (void)bindDevice(false, generation());
}

void QuaroChatTokenBinder::loggedOut() {
  // Moved before the flags are cleared. A binding that takes a lock later sees the new generation
  // and stops; one that already holds it ends first, and its bound flag is cleared below.
  ++mGeneration;
  for (State* state : {&mDevice, &mPushKit}) {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    state->bound = false;
    resetRetries(*state);
  }
}

void QuaroChatTokenBinder::resetRetries(State& state) {
  state.retries = 0;
  if (state.timer) mTimerQueue->cancelTimer(*state.timer);
  state.timer.reset();
}

std::chrono::milliseconds QuaroChatTokenBinder::nextRetryDelay(Kind kind) {
  State& state = stateOf(kind);
  uint64_t attempt = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    // Read and then advanced, so the first failure counts as attempt 0 and gets the shortest
    // range.
    attempt = state.retries++;
  }
  uint32_t random = 0;
  {
    std::lock_guard<std::mutex> guard(mRandomLock);
    random = static_cast<uint32_t>(mRandom());
  }
  uint32_t seconds = 0;
  if (attempt == 0) {
    // The remainder picks a step within the range. For a draw of 7 the three branches give 1 + 1 =
    // 2, 6 + 7 = 13 and 60 + 7 = 67 steps.
    seconds = 1 + random % 6;
  } else if (attempt == 1) {
    seconds = 6 + random % 55;
  } else {
    seconds = 60 + random % 541;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(
      static_cast<int64_t>(seconds) * sRetryUnitMicros.load()));
}

void QuaroChatTokenBinder::scheduleRetry(Kind kind, std::chrono::milliseconds delay, uint64_t generation) {
  if (mClosed) return;
  State& state = stateOf(kind);
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  // Each kind has at most one pending timer; an earlier one is replaced, or both would send.
  if (state.timer) mTimerQueue->cancelTimer(*state.timer);
  state.timer = mTimerQueue->scheduleTimer(delay, std::chrono::milliseconds(0),
                                           [weakSelf = weak_from_this(), kind, generation] {
                                             // The timer holds no strong reference, so a pending
                                             // retry does not keep the binder alive. Once locked,
                                             // the binder stays valid until the callback ends.
                                             auto self = weakSelf.lock();
                                             if (!self || self->mClosed) return;
                                             if (kind == Kind::DeviceToken) {
                                               (void)self->bindDevice(false, generation);
                                             } else {
                                               (void)self->bindPushKit(generation);
                                             }
                                           });
}

}  // namespace quaro
