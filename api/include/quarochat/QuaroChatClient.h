#pragma once
// The library's client: the one object through which a host starts the library with its options,
// logs a user in and out, keeps the login alive and reaches the managers. There is one per process
// (sharedClient); clients may also be made and destroyed directly, and several may run at once,
// each in its own work folder with its own saved login (they share the main queue, see
// QuaroChatOptions::setCallbackExecutor). Blocking calls run
// on the caller's thread; each non-blocking form runs its blocking twin on a library worker and
// calls its completion exactly once, through the callback executor (QuaroChatOptions), also when
// the call is refused or the library shuts down first.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/IQuaroChatManager.h"
#include "quarochat/IQuaroChatPushManager.h"
#include "quarochat/QuaroChatApplication.h"
#include "quarochat/QuaroChatClientDelegate.h"
#include "quarochat/QuaroChatDeviceConfig.h"
#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatExecutor.h"
#include "quarochat/QuaroChatLogDelegate.h"
#include "quarochat/QuaroChatMultiDevicesDelegate.h"
#include "quarochat/QuaroChatOptions.h"
#include "quarochat/QuaroChatResult.h"

namespace quarochat {

// The managers the client owns; each getter answers "not available" until its manager is built.
class IQuaroChatContactManager;
class IQuaroChatGroupManager;
class IQuaroChatThreadManager;
class IQuaroChatroomManager;
class IQuaroChatPushManager;
class IQuaroChatUserInfoManager;
class IQuaroChatPresenceManager;
class IQuaroChatStatisticsManager;
class IQuaroChatLocalNotificationManager;

// A login token, told apart from a password by its type: loginWithUsername(name, QuaroChatToken{t}).
struct QuaroChatToken {
  std::string value;
};

class QuaroChatClient {
 public:
  using Completion = std::function<void(std::optional<QuaroChatError>)>;
  using LoginCompletion = std::function<void(QuaroChatResult<std::string>)>;

  // The process's client, made on first use; it lives until the end of the process or until
  // destroySharedClient.
  static QuaroChatClient& sharedClient();
  // Shuts the shared client down and destroys it; the next sharedClient() makes a new one.
  static void destroySharedClient();

  // A client that is not initialised yet.
  QuaroChatClient();
  // shutdown(), then releases everything; safe from any thread, also inside a callback.
  ~QuaroChatClient();
  QuaroChatClient(const QuaroChatClient&) = delete;
  QuaroChatClient& operator=(const QuaroChatClient&) = delete;

  // ---- Start-up --------------------------------------------------------------------------------

  // Starts the library with |options| (copied): the work folder, the core client, the network
  // monitor and, when the options allow it, the automatic login of the last user. A second call
  // changes nothing. Fails with InvalidParam when the options name neither an app key ("org#app")
  // nor an app id. Options that name no servers start with the built-in server configuration.
  // Refused when another client of the process runs whose main queue runs otherwise (the
  // library's thread, a callback executor or the host's draining; see QuaroChatOptions).
  [[nodiscard]] std::optional<QuaroChatError> initializeSDKWithOptions(const QuaroChatOptions& options);
  bool isInitialized() const;
  // The library's version ("1.0.0").
  static std::string version();
  // The options given to initializeSDKWithOptions.
  QuaroChatOptions options() const;
  // Takes |options| as the client's options (the application's identity apart, which
  // changeAppkey and changeAppId change) and writes those that take effect while the library runs
  // (the log level, the console echo, the acknowledgements, the message and group behaviour, the
  // private servers, the login extension text and the automatic login, which every logout turns
  // off) through to the running library; the others are read where the client reads them later
  // (the push certificate names at the next binding) or only at start-up.
  void updateOptions(const QuaroChatOptions& options);

  // ---- Login -----------------------------------------------------------------------------------

