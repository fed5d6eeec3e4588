// The session's remaining operations: pushed and renewed tokens, ping and pong, offline-sync and
// database events for the listeners, presence statistics, the protocol log level, account
// creation over REST, the service self-test and the key helpers of the local store.
#include <rapidjson/document.h>

#include "foundation/XQDataReport.h"
#include "foundation/XQEncryptCalculateUtil.h"
#include "foundation/XQEncryptUtils.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "protocol/Statistics.h"
#include "protocol/StatisticsBody.h"
#include "src/config/XQConfigManager.h"
#include "src/session/XQSessionManager.h"

namespace tenvik {

// ---- Tokens ----------------------------------------------------------------------------------------

void XQSessionManager::onReceiveToken(const std::string& token, long long expireTs) {
  int64_t expiry = expireTs;
  if (expiry <= 0) {
    XQError error;
    mConfigManager->getTokenExpireTs(token, expiry, error);
    if (error.mErrorCode != XQError::EM_NO_ERROR) return;
  }
  mConfigManager->saveToken(token);
  notifyListeners([token, expiry](XQConnectionListener* listener) { listener->onReceiveToken(token, expiry); });
}

void XQSessionManager::onUnauthenticatedTokenRenewal() {
  if (mLoginType == LOGIN_TOKEN) {
    XQLog::error() << "renewed token without TLS ignored: the login token stays in use";
    return;
  }
  const auto interval = timings().unauthenticatedRenewalInterval;
  {
    std::lock_guard<std::mutex> guard(mRenewalMutex);
    const auto now = std::chrono::steady_clock::now();
    if (mRenewalInFlight || (mLastRenewal && now - *mLastRenewal < interval)) {
      XQLog::error() << "renewed token without TLS ignored: a token was fetched just now or is being fetched";
      return;
    }
    mRenewalInFlight = true;
  }
  mRenewalThread->executeTask([this] {
    fetchTokenForUnauthenticatedRenewal();
    std::lock_guard<std::mutex> guard(mRenewalMutex);
    mRenewalInFlight = false;
    mLastRenewal = std::chrono::steady_clock::now();
  });
}

void XQSessionManager::fetchTokenForUnauthenticatedRenewal() {
  // The user may have logged out while the fetch waited for its turn.
  if (loginState() == 0) return;
  const std::string user = mConfigManager->userName();
  const std::string password = mConfigManager->password();
  if (mLoginType == LOGIN_TOKEN || user.empty() || password.empty()) {
    XQLog::error() << "renewed token without TLS ignored: the login token stays in use";
    return;
  }
  // The REST service, which checks the password, gives the token; the one in the login answer
  // never goes out.
  XQLog::error() << "renewed token without TLS ignored: fetching a token from the REST service";
  // Kept only while the login whose password asked for it lasts.
  if (mConfigManager->fetchTokenForLogin() != XQError::EM_NO_ERROR) return;
  std::string token;
  if (mConfigManager->token(token, false, nullptr)->mErrorCode != XQError::EM_NO_ERROR) return;
  int64_t expiry = 0;
  XQError error;
  mConfigManager->getTokenExpireTs(token, expiry, error);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return;
  notifyListeners([token, expiry](XQConnectionListener* listener) { listener->onReceiveToken(token, expiry); });
}

std::string XQSessionManager::authenticatedEncryptPublicKey() {
  // A token login authorises the request with its own token, as at login.
  const std::string bearer = mLoginType == LOGIN_TOKEN ? mConfigManager->loginToken() : std::string();
  std::string publicKey;
  int encryptType = 0;
  if (mConfigManager->fetchAuthenticatedEncryptionInfo(publicKey, encryptType, bearer) != XQError::EM_NO_ERROR) {
    return {};
  }
  return publicKey;
}

void XQSessionManager::renewToken() {
  const std::string token = mConfigManager->loginToken();
  if (token.size() > 4) {
    XQLog::info() << "renewToken: " << token.substr(0, 4) << std::string(token.size() - 4, '*');
  }
  mChatClient->setJid(loginJid(mConfigManager->userName()), token);
}

// ---- Ping --------------------------------------------------------------------------------------------

void XQSessionManager::sendPing() {
  if (connectState() == 2) mChatClient->sendPing();
}

bool XQSessionManager::sendPing(bool wait, int timeoutMs) {
  if (connectState() != 2) return false;
  if (!wait) {
    mChatClient->sendPing();
    return true;
  }
  int code = 0;
  // The pong may come before this thread sleeps: the wait counts from before the ping goes.
  const int status =
      mPingWaits->wait(kPingKey, code, std::chrono::milliseconds(timeoutMs), [this] { mChatClient->sendPing(); });
  if (status == XQSemaphoreTracker::kNotified) return true;
  XQLog::error() << "pong is not received after timeout : " << timeoutMs;
  return false;
}

void XQSessionManager::onPong() {
  mPingWaits->notify(kPingKey);
  notifyListeners([](XQConnectionListener* listener) { listener->onPong(); });
}

// ---- Relayed events ----------------------------------------------------------------------------

void XQSessionManager::onOfflineMessageSyncStart() {
  notifyListeners([](XQConnectionListener* listener) { listener->onOfflineMessageSyncStart(); });
}

void XQSessionManager::onOfflineMessageSyncFinish() {
  notifyListeners([](XQConnectionListener* listener) { listener->onOfflineMessageSyncFinish(); });
}

void XQSessionManager::onDatabaseOpened(int code) {
  notifyListeners([code](XQConnectionListener* listener) {
    listener->onDatabaseOpened(std::make_shared<XQError>(code));
  });
}

void XQSessionManager::onDatabaseSetAside(const std::vector<std::string>& setAsidePaths) {
  // Told before the login that opens the database has begun (and counted): the round stays untied.
  notifyListeners([setAsidePaths](XQConnectionListener* listener) { listener->onDatabaseSetAside(setAsidePaths); },
                  false);
}

// ---- Presence and log level ----------------------------------------------------------------------

void XQSessionManager::setPresence(long chatTime, const std::string& location) {
  if (connectState() != 2) return;
  auto body = std::make_unique<protocol::StatisticsBody>();
  body->setOperation(protocol::StatisticsBody::INFORMATION);
  body->setImTime(static_cast<long>(mLoginDuration.load()));
  body->setChatTime(chatTime);
  body->setLocation(location);
  protocol::Statistics meta(std::move(body));
  mChatClient->send(meta, nullptr, -1, true);
}

void XQSessionManager::updateLogLevel() {
  XQLog::error() << "XQSessionManager::updateLogLevel";
  mChatClient->logSink().removeLogHandler(this);
  const auto options = mConfigManager->getChatConfigs();
  const int level = options ? static_cast<int>(options->logLevel) : 0;
  mChatClient->logSink().registerLogHandler(static_cast<protocol::LogLevel>(level), 0xffffff, this);
}

// ---- Account creation ---------------------------------------------------------------------------

std::shared_ptr<XQError> XQSessionManager::createAccount(const std::string& user, const std::string& password) {
  XQLog::info() << "XQSessionManager::createAccount()";
  const std::string name = XQStringUtil::trimWhiteSpace(XQStringUtil::lowercaseString(user));
  if (!XQStringUtil::regexUsername(name)) return std::make_shared<XQError>(XQError::INVALID_USER_NAME);
  std::string url = mConfigManager->restBaseUrl(true, false) + "/users";
  XQDataReport::get_instance()->setUid(user);
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_CREATE);
  const int64_t start = XQTimeUtil::intTimestamp();
  auto result = std::make_shared<XQError>(XQError::EM_NO_ERROR);
  const XQMap<std::string, XQAttributeValue> body{{"username", XQAttributeValue(name)},
                                                  {"password", XQAttributeValue(password)}};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    XQHttpRequest request(url, XQVector<std::string>(), body, 40);
    std::string response;
    const long status = request.perform(response);
    report->requestCollectRestEvent("Rest_CreateAccount", attempt, request.httpTimeSpent(), static_cast<int>(status),
                                    request.getErrorDesc(), url, request.httpMethod());
    if (status >= 200 && status <= 299) {
      XQLog::info() << "createAccount response: " << response;
      result = std::make_shared<XQError>(XQError::EM_NO_ERROR);
      break;
    }
    XQLog::error() << "createAccount status: " << status << " response: " << response;
    std::string errorText;
    std::string description;
    rapidjson::Document document;
    if (XQJsonReader::parse(response, document) && document.IsObject()) {
      XQJsonReader::getString(document, "error", errorText);
      XQJsonReader::getString(document, "error_description", description);
    }
    if (status == 429) {
      result = std::make_shared<XQError>(XQError::EXCEED_SERVICE_LIMIT, description);
      break;
    }
    if (status == 400 && description == "USERNAME_TOO_LONG") {
      result = std::make_shared<XQError>(XQError::USER_NAME_TOO_LONG, description);
      break;
    }
    if (errorText == "illegal_argument") {
      result = std::make_shared<XQError>(XQError::USER_ILLEGAL_ARGUMENT);
      break;
    }
    if (errorText == "duplicate_unique_property_exists") {
      result = std::make_shared<XQError>(XQError::USER_ALREADY_EXIST);
      break;
    }
    result = std::make_shared<XQError>(XQError::USER_REG_FAILED, request.getErrorDesc());
    const std::string backup = mConfigManager->restBaseUrl(true, true);
    if (backup.empty()) break;
    url = backup + "/users";
  }
  report->reportOperationInfo(XQTimeUtil::intTimestamp() - start, result->mErrorCode, result->mDescription);
  return result;
}

