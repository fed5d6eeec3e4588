// The client's account operations: push tokens handed to the token binder, the devices on
// which a user is logged in, listed and logged out with the user's password or a token, the
// description of this device sent after a login, and the switch to another application.
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "api/client/QuaroChatClientAccess.h"
#include "api/client/QuaroChatClientImpl.h"
#include "api/platform/QuaroChatDeviceInfo.h"
#include "api/platform/QuaroChatGlobalQueue.h"
#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatLog.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "quarochat/QuaroChatClient.h"
#include "quarochat/XQIDFAPlugin.h"
#include "src/client/XQChatClient.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQDeviceInfo.h"
#include "src/options/XQChatConfigs.h"

namespace quarochat {
namespace {

using quaro::QuaroChatDispatchQueue;
using quaro::QuaroChatGlobalQueue;
using quaro::QuaroChatLog;
using ClientImpl = QuaroChatClientAccess::Impl;

// One wording for a client that is gone or not started. It converts to a plain error, an optional
// error or a failed QuaroChatResult, so functions of each return type can return it directly.
QuaroChatError accountNotInitialised() {
  return QuaroChatError(QuaroChatErrorCode::GeneralError, "SDK has not initialize.");
}

// Runs |blocking| on the global queue and hands its result to |completion| (when set) on the main
// queue, exactly once.
template <typename R>
void accountInBackground(std::function<R()> blocking, std::function<void(R)> completion) {
  // The lambda is mutable because the completion is moved on into the second task; in a const
  // closure std::move would quietly copy it instead.
  QuaroChatGlobalQueue::async([blocking = std::move(blocking), completion = std::move(completion)]() mutable {
    // The work runs whether or not a completion is set, so a kick or a binding still takes effect
    // when the host passes none. Without a completion only the hop to the main queue is dropped.
    R result = blocking();
    if (!completion) return;
    QuaroChatDispatchQueue::mainQueue()->async(
        [completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); });
  });
}

// Runs |operation| on the token binder of the client |impl| on the global queue and hands its
// error to |completion| on the main queue; a client that is gone or not started answers
// "not initialised".
template <typename ImplT, typename Operation>
void bindingInBackground(std::weak_ptr<ImplT> impl, Operation operation,
                         std::function<void(std::optional<QuaroChatError>)> completion) {
  // The result type is spelled out because a lambda cannot be deduced as std::function<R()>.
  accountInBackground<std::optional<QuaroChatError>>(
      [impl = std::move(impl), operation = std::move(operation)]() -> std::optional<QuaroChatError> {
        // The lock is taken when the task runs, not when it is queued: a waiting task does not
        // keep the client alive, but once locked, self holds it for the whole operation.
        auto self = impl.lock();
        auto binder = self ? self->tokenBinder() : nullptr;
        // The order matters: a missing client also yields a null binder, so testing the binder
        // first guarantees that self is set before isInitialized() is called on it.
        if (!binder || !self->isInitialized()) return accountNotInitialised();
        return operation(*binder);
      },
      std::move(completion));
}

// A device record made of core texts: a text that is not UTF-8 (a server's, a host name) reads as "".
QuaroChatDeviceConfig accountDeviceConfig(const std::string& resource, const std::string& uuid,
                                          const std::string& name) {
  return QuaroChatDeviceConfig{quaro::QuaroChatStringUtil::stdToNSString(resource),
                               quaro::QuaroChatStringUtil::stdToNSString(uuid),
                               quaro::QuaroChatStringUtil::stdToNSString(name)};
}

std::vector<QuaroChatDeviceConfig> accountDevices(const std::vector<std::shared_ptr<tenvik::XQDeviceInfo>>& devices) {
  std::vector<QuaroChatDeviceConfig> out;
  for (const auto& device : devices) {
    // Null entries are skipped and the order is kept, so the result can be shorter than the core's
    // list.
    if (device) out.push_back(accountDeviceConfig(device->resource, device->deviceUUID, device->deviceName));
  }
  return out;
}

// The checks of a device operation with name and password; the trimmed pair when they pass.
std::optional<QuaroChatError> accountCheckCredentials(ClientImpl& client, std::string& username,
                                                      std::string& password) {
  // The start-up check comes first, so an empty name on a client that has not started answers "not
  // initialised", not "User name is illegal.". Both strings are then overwritten in place, even
  // when a later check refuses them, so callers pass copies of their own. A name of blanks alone
  // trims to empty and is refused, and a password loses its outer blanks before it reaches the
  // core.
  if (!client.isInitialized()) return accountNotInitialised();
  username = quaro::QuaroChatStringUtil::trimWhiteSpace(username);
  password = quaro::QuaroChatStringUtil::trimWhiteSpace(password);
  if (username.empty()) return QuaroChatError(QuaroChatErrorCode::InvalidUserName, "User name is illegal.");
  if (password.empty()) return QuaroChatError(QuaroChatErrorCode::InvalidPassword, "Password is illegal.");
  return std::nullopt;
}

// A device token is checked before the start-up: a missing certificate name or token answers as
// such on a client that has not started. Before the start-up a token with text is kept as the
// current device token (the next login binds it) and its binding answers that the library has
// not started.
std::optional<QuaroChatError> bindDeviceTokenOf(ClientImpl* impl, const std::string& token) {
  // Null arrives here from the background form, when the client was destroyed before the task ran.
  if (impl == nullptr) return accountNotInitialised();
  // Tested ahead of the token, so a call lacking both hears about the certificate name.
  if (impl->options().apnsCertName().empty()) {
    return QuaroChatError(QuaroChatErrorCode::UserIllegalArgument, "Apns cert name is NULL");
  }
  if (token.empty()) return QuaroChatError(QuaroChatErrorCode::UserBindDeviceTokenFailed, "Token is NULL");
  auto binder = impl->tokenBinder();
  if (!binder || !impl->isInitialized()) {
    const std::string text = quaro::QuaroChatTokenBinder::tokenText(token);
    // Two cases end here without an error: a token whose text is empty, which is not kept at all,
    // and one for which keepDeviceTokenUntilStartUp answers false. When it answers true, the
    // change is logged and the caller hears "not initialised" although the token has been kept.
    if (text.empty() || !impl->keepDeviceTokenUntilStartUp(text)) return std::nullopt;
    QuaroChatLog::log("device token changed, upload to server");
    return accountNotInitialised();
  }
  return binder->bindDeviceToken(token);
}

// A push-kit token without text is no binding, started or not. Before the start-up a token with
// text is kept for the start-up to store (the next login binds it) and its binding answers that
// the library has not started.
std::optional<QuaroChatError> bindPushKitTokenOf(ClientImpl* impl, const std::string& token) {
  // The text is taken before the client is looked at, so an empty token answers no error even when
  // the client is gone.
  const std::string text = quaro::QuaroChatTokenBinder::tokenText(token);
  if (text.empty()) return std::nullopt;
  auto binder = impl ? impl->tokenBinder() : nullptr;
  // A null impl gives a null binder and so lands in this branch, which is why the keeping below
  // tests impl again. Past this branch both pointers are set.
  if (!binder || !impl->isInitialized()) {
    if (impl) impl->keepPushKitTokenUntilStartUp(text);
    return accountNotInitialised();
  }
  return binder->bindPushKitToken(token);
}

// The answer when withCore returned without running its callback. The callers below detect this by
// a result that is still unset, since their callbacks set it on both success and failure.
QuaroChatError accountNoCore() { return QuaroChatError(QuaroChatErrorCode::GeneralError, "SDK general error"); }

}  // namespace