  // Logs |username| in with |password| and waits for the outcome: the trimmed user name.
  QuaroChatResult<std::string> loginWithUsername(const std::string& username, const std::string& password);
  void loginWithUsername(const std::string& username, const std::string& password, LoginCompletion completion);
  // Logs |username| in with |token|.
  QuaroChatResult<std::string> loginWithUsername(const std::string& username, const QuaroChatToken& token);
  void loginWithUsername(const std::string& username, const QuaroChatToken& token, LoginCompletion completion);
  // Makes the account |username| with |password| on the server.
  [[nodiscard]] std::optional<QuaroChatError> registerWithUsername(const std::string& username,
                                                                   const std::string& password);
  // The same on a library worker; |completion| gets the user name as given, or the error.
  void registerWithUsername(const std::string& username, const std::string& password, LoginCompletion completion);
  // A REST token of |username| with |password|, fetched from the server.
  QuaroChatResult<std::string> fetchTokenWithUsername(const std::string& username, const std::string& password);
  // The same, also on the caller's thread (it blocks until the server answered); the token or the
  // error then goes to |completion| (when set) through the callback executor.
  void fetchTokenWithUsername(const std::string& username, const std::string& password, LoginCompletion completion);
  // Takes |token| as the login's token from now on (a token login).
  [[nodiscard]] std::optional<QuaroChatError> renewToken(const std::string& token);
  void renewToken(const std::string& token, Completion completion);
  // Logs out; with |unbindDeviceToken| the push tokens are unbound from the account first. An
  // error also when the login ended but its saved login could not be removed from the secure key
  // store (a later start may log the user in with it).
  [[nodiscard]] std::optional<QuaroChatError> logout(bool unbindDeviceToken);
  void logout(bool unbindDeviceToken, Completion completion);

  // Whether a user is logged in as far as the client knows: the library is initialised and its
  // logged-in flag is set (by a login, or by setIsLoggedIn).
  bool isLoggedIn() const;
  // Sets the client's logged-in flag; the core's login is not touched.
  void setIsLoggedIn(bool isLoggedIn);
  bool isConnected() const;
  // The user of the current login; empty while logged out.
  std::string currentUsername() const;
  // Whether the next start logs the saved user in again.
  bool isAutoLogin() const;
  // The login's REST token; empty before initialisation.
  std::string accessUserToken() const;
  // The logged-in user's REST token, fetched from the server first when |fetch| is set; empty
  // before initialisation or when the library cannot give one (not logged in, fetch failed).
  [[nodiscard]] std::optional<std::string> getUserToken(bool fetch);

  // ---- Delegates ---------------------------------------------------------------------------------

  // Registers |delegate| (held weakly) for the connection and login events, called through
  // |executor|, or the callback executor when empty. An expired delegate is ignored.
  void addDelegate(const std::weak_ptr<QuaroChatClientDelegate>& delegate, QuaroChatExecutor executor = {});
  // Removes every registration of |delegate|.
  void removeDelegate(const QuaroChatClientDelegate* delegate);
  // The same for the events of the user's other devices.
  void addMultiDevicesDelegate(const std::weak_ptr<QuaroChatMultiDevicesDelegate>& delegate,
                               QuaroChatExecutor executor = {});
  void removeMultiDevicesDelegate(const QuaroChatMultiDevicesDelegate* delegate);

  // ---- Logging -----------------------------------------------------------------------------------

  // Writes |text| as one line of the SDK log once the library is initialised.
  void log(const std::string& text);
  // Every SDK log line reaches |delegate| (held weakly) through |executor|; works before start-up.
  void addLogDelegate(const std::weak_ptr<QuaroChatLogDelegate>& delegate, QuaroChatExecutor executor = {});
  void removeLogDelegate(const QuaroChatLogDelegate* delegate);
  // The path of a packed copy of the SDK log files.
  QuaroChatResult<std::string> getLogFilesPath();
  void getLogFilesPath(std::function<void(QuaroChatResult<std::string>)> completion);
  // Sends the SDK log to the server for the logged-in user; UserNotLogin while logged out. Only
  // an https REST server takes it: InvalidUrl for a plain-http one; UserAuthenticationFailed
  // without (or for a refused) authorisation; FileUploadFailed when the upload failed.
  [[nodiscard]] std::optional<QuaroChatError> uploadLogToServer();
  // uploadLogToServer on a library worker; |completion| gets its error.
  void uploadDebugLogToServerWithCompletion(Completion completion);