// ---- Self-test ------------------------------------------------------------------------------------

std::shared_ptr<XQError> XQSessionManager::check(const std::string& user, const std::string& password,
                                                 XQChatConfigs::CheckType type) {
  auto result = std::make_shared<XQError>(XQError::EM_NO_ERROR);
  const std::shared_ptr<XQDNSManager> dnsManager = dns();
  switch (type) {
    case XQChatConfigs::CHECK_APPKEY_AND_CREDENTIALS: {
      if (!appKeyHasOrganisation(mConfigManager->appKey())) {
        result->setErrorCode(XQError::INVALID_APP_KEY);
      } else if (user.empty() || !XQStringUtil::regexUsername(user)) {
        result->setErrorCode(XQError::INVALID_USER_NAME);
      } else if (password.empty()) {
        result->setErrorCode(XQError::INVALID_PASSWORD);
      }
      return result;
    }
    case XQChatConfigs::CHECK_SERVER_CONFIGURATION: {
      if (!dnsManager) return std::make_shared<XQError>(XQError::SERVER_GET_DNSLIST_FAILED);
      result = dnsManager->getDnsListFromServer(nullptr);
      XQLog::debug() << "XQServiceChecker, server configuration "
                     << (result->mErrorCode == XQError::EM_NO_ERROR ? "success" : "failure");
      return result;
    }
    case XQChatConfigs::CHECK_REST_TOKEN: {
      const int code = mConfigManager->fetchToken(user, password, nullptr);
      XQLog::debug() << "XQServiceChecker, token: " << code;
      if (dnsManager && !dnsManager->isEnableTLSConnect()) {
        std::string publicKey;
        int encryptType = 0;
        const int status = mConfigManager->fetchEncryptionInfo(publicKey, encryptType, nullptr);
        if (status != XQError::EM_NO_ERROR) {
          // Nothing was learned: the protocol client keeps the key its next connect needs.
          XQLog::error() << "fetch encryption info failed: " << status;
        } else {
          mChatClient->setEncryptPublicKey(publicKey);
          mChatClient->setEncryptType(static_cast<protocol::EncryptType>(encryptType));
        }
      }
      result->setErrorCode(code);
      return result;
    }
    case XQChatConfigs::CHECK_LOGIN: {
      const auto finish = [&result](int status) {
        if (status == XQSemaphoreTracker::kNotified) {
          XQLog::debug() << "XQServiceChecker, login success";
        } else if (status == XQSemaphoreTracker::kTimedOut) {
          XQLog::debug() << "XQServiceChecker, login timeout";
        } else {
          XQLog::debug() << "XQServiceChecker, login cancelled";
        }
        result->setErrorCode(status);
        return result;
      };
      // Taken as a login takes it, up to the check's own login state: a login holds it until it
      // ends (an automatic one stays at state 0 through its REST steps), so the check neither
      // writes over a running login's user and password nor lets a login start beside its own.
      std::unique_lock<std::recursive_mutex> loginGuard(mLoginMutex);
      if (loginState() != 0) {
        loginGuard.unlock();
        // A session that is logged in, or logging in, is not logged in again: that would close
        // its connection, and a failed check would leave it without a login and without a
        // logout. The check answers from the session's own connection instead; another check's
        // login still under way is given the login wait to end first, and its failure is the
        // check's.
        const auto deadline = std::chrono::steady_clock::now() + timings().loginWait;
        const int state = awaitLoginOutcome(deadline);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const XQConnectResult outcome = state == 1            ? CONNECT_TIMEOUT
                                        : state == 0          ? CONNECT_FAILED
                                        : connectState() == 2 ? CONNECT_SUCCESS
                                        : left.count() <= 0   ? CONNECT_TIMEOUT
                                                              : awaitNextConnection(left);
        return finish(outcome == CONNECT_SUCCESS   ? XQSemaphoreTracker::kNotified
                      : outcome == CONNECT_TIMEOUT ? XQSemaphoreTracker::kTimedOut
                                                   : XQSemaphoreTracker::kCancelled);
      }
      setUserName(user);
      mConfigManager->setLogin(user, password, false);
      XQDNSManager::Host host;
      if (dnsManager) dnsManager->getCurrentHost(XQDNSManager::HOST_IM, host, true);
      mChatClient->setPassword(loginJid(user), password);
      setChatServer(host);
      XQDNSManager::Host kvtHost;
      if (dnsManager &&
          dnsManager->getCurrentHost(XQDNSManager::HOST_KVT, kvtHost, true)->mErrorCode == XQError::EM_NO_ERROR) {
        setKvtServer(kvtHost);
      }
      const LoginMark own = currentLoginMark();
      {
        std::lock_guard<std::recursive_mutex> stateGuard(mLoginStateMutex);
        mCheckLogin = own;
      }
      setLoginState(1);
      loginGuard.unlock();
      int code = 0;
      const int status = mLoginWaits->wait(user, code, timings().loginWait, [this] { doConnect(nullptr, true); });
      {
        // The outcome is the check's own login's alone: a logout during the wait, and a login
        // begun after it, keep the state they wrote.
        std::lock_guard<std::recursive_mutex> stateGuard(mLoginStateMutex);
        if (isPresentLogin(own)) setLoginState(status == XQSemaphoreTracker::kNotified ? 2 : 0);
      }
      return finish(status);
    }
  }
  return result;
}

bool XQSessionManager::checkLoginInPlace() const {
  std::lock_guard<std::recursive_mutex> stateGuard(mLoginStateMutex);
  return mLoginState != 0 && mCheckLogin && isPresentLogin(*mCheckLogin);
}

// ---- Key helpers ------------------------------------------------------------------------------------

bool XQSessionManager::getEncryptionKey(const std::string& first, const std::string& second, unsigned char* key) {
  return XQEncryptCalculateUtil::getAESKey(second, first, key, mCryptoUtil.get());
}

std::string XQSessionManager::ecbEncrypt(const std::string& text) {
  (void)text;
  // This platform offers no AES encryptor: nothing can be encrypted this way.
  if (!mCryptoUtil->getAESEncryptor()) return {};
  return {};
}

std::string XQSessionManager::ecbDecrypt(const std::string& text) {
  (void)text;
  if (!mCryptoUtil->getAESEncryptor()) return {};
  return {};
}

}  // namespace tenvik
