#pragma once
// The inside of QuaroChatClient: the core client and its options, the bridges, the login state
// with its saved data, the ping and token timers on the client's own queue, and the bookkeeping
// that lets shutdown() end everything exactly once. Shared (by shared_ptr) with the tasks that
// run on the library's queues, so a task that outlives the public client still finds it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "api/chat/QuaroChatManager.h"
#include "api/chat/QuaroChatStatisticsManager.h"
#include "api/chatroom/QuaroChatroomManager.h"
#include "api/client/QuaroChatApiClientBridge.h"
#include "api/client/QuaroChatConnectionListener.h"
#include "api/client/QuaroChatMultiDevicesListener.h"
#include "api/client/QuaroChatTokenBinder.h"
#include "api/group/QuaroChatGroupManager.h"
#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/platform/QuaroChatLocalNotifier.h"
#include "api/platform/QuaroChatUserDefaults.h"
#include "api/thread/QuaroChatThreadManager.h"
#include "api/user/QuaroChatContactManager.h"
#include "api/user/QuaroChatPresenceManager.h"
#include "api/user/QuaroChatPushManager.h"
#include "api/user/QuaroChatUserInfoManager.h"
#include "api/utils/QuaroChatLogCallbackListener.h"
#include "quarochat/QuaroChatClient.h"
#include "quarochat/QuaroChatNotificationCenter.h"
#include "quarochat/QuaroChatReachability.h"
#include "src/message/XQCallbackObserverHandle.h"
#include "src/platform/XQKeyChainUtil.h"

namespace tenvik {
class XQChatClient;
class XQChatConfigs;
}  // namespace tenvik

