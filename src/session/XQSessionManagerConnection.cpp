// The session's connection: connect and disconnect tasks, the receive loop of the blocking
// connection, the disconnect-reason map, reconnects with back-off, redirects, idle connections,
// a disabled service, network changes and the refresh of the server configuration.
#include <algorithm>
#include <limits>

#include "foundation/XQDataReport.h"
#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQTimeUtil.h"
#include "foundation/XQUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/session/XQSessionManager.h"

namespace tenvik {
namespace {

using protocol::ConnectionError;

// What a disconnect reason means for the session.
struct ReasonRow {
  int code;
  bool notify;       // listeners get onDisconnect with the code
  bool logout;       // the session logs out
  bool limited;      // reconnects stop after kMaxReconnectAttempts without downloaded configuration
  bool token;        // a token row: refresh (password) or tell the listeners (token)
  bool updateServer;
  const char* log;
};

ReasonRow reasonRow(int reason) {
  switch (reason) {
    case 1: return {XQError::SERVER_UNKNOWN_ERROR, true, false, true, false, false,
                    "network issue, just reconnect after random time"};
    case 2:
    case 3: return {XQError::SERVER_UNKNOWN_ERROR, true, false, true, false, true,
                    "ConnStreamClosed, reconnect using different server"};
    case 4:
    case 5:
    case 6: return {XQError::SERVER_NOT_REACHABLE, true, false, true, false, true,
                    "dns error, reconnect using different server"};
    case 8:
    case 11: return {XQError::USER_AUTHENTICATION_FAILED, false, false, false, true, false, "ConnAuthenticationFailed"};
    case 12: return {XQError::USER_REMOVED, true, true, false, false, false, "ConnUserRemoved"};
    case 13: return {XQError::USER_LOGIN_ANOTHER_DEVICE, true, true, false, false, false, "ConnUserLoginAnotherDevice"};
    case 16: return {XQError::USER_BIND_ANOTHER_DEVICE, true, true, false, false, false, "ConnUserBindAnotherDevice"};
    case 17: return {XQError::SERVER_SERVING_DISABLED, true, true, false, false, false, "ConnUserForbidden"};
    case 18: return {XQError::USER_LOGIN_TOO_MANY_DEVICES, true, true, false, false, false,
                     "ConnUserLoginTooManyDevices"};
    case 19: return {XQError::USER_KICKED_BY_CHANGE_PASSWORD, true, true, false, false, false,
                     "ConnUserPasswordChanged"};
    case 20: return {XQError::USER_KICKED_BY_OTHER_DEVICE, true, true, false, false, false,
                     "ConnUserKickedByOtherDevice"};
    case 21: return {XQError::SERVER_DECRYPTION_FAILED, true, false, false, false, false,
                     "ConnTransferEncryptionFailure"};
    case 22: return {XQError::USER_DEVICE_CHANGED, true, true, false, false, false, "ConnUserDeviceResourceChanged"};
    case 23: return {XQError::APP_ACTIVE_NUMBER_REACH_LIMITATION, true, true, false, false, false,
                     "ConnStreamClosed, Application active numbers reach limitation"};
    case 24: return {XQError::INVALID_PARAM, true, true, false, false, false, "ConnWrongParam"};
    case 25: return {XQError::EXCEED_SERVICE_LIMIT, true, false, false, false, false,
                     "ConnAutoRegisterUserReachServerLimit"};
    case 26: return {XQError::TOKEN_EXPIRED, false, false, false, true, false, "ConnTokenExpired"};
    case 27: return {XQError::INVALID_TOKEN, true, true, false, false, false, "ConnInvalidToken"};
    case 28: return {XQError::USER_NOT_FOUND, true, true, false, false, false, "ConnUserNotFound"};
    default: return {XQError::SERVER_NOT_REACHABLE, true, false, true, false, false, nullptr};
  }
}

short getNetworkType(int type) {
  switch (type) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 7;
    default: return -1;
  }
}

// Whether the token fetch that answered |code| was ended by a logout, which |note| then logs: the
// reconnect stops there.
bool tokenFetchEndedByLogout(int code, const char* note) {
  if (code != XQError::USER_NOT_LOGIN) return false;
  XQLog::info() << note;
  return true;
}

}  // namespace

