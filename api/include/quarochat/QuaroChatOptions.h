#pragma once
// The host's options of the library, a plain value: made with optionsWithAppkey or
// optionsWithAppId, adjusted with the setters and handed to QuaroChatClient::initializeSDKWithOptions,
// which keeps its own copy. Every option has the default listed beside it.
#include <cstdint>
#include <string>
#include <utility>

#include "quarochat/QuaroChatDeployment.h"
#include "quarochat/QuaroChatExecutor.h"

namespace quarochat {

// Which lines the SDK log keeps.
enum class QuaroChatLogLevel : int32_t {
  All = 0,               // every line
  NoDebug = 1,           // no debug lines
  NoDebugNoWarning = 2,  // no debug and no warning lines
};

// The service area; it selects the deployment's access points.
enum class QuaroChatAreaCode : int32_t {
  Global = -1,
  CN = 1,
  NA = 2,
  EU = 4,
  AS = 8,
  JP = 16,
  IN = 32,
};

class QuaroChatOptions {
 public:
  // Options with every default and no key; initialisation refuses them until a key or id is set.
  QuaroChatOptions() = default;
  // Options of the application |appkey| ("org#app").
  static QuaroChatOptions optionsWithAppkey(const std::string& appkey);
  // Options of the application |appId|.
  static QuaroChatOptions optionsWithAppId(const std::string& appId);

  const std::string& appkey() const { return mAppkey; }
  const std::string& appId() const { return mAppId; }
  // Take |appkey| (|appId|) as the application's; what QuaroChatClient::changeAppkey (changeAppId)
  // keeps once the running client switched.
  QuaroChatOptions& setupAppkey(const std::string& appkey) {
    mAppkey = appkey;
    return *this;
  }
  QuaroChatOptions& setupAppId(const std::string& appId) {
    mAppId = appId;
    return *this;
  }

