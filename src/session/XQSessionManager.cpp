// The session's object, its states, its listeners and the services it offers the managers.
#include "src/session/XQSessionManager.h"

#include <iterator>

#include "foundation/XQEncryptUtils.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQHttpRequestMonitor.h"
#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/options/XQNetCallback.h"
#include "src/session/XQLoginBound.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQMessageCollect.h"

namespace tenvik {

// configManager must not be null, as it is used at once. The queues, the chat client and the wait
// trackers are made before this object registers as a listener, because events may arrive from
// that point on and they use these members.
XQSessionManager::XQSessionManager(std::shared_ptr<XQConfigManager> configManager)
    : mConfigManager(std::move(configManager)) {
  mConnectionQueue = XQTaskQueue::create(1, "ConnectionTaskQueue");
  mConnectionQueue->setLogFunction([](const std::string& text) { XQLog::info() << text; });
  mCallbackThread = std::make_shared<XQTaskQueue::XQTaskQueueThread>("CallbackTaskQueue");
  // The callback thread delivers the wake-ups that other threads wait for; it never waits
  // without a limit itself.
  mCallbackThread->executeTask([] { XQSemaphoreTracker::refuseUnboundedWaitsOnThisThread(); });
  // With a thread of its own, a slow token fetch holds up neither the listener callbacks nor the
  // connection tasks.
  mRenewalThread = std::make_unique<XQTaskQueue::XQTaskQueueThread>("TokenRenewalQueue");
  mChatClient = std::make_unique<protocol::ChatClient>();
  mChatClient->setApClientManager(mConfigManager->getApClientManager());
  mChatClient->setMessageSizeCollector(XQMessageCollect::get_instance());
  const auto texts = [](const auto& list) { return std::vector<std::string>(std::begin(list), std::end(list)); };
  mChatClient->setUserLimitReasons(texts(kUserLimitReasons));
  mChatClient->setCertificateNames(kKvtCertificateName, texts(kChatDomains), texts(kChatCertificateNames));

  const std::shared_ptr<XQChatConfigs> options = mConfigManager->getChatConfigs();
  int logLevel = protocol::LOG_DEBUG;
  if (options) {
    mChatClient->setDeviceID(options->deviceId);
    const std::string version = mConfigManager->sdkVersion();
    const std::string appId = mConfigManager->appId();
    // Empty options are skipped, so the provision keeps what it already holds for them. The
    // version and app id are read beforehand, which keeps calls to the config manager out of the
    // update.
    mChatClient->updateProvision([&](protocol::Provision& provision) {
      provision.setOsType(options->osType);
      if (options->osType == protocol::Provision::OS_CUSTOM) provision.setOSCustomValue(options->customOSType);
      provision.setVersion(version);
      provision.setActionVersion("v3.0");
      if (!options->deviceUuid.empty()) provision.setDeviceUuid(options->deviceUuid);
      if (!options->deviceName.empty()) provision.setDeviceName(options->deviceName);
      if (!appId.empty()) provision.setAppId(appId);
      if (!options->serviceId.empty()) provision.setServiceId(options->serviceId);
      if (!options->loginExtensionInfo.empty()) provision.setDeviceReason(options->loginExtensionInfo);
    });
    logLevel = static_cast<int>(options->logLevel);
  }

  mLoginWaits = std::make_shared<XQSemaphoreTracker>();
  mPingWaits = std::make_shared<XQSemaphoreTracker>();
  mConnectResult = std::make_shared<XQSemaphoreTracker::XQSemaphore>();

  mChatClient->logSink().registerLogHandler(static_cast<protocol::LogLevel>(logLevel), 0xffffff, this);
  if (const auto dnsManager = dns()) dnsManager->setLogInstance(&mChatClient->logSink());
  mChatClient->registerConnectionListener(this);
  mChatClient->setEncryptionKeySource(this);

  mCryptoUtil = XQEncryptUtils::createInstance();

  std::shared_ptr<XQHttpRequestMonitorInterface> monitor = std::make_shared<XQHttpRequestMonitor>();
  // The global pointer is shared with HTTP code on other threads, hence the atomic store. It owns
  // the monitor, while the session keeps only a weak reference in mHttpMonitor.
  std::atomic_store(&XQHttpRequest::gHttpRequestMonitorPtr, monitor);
  monitor->addListener(this);
  mHttpMonitor = monitor;
}

// The scope records its own address in a thread-local chain and cannot be copied, so it has to be
// returned as a temporary, which is built directly in the caller's variable. The caller must keep
// it in a local for as long as the event is handled; a discarded result would close the scope at
// once.
XQLoginAtReceipt XQSessionManager::eventReceived(const XQSessionManager* session) {
  XQDatabase::forgetLastRefusal();
  return XQLoginAtReceipt(session, session ? session->loginGeneration() : 0);
}

// The order matters: work that can use the session is stopped first, then this object leaves what
// it registered with, and the chat client goes last because the steps before still need it.
XQSessionManager::~XQSessionManager() {
  // A running token fetch uses this session: it is waited for, a queued one dropped.
  mRenewalThread.reset();
  // A connect task may be waiting for a login answer: wake it so the queue can end.
  mReceiving = false;
  mReceiveWake.notify_all();
  mLoginWaits->removeAll(-1);
  std::shared_ptr<XQTaskQueue> queue;
  {
    std::lock_guard<std::mutex> guard(mQueueMutex);
    // The queue is taken out under the mutex but destroyed outside it, since a task that is still
    // finishing may need that mutex to post a follow-up.
    queue = std::move(mConnectionQueue);
  }
  queue.reset();
  mChatClient->removeConnectionListener(this);
  mChatClient->setEncryptionKeySource(nullptr);
  mChatClient->logSink().removeLogHandler(this);
  if (const auto dnsManager = dns()) dnsManager->setLogInstance(nullptr);
  // No timer is made from here on; a running timer callback is waited for.
  std::call_once(mTimerOnce, [] {});
  mReconnectTimer = nullptr;
  mTimerHolder.reset();
  // Queued callbacks of this session refer to it; a running one is waited for.
  mCallbackThread->clearTask();
  // This second pass ends login waits that began after the first one, while the connection queue
  // was winding down.
  mLoginWaits->removeAll(-1);
  mPingWaits->removeAll(-1);
  mConnectResult->cancel(-1);
  mCryptoUtil.reset();
  // Leaves the monitor it joined, whether or not a later session has replaced it since.
  if (const auto monitor = mHttpMonitor.lock()) monitor->removeListener(this);
  mChatClient.reset();
}

// ---- States ------------------------------------------------------------------------------------

int XQSessionManager::loginState() const {
  std::lock_guard<std::recursive_mutex> guard(mLoginStateMutex);
  return mLoginState;
}

int XQSessionManager::connectState() const {
  std::lock_guard<std::recursive_mutex> guard(mConnectStateMutex);
  return mConnectState;
}

// A write to mLoginState that bypassed this method would leave awaitLoginOutcome asleep until its
// deadline.
void XQSessionManager::setLoginState(int state) {
  std::lock_guard<std::recursive_mutex> guard(mLoginStateMutex);
  mLoginState = state;
  mLoginStateChanged.notify_all();
}

// Returns 0 or 2 once the login is decided, or 1 when the deadline passed first. The caller must
// not already hold mLoginStateMutex: the wait releases one level of the recursive lock, so
// setLoginState on another thread could not get in.
int XQSessionManager::awaitLoginOutcome(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::recursive_mutex> guard(mLoginStateMutex);
  mLoginStateChanged.wait_until(guard, deadline, [this] { return mLoginState != 1; });
  return mLoginState;
}

// The counts are compared and not the user name, so a mark taken before a logout stays stale even
// when the same user logs in again.
bool XQSessionManager::isPresentLogin(const LoginMark& mark) const {
  const LoginMark present = currentLoginMark();
  return mark.generation == present.generation && mark.logouts == present.logouts;
}

void XQSessionManager::setConnectState(int state) {
  std::lock_guard<std::recursive_mutex> guard(mConnectStateMutex);
  mConnectState = state;
}

std::string XQSessionManager::userName() const {
  std::lock_guard<std::mutex> guard(mUserMutex);
  return mUserName;
}

void XQSessionManager::setUserName(const std::string& user) {
  std::lock_guard<std::mutex> guard(mUserMutex);
  mUserName = user;
}

// The whole set is copied under the lock, so a reader cannot see some timings from before a
// setTimings and some from after it.
XQSessionManager::Timings XQSessionManager::timings() const {
  std::lock_guard<std::mutex> guard(mTimingsMutex);
  return mTimings;
}

void XQSessionManager::setTimings(const Timings& timings) {
  std::lock_guard<std::mutex> guard(mTimingsMutex);
  mTimings = timings;
}

std::shared_ptr<XQDNSManager> XQSessionManager::dns() const { return mConfigManager->getDnsManager(); }

// A missing link in the chain of options counts as switched off.
bool XQSessionManager::dnsSwitchOn() const {
  const auto options = mConfigManager->getChatConfigs();
  return options && options->privateConfigs && options->privateConfigs->enableDnsConfig;
}

bool XQSessionManager::isCustomDns() const {
  const auto dnsManager = dns();
  return dnsManager && dnsManager->isCustomDns();
}

bool XQSessionManager::chatTransportMode() const { return mChatClient && mChatClient->usesChatTransports(); }

// ---- Services ----------------------------------------------------------------------------------

int XQSessionManager::networkType() {
  const auto options = mConfigManager->getChatConfigs();
  // The host's callback takes precedence while its owner is alive; otherwise the stored type
  // answers. Both use the XQNetworkListener numbering, where 0 means no network.
  const std::shared_ptr<XQNetCallback> callback = options ? options->netCallback : nullptr;
  if (callback && callback->isOwnerAlive()) return callback->getNetState();
  return mNetworkType;
}

// The login is checked before the network, so a logged-out user gets USER_NOT_LOGIN even when
// offline. On success error is left untouched, and the connection itself is not examined; that is
// the task of checkConnect.
bool XQSessionManager::checkSessionStatusValid(XQError& error, std::shared_ptr<XQRequestReport> report) {
  (void)report;
  if (loginState() != 2) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return false;
  }
  if (networkType() == 0) {
    error.setErrorCode(XQError::NETWORK_ERROR);
    return false;
  }
  return true;
}

