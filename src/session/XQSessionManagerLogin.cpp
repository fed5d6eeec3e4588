// The session's login with a password or a token, the automatic login, the completion of a login
// when the server accepts it, and logout.
#include "foundation/XQCollector.h"
#include "foundation/XQDataReport.h"
#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeTag.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/session/XQSessionManager.h"

namespace tenvik {
namespace {

// |token| with every character but the last four replaced by "*"; empty for four or fewer.
std::string maskAllButLastFour(const std::string& token) {
  if (token.size() <= 4) return {};
  // A 10-character token becomes six stars followed by its last four characters. The size check
  // above also keeps the subtraction from wrapping below zero.
  return std::string(token.size() - 4, '*') + token.substr(token.size() - 4);
}

}  // namespace

// The search for "#" starts at index 1, so at least one character must stand before it: "a#b"
// passes, while "#b" and "ab" do not. Nothing is required after the "#".
bool XQSessionManager::appKeyHasOrganisation(const std::string& appKey) {
  return appKey.size() > 1 && appKey.find('#', 1) != std::string::npos;
}

// Reads the configuration at each call, so login, check and renewToken build the address the same
// way and pick up whatever the configuration holds at that moment.
protocol::JID XQSessionManager::loginJid(const std::string& user) const {
  return protocol::JID(user, mConfigManager->appKey(), mConfigManager->chatDomain(), mConfigManager->clientResource());
}

// Manual login: runs the shared login with a fresh report, then records the time spent and the
// final code in it, for refusals as well as successes. Passing true for configurationKnown skips
// the request for the server configuration.
std::shared_ptr<XQError> XQSessionManager::login(const std::string& user, const std::string& credential,
                                                 LoginType type, bool configurationKnown) {
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_LOGIN);
  const int64_t start = XQTimeUtil::intTimestamp();
  auto error = login(user, credential, type, false, report, configurationKnown);
  report->reportOperationInfo(XQTimeUtil::intTimestamp() - start, error->mErrorCode, error->mDescription);
  return error;
}

// Takes the same path as a manual login with the automatic flag set. The configurationKnown
// argument makes no difference here, since only the manual branch reads it. A returned EM_NO_ERROR
// means the connection was started, not that the server has accepted it.
std::shared_ptr<XQError> XQSessionManager::autoLogin(const std::string& user, const std::string& credential,
                                                     bool isToken) {
  XQLog::error() << "autoLogin";
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_AUTOLOGIN);
  const int64_t start = XQTimeUtil::intTimestamp();
  auto error = login(user, credential, isToken ? LOGIN_TOKEN : LOGIN_PASSWORD, true, report, false);
  report->reportOperationInfo(XQTimeUtil::intTimestamp() - start, error->mErrorCode, error->mDescription);
  return error;
}