bool XQSessionManager::postConnectionTask(std::function<void()> task) {
  std::lock_guard<std::mutex> guard(mQueueMutex);
  if (!mConnectionQueue) return false;
  // A task that cannot be placed is logged by the queue's hook.
  return mConnectionQueue->tryAddTask(std::move(task));
}

XQTimer* XQSessionManager::reconnectTimer() {
  std::call_once(mTimerOnce, [this] {
    mTimerHolder = std::make_unique<XQTimer>(0, XQTimer::Callback(), false);
    mReconnectTimer = mTimerHolder.get();
  });
  return mReconnectTimer;
}

void XQSessionManager::cancelReconnectschedule() {
  if (XQTimer* timer = mReconnectTimer.load()) timer->cancel();
}

void XQSessionManager::setChatServer(const XQDNSManager::Host& host) {
  mChatClient->setServer(host.address(), host.port, host.tls);
}

void XQSessionManager::setKvtServer(const XQDNSManager::Host& host) {
  XQLog::info() << "setKVTServer: " << host.address();
  mChatClient->setKVTServer(host.address(), host.port, host.tls, host.domain);
}

// ---- Connect and disconnect ------------------------------------------------------------------------

void XQSessionManager::doConnect(std::shared_ptr<XQRequestReport> report, bool isReconnect) {
  postConnectionTask([this, report = std::move(report), isReconnect] { connectTask(report, isReconnect); });
}

void XQSessionManager::connectTask(std::shared_ptr<XQRequestReport> report, bool isReconnect) {
  XQLog::debug() << "doConnect()";
  XQLog::warning() << "doConnect connection state: " << connectState();
  cancelReconnectschedule();
  // The token goes to no chat server that an unauthenticated configuration (the plain-TCP
  // fallback's) names: the session waits for an authenticated one and tries again later. The
  // refused attempt ends as a connect that found no server does, so whoever waits for this
  // connection hears that it failed.
  if (const auto dnsManager = dns(); dnsManager && dnsSwitchOn() && dnsManager->isFromTcpServer()) {
    XQLog::error() << "no chat login: " << XQDNSManager::kUnauthenticatedConfigText;
    if (connectState() != 0) stopReceive();
    setConnectState(0);
    const std::string user = userName();
    if (mLoginWaits->isWaiting(user)) mLoginWaits->cancel(user, XQError::SERVER_NOT_REACHABLE);
    if (loginState() != 2) return;
    notifyStateChange(XQError::SERVER_NOT_REACHABLE, XQDNSManager::kUnauthenticatedConfigText, "");
    if (isReconnect) scheduleReconnect(true, false);
    return;
  }
  if (connectState() != 0) stopReceive();
  setConnectState(1);
  const int64_t start = XQTimeUtil::intTimestamp();
  mConnectStart = start;
  if (const auto dnsManager = dns()) {
    mChatClient->setCid(dnsManager->cid());
    mChatClient->setVid(dnsManager->vid());
  }
  const Timings times = timings();
  const auto timeout = isReconnect ? times.reconnectConnectTimeout : times.manualConnectTimeout;
  // Armed before the connect, so a connection that ends while connecting (its disconnect stops
  // receiving) is not received from afterwards.
  const uint64_t generation = ++mReceiveGeneration;
  mReceiving = true;
  const bool connected = mChatClient->connect(false, static_cast<int>(timeout.count()));
  const int64_t end = XQTimeUtil::intTimestamp();

  const bool ownReport = !report;
  if (ownReport) report = std::make_shared<XQRequestReport>(XQReportEvent::PLEXO_CONNSERVER);
  const int code = connected ? 0 : -1;
  const std::string description = connected ? "" : "conn_server_fail";
  report->requestCollectPlexoEvent("Plexo_ConnServer", 1, end - start, code, description, mChatClient->getDomain(),
                                   mChatClient->getPort(), "");
  if (ownReport) report->reportOperationInfo(end - start, code, description);
  XQLog::debug() << "Calling connect result: " << connected;
  const bool current = mReceiving && generation == mReceiveGeneration;
  if (!connected || loginState() < 1) {
    if (generation == mReceiveGeneration) mReceiving = false;
    if (connected) {
      mChatClient->disconnect(protocol::ConnectionErrorInfo(protocol::ConnLocalDisconnect));
      setConnectState(0);
    }
    return;
  }
  if (!current) return;
  mConnectStart = XQTimeUtil::intTimestamp();
  if (chatTransportMode()) {
    startTransportReceive();
  } else {
    startReceive(generation);
  }
}