  // Echo the SDK log lines to the console. Default: false.
  bool enableConsoleLog() const { return mEnableConsoleLog; }
  QuaroChatOptions& setEnableConsoleLog(bool value) {
    mEnableConsoleLog = value;
    return *this;
  }
  // Which lines the SDK log keeps. Default: QuaroChatLogLevel::All.
  QuaroChatLogLevel logLevel() const { return mLogLevel; }
  QuaroChatOptions& setLogLevel(QuaroChatLogLevel value) {
    mLogLevel = value;
    return *this;
  }
  // REST and the configuration download over HTTPS only. Default: true.
  bool usingHttpsOnly() const { return mUsingHttpsOnly; }
  QuaroChatOptions& setUsingHttpsOnly(bool value) {
    mUsingHttpsOnly = value;
    return *this;
  }
  // Log the last user in again at the next start. Default: true.
  bool isAutoLogin() const { return mIsAutoLogin; }
  QuaroChatOptions& setIsAutoLogin(bool value) {
    mIsAutoLogin = value;
    return *this;
  }
  // Delete a group's messages when leaving it. Default: true.
  bool deleteMessagesOnLeaveGroup() const { return mDeleteMessagesOnLeaveGroup; }
  QuaroChatOptions& setDeleteMessagesOnLeaveGroup(bool value) {
    mDeleteMessagesOnLeaveGroup = value;
    return *this;
  }
  // Delete a chat room's messages when leaving it. Default: true.
  bool deleteMessagesOnLeaveChatroom() const { return mDeleteMessagesOnLeaveChatroom; }
  QuaroChatOptions& setDeleteMessagesOnLeaveChatroom(bool value) {
    mDeleteMessagesOnLeaveChatroom = value;
    return *this;
  }
  // A chat room's owner may leave it. Default: true.
  bool canChatroomOwnerLeave() const { return mCanChatroomOwnerLeave; }
  QuaroChatOptions& setCanChatroomOwnerLeave(bool value) {
    mCanChatroomOwnerLeave = value;
    return *this;
  }
  // Accept group invitations automatically. Default: true.
  bool autoAcceptGroupInvitation() const { return mAutoAcceptGroupInvitation; }
  QuaroChatOptions& setAutoAcceptGroupInvitation(bool value) {
    mAutoAcceptGroupInvitation = value;
    return *this;
  }
  // Accept friend requests automatically. Default: false.
  bool autoAcceptFriendInvitation() const { return mAutoAcceptFriendInvitation; }
  QuaroChatOptions& setAutoAcceptFriendInvitation(bool value) {
    mAutoAcceptFriendInvitation = value;
    return *this;
  }
  // Download thumbnails automatically. Default: true.
  bool autoDownloadThumbnail() const { return mAutoDownloadThumbnail; }
  QuaroChatOptions& setAutoDownloadThumbnail(bool value) {
    mAutoDownloadThumbnail = value;
    return *this;
  }
  // Read acknowledgements are required. Default: true.
  bool enableRequireReadAck() const { return mEnableRequireReadAck; }
  QuaroChatOptions& setEnableRequireReadAck(bool value) {
    mEnableRequireReadAck = value;
    return *this;
  }
  // Send delivery acknowledgements. Default: false.
  bool enableDeliveryAck() const { return mEnableDeliveryAck; }
  QuaroChatOptions& setEnableDeliveryAck(bool value) {
    mEnableDeliveryAck = value;
    return *this;
  }
  // Sort messages by the server's time. Default: true.
  bool sortMessageByServerTime() const { return mSortMessageByServerTime; }
  QuaroChatOptions& setSortMessageByServerTime(bool value) {
    mSortMessageByServerTime = value;
    return *this;
  }
  // Upload attachments to the server automatically. Default: true.
  bool isAutoTransferMessageAttachments() const { return mIsAutoTransferMessageAttachments; }
  QuaroChatOptions& setIsAutoTransferMessageAttachments(bool value) {
    mIsAutoTransferMessageAttachments = value;
    return *this;
  }
  // Name of the push certificate of the device token. Default: empty.
  const std::string& apnsCertName() const { return mApnsCertName; }
  QuaroChatOptions& setApnsCertName(const std::string& value) {
    mApnsCertName = value;
    return *this;
  }
  // Name of the push certificate of the push-kit token. Default: empty.
  const std::string& pushKitCertName() const { return mPushKitCertName; }
  QuaroChatOptions& setPushKitCertName(const std::string& value) {
    mPushKitCertName = value;
    return *this;
  }
  // The service area (selects the access points). Default: QuaroChatAreaCode::Global.
  QuaroChatAreaCode area() const { return mArea; }
  QuaroChatOptions& setArea(QuaroChatAreaCode value) {
    mArea = value;
    return *this;
  }
  // Keep message statistics. Default: false.
  bool enableStatistics() const { return mEnableStatistics; }
  QuaroChatOptions& setEnableStatistics(bool value) {
    mEnableStatistics = value;
    return *this;
  }
  // Load conversations that have no messages. Default: false.
  bool loadEmptyConversations() const { return mLoadEmptyConversations; }
  QuaroChatOptions& setLoadEmptyConversations(bool value) {
    mLoadEmptyConversations = value;
    return *this;
  }
  // The host's own OS type for the login; -1 for none. Default: -1.
  int32_t customOSType() const { return mCustomOSType; }
  QuaroChatOptions& setCustomOSType(int32_t value) {
    mCustomOSType = value;
    return *this;
  }
  // The device name sent at login; empty takes the host name. Default: empty.
  const std::string& customDeviceName() const { return mCustomDeviceName; }
  QuaroChatOptions& setCustomDeviceName(const std::string& value) {
    mCustomDeviceName = value;
    return *this;
  }
  // Show the server's replacement text of filtered messages. Default: false.
  bool useReplacedMessageContents() const { return mUseReplacedMessageContents; }
  QuaroChatOptions& setUseReplacedMessageContents(bool value) {
    mUseReplacedMessageContents = value;
    return *this;
  }
  // Report the user's own sent messages to message delegates. Default: false.
  bool includeSendMessageInMessageListener() const { return mIncludeSendMessageInMessageListener; }
  QuaroChatOptions& setIncludeSendMessageInMessageListener(bool value) {
    mIncludeSendMessageInMessageListener = value;
    return *this;
  }
  // Imported messages count as read. Default: false.
  bool regardImportMessagesAsRead() const { return mRegardImportMessagesAsRead; }
  QuaroChatOptions& setRegardImportMessagesAsRead(bool value) {
    mRegardImportMessagesAsRead = value;
    return *this;
  }
  // Load the conversations at login. Default: true.
  bool autoLoadConversations() const { return mAutoLoadConversations; }
  QuaroChatOptions& setAutoLoadConversations(bool value) {
    mAutoLoadConversations = value;
    return *this;
  }
  // Free text sent with every login. Default: empty.
  const std::string& loginExtensionInfo() const { return mLoginExtensionInfo; }
  QuaroChatOptions& setLoginExtensionInfo(const std::string& value) {
    mLoginExtensionInfo = value;
    return *this;
  }
  // Whether backups may copy the work folder. Default: false.
  bool workPathCopiable() const { return mWorkPathCopiable; }
  QuaroChatOptions& setWorkPathCopiable(bool value) {
    mWorkPathCopiable = value;
    return *this;
  }
  // Find the servers through the downloaded server configuration; off uses the private servers below. Default: true.
  bool enableDnsConfig() const { return mEnableDnsConfig; }
  QuaroChatOptions& setEnableDnsConfig(bool value) {
    mEnableDnsConfig = value;
    return *this;
  }
  // Port of the private chat server; -1 for none. Default: -1.
  int32_t chatPort() const { return mChatPort; }
  QuaroChatOptions& setChatPort(int32_t value) {
    mChatPort = value;
    return *this;
  }
  // Host of the private chat server. Default: empty.
  const std::string& chatServer() const { return mChatServer; }
  QuaroChatOptions& setChatServer(const std::string& value) {
    mChatServer = value;
    return *this;
  }
  // URL of the private REST server ("https://host:port"). Default: empty.
  const std::string& restServer() const { return mRestServer; }
  QuaroChatOptions& setRestServer(const std::string& value) {
    mRestServer = value;
    return *this;
  }
  // Reach the private chat server over TLS. Default: false.
  bool enableTLSConnection() const { return mEnableTLSConnection; }
  QuaroChatOptions& setEnableTLSConnection(bool value) {
    mEnableTLSConnection = value;
    return *this;
  }
  // URL of a server configuration of the host's own; replaces the deployment's. Default: empty.
  const std::string& dnsURL() const { return mDnsURL; }
  QuaroChatOptions& setDnsURL(const std::string& value) {
    mDnsURL = value;
    return *this;
  }