// ---- Push tokens -------------------------------------------------------------------------------------

std::optional<QuaroChatError> QuaroChatClient::bindDeviceToken(const std::string& token) {
  // Runs on the caller's thread and returns the outcome directly;
  // registerForRemoteNotificationsWithDeviceToken takes the same path on the global queue.
  return bindDeviceTokenOf(mImpl.get(), token);
}

std::optional<QuaroChatError> QuaroChatClient::bindDeviceToken(const std::vector<uint8_t>& token) {
  return bindDeviceToken(quaro::QuaroChatTokenBinder::tokenText(token));
}

void QuaroChatClient::registerForRemoteNotificationsWithDeviceToken(const std::string& token, Completion completion) {
  // The shared pointer returned by lock() is a temporary that lives until the end of the full
  // expression, so the raw pointer stays valid throughout the call. Storing the result of get() in
  // a variable first would lose that guarantee.
  accountInBackground<std::optional<QuaroChatError>>(
      [impl = std::weak_ptr<Impl>(mImpl), token] { return bindDeviceTokenOf(impl.lock().get(), token); },
      std::move(completion));
}

void QuaroChatClient::registerForRemoteNotificationsWithCertName(const std::string& certName,
                                                                 const std::string& token, Completion completion) {
  // Refused before anything is changed: the certificate name set earlier stays and the token is
  // not bound. The answer is still posted to the main queue, so the completion arrives there as
  // for the other outcomes and does not run inside this call.
  if (certName.empty()) {
    if (completion) {
      QuaroChatDispatchQueue::mainQueue()->async([completion = std::move(completion)] {
        completion(QuaroChatError(QuaroChatErrorCode::UserIllegalArgument, "Apns cert name is NULL"));
      });
    }
    return;
  }
  // Must come before the binding is queued, because bindDeviceTokenOf reads the name from the
  // options when its task runs. The name stays set even if the binding then fails.
  mImpl->setApnsCertName(certName);
  registerForRemoteNotificationsWithDeviceToken(token, std::move(completion));
}