void XQSessionManager::startReceive(uint64_t generation) {
  // A loop of an earlier connection still queued ends here: one loop per connection.
  if (!mReceiving || generation != mReceiveGeneration) return;
  const Timings times = timings();
  int result = 0;
  {
    // What this round receives came in under the present login. The protocol client hands one
    // event or download to several handlers in turn; each handler's own receipt scope keeps this
    // count, so a logout and the next login while an earlier handler runs do not tie a later
    // handler's work to the next login.
    const XQLoginAtReceipt received = eventReceived(this);
    result = mChatClient->recv(static_cast<int>(times.receiveRound.count()));
  }
  if (result == protocol::ConnNotConnected && mReceiving) {
    // Nothing to read from: wait out the round instead of spinning until the state settles.
    std::unique_lock<std::mutex> lock(mReceiveMutex);
    mReceiveWake.wait_for(lock, times.receiveRound, [this] { return !mReceiving.load(); });
  }
  if (connectState() == 1 && XQTimeUtil::intTimestamp() - mConnectStart > times.provisionAnswerLimit.count()) {
    provisionTimedOut(false);
    return;
  }
  if (const auto dnsManager = dns()) {
    const XQDNSManager::XQServingConfig serving = dnsManager->servingConfig();
    if (serving.servingType == 1 && mChatClient->hasFreeForSeconds(serving.idleSeconds)) {
      delayConnect(serving.idleSeconds, serving.delaySeconds);
      return;
    }
  }
  // Only a round that ends with the connection still receiving counts as a good one: a round
  // in which the connection died must not restart the back-off.
  if (!mReceiving || generation != mReceiveGeneration) return;
  mReconnectAttempts = -1;
  postConnectionTask([this, generation] { startReceive(generation); });
}

void XQSessionManager::provisionTimedOut(bool updateServer) {
  XQLog::error() << "socket connect to server, but has no response more than 10s";
  if (loginState() == 2) {
    // This connection is given up: whoever waits for it hears that it failed (the listeners do
    // not), and the reconnect goes on as before.
    mConnectResult->cancel(-3);
    scheduleReconnect(updateServer, false);
    return;
  }
  stopReceive();
  // Down before the login hears of it, so the failed login finds the connection closed.
  setConnectState(0);
  mLoginWaits->cancel(userName(), XQError::SERVER_NOT_REACHABLE);
}

