#pragma once
// The body of the core client object (XQChatClient is its facade): builds every core component
// in a fixed order at start-up, owns or shares them, wires their listener relations, runs the
// account operations (logins, logout, app key changes, tokens, devices, log files), forwards
// network changes, and hands the events of the user's other devices to the host's multi-device
// listeners on the session's callback thread.
//
// Threads: init, the destructor and every account operation run on the caller's thread. The
// client mutex (recursive) serialises login, automatic login, logout and presence; a login holds
// it while the session waits for the server. The multi-device listener set has its own recursive
// mutex, held while one callback task calls every listener. The client's own task queue (one
// unnamed thread) runs the report of crash records stored by earlier runs and the logouts the
// server causes (the session hands them over from its own threads, which must not wait for the
// client mutex).
//
// The implementation is split by area: XQChatClientImpl.cpp (start-up, shut-down, getters,
// network changes), XQChatClientImplAccount.cpp (the account operations) and
// XQChatClientImplMultiDevices.cpp (other devices' events).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "foundation/XQSet.h"
#include "foundation/XQTaskQueue.h"
#include "protocol/MultiDevicesEventHandler.h"
#include "src/chat/XQMultiDevicesChatManagerInterface.h"
#include "src/config/XQDeviceInfo.h"
#include "src/config/XQLoginInfo.h"
#include "src/options/XQChatConfigs.h"
#include "src/runtime/XQAPClientManagerInterface.h"
#include "src/session/XQConnectionCallbackListener.h"
#include "src/session/XQConnectionListener.h"
#include "src/session/XQMultiDevicesCallbackInterface.h"
#include "src/session/XQMultiDevicesListener.h"
#include "src/session/XQNetworkListener.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQConversation.h"

namespace tenvik {
namespace test {
class XQChatClientImplPeer;
}

class XQChatManager;
class XQChatroomManager;
class XQConfigManager;
class XQContactManager;
class XQCrashMonitor;
class XQCryptoAdapter;
class XQDatabase;
class XQGroupManager;
class XQPresenceManager;
class XQPushManager;
class XQReactionManager;
class XQStatisticsManager;
class XQThreadManager;
class XQTranslateManager;
class XQUserInfoManager;

class XQChatClientImpl : public XQMultiDevicesCallbackInterface, public protocol::MultiDevicesEventHandler {
 public:
  // Makes the network runtime's owner object from the work path and the install identifier.
  using ApClientManagerFactory = std::function<std::shared_ptr<XQAPClientManagerInterface>(
      const std::string& workPath, const std::string& installId)>;

  // An empty client: no component exists until init; the task queue starts no thread yet.
  XQChatClientImpl();
  // Before init: the network runtime is made by |factory| instead of with the built-in values.
  void setApClientManagerFactory(ApClientManagerFactory factory) { mApClientManagerFactory = std::move(factory); }
  // Logs out when needed (unsent messages become failed in the store, as at every logout),
  // unwires and deletes the managers, then releases the rest.
  ~XQChatClientImpl() override;
  XQChatClientImpl(const XQChatClientImpl&) = delete;
  XQChatClientImpl& operator=(const XQChatClientImpl&) = delete;

  // ---- Other devices' events, as the managers hand them over (any thread) ----------------------

