// The account operations of the core client object: logins and logout, app key and app id
// changes, REST tokens, the user's devices, the packed log file, presence, the service check and
// the connection controls.
#include <utility>

#include "foundation/XQCollector.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeTag.h"
#include "foundation/XQTimeUtil.h"
#include "src/chat/XQChatManager.h"
#include "src/client/XQChatClientImpl.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQDNSManager.h"
#include "src/push/XQPushManager.h"
#include "src/report/XQCrashMonitor.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQStatisticsManager.h"

namespace tenvik {

namespace {

// Results in this code are error objects even on success, made here with EM_NO_ERROR and an empty
// description, so a caller has to look at mErrorCode and not just at the pointer.
std::shared_ptr<XQError> makeError(int code) { return std::make_shared<XQError>(code, ""); }

// The name a login compares, opens and logs in: lower-cased, then trimmed.
std::string normalizeUserName(const std::string& userName) {
  // " Alice " becomes "alice". The same form is compared with the stored login user, used to open
  // the database and sent to the session, so spellings that differ in case or outer spaces mean
  // one user.
  return XQStringUtil::trimWhiteSpace(XQStringUtil::lowercaseString(userName));
}

// The packed log file, in the log folder.
constexpr char kPackedLogName[] = "log.gz";

}  // namespace

// ---- Logins ------------------------------------------------------------------------------------------

std::shared_ptr<XQError> XQChatClientImpl::checkAppkeyValid(bool& byAppId) {
  // Reports through byAppId whether the key had to be fetched by app id; login passes that on to
  // the session. A null return means a key was already set, while the app id path returns an
  // object with EM_NO_ERROR on success, which is why callers test both the pointer and the code.
  byAppId = false;
  if (!mConfigManager->appKey().empty()) return nullptr;
  if (!mConfigManager->appId().empty()) {
    XQLog::info() << "get appkey by appid";
    // Fetching the DNS list is also what is expected to fill in the app key for an app id, so the
    // key is read again afterwards.
    std::shared_ptr<XQError> error = mConfigManager->getDnsManager()->getDnsListFromServer(nullptr);
    // No error object from the fetch counts as a failure, and it keeps the next line from reading
    // through null.
    if (!error) error = makeError(XQError::SERVER_GET_DNSLIST_FAILED);
    if (error->mErrorCode != XQError::EM_NO_ERROR) return error;
    // A fetch that succeeds but leaves the key empty is still a failure: the login cannot go on
    // without a key.
    if (mConfigManager->appKey().empty()) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
    byAppId = true;
    return error;
  }
  XQLog::error() << "appId & appkey both empty";
  return makeError(XQError::INVALID_PARAM);
}

// Opens the user's store before the server is asked. False does not stop a login: login and
// autoLogin log it and go on to the session.
bool XQChatClientImpl::checkDBValid(const std::string& userName) {
  // The name finds the user's files in the store folder before the server has seen it: a name
  // the server would refuse (a path separator, say) must name no file, here or elsewhere. The
  // session's login then refuses it.
  if (!XQStringUtil::regexUsername(userName)) return false;
  // The result is held back until the open report has been looked at, so the host hears of files
  // set aside even when the open itself failed.
  const bool opened = openUserDatabase(userName);
  // A database that could not be read was moved aside during this open, or the database the
  // store had made was gone: the host hears it once, with the names the files kept aside now
  // have (for a database that was gone, only what was left beside it), since the user's history
  // is no longer in the store.
  const XQDatabase::OpenReport report = mDatabase->lastOpenReport();
  if (!report.setAsidePaths.empty() || !report.missingPaths.empty()) {
    mSessionManager->onDatabaseSetAside(report.setAsidePaths);
  }
  return opened;
}

// Picks how the user's database is opened from the strategy recorded for that user. Recovery of
// the plain database name and the update of the retry count come first, because the strategy is
// read after them and has to reflect both.
bool XQChatClientImpl::openUserDatabase(const std::string& userName) {
  mDatabase->CheckAndRecoverToPlainDBName(userName);
  mDatabase->updateDBStrategyRetryTimes(userName);
  const XQDatabase::FallbackStrategy strategy = mDatabase->getDBStrategy(userName).first;
  XQLog::debug() << "XQChatClientImpl::checkDBValid strategy: " << static_cast<int>(strategy);
  const std::shared_ptr<XQChatConfigs> options = mConfigManager->getChatConfigs();
  // Without chat configs the id is empty, and the open is still tried with it.
  const std::string installId = options ? options->deviceUuid : std::string();
  switch (strategy) {
    case XQDatabase::UNDECIDED:
      // With no strategy recorded yet, a database that is already encrypted, or a user with none
      // so far, goes straight to ENCRYPT. What remains is an existing database that is not
      // encrypted, and that one has to be migrated.
      if (mDatabase->isEncryptDB(userName, installId) || mDatabase->isNewUser(userName, "")) {
        mDatabase->setDBStrategy(userName, XQDatabase::ENCRYPT);
        return mDatabase->openEncrypt(userName, installId);
      }
      // The strategy is recorded before the work starts. A later login that finds MIGRATE recorded
      // makes the same continueMigration call from its own case below, without deciding again.
      mDatabase->setDBStrategy(userName, XQDatabase::MIGRATE);
      return mDatabase->continueMigration(userName, installId);
    case XQDatabase::PLAINTEXT:
      return mDatabase->openPlaintext(userName, installId);
    case XQDatabase::ENCRYPT:
      return mDatabase->openEncrypt(userName, installId);
    case XQDatabase::MIGRATE:
      return mDatabase->continueMigration(userName, installId);
  }
  // Reached for a strategy value outside the four cases; nothing has been opened then.
  return false;
}

// Checks for a login in progress, makes sure of an app key, opens the database, logs in through
// the session, then starts the managers. The lock is held throughout, so a logout from another
// thread waits until the login has ended one way or the other.
std::shared_ptr<XQError> XQChatClientImpl::login(const std::string& userName, const std::string& credential,
                                                 XQSessionManager::LoginType type) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::string user = normalizeUserName(userName);
  // State 0 is logged out and 2 is logged in; any other value is refused here too. With "alice"
  // stored, a login as " Alice" gives USER_ALREADY_LOGIN and one as "bob" gives
  // USER_ALREADY_LOGIN_ANOTHER. If no user is stored, the login goes on despite the state.
  if (mSessionManager->loginState() != 0) {
    const std::string stored = mConfigManager->loginUser();
    if (!stored.empty()) {
      XQLog::info() << "user already login: " << stored;
      return makeError(stored == user ? XQError::USER_ALREADY_LOGIN : XQError::USER_ALREADY_LOGIN_ANOTHER);
    }
  }
  XQTimeTag timing;
  timing.startTime = XQTimeTag::now();
  // Closes the timing, hands it to the collector and keeps the duration, which setPresence later
  // sends to the server.
  const auto recordLoginTime = [&] {
    timing.endTime = XQTimeTag::now();
    XQCollector::collectLoginTime(timing);
    mLastLoginDuration = timing.elapsedMs();
  };
  // Both managers are set up before the key check, since that check may already go to the server
  // through the config manager.
  mConfigManager->onInit();
  mSessionManager->onInit();
  bool byAppId = false;
  if (std::shared_ptr<XQError> error = checkAppkeyValid(byAppId); error && error->mErrorCode != 0) {
    XQLog::error() << "login error, getAppKeyByAppId failed: " << error->mErrorCode;
    recordLoginTime();
    return error;
  }
  if (!checkDBValid(user)) XQLog::error() << "open database error";
  std::shared_ptr<XQError> result = mSessionManager->login(user, credential, type, byAppId);
  // The database was opened ahead of the server's answer, so a refused login has to close it
  // again; otherwise the store would stay open for a user who is not logged in.
  if (result->mErrorCode != XQError::EM_NO_ERROR) {
    XQLog::error() << "login error: " << result->mErrorCode;
    mDatabase->close();
    return result;
  }
  // The managers are started before the time is recorded, so the login duration includes their
  // start.
  onLoginSucceeded(XQStringUtil::lowercaseString(userName));
  recordLoginTime();
  return result;
}