void XQSessionManager::startTransportReceive() {
  XQLog::error() << "useChatTransport,do not call startReceive()";
  if (!mReceiving) return;
  const std::string key = provisionKey();
  if (connectState() == 1) {
    // The wait is registered first and the state looked at again after: a login answer that comes
    // in between finds the wait, or has already left the state that ends it at once.
    int code = 0;
    const int status = mLoginWaits->waitAlone(key, code, timings().provisionAnswerLimit, [&] {
      if (connectState() != 1) mLoginWaits->notify(key);
    });
    if (status == XQSemaphoreTracker::kCancelled) return;
    if (status == XQSemaphoreTracker::kTimedOut) {
      provisionTimedOut(true);
      return;
    }
  }
  if (const auto dnsManager = dns()) {
    const XQDNSManager::XQServingConfig serving = dnsManager->servingConfig();
    if (serving.servingType == 1 && mChatClient->hasFreeForSeconds(serving.idleSeconds)) {
      delayConnect(serving.idleSeconds, serving.delaySeconds);
      return;
    }
  }
  mReconnectAttempts = -1;
}

void XQSessionManager::stopReceive() {
  if (chatTransportMode()) mLoginWaits->cancel(provisionKey());
  mReceiving = false;
  ++mReceiveGeneration;
  mReceiveWake.notify_all();
  mChatClient->disconnect(protocol::ConnectionErrorInfo(protocol::ConnLocalDisconnect));
}

void XQSessionManager::doDisconnect(bool async) {
  auto work = [this] {
    stopReceive();
    setConnectState(0);
  };
  if (async && postConnectionTask(work)) return;
  work();
}

void XQSessionManager::disconnect() {
  XQLog::warning() << "XQSessionManager::disconnect";
  if (connectState() != 0) doDisconnect(true);
}

void XQSessionManager::reconnect(std::shared_ptr<XQRequestReport> report) {
  // A login holds the login mutex while it waits for the server; a redirect or a connection
  // check during a login must not wait for it (nothing would be done anyway).
  if (loginState() != 2) return;
  std::lock_guard<std::recursive_mutex> loginGuard(mLoginMutex);
  if (loginState() != 2) return;
  XQLog::info() << "XQSessionManager::reconnect";
  cancelReconnectschedule();
  if (connectState() != 0) doDisconnect(true);
  connectAgain(std::move(report));
}

void XQSessionManager::markEndedByServer() {
  // The waits for a connection already under way are left to the logout, which ends them: a send
  // among them then fails with the reason the server gave.
  std::lock_guard<std::recursive_mutex> guard(mLoginStateMutex);
  if (mLoginState == 2) mEndedByServer = currentLoginMark();
}

bool XQSessionManager::endedByServer() const {
  std::lock_guard<std::recursive_mutex> guard(mLoginStateMutex);
  return mEndedByServer && isPresentLogin(*mEndedByServer);
}

std::optional<uint64_t> XQSessionManager::establishedLogin() const {
  std::lock_guard<std::recursive_mutex> guard(mLoginStateMutex);
  if (mLoginState != 2 || endedByServer()) return std::nullopt;
  return mLogouts.load();
}

bool XQSessionManager::stillLoggedIn(uint64_t login) const {
  std::lock_guard<std::recursive_mutex> guard(mLoginStateMutex);
  return mLoginState == 2 && mLogouts.load() == login && !endedByServer();
}

void XQSessionManager::connectAgain(std::shared_ptr<XQRequestReport> report) {
  // Queued work may run after a logout, while the next login still waits for its token: a connect
  // then would carry no credential, and the server's refusal would end that login.
  const auto login = establishedLogin();
  if (!login) return;
  postConnectionTask([this, report = std::move(report), login = *login] {
    if (!stillLoggedIn(login)) {
      XQLog::info() << "reconnect of a login that has ended: dropped";
      return;
    }
    connectTask(report, true);
  });
}

void XQSessionManager::reconnect(const XQDNSManager::Host& host, std::shared_ptr<XQRequestReport> report) {
  if (loginState() != 2) return;
  std::lock_guard<std::recursive_mutex> loginGuard(mLoginMutex);
  if (loginState() != 2) return;
  XQLog::info() << "XQSessionManager::reconnect setServer: " << host.address() << ":" << host.port;
  setChatServer(host);
  reconnect(std::move(report));
}