void QuaroChatClient::registerForRemoteNotificationsWithDeviceToken(const std::vector<uint8_t>& token,
                                                                    Completion completion) {
  registerForRemoteNotificationsWithDeviceToken(quaro::QuaroChatTokenBinder::tokenText(token), std::move(completion));
}

void QuaroChatClient::registerForRemoteNotificationsWithCertName(const std::string& certName,
                                                                 const std::vector<uint8_t>& token,
                                                                 Completion completion) {
  registerForRemoteNotificationsWithCertName(certName, quaro::QuaroChatTokenBinder::tokenText(token),
                                             std::move(completion));
}

// Shares the device token's path and therefore its checks: with no certificate name set, this too
// answers "Apns cert name is NULL".
void QuaroChatClient::bindFCMToken(const std::string& token, Completion completion) {
  registerForRemoteNotificationsWithDeviceToken(token, std::move(completion));
}

void QuaroChatClient::bindFCMToken(const std::vector<uint8_t>& token, Completion completion) {
  registerForRemoteNotificationsWithDeviceToken(token, std::move(completion));
}

std::optional<QuaroChatError> QuaroChatClient::bindPushKitToken(const std::string& token) {
  return bindPushKitTokenOf(mImpl.get(), token);
}

std::optional<QuaroChatError> QuaroChatClient::bindPushKitToken(const std::vector<uint8_t>& token) {
  return bindPushKitToken(quaro::QuaroChatTokenBinder::tokenText(token));
}

void QuaroChatClient::registerPushKitToken(const std::string& token, Completion completion) {
  // Same lifetime rule as for the device token: the temporary from lock() holds the client until
  // bindPushKitTokenOf returns.
  accountInBackground<std::optional<QuaroChatError>>(
      [impl = std::weak_ptr<Impl>(mImpl), token] { return bindPushKitTokenOf(impl.lock().get(), token); },
      std::move(completion));
}

void QuaroChatClient::registerPushKitToken(const std::vector<uint8_t>& token, Completion completion) {
  registerPushKitToken(quaro::QuaroChatTokenBinder::tokenText(token), std::move(completion));
}

std::optional<QuaroChatError> QuaroChatClient::unBindPushKitToken() {
  auto binder = mImpl->tokenBinder();
  // Unlike a binding, an unbinding leaves nothing behind for the start-up; before it, the call is
  // simply refused.
  if (!binder || !isInitialized()) return accountNotInitialised();
  return binder->unBindPushKitToken();
}

void QuaroChatClient::unRegisterPushKitTokenWithCompletion(Completion completion) {
  // This can use the generic helper because nothing has to be kept before the start-up. The
  // bindings cannot: the helper would refuse them before their token was stored.
  bindingInBackground(
      std::weak_ptr<Impl>(mImpl), [](quaro::QuaroChatTokenBinder& binder) { return binder.unBindPushKitToken(); },
      std::move(completion));
}

std::string QuaroChatClient::deviceToken() const { return mImpl->deviceToken(); }

void QuaroChatClient::setDeviceToken(const std::string& token) { mImpl->setDeviceToken(token); }

// ---- Push options --------------------------------------------------------------------------------------