bool XQSessionManager::onCallbackThread() const { return mCallbackThread && mCallbackThread->isCurrentThread(); }

// Returns at once when connected and otherwise waits for the next connection outcome, except on
// the callback thread.
bool XQSessionManager::checkConnect(XQError& error, std::shared_ptr<XQRequestReport> report) {
  if (connectState() == 2) return true;
  if (endedByServer()) {
    // The server ended this login and its logout is on its way: it is not connected again.
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return false;
  }
  if (onCallbackThread()) {
    // Every listener callback waits behind this thread: it starts the reconnect and fails at
    // once instead of waiting for an outcome.
    if (endConnectWaitsWhenLoggedOut()) {
      error.setErrorCode(XQError::USER_NOT_LOGIN);
      return false;
    }
    // A reconnect is started only from state 0, so an attempt already under way is not doubled.
    if (connectState() == 0) reconnect(nullptr);
    XQLog::warning() << "checkConnect on the callback thread: not connected, no wait";
    error.setErrorCode(XQError::SERVER_NOT_REACHABLE);
    return false;
  }
  const int64_t start = XQTimeUtil::intTimestamp();
  const XQConnectResult result = awaitNextConnection(std::chrono::milliseconds(0));
  if (result == CONNECT_LOGOUT) error.setErrorCode(XQError::USER_NOT_LOGIN);
  if (result == CONNECT_FAILED || result == CONNECT_TIMEOUT) error.setErrorCode(XQError::SERVER_NOT_REACHABLE);
  // The outcome is read back from error, so the caller has to pass one that holds EM_NO_ERROR.
  // After a logout, for example, it holds USER_NOT_LOGIN and the report gets -1.
  const bool failed = error.mErrorCode != XQError::EM_NO_ERROR;
  if (report) {
    report->requestCollectPlexoEvent("Plexo_Connection", 1, XQTimeUtil::intTimestamp() - start, failed ? -1 : 0,
                                     failed ? "conn_im_fail" : "", mChatClient->getDomain(),
                                     mChatClient->getPort(), "");
  }
  return !failed;
}

