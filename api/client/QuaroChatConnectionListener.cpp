#include "api/client/QuaroChatConnectionListener.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatLog.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQError.h"

namespace xqsdk {
namespace {

using quarochat::QuaroChatClientDelegate;
using quarochat::QuaroChatConnectionState;

// Whether the core's disconnect code |code| means the server ended the login for a reason that
// has no event of its own: a refused token, an unknown user, a device bound elsewhere and a
// refused login parameter among them, so that no logout reaches the host as a mere disconnect
// (the core tells most of them as onLoginEnded, which needs no list).
bool isForcedLogoutCode(int code) {
  switch (code) {
    case tenvik::XQError::APP_ACTIVE_NUMBER_REACH_LIMITATION:
    case tenvik::XQError::INVALID_TOKEN:
    case tenvik::XQError::INVALID_PARAM:
    case tenvik::XQError::USER_AUTHENTICATION_FAILED:
    case tenvik::XQError::USER_NOT_FOUND:
    case tenvik::XQError::USER_BIND_ANOTHER_DEVICE:
    case tenvik::XQError::USER_LOGIN_TOO_MANY_DEVICES:
    case tenvik::XQError::USER_KICKED_BY_CHANGE_PASSWORD:
    case tenvik::XQError::USER_KICKED_BY_OTHER_DEVICE:
      return true;
    default:
      return false;
  }
}

// Whether the core's disconnect code |code| comes with the end of the login.
bool isLogoutCode(int code) {
  return isForcedLogoutCode(code) || code == tenvik::XQError::USER_LOGIN_ANOTHER_DEVICE ||
         code == tenvik::XQError::USER_DEVICE_CHANGED || code == tenvik::XQError::USER_REMOVED ||
         code == tenvik::XQError::SERVER_SERVING_DISABLED;
}

}  // namespace

QuaroChatConnectionListener::QuaroChatConnectionListener(Owner* owner) : mOwner(owner) {}

void QuaroChatConnectionListener::addDelegate(const std::shared_ptr<Delegate>& delegate,
                                              std::shared_ptr<quaro::QuaroChatDispatchQueue> queue) {
  if (!delegate) return;
  if (!queue) queue = quaro::QuaroChatDispatchQueue::mainQueue();
  std::lock_guard<std::mutex> lock(mLock);
  mMulticastDelegate.addDelegate(delegate, std::move(queue));
}

void QuaroChatConnectionListener::removeDelegate(const Delegate* delegate) {
  if (delegate == nullptr) return;
  std::lock_guard<std::mutex> lock(mLock);
  mMulticastDelegate.removeDelegate(delegate);
}

void QuaroChatConnectionListener::detachOwner() {
  std::lock_guard<std::mutex> lock(mOwnerLock);
  mOwner = nullptr;
}

void QuaroChatConnectionListener::onConnect(const std::string&) {
  mMulticastDelegate.invoke([](Delegate& d) { d.connectionStateDidChange(QuaroChatConnectionState::Connected); });
}

void QuaroChatConnectionListener::onDisconnect(std::shared_ptr<tenvik::XQError> error, const std::string& info,
                                               const std::string& reason) {
  const int code = error ? error->mErrorCode : 0;
  if (isLogoutCode(code)) {
    onLoginEnded(std::move(error), info, reason);
    return;
  }
  mMulticastDelegate.invoke([](Delegate& d) { d.connectionStateDidChange(QuaroChatConnectionState::Disconnected); });
}

void QuaroChatConnectionListener::onLoginEnded(std::shared_ptr<tenvik::XQError> error, const std::string& info,
                                               const std::string& reason) {
  const int code = error ? error->mErrorCode : 0;
  {
    // The core's login is over already: the client forgets it before any delegate hears why.
    std::lock_guard<std::mutex> lock(mOwnerLock);
    if (mOwner) mOwner->onServerLoggedOut();
  }
  if (code == tenvik::XQError::USER_LOGIN_ANOTHER_DEVICE || code == tenvik::XQError::USER_DEVICE_CHANGED) {
    // The other device's name and extension text reach delegates as API text (empty when not
    // valid UTF-8).
    const std::string deviceName = quaro::QuaroChatStringUtil::stdToNSString(info);
    mMulticastDelegate.invoke([](Delegate& d) { d.userAccountDidLoginFromOtherDevice(); });
    mMulticastDelegate.invoke([deviceName](Delegate& d) { d.userAccountDidLoginFromOtherDeviceWithName(deviceName); });
    const quarochat::QuaroChatLoginExtensionInfo extension{deviceName,
                                                           quaro::QuaroChatStringUtil::stdToNSString(reason)};
    mMulticastDelegate.invoke([extension](Delegate& d) { d.userAccountDidLoginFromOtherDeviceWithInfo(extension); });
  } else if (code == tenvik::XQError::USER_REMOVED) {
    mMulticastDelegate.invoke([](Delegate& d) { d.userAccountDidRemoveFromServer(); });
  } else if (code == tenvik::XQError::SERVER_SERVING_DISABLED) {
    mMulticastDelegate.invoke([](Delegate& d) { d.userDidForbidByServer(); });
  } else {
    // Every other reason (a refused token, a server key the client cannot confirm, ...) ends the
    // login as a forced logout that carries it, never as a mere disconnect.
    const quarochat::QuaroChatError converted = quaro::errorFromCore(error).value_or(
        quarochat::QuaroChatError(static_cast<int32_t>(tenvik::XQError::GENERAL_ERROR), std::string()));
    mMulticastDelegate.invoke([converted](Delegate& d) { d.userAccountDidForcedToLogout(converted); });
  }
}

void QuaroChatConnectionListener::onTokenNotification(std::shared_ptr<tenvik::XQError> error) {
  if (!error || error->mErrorCode != tenvik::XQError::TOKEN_EXPIRED) return;
  std::lock_guard<std::mutex> lock(mOwnerLock);
  if (mOwner) mOwner->onServerTokenExpired();
}

void QuaroChatConnectionListener::onReceiveToken(const std::string& token, long long expireTs) {
  std::lock_guard<std::mutex> lock(mOwnerLock);
  if (mOwner) mOwner->onServerToken(token, expireTs);
}

void QuaroChatConnectionListener::onDatabaseSetAside(const std::vector<std::string>& setAsidePaths) {
  mMulticastDelegate.invoke([setAsidePaths](Delegate& d) { d.localHistoryDidSetAside(setAsidePaths); });
}

void QuaroChatConnectionListener::onOfflineMessageSyncStart() {
  mMulticastDelegate.invoke([](Delegate& d) { d.onOfflineMessageSyncStart(); });
}

void QuaroChatConnectionListener::onOfflineMessageSyncFinish() {
  mMulticastDelegate.invoke([](Delegate& d) { d.onOfflineMessageSyncFinish(); });
}

bool QuaroChatConnectionListener::onVerifyServerCert(const std::vector<std::string>& certificates,
                                                     const std::string&) {
  std::vector<X509*> parsed;
  for (const std::string& der : certificates) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (certificate == nullptr) break;
    parsed.push_back(certificate);
  }
  // The trust object needs the server's certificate first and every one of the chain readable.
  if (parsed.empty() || parsed.size() != certificates.size()) {
    for (X509* c : parsed) X509_free(c);
    quaro::QuaroChatLog::log("create trust management object fail . status : -1");
    return false;
  }
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* chain = sk_X509_new_null();
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  bool verified = false;
  if (store && chain && context && X509_STORE_set_default_paths(store) == 1) {
    for (size_t i = 1; i < parsed.size(); ++i) sk_X509_push(chain, parsed[i]);
    if (X509_STORE_CTX_init(context, store, parsed[0], chain) == 1) verified = X509_verify_cert(context) == 1;
  }
  X509_STORE_CTX_free(context);
  sk_X509_free(chain);
  X509_STORE_free(store);
  for (X509* c : parsed) X509_free(c);
  quaro::QuaroChatLog::log(std::string("Evaluates trust for the specified certificate and policies. isVerify : ") +
                           (verified ? "1" : "0"));
  return verified;
}

}  // namespace xqsdk