std::optional<QuaroChatPushOptions> QuaroChatClient::pushOptions() {
  auto manager = pushManager();
  // The manager's own error is dropped here; the caller sees only that there are no options.
  if (!manager.hasValue()) return std::nullopt;
  return manager.value()->pushOptions();
}

QuaroChatResult<QuaroChatPushOptions> QuaroChatClient::getPushOptionsFromServerWithError() {
  auto manager = pushManager();
  // Whatever error pushManager() gave is replaced by the fixed "not initialised" answer.
  if (!manager.hasValue()) return accountNotInitialised();
  return manager.value()->getPushOptionsFromServerWithError();
}

void QuaroChatClient::getPushNotificationOptionsFromServerWithCompletion(PushOptionsCompletion completion) {
  auto manager = pushManager();
  if (manager.hasValue()) {
    manager.value()->getPushNotificationOptionsFromServerWithCompletion(std::move(completion));
    return;
  }
  // Refused before start-up: the completion runs at once, on the caller's thread.
  if (completion) completion(accountNotInitialised());
}

std::optional<QuaroChatError> QuaroChatClient::setApnsNickname(const std::string& nickname) {
  auto manager = pushManager();
  if (!manager.hasValue()) return accountNotInitialised();
  return manager.value()->updatePushDisplayName(nickname);
}

// ---- Devices -----------------------------------------------------------------------------------------

namespace {

// Name and secret are taken by value because the credential check trims them in place; the core
// then gets the trimmed pair.
QuaroChatResult<std::vector<QuaroChatDeviceConfig>> accountDevicesWithPassword(ClientImpl& impl,
                                                                               std::string name, std::string secret) {
  using R = QuaroChatResult<std::vector<QuaroChatDeviceConfig>>;
  if (auto refused = accountCheckCredentials(impl, name, secret)) return *refused;
  // Stays empty unless the callback runs, which tells "no core to ask" apart from an answer given
  // by the core.
  std::optional<R> result;
  impl.withCore([&](tenvik::XQChatClient& core) {
    tenvik::XQError error;
    auto devices = core.getLoggedInDevicesFromServer(name, secret, error);
    // The error decides, not the list: an empty list without an error is a success with no
    // devices.
    if (auto failure = quaro::errorFromCore(error)) {
      result.emplace(*failure);
    } else {
      result.emplace(accountDevices(devices));
    }
  });
  return result ? std::move(*result) : R(accountNoCore());
}

// Kicks |resource| of |name|, or every device when |all|.
std::optional<QuaroChatError> accountKickWithPassword(ClientImpl& impl, std::string name,
                                                      std::string secret, const std::string& resource, bool all) {
  // The credentials are checked and trimmed in these local copies, so the caller's strings stay as
  // they were.
  if (auto refused = accountCheckCredentials(impl, name, secret)) return refused;
  // The two levels mean different things: an empty outer value says the callback never ran and
  // becomes "SDK general error", while a set outer value holding an empty inner one is a kick that
  // succeeded.
  std::optional<std::optional<QuaroChatError>> result;
  impl.withCore([&](tenvik::XQChatClient& core) {
    tenvik::XQError error;
    // With |all| set the resource is not read.
    if (all) {
      core.kickAllDevices(name, secret, error);
    } else {
      core.kickDevice(name, secret, resource, error);
    }
    result.emplace(quaro::errorFromCore(error));
  });
  return result ? *result : accountNoCore();
}

}  // namespace

QuaroChatResult<std::vector<QuaroChatDeviceConfig>> QuaroChatClient::getLoggedInDevicesFromServerWithUsername(
    const std::string& username, const std::string& password) {
  return accountDevicesWithPassword(*mImpl, username, password);
}

void QuaroChatClient::getLoggedInDevicesFromServerWithUsername(const std::string& username,
                                                               const std::string& password,
                                                               DevicesCompletion completion) {
  // The task captures a weak pointer and copies of the strings, not this or the references, since
  // both may be gone by the time it runs.
  std::weak_ptr<Impl> impl = mImpl;
  accountInBackground<QuaroChatResult<std::vector<QuaroChatDeviceConfig>>>(
      [impl, username, password]() -> QuaroChatResult<std::vector<QuaroChatDeviceConfig>> {
        auto self = impl.lock();
        // A client that is gone or shut down gets the shut-down error here. One that was merely
        // never started passes this test and is refused as "not initialised" by the credential
        // check.
        if (!self || self->isShutDown()) return Impl::shutDownError();
        return accountDevicesWithPassword(*self, username, password);
      },
      std::move(completion));
}