// waitNext runs the function once the wait is registered. If the user is not logged in, that
// function cancels this very wait with -1, so the call ends with CONNECT_LOGOUT instead of
// hanging.
XQSessionManager::XQConnectResult XQSessionManager::awaitNextConnection(std::chrono::milliseconds limit) {
  int code = 0;
  // The wait counts from before the reconnect starts, so a fast outcome is not missed.
  const int status = mConnectResult->waitNext(code, limit, [this] {
    if (!endConnectWaitsWhenLoggedOut() && connectState() == 0) reconnect(nullptr);
  });
  if (status == XQSemaphoreTracker::kTimedOut) return CONNECT_TIMEOUT;
  // A good outcome arrives as a cancel too: notifyStateChange sends -2 for a connection, which
  // matches neither test here and falls through to CONNECT_SUCCESS. A disconnect sends -3.
  if (status == XQSemaphoreTracker::kCancelled) {
    if (code == -3) return CONNECT_FAILED;
    if (code == -1) return CONNECT_LOGOUT;
  }
  return CONNECT_SUCCESS;
}

// Any state but 2 counts as logged out here, including a login still in progress. The cancel ends
// the waits of all threads on mConnectResult, not just the caller's.
bool XQSessionManager::endConnectWaitsWhenLoggedOut() {
  if (loginState() == 2) return false;
  mConnectResult->cancel(-1);
  return true;
}

