#pragma once
// The core's entry object: the public API layer makes exactly one per client with create, calls
// every core service through it and deletes it when the API client goes away. A thin facade over
// XQChatClientImpl, which builds and owns the components; it has no state of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/XQError.h"
#include "foundation/XQLogCallbackInterface.h"
#include "src/config/XQDeviceInfo.h"
#include "src/config/XQLoginInfo.h"
#include "src/options/XQChatConfigs.h"
#include "src/runtime/XQAPClientManager.h"
#include "src/session/XQConnectionCallbackListener.h"
#include "src/session/XQConnectionListener.h"
#include "src/session/XQMultiDevicesListener.h"
#include "src/session/XQNetworkListener.h"

namespace tenvik {
namespace test {
class XQChatClientImplPeer;
}

class XQChatClientImpl;
class XQChatManager;
class XQChatroomManager;
class XQConfigManager;
class XQContactManager;
class XQDatabase;
class XQGroupManager;
class XQPresenceManager;
class XQPushManager;
class XQReactionManager;
class XQSessionManager;
class XQStatisticsManager;
class XQThreadManager;
class XQTranslateManager;
class XQUserInfoManager;

class XQChatClient : public XQNetworkListener {
 public:
  // Makes a client, runs init with |options| and returns it; the caller owns it. A |deployment|
  // given is set (setDeployment) before init.
  static XQChatClient* create(std::shared_ptr<XQChatConfigs> options,
                              std::optional<XQAPClientManager::Deployment> deployment = std::nullopt);

  // A client whose implementation exists but has made nothing yet; init completes it.
  XQChatClient();
  // Destroys the implementation (which logs out and releases every component).
  ~XQChatClient() override;
  XQChatClient(const XQChatClient&) = delete;
  XQChatClient& operator=(const XQChatClient&) = delete;

  // Builds every component from |options|; called once, by create.
  void init(std::shared_ptr<XQChatConfigs> options);
  // Before init: the network runtime takes the service's servers and names from |deployment|
  // (access points, certificate names, crash upload URL) instead of the built-in values; its
  // on-premises root certificate is trusted from now on.
  void setDeployment(const XQAPClientManager::Deployment& deployment);
  // The network is now of |type| (0 none); |changed| is false for the report at start-up.
  void onNetworkChanged(XQNetworkType type, bool changed) override;

  // ---- Components (alive until the client is destroyed) ------------------------------------------

  XQChatManager* getChatManager();
  XQGroupManager* getGroupManager();
  XQThreadManager* getThreadManager();
  XQChatroomManager* getChatroomManager();
  XQContactManager* getContactManager();
  std::shared_ptr<XQPresenceManager> getPresenceManager();
  XQPushManager* getPushManager();
  XQReactionManager* getReactionManager();
  std::shared_ptr<XQStatisticsManager> getStatisticsManager();
  std::shared_ptr<XQUserInfoManager> getUserInfoManager();
  std::shared_ptr<XQTranslateManager> getTranslateManager();
  std::shared_ptr<XQSessionManager> getSessionManager();
  std::shared_ptr<XQDatabase> getDatabase();
  std::shared_ptr<XQConfigManager> getConfigManager();
  std::shared_ptr<XQChatConfigs> getChatConfigs();

  // ---- Listeners (never owned) ---------------------------------------------------------------------

  void addConnectionListener(XQConnectionListener* listener);
  void removeConnectionListener(XQConnectionListener* listener);
  void addConnectionCallbackListener(XQConnectionCallbackListener* listener);
  void removeConnectionCallbackListener(XQConnectionCallbackListener* listener);
  // Lines of the SDK log go to |callback| as they are saved.
  void addLogCallback(XQLogCallbackInterface* callback);
  void removeLogCallback(XQLogCallbackInterface* callback);
  // A null |listener| is ignored; a listener added twice is held once.
  void addMultiDevicesListener(XQMultiDevicesListener* listener);
  void removeMultiDevicesListener(XQMultiDevicesListener* listener);
  void clearAllMultiDevicesListeners();

  // ---- Account ---------------------------------------------------------------------------------------

  // Logs |userName| (lower-cased and trimmed) in with |password|.
  std::shared_ptr<XQError> login(const std::string& userName, const std::string& password);
  // Logs |userName| in with |token|.
  std::shared_ptr<XQError> loginWithToken(const std::string& userName, const std::string& token);
  // The same operation as loginWithToken.
  std::shared_ptr<XQError> loginWithQuaroToken(const std::string& userName, const std::string& token);
  // Logs in with stored credentials: |credential| is a token when |isToken|, else a password.
  std::shared_ptr<XQError> autoLogin(const std::string& userName, const std::string& credential, bool isToken);
  void logout();
  std::shared_ptr<XQError> createAccount(const std::string& userName, const std::string& password);
  // While logged out: a new app key |appKey| / app id |appId|.
  std::shared_ptr<XQError> changeAppkey(const std::string& appKey);
  std::shared_ptr<XQError> changeAppId(const std::string& appId);
  XQLoginInfo& getLoginInfo();
  // The REST token into |token| while logged in; |refresh| forces a fresh one.
  std::shared_ptr<XQError> getUserToken(std::string& token, bool refresh);
  // A REST token of |userName| with |password| into |token|.
  std::shared_ptr<XQError> getUserTokenFromServer(const std::string& userName, const std::string& password,
                                                  std::string& token);
  // When |token| expires into |expireTs| (ms since the epoch); |error| tells the outcome.
  void getTokenExpiredTs(const std::string& token, int64_t& expireTs, XQError& error);
  // Takes |token| as the login's token from now on.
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
  // The path of the packed SDK log files; empty with the reason in |error| on failure.
  std::string getLogFilesPath(XQError& error);
  // Sends the presence |location| while connected.
  void setPresence(const std::string& location);
  // One step |type| of the service self-test.
  std::shared_ptr<XQError> check(const std::string& userName, const std::string& password,
                                 XQChatConfigs::CheckType type);
  // Whether the login in place is one the self-test's login step made itself (not one of the
  // host's, which the step may have answered from).
  bool isCheckLogin();
  // Logs out as logout() does, but only while the login in place is the self-test's own;
  // whether it did.
  bool logoutCheckLogin();
  bool isConnected();
  bool isLoggedIn();
  bool isLogout();
  void reconnect();
  void disconnect();
  void forceDisconnect();
  void sendPing();
  // Sends a ping and, with |waitPong|, waits up to |timeoutMs| for the answer.
  bool sendPing(bool waitPong, int timeoutMs);

 private:
  friend class test::XQChatClientImplPeer;

  std::unique_ptr<XQChatClientImpl> mImpl;
};

}  // namespace tenvik