// Works in a fixed order: check the input, claim the session, settle the servers, give the
// protocol client its key, credential and hosts, then connect through loginAttempt. The client has
// to hold all of these before doConnect runs.
std::shared_ptr<XQError> XQSessionManager::login(const std::string& user, const std::string& credential,
                                                 LoginType type, bool automatic,
                                                 std::shared_ptr<XQRequestReport> report, bool configurationKnown) {
  // Checks before the login mutex leave the session as it is.
  auto error = std::make_shared<XQError>(XQError::EM_NO_ERROR);
  XQLog::info() << "XQSessionManager::login automatic: " << automatic << " type: " << static_cast<int>(type)
                << " user: " << user;
  XQLog::message() << "login automatic: " << automatic << " user: " << user;
  if (type == LOGIN_TOKEN) {
    const std::string masked = maskAllButLastFour(credential);
    if (!masked.empty()) XQLog::info() << "login token: " << masked;
  }

  const std::string appKey = mConfigManager->appKey();
  // Either an app key with an organisation part or a non-empty app id is enough; the login is
  // refused only when both are lacking.
  if (!appKeyHasOrganisation(appKey) && mConfigManager->appId().empty()) {
    error->setErrorCode(XQError::INVALID_PARAM);
    return error;
  }
  if (user.empty() || !XQStringUtil::regexUsername(user)) {
    error->setErrorCode(XQError::INVALID_USER_NAME);
    return error;
  }
  if (credential.empty()) {
    error->setErrorCode(type == LOGIN_TOKEN ? XQError::INVALID_TOKEN : XQError::INVALID_PASSWORD);
    return error;
  }

  // Held until this method returns, including the wait for the server, so a login or logout on
  // another thread waits for this one to end. The state must be tested under it, or two logins
  // could both find the session free.
  std::lock_guard<std::recursive_mutex> loginGuard(mLoginMutex);
  if (loginState() != 0) {
    const std::string current = userName();
    if (current == user) {
      XQLog::error() << current << " same user has already login";
      error->setErrorCode(XQError::USER_ALREADY_LOGIN);
    } else {
      XQLog::error() << current << " another user has already login";
      error->setErrorCode(XQError::USER_ALREADY_LOGIN_ANOTHER);
    }
    return error;
  }
  // Reached only once the session is known to be free, so a refused second login does not disturb
  // the generation, type or reconnect count of the one in place.
  ++mLoginGeneration;
  mLoginType = type;
  mAutoLogin = automatic;
  mReconnectAttempts = -1;

  // Every failure from here on leaves the session logged out with no login data.
  auto fail = [&](std::shared_ptr<XQError> failure) {
    // Used only for failures before the first connection attempt. It hands its argument back so
    // that a caller can clean up and return in one statement.
    mConfigManager->clearLoginInfo();
    setUserName("");
    setLoginState(0);
    return failure;
  };

  setUserName(user);
  mConfigManager->setLogin(user, credential, type == LOGIN_TOKEN);
  XQDataReport::get_instance()->setUid(user);
  // The host may give new options meanwhile: the text is copied under the manager's lock.
  const std::string extension = mConfigManager->loginExtensionInfo();
  // Clears a manual mark that an earlier login may have left because it never connected. A manual
  // login sets the mark again once its REST steps have passed, and onConnect clears it.
  mChatClient->updateProvision([&](protocol::Provision& provision) {
    provision.setIsManualLogin(false);
    if (!extension.empty()) provision.setDeviceReason(extension);
  });

  const std::shared_ptr<XQDNSManager> dnsManager = dns();
  if (!dnsManager) return fail(std::make_shared<XQError>(XQError::SERVER_GET_DNSLIST_FAILED));
  // A configuration from the plain-TCP fallback could come from anyone on the path: no password
  // or token goes to the hosts it names.
  auto unauthenticated = [&] { return dnsSwitchOn() && dnsManager->isFromTcpServer(); };
  auto unauthenticatedError = [] {
    XQLog::error() << "login refused: " << XQDNSManager::kUnauthenticatedConfigText;
    return std::make_shared<XQError>(XQError::SERVER_GET_DNSLIST_FAILED, XQDNSManager::kUnauthenticatedConfigText);
  };
  std::string publicKey;
  int encryptType = 0;
  bool fetchedEncryption = false;
  if (!automatic) {
    // State 1 marks a manual login as under way during its REST steps. An automatic login stays at
    // 0 until loginAttempt moves it to 2.
    setLoginState(1);
    // Reset first, so that a serving type left from an earlier fetch cannot decide this login. A
    // successful fetch that brings serving type 2 is still turned into a failure below.
    dnsManager->setServingConfig(XQDNSManager::XQServingConfig{});
    if (dnsSwitchOn() && !configurationKnown) {
      std::shared_ptr<XQError> dnsError = dnsManager->getDnsListFromServer(report);
      if (dnsError->mErrorCode == XQError::EM_NO_ERROR && dnsManager->servingConfig().servingType == 2) {
        dnsError = std::make_shared<XQError>(XQError::SERVER_SERVING_DISABLED);
      }
      if (dnsError->mErrorCode != XQError::EM_NO_ERROR) {
        XQLog::error() << "getDnsListFromServer failed";
        return fail(dnsError);
      }
    }
    if (unauthenticated()) return fail(unauthenticatedError());
    // fetchToken returns only a code; the token itself is asked for further down through token().
    // A wrong password therefore ends the login here, before any connection is made.
    if (type == LOGIN_PASSWORD) {
      const int code = mConfigManager->fetchToken(user, credential, report);
      if (code != XQError::EM_NO_ERROR) return fail(std::make_shared<XQError>(code));
    }
    // Both kinds of manual login fetch the server's key: a token login on a fresh install has none
    // stored, and the payloads it sends could not be read by the server without it. A token login
    // authorises the request with its own token.
    if (!dnsManager->isEnableTLSConnect()) {
      const std::string bearer = type == LOGIN_TOKEN ? credential : std::string();
      const int status = mConfigManager->fetchEncryptionInfo(publicKey, encryptType, report, bearer);
      // A failure here does not end the login: fetchedEncryption stays false, and the key already
      // stored is used instead.
      if (status != XQError::EM_NO_ERROR) {
        XQLog::error() << "fetch encryption info from server failed status: " << status;
      } else {
        fetchedEncryption = true;
      }
    }
    mChatClient->updateProvision([](protocol::Provision& provision) { provision.setIsManualLogin(true); });
  }

  XQDNSManager::Host chatHost;
  XQDNSManager::Host backupHost;
  dnsManager->getHostWithPriority(1, XQDNSManager::HOST_IM, chatHost, true);
  auto hostError = dnsManager->getHostWithPriority(2, XQDNSManager::HOST_IM, backupHost, true);
  if (hostError->mErrorCode != XQError::EM_NO_ERROR) return fail(hostError);
  // Asked a second time because an automatic login skips the manual branch, which makes this its
  // first check. It has to come before the credential and the hosts are given to the client.
  if (unauthenticated()) return fail(unauthenticatedError());

  const bool tls = dnsManager->isEnableTLSConnect();
  if (!tls) {
    // The stored key serves an automatic login and a manual one whose fetch failed. A key fetched
    // just now is not overwritten by it.
    if (!fetchedEncryption) mConfigManager->encryptionInfo(publicKey, encryptType);
    if (automatic && publicKey.empty()) {
      // The store that kept the server's key was set aside or emptied: without the key the
      // connection never carries the credential. It is fetched as a manual login fetches it; an
      // automatic login that cannot get it fails rather than report a session that never connects.
      const int code = fetchKeyForAutomaticLogin(user, credential, type, publicKey, encryptType, report);
      if (code != XQError::EM_NO_ERROR) {
        XQLog::error() << "automatic login without the server's key, which could not be fetched: " << code;
        return fail(std::make_shared<XQError>(code));
      }
    }
    mChatClient->setEncryptPublicKey(publicKey);
    mChatClient->setEncryptType(static_cast<protocol::EncryptType>(encryptType));
  } else {
    XQLog::info() << "TLS connection: payload encryption is not set up";
  }

  const protocol::JID jid = loginJid(user);
  if (type == LOGIN_TOKEN) {
    mChatClient->setTokenWithCidVid(jid, credential, dnsManager->cid(), dnsManager->vid());
  } else {
    std::string token;
    const auto tokenError = mConfigManager->token(token, false, nullptr);
    XQLog::error() << "token status:  " << tokenError->mErrorCode;
    // Three codes are final, because the server has rejected the user or the service. With any
    // other code the token is merely unavailable, so the client gets the password instead.
    const int code = tokenError->mErrorCode;
    if (code == XQError::EM_NO_ERROR) {
      mChatClient->setJid(jid, token);
    } else if (code == XQError::USER_AUTHENTICATION_FAILED || code == XQError::USER_NOT_FOUND ||
               code == XQError::SERVER_SERVING_DISABLED) {
      return fail(std::make_shared<XQError>(code));
    } else {
      XQLog::debug() << "fetch token failed: downgrade";
      mChatClient->setPassword(jid, credential);
    }
  }

  XQDNSManager::Host kvtHost;
  // This host is optional: when none is found, the login goes on without it.
  if (dnsManager->getHostWithPriority(1, XQDNSManager::HOST_KVT, kvtHost, true)->mErrorCode ==
      XQError::EM_NO_ERROR) {
    setKvtServer(kvtHost);
  }
  mChatClient->setServer(chatHost.address(), chatHost.port, chatHost.tls);
  mChatClient->setBackupServer(backupHost.address(), backupHost.port, backupHost.tls);

  XQTimeTag timeTag;
  timeTag.startTime = XQTimeTag::now();
  const int64_t start = XQTimeUtil::intTimestamp();
  error = loginAttempt(false, automatic, report);
  // One retry, for manual logins only, with the main and backup servers exchanged. For these two
  // codes the first attempt leaves the state at 1, so the session does not look logged out between
  // the attempts.
  if (!automatic && dnsSwitchOn() &&
      (error->mErrorCode == XQError::SERVER_NOT_REACHABLE || error->mErrorCode == XQError::SERVER_UNKNOWN_ERROR)) {
    mChatClient->setServer(backupHost.address(), backupHost.port, backupHost.tls);
    mChatClient->setBackupServer(chatHost.address(), chatHost.port, chatHost.tls);
    error = loginAttempt(true, automatic, report);
  }
  timeTag.endTime = XQTimeTag::now();
  const int64_t end = XQTimeUtil::intTimestamp();
  XQCollector::collectIMLoginTime(timeTag);
  // Covers the connection attempts but not the REST steps before them; with a retry, it is the sum
  // of both. setPresence sends this value later.
  mLoginDuration = end - start;
  XQLog::debug() << "login return: " << error->mErrorCode;

  // An automatic login gets here even if its wait ran out, since loginAttempt reports no error for
  // it.
  if (error->mErrorCode == XQError::EM_NO_ERROR) {
    std::string resource = mChatClient->provisionResource();
    if (resource.empty()) resource = "mobile";
    mConfigManager->setDeviceResource(resource);
    if (!tls) {
      const std::string usedKey = mChatClient->getEncryptPublicKey();
      const int usedType = static_cast<int>(mChatClient->getEncryptType());
      // The client may end the login with another key or type than it was given. Only then is the
      // stored pair replaced, so that the next login starts from the one in use.
      if (usedKey != publicKey || usedType != encryptType) mConfigManager->setEncryptionInfo(usedKey, usedType);
    }
  } else if (loginState() == 0) {
    // A refused or timed-out login leaves nothing behind.
    mConfigManager->clearLoginInfo();
    setUserName("");
  }
  if (report) {
    report->requestCollectPlexoEvent("Plexo_loginAuth", 1, end - start, error->mErrorCode, error->mDescription,
                                     mChatClient->getDomain(), mChatClient->getPort(), "");
  }
  return error;
}