// Unlike awaitNextConnection, this starts no reconnect and only listens for an outcome. On the
// callback thread it reports the present state without waiting, since other callbacks queue behind
// it.
int XQSessionManager::waitConnectToServer(int seconds) {
  if (onCallbackThread()) {
    if (endConnectWaitsWhenLoggedOut()) return CONNECT_LOGOUT;
    return connectState() == 2 ? CONNECT_SUCCESS : CONNECT_TIMEOUT;
  }
  int code = 0;
  // 5 seconds become 5000 ms, and the long long factor keeps large values from overflowing int.
  // Zero or negative seconds give 0, the same limit that checkConnect passes.
  const int status = mConnectResult->waitNext(code, std::chrono::milliseconds(seconds > 0 ? seconds * 1000LL : 0),
                                              [this] { endConnectWaitsWhenLoggedOut(); });
  if (status == XQSemaphoreTracker::kTimedOut) return CONNECT_TIMEOUT;
  if (code == -3) return CONNECT_FAILED;
  if (code == -1) return CONNECT_LOGOUT;
  return CONNECT_SUCCESS;
}

// The set keeps a plain pointer, so the listener must be removed before it is destroyed. Null is
// ignored.
void XQSessionManager::addConnectionListener(XQConnectionListener* listener) {
  XQLog::info() << "XQSessionManager::addConnectionListener";
  if (listener) mConnectionListeners.insert(listener);
}

// A round already running still reaches a listener that another listener's callback has just
// removed, because it walks a copy. Such a listener has to outlive that round.
void XQSessionManager::removeConnectionListener(XQConnectionListener* listener) {
  XQLog::info() << "XQSessionManager::removeConnectionListener";
  mConnectionListeners.erase(listener);
}

void XQSessionManager::addConnectionCallbackListener(XQConnectionCallbackListener* listener) {
  XQLog::info() << "XQSessionManager::addConnectionCallbackListener";
  if (listener) mConnectionCallbackListeners.insert(listener);
}

void XQSessionManager::removeConnectionCallbackListener(XQConnectionCallbackListener* listener) {
  XQLog::info() << "XQSessionManager::removeConnectionCallbackListener";
  mConnectionCallbackListeners.erase(listener);
}

// Raising the count first turns the tasks tied to the ending login into ones that will be dropped.
// The tasks themselves stay queued until clearTasksBeforeDestroy.
void XQSessionManager::onDestroy() {
  ++mLoginGeneration;
  mReceiving = false;
  mReceiveWake.notify_all();
  cancelReconnectschedule();
}

// An event received under count 7 whose handling overlaps a logout still ties its task to 7, so
// the task is dropped once the count is 8. The lookup key must be the same XQSessionManager
// pointer that eventReceived uses. The task refers to this session, which therefore has to outlive
// it.
std::function<void()> XQSessionManager::forThisLogin(std::function<void()> task, std::string what) {
  const uint64_t postedUnder = XQLoginAtReceipt::receivedUnder(this).value_or(loginGeneration());
  return tieToLoginAt(postedUnder, [this] { return loginGeneration(); }, std::move(task), std::move(what));
}

// Empties the queues but keeps them, so the session can still post afterwards; only the destructor
// ends them.
void XQSessionManager::clearTasksBeforeDestroy() {
  mRenewalThread->clearTask();
  mCallbackThread->clearTask();
  // The running connection task is awaited without the queue mutex held: it may post its
  // follow-up, which takes that mutex.
  std::shared_ptr<XQTaskQueue> queue;
  {
    std::lock_guard<std::mutex> guard(mQueueMutex);
    queue = mConnectionQueue;
  }
  if (queue) queue->clearTask();
}

// ---- Listener rounds -----------------------------------------------------------------------------

void XQSessionManager::notifyListeners(std::function<void(XQConnectionListener*)> call, bool ofThisLogin) {
  std::function<void()> round = [this, call = std::move(call)] {
    // The round walks a copy taken under the set's lock and keeps the lock, so a listener added
    // or removed from another thread waits for the round, and one removed from inside its own
    // callback does not disturb it.
    mConnectionListeners.runLocked([&] {
      for (XQConnectionListener* listener : mConnectionListeners.copy()) call(listener);
    });
  };
  // An untied round still reaches the listeners after the login has ended. A tied one is checked
  // when it runs, not when it is posted.
  if (ofThisLogin) round = forThisLogin(std::move(round), "connection listener round");
  mCallbackThread->executeTask(std::move(round));
}