// Follows the same order as login, but takes no timing: mLastLoginDuration keeps the value it had
// before. It differs too when a login is under way with no stored user, where it refuses with
// USER_ALREADY_LOGIN_ANOTHER unless the given name is empty as well.
std::shared_ptr<XQError> XQChatClientImpl::autoLogin(const std::string& userName, const std::string& credential,
                                                     bool isToken) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  const std::string user = normalizeUserName(userName);
  if (mSessionManager->loginState() != 0) {
    const std::string stored = mConfigManager->loginUser();
    if (stored == user) {
      XQLog::error() << " same user has already login" << stored;
      return makeError(XQError::USER_ALREADY_LOGIN);
    }
    XQLog::error() << " other user has already login" << stored;
    return makeError(XQError::USER_ALREADY_LOGIN_ANOTHER);
  }
  mConfigManager->onInit();
  mSessionManager->onInit();
  bool byAppId = false;
  if (std::shared_ptr<XQError> error = checkAppkeyValid(byAppId); error && error->mErrorCode != 0) {
    XQLog::error() << "auto login error, getAppKeyByAppId failed: " << error->mErrorCode;
    return error;
  }
  if (!checkDBValid(user)) XQLog::error() << "open database error";
  std::shared_ptr<XQError> result = mSessionManager->autoLogin(user, credential, isToken);
  // As in login, the database opened above is closed when the session refuses.
  if (result->mErrorCode != XQError::EM_NO_ERROR) {
    XQLog::error() << "auto login error: " << result->mErrorCode;
    mDatabase->close();
    return result;
  }
  onLoginSucceeded(userName);
  return result;
}