  // ---- Application state ---------------------------------------------------------------------------

  // The host's application went to the background: the connection is closed while logged in,
  // and a background task of |application| begins (none without an application); the task ends
  // when its time runs out.
  void applicationDidEnterBackground(const std::shared_ptr<QuaroChatApplication>& application);
  void applicationDidEnterBackground();
  // The host's application came back: the connection is made again while logged in and not
  // connected. The background task ends then, or at once while logged out; while logged in and
  // still connected it runs until its time runs out.
  void applicationWillEnterForeground(const std::shared_ptr<QuaroChatApplication>& application);
  void applicationWillEnterForeground();
  // A push notification arrived: reconnects while logged in and not connected.
  void applicationDidReceiveRemoteNotification();

  // ---- Managers ------------------------------------------------------------------------------------

  QuaroChatResult<std::shared_ptr<IQuaroChatManager>> chatManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatContactManager>> contactManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatGroupManager>> groupManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatThreadManager>> threadManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatroomManager>> roomManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatPushManager>> pushManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatUserInfoManager>> userInfoManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatPresenceManager>> presenceManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatStatisticsManager>> statisticsManager();
  QuaroChatResult<std::shared_ptr<IQuaroChatLocalNotificationManager>> localNotificationManager();

  // ---- Push tokens -------------------------------------------------------------------------------------
  // A token is an opaque string; raw token bytes (every form has a bytes overload) are bound as
  // the lower-case hex text of their first 32 bytes. The
  // device token goes with the options' apnsCertName, the push-kit token with pushKitCertName.

  // Binds |token| as this device's token when it changed (an unchanged one is not sent again); a
  // failed binding is tried again later, and the next login binds the token kept.
  [[nodiscard]] std::optional<QuaroChatError> bindDeviceToken(const std::string& token);
  [[nodiscard]] std::optional<QuaroChatError> bindDeviceToken(const std::vector<uint8_t>& token);
  void registerForRemoteNotificationsWithDeviceToken(const std::string& token, Completion completion);
  void registerForRemoteNotificationsWithDeviceToken(const std::vector<uint8_t>& token, Completion completion);
  // Takes |certName| (non-empty) as the options' apnsCertName first.
  void registerForRemoteNotificationsWithCertName(const std::string& certName, const std::string& token,
                                                  Completion completion);
  void registerForRemoteNotificationsWithCertName(const std::string& certName, const std::vector<uint8_t>& token,
                                                  Completion completion);
  void bindFCMToken(const std::string& token, Completion completion);
  void bindFCMToken(const std::vector<uint8_t>& token, Completion completion);
  [[nodiscard]] std::optional<QuaroChatError> bindPushKitToken(const std::string& token);
  [[nodiscard]] std::optional<QuaroChatError> bindPushKitToken(const std::vector<uint8_t>& token);
  void registerPushKitToken(const std::string& token, Completion completion);
  void registerPushKitToken(const std::vector<uint8_t>& token, Completion completion);
  [[nodiscard]] std::optional<QuaroChatError> unBindPushKitToken();
  void unRegisterPushKitTokenWithCompletion(Completion completion);
  // The device token the client holds: the one last handed over or set, else the one last bound
  // (read from the secure store); empty when there is none.
  std::string deviceToken() const;
  // Takes |token| as the device token the client holds, without binding it (handed over again it
  // counts as unchanged); an empty one drops it, so that the stored one is read again.
  void setDeviceToken(const std::string& token);

  // ---- Push options (the push manager's, reached through the client) ------------------------------