void QuaroChatClient::getLoggedInDevicesFromServerWithUserId(const std::string& userId, const std::string& token,
                                                             DevicesCompletion completion) {
  using R = QuaroChatResult<std::vector<QuaroChatDeviceConfig>>;
  std::weak_ptr<Impl> impl = mImpl;
  accountInBackground<R>(
      [impl, userId, token]() -> R {
        auto self = impl.lock();
        // The token form has one answer for a client that is gone, shut down or not started,
        // unlike the password form, which reports a shutdown separately.
        if (!self || !self->isInitialized()) return accountNotInitialised();
        // Only emptiness is tested. User id and token go to the core exactly as given, without the
        // trimming the password form applies.
        if (userId.empty() || token.empty()) return QuaroChatError(QuaroChatErrorCode::InvalidParam, "Empty params");
        std::optional<R> result;
        self->withCore([&](tenvik::XQChatClient& core) {
          tenvik::XQError error;
          auto devices = core.getLoggedInDevicesFromServerWithToken(userId, token, error);
          if (auto failure = quaro::errorFromCore(error)) {
            result.emplace(*failure);
          } else {
            result.emplace(accountDevices(devices));
          }
        });
        return result ? std::move(*result) : R(accountNoCore());
      },
      std::move(completion));
}

std::optional<QuaroChatError> QuaroChatClient::kickDeviceWithUsername(const std::string& username,
                                                                      const std::string& password,
                                                                      const std::string& resource) {
  // The flag false selects the kick of the single device named by |resource|.
  return accountKickWithPassword(*mImpl, username, password, resource, false);
}

void QuaroChatClient::kickDeviceWithUsername(const std::string& username, const std::string& password,
                                             const std::string& resource, Completion completion) {
  std::weak_ptr<Impl> impl = mImpl;
  accountInBackground<std::optional<QuaroChatError>>(
      [impl, username, password, resource]() -> std::optional<QuaroChatError> {
        auto self = impl.lock();
        if (!self || self->isShutDown()) return Impl::shutDownError();
        return accountKickWithPassword(*self, username, password, resource, false);
      },
      std::move(completion));
}

void QuaroChatClient::kickDeviceWithUserId(const std::string& userId, const std::string& token,
                                           const std::string& resource, Completion completion) {
  std::weak_ptr<Impl> impl = mImpl;
  accountInBackground<std::optional<QuaroChatError>>(
      [impl, userId, token, resource]() -> std::optional<QuaroChatError> {
        auto self = impl.lock();
        if (!self || !self->isInitialized()) return accountNotInitialised();
        if (userId.empty() || token.empty()) return QuaroChatError(QuaroChatErrorCode::InvalidParam, "empty params");
        // As in accountKickWithPassword, the outer level says whether the core was reached and the
        // inner one carries its error, if there was one.
        std::optional<std::optional<QuaroChatError>> result;
        self->withCore([&](tenvik::XQChatClient& core) {
          tenvik::XQError error;
          core.kickDeviceWithToken(userId, token, resource, error);
          result.emplace(quaro::errorFromCore(error));
        });
        return result ? *result : accountNoCore();
      },
      std::move(completion));
}

std::optional<QuaroChatError> QuaroChatClient::kickAllDevicesWithUsername(const std::string& username,
                                                                          const std::string& password) {
  // The empty resource merely fills the parameter; the flag true makes the helper ignore it.
  return accountKickWithPassword(*mImpl, username, password, std::string(), true);
}

void QuaroChatClient::kickAllDevicesWithUsername(const std::string& username, const std::string& password,
                                                 Completion completion) {
  std::weak_ptr<Impl> impl = mImpl;
  accountInBackground<std::optional<QuaroChatError>>(
      [impl, username, password]() -> std::optional<QuaroChatError> {
        auto self = impl.lock();
        if (!self || self->isShutDown()) return Impl::shutDownError();
        return accountKickWithPassword(*self, username, password, std::string(), true);
      },
      std::move(completion));
}