// The steps shared by login and autoLogin, run with their lock held and the session's login
// already accepted. The session is told that the database is open last, when the messaging, push
// and statistics managers have been initialised and can take what follows from it.
void XQChatClientImpl::onLoginSucceeded(const std::string& crashUserId) {
  if (mCrashMonitor) mCrashMonitor->setUId(crashUserId);
  initMessagingManagers();
  mPushManager->onInit();
  mStatisticsManager->onInit();
  mSessionManager->onDatabaseOpened(XQError::EM_NO_ERROR);
}

// Does not look at the login state, so callers that depend on it test it first. The session goes
// first, while the managers are still there; the database is closed after the messaging, push and
// statistics managers have been taken down, so none of them is shut down over a closed store.
void XQChatClientImpl::logout() {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mSessionManager->logout();
  mConfigManager->onDestroy();
  mSessionManager->onDestroy();
  destroyMessagingManagers();
  mPushManager->onDestroy();
  if (mStatisticsManager) mStatisticsManager->onDestroy();
  mDatabase->close();
  if (mCrashMonitor) mCrashMonitor->setUId("");
}

// Ends a login on the server's word, provided it is still the login that was meant. The parameter
// login is compared with the session's logout count: with 3 passed in and a count of 4 now, the
// event belongs to an earlier login and the present one is left alone.
void XQChatClientImpl::logoutForServer(uint64_t login, int code, const std::function<void()>& notify) {
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  if (mClosing || mSessionManager->loginState() == 0 || mSessionManager->logoutCount() != login) return;
  XQLog::warning() << "the server ended the login (" << code << "): logging out";
  // Has to come before logout, which destroys the messaging managers, so that the chat manager has
  // the server's code when it is taken down.
  if (mChatManager) mChatManager->setLogoutSendError(code);
  logout();
  // Runs after the logout is complete but with the lock still held. Being recursive, the lock lets
  // the callback call back into the client on this thread, while other threads wait for it to
  // return. It is not called when the test above returned early.
  if (notify) notify();
}

std::shared_ptr<XQError> XQChatClientImpl::createAccount(const std::string& userName, const std::string& password) {
  return mSessionManager->createAccount(userName, password);
}

// ---- App key and app id ------------------------------------------------------------------------------

std::shared_ptr<XQError> XQChatClientImpl::changeAppkey(const std::string& appKey) {
  // The key decides the storage paths and the servers, so it can be changed only while logged out.
  if (mSessionManager->loginState() != 0) return makeError(XQError::USER_ALREADY_LOGIN);
  if (!mConfigManager || !mDatabase) return makeError(XQError::GENERAL_ERROR);
  const std::shared_ptr<XQChatConfigs> options = mConfigManager->getChatConfigs();
  // The order matters: the new key goes into the configs, the paths are worked out from the
  // configs, and the database then takes its path from the updated path util. The DNS settings of
  // the old key are dropped last.
  mConfigManager->changeChatConfigs([&](XQChatConfigs& changed) { changed.appKey = appKey; });
  mConfigManager->updatePaths();
  mDatabase->updatePath(mConfigManager->getPathUtil());
  mConfigManager->getDnsManager()->clearDnsConfig();
  if (mApClientManager) {
    // What was held for the old key is cleared before the client manager is set up with the new
    // one. The area is carried over, since the change touches the key alone.
    mApClientManager->clear();
    mApClientManager->init(appKey, options->area, "");
  }
  return makeError(XQError::EM_NO_ERROR);
}

