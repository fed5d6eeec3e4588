#pragma once
// The login session of one core client and its chat connection. It owns the protocol client
// and configures it, keeps the login state (0 logged out, 1 logging in, 2 logged in) and the
// connection state (0 disconnected, 1 connecting, 2 connected), logs in with a password or a
// token and out again, runs connecting, disconnecting and the blocking connection's receive loop
// on "ConnectionTaskQueue", turns every disconnect into an error code and a decision (reconnect
// with back-off, elsewhere, with a fresh token, or log out), and tells its listeners on the one
// "CallbackTaskQueue" thread that every manager posts its own callbacks to. The core client makes
// exactly one, after the configuration manager, and shares it with every manager.
//
// Threads: login, logout, the self-test's login, reconnect, delayConnect, disableServing and
// onNetworkChanged are serialised by the login mutex; the two states each have a recursive mutex
// taken only around the integer. Protocol events arrive on "ConnectionTaskQueue" (blocking
// connection) or the event loop (chat transports); timer callbacks run on the reconnect timer's
// thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "foundation/XQHttpErrorListener.h"
#include "foundation/XQHttpRequestMonitorInterface.h"
#include "foundation/XQManagerBase.h"
#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQSet.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimer.h"
#include "protocol/ChatClient.h"
#include "protocol/ConnectionListener.h"
#include "protocol/EncryptionKeySource.h"
#include "protocol/LogHandler.h"
#include "src/config/XQDNSManager.h"
#include "src/options/XQChatConfigs.h"
#include "src/session/XQConnectionCallbackListener.h"
#include "src/session/XQConnectionListener.h"
#include "src/session/XQLoginBound.h"
#include "src/session/XQNetworkListener.h"

