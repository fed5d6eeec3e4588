#pragma once
// The configuration manager of one client: every manager holds it. It keeps the chat options
// (shared with the public API), the folder layout of the work folder and the folder of both
// logs, the login information with the REST token, and the REST and monitor base URLs made from
// the hosts the server configuration chooses. It owns the server-configuration manager
// (XQDNSManager) and a typed key/value store held in three JSON files of the work folder
// ("xq_config.json", "xq_ap_config.json", "xq_appid_appkey.json"). It also performs the few
// account-level REST calls that need no manager of their own: the token, its expiry, the
// message-encryption information, the logged-in devices and their forced logout.
//
// Threads: the options pointer, the path utility and the device resource are guarded by the
// manager's recursive mutex, and so are the options' texts that change while the client runs
// (app key, app id, download folder, client resource, and the login's extension text and the
// private chat and REST servers, which the host's new options rewrite): they are written through
// changeChatConfigs and read as copies taken under it. Each map of the store has its own lock, and
// its file another that a load or save holds from reading the file to its write, so that saves of
// one file land in the order they took the map; the token cache has a lock of its own. The login
// texts are written by the session at login and logout only, and read through references without
// a lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/XQAtomicFile.h"
#include "foundation/XQAttributeValue.h"
#include "foundation/XQError.h"
#include "foundation/XQManagerBase.h"
#include "foundation/XQMap.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQReportConfigInterface.h"
#include "foundation/XQSet.h"
#include "foundation/XQVector.h"
#include "src/config/XQConfigFileCodec.h"
#include "src/config/XQDeviceInfo.h"
#include "src/config/XQLoginInfo.h"
#include "src/config/XQProfileStoreInterface.h"
#include "src/message/XQMessageConfigInterface.h"
#include "src/options/XQChatConfigs.h"
#include "src/runtime/XQAPClientManagerInterface.h"