void XQSessionManager::onRedirect(const std::string& host, int port) {
  XQLog::info() << "XQSessionManager::onRedirect " << host << ":" << port;
  if (host.empty()) return;
  XQDNSManager::Host target;
  target.ip = host;
  target.port = port;
  // The answer names no transport security, and it came over the connection in use: the other
  // server is reached as the present one is. A TLS deployment sets no payload key, so a plain
  // connection there could never log in again.
  target.tls = mChatClient->chatServerTls();
  // As delayConnect: the redirect comes inside the receive round, which holds its connection, and
  // the reconnect takes the login mutex, so it runs on the connection queue after the round.
  postConnectionTask([this, target] { reconnect(target, nullptr); });
}

// ---- Disconnect reasons and reconnects ------------------------------------------------------------

void XQSessionManager::onDisconnect(const protocol::ConnectionErrorInfo& info) {
  const int reason = static_cast<int>(info.code);
  XQLog::error() << "XQSessionManager::onDisconnect reason: " << reason << " info: " << info.info;
  const ReasonRow row = reasonRow(reason);
  const bool tokenLogin = mLoginType == LOGIN_TOKEN;
  // A login the server ended (or the client refused) is ended below through the client's whole
  // logout, which may wait its turn: it is marked before the connection reads as down, so no
  // connection check in between logs it in again.
  const bool endsLogin = row.logout || (reason == protocol::ConnTokenExpired && tokenLogin) || info.clientRefused;
  if (endsLogin) markEndedByServer();
  stopReceive();
  setConnectState(0);
  if (row.log) {
    XQLog::error() << row.log;
  } else {
    XQLog::error() << "disconnecte reason: " << reason;
  }
  const std::string user = userName();
  if (mLoginWaits->isWaiting(user)) {
    // The protocol client's own account of why the login ended (say, a key it would not take)
    // becomes the login's error text.
    if (!info.reason.empty()) {
      std::lock_guard<std::mutex> guard(mLoginFailureMutex);
      mLoginFailureText = info.reason;
    }
    mLoginWaits->cancel(user, row.code);
  }
  if (loginState() != 2) return;

  bool updateToken = false;
  // A login exchange the client refused itself (a changed server key that nothing confirms) would
  // be refused again at every reconnect of this login: it ends like a login the server ended,
  // so the host hears why at once and the sends waiting for a connection fail now.
  if (endsLogin) {
    // The listeners hear why once the login is over, so a host that hears it finds it so.
    logoutByServer(row.notify ? row.code : XQError::EM_NO_ERROR, info.info, info.reason, row.token && tokenLogin);
    return;
  }
  if (row.token) {
    // A refused login ends this connection without a word to the listeners: whoever waits for it
    // still hears that it failed, while the session goes on with its refresh and reconnect.
    mConnectResult->cancel(-3);
    if (tokenLogin) {
      notifyStateChange(XQError::TOKEN_EXPIRED, "", "");
    } else {
      updateToken = true;
    }
  }
  if (row.notify) notifyStateChange(row.code, info.info, info.reason);
  if (row.limited && (!dnsSwitchOn() || isCustomDns()) && mReconnectAttempts >= kMaxReconnectAttempts) {
    XQLog::error() << " exceed max attempt numbers, stop retry";
    return;
  }
  scheduleReconnect(row.updateServer, updateToken);
}

void XQSessionManager::postLogout(int code) {
  const LoginMark login = currentLoginMark();
  markEndedByServer();
  auto task = [this, code, login] {
    {
      // A logout, and perhaps the next login, came first: that login is over already.
      std::lock_guard<std::recursive_mutex> guard(mLoginStateMutex);
      if (!isPresentLogin(login)) return;
    }
    logoutByServer(code, "", "", false);
  };
  if (!postConnectionTask(task)) task();
}