// Runs the same sequence as changeAppkey, with the app id as the identity.
std::shared_ptr<XQError> XQChatClientImpl::changeAppId(const std::string& appId) {
  if (mSessionManager->loginState() != 0) return makeError(XQError::USER_ALREADY_LOGIN);
  if (!mConfigManager || !mDatabase) return makeError(XQError::GENERAL_ERROR);
  const std::shared_ptr<XQChatConfigs> options = mConfigManager->getChatConfigs();
  mConfigManager->changeChatConfigs([&](XQChatConfigs& changed) {
    changed.appId = appId;
    // The old key must go: checkAppkeyValid stops at a key that is set, so the next login would
    // keep using it and not fetch the one that belongs to the new app id.
    changed.appKey.clear();
  });
  mConfigManager->updatePaths();
  mDatabase->updatePath(mConfigManager->getPathUtil());
  mConfigManager->getDnsManager()->clearDnsConfig();
  if (mApClientManager) {
    mApClientManager->clear();
    mApClientManager->init("", options->area, appId);
  }
  return makeError(XQError::EM_NO_ERROR);
}

// ---- Tokens ------------------------------------------------------------------------------------------

XQLoginInfo& XQChatClientImpl::getLoginInfo() { return mConfigManager->loginInfo(); }

// Needs a completed login (state 2); a login still in progress is answered with USER_NOT_LOGIN and
// leaves token as it was.
std::shared_ptr<XQError> XQChatClientImpl::getUserToken(std::string& token, bool refresh) {
  if (mSessionManager->loginState() != 2) return makeError(XQError::USER_NOT_LOGIN);
  return mConfigManager->token(token, refresh, nullptr);
}

std::shared_ptr<XQError> XQChatClientImpl::getUserTokenFromServer(const std::string& userName,
                                                                  const std::string& password, std::string& token) {
  // Only the logged-in user's token may become the login's token (the managers' REST calls carry
  // it), and only while that login lasts; anyone else's is fetched for the caller alone.
  std::string fetched;
  const int code = mConfigManager->fetchTokenForHost(userName, password, fetched);
  // On failure the caller's token keeps its old value.
  if (code == XQError::EM_NO_ERROR) token = fetched;
  return makeError(code);
}

void XQChatClientImpl::getTokenExpiredTs(const std::string& token, int64_t& expireTs, XQError& error) {
  mConfigManager->getTokenExpireTs(token, expireTs, error);
}

// The token is saved before the session is asked to renew, so that the new one is already stored
// when the renewal starts.
void XQChatClientImpl::renewToken(const std::string& token) {
  mConfigManager->saveToken(token);
  mSessionManager->renewToken();
}

// ---- Devices -----------------------------------------------------------------------------------------

std::vector<std::shared_ptr<XQDeviceInfo>> XQChatClientImpl::getLoggedInDevicesFromServer(
    const std::string& userName, const std::string& password, XQError& error) {
  // Empty input is answered here without a request. The name is tested first, so when both are
  // empty the caller gets INVALID_USER_NAME.
  if (userName.empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME, "");
    return {};
  }
  if (password.empty()) {
    error.setErrorCode(XQError::INVALID_PASSWORD, "");
    return {};
  }
  return mConfigManager->getLoggedInDevicesFromServer(userName, password, error, nullptr);
}

std::vector<std::shared_ptr<XQDeviceInfo>> XQChatClientImpl::getLoggedInDevicesFromServerWithToken(
    const std::string& userName, const std::string& token, XQError& error) {
  if (userName.empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME, "");
    return {};
  }
  // Differs from the password variant in reporting INVALID_TOKEN for an empty credential.
  if (token.empty()) {
    error.setErrorCode(XQError::INVALID_TOKEN, "");
    return {};
  }
  return mConfigManager->getLoggedInDevicesFromServerWithToken(userName, token, error, nullptr);
}

void XQChatClientImpl::kickDevice(const std::string& userName, const std::string& password,
                                  const std::string& resource, XQError& error) {
  // The name and the credential are tested, but resource is passed on as it is, even when empty.
  if (userName.empty()) return error.setErrorCode(XQError::INVALID_USER_NAME, "");
  if (password.empty()) return error.setErrorCode(XQError::INVALID_PASSWORD, "");
  mConfigManager->kickDevice(userName, password, resource, error);
}