  // Each queues one task on the session's callback thread that calls the matching listener
  // operation with |operation| and copies of the other arguments on every listener.
  void onContactMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                     const std::string& username, const std::string& ext) override;
  void onGroupMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                   const std::string& groupId, const std::vector<std::string>& ext) override;
  void onThreadMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                    const std::string& threadId, const std::vector<std::string>& ext) override;
  void onConversationMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                          const std::string& conversationId,
                                          XQConversation::XQConversationType conversationType) override;

  // ---- Account operations ----------------------------------------------------------------------

  // Logs |userName| in with |credential| (a password for |type| 0, a token for 1).
  virtual std::shared_ptr<XQError> login(const std::string& userName, const std::string& credential,
                                         XQSessionManager::LoginType type);
  // Logs |userName| in with stored credentials: |credential| is a token when |isToken|.
  virtual std::shared_ptr<XQError> autoLogin(const std::string& userName, const std::string& credential,
                                             bool isToken);
  // Opens |userName|'s database by the user's open strategy; true when it opened. A database
  // that could not be read and was kept aside is told to the connection listeners.
  virtual bool checkDBValid(const std::string& userName);
  // Opens |userName|'s database by the user's fallback strategy; whether it opened readable.
  bool openUserDatabase(const std::string& userName);
  // Sends the presence |location| with the last login duration, only while connected.
  virtual void setPresence(const std::string& location);
  // Ends the session, lets every manager drop its state, closes the database.
  virtual void logout();
  virtual void addConnectionListener(XQConnectionListener* listener);
  virtual void removeConnectionListener(XQConnectionListener* listener);
  virtual void addConnectionCallbackListener(XQConnectionCallbackListener* listener);
  virtual void removeConnectionCallbackListener(XQConnectionCallbackListener* listener);
  // Registers |userName| with |password| over REST.
  virtual std::shared_ptr<XQError> createAccount(const std::string& userName, const std::string& password);
  // The options object of the configuration manager.
  virtual std::shared_ptr<XQChatConfigs> getChatConfigs();
  // The network is now of |type|; |changed| is false for the report at start-up.
  virtual void onNetworkChanged(XQNetworkListener::XQNetworkType type, bool changed);

  // ---- Other devices' events, as the protocol client delivers them ------------------------------

  // Applies the notification-setting change list |data| made on another device, refreshes the
  // conversations' silent modes when anything applied, and tells the listeners.
  void handleMultiDevicesUndisturbEvent(const std::string& data) override;
  // Removes the messages another device deleted from the server history (|payload|) and tells
  // the listeners.
  void handleMultiDevicesRoamingDeleteEvent(const std::string& payload) override;

  // ---- Start-up -----------------------------------------------------------------------------------

  // Makes every component from |options| in the start-up order; called once.
  void init(std::shared_ptr<XQChatConfigs> options);

  // ---- More account operations ------------------------------------------------------------------

  // While logged out, replaces the app key with |appKey| and forgets what the old one chose.
  std::shared_ptr<XQError> changeAppkey(const std::string& appKey);
  // While logged out, replaces the app id with |appId| (and empties the app key).
  std::shared_ptr<XQError> changeAppId(const std::string& appId);
  XQLoginInfo& getLoginInfo();
  // The REST token into |token| while logged in (a fresh one with |refresh|); 201 otherwise.
  std::shared_ptr<XQError> getUserToken(std::string& token, bool refresh);
  // A REST token for |userName| with |password| into |token|.
  std::shared_ptr<XQError> getUserTokenFromServer(const std::string& userName, const std::string& password,
                                                  std::string& token);
  // When |token| expires, into |expireTs| (ms since the epoch); |error| tells the outcome.
  void getTokenExpiredTs(const std::string& token, int64_t& expireTs, XQError& error);
  // Takes |token| as the login's token now and for the next connect.
  void renewToken(const std::string& token);
  std::vector<std::shared_ptr<XQDeviceInfo>> getLoggedInDevicesFromServer(const std::string& userName,
                                                                          const std::string& password,
                                                                          XQError& error);
  std::vector<std::shared_ptr<XQDeviceInfo>> getLoggedInDevicesFromServerWithToken(const std::string& userName,
                                                                                   const std::string& token,
                                                                                   XQError& error);
  void kickDevice(const std::string& userName, const std::string& password, const std::string& resource,
                  XQError& error);
  void kickAllDevices(const std::string& userName, const std::string& password, XQError& error);
  void kickDeviceWithToken(const std::string& userName, const std::string& token, const std::string& resource,
                           XQError& error);
  void kickAllDevicesWithToken(const std::string& userName, const std::string& token, XQError& error);
  // Packs the SDK log's files into "log.gz" in the log folder and returns its path; empty, with
  // 404 or 400 in |error|, when that fails.
  std::string getLogFilesPath(XQError& error);
  // One step |type| of the service self-test.
  std::shared_ptr<XQError> check(const std::string& userName, const std::string& password,
                                 XQChatConfigs::CheckType type);
  // See XQChatClient::isCheckLogin and logoutCheckLogin.
  bool isCheckLogin();
  bool logoutCheckLogin();
  bool isConnected();
  bool isLoggedIn();
  bool isLogout();
  void reconnect();
  void disconnect();
  void forceDisconnect();
  void sendPing();
  bool sendPing(bool waitPong, int timeoutMs);

  // ---- Components ---------------------------------------------------------------------------------

  XQChatManager* getChatManager() const { return mChatManager.get(); }
  XQGroupManager* getGroupManager() const { return mGroupManager.get(); }
  XQThreadManager* getThreadManager() const { return mThreadManager.get(); }
  XQChatroomManager* getChatroomManager() const { return mChatroomManager.get(); }
  XQContactManager* getContactManager() const { return mContactManager.get(); }
  std::shared_ptr<XQPresenceManager> getPresenceManager() const { return mPresenceManager; }
  XQPushManager* getPushManager() const { return mPushManager.get(); }
  XQReactionManager* getReactionManager() const { return mReactionManager.get(); }
  std::shared_ptr<XQStatisticsManager> getStatisticsManager() const { return mStatisticsManager; }
  std::shared_ptr<XQUserInfoManager> getUserInfoManager() const { return mUserInfoManager; }
  std::shared_ptr<XQTranslateManager> getTranslateManager() const { return mTranslateManager; }
  // Read under the client mutex.
  std::shared_ptr<XQSessionManager> getSessionManager();
  std::shared_ptr<XQDatabase> getDatabase() const { return mDatabase; }
  std::shared_ptr<XQConfigManager> getConfigManager() const { return mConfigManager; }

  // ---- Multi-device listeners (never owned) -------------------------------------------------------

  void addMultiDevicesListener(XQMultiDevicesListener* listener);
  void removeMultiDevicesListener(XQMultiDevicesListener* listener);
  void clearAllMultiDevicesListeners();

  // Applies the change list |data| to the local conversations, collects every conversation it
  // names into |conversations| and returns whether the listeners hear per-conversation events.
  bool parserOtherDevicesConversationSilentMode(const std::string& data,
                                                std::map<std::string, XQConversation::XQConversationType>& conversations);
  // The conversation remind type of the text |type|: "ALL" 0, "AT" 1, "NONE" 2, anything else 0.
  static unsigned mirrorTypeValueToRemindType(const std::string& type);

 private:
  friend class test::XQChatClientImplPeer;

  // ---- The messaging managers: the places where each is made, wired, told and released ---------

  // Makes the chat, group, thread, chat-room and contact managers, hands the chat, group, thread
  // and contact managers the client as their multi-device callback, registers the chat, group
  // and chat-room managers as connection listeners, and the chat manager as listener of the
  // group and thread managers.
  void makeMessagingManagers();
  // Gives the statistics manager to the chat manager.
  void giveStatisticsToChatManager();
  // After a successful login: onInit of the chat, group, chat-room and contact managers.
  void initMessagingManagers();
  // At logout: onDestroy of the chat, group, chat-room and contact managers.
  void destroyMessagingManagers();
  // At destruction: the chat-room, group and chat managers leave the session's connection
  // listeners, the chat manager leaves the group and thread managers' listeners, and the
  // chat-room list callback is replaced by one that does nothing.
  void unwireMessagingManagers();
  // Deletes the contact, chat-room, group and chat managers, in that order (before the push
  // manager).
  void deleteMessagingManagersBeforePush();
  // Deletes the thread manager (after the push manager).
  void deleteThreadManager();

  // ---- Internal steps ----
  // The app key check of the logins: null when an app key is set; otherwise the outcome of
  // getting one by the app id (|byAppId| true then) or 110.
  std::shared_ptr<XQError> checkAppkeyValid(bool& byAppId);
  // After a successful login: the crash monitor's user |crashUserId| and every manager's onInit.
  void onLoginSucceeded(const std::string& crashUserId);
  // The whole logout, for a logout the server caused for |code| during the login that the
  // session's logoutCount() |login| names (the sends still open fail with |code|); then |notify|
  // tells the listeners. Nothing when that login is over already (the host logged out, perhaps
  // in again) or the client is going away.
  void logoutForServer(uint64_t login, int code, const std::function<void()>& notify);
  // Queues |call| over every listener on the session's callback thread.
  void postToMultiDevicesListeners(std::function<void(XQMultiDevicesListener*)> call);
  // Calls |call| on every listener still registered, under the set's mutex.
  void forEachMultiDevicesListener(const std::function<void(XQMultiDevicesListener*)>& call);
  bool isMultiDevicesListener(XQMultiDevicesListener* listener);

  std::unique_ptr<XQChatManager> mChatManager;
  std::unique_ptr<XQGroupManager> mGroupManager;
  std::unique_ptr<XQThreadManager> mThreadManager;
  std::unique_ptr<XQChatroomManager> mChatroomManager;
  std::unique_ptr<XQContactManager> mContactManager;
  // The chat manager as the multi-device events use it; set where the chat manager is made.
  XQMultiDevicesChatManagerInterface* mMultiDevicesChatManager = nullptr;
  std::unique_ptr<XQPushManager> mPushManager;
  // Its destructor leaves the protocol client's reaction handlers, so it goes with the client.
  std::unique_ptr<XQReactionManager> mReactionManager;
  std::shared_ptr<XQTaskQueue> mTaskQueue;
  std::shared_ptr<XQSessionManager> mSessionManager;
  std::shared_ptr<XQDatabase> mDatabase;
  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQCryptoAdapter> mCryptoAdapter;
  std::shared_ptr<XQPresenceManager> mPresenceManager;
  std::shared_ptr<XQCrashMonitor> mCrashMonitor;
  std::recursive_mutex mMutex;
  // Set when destruction begins; guarded by mMutex.
  bool mClosing = false;
  // Milliseconds the last login took (monotonic clock); guarded by mMutex.
  int64_t mLastLoginDuration = 0;
  std::shared_ptr<XQUserInfoManager> mUserInfoManager;
  std::shared_ptr<XQTranslateManager> mTranslateManager;
  std::shared_ptr<XQAPClientManagerInterface> mApClientManager;
  std::shared_ptr<XQStatisticsManager> mStatisticsManager;
  XQSet<XQMultiDevicesListener*> mMultiDevicesListeners;
  ApClientManagerFactory mApClientManagerFactory;
};

}  // namespace tenvik