int XQSessionManager::fetchKeyForAutomaticLogin(const std::string& user, const std::string& credential,
                                                LoginType type, std::string& publicKey, int& encryptType,
                                                const std::shared_ptr<XQRequestReport>& report) {
  // A password login needs a token first, because it passes an empty bearer to the key request. A
  // token login passes its own credential instead.
  if (type == LOGIN_PASSWORD) {
    const int code = mConfigManager->fetchToken(user, credential, report);
    if (code != XQError::EM_NO_ERROR) return code;
  }
  const std::string bearer = type == LOGIN_TOKEN ? credential : std::string();
  const int code = mConfigManager->fetchEncryptionInfo(publicKey, encryptType, report, bearer);
  if (code != XQError::EM_NO_ERROR) return code;
  // A request that succeeds but brings an empty key counts as a failure, since the caller needs
  // the key to connect.
  return publicKey.empty() ? XQError::SERVER_UNKNOWN_ERROR : XQError::EM_NO_ERROR;
}

// Connects once and waits under the user's name, the key that onConnect notifies and logout
// cancels. The connect is passed into the wait, so an answer that arrives before this thread
// sleeps is not lost.
std::shared_ptr<XQError> XQSessionManager::loginAttempt(bool retry, bool automatic,
                                                        const std::shared_ptr<XQRequestReport>& report) {
  XQLog::debug() << "Calling connect. retry: " << retry;
  auto error = std::make_shared<XQError>(XQError::EM_NO_ERROR);
  const std::string user = userName();
  const auto wait = timings().loginWait;
  int code = 0;
  if (automatic) {
    // Must come before doConnect: onConnect disconnects when it finds state 0. The result of the
    // wait is dropped, so the session stays at state 2 even without a connection.
    setLoginState(2);
    mLoginWaits->wait(user, code, wait, [&] { doConnect(report, true); });
    return error;
  }
  {
    std::lock_guard<std::mutex> guard(mLoginFailureMutex);
    // Emptied before connecting, so that a failure cannot report the text of an earlier attempt.
    mLoginFailureText.clear();
  }
  const int status = mLoginWaits->wait(user, code, wait, [&] { doConnect(report, false); });
  if (status == XQSemaphoreTracker::kNotified) {
    setLoginState(2);
    // The token is saved only once the server has accepted it.
    if (mLoginType == LOGIN_TOKEN) mConfigManager->loginSuccessSaveToken();
  } else if (status == XQSemaphoreTracker::kTimedOut) {
    XQLog::error() << "login timeout";
    error->setErrorCode(XQError::SERVER_TIMEOUT);
    setLoginState(0);
  } else {
    XQLog::error() << "login failed: " << code << " retry: " << retry;
    std::string text;
    {
      std::lock_guard<std::mutex> guard(mLoginFailureMutex);
      text.swap(mLoginFailureText);
    }
    error->setErrorCode(code, text);
    if (code == XQError::SERVER_NOT_REACHABLE || code == XQError::SERVER_UNKNOWN_ERROR) {
      // With the server switch on, the first attempt keeps state 1 because login() is about to try
      // the other server. The retry, or an attempt without the switch, ends at 0.
      if (retry || !dnsSwitchOn()) setLoginState(0);
    } else {
      setLoginState(0);
    }
  }
  return error;
}