  // The work folder: databases, logs, the secure key store and the user defaults. Empty (the
  // default) means "SorvaneSDK" under $XDG_DATA_HOME, or under ~/.local/share.
  const std::string& workPath() const { return mWorkPath; }
  QuaroChatOptions& setWorkPath(const std::string& path) {
    mWorkPath = path;
    return *this;
  }
  // The work folder as the library uses it: workPath(), or, when it is empty, the default folder
  // "SorvaneSDK" in the user's data folder ($XDG_DATA_HOME, else ~/.local/share with the home
  // folder from $HOME or the password database); empty when the user has no home folder at all.
  // The library takes a work folder only when it belongs to the user and others cannot write it.
  std::string resolvedWorkPath() const;

  // Where the service runs; empty (the default) takes the built-in server configuration, and
  // private servers (enableDnsConfig off) take its place.
  const QuaroChatDeployment& deployment() const { return mDeployment; }
  QuaroChatOptions& setDeployment(const QuaroChatDeployment& deployment) {
    mDeployment = deployment;
    return *this;
  }

  // Completions and delegate calls without a queue of their own run through |executor|; empty
  // (the default) runs them on the library's main-queue thread. Clients running at the same time
  // share that queue: they start only when all leave it to the library, all set an executor (the
  // one given last serves them all) or all drain it.
  const QuaroChatExecutor& callbackExecutor() const { return mCallbackExecutor; }
  QuaroChatOptions& setCallbackExecutor(QuaroChatExecutor executor) {
    mCallbackExecutor = std::move(executor);
    return *this;
  }
  // With true the library starts no main-queue thread: the host runs the queued completions and
  // delegate calls itself with QuaroChatClient::drainMainQueue. Default: false.
  bool drainsMainQueue() const { return mDrainsMainQueue; }
  QuaroChatOptions& setDrainsMainQueue(bool drains) {
    mDrainsMainQueue = drains;
    return *this;
  }

 private:
  std::string mAppkey;
  std::string mAppId;

  bool mEnableConsoleLog = false;
  QuaroChatLogLevel mLogLevel = QuaroChatLogLevel::All;
  bool mUsingHttpsOnly = true;
  bool mIsAutoLogin = true;
  bool mDeleteMessagesOnLeaveGroup = true;
  bool mDeleteMessagesOnLeaveChatroom = true;
  bool mCanChatroomOwnerLeave = true;
  bool mAutoAcceptGroupInvitation = true;
  bool mAutoAcceptFriendInvitation = false;
  bool mAutoDownloadThumbnail = true;
  bool mEnableRequireReadAck = true;
  bool mEnableDeliveryAck = false;
  bool mSortMessageByServerTime = true;
  bool mIsAutoTransferMessageAttachments = true;
  std::string mApnsCertName;
  std::string mPushKitCertName;
  QuaroChatAreaCode mArea = QuaroChatAreaCode::Global;
  bool mEnableStatistics = false;
  bool mLoadEmptyConversations = false;
  int32_t mCustomOSType = -1;
  std::string mCustomDeviceName;
  bool mUseReplacedMessageContents = false;
  bool mIncludeSendMessageInMessageListener = false;
  bool mRegardImportMessagesAsRead = false;
  bool mAutoLoadConversations = true;
  std::string mLoginExtensionInfo;
  bool mWorkPathCopiable = false;
  bool mEnableDnsConfig = true;
  int32_t mChatPort = -1;
  std::string mChatServer;
  std::string mRestServer;
  bool mEnableTLSConnection = false;
  std::string mDnsURL;
  std::string mWorkPath;
  QuaroChatDeployment mDeployment;
  QuaroChatExecutor mCallbackExecutor;
  bool mDrainsMainQueue = false;
};

}  // namespace quarochat