void QuaroChatClient::kickAllDevicesWithUserId(const std::string& userId, const std::string& token,
                                               Completion completion) {
  std::weak_ptr<Impl> impl = mImpl;
  accountInBackground<std::optional<QuaroChatError>>(
      [impl, userId, token]() -> std::optional<QuaroChatError> {
        auto self = impl.lock();
        if (!self || !self->isInitialized()) return accountNotInitialised();
        if (userId.empty() || token.empty()) return QuaroChatError(QuaroChatErrorCode::InvalidParam, "empty params");
        std::optional<std::optional<QuaroChatError>> result;
        self->withCore([&](tenvik::XQChatClient& core) {
          tenvik::XQError error;
          core.kickAllDevicesWithToken(userId, token, error);
          result.emplace(quaro::errorFromCore(error));
        });
        return result ? *result : accountNoCore();
      },
      std::move(completion));
}

QuaroChatResult<QuaroChatDeviceConfig> QuaroChatClient::getDeviceConfig() {
  if (!isInitialized()) return accountNotInitialised();
  std::optional<QuaroChatDeviceConfig> config;
  mImpl->withCore([&](tenvik::XQChatClient& core) {
    auto configs = core.getChatConfigs();
    // Leaving early keeps config unset, so missing configurations get the same answer below as a
    // client that has not started.
    if (!configs) return;
    auto manager = core.getConfigManager();
    // Without a configuration manager the resource reads as "" while the uuid and the name are
    // still filled in.
    config = accountDeviceConfig(manager ? manager->deviceResource() : std::string(), configs->deviceUuid,
                                 configs->deviceName);
  });
  if (!config) return accountNotInitialised();
  return *config;
}

// ---- Service check ---------------------------------------------------------------------------------------

void QuaroChatClient::serviceCheckWithUsername(const std::string& username, const std::string& password,
                                               ServiceCheckProgress progress) {
  std::weak_ptr<Impl> impl = mImpl;
  // The whole check is one task on the global queue, so its steps run strictly one after another,
  // each starting after the previous one has answered.
  QuaroChatGlobalQueue::async([impl, username, password, progress = std::move(progress)] {
    // Each report copies |progress| into its own main-queue task, because the callback is needed
    // again for later steps and this task may end before the main queue runs it.
    const auto report = [&progress](int step, std::optional<QuaroChatError> error) {
      if (!progress) return;
      QuaroChatDispatchQueue::mainQueue()->async([progress, step, error] { progress(step, error); });
    };
    // The client is locked anew for each step, so one destroyed between two steps ends the run
    // with "not initialised" instead of being kept alive. The step number doubles as the core's
    // CheckType value, so the numbers the host hears and the core's enumeration must stay in line.
    const auto check = [&impl](const std::string& name, const std::string& secret,
                               int step) -> std::optional<QuaroChatError> {
      auto self = impl.lock();
      if (!self || !self->isInitialized()) return accountNotInitialised();
      std::optional<std::optional<QuaroChatError>> result;
      self->withCore([&](tenvik::XQChatClient& core) {
        result.emplace(quaro::errorFromCore(
            core.check(name, secret, static_cast<tenvik::XQChatConfigs::CheckType>(step))));
      });
      return result ? *result : accountNoCore();
    };
    std::string name = username;
    std::string secret = password;
    // Decided once, at the start, and used twice: to skip step 0 and to end without a report. A
    // login or logout during the check does not change it.
    bool wasLoggedIn = false;
    // When a user is already logged in, the caller's name and password are set aside and those of
    // the current login are checked.
    if (auto self = impl.lock(); self && self->isLoggedIn()) {
      wasLoggedIn = true;
      name = self->currentUsername();
      // Read under the configuration's lock: a logout on another thread may be clearing it.
      self->withCore([&](tenvik::XQChatClient& core) {
        const auto config = core.getConfigManager();
        secret = config ? config->password() : std::string();
      });
    }
    // A host that was not logged in hears steps 0, 1, 2, 3 and 4 when they succeed; one that was
    // hears 1, 2 and 3. The first failing step is the last report: an error in step 2 is heard
    // with number 2, and neither 3 nor 4 follows.
    if (!wasLoggedIn) {
      auto error = check(name, secret, 0);
      report(0, error);
      if (error) return;
    }
    for (int step = 1; step <= 3; ++step) {
      auto error = check(name, secret, step);
      report(step, error);
      if (error) return;
    }
    // The closing logout ends only a login the login step made itself. A login the host made
    // meanwhile (the one the step answered from, or one begun since) stays.
    auto self = impl.lock();
    if (wasLoggedIn) {
      // The host logged out during the check, and the login step logged in on its own: that
      // login ends too, so the host's logout stands. The host hears no step 4.
      if (self) (void)self->logoutCheckLogin();
      return;
    }
    // Reached only after the steps have passed. Step 4 is reported even if the client has gone
    // meanwhile, so the host still gets a last report.
    report(4, self ? self->logoutCheckLogin() : std::optional<QuaroChatError>(accountNotInitialised()));
  });
}