void XQSessionManager::logoutByServer(int code, const std::string& text1, const std::string& text2,
                                      bool tokenExpired) {
  auto notify = [this, code, text1, text2, tokenExpired] {
    if (tokenExpired) notifyStateChange(XQError::TOKEN_EXPIRED, "", "");
    if (code != XQError::EM_NO_ERROR) notifyLoginEnded(code, text1, text2);
  };
  ServerLogoutHandler handler;
  {
    std::lock_guard<std::mutex> guard(mServerLogoutMutex);
    handler = mServerLogoutHandler;
  }
  if (handler) {
    const int reason = code != XQError::EM_NO_ERROR ? code
                       : tokenExpired                ? static_cast<int>(XQError::TOKEN_EXPIRED)
                                                     : static_cast<int>(XQError::USER_NOT_LOGIN);
    handler(logoutCount(), reason, std::move(notify));
    return;
  }
  logout();
  notify();
}

void XQSessionManager::scheduleReconnect(bool updateServer, bool updateToken) {
  XQLog::debug() << "XQSessionManager::scheduleReconnect updateServer: " << updateServer
                 << " updateToken: " << updateToken;
  if (networkType() == 0) {
    XQLog::info() << "XQSessionManager::scheduleReconnect() no network, break";
    return;
  }
  if (loginState() == 0) {
    XQLog::info() << "XQSessionManager::scheduleReconnect() already logout, break";
    return;
  }
  const std::shared_ptr<XQDNSManager> dnsManager = dns();
  if (updateServer && dnsManager) {
    XQDNSManager::Host host;
    const auto error = dnsManager->getNextAvailableHost(XQDNSManager::HOST_IM, host, true);
    if (error->mErrorCode == XQError::SERVER_SERVING_DISABLED) {
      XQLog::info() << "XQSessionManager::scheduleReconnect: Serving is disabled";
      postLogout(XQError::SERVER_SERVING_DISABLED);
      return;
    }
    if (error->mErrorCode != XQError::EM_NO_ERROR) {
      XQLog::info() << "getNextAvailableHost get empty host, try later";
      delayReconnect(
          [this, updateToken](XQTimer::Result result) {
            if (result == XQTimer::Elapsed) scheduleReconnect(true, updateToken);
          },
          0);
      return;
    }
    setChatServer(host);
    XQDNSManager::Host kvtHost;
    if (dnsManager->getNextAvailableHost(XQDNSManager::HOST_KVT, kvtHost, true)->mErrorCode ==
        XQError::EM_NO_ERROR) {
      setKvtServer(kvtHost);
    }
  } else if (updateToken) {
    // The refresh runs here on the connection thread and may answer after a logout: its token is
    // kept only while this login lasts, and a login that ended meanwhile reconnects no more.
    const int code = mConfigManager->fetchTokenForLogin();
    if (tokenFetchEndedByLogout(code,
                                "XQSessionManager::scheduleReconnect() logged out during the token fetch, break")) {
      return;
    }
    if (code == XQError::EM_NO_ERROR) {
      XQLog::info() << "Fetch token successed";
      mChatClient->setJid(loginJid(mConfigManager->userName()), mConfigManager->token(false, nullptr));
      updateToken = false;
    } else if (code == XQError::USER_AUTHENTICATION_FAILED || code == XQError::USER_NOT_FOUND) {
      XQLog::error() << "Fetch token failed, force logout: " << code;
      postLogout(code);
      return;
    } else {
      XQLog::error() << "Fetch token failed, will retry later: " << code;
    }
  }
  delayReconnect(
      [this, updateToken](XQTimer::Result result) {
        if (result == XQTimer::Elapsed) doReconnect(updateToken);
      },
      0);
}