void XQSessionManager::notifyStateChange(int code, const std::string& text1, const std::string& text2) {
  // Threads waiting for the connection hear its outcome here, not from the callback thread, so a
  // wait never depends on the callback thread being free.
  if (code == XQError::EM_NO_ERROR) {
    const int state = loginState();
    // A connection that comes up after a logout wakes no waiting thread and changes no resource.
    if (state == 1 || state == 2) {
      std::string resource = mChatClient->provisionResource();
      if (resource.empty()) resource = "mobile";
      mConfigManager->setDeviceResource(resource);
      // The resource is stored before the waiting threads are woken, so they find it already up to
      // date.
      mConnectResult->cancel(-2);
    }
  } else if (code != XQError::TOKEN_EXPIRED) {
    mConnectResult->cancel(-3);
  }
  // A connection event of a login that has ended by the time its round runs is not the next
  // login's: a token expiry of the user before would log the next one out.
  mCallbackThread->executeTask(forThisLogin([this, code, text1, text2] {
    XQLog::error() << "notifyStateChange code: " << code;
    mConnectionListeners.runLocked([&] {
      const auto listeners = mConnectionListeners.copy();
      if (code == XQError::EM_NO_ERROR) {
        // The state is read again because it may have changed while the round was queued.
        const int state = loginState();
        if (state != 1 && state != 2) return;
        XQLog::message() << "onConnected";
        for (XQConnectionListener* listener : listeners) listener->onConnect("");
      } else if (code == XQError::TOKEN_EXPIRED) {
        for (XQConnectionListener* listener : listeners) {
          // Each listener gets an error object of its own, so one that changes or keeps it does
          // not affect the next.
          listener->onTokenNotification(std::make_shared<XQError>(XQError::TOKEN_EXPIRED));
        }
      } else {
        XQLog::message() << "onDisconnect: error: " << code;
        for (XQConnectionListener* listener : listeners) {
          listener->onDisconnect(std::make_shared<XQError>(code), text1, text2);
        }
      }
    });
  }, "connection state round"));
}

// This round is deliberately not tied to a login: the login is already over when it is posted, so
// the check in forThisLogin could drop the very news it carries. A listener that does not override
// onLoginEnded hears it as onDisconnect.
void XQSessionManager::notifyLoginEnded(int code, const std::string& text1, const std::string& text2) {
  mCallbackThread->executeTask([this, code, text1, text2] {
    XQLog::message() << "onLoginEnded: error: " << code;
    mConnectionListeners.runLocked([&] {
      for (XQConnectionListener* listener : mConnectionListeners.copy()) {
        listener->onLoginEnded(std::make_shared<XQError>(code), text1, text2);
      }
    });
  });
}

// ---- Protocol events -----------------------------------------------------------------------------

bool XQSessionManager::onVerifyServerCert(const std::vector<std::string>& certificates) {
  // The answer is needed at once, so the listeners are asked on the calling thread and not through
  // the callback queue. The domain is read once, so that all of them judge the same host.
  const std::string domain = mChatClient->getDomain();
  bool trusted = false;
  // Fails closed: a chain is trusted only when a listener vouches for it.
  mConnectionCallbackListeners.runLocked([&] {
    for (XQConnectionCallbackListener* listener : mConnectionCallbackListeners.copy()) {
      // The first listener to accept settles it, and the return leaves only the inner function.
      // With no listeners, or none that accepts, the result stays false.
      if (listener->onVerifyServerCert(certificates, domain)) {
        trusted = true;
        return;
      }
    }
  });
  return trusted;
}

void XQSessionManager::handleLog(protocol::LogLevel level, protocol::LogArea area, const std::string& text) {
  switch (level) {
    case protocol::LOG_ERROR:
      XQLog::error() << "log: level: " << static_cast<int>(level) << ", area: " << static_cast<int>(area) << ", "
                     << text;
      break;
    case protocol::LOG_INFO:
      XQLog::info() << "log: level: " << static_cast<int>(level) << ", area: " << static_cast<int>(area) << ", "
                    << text;
      break;
    case protocol::LOG_DEBUG:
      XQLog::debug() << "log: level: " << static_cast<int>(level) << ", area: " << static_cast<int>(area) << ", "
                     << text;
      break;
    // Text of any other level is dropped.
    default:
      break;
  }
}

}  // namespace tenvik