void XQSessionManager::onConnect(const std::string& reason) {
  // True for every manual login; for an automatic one, only when the server gave a reason. An
  // automatic login with an empty reason sets it to false.
  mConfigManager->lastLoginOnOtherDevice = mAutoLogin ? !reason.empty() : true;
  mChatClient->updateProvision([](protocol::Provision& provision) { provision.setIsManualLogin(false); });
  // The login may have timed out or been logged out while the connection was being made. Such a
  // late connection is closed, and no waiting thread is woken.
  if (loginState() == 0) {
    disconnect();
    return;
  }
  // Set before the waits are notified, so that a woken thread already finds the session connected.
  setConnectState(2);
  const std::string user = userName();
  if (chatTransportMode()) mLoginWaits->notify(user + "#provision");
  mLoginWaits->notify(user);
  notifyStateChange(XQError::EM_NO_ERROR, "", "");
}

void XQSessionManager::logout() {
  std::lock_guard<std::recursive_mutex> loginGuard(mLoginMutex);
  if (loginState() == 0) {
    XQLog::error() << "logout, user not login";
    return;
  }
  XQLog::info() << "begin logout ..";
  const std::string user = userName();
  mLoginWaits->cancel(user + "#provision", XQError::USER_NOT_LOGIN);
  // A login() on another thread holds the login mutex through its wait, so it has ended by now.
  // The check's login releases the mutex before waiting, and its wait is ended here with
  // USER_NOT_LOGIN.
  mLoginWaits->cancel(user, XQError::USER_NOT_LOGIN);
  cancelReconnectschedule();
  if (connectState() != 0) {
    stopReceive();
    setConnectState(0);
  }
  mChatClient->cleanLoginInfo();
  mConfigManager->clearLoginInfo();
  if (const auto dnsManager = dns()) dnsManager->clearDnsConfig();
  setUserName("");
  mReconnectAttempts = -1;
  // Logged out before the waits end: a wait that starts meanwhile sees it and ends at once.
  std::lock_guard<std::recursive_mutex> stateGuard(mLoginStateMutex);
  // State and logout count change under one lock, so code that takes the same mutex, such as the
  // end of the check's login, sees both or neither.
  mLoginState = 0;
  ++mLogouts;
  mConnectResult->cancel(-1);
  XQLog::info() << "logout complete";
}

void XQSessionManager::setServerLogoutHandler(ServerLogoutHandler handler) {
  // The new handler replaces the earlier one under its own mutex, so setting it does not have to
  // wait for a login in progress.
  std::lock_guard<std::mutex> guard(mServerLogoutMutex);
  mServerLogoutHandler = std::move(handler);
}

}  // namespace tenvik