void XQSessionManager::delayReconnect(XQTimer::Callback callback, int milliseconds) {
  XQLog::debug() << "XQSessionManager::delayReconnect " << milliseconds;
  // A disconnect told while a logout runs may arm the timer after the logout cancelled it: the
  // timer then does nothing once that login has ended.
  const auto login = establishedLogin();
  if (!login) return;
  if (connectState() != 0) doDisconnect(true);
  if (milliseconds <= 0) milliseconds = getDelayedTime();
  auto forThisLogin = [this, login = *login, callback = std::move(callback)](XQTimer::Result result) {
    if (result == XQTimer::Elapsed && !stillLoggedIn(login)) {
      XQLog::info() << "reconnect timer of a login that has ended: nothing done";
      return;
    }
    callback(result);
  };
  if (XQTimer* timer = reconnectTimer()) timer->start(milliseconds, std::move(forThisLogin), false);
}

int XQSessionManager::getDelayedTime() {
  const int attempts = ++mReconnectAttempts;
  if (attempts % 5 == 4) fetchDNSFromServer();
  const Timings times = timings();
  if (attempts == 0 && (!dnsSwitchOn() || isCustomDns())) {
    XQLog::debug() << "reconnect right now for private deploy for the first time";
    return static_cast<int>(times.privateFirstReconnect.count());
  }
  int seconds = 0;
  if (attempts <= 3) {
    seconds = 5 + XQUtil::getRandom(5);
  } else if (attempts <= 8) {
    seconds = 20 + XQUtil::getRandom(20);
  } else {
    seconds = 60 + XQUtil::getRandom(60);
  }
  XQLog::debug() << "getDelayedTime(): " << seconds;
  return static_cast<int>(seconds * times.backoffSecond.count());
}

void XQSessionManager::doReconnect(bool updateToken) {
  XQLog::debug() << "XQSessionManager::doReconnect()";
  if (updateToken) {
    const int code = mConfigManager->fetchTokenForLogin();
    if (tokenFetchEndedByLogout(code, "XQSessionManager::doReconnect() logged out during the token fetch")) return;
    if (code == XQError::USER_AUTHENTICATION_FAILED || code == XQError::USER_NOT_FOUND) {
      XQLog::error() << "Fetch token failed, force logout: " << code;
      postLogout(code);
      return;
    }
    if (code != XQError::EM_NO_ERROR) {
      XQLog::error() << "Fetch token failed, will retry later: " << code;
      scheduleReconnect(false, true);
      return;
    }
    XQLog::info() << "Fetch token successed";
  }
  connectAgain(nullptr);
}

void XQSessionManager::delayConnect(int idleSeconds, int delaySeconds) {
  XQLog::warning() << "XQSessionManager::delayConnect";
  // The service asks for this in a message, handed out while the receive round holds its
  // connection; a logout holds the login mutex while it closes that connection. The login mutex
  // is therefore taken on the connection queue, after the round.
  postConnectionTask([this, idleSeconds, delaySeconds] { delayConnectNow(idleSeconds, delaySeconds); });
}

void XQSessionManager::delayConnectNow(int idleSeconds, int delaySeconds) {
  // As reconnect: never wait here for a login that holds the login mutex.
  if (loginState() != 2) return;
  std::lock_guard<std::recursive_mutex> loginGuard(mLoginMutex);
  if (loginState() != 2 || !mChatClient->hasFreeForSeconds(idleSeconds)) return;
  XQLog::warning() << "::delayConnect:: idle for: " << idleSeconds;
  cancelReconnectschedule();
  // The pause comes from the server configuration as any int: counted in 64 bits and held to the
  // longest the timer takes, so a long pause never wraps into a short one.
  const int64_t delayMs = static_cast<int64_t>(delaySeconds) * 1000;
  delayReconnect(
      [this](XQTimer::Result result) {
        if (result == XQTimer::Elapsed) connectAgain(nullptr);
      },
      static_cast<int>(std::min<int64_t>(delayMs, std::numeric_limits<int>::max())));
}

void XQSessionManager::disableServing() {
  XQLog::warning() << "XQSessionManager::disableServing";
  // As delayConnect: the login mutex is taken on the connection queue, after the receive round.
  postConnectionTask([this] { disableServingNow(); });
}