void XQChatClientImpl::kickAllDevices(const std::string& userName, const std::string& password, XQError& error) {
  if (userName.empty()) return error.setErrorCode(XQError::INVALID_USER_NAME, "");
  if (password.empty()) return error.setErrorCode(XQError::INVALID_PASSWORD, "");
  mConfigManager->kickAllDevices(userName, password, error);
}

void XQChatClientImpl::kickDeviceWithToken(const std::string& userName, const std::string& token,
                                           const std::string& resource, XQError& error) {
  if (userName.empty()) return error.setErrorCode(XQError::INVALID_USER_NAME, "");
  if (token.empty()) return error.setErrorCode(XQError::INVALID_PASSWORD, "");
  mConfigManager->kickDeviceWithToken(userName, token, resource, error);
}

void XQChatClientImpl::kickAllDevicesWithToken(const std::string& userName, const std::string& token,
                                               XQError& error) {
  if (userName.empty()) return error.setErrorCode(XQError::INVALID_USER_NAME, "");
  if (token.empty()) return error.setErrorCode(XQError::INVALID_PASSWORD, "");
  mConfigManager->kickAllDevicesWithToken(userName, token, error);
}

// ---- Log files, presence, self-test, connection -------------------------------------------------------

std::string XQChatClientImpl::getLogFilesPath(XQError& error) {
  // Clears whatever an earlier call left in error, so that a returned path goes with EM_NO_ERROR.
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  XQLog* log = XQLog::getInstance(XQLog::kSdkLog);
  if (log->logPath().empty()) {
    error.setErrorCode(XQError::FILE_NOT_FOUND, "");
    return {};
  }
  const std::string packed = log->logPath() + "/" + kPackedLogName;
  // A pack left from an earlier call is removed first. If that fails the call stops, so the caller
  // is not handed an old pack as if it were new.
  if (XQPathUtil::isFileExist(packed) && !XQPathUtil::removeFile(packed, false)) {
    error.setErrorCode(XQError::FILE_DELETE_FAILED, "");
    return {};
  }
  // The log gets the bare file name here, while the removal above needed the full path: for a log
  // folder "/data/logs" that is "/data/logs/log.gz".
  std::string path = log->compress2GZfile(kPackedLogName);
  if (path.empty()) error.setErrorCode(XQError::FILE_NOT_FOUND, "");
  return path;
}

void XQChatClientImpl::setPresence(const std::string& location) {
  // Tested before the lock is taken, so a call made while disconnected returns at once and does
  // not wait for a login that holds the lock. The lock then covers the read of the duration, which
  // login writes.
  if (mSessionManager->connectState() != 2) return;
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  mSessionManager->setPresence(static_cast<long>(mLastLoginDuration), location);
}

std::shared_ptr<XQError> XQChatClientImpl::check(const std::string& userName, const std::string& password,
                                                 XQChatConfigs::CheckType type) {
  return mSessionManager->check(userName, password, type);
}

bool XQChatClientImpl::isCheckLogin() { return mSessionManager->checkLoginInPlace(); }

bool XQChatClientImpl::logoutCheckLogin() {
  // Logins and logouts take the same lock: none comes between the test and the logout.
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  // The logout below takes the same lock again on this thread, which works because the mutex is
  // recursive. False means there was no check login and nothing was changed.
  if (!mSessionManager->checkLoginInPlace()) return false;
  logout();
  return true;
}

bool XQChatClientImpl::isConnected() { return mSessionManager->connectState() == 2; }

bool XQChatClientImpl::isLoggedIn() { return mSessionManager->loginState() == 2; }

// Not the opposite of isLoggedIn: in a state other than 0 and 2, both return false.
bool XQChatClientImpl::isLogout() { return mSessionManager->loginState() == 0; }

void XQChatClientImpl::reconnect() { mSessionManager->reconnect(nullptr); }

void XQChatClientImpl::disconnect() { mSessionManager->disconnect(); }

void XQChatClientImpl::forceDisconnect() { mSessionManager->doDisconnect(false); }

void XQChatClientImpl::sendPing() { mSessionManager->sendPing(); }

bool XQChatClientImpl::sendPing(bool waitPong, int timeoutMs) { return mSessionManager->sendPing(waitPong, timeoutMs); }

}  // namespace tenvik
