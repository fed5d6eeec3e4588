#pragma once
// The options of one chat client. The public API builds one at initialisation and hands it to
// the core client; from then on both share it, and a later change of a host option is written
// straight into it, so the core sees the new value at its next read. The configuration manager,
// the server-configuration manager, the session, the managers and the crash monitor all read
// this one object; nothing in the core copies it.
//
// Fields are plain values without a lock (only enableUploadInParts is atomic): single flags and
// numbers are read as they stand; texts that change while the client runs are written and read
// under the configuration manager's lock (XQConfigManager).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/XQLog.h"
#include "protocol/Provision.h"
#include "src/options/XQChatPrivateConfigs.h"
#include "src/options/XQNetCallback.h"

namespace tenvik {

class XQChatConfigs {
 public:
  // The SDK log's level, handed unchanged to the log: 0 every line, 1 no debug lines, 2 no
  // debug and no warning lines.
  using XQLogLevel = XQLog::XQLogLevel;

  // The client's operating system, numbered as the login body numbers it (OS_IOS 0 ... OS_OTHER 16).
  using OSType = protocol::Provision::OsType;
  using enum protocol::Provision::OsType;

  // The service area; it selects the predefined access points.
  enum AreaCode : int32_t {
    AREA_GLOBAL = -1,
    AREA_CN = 1,
    AREA_NA = 2,
    AREA_EU = 4,
    AREA_AS = 8,
    AREA_JP = 16,
    AREA_IN = 32,
  };

  // The step of the session's service self-test.
  enum CheckType : int32_t {
    CHECK_APPKEY_AND_CREDENTIALS = 0,
    CHECK_SERVER_CONFIGURATION = 1,
    CHECK_REST_TOKEN = 2,
    CHECK_LOGIN = 3,
  };

  // The options of an application with |appKey| ("org#app") or |appId|, whose shipped
  // configuration files lie in |resourcePath| and whose files go under |workPath|; |deviceId| is
  // the numeric device id of the logins. Every other field takes its default.
  XQChatConfigs(const std::string& resourcePath, const std::string& workPath, const std::string& appKey,
                const std::string& appId, uint32_t deviceId);
  virtual ~XQChatConfigs() = default;
  XQChatConfigs(const XQChatConfigs&) = delete;
  XQChatConfigs& operator=(const XQChatConfigs&) = delete;

  // Stores |level| and applies it to the SDK log at once; the message log is not filtered.
  void setLogLevel(XQLogLevel level);
  // Replaces the host's network-state |callback| (may be empty).
  void setNetCallback(std::shared_ptr<XQNetCallback> callback);
  // Folder of configuration files shipped with the application; a file missing in the work
  // folder is copied from here.
  std::string resourcePath;
  // The work folder: configuration files, the server configuration, logs and databases.
  std::string workPath;
  // Folder of the two logs; empty means "tenvikLog" under the work folder.
  std::string logPath;
  // Folder of downloaded attachments; empty means "appdata" under the work folder.
  std::string downloadPath;
  // The application key ("org#app"); empty while only an app id is known.
  std::string appKey;
  std::string appId;
  // Numeric device id of the logins.
  uint32_t deviceId;
  OSType osType = OS_LINUX;
  // Operating-system version text; the configuration manager answers "unkown" while empty.
  std::string osVersion;
  // SDK version text; the configuration manager answers the protocol version while empty.
  std::string sdkVersion;
  // The resource (device part) of the user's address; "mobile" while empty.
  std::string clientResource;
  // Install identifier, made once and kept by the public API.
  std::string deviceUuid;
  std::string deviceName;
  // Free text attached to the logins.
  std::string loginExtensionInfo;
  // A random identifier made at each initialisation.
  std::string serviceId;
  // The platform's device identifier.
  std::string deviceDid;
  std::shared_ptr<XQChatPrivateConfigs> privateConfigs = std::make_shared<XQChatPrivateConfigs>();
  // Both logs also echo their lines to the console (applied when the paths are updated).
  bool enableConsoleLog = false;
  // Test mode: the server-configuration check does nothing.
  bool sandbox = false;
  bool autoAcceptFriendInvitation = false;
  bool autoAcceptGroupInvitation = true;
  bool enableRequireReadAck = true;
  bool enableDeliveryAck = false;
  bool autoLoadConversations = true;
  bool deleteMessagesOnLeaveGroup = true;
  bool canChatroomOwnerLeave = true;
  // HTTPS hosts are allowed; when false, hosts with protocol "https" are dropped from the
  // server configuration.
  bool enableHttps = true;
  bool deleteMessagesOnLeaveChatroom = true;
  bool sortMessageByServerTime = true;
  // Only HTTPS is used: hosts with protocol "http" are dropped, the token request and the
  // configuration download take HTTPS URLs.
  bool usingHttpsOnly = false;
  bool isAutoTransferMessageAttachments = true;
  bool autoDownloadThumbnail = true;
  bool loadEmptyConversations = false;
  bool regardImportMessagesAsRead = false;
  std::shared_ptr<XQNetCallback> netCallback;
  // The SDK log's level; setLogLevel keeps it and the log in step.
  XQLogLevel logLevel = XQLog::XQLOG_LEVEL_ALL;
  // A custom server-configuration URL; when set it replaces the built-in ones.
  std::string dnsURL;
  // The host application's bundle identifier, sent in the login body.
  std::string bundleId;
  bool enableStatistics = false;
  AreaCode area = AREA_GLOBAL;
  // Part-size lower limit of uploads in parts in bytes, as the server last said; 0 or less
  // means 5 MiB.
  int64_t uploadPartLowerLimit = 0;
  // The client's own switch for uploads in parts.
  std::atomic<bool> enableUploadInParts{true};
  // The host's custom OS type, sent when osType is OS_CUSTOM.
  int32_t customOSType = -1;
  bool useReplacedMessageContents = false;
  bool includeSendMessageInMessageListener = false;
  bool enableCrashReport = true;
};

}  // namespace tenvik