// ---- Login statistics and the application switch ----------------------------------------------

void QuaroChatClient::Impl::sendLoginStatistics(const std::string& username) {
  // Without a core client or its configuration nothing is sent, and the caller is not told.
  if (!mChatClient || !mChatConfigs) return;
  const quaro::QuaroChatDeviceInfo device = quaro::QuaroChatDeviceInfo::current();
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  // Each key only with a value; the system name stands where a phone would name its system.
  const auto member = [&](const char* key, const std::string& value) {
    // Skipping the key as well as the value keeps empty strings out of the JSON: a device without
    // a name yields an object with no "device_name" at all.
    if (value.empty()) return;
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  member("deviceid", XQIDFAPlugin::getIDFA());
  member("app-id", mChatConfigs->bundleId);
  member("hid", username);
  // The names cross over: "os" is filled from device.model, and "model" below from device.machine.
  // Thanks to the fallback "os" is present in each message.
  member("os", device.model.empty() ? std::string("Linux") : device.model);
  member("os-version", device.systemVersion);
  member("model", device.machine);
  member("device_name", device.name);
  writer.EndObject();
  // The finished JSON text travels as the presence string. The object must be closed before the
  // buffer is read, or the text would lack its last brace.
  mChatClient->setPresence(std::string(buffer.GetString(), buffer.GetSize()));
}

std::optional<QuaroChatError> QuaroChatClient::Impl::changeAppkey(const std::string& appkey) {
  // The form of the key is checked before a lock is taken, so a malformed key answers InvalidParam
  // even on a client that is shut down or not started.
  if (appkey.empty() || !quaro::QuaroChatStringUtil::isAppkey(appkey)) {
    return QuaroChatError(QuaroChatErrorCode::InvalidParam, "App key is invalid");
  }
  // Held in shared mode until the return: others holding it shared can go on alongside, while a
  // thread that wants it exclusively waits until the core call and the update of the options are
  // done.
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  // Tested ahead of the start-up state, so that a client shut down earlier is not reported as
  // never started.
  if (mShutDown) return shutDownError();
  if (!mInitialized || !mChatClient) return accountNotInitialised();
  auto error = quaro::errorFromCore(mChatClient->changeAppkey(appkey));
  // The options follow the core only on success; after a refusal they still hold the old key.
  // mStateLock is taken inside mCoreLock and just for the write, not across the core call. Code
  // that needs both must take them in this order to avoid a deadlock.
  if (!error) {
    std::lock_guard<std::mutex> state(mStateLock);
    mOptions.setupAppkey(appkey);
  }
  return error;
}

std::optional<QuaroChatError> QuaroChatClient::Impl::changeAppId(const std::string& appId) {
  // Only emptiness is refused here; unlike an app key, the id has no form to meet before it goes
  // to the core.
  if (appId.empty()) return QuaroChatError(QuaroChatErrorCode::InvalidParam, "AppId is invalid");
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (mShutDown) return shutDownError();
  if (!mInitialized || !mChatClient) return accountNotInitialised();
  auto error = quaro::errorFromCore(mChatClient->changeAppId(appId));
  // Same rule as for the app key: the stored id changes after the core has accepted it, under
  // mStateLock nested in mCoreLock.
  if (!error) {
    std::lock_guard<std::mutex> state(mStateLock);
    mOptions.setupAppId(appId);
  }
  return error;
}

std::optional<QuaroChatError> QuaroChatClient::changeAppkey(const std::string& appkey) {
  return mImpl->changeAppkey(appkey);
}

std::optional<QuaroChatError> QuaroChatClient::changeAppId(const std::string& appId) {
  return mImpl->changeAppId(appId);
}

}  // namespace quarochat