namespace tenvik {
namespace test {
class XQSessionManagerPeer;
}

class XQConfigManager;
class XQEncryptUtils;
class XQRequestReport;

class XQSessionManager : public protocol::ConnectionListener,
                         public protocol::EncryptionKeySource,
                         public protocol::LogHandler,
                         public XQManagerBase,
                         public XQHttpErrorListener {
 public:
  enum LoginType : int {
    LOGIN_PASSWORD = 0,
    LOGIN_TOKEN = 1,
  };

  // How waitConnectToServer ended.
  enum XQConnectResult : int {
    CONNECT_SUCCESS = 0,
    CONNECT_FAILED = 1,
    CONNECT_TIMEOUT = 2,
    CONNECT_LOGOUT = 3,
  };

  // Every time limit and delay of the session; tests shorten them.
  struct Timings {
    // Connect time-out of the connects of a manual login.
    std::chrono::seconds manualConnectTimeout{10};
    // Connect time-out of every other connect (automatic login, reconnects).
    std::chrono::seconds reconnectConnectTimeout{5};
    // One receive round of the blocking connection.
    std::chrono::microseconds receiveRound{1000000};
    // How long a connection may wait for the server's login answer.
    std::chrono::milliseconds provisionAnswerLimit{10000};
    // How long a login waits for its outcome.
    std::chrono::milliseconds loginWait{30000};
    // The first reconnect of a private deployment.
    std::chrono::milliseconds privateFirstReconnect{1000};
    // The length of one second of the back-off table (5 + r5, 20 + r20, 60 + r60 seconds).
    std::chrono::milliseconds backoffSecond{1000};
    // The shortest interval between two successful server-configuration fetches.
    std::chrono::seconds dnsFetchInterval{300};
    // The shortest interval between two token fetches that renewals announced without TLS
    // cause (counted from the end of the earlier fetch).
    std::chrono::milliseconds unauthenticatedRenewalInterval{60000};
  };

  // Without a downloaded server configuration, reconnects stop after this many attempts.
  static constexpr int kMaxReconnectAttempts = 20;
  // The key of the ping wait.
  static constexpr const char* kPingKey = "PING_PONG_IDENTIFIER*";

  // The service's own names and texts that the protocol client checks against: the reasons of a
  // refused login that name the application's monthly-active, daily-active and online user
  // limits; the certificate name a kvt chat server proves when the server configuration names
  // none; and the service's two chat domains (as the part of a host name that places it there)
  // with the wildcard certificate names their TLS chat servers present.
  static constexpr const char* kUserLimitReasons[] = {
      "Sorry, the monthly active users of the application reach the limit",
      "Sorry, the daily active users of the application reach the limit",
      "Sorry, the online users of the application reach the limit"};
  static constexpr const char* kKvtCertificateName = "*.kvt.tenvik.chat";
  static constexpr const char* kChatDomains[] = {"im.tenvik.chat", "im.tenvik-backup.chat"};
  static constexpr const char* kChatCertificateNames[] = {"*.im.tenvik.chat", "*.im.tenvik-backup.chat"};

  // A session over |configManager| (initialised): makes both task queues, the protocol client
  // configured from the options, and registers with the protocol client and the HTTP monitor.
  explicit XQSessionManager(std::shared_ptr<XQConfigManager> configManager);
  ~XQSessionManager() override;
  XQSessionManager(const XQSessionManager&) = delete;
  XQSessionManager& operator=(const XQSessionManager&) = delete;

  // ---- Protocol events (protocol client's thread) ---------------------------------------------

  // The server accepted the login; |reason| is the answer's status text.
  void onConnect(const std::string& reason) override;
  // The connection ended for the reason of |info|; decides what follows.
  void onDisconnect(const protocol::ConnectionErrorInfo& info) override;
  void onPong() override;
  // The server redirects to |host|:|port|; an empty host is ignored.
  void onRedirect(const std::string& host, int port) override;
  // The first connection callback listener that trusts |certificates| decides; false without one.
  bool onVerifyServerCert(const std::vector<std::string>& certificates) override;
  // The server pushed |token| under TLS, valid until |expireTs| (0 or less: asked of the server).
  void onReceiveToken(const std::string& token, long long expireTs) override;
  // A login answer without TLS named a renewed token, which is not used: a password login gets a
  // fresh token from the REST service and announces it; a token login keeps its token. Anyone on
  // the path can send such answers, so the fetch runs on its own thread, never the receiving
  // one, and at most one is in flight: an announcement while one runs, or sooner than
  // unauthenticatedRenewalInterval after the last, is dropped.
  void onUnauthenticatedTokenRenewal() override;
  // The account's public key from the encryption information over HTTPS (saved when it comes);
  // empty when the REST host is not HTTPS or the request fails.
  std::string authenticatedEncryptPublicKey() override;
  void onOfflineMessageSyncStart() override;
  void onOfflineMessageSyncFinish() override;
  // Writes the protocol's log line |text| of |level| in |area| to the SDK log.
  void handleLog(protocol::LogLevel level, protocol::LogArea area, const std::string& text) override;

  // ---- Client events ---------------------------------------------------------------------------

  // Tells the listeners that the user's database opened with |code|.
  virtual void onDatabaseOpened(int code);
  // Tells the listeners that the user's unreadable database was kept aside under |setAsidePaths|.
  void onDatabaseSetAside(const std::vector<std::string>& setAsidePaths);
  // The network is now of |type|; |forceReconnect| reconnects even while connected.
  virtual void onNetworkChanged(XQNetworkListener::XQNetworkType type, bool forceReconnect);
  void onInit() override {}
  // Stops receiving and cancels the reconnect timer (at every logout of the client).
  void onDestroy() override;
  // The HTTP monitor saw repeated REST failures: fetches the server configuration again.
  void onNeedFetchDNS() override;

  // ---- Services of the managers ----------------------------------------------------------------

  int loginState() const;
  int connectState() const;
  // True when logged in with a network; else 201 (not logged in) or 2 (no network) in |error|.
  bool checkSessionStatusValid(XQError& error, std::shared_ptr<XQRequestReport> report);
  // True when connected; otherwise reconnects when disconnected and waits for the outcome: 201
  // when a logout ends the wait, 300 when the connection fails. |report| records the step.
  // On the callback thread it never waits: not connected, it starts the reconnect and fails at
  // once with 300. A login the server ended whose logout has not run yet fails at once with 201.
  bool checkConnect(XQError& error, std::shared_ptr<XQRequestReport> report);
  // Waits up to |seconds| (0 or less: no limit) for the next connection outcome; logged out, it
  // ends at once as a logout ends it. On the callback thread it does not wait: it answers from
  // the present state (timed out when not connected).
  int waitConnectToServer(int seconds);
  // The network type: the host's network callback while its owner lives, else the last one told.
  int networkType();
  void addConnectionListener(XQConnectionListener* listener);
  void removeConnectionListener(XQConnectionListener* listener);
  void addConnectionCallbackListener(XQConnectionCallbackListener* listener);
  void removeConnectionCallbackListener(XQConnectionCallbackListener* listener);
  // Drops the queued tasks of the callback thread and of the connection queue.
  void clearTasksBeforeDestroy();

  // The protocol client, lent by reference to the managers (they register their handlers here).
  std::unique_ptr<protocol::ChatClient>& chatClient() { return mChatClient; }
  // The callback thread every manager posts its listener callbacks to.
  std::shared_ptr<XQTaskQueue::XQTaskQueueThread> callbackThread() const { return mCallbackThread; }
  // Whether the calling thread is the callback thread.
  bool onCallbackThread() const;

  // ---- Login and logout ------------------------------------------------------------------------

  // Logs |user| in with |credential| (a password, or a token for |type| 1); with
  // |configurationKnown| no server configuration is downloaded first.
  std::shared_ptr<XQError> login(const std::string& user, const std::string& credential, LoginType type,
                                 bool configurationKnown);
  // Logs in with stored credentials: returns success as soon as the connect is queued.
  std::shared_ptr<XQError> autoLogin(const std::string& user, const std::string& credential, bool isToken);
  // The full login form; |report| records the steps.
  std::shared_ptr<XQError> login(const std::string& user, const std::string& credential, LoginType type,
                                 bool automatic, std::shared_ptr<XQRequestReport> report, bool configurationKnown);
  // Ends the session; always succeeds.
  void logout();
  // How many logins logout() has ended so far: a logout the server caused ends only the login
  // during which it happened.
  uint64_t logoutCount() const { return mLogouts.load(); }
  // The client's whole logout for a logout the server causes (a refused token, a kick, a removed
  // user, a server key the client cannot confirm, ...): it gets the logoutCount() of the login
  // to end, the reason |code| (the sends still open fail with it) and |notify|, the listeners'
  // round that tells them why, which it runs once that login is ended. Called on the session's
  // threads, so it must not wait for them; without one the session logs itself out.
  using ServerLogoutHandler = std::function<void(uint64_t login, int code, std::function<void()> notify)>;
  void setServerLogoutHandler(ServerLogoutHandler handler);
  // Grows at the start of every login and at every logout (onDestroy): a task queued under one
  // login compares it when it runs.
  uint64_t loginGeneration() const { return mLoginGeneration.load(); }
  // |task| tied to the present login, or, while an event is handled on this thread, to the login
  // the event came in under (eventReceived): run once that login has ended, it only logs |what|.
  std::function<void()> forThisLogin(std::function<void()> task, std::string what);
  // Opened by a handler of events from the connection before it does anything with the event:
  // what the handling ties to a login is tied to the present one (inert without |session|). Each
  // handling also starts with this thread's record of the store's last refusal forgotten, within
  // a receive round too: a refusal it judges (whether it lacked space, so that the download is
  // withheld) is one of its own store calls, never one an earlier event or call on the thread met.
  static XQLoginAtReceipt eventReceived(const XQSessionManager* session);

  // ---- Connection --------------------------------------------------------------------------------

  // Queues a connect; |isReconnect| chooses the shorter connect time-out.
  void doConnect(std::shared_ptr<XQRequestReport> report, bool isReconnect);
  // Stops receiving and marks the connection down, on the connection queue when |async|.
  void doDisconnect(bool async);
  // Drops the connection when there is one.
  void disconnect();
  // When logged in: drops the connection and connects again at once.
  void reconnect(std::shared_ptr<XQRequestReport> report);
  // As reconnect(|report|), to the chat server |host|.
  void reconnect(const XQDNSManager::Host& host, std::shared_ptr<XQRequestReport> report);
  // When logged in and idle longer than |idleSeconds|: drops the connection and connects again
  // after |delaySeconds| (on the connection queue).
  void delayConnect(int idleSeconds, int delaySeconds);
  // The service was disabled: logs out (the client's whole logout), then tells the listeners 305
  // (on the connection queue).
  void disableServing();
  void cancelReconnectschedule();
  // Downloads the server configuration again (at most once per fetch interval) and takes its hosts.
  void fetchDNSFromServer();

  // ---- Tokens, ping, presence, account, self-test ----------------------------------------------

  // Uses the token of the login information for the next connect.
  void renewToken();
  // Sends a ping when connected.
  void sendPing();
  // Sends a ping when connected and, with |wait|, waits up to |timeoutMs| for the pong.
  bool sendPing(bool wait, int timeoutMs);
  // Sends the presence statistics (login duration, |chatTime|, |location|) when connected.
  void setPresence(long chatTime, const std::string& location);
  // Registers again with the protocol log at the options' log level.
  void updateLogLevel();
  // Registers |user| with |password| over REST.
  std::shared_ptr<XQError> createAccount(const std::string& user, const std::string& password);
  // One step |type| of the service self-test with |user| and |password|.
  std::shared_ptr<XQError> check(const std::string& user, const std::string& password,
                                 XQChatConfigs::CheckType type);
  // Whether the login in place is one the self-test's login step made itself: false once a
  // logout ended it or a login began after it, and when the step answered from a login it found.
  bool checkLoginInPlace() const;
  // The local store's key for |first| and |second| into |key|.
  bool getEncryptionKey(const std::string& first, const std::string& second, unsigned char* key);
  // The platform AES encryptor's encryption of |text|; empty without one.
  std::string ecbEncrypt(const std::string& text);
  // The platform AES encryptor's decryption of |text|; empty without one.
  std::string ecbDecrypt(const std::string& text);

  void setTimings(const Timings& timings);

 private:
  void delayConnectNow(int idleSeconds, int delaySeconds);
  void disableServingNow();
  friend class test::XQSessionManagerPeer;

  // ---- Internal steps ----
  std::shared_ptr<XQError> loginAttempt(bool retry, bool automatic, const std::shared_ptr<XQRequestReport>& report);
  // The server's key for an automatic login whose store lost it, asked as a manual login asks
  // (a password login first fetches its REST token); the error code, 0 with a key.
  int fetchKeyForAutomaticLogin(const std::string& user, const std::string& credential, LoginType type,
                                std::string& publicKey, int& encryptType,
                                const std::shared_ptr<XQRequestReport>& report);
  void setLoginState(int state);
  void setConnectState(int state);
  // Ends the waits for a connection as a logout does when no user is logged in, since nothing
  // else would end them; whether it did.
  bool endConnectWaitsWhenLoggedOut();
  // Waits up to |limit| (0: no limit) for the next connection outcome, reconnecting first when
  // logged in and disconnected; how it ended.
  XQConnectResult awaitNextConnection(std::chrono::milliseconds limit);
  // Waits until |deadline| for a login under way (state 1) to end; the login state then.
  int awaitLoginOutcome(std::chrono::steady_clock::time_point deadline) const;
  // A login named by the login generation and the logout count it began under: a later login
  // changes the first, a logout the second.
  struct LoginMark {
    uint64_t generation = 0;
    uint64_t logouts = 0;
  };
  LoginMark currentLoginMark() const { return LoginMark{mLoginGeneration.load(), mLogouts.load()}; }
  // Whether |mark| names the present login; under mLoginStateMutex.
  bool isPresentLogin(const LoginMark& mark) const;
  // A password login's fresh token from the REST service, announced to the listeners (on the
  // renewal thread).
  void fetchTokenForUnauthenticatedRenewal();
  std::string userName() const;
  void setUserName(const std::string& user);
  std::string provisionKey() const { return userName() + "#provision"; }
  Timings timings() const;
  bool chatTransportMode() const;
  bool dnsSwitchOn() const;
  bool isCustomDns() const;
  std::shared_ptr<XQDNSManager> dns() const;
  // Posts |task| to the connection queue; false when the queue is gone.
  bool postConnectionTask(std::function<void()> task);
  // Posts a round of |call| over the connection listeners to the callback thread. A round of the
  // present login (|ofThisLogin|) still queued when that login ends is dropped, so that the next
  // login's listeners never hear it.
  void notifyListeners(std::function<void(XQConnectionListener*)> call, bool ofThisLogin = true);
  void notifyStateChange(int code, const std::string& text1, const std::string& text2);
  // Tells the listeners that the login they knew ended for |code| (with |text1| and |text2|).
  void notifyLoginEnded(int code, const std::string& text1, const std::string& text2);
  void connectTask(std::shared_ptr<XQRequestReport> report, bool isReconnect);
  void startReceive(uint64_t generation);
  void startTransportReceive();
  void stopReceive();
  // Ends a connection that got no login answer in time.
  void provisionTimedOut(bool updateServer);
  void scheduleReconnect(bool updateServer, bool updateToken);
  int getDelayedTime();
  void delayReconnect(XQTimer::Callback callback, int milliseconds);
  void doReconnect(bool updateToken);
  // Marks the login established now as one the server ended: from here until the whole logout
  // that ends it runs (queued on the client's own thread), nothing connects it again, a
  // connection check fails as after a logout and a wait for the connection lasts until that
  // logout. A reconnect in between would log the user in once more with the same credentials,
  // and for a login taken over by another device end that one.
  void markEndedByServer();
  // Whether the present login is one the server ended; under mLoginStateMutex.
  bool endedByServer() const;
  // The logout count of the login established now; none while no login is established or the
  // server ended it.
  std::optional<uint64_t> establishedLogin() const;
  // Whether the login of |login| (see establishedLogin) is still the established one.
  bool stillLoggedIn(uint64_t login) const;
  // Queues a connect of the login established now, dropped when it runs after that login ended.
  void connectAgain(std::shared_ptr<XQRequestReport> report);
  // Logs out from a thread that must not wait for the login mutex (the reconnect timer's), for
  // the reason |code| that the listeners then hear.
  void postLogout(int code);
  // Ends the login the server ended, through the client's whole logout when there is a handler;
  // then the listeners hear |code| (with |text1| and |text2|), or the token's expiry when
  // |tokenExpired|.
  void logoutByServer(int code, const std::string& text1, const std::string& text2, bool tokenExpired);
  void setChatServer(const XQDNSManager::Host& host);
  void setKvtServer(const XQDNSManager::Host& host);
  protocol::JID loginJid(const std::string& user) const;
  // Whether |appKey| has a "#" after its first character (an organisation part before it).
  static bool appKeyHasOrganisation(const std::string& appKey);
  XQTimer* reconnectTimer();

  std::unique_ptr<protocol::ChatClient> mChatClient;

 public:
  // Runs every listener callback of the core managers; public for the managers to copy.
  std::shared_ptr<XQTaskQueue::XQTaskQueueThread> mCallbackThread;

 private:
  XQSet<XQConnectionListener*> mConnectionListeners;
  XQSet<XQConnectionCallbackListener*> mConnectionCallbackListeners;
  std::shared_ptr<XQConfigManager> mConfigManager;

  std::once_flag mTimerOnce;
  std::unique_ptr<XQTimer> mTimerHolder;
  std::atomic<XQTimer*> mReconnectTimer{nullptr};

  std::atomic<int> mReconnectAttempts{-1};
  std::shared_ptr<XQSemaphoreTracker> mLoginWaits;
  std::shared_ptr<XQSemaphoreTracker> mPingWaits;
  std::shared_ptr<XQSemaphoreTracker::XQSemaphore> mConnectResult;
  std::atomic<bool> mReceiving{false};
  // Grows with every connection and every stop, so only the newest receive loop goes on.
  std::atomic<uint64_t> mReceiveGeneration{0};
  std::mutex mReceiveMutex;
  std::condition_variable mReceiveWake;
  std::atomic<bool> mAutoLogin{false};
  std::atomic<int64_t> mConnectStart{-1};
  mutable std::recursive_mutex mConnectStateMutex;
  int mConnectState = 0;
  mutable std::recursive_mutex mLoginStateMutex;
  // Signalled on every change of the login state.
  mutable std::condition_variable_any mLoginStateChanged;
  int mLoginState = 0;
  // The login the self-test's login step made itself, when it made one; under mLoginStateMutex.
  std::optional<LoginMark> mCheckLogin;
  // The login the server ended last (markEndedByServer); under mLoginStateMutex.
  std::optional<LoginMark> mEndedByServer;
  std::atomic<uint64_t> mLogouts{0};
  std::atomic<uint64_t> mLoginGeneration{0};
  std::mutex mServerLogoutMutex;
  ServerLogoutHandler mServerLogoutHandler;
  mutable std::mutex mUserMutex;
  std::string mUserName;
  std::recursive_mutex mLoginMutex;
  // Why the protocol client ended the connection a manual login waits on; empty when it gave
  // no text.
  std::mutex mLoginFailureMutex;
  std::string mLoginFailureText;
  std::mutex mQueueMutex;
  std::shared_ptr<XQTaskQueue> mConnectionQueue;  // guarded by mQueueMutex; null once released
  std::atomic<int64_t> mLoginDuration{0};
  std::atomic<int> mNetworkType{1};
  std::unique_ptr<XQEncryptUtils> mCryptoUtil;
  // The failure monitor this session listens to. A later session puts its own monitor in the
  // process-wide pointer, but a request that took this one before may still report to it.
  std::weak_ptr<XQHttpRequestMonitorInterface> mHttpMonitor;
  std::atomic<int> mLoginType{LOGIN_PASSWORD};
  std::atomic<int64_t> mLastDnsFetch{0};
  mutable std::mutex mTimingsMutex;
  Timings mTimings;
  // Token fetches for renewals announced without TLS: their thread, and under the mutex whether
  // one is queued or running and when the last one ended.
  std::unique_ptr<XQTaskQueue::XQTaskQueueThread> mRenewalThread;
  std::mutex mRenewalMutex;
  bool mRenewalInFlight = false;
  std::optional<std::chrono::steady_clock::time_point> mLastRenewal;
};

}  // namespace tenvik