namespace tenvik {
namespace test {
class XQConfigManagerPeer;
}

class XQDNSManager;
class XQRequestReport;

class XQConfigManager : public XQManagerBase,
                        public XQReportConfigInterface,
                        public XQMessageConfigInterface {
 public:
  using ConfigMap = XQConfigFileCodec::ConfigMap;

  // The current login: user name, password and REST token.
  class LoginInfo : public XQLoginInfo {
   public:
    std::string& loginUser() override { return mUserName; }
    std::string& loginPassword() override { return mPassword; }
    std::string& loginToken() override { return mRestToken; }

   private:
    friend class XQConfigManager;
    std::string mUserName;
    std::string mPassword;
    std::string mRestToken;
  };

  // The time-out intervals of the account-level REST calls, in seconds; tests shorten them.
  struct RestTimeouts {
    long token = 20;
    long encryptionInfo = 15;
    long tokenExpiry = 10;
    long devices = 30;
  };

  // A REST token is reused while it is at most this old (156 hours minus 1 ms).
  static constexpr int64_t kTokenReuseMs = 561599999;

  // A manager over the local store |database| (its profile row keeps tokens and encryption
  // information), the folder layout |pathUtil| and the runtime |apClientManager| (may be null
  // while the server-configuration download is off). init completes it.
  XQConfigManager(std::shared_ptr<XQProfileStoreInterface> database, std::shared_ptr<XQPathUtil> pathUtil,
                  std::shared_ptr<XQAPClientManagerInterface> apClientManager);
  // Stops the server-configuration manager's background work before the store goes.
  ~XQConfigManager() override;
  XQConfigManager(const XQConfigManager&) = delete;
  XQConfigManager& operator=(const XQConfigManager&) = delete;

  // Saves "xq_config.json"; the core client calls it at logout.
  void onDestroy() override;

  // ---- Typed store -------------------------------------------------------------------------------

  // Sets |key| of the map of |file| to |value| (also changing its type); memory only until
  // saveConfigs.
  template <typename T>
  void setConfig(const std::string& key, const T& value, const std::string& file);
  // Reads |key| of the map of |file| as T into |out| (whatever type it was stored as); false,
  // with |out| unchanged, when the key is absent.
  template <typename T>
  bool getConfig(const std::string& key, T& out, const std::string& file);
  void removeConfig(const std::string& key, const std::string& file);
  void clearConfigs(const std::string& file);
  // The map of |file|: the access-point map for "xq_ap_config.json", the app-id map for
  // "xq_appid_appkey.json", the configuration map for any other name.
  ConfigMap& getConfigMap(const std::string& file);

  // Loads |file| of the work folder (copied from the resource folder when missing there) into
  // its map; a file that does not parse as an object is removed. A file that is there but
  // cannot be read loads nothing and is not saved until a later load reads it.
  void loadConfigFile(const std::string& file);
  // Copies an older "config.json" to "xq_config.json" when the latter does not exist.
  void migrateConfigFile();
  // Writes the map of |file| to |file| in the work folder; a file its last load could not read
  // is read again first, and while it still cannot be read it is not written.
  void saveConfigs(const std::string& file);
  // Writes the map of |file| to the SDK log at debug level.
  void DumpConfig(const std::string& file);
  // Whether attachments may be uploaded in parts: the options' switch and the server
  // configuration's.
  bool getEnableUploadInParts();

  // ---- Options, paths, login ---------------------------------------------------------------------

  // Takes the |configs|, creates the server-configuration manager, loads the configuration files
  // and restores the app key cached for the options' app id. Called once after construction.
  void init(std::shared_ptr<XQChatConfigs> configs);
  // Replaces the options pointer.
  void updateChatConfigs(std::shared_ptr<XQChatConfigs> configs);
  // The options; every reader of the options goes through it. Null before init.
  std::shared_ptr<XQChatConfigs> getChatConfigs() const;
  // Rebuilds the folder layout from the options and points both logs at its log folder.
  void updatePaths();
  // Makes |key| the options' app key, the only way a key reaches them: a key that is not a plain
  // name (isPlainAppKey) is refused before anything changes and leaves the options as they were.
  // A taken key is recorded for the app id (switchAppkeySuccess) when |record| is set; without it
  // (a key restored from that record) only the download folder and the paths follow it.
  // Returns whether the key was taken.
  bool adoptAppKey(const std::string& key, bool record = true);
  // Whether |key| can name the application's folders: not empty, no "/", "\\" or NUL, and
  // neither the key nor a part around its first "#" is "." or "..".
  static bool isPlainAppKey(const std::string& key);

  std::string resourcePath() const;
  std::string workPath() const override;
  std::string appKey() const;
  // The options' app id.
  std::string appId() const;
  // Runs |change| on the options under the mutex; every write of the options' texts after init
  // goes through it. |change| only assigns: it neither logs nor calls out.
  void changeChatConfigs(const std::function<void(XQChatConfigs&)>& change);
  // Runs |read| on the options under the mutex (nothing while there are none), for a reader
  // that copies several of their texts at once; |read| only copies.
  void readChatConfigs(const std::function<void(const XQChatConfigs&)>& read) const;
  // The options' login extension text, sent with every login.
  std::string loginExtensionInfo() const;
  bool sandbox() const;
  // The options' SDK version, or the protocol version while they hold none.
  std::string sdkVersion() const override;
  // The options' OS version, or "unkown".
  std::string OSVersion() const;
  // The options' client resource, or "mobile".
  std::string clientResource() const;
  // The private options' chat domain, or the service's default.
  std::string chatDomain() const;
  // The private options' group domain, or the service's default.
  std::string groupDomain() const;
  std::string rtcUrlDomain() const;
  // Stores the lower-cased |resource| as the device resource and as the options' client resource.
  void setDeviceResource(const std::string& resource);
  // The device resource; empty until setDeviceResource.
  std::string deviceResource() const;

  // The folder layout of the work folder.
  std::shared_ptr<XQPathUtil> getPathUtil() const;
  // The network runtime's owner object (may be null).
  std::shared_ptr<XQAPClientManagerInterface> getApClientManager() const { return mApClientManager; }
  // The server-configuration manager; null before init.
  std::shared_ptr<XQDNSManager> getDnsManager() const;
  // Replaces the local store (null detaches the manager from it).
  void setDatabase(std::shared_ptr<XQProfileStoreInterface> database);

  // The login information, as references into it: only for the thread that logs in, out or
  // checks the service; every other thread reads the login through the copies below.
  LoginInfo& loginInfo() { return mLoginInfo; }
  // The login's password (empty for a token login), a copy read under the token lock.
  std::string password() const;
  // The login's REST token, a copy read under the token lock.
  std::string loginToken() const { return cachedToken(); }
  // Takes |user| as the logged-in user and |credential| as the login's token (|isToken|) or
  // password, under the token lock.
  void setLogin(const std::string& user, const std::string& credential, bool isToken);
  // Empties user name, password and REST token and sets the token time to 0.
  void clearLoginInfo();
  // Which login is in place: a number that changes with every setLogin and clearLoginInfo, so a
  // logout and a new login of the same user give another. Read under the token lock.
  uint64_t loginGeneration() const;

  // What the message JSON reader reads: the options' replaced-contents switch (off before init),
  // the logged-in user, the login user (both copies read under the token lock, since a logout
  // empties them while the send queues read them), and the attachments folder of |user|'s
  // conversation |conversationId| (made when missing).
  bool useReplacedMessageContents() const override;
  std::string userName() const override;
  std::string loginUser() const override;
  std::string userAttachmentsPathForConversation(const std::string& user,
                                                 const std::string& conversationId) const override;

  // Set by the session at every connect; the public API uploads the device token again when set.
  std::atomic<bool> lastLoginOnOtherDevice{true};

  // ---- Base URLs ---------------------------------------------------------------------------------

  // The URL of the REST host of priority 1 (2 with |backupChannel|), followed with |withAppKey|
  // by "/" and the app key with its "#" turned into "/"; empty without a usable host or while
  // the service is disabled.
  std::string restBaseUrl(bool withAppKey, bool backupChannel);
  // The REST base URL of the backup channel (as restBaseUrl(|withAppKey|, true)).
  std::string restBackupUrl(bool withAppKey);
  // The URL of an HTTPS REST host of priority 1 (2 with |second|), with the app key as above.
  std::string getHttpsRestBaseUrl(bool withAppKey, bool second);
  // The base URL (no app key) of the host that serves files to this client: the REST host
  // (the backup channel's with |backupChannel|, the main one's when there is no backup), an
  // HTTPS one when the options ask for HTTPS only; empty when there is none. Downloads of
  // attachments and notification icons go only there.
  std::string fileHostBaseUrl(bool backupChannel);
  // The URL of the current monitor host; empty without one or while the service is disabled.
  std::string monitorBaseUrl() const override;

  // What the reporter stamps on its records, from the options.
  ChatConfigs reportChatConfigs() const override;
  // The channel the server configuration records for |host|; none before init.
  std::optional<std::string> getUrlChannel(const std::string& host) const override;

  // ---- REST token, encryption information, devices -----------------------------------------------

  // Requests a new token for |user| with |password| and on success, when |user| is the logged-in
  // user or nobody is logged in when the answer comes, caches it and saves it in the store;
  // |report| (may be null) records the steps.
  // Returns the error code.
  int fetchToken(const std::string& user, const std::string& password, std::shared_ptr<XQRequestReport> report);
  // Requests a new token for the password login in place and caches and saves it only if that
  // login is still in place when the answer comes: a logout or another login meanwhile drops it
  // and gives USER_NOT_LOGIN. Returns the error code; |report|, when given, takes the request's
  // events.
  // |kept|, when given, gets the token that was kept.
  int fetchTokenForLogin(std::shared_ptr<XQRequestReport> report = nullptr, std::string* kept = nullptr);
  // A token of |user| and |password| the host asks for, in |token|: with nobody logged in fetched
  // and kept as fetchToken does while nobody logs in meanwhile, and then only for a login of that
  // user (setLogin of anyone else drops it); for the logged-in user kept only while that login
  // lasts; else USER_NOT_LOGIN. Anyone else's serves the caller alone. Returns the error code.
  int fetchTokenForHost(const std::string& user, const std::string& password, std::string& token);
  // The token request itself: |token| gets the new token; returns the error code.
  int fetchTokenForUser(const std::string& user, const std::string& password, std::string& token,
                        std::shared_ptr<XQRequestReport> report);
  // A usable token in |out|: the cached one while young enough (unless |force|), else a new one.
  std::shared_ptr<XQError> token(std::string& out, bool force, std::shared_ptr<XQRequestReport> report);
  // A copy of token(out, |force|, |report|)'s token; empty on failure.
  std::string token(bool force, std::shared_ptr<XQRequestReport> report);
  // "Bearer " + token(|force|, |report|): the Authorization value of the managers' REST calls.
  std::string restToken(bool force = false, std::shared_ptr<XQRequestReport> report = nullptr);
  // Replaces the Authorization line of |headers| by one with a freshly fetched token; nothing for
  // an empty list or without |report|.
  void resetRestToken(XQVector<std::string>& headers, std::shared_ptr<XQRequestReport> report);
  // Caches |token| as received by the session, stamped now, and saves it in the store.
  void saveToken(const std::string& token);
  // Stamps the current token now and saves it; after a login with a token.
  void loginSuccessSaveToken();
  // Asks the server when |token| expires: |expiry| in ms since the epoch.
  void getTokenExpireTs(const std::string& token, int64_t& expiry, XQError& error);

  // Requests the account's encryption information and saves it; returns the error code. The
  // request is authorised with |bearerToken| when given (a token login, before the session has a
  // REST token of its own), else with the session's REST token.
  int fetchEncryptionInfo(std::string& publicKey, int& encryptType, std::shared_ptr<XQRequestReport> report,
                          const std::string& bearerToken = std::string());
  // The encryption-information request itself; returns the error code.
  int fetchEncryptionInfoForUser(std::string& publicKey, int& encryptType, std::shared_ptr<XQRequestReport> report,
                                 const std::string& bearerToken = std::string());
  // As fetchEncryptionInfo, asked only of an HTTPS REST host, so that no party on the path can
  // have written the key; 303 without asking when the REST host is not HTTPS.
  int fetchAuthenticatedEncryptionInfo(std::string& publicKey, int& encryptType, const std::string& bearerToken);
  bool setEncryptionInfo(const std::string& publicKey, int encryptType);
  bool encryptionInfo(std::string& publicKey, int& encryptType);

  // The devices |user| is logged in on, asked with a token of |user| and |password|.
  std::vector<std::shared_ptr<XQDeviceInfo>> getLoggedInDevicesFromServer(const std::string& user,
                                                                          const std::string& password,
                                                                          XQError& error,
                                                                          std::shared_ptr<XQRequestReport> report);
  // The same, asked with the caller's |token|.
  std::vector<std::shared_ptr<XQDeviceInfo>> getLoggedInDevicesFromServerWithToken(
      const std::string& user, const std::string& token, XQError& error, std::shared_ptr<XQRequestReport> report);
  // Logs |user| out of the device |resource| (205 when empty).
  void kickDevice(const std::string& user, const std::string& password, const std::string& resource, XQError& error);
  // Logs |user| out of every device.
  void kickAllDevices(const std::string& user, const std::string& password, XQError& error);
  void kickDeviceWithToken(const std::string& user, const std::string& token, const std::string& resource,
                           XQError& error);
  void kickAllDevicesWithToken(const std::string& user, const std::string& token, XQError& error);
  // The device logout request with a token of |user| and |password|; an empty |resource| means
  // every device.
  void kickDeviceWithResource(const std::string& user, const std::string& password, const std::string& resource,
                              XQError& error);
  // The device logout request with the caller's |token|.
  void kickDeviceWithResourceByToken(const std::string& user, const std::string& token,
                                     const std::string& resource, XQError& error);

  void setRestTimeouts(const RestTimeouts& timeouts);

 private:
  // Reads |file| as a load does (the older file migrated, the shipped file copied in when the
  // work folder has none) into |content|, noting whether it could not be read for the moment.
  XQAtomicFile::ReadResult readConfigFile(const std::string& file, std::string& content);
  // The lock of the file |file| (see mConfigFileMutex).
  std::mutex& fileMutex(const std::string& file);
  // Adds the settings of the JSON |content| to the map of |file|: over the map's values, or
  // only for keys the map lacks when |keepMapValues|; false when |content| is no JSON object.
  bool addConfigFile(const std::string& file, const std::string& content, bool keepMapValues);

  friend class test::XQConfigManagerPeer;

  // Records the options' app key (already checked by adoptAppKey) for the options' app id, moves
  // the logs of the app-key folder into the current one and rebuilds the paths.
  void switchAppkeySuccess();

  // The path of |file| in the work folder ("." while the options name none).
  std::string workFilePath(const std::string& file) const;
  // The app key with its first "#" turned into "/".
  std::string appKeyPath() const;
  // |base| followed by "/" and the app key path when |withAppKey|; empty for an empty |base|.
  std::string withAppKeyPath(const std::string& base, bool withAppKey) const;
  // The URL of the REST host of |priority| (1 main, 2 backup), with the app key path when
  // |withAppKey|; empty without a usable host or while the service is disabled.
  std::string restUrlWithPriority(bool withAppKey, int priority);
  // Whether the server configuration says the service is disabled.
  bool servingDisabled() const;
  std::shared_ptr<XQProfileStoreInterface> database() const;
  // The cached token and its time, read and written under the token lock: storeToken caches the
  // logged-in user's token, storeTokenOf |user|'s.
  std::string cachedToken() const;
  void storeToken(const std::string& token, int64_t timeMs);
  void storeTokenOf(const std::string& user, const std::string& token, int64_t timeMs);
  // Saves |user|'s token in the store while |user| is the logged-in user (else nothing). Called
  // with mLoginChangeMutex held since the token was cached, and without the token lock.
  void saveLoginTokenInStore(const std::string& user, const std::string& token, int64_t savedAt);
  // fetchToken; with |loginGeneration| the token is kept only while mLoginGeneration is that;
  // |kept|, when given, gets the token kept.
  int fetchToken(const std::string& user, const std::string& password, std::shared_ptr<XQRequestReport> report,
                 const uint64_t* loginGeneration, std::string* kept);
  // A token of |user| and |password| for one call: fetched and cached for the logged-in user,
  // fetched for this call only for anyone else.
  int fetchTokenForCall(const std::string& user, const std::string& password, std::string& token,
                        std::shared_ptr<XQRequestReport> report);
  // Whether the current login's token may stand in for |user| with |password|.
  bool isCurrentLogin(const std::string& user, const std::string& password) const;
  // The device-list request; |password| empty and |fixedToken| set for the token form.
  std::vector<std::shared_ptr<XQDeviceInfo>> loggedInDevices(const std::string& user, const std::string& password,
                                                             const std::optional<std::string>& fixedToken,
                                                             XQError& error, std::shared_ptr<XQRequestReport> report);
  // The device logout; |fixedToken| set for the token form.
  void kickDevices(const std::string& user, const std::string& password, const std::optional<std::string>& fixedToken,
                   const std::string& resource, XQError& error);
  // After a device call failed with |status|: a refused login token (|reused|) is dropped so the
  // next attempt fetches a fresh one; otherwise the |error| is 303 and |url| becomes |path| on
  // the backup host.
  void failOverDeviceCall(long status, bool& reused, std::string& token, XQError& error, std::string& url,
                          const std::string& path);
  // The encryption-information request to |url| with |bearerToken| (else the session's REST
  // token); fills |publicKey| and |encryptType| from the answer and returns the error code.
  int requestEncryptionInfo(const std::string& url, std::string& publicKey, int& encryptType,
                            std::shared_ptr<XQRequestReport> report, const std::string& bearerToken);
  // Saves |publicKey| and |encryptType| in the store when the fetch's |code| is 0, logs the
  // outcome and returns |code|.
  int keepEncryptionInfo(int code, const std::string& publicKey, int encryptType);
  RestTimeouts restTimeouts() const;
  int64_t now() const;

  ConfigMap mConfigMap;
  ConfigMap mApConfigMap;
  ConfigMap mAppIdConfigMap;
  XQSet<std::string> mConfigFileNames;
  XQSet<std::string> mUnreadFiles;  // files that stand there but whose last load could not read them
  // One per map, held by a load or save of its file across reading, the map's picture and the
  // write (fileMutex picks it as getConfigMap picks the map). Taken before any other lock and
  // never while one of them is held.
  std::mutex mConfigFileMutex;
  std::mutex mApConfigFileMutex;
  std::mutex mAppIdConfigFileMutex;
  LoginInfo mLoginInfo;
  int64_t mTokenTime = -1;  // guarded by mTokenMutex, with the login's REST token
  std::string mTokenUser;   // guarded by mTokenMutex: whose token the cached REST token is
  uint64_t mLoginGeneration = 0;  // guarded by mTokenMutex; changes with every login set or cleared
  std::shared_ptr<XQChatConfigs> mChatConfigs;
  std::shared_ptr<XQProfileStoreInterface> mDatabase;
  std::shared_ptr<XQPathUtil> mPathUtil;
  std::shared_ptr<XQDNSManager> mDnsManager;
  std::shared_ptr<XQAPClientManagerInterface> mApClientManager;
  std::string mDeviceResource;
  mutable std::recursive_mutex mMutex;
  mutable std::recursive_mutex mTokenMutex;
  // Orders a login set or cleared after a token's saving in the store: taken before the
  // token lock, never while it or the store's lock is held.
  std::recursive_mutex mLoginChangeMutex;
  RestTimeouts mRestTimeouts;
  // The wall clock in ms since the epoch; tests replace it.
  std::function<int64_t()> mClock;
  // Replaces the settings file at a path by a text, never leaving it half written
  // (XQAtomicFile::write); tests replace it.
  std::function<bool(const std::string& path, const std::string& text)> mWriteFile;
};

template <typename T>
void XQConfigManager::setConfig(const std::string& key, const T& value, const std::string& file) {
  ConfigMap& map = getConfigMap(file);
  map.runLocked([&] {
    const auto found = map.find(key);
    if (found != map.end() && found->second) {
      found->second->setValue(value);
    } else {
      map.insert_or_assign(key, std::make_shared<XQAttributeValue>(value));
    }
  });
}

template <typename T>
bool XQConfigManager::getConfig(const std::string& key, T& out, const std::string& file) {
  ConfigMap& map = getConfigMap(file);
  bool found = false;
  map.runLocked([&] {
    const auto entry = map.find(key);
    if (entry == map.end() || !entry->second) return;
    out = entry->second->template value<T>();
    found = true;
  });
  return found;
}

}  // namespace tenvik