namespace quarochat {
namespace test {
class QuaroChatClientPeer;
}

class QuaroChatClient::Impl : public std::enable_shared_from_this<QuaroChatClient::Impl>,
                              public QuaroChatClientDelegate,
                              public xqsdk::QuaroChatConnectionListener::Owner,
                              public quaro::QuaroChatApiClientBridge::Client {
 public:
  // Keys of the secure key store.
  static constexpr char kKeyUsername[] = "xqUsername";
  static constexpr char kKeyPassword[] = "xqPassword";
  static constexpr char kKeyToken[] = "xqToken";
  static constexpr char kKeyUuid[] = "xqUuid";
  // Keys of the user defaults.
  static constexpr char kDefaultsInstalled[] = "xqInstalledQuaroChat";
  static constexpr char kDefaultsLoginWithToken[] = "xqLoginWithQuaroToken";
  static constexpr char kDefaultsTokenTimestamp[] = "xqTokenTimestamp";
  static constexpr char kDefaultsTokenPeriod[] = "xqTokenAvailablePeriod";
  // The digest of the token whose times the two keys above hold.
  static constexpr char kDefaultsTokenDigest[] = "xqTokenDigest";
  // The user defaults file in the work folder.
  static constexpr char kUserDefaultsFileName[] = "xq_user_defaults.json";
  // The file in the work folder whose lock the running client holds.
  static constexpr char kWorkFolderLockName[] = ".quarochat.lock";
  // The ping interval while connected.
  static constexpr std::chrono::milliseconds kPingInterval{180000};
  // The shortest token check interval.
  static constexpr std::chrono::milliseconds kShortestTokenTimer{5000};

  Impl();
  ~Impl() override;

  std::optional<QuaroChatError> initialize(const QuaroChatOptions& options);
  bool isInitialized() const;
  bool isShutDown() const { return mShutDown.load(); }
  void shutdown();

  QuaroChatResult<std::string> login(const std::string& username, const std::string& secret, bool isPassword);
  std::optional<QuaroChatError> registerUser(const std::string& username, const std::string& password);
  QuaroChatResult<std::string> fetchToken(const std::string& username, const std::string& password);
  std::optional<QuaroChatError> renewToken(const std::string& token);
  std::optional<QuaroChatError> logout(bool unbindDeviceToken);
  // The service check's closing logout: logout(false) of the login the check's login step made
  // itself, while it is still the one in place; a login of the host's (one the step answered
  // from, or one begun since) stays, and the answer is then nil too.
  std::optional<QuaroChatError> logoutCheckLogin();
  bool isLoggedIn() const;
  void setIsLoggedIn(bool loggedIn);
  // The device token the client holds (see QuaroChatClient::deviceToken) and its setter.
  std::string deviceToken() const;
  void setDeviceToken(const std::string& token);
  bool isConnected() const;
  std::string currentUsername() const;
  bool isAutoLogin() const;
  std::string accessUserToken() const;
  // The login's REST token, copied under the core's token lock; the core lock is held by the caller.
  std::string loginToken() const;
  std::optional<std::string> getUserToken(bool fetch);
  QuaroChatResult<std::string> getLogFilesPath();
  std::optional<QuaroChatError> uploadLogToServer();
  QuaroChatResult<std::shared_ptr<IQuaroChatManager>> chatManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatContactManager>> contactManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatGroupManager>> groupManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatroomManager>> roomManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatThreadManager>> threadManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatPushManager>> pushManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatPresenceManager>> presenceManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatLocalNotificationManager>> localNotificationManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatUserInfoManager>> userInfoManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatStatisticsManager>> statisticsManager();
  // The push-token binder; null before start-up.
  std::shared_ptr<quaro::QuaroChatTokenBinder> tokenBinder() const { return mTokenBinder; }
  // Runs |call| with the core client under the core lock; false when there is none.
  bool withCore(const std::function<void(tenvik::XQChatClient&)>& call) { return coreReach()(call); }
  std::optional<QuaroChatError> changeAppkey(const std::string& appkey);
  std::optional<QuaroChatError> changeAppId(const std::string& appId);
  // Takes |certName| as the options' apnsCertName.
  void setApnsCertName(const std::string& certName);
  // A device token handed over before start-up: kept as the current device token, which the
  // start-up hands to the binder, so the next login binds it. True when it differs from the one
  // kept before.
  bool keepDeviceTokenUntilStartUp(const std::string& text);
  // A push-kit token handed over before start-up: the start-up stores it where the binder reads
  // it, so the next login binds it.
  void keepPushKitTokenUntilStartUp(const std::string& text);
  void log(const std::string& text);
  void enterBackground(const std::shared_ptr<QuaroChatApplication>& application);
  void enterForeground(const std::shared_ptr<QuaroChatApplication>& application);
  void remoteNotification();
  QuaroChatOptions options() const;
  void updateOptions(const QuaroChatOptions& options);

  // Runs |blocking| with this client on the global queue and hands its result to |completion| on
  // the main queue, exactly once; the shut-down error is handed over instead when the library
  // shut down (or the client went) first.
  template <typename R>
  void runAsync(std::function<R(Impl&)> blocking, std::function<void(R)> completion);

  xqsdk::QuaroChatConnectionListener& connectionBridge() { return mConnectListener; }
  xqsdk::QuaroChatMultiDevicesListener& multiDevicesBridge() { return mMultiDevicesListener; }
  void addLogDelegate(const std::shared_ptr<QuaroChatLogDelegate>& delegate,
                      std::shared_ptr<quaro::QuaroChatDispatchQueue> queue);
  void removeLogDelegate(const QuaroChatLogDelegate* delegate);

  // The queue of a delegate that asked for |executor| (the main queue when empty).
  static std::shared_ptr<quaro::QuaroChatDispatchQueue> queueFor(QuaroChatExecutor executor);
  // The error every call gets once the library shut down.
  static QuaroChatError shutDownError();

  // ---- The client as a delegate of its own connection bridge (on the ping queue) ----
  void connectionStateDidChange(QuaroChatConnectionState state) override;

  // ---- xqsdk::QuaroChatConnectionListener::Owner (core threads) ----
  void onServerTokenExpired() override;
  void onServerToken(const std::string& token, long long expireTs) override;
  // Forgets the login at once (the core ended it), so a host that hears why finds it over.
  void onServerLoggedOut() override { cleanClientInfo(); }

  // ---- quaro::QuaroChatApiClientBridge::Client (REST threads) ----
  bool isRunning() const override { return isInitialized(); }
  void notifyTokenExpired(const std::string& response, const std::string& refusedToken, bool onlyOwnToken) override;

 private:
  friend class test::QuaroChatClientPeer;

  // Takes the work folder's lock for this client; an error when another client holds it.
  std::optional<QuaroChatError> lockWorkFolder(const std::string& workPath);
  // Joins the clients running in the process: takes the main queue for this client and sets it up
  // as |options| say (an executor given beside running clients serves them all), trusts the
  // deployment's root when no client runs, and buffers bodies in |workPath| when no other client's
  // folder is in use. Refused, nothing changed, when running clients use the main queue otherwise
  // or trust another on-premises root.
  std::optional<QuaroChatError> joinRunningClients(const QuaroChatOptions& options, const std::string& workPath);
  // Leaves the running clients (the buffer folder passes to the oldest left); whether none is left.
  bool leaveRunningClients();
  // The secure key store of this client's work folder (one with no store before the start).
  tenvik::XQKeyChainUtil& keyChain() const;
  std::string keyChainText(const char* key) const;
  void releaseWorkFolder();
  void applyOptionsToCore(const QuaroChatOptions& options, bool atStart);
  void autoLogin();
  bool isInstalled();
  void savedUserInfoToKeyChain();
  // Forgets the login; whether its saved login is gone (removed, or made unreadable).
  bool cleanClientInfo();
  // Whether the saved login was made unreadable.
  bool discardSavedLogin();
  void loadDataFromDB();
  void setToken(const std::string& token, int64_t expireTs);
  // Stores the expiry and period of |token|, tied to its digest; nothing for a period of 0 or less.
  void setLoginData(const std::string& token, int64_t expireTs, int64_t period);
  void clearLoginWithTokenData();
  // Removes the stored token times from the defaults, unwritten; the caller holds mTokenTimesLock.
  void removeTokenTimes();
  // The stored expiry and period when they are those of the login's current token; both 0 (as
  // when none are stored) when they are another token's: an earlier login's, or one stored
  // before the times were tied to their token. The caller holds the core lock.
  std::pair<int64_t, int64_t> loginTokenTimes();
  // What ties stored token times to their token without keeping the token itself.
  static std::string tokenDigest(const std::string& token);
  void startCountDownTokenAvailableTime();
  void startTokenExpireTimer(std::chrono::milliseconds delay);
  void stopTokenExpireTimer();
  void checkTokenAvailability();
  void beginPingTimer();
  void stopPingTimer();
  void sendPing();
  void tokenExpired(QuaroChatErrorCode code);
  // Token events (an expiry, a refusal, a new token) reach the client's own queue some time after
  // they were found: a task of the login |login| acts only while no other login has begun since.
  bool loginStillCurrent(uint64_t login) const;
  // Ends a token login whose REST token the server refused with |response| (on the ping queue).
  void restTokenRefused(const std::string& response, const std::string& refusedToken, bool onlyOwnToken);
  // Milliseconds since 1970, whole seconds rounded up.
  int64_t nowMs() const;
  bool loginRecordIsToken();
  // Sends the description of this device after a manual login of |username| (the core sends it
  // while connected); the caller holds the core lock.
  void sendLoginStatistics(const std::string& username);
  // Makes the account managers (contacts, push, presence) over the core.
  void makeAccountManagers();
  // The core client as the account managers reach it: held alive under the core lock.
  quaro::QuaroChatBaseManager::WithCore coreReach();
  void notifyNetwork(bool changed);
  // A reachability change was posted (on the poster's thread): the core hears the status the
  // posting monitor reads now.
  void reachabilityChanged(const QuaroChatNotification& notification);
  // Ends the background task begun last, when one runs.
  void endBackgroundTask(const std::shared_ptr<QuaroChatApplication>& application);

  // Guards initialisation and the core's existence: blocking calls hold it shared while they use
  // the core; shutdown takes it exclusively to delete the core.
  mutable std::shared_mutex mCoreLock;
  std::atomic<bool> mInitialized{false};
  std::atomic<bool> mShutDown{false};
  std::atomic<int> mWorkFolderLock{-1};
  std::atomic<bool> mRunning{false};  // among the running clients
  std::atomic<tenvik::XQKeyChainUtil*> mKeyChain{nullptr};
  std::recursive_mutex mInitializeLock;
  QuaroChatOptions mOptions;  // guarded by mStateLock after start-up
  std::shared_ptr<tenvik::XQChatConfigs> mChatConfigs;
  std::unique_ptr<tenvik::XQChatClient> mChatClient;
  tenvik::XQCallbackObserverHandle mHandle;

  xqsdk::QuaroChatConnectionListener mConnectListener;
  xqsdk::QuaroChatMultiDevicesListener mMultiDevicesListener;
  xqsdk::QuaroChatLogCallbackListener mLogCallbackListener;
  std::once_flag mLogCallbackRegistered;
  std::shared_ptr<quaro::QuaroChatUserDefaults> mUserDefaults;
  std::shared_ptr<quaro::QuaroChatDispatchQueue> mPingQueue;
  // The monitor of the internet connection, made with the client and kept until it goes away.
  std::shared_ptr<QuaroChatReachability> mReachability;
  QuaroChatNotificationCenter::Subscription mReachabilitySubscription;
  std::shared_ptr<quaro::QuaroChatManager> mChatManager;
  std::shared_ptr<quaro::QuaroChatContactManager> mContactManager;
  std::shared_ptr<quaro::QuaroChatPushManager> mPushManager;
  std::shared_ptr<quaro::QuaroChatPresenceManager> mPresenceManager;
  std::shared_ptr<quaro::QuaroChatGroupManager> mGroupManager;
  std::shared_ptr<quaro::QuaroChatTokenBinder> mTokenBinder;
  std::optional<std::string> mEarlyDeviceToken;  // under mStateLock; see keepDeviceTokenUntilStartUp
  std::optional<std::string> mEarlyPushKitToken;  // under mStateLock; see keepPushKitTokenUntilStartUp
  std::shared_ptr<quaro::QuaroChatLocalNotifier> mLocalNotifier;
  std::shared_ptr<quaro::QuaroChatUserInfoManager> mUserInfoManager;
  std::shared_ptr<quaro::QuaroChatStatisticsManager> mStatisticsManager;
  std::shared_ptr<quaro::QuaroChatroomManager> mRoomManager;
  std::shared_ptr<quaro::QuaroChatThreadManager> mThreadManager;

  // Grows as a login begins (a password, token or automatic login).
  std::atomic<uint64_t> mLoginSerial{0};
  // The logouts begun and ended, and the logins that took the login state, under
  // mLoginRecordLock: a login that a logout began during (or that ends while one still runs)
  // takes no login state and saves nothing, since that logout logs the core out after it.
  std::mutex mLoginRecordLock;
  uint64_t mLogoutsBegun = 0;
  uint64_t mLogoutsEnded = 0;
  uint64_t mLoginsRecorded = 0;
  mutable std::mutex mStateLock;
  bool mIsLoggedIn = false;
  std::string mCurrentUsername;
  bool mIsBackground = false;
  uint32_t mNetworkStatus = 0;
  QuaroChatBackgroundTaskIdentifier mBackgroundTaskId = kQuaroChatBackgroundTaskInvalid;
  std::weak_ptr<QuaroChatApplication> mBackgroundApplication;  // the one that began the task

  std::mutex mPingTimerLock;
  std::optional<quaro::QuaroChatDispatchQueue::TimerId> mPingTimer;
  std::mutex mTokenExpireTimerLock;
  // Held while the token times and their digest are written or read together: a check reading
  // them during a renewal sees the old token's set or the new one's, never a mix.
  std::mutex mTokenTimesLock;
  std::optional<quaro::QuaroChatDispatchQueue::TimerId> mTokenExpireTimer;
  // The clock of the token checks (ms since 1970); tests replace it.
  std::function<int64_t()> mClock;
  std::chrono::milliseconds mShortestTokenTimer = kShortestTokenTimer;
};

}  // namespace quarochat