  using PushOptionsCompletion = std::function<void(QuaroChatResult<QuaroChatPushOptions>)>;
  // The push options as last read from the server; none before start-up.
  std::optional<QuaroChatPushOptions> pushOptions();
  // Reads the push options from the server (IQuaroChatPushManager::getPushOptionsFromServerWithError);
  // GeneralError "SDK has not initialize." before start-up.
  QuaroChatResult<QuaroChatPushOptions> getPushOptionsFromServerWithError();
  void getPushNotificationOptionsFromServerWithCompletion(PushOptionsCompletion completion);
  // Sets the name shown in the user's pushes (IQuaroChatPushManager::updatePushDisplayName);
  // GeneralError "SDK has not initialize." before start-up.
  [[nodiscard]] std::optional<QuaroChatError> setApnsNickname(const std::string& nickname);

  // ---- Devices ---------------------------------------------------------------------------------------

  using DevicesCompletion = std::function<void(QuaroChatResult<std::vector<QuaroChatDeviceConfig>>)>;
  // The devices on which |username| is logged in, asked with its password or with a token.
  QuaroChatResult<std::vector<QuaroChatDeviceConfig>> getLoggedInDevicesFromServerWithUsername(
      const std::string& username, const std::string& password);
  void getLoggedInDevicesFromServerWithUsername(const std::string& username, const std::string& password,
                                                DevicesCompletion completion);
  void getLoggedInDevicesFromServerWithUserId(const std::string& userId, const std::string& token,
                                              DevicesCompletion completion);
  // Logs the device |resource| of |username| out; the kicked login hears of it.
  [[nodiscard]] std::optional<QuaroChatError> kickDeviceWithUsername(const std::string& username,
                                                                     const std::string& password,
                                                                     const std::string& resource);
  void kickDeviceWithUsername(const std::string& username, const std::string& password, const std::string& resource,
                              Completion completion);
  void kickDeviceWithUserId(const std::string& userId, const std::string& token, const std::string& resource,
                            Completion completion);
  // Logs every device of |username| out.
  [[nodiscard]] std::optional<QuaroChatError> kickAllDevicesWithUsername(const std::string& username,
                                                                         const std::string& password);
  void kickAllDevicesWithUsername(const std::string& username, const std::string& password, Completion completion);
  void kickAllDevicesWithUserId(const std::string& userId, const std::string& token, Completion completion);
  // This device as the server knows it.
  QuaroChatResult<QuaroChatDeviceConfig> getDeviceConfig();

  // ---- Service check -------------------------------------------------------------------------------

  // Called once per step of the service check with the step's number and its error, if any.
  using ServiceCheckProgress = std::function<void(int step, std::optional<QuaroChatError> error)>;
  // Checks the service step by step in the background: 0 the account (skipped while logged in,
  // when the current login is checked instead), 1 to 3 the service's own steps, and 4 a logout
  // when the check logged in itself. The first failing step is the last one reported.
  void serviceCheckWithUsername(const std::string& username, const std::string& password,
                                ServiceCheckProgress progress);

  // ---- Application switch ------------------------------------------------------------------------

  // Switches the running client to the application |appkey| ("org#app") while nobody is logged
  // in; the options keep the new key. InvalidParam "App key is invalid" for another form,
  // UserAlreadyLogin while logged in.
  [[nodiscard]] std::optional<QuaroChatError> changeAppkey(const std::string& appkey);
  // The same with an application id; InvalidParam "AppId is invalid" when empty.
  [[nodiscard]] std::optional<QuaroChatError> changeAppId(const std::string& appId);

  // ---- Threads ---------------------------------------------------------------------------------------

  // Runs the completions and delegate calls queued on the main queue now, on the caller's thread
  // (for a host that set QuaroChatOptions::setDrainsMainQueue); the number run.
  size_t drainMainQueue();
  // Ends the login's connection, lets running calls finish (a call that could not run completes
  // with the error "The SDK has shut down."), stops every timer and queue and joins every thread
  // the library started. Safe from any thread, also inside a callback (the calling
  // library thread is then joined by a later shutdown or at exit). Every later call fails.
  void shutdown();

 private:
  class Impl;
  friend class QuaroChatClientAccess;

  std::shared_ptr<Impl> mImpl;
};

}  // namespace quarochat