void XQSessionManager::disableServingNow() {
  std::lock_guard<std::recursive_mutex> loginGuard(mLoginMutex);
  if (loginState() != 2) return;
  cancelReconnectschedule();
  postLogout(XQError::SERVER_SERVING_DISABLED);
}

void XQSessionManager::onNetworkChanged(XQNetworkListener::XQNetworkType type, bool forceReconnect) {
  XQLog::info() << "XQSessionManager::onNetworkChanged type: " << static_cast<int>(type);
  XQDataReport::get_instance()->setNetworkType(getNetworkType(type));
  std::lock_guard<std::recursive_mutex> loginGuard(mLoginMutex);
  const int previous = mNetworkType;
  if (loginState() != 2) {
    mNetworkType = type;
    return;
  }
  mReconnectAttempts = -1;
  auto networkBroken = [this] {
    XQLog::debug() << "notify network broken";
    disconnect();
    notifyStateChange(XQError::NETWORK_ERROR, "", "");
  };
  if (previous != 0 && connectState() == 2) {
    mNetworkType = type;
    if (type != 0) {
      if (forceReconnect) reconnect(nullptr);
    } else {
      networkBroken();
    }
    return;
  }
  if (type > 0) {
    const auto dnsManager = dns();
    const XQDNSManager::XQServingConfig serving =
        dnsManager ? dnsManager->servingConfig() : XQDNSManager::XQServingConfig{};
    if (serving.servingType == 1 && mChatClient->hasFreeForSeconds(serving.idleSeconds)) {
      XQLog::debug() << "network comes back, short connect state, do nothing";
      mNetworkType = type;
      if (forceReconnect) reconnect(nullptr);
    } else {
      XQLog::debug() << "network comes back, retry to connect";
      mNetworkType = type;
      reconnect(nullptr);
    }
    return;
  }
  mNetworkType = type;
  if (type == 0) {
    networkBroken();
  } else if (forceReconnect) {
    reconnect(nullptr);
  }
}

void XQSessionManager::onNeedFetchDNS() {
  XQLog::debug() << "XQSessionManager::onNeedFetchDNS ";
  postConnectionTask([this] { fetchDNSFromServer(); });
}

void XQSessionManager::fetchDNSFromServer() {
  if (!dnsSwitchOn()) return;
  const int64_t now = XQTimeUtil::intTimestamp() / 1000;
  if (now - mLastDnsFetch < timings().dnsFetchInterval.count()) {
    XQLog::debug() << "fetchDNSFromServer option limited!!";
    return;
  }
  const std::shared_ptr<XQDNSManager> dnsManager = dns();
  if (!dnsManager) return;
  const auto error = dnsManager->getDnsListFromServer(nullptr);
  // Only a fetch that brought a configuration starts the interval: after a failed one (an older
  // configuration may still be held) the next request may try at once.
  if (error->mErrorCode == XQError::EM_NO_ERROR && dnsManager->lastDownloadBroughtConfig()) {
    mLastDnsFetch = now;
    XQDNSManager::Host host;
    if (dnsManager->getHostWithPriority(1, XQDNSManager::HOST_IM, host, true)->mErrorCode == XQError::EM_NO_ERROR) {
      setChatServer(host);
    }
    XQDNSManager::Host backup;
    if (dnsManager->getHostWithPriority(2, XQDNSManager::HOST_IM, backup, true)->mErrorCode == XQError::EM_NO_ERROR) {
      mChatClient->setBackupServer(backup.address(), backup.port, backup.tls);
    }
    XQDNSManager::Host kvtHost;
    if (dnsManager->getHostWithPriority(1, XQDNSManager::HOST_KVT, kvtHost, true)->mErrorCode ==
        XQError::EM_NO_ERROR) {
      setKvtServer(kvtHost);
    }
  }
  XQLog::debug() << "fetchDNSFromServer end!!";
}

}  // namespace tenvik
