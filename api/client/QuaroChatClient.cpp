// The public client: start-up, login and logout, tokens and automatic login, the ping, network
// and application state, logging, and the orderly end of every queue and thread at shutdown.
#include "quarochat/QuaroChatClient.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "api/client/QuaroChatClientImpl.h"
#include "api/client/QuaroChatCurrentUser.h"
#include "api/client/QuaroChatLoginState.h"
#include "api/platform/QuaroChatDeviceInfo.h"
#include "api/platform/QuaroChatGlobalQueue.h"
#include "api/platform/QuaroChatNetworkState.h"
#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatLog.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQEncryptUtils.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "src/chat/XQChatManager.h"
#include "src/client/XQChatClient.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQDNSManager.h"
#include "src/contact/XQContactManager.h"
#include "src/group/XQGroupManager.h"
#include "src/message/XQCallbackObserverHandle.h"
#include "src/options/XQChatConfigs.h"
#include "src/platform/XQKeyChainUtil.h"
#include "src/store/XQStatisticsManager.h"

namespace quarochat {
namespace {

using quaro::QuaroChatDispatchQueue;
using quaro::QuaroChatGlobalQueue;
using quaro::QuaroChatLog;
using quaro::QuaroChatNetworkState;
using quaro::QuaroChatStringUtil;

constexpr char kNotInitialised[] = "SDK has not initialize.";
constexpr char kClientVersion[] = "1.0.0";
constexpr char kSavedLoginLost[] =
    "The saved login could not be read: the secure key store was damaged. Log in again with the password";
constexpr char kSavedLoginKept[] =
    "Logged out, but the saved login could not be removed from the secure key store";

QuaroChatError clientError(QuaroChatErrorCode code, const char* text) { return QuaroChatError(code, text); }

std::mutex gSharedClientLock;
std::unique_ptr<QuaroChatClient> gSharedClient;

// The shared client ends before anything it uses does. Objects with static storage duration end
// in the reverse order of their making, so a client kept in one would outlive the queues and
// logs made after it; but every thread-local object of the thread that calls exit (returning
// from main does) ends before any static one. So the main thread's guard ends the shared client
// first; a process that exits from another thread ends it from an at-exit function.
struct SharedClientExitGuard {
  SharedClientExitGuard() {
    // This thread's own state that the shutdown uses is made first, so it ends after the guard.
    tenvik::XQCallbackObserverHandle::prepareThread();
    tenvik::XQLog::info() << "shared client used on the main thread";
  }
  ~SharedClientExitGuard() { QuaroChatClient::destroySharedClient(); }
};

bool onMainThread() { return ::gettid() == ::getpid(); }

void destroySharedClientAtExit() { QuaroChatClient::destroySharedClient(); }

// What the clients running at the same time share in the process:
// - The main queue, so they must agree on how it runs: all on the library's thread, all through
//   a callback executor of the host (the one given last serves them all, and when its client
//   ends the executor of the latest client left takes over), or all drained by the host.
// - The deployment's on-premises root certificate, which the transports trust for the whole
//   process, so they must name the same one (or all none): a client that trusted another's root,
//   or lost its own, would take a stranger's server for its own or refuse its own server.
// - The folder where message bodies made from bytes keep them: the oldest running client's work
//   folder, and when that client ends, the next oldest's.
struct RunningClients {
  enum class Mode { LibraryThread, Executor, DrainedByHost };
  std::mutex lock;
  int clients = 0;
  Mode mode = Mode::LibraryThread;
  std::vector<std::pair<const void*, QuaroChatExecutor>> executors;  // of the running clients, oldest first
  std::string onPremisesRoot;  // the running clients' root, as trusted (XQAPClientManager::onPremisesRootBlock)
  std::vector<std::pair<const void*, std::string>> workFolders;    // of the running clients, oldest first
};

RunningClients& runningClients() {
  static RunningClients* const running = new RunningClients();  // lives until the process exits
  return *running;
}

// Trusts |root| for the process when no client runs (with |running|'s lock held); while clients
// run, |root| must name theirs (the same certificate, whatever the form of the text) and nothing
// changes. A text that holds no certificate is refused.
std::optional<QuaroChatError> trustOnPremisesRoot(RunningClients& running, const std::string& root) {
  if (running.clients > 0) {
    const std::string block = tenvik::XQAPClientManager::onPremisesRootBlock(root);
    if (block.empty() == root.empty() && block == running.onPremisesRoot) return std::nullopt;
    return QuaroChatError(QuaroChatErrorCode::GeneralError,
                          "Another client of this process trusts another on-premises root certificate: the root is "
                          "trusted for the whole process, so clients that run at the same time must name the same "
                          "one.");
  }
  if (!tenvik::XQAPClientManager::applyOnPremisesRootCertificate(root)) {
    return QuaroChatError(QuaroChatErrorCode::InvalidParam, "The on-premises root certificate is no PEM certificate.");
  }
  return std::nullopt;
}

// The extended attribute by which backup tools tell a folder they leave out ("false").
constexpr char kBackupAttribute[] = "user.xdg.robots.backup";
constexpr char kBackupExcluded[] = "false";

// The library's own default work folder |path| (made or found) is taken only when it is this
// user's alone: a folder of another user, or a shared one that others may write (a sticky temp
// folder), is refused, since its owner or those others could replace or plant the user's keys,
// database and logs; a folder of this user open to others is closed to 0700. A folder the host
// named is the host's choice and is taken as it is.
std::optional<QuaroChatError> takeWorkFolder(const std::string& path, bool defaultFolder) {
  if (!defaultFolder) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return QuaroChatError(QuaroChatErrorCode::FileNotFound, "The work folder " + path + " cannot be made.");
  }
  const mode_t othersWrite = S_IWGRP | S_IWOTH;
  if (info.st_uid != ::geteuid() || ((info.st_mode & S_ISVTX) != 0 && (info.st_mode & othersWrite) != 0)) {
    return QuaroChatError(QuaroChatErrorCode::UserPermissionDenied,
                          "The work folder " + path + " belongs to another user or is shared with others.");
  }
  if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return QuaroChatError(QuaroChatErrorCode::UserPermissionDenied,
                          "The work folder " + path + " is open to others and cannot be closed.");
  }
  return std::nullopt;
}

// Marks the library's own default work folder |path| as left out of backups, or, when
// |copiable|, lets backups copy it again. A file system without user attributes keeps the
// folder as it is; that is only logged.
void markWorkFolderForBackup(const std::string& path, bool copiable) {
  const int result = copiable ? ::removexattr(path.c_str(), kBackupAttribute)
                              : ::setxattr(path.c_str(), kBackupAttribute, kBackupExcluded,
                                           sizeof(kBackupExcluded) - 1, 0);
  if (result != 0 && !(copiable && errno == ENODATA)) {
    QuaroChatLog::log("work folder backup attribute not changed: " + std::string(std::strerror(errno)));
  }
}

// The texts by which the server's "error_description" says a REST token has expired.
constexpr const char* kExpiredTokenTexts[] = {"milliseconds ago", "has expired",
                                              "Unable to authenticate due to expired access token"};

// The "error_description" of a JSON object |text|; none when |text| is not a JSON object.
std::optional<std::string> restErrorDescription(const std::string& text) {
  tenvik::XQJsonReader::Document document;
  if (!tenvik::XQJsonReader::parse(text, document) || !document.root().IsObject()) return std::nullopt;
  std::string description;
  tenvik::XQJsonReader::getString(document.root(), "error_description", description);
  return description;
}

}  // namespace

// ---- QuaroChatOptions -------------------------------------------------------------------------------

QuaroChatOptions QuaroChatOptions::optionsWithAppkey(const std::string& appkey) {
  QuaroChatOptions options;
  options.mAppkey = appkey;
  return options;
}

QuaroChatOptions QuaroChatOptions::optionsWithAppId(const std::string& appId) {
  QuaroChatOptions options;
  options.mAppId = appId;
  return options;
}

std::string QuaroChatOptions::resolvedWorkPath() const {
  if (!mWorkPath.empty()) return mWorkPath;
  // The user's own data folder, found through the password database when the environment names
  // no home (a service); never a folder that other users share.
  if (QuaroChatStringUtil::homePath().empty()) {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data == nullptr || data[0] != '/') return {};
  }
  return QuaroChatStringUtil::applicationSupportPath() + "/" + QuaroChatStringUtil::kDefaultWorkFolderName;
}

// ---- Impl: start-up ---------------------------------------------------------------------------------

QuaroChatClient::Impl::Impl()
    : mConnectListener(this),
      mClock([] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(now);
        return static_cast<int64_t>(seconds.count()) * 1000;
      }) {
  // A client may end after the process's other static objects (one at namespace scope), and its
  // threads may still run while the process ends: OpenSSL stays up to the very end instead of
  // being torn down by an at-exit function of its own (when the library is first to start it).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  mReachability = QuaroChatReachability::reachabilityForInternetConnection();
  mNetworkStatus = static_cast<uint32_t>(mReachability->currentReachabilityStatus());
}

QuaroChatClient::Impl::~Impl() { shutdown(); }

std::optional<QuaroChatError> QuaroChatClient::Impl::lockWorkFolder(const std::string& workPath) {
  const std::string path = workPath + "/" + kWorkFolderLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return QuaroChatError(QuaroChatErrorCode::FileNotFound, "The work folder " + workPath + " cannot be locked.");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return QuaroChatError(QuaroChatErrorCode::GeneralError,
                          "The work folder " + workPath + " is in use by another client.");
  }
  mWorkFolderLock = fd;
  return std::nullopt;
}

tenvik::XQKeyChainUtil& QuaroChatClient::Impl::keyChain() const {
  if (tenvik::XQKeyChainUtil* own = mKeyChain.load()) return *own;
  static tenvik::XQKeyChainUtil* const none = new tenvik::XQKeyChainUtil(nullptr);  // reads nothing
  return *none;
}

std::string QuaroChatClient::Impl::keyChainText(const char* key) const {
  return keyChain().objectForKey(key).value_or(std::string());
}

std::optional<QuaroChatError> QuaroChatClient::Impl::joinRunningClients(const QuaroChatOptions& options,
                                                                        const std::string& workPath) {
  using Mode = RunningClients::Mode;
  Mode mode = Mode::LibraryThread;
  if (options.drainsMainQueue()) {
    mode = Mode::DrainedByHost;
  } else if (options.callbackExecutor()) {
    mode = Mode::Executor;
  }
  RunningClients& use = runningClients();
  std::lock_guard<std::mutex> guard(use.lock);
  if (use.clients > 0 && mode != use.mode) {
    return QuaroChatError(QuaroChatErrorCode::GeneralError,
                          "Another client of this process runs its completions otherwise: clients that run at the "
                          "same time share the main queue and must all leave it to the library, all set a callback "
                          "executor or all drain it.");
  }
  // Checked again here: a client that ran at the early check may have ended, another started.
  if (auto refused = trustOnPremisesRoot(use, options.deployment().onPremisesRootCertificate)) return refused;
  if (use.clients == 0) {
    use.onPremisesRoot = tenvik::XQAPClientManager::onPremisesRootBlock(options.deployment().onPremisesRootCertificate);
  }
  if (use.workFolders.empty()) QuaroChatStringUtil::setWorkPath(workPath);
  use.workFolders.emplace_back(this, workPath);
  const auto& main = QuaroChatDispatchQueue::mainQueue();
  if (use.clients == 0) {
    // A drained queue keeps no executor an earlier client gave it.
    main->setDrainedByHost(options.drainsMainQueue());
    main->setExecutor(mode == Mode::DrainedByHost ? QuaroChatExecutor() : options.callbackExecutor());
  } else if (mode == Mode::Executor) {
    main->setExecutor(options.callbackExecutor());
  }
  if (mode == Mode::Executor) use.executors.emplace_back(this, options.callbackExecutor());
  use.mode = mode;
  ++use.clients;
  mRunning = true;
  return std::nullopt;
}

bool QuaroChatClient::Impl::leaveRunningClients() {
  RunningClients& use = runningClients();
  std::lock_guard<std::mutex> guard(use.lock);
  if (!mRunning.exchange(false)) return use.clients == 0;
  const bool folderInUse = !use.workFolders.empty() && use.workFolders.front().first == this;
  use.workFolders.erase(std::remove_if(use.workFolders.begin(), use.workFolders.end(),
                                       [this](const auto& entry) { return entry.first == this; }),
                        use.workFolders.end());
  if (folderInUse && !use.workFolders.empty()) QuaroChatStringUtil::setWorkPath(use.workFolders.front().second);
  const bool serving = !use.executors.empty() && use.executors.back().first == this;
  use.executors.erase(std::remove_if(use.executors.begin(), use.executors.end(),
                                     [this](const auto& entry) { return entry.first == this; }),
                      use.executors.end());
  if (--use.clients == 0) {
    use.mode = RunningClients::Mode::LibraryThread;
  } else if (serving && !use.executors.empty()) {
    // The executor of an ended client may belong to a loop that is gone.
    QuaroChatDispatchQueue::mainQueue()->setExecutor(use.executors.back().second);
  }
  return use.clients == 0;
}

void QuaroChatClient::Impl::releaseWorkFolder() {
  const int fd = mWorkFolderLock.exchange(-1);
  if (fd >= 0) ::close(fd);  // closing lets go of the lock
}

QuaroChatError QuaroChatClient::Impl::shutDownError() {
  return QuaroChatError(QuaroChatErrorCode::GeneralError, "The SDK has shut down.");
}

std::shared_ptr<QuaroChatDispatchQueue> QuaroChatClient::Impl::queueFor(QuaroChatExecutor executor) {
  if (!executor) return QuaroChatDispatchQueue::mainQueue();
  return std::make_shared<QuaroChatDispatchQueue>("com.quarochat.delegate", std::move(executor));
}

bool QuaroChatClient::Impl::isInitialized() const { return mInitialized.load() && !mShutDown.load(); }

namespace {

// Sets |field| to |value| only when they differ: a flag or number the host left as it was is not
// written while the core's threads read it.
template <typename T, typename V>
void setIfChanged(T& field, const V& value) {
  if (field != static_cast<T>(value)) field = static_cast<T>(value);
}

}  // namespace

void QuaroChatClient::Impl::applyOptionsToCore(const QuaroChatOptions& options, bool atStart) {
  const auto logLevel = static_cast<tenvik::XQChatConfigs::XQLogLevel>(options.logLevel());
  const auto apply = [&](tenvik::XQChatConfigs& core) {
    setIfChanged(core.autoLoadConversations, options.autoLoadConversations());
    setIfChanged(core.enableConsoleLog, options.enableConsoleLog());
    setIfChanged(core.deleteMessagesOnLeaveGroup, options.deleteMessagesOnLeaveGroup());
    setIfChanged(core.deleteMessagesOnLeaveChatroom, options.deleteMessagesOnLeaveChatroom());
    setIfChanged(core.canChatroomOwnerLeave, options.canChatroomOwnerLeave());
    setIfChanged(core.autoAcceptGroupInvitation, options.autoAcceptGroupInvitation());
    setIfChanged(core.autoAcceptFriendInvitation, options.autoAcceptFriendInvitation());
    setIfChanged(core.autoDownloadThumbnail, options.autoDownloadThumbnail());
    setIfChanged(core.enableRequireReadAck, options.enableRequireReadAck());
    setIfChanged(core.enableDeliveryAck, options.enableDeliveryAck());
    setIfChanged(core.logLevel, logLevel);
    setIfChanged(core.sortMessageByServerTime, options.sortMessageByServerTime());
    setIfChanged(core.isAutoTransferMessageAttachments, options.isAutoTransferMessageAttachments());
    setIfChanged(core.usingHttpsOnly, options.usingHttpsOnly());
    setIfChanged(core.regardImportMessagesAsRead, options.regardImportMessagesAsRead());
    core.loginExtensionInfo = options.loginExtensionInfo();
    if (options.includeSendMessageInMessageListener() || !atStart) {
      setIfChanged(core.includeSendMessageInMessageListener, options.includeSendMessageInMessageListener());
    }
    tenvik::XQChatPrivateConfigs& own = *core.privateConfigs;
    if (atStart) {
      core.area = static_cast<tenvik::XQChatConfigs::AreaCode>(options.area());
      core.enableStatistics = options.enableStatistics();
      core.loadEmptyConversations = options.loadEmptyConversations();
      if (options.useReplacedMessageContents()) core.useReplacedMessageContents = true;
      if (options.enableDnsConfig() && !options.dnsURL().empty()) core.dnsURL = options.dnsURL();
    }
    setIfChanged(own.enableDnsConfig, options.enableDnsConfig());
    if (!options.enableDnsConfig()) {
      setIfChanged(own.chatPort, options.chatPort());
      own.chatServer = options.chatServer();
      own.restServer = options.restServer();
      setIfChanged(own.enableTLSConnection, options.enableTLSConnection());
    }
  };
  // Once the core runs, its threads read these options (the login its extension text, the
  // connection and REST requests the private servers): they change under the configuration
  // manager's lock, and the SDK log takes its level outside it.
  const auto configManager = atStart || !mChatClient ? nullptr : mChatClient->getConfigManager();
  if (configManager) {
    configManager->changeChatConfigs(apply);
  } else {
    apply(*mChatConfigs);
  }
  tenvik::XQLog::getInstance(tenvik::XQLog::kSdkLog)->setLogLevel(logLevel);
}

std::optional<QuaroChatError> QuaroChatClient::Impl::initialize(const QuaroChatOptions& options) {
  std::lock_guard<std::recursive_mutex> initializeGuard(mInitializeLock);
  if (mShutDown) return shutDownError();
  if (mInitialized) return std::nullopt;
  const bool keyAccepted = (!options.appkey().empty() && QuaroChatStringUtil::isAppkey(options.appkey())) ||
                           !options.appId().empty();
  if (!keyAccepted) return clientError(QuaroChatErrorCode::InvalidParam, "Param is error");
  // The peers' certificate-substrings table is checked first: refused, it leaves nothing changed.
  if (!tenvik::XQAPClientManager::applyCommonCertSubstrings(options.deployment().commonCertSubstrings)) {
    return clientError(QuaroChatErrorCode::InvalidParam,
                       "The common certificate-substrings table is not the published table.");
  }
  // The deployment's own root (or none) is trusted from here on, before any connection is made;
  // beside running clients it must be the root they trust.
  {
    RunningClients& running = runningClients();
    std::lock_guard<std::mutex> guard(running.lock);
    if (auto refused = trustOnPremisesRoot(running, options.deployment().onPremisesRootCertificate)) return refused;
  }

  const std::string workPath = options.resolvedWorkPath();
  if (workPath.empty()) {
    return QuaroChatError(QuaroChatErrorCode::FileNotFound,
                          "No work folder: the user has no home folder and the options name none.");
  }
  // The folder holds the user's messages and keys: what the library makes of it is the user's alone.
  if (!tenvik::XQPathUtil::makeDirectory(workPath)) {
    return QuaroChatError(QuaroChatErrorCode::FileNotFound, "The work folder " + workPath + " cannot be made.");
  }
  if (auto refused = takeWorkFolder(workPath, options.workPath().empty())) return refused;
  // One client per work folder: a second one would log the saved user in again from the same
  // device and push the first off the server.
  if (auto busy = lockWorkFolder(workPath)) return busy;
  // Only the library's own folder: a folder the host names may hold the host's other data.
  if (options.workPath().empty()) markWorkFolderForBackup(workPath, options.workPathCopiable());

  if (auto refused = joinRunningClients(options, workPath)) {
    releaseWorkFolder();
    return refused;
  }

  std::unique_lock<std::shared_mutex> coreGuard(mCoreLock);
  {
    std::lock_guard<std::mutex> state(mStateLock);
    mOptions = options;
  }
  // The saved login stays in this client's own folder, also while other clients of the process
  // run in theirs; the store is read afresh at every start.
  tenvik::XQKeyChainUtil& folderKeys = tenvik::XQKeyChainUtil::forWorkFolder(workPath);
  folderKeys.setWorkFolder(workPath);
  mKeyChain = &folderKeys;
  mUserDefaults = std::make_shared<quaro::QuaroChatUserDefaults>(workPath + "/" + kUserDefaultsFileName);
  quaro::QuaroChatUserDefaults::setStandardUserDefaults(mUserDefaults);

  mChatConfigs = std::make_shared<tenvik::XQChatConfigs>("", workPath, options.appkey(), options.appId(), 0);
  applyOptionsToCore(options, true);
  mChatConfigs->sdkVersion = kClientVersion;
  const quaro::QuaroChatDeviceInfo device = quaro::QuaroChatDeviceInfo::current();
  mChatConfigs->deviceDid = device.description();
  mChatConfigs->serviceId = QuaroChatStringUtil::generateRandomUuid();
  std::string installId = keyChainText(kKeyUuid);
  if (installId.empty()) {
    installId = QuaroChatStringUtil::generateRandomUuid();
    keyChain().setObject(installId, kKeyUuid);
  }
  mChatConfigs->deviceUuid = installId;
  mChatConfigs->osType = tenvik::XQChatConfigs::OS_LINUX;
  mChatConfigs->osVersion = device.osVersion();
  if (options.customOSType() != -1) {
    mChatConfigs->osType = tenvik::XQChatConfigs::OS_CUSTOM;
    mChatConfigs->customOSType = options.customOSType();
  }
  mChatConfigs->bundleId = program_invocation_short_name;
  const std::string deviceName = !options.customDeviceName().empty() ? options.customDeviceName() : device.name;
  if (!deviceName.empty()) mChatConfigs->deviceName = deviceName;
  mChatConfigs->setNetCallback(std::make_shared<tenvik::XQNetCallback>(mHandle.lifetime(), [reachability = mReachability] {
    return QuaroChatNetworkState::translateNetworkType(static_cast<uint32_t>(reachability->currentReachabilityStatus()));
  }));

  const QuaroChatDeployment& deployment = options.deployment();
  std::optional<tenvik::XQAPClientManager::Deployment> accessPoints;
  if (!deployment.empty()) {
    accessPoints.emplace();
    accessPoints->onPremisesRootCertificate = deployment.onPremisesRootCertificate;
    accessPoints->commonCertSubstrings = deployment.commonCertSubstrings;
    accessPoints->kvtAddresses = deployment.kvtAddresses;
    accessPoints->tlsAddresses = deployment.tlsAddresses;
    accessPoints->kvtDomains = deployment.kvtDomains;
    accessPoints->tlsDomains = deployment.tlsDomains;
    accessPoints->kvtPorts = deployment.kvtPorts;
    accessPoints->tlsPorts = deployment.tlsPorts;
    accessPoints->primaryCertificateName = deployment.primaryCertificateName;
    accessPoints->backupCertificateName = deployment.backupCertificateName;
    accessPoints->primaryEdgeName = deployment.primaryEdgeName;
    accessPoints->backupEdgeName = deployment.backupEdgeName;
    accessPoints->crashUploadUrl = deployment.uploadUrl;
  }
  // Without access points of its own the core keeps the root trusted above.
  mChatClient.reset(tenvik::XQChatClient::create(mChatConfigs, std::move(accessPoints)));
  if (!deployment.configurationUrl.empty() || !deployment.configurationTcpHostName.empty()) {
    tenvik::XQDNSManager::ServerDefaults defaults;
    defaults.DNSUrl = deployment.configurationUrl;
    defaults.DNSUrl_HTTPS =
        deployment.configurationUrlHttps.empty() ? deployment.configurationUrl : deployment.configurationUrlHttps;
    defaults.DNSIp = deployment.configurationBackupUrl;
    defaults.tcpHostName = deployment.configurationTcpHostName;
    defaults.tcpAddresses = deployment.configurationTcpAddresses;
    defaults.tcpPort = deployment.configurationTcpPort;
    if (auto dns = mChatClient->getConfigManager()->getDnsManager()) dns->setServerDefaults(defaults);
  }
  mChatClient->addConnectionListener(&mConnectListener);
  mChatClient->addConnectionCallbackListener(&mConnectListener);
  mChatClient->addMultiDevicesListener(&mMultiDevicesListener);
  mPingQueue = std::make_shared<QuaroChatDispatchQueue>("com.xqclient.ping.queue");
  mConnectListener.addDelegate(shared_from_this(), mPingQueue);
  mInitialized = true;
  coreGuard.unlock();

  makeAccountManagers();
  QuaroChatLog::log("system device name :" + device.name);
  // The monitor posts each change on the default notification centre, where the client (and any
  // host) observes it.
  mReachabilitySubscription = QuaroChatNotificationCenter::defaultCenter().addObserver(
      kQuaroChatReachabilityChangedNotification, [weakSelf = weak_from_this()](const QuaroChatNotification& notification) {
        if (auto self = weakSelf.lock()) self->reachabilityChanged(notification);
      });
  if (!mReachability->startNotifier()) QuaroChatLog::log("network monitor unavailable: netlink cannot be opened");
  {
    std::shared_lock<std::shared_mutex> guard(mCoreLock);
    notifyNetwork(false);
  }
  QuaroChatLog::log("sdk Initialized, appkey: " + options.appkey());
  autoLogin();
  return std::nullopt;
}

void QuaroChatClient::Impl::notifyNetwork(bool changed) {
  const auto status = static_cast<uint32_t>(mReachability->currentReachabilityStatus());
  {
    std::lock_guard<std::mutex> state(mStateLock);
    mNetworkStatus = status;
  }
  if (mChatClient) {
    mChatClient->onNetworkChanged(
        static_cast<tenvik::XQNetworkListener::XQNetworkType>(QuaroChatNetworkState::translateNetworkType(status)),
        changed);
  }
}

void QuaroChatClient::Impl::reachabilityChanged(const QuaroChatNotification& notification) {
  if (!isInitialized()) return;
  // The monitor that posted; a notification without one is read from the client's own monitor.
  const auto* poster = std::any_cast<std::shared_ptr<QuaroChatReachability>>(&notification.object);
  std::shared_ptr<QuaroChatReachability> monitor = poster != nullptr && *poster ? *poster : mReachability;
  QuaroChatGlobalQueue::async([weakSelf = weak_from_this(), monitor] {
    auto self = weakSelf.lock();
    if (!self || self->mShutDown) return;
    const auto status = static_cast<uint32_t>(monitor->currentReachabilityStatus());
    std::shared_lock<std::shared_mutex> guard(self->mCoreLock);
    if (!self->mChatClient) return;
    self->mChatClient->onNetworkChanged(
        static_cast<tenvik::XQNetworkListener::XQNetworkType>(QuaroChatNetworkState::translateNetworkType(status)), true);
    std::lock_guard<std::mutex> state(self->mStateLock);
    self->mNetworkStatus = status;
  });
}

QuaroChatOptions QuaroChatClient::Impl::options() const {
  std::lock_guard<std::mutex> state(mStateLock);
  return mOptions;
}

void QuaroChatClient::Impl::updateOptions(const QuaroChatOptions& options) {
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (!mChatConfigs || mShutDown) return;
  QuaroChatOptions kept = options;
  {
    std::lock_guard<std::mutex> state(mStateLock);
    // The application's identity changes only through changeAppkey and changeAppId, which also
    // switch the running library; every other option is the host's from now on.
    kept.setupAppkey(mOptions.appkey()).setupAppId(mOptions.appId());
    mOptions = kept;
  }
  applyOptionsToCore(kept, false);
}

// ---- Impl: login ----------------------------------------------------------------------------------

QuaroChatResult<std::string> QuaroChatClient::Impl::login(const std::string& username, const std::string& secret,
                                                          bool isPassword) {
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (mShutDown) return shutDownError();
  if (!mInitialized) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  const std::string name = QuaroChatStringUtil::trimWhiteSpace(username);
  if (name.empty()) return clientError(QuaroChatErrorCode::InvalidUserName, "User name is illegal.");
  const std::string trimmed = QuaroChatStringUtil::trimWhiteSpace(secret);
  if (trimmed.empty()) {
    return isPassword ? clientError(QuaroChatErrorCode::InvalidPassword, "Password is illegal.")
                      : clientError(QuaroChatErrorCode::InvalidToken, "Token is illegal.");
  }
  // Known before the core can write a line with it.
  mLogCallbackListener.addSecret(trimmed);
  uint64_t logoutsAtStart;
  uint64_t loginsAtStart;
  {
    std::lock_guard<std::mutex> record(mLoginRecordLock);
    logoutsAtStart = mLogoutsBegun;
    loginsAtStart = mLoginsRecorded;
  }
  // A login begins (one beside a login in place is refused by the core and begins none).
  if (!isLoggedIn()) ++mLoginSerial;
  notifyNetwork(false);
  const auto coreError = isPassword ? mChatClient->login(name, trimmed) : mChatClient->loginWithToken(name, trimmed);
  if (auto error = quaro::errorFromCore(coreError)) {
    QuaroChatLog::log("login failed " + error->errorDescription());
    return *error;
  }
  bool saved = true;
  {
    std::unique_lock<std::mutex> record(mLoginRecordLock);
    if (mLogoutsBegun != logoutsAtStart || mLogoutsEnded != mLogoutsBegun) {
      // A logout came while the core logged in: it wins. The core is logged out here too (the
      // logout may have found it not yet logged in), unless a later login holds it by now.
      const bool coreIsThisLogins = mLoginsRecorded == loginsAtStart;
      if (coreIsThisLogins) ++mLogoutsBegun;
      record.unlock();
      QuaroChatLog::log("login failed: a logout came while it ran");
      if (coreIsThisLogins) {
        mChatClient->logout();
        std::lock_guard<std::mutex> ended(mLoginRecordLock);
        ++mLogoutsEnded;
      }
      return clientError(QuaroChatErrorCode::UserNotLogin, "A logout came while the login ran");
    }
    ++mLoginsRecorded;
    {
      std::lock_guard<std::mutex> state(mStateLock);
      mIsLoggedIn = true;
      mCurrentUsername = name;
    }
    saved = keyChain().removeObjectForKey(kKeyUsername) && saved;
    saved = keyChain().removeObjectForKey(kKeyPassword) && saved;
    saved = keyChain().removeObjectForKey(kKeyToken) && saved;
    saved = keyChain().setObject(name, kKeyUsername) && saved;
    saved = keyChain().setObject(trimmed, isPassword ? kKeyPassword : kKeyToken) && saved;
  }
  if (!saved) discardSavedLogin();
  if (!mUserDefaults->stringForKey(kDefaultsInstalled)) {
    mUserDefaults->setString(std::to_string(mClock() / 1000), kDefaultsInstalled);
    mUserDefaults->synchronize();
  }
  sendLoginStatistics(name);
  loadDataFromDB();
  // The push tokens are bound to the new login in the background.
  if (auto binder = mTokenBinder) {
    QuaroChatGlobalQueue::async([binder, generation = binder->generation()] { binder->loggedIn(generation); });
  }
  return name;
}

std::optional<QuaroChatError> QuaroChatClient::Impl::registerUser(const std::string& username,
                                                                  const std::string& password) {
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (mShutDown) return shutDownError();
  if (!mInitialized) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  std::optional<QuaroChatError> result;
  const std::string name = QuaroChatStringUtil::trimWhiteSpace(username);
  const std::string secret = QuaroChatStringUtil::trimWhiteSpace(password);
  if (name.empty()) {
    result = clientError(QuaroChatErrorCode::InvalidUserName, "User name is illegal.");
  } else if (secret.empty()) {
    result = clientError(QuaroChatErrorCode::InvalidPassword, "Password is illegal.");
  } else if (mReachability->currentReachabilityStatus() == QuaroChatReachability::NetworkStatus::NotReachable) {
    result = clientError(QuaroChatErrorCode::NetworkError, "Network unavailable.");
  } else {
    mLogCallbackListener.addSecret(secret);
    notifyNetwork(false);
    result = quaro::errorFromCore(mChatClient->createAccount(name, secret));
  }
  if (result) QuaroChatLog::log("register failed " + result->errorDescription());
  return result;
}

QuaroChatResult<std::string> QuaroChatClient::Impl::fetchToken(const std::string& username,
                                                               const std::string& password) {
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (mShutDown) return shutDownError();
  if (!mInitialized) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  const std::string name = QuaroChatStringUtil::trimWhiteSpace(username);
  const std::string secret = QuaroChatStringUtil::trimWhiteSpace(password);
  if (name.empty()) return clientError(QuaroChatErrorCode::InvalidUserName, "User name is illegal.");
  if (secret.empty()) return clientError(QuaroChatErrorCode::InvalidPassword, "Password is illegal.");
  mLogCallbackListener.addSecret(secret);
  std::string token;
  if (auto error = quaro::errorFromCore(mChatClient->getUserTokenFromServer(name, secret, token))) return *error;
  mLogCallbackListener.addSecret(token);
  return token;
}

std::optional<QuaroChatError> QuaroChatClient::Impl::renewToken(const std::string& token) {
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (mShutDown) return shutDownError();
  if (!mInitialized) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  if (!isLoggedIn()) return clientError(QuaroChatErrorCode::UserNotLogin, "User has not loggin.");
  if (token.empty()) return clientError(QuaroChatErrorCode::InvalidToken, "New Token is invalid.");
  mLogCallbackListener.addSecret(token);
  int64_t expireTs = 0;
  tenvik::XQError coreError;
  mChatClient->getTokenExpiredTs(token, expireTs, coreError);
  if (coreError.mErrorCode != tenvik::XQError::EM_NO_ERROR) {
    QuaroChatLog::log("getTokenExpiredTs failed error: " + coreError.mDescription);
  } else {
    mChatClient->renewToken(token);
    setToken(token, expireTs);
  }
  return quaro::errorFromCore(coreError);
}

bool QuaroChatClient::Impl::isLoggedIn() const {
  if (!isInitialized()) return false;
  std::lock_guard<std::mutex> state(mStateLock);
  return mIsLoggedIn;
}

void QuaroChatClient::Impl::setIsLoggedIn(bool loggedIn) {
  std::lock_guard<std::mutex> state(mStateLock);
  mIsLoggedIn = loggedIn;
}

std::string QuaroChatClient::Impl::deviceToken() const {
  if (auto binder = mTokenBinder) return binder->deviceToken();
  std::lock_guard<std::mutex> state(mStateLock);
  return mEarlyDeviceToken.value_or(std::string());
}

void QuaroChatClient::Impl::setDeviceToken(const std::string& token) {
  if (auto binder = mTokenBinder) {
    binder->keepDeviceToken(token);
    return;
  }
  std::lock_guard<std::mutex> state(mStateLock);
  if (token.empty()) {
    mEarlyDeviceToken.reset();
  } else {
    mEarlyDeviceToken = token;
  }
}

bool QuaroChatClient::Impl::isConnected() const {
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  return isInitialized() && mChatClient && mChatClient->isConnected();
}

std::string QuaroChatClient::Impl::currentUsername() const {
  std::lock_guard<std::mutex> state(mStateLock);
  return mCurrentUsername;
}

bool QuaroChatClient::Impl::isAutoLogin() const {
  if (!mInitialized) return false;
  if (!options().isAutoLogin()) return false;
  if (keyChainText(kKeyUsername).empty()) return false;
  return !keyChainText(kKeyToken).empty() || !keyChainText(kKeyPassword).empty();
}

std::string QuaroChatClient::Impl::accessUserToken() const {
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (!isInitialized() || !mChatClient) return std::string();
  return loginToken();
}

std::string QuaroChatClient::Impl::loginToken() const {
  // A copy taken under the token lock: a renewal or logout on another thread rewrites it.
  const std::shared_ptr<tenvik::XQConfigManager> config = mChatClient ? mChatClient->getConfigManager() : nullptr;
  return config ? config->loginToken() : std::string();
}

std::optional<std::string> QuaroChatClient::Impl::getUserToken(bool fetch) {
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (!isInitialized() || !mChatClient) return std::nullopt;
  std::string token;
  if (quaro::errorFromCore(mChatClient->getUserToken(token, fetch))) return std::nullopt;
  mLogCallbackListener.addSecret(token);
  return token;
}

bool QuaroChatClient::Impl::loginRecordIsToken() {
  const std::shared_ptr<tenvik::XQConfigManager> config = mChatClient ? mChatClient->getConfigManager() : nullptr;
  return config && config->password().empty();
}

void QuaroChatClient::Impl::loadDataFromDB() {
  if (!mChatClient || !mChatClient->isLoggedIn()) return;
  // The calls fill the core's caches; their results are not needed here.
  if (options().autoLoadConversations()) {
    if (tenvik::XQChatManager* chat = mChatClient->getChatManager()) chat->getConversations(false);
  }
  tenvik::XQError error;
  if (auto* groups = mChatClient->getGroupManager()) groups->allMyGroups(error);
  if (auto* contacts = mChatClient->getContactManager()) {
    contacts->allContacts(error);
    contacts->blacklist(error);
  }
}

// ---- Impl: automatic login ------------------------------------------------------------------------

void QuaroChatClient::Impl::savedUserInfoToKeyChain() {
  const auto name = mUserDefaults->stringForKey(kKeyUsername);
  if (name && !name->empty()) {
    keyChain().setObject(*name, kKeyUsername);
    for (const char* key : {kKeyPassword, kKeyToken}) {
      const auto value = mUserDefaults->stringForKey(key);
      if (value && !value->empty()) keyChain().setObject(*value, key);
    }
  }
  for (const char* key : {kKeyUsername, kKeyPassword, kKeyToken}) mUserDefaults->removeObjectForKey(key);
  mUserDefaults->synchronize();
}

bool QuaroChatClient::Impl::isInstalled() {
  const auto installed = mUserDefaults->stringForKey(kDefaultsInstalled);
  if (installed && !installed->empty()) return true;
  std::string dbPath;
  if (auto config = mChatClient->getConfigManager()) {
    if (auto paths = config->getPathUtil()) dbPath = paths->dbPath();
  }
  std::error_code ignored;
  if (!dbPath.empty() && std::filesystem::is_directory(dbPath, ignored) &&
      std::filesystem::directory_iterator(dbPath, ignored) != std::filesystem::directory_iterator()) {
    return true;
  }
  for (const char* key : {kKeyUsername, kKeyPassword, kKeyToken}) keyChain().setObject("", key);
  return false;
}

void QuaroChatClient::Impl::autoLogin() {
  auto& delegates = mConnectListener.delegates();
  if (!options().isAutoLogin()) {
    for (const char* key : {kKeyUsername, kKeyPassword, kKeyToken}) keyChain().setObject("", key);
    return;
  }
  savedUserInfoToKeyChain();
  const std::string name = keyChainText(kKeyUsername);
  const std::string password = keyChainText(kKeyPassword);
  const std::string token = keyChainText(kKeyToken);
  const bool tokenLogin = !name.empty() && !token.empty();
  const bool passwordLogin = !name.empty() && !password.empty();
  if ((!tokenLogin && !passwordLogin) || !isInstalled()) {
    {
      std::lock_guard<std::mutex> state(mStateLock);
      mCurrentUsername.clear();
    }
    // A damaged key store reads as empty: the host is told that the saved login was lost, not
    // that it gave a wrong one.
    const QuaroChatError refused(QuaroChatErrorCode::UserIllegalArgument,
                                 keyChain().savedValuesLost() ? kSavedLoginLost : "Invalid username or Password");
    delegates.invoke([refused](QuaroChatClientDelegate& d) { d.autoLoginDidCompleteWithError(refused); });
    return;
  }
  QuaroChatLog::log("begin autoLogin");
  ++mLoginSerial;
  {
    std::lock_guard<std::mutex> state(mStateLock);
    mCurrentUsername = name;
    mIsLoggedIn = true;
  }
  const std::string secret = tokenLogin ? token : password;
  mLogCallbackListener.addSecret(secret);
  QuaroChatGlobalQueue::async([weakSelf = weak_from_this(), name, secret, tokenLogin] {
    auto self = weakSelf.lock();
    if (!self) return;
    std::optional<QuaroChatError> outcome;
    bool loggedInElsewhereBefore = false;
    {
      std::shared_lock<std::shared_mutex> guard(self->mCoreLock);
      if (self->mShutDown || !self->mChatClient) {
        outcome = shutDownError();
      } else {
        outcome = quaro::errorFromCore(self->mChatClient->autoLogin(name, secret, tokenLogin));
        if (!outcome) {
          self->loadDataFromDB();
          auto config = self->mChatClient->getConfigManager();
          loggedInElsewhereBefore = config && config->lastLoginOnOtherDevice;
        }
      }
    }
    // The server pushes to the device of the user's previous login: this one takes its place.
    // (The binder reaches the core under the core lock itself.)
    if (loggedInElsewhereBefore && self->mTokenBinder) self->mTokenBinder->rebindDeviceToken();
    // The core answers 200 or 218 only while a login is in place: one the host made while this one
    // waited for the core. That login stays; only this one ends.
    const bool anotherLoginInPlace = outcome && (outcome->code() == QuaroChatErrorCode::UserAlreadyLogin ||
                                                 outcome->code() == QuaroChatErrorCode::UserAlreadyLoginAnother);
    if (outcome && !anotherLoginInPlace) {
      {
        std::lock_guard<std::mutex> state(self->mStateLock);
        self->mCurrentUsername.clear();
        self->mOptions.setIsAutoLogin(false);
      }
      if (!self->mShutDown) (void)self->logout(false);
    }
    self->mConnectListener.delegates().invoke(
        [outcome](QuaroChatClientDelegate& d) { d.autoLoginDidCompleteWithError(outcome); });
  });
}

// ---- Impl: logout ----------------------------------------------------------------------------------

std::optional<QuaroChatError> QuaroChatClient::Impl::logout(bool unbindDeviceToken) {
  // Nothing is written once the library shut down: a line would start the log's thread again.
  if (mShutDown) return shutDownError();
  QuaroChatLog::log("SDK logout");
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (mShutDown) return shutDownError();
  if (!mInitialized) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  // A failed unbinding stops the logout: the user stays logged in and can try again.
  if (unbindDeviceToken && mTokenBinder && mChatClient && isLoggedIn()) {
    if (auto failure = mTokenBinder->unbindAll(*mChatClient)) return failure;
  }
  {
    std::lock_guard<std::mutex> record(mLoginRecordLock);
    ++mLogoutsBegun;
  }
  const bool savedLoginGone = cleanClientInfo();
  mChatClient->logout();
  {
    std::lock_guard<std::mutex> record(mLoginRecordLock);
    ++mLogoutsEnded;
  }
  // The login ended all the same; the host hears that the next start may log the user in again
  // once the store reads.
  if (!savedLoginGone) return clientError(QuaroChatErrorCode::GeneralError, kSavedLoginKept);
  return std::nullopt;
}

std::optional<QuaroChatError> QuaroChatClient::Impl::logoutCheckLogin() {
  if (mShutDown) return shutDownError();
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (mShutDown) return shutDownError();
  if (!mInitialized || !mChatClient) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  // Not the check's: nothing of it is left to end, now or later.
  if (!mChatClient->isCheckLogin()) return std::nullopt;
  // Held until the client's record is cleaned: a host login that the core lets in once the
  // check's login is over records itself after that, not before.
  std::lock_guard<std::mutex> record(mLoginRecordLock);
  QuaroChatLog::log("SDK logout");
  if (mChatClient->logoutCheckLogin()) cleanClientInfo();
  return std::nullopt;
}

// The saved login could not be replaced or removed (the disk is full, say): the one saved before
// must not sign its user in at the next start. The store is cut to nothing in place, which needs
// no room; the next start's automatic login then says that the saved login could not be read.
bool QuaroChatClient::Impl::discardSavedLogin() {
  const bool discarded = keyChain().discardSavedValues();
  QuaroChatLog::log(discarded ? "Error: the saved login could not be changed; it was made unreadable, the next start "
                                "logs in with the password"
                              : "Error: the saved login could not be changed");
  return discarded;
}

bool QuaroChatClient::Impl::cleanClientInfo() {
  bool removed = true;
  for (const char* key : {kKeyUsername, kKeyPassword, kKeyToken}) removed = keyChain().removeObjectForKey(key) && removed;
  const bool savedLoginGone = removed || discardSavedLogin();
  {
    std::lock_guard<std::mutex> state(mStateLock);
    mCurrentUsername.clear();
    mIsLoggedIn = false;
    mOptions.setIsAutoLogin(false);
  }
  // The next user's push settings are read anew: a display name kept from this one would make
  // the next user's first change of it look made already.
  if (mPushManager) mPushManager->clearInfo();
  stopPingTimer();
  stopTokenExpireTimer();
  if (mTokenBinder) mTokenBinder->loggedOut();
  return savedLoginGone;
}

// ---- Impl: tokens -----------------------------------------------------------------------------------

int64_t QuaroChatClient::Impl::nowMs() const { return mClock(); }

bool QuaroChatClient::Impl::loginStillCurrent(uint64_t login) const {
  if (mLoginSerial.load() == login) return true;
  QuaroChatLog::log("token event of an earlier login dropped");
  return false;
}

void QuaroChatClient::Impl::onServerTokenExpired() {
  // On a core thread: the reaction runs on the client's own queue.
  if (mShutDown || !mPingQueue) return;
  mPingQueue->async([weakSelf = weak_from_this(), login = mLoginSerial.load()] {
    auto self = weakSelf.lock();
    if (!self || self->mShutDown || !self->loginStillCurrent(login)) return;
    (void)self->logout(false);
    self->mConnectListener.delegates().invoke(
        [](QuaroChatClientDelegate& d) { d.tokenDidExpire(QuaroChatErrorCode::TokenExpired); });
  });
}

void QuaroChatClient::Impl::onServerToken(const std::string& token, long long expireTs) {
  if (mShutDown || !mPingQueue) return;
  mLogCallbackListener.addSecret(token);
  mPingQueue->async([weakSelf = weak_from_this(), token, expireTs, login = mLoginSerial.load()] {
    auto self = weakSelf.lock();
    if (!self || self->mShutDown || !self->loginStillCurrent(login)) return;
    std::shared_lock<std::shared_mutex> guard(self->mCoreLock);
    if (self->mChatClient) self->setToken(token, expireTs);
  });
}

void QuaroChatClient::Impl::notifyTokenExpired(const std::string& response, const std::string& refusedToken,
                                               bool onlyOwnToken) {
  // On the REST requester's thread, often inside a call that holds the core lock or the core's
  // own locks: the logout runs on the client's own queue, where it cannot re-enter that call.
  if (response.empty() || !isInitialized() || !mPingQueue) return;
  mPingQueue->async([weakSelf = weak_from_this(), response, refusedToken, onlyOwnToken, login = mLoginSerial.load()] {
    auto self = weakSelf.lock();
    if (self && !self->mShutDown && self->loginStillCurrent(login)) {
      self->restTokenRefused(response, refusedToken, onlyOwnToken);
    }
  });
}

void QuaroChatClient::Impl::restTokenRefused(const std::string& response, const std::string& refusedToken,
                                             bool onlyOwnToken) {
  {
    std::shared_lock<std::shared_mutex> guard(mCoreLock);
    if (!mChatClient || !loginRecordIsToken()) return;
    // Beside other clients of the process, another login's refusal is none of this one's.
    if (onlyOwnToken && (refusedToken.empty() || refusedToken != loginToken())) return;
  }
  const std::optional<std::string> description = restErrorDescription(response);
  if (!description) return;
  QuaroChatLog::log("notifyTokenExpired-errorDescription " + *description);
  const bool expired = std::any_of(std::begin(kExpiredTokenTexts), std::end(kExpiredTokenTexts),
                                   [&](const char* text) { return description->find(text) != std::string::npos; });
  if (!expired) return;
  QuaroChatLog::log("notifyTokenExpired, response= " + response);
  (void)logout(false);
  mConnectListener.delegates().invoke(
      [](QuaroChatClientDelegate& d) { d.tokenDidExpire(kTokenRefused); });
}

void QuaroChatClient::Impl::setToken(const std::string& token, int64_t expireTs) {
  if (!loginRecordIsToken()) return;
  if (!token.empty()) keyChain().setObject(token, kKeyToken);
  // An expiry at or before now leaves no period (and one far in the past would wrap the difference).
  const int64_t now = nowMs();
  // The times are those of the token given, which the core took as the login's token; a pushed
  // token without text leaves the login's token as it was.
  setLoginData(token.empty() ? loginToken() : token, expireTs, expireTs > now ? expireTs - now : 0);
  startCountDownTokenAvailableTime();
}

void QuaroChatClient::Impl::setLoginData(const std::string& token, int64_t expireTs, int64_t period) {
  if (period <= 0) return;
  std::lock_guard<std::mutex> guard(mTokenTimesLock);
  // One write of the defaults: the old times go and the new ones come in the same picture.
  removeTokenTimes();
  mUserDefaults->setBool(true, kDefaultsLoginWithToken);
  mUserDefaults->setInteger(expireTs, kDefaultsTokenTimestamp);
  mUserDefaults->setInteger(period, kDefaultsTokenPeriod);
  mUserDefaults->setString(tokenDigest(token), kDefaultsTokenDigest);
  mUserDefaults->synchronize();
}

void QuaroChatClient::Impl::clearLoginWithTokenData() {
  std::lock_guard<std::mutex> guard(mTokenTimesLock);
  removeTokenTimes();
  mUserDefaults->synchronize();
}

void QuaroChatClient::Impl::removeTokenTimes() {
  for (const char* key :
       {kDefaultsLoginWithToken, kDefaultsTokenTimestamp, kDefaultsTokenPeriod, kDefaultsTokenDigest}) {
    mUserDefaults->removeObjectForKey(key);
  }
}

std::string QuaroChatClient::Impl::tokenDigest(const std::string& token) {
  return tenvik::XQEncryptUtils::calculateDataHash(token);
}

std::pair<int64_t, int64_t> QuaroChatClient::Impl::loginTokenTimes() {
  // The times outlive the login that stored them (a logout, the end of the process), so the
  // same token logging in again is still judged by them; another token, another user's or a new
  // one of the same user, never is.
  std::lock_guard<std::mutex> guard(mTokenTimesLock);
  const int64_t expiry = mUserDefaults->integerForKey(kDefaultsTokenTimestamp);
  if (expiry <= 0) return {0, 0};
  const std::optional<std::string> digest = mUserDefaults->stringForKey(kDefaultsTokenDigest);
  if (!digest || digest->empty() || *digest != tokenDigest(loginToken())) {
    QuaroChatLog::log("token times of another token are not used");
    return {0, 0};
  }
  return {expiry, mUserDefaults->integerForKey(kDefaultsTokenPeriod)};
}

void QuaroChatClient::Impl::tokenExpired(QuaroChatErrorCode code) {
  QuaroChatLog::log("token did expire.");
  // The callers hold the core lock, which the logout takes itself: the whole logout (its line,
  // its checks, the unbinding choice "no") runs next on the client's own queue, then the host
  // hears of the expiry.
  if (mShutDown || !mPingQueue) return;
  mPingQueue->async([weakSelf = weak_from_this(), code, login = mLoginSerial.load()] {
    auto self = weakSelf.lock();
    if (!self || self->mShutDown || !self->loginStillCurrent(login)) return;
    (void)self->logout(false);
    self->mConnectListener.delegates().invoke([code](QuaroChatClientDelegate& d) { d.tokenDidExpire(code); });
  });
}

void QuaroChatClient::Impl::startCountDownTokenAvailableTime() {
  const auto [expiry, period] = loginTokenTimes();
  QuaroChatLog::log("_startCountDownTokenAvailableTime:" + std::to_string(expiry));
  if (expiry <= 0) return;
  const int64_t remaining = expiry - nowMs();
  if (remaining <= 0) {
    tokenExpired(QuaroChatErrorCode::TokenExpired);
    return;
  }
  const int64_t half = period / 2;
  if (remaining <= half) {
    QuaroChatLog::log("token will expire.");
    mConnectListener.delegates().invoke(
        [](QuaroChatClientDelegate& d) { d.tokenWillExpire(QuaroChatErrorCode::TokenWillExpire); });
    return;
  }
  startTokenExpireTimer(std::chrono::milliseconds(remaining - half));
}

void QuaroChatClient::Impl::startTokenExpireTimer(std::chrono::milliseconds delay) {
  stopTokenExpireTimer();
  if (!mPingQueue || mShutDown) return;
  if (delay <= mShortestTokenTimer) delay = mShortestTokenTimer;
  std::lock_guard<std::mutex> lock(mTokenExpireTimerLock);
  // Another thread may have started a timer since the stop above: cancel it in the same hold of
  // the lock that makes the new one, so at most one timer runs and the next stop ends it.
  if (mTokenExpireTimer) mPingQueue->cancelTimer(*mTokenExpireTimer);
  mTokenExpireTimer = mPingQueue->scheduleTimer(delay, delay, [weakSelf = weak_from_this()] {
    auto self = weakSelf.lock();
    if (!self || self->mShutDown) return;
    std::shared_lock<std::shared_mutex> guard(self->mCoreLock);
    if (self->mChatClient) self->checkTokenAvailability();
  });
  QuaroChatLog::log("start check token availability, time interval =  " + std::to_string(delay.count()) + " ms");
}

void QuaroChatClient::Impl::stopTokenExpireTimer() {
  std::lock_guard<std::mutex> lock(mTokenExpireTimerLock);
  if (mTokenExpireTimer && mPingQueue) mPingQueue->cancelTimer(*mTokenExpireTimer);
  mTokenExpireTimer.reset();
}

void QuaroChatClient::Impl::checkTokenAvailability() {
  const auto [expiry, period] = loginTokenTimes();
  if (expiry <= 0) return;
  const int64_t remaining = expiry - nowMs();
  QuaroChatLog::log("checkTokenAvailability, delay= " + std::to_string(remaining));
  QuaroChatLog::log("checkTokenAvailability, tokenAvailablePeriod= " + std::to_string(period));
  if (remaining < 1) {
    tokenExpired(QuaroChatErrorCode::TokenExpired);
  } else if (remaining <= period / 2 + 1000) {
    QuaroChatLog::log("token will expire.");
    startTokenExpireTimer(std::chrono::milliseconds(remaining));
    mConnectListener.delegates().invoke(
        [](QuaroChatClientDelegate& d) { d.tokenWillExpire(QuaroChatErrorCode::TokenWillExpire); });
  }
}

// ---- Impl: ping -------------------------------------------------------------------------------------

void QuaroChatClient::Impl::connectionStateDidChange(QuaroChatConnectionState state) {
  if (state == QuaroChatConnectionState::Connected) {
    beginPingTimer();
  } else if (state == QuaroChatConnectionState::Disconnected) {
    stopPingTimer();
  }
}

void QuaroChatClient::Impl::beginPingTimer() {
  if (!mPingQueue || mShutDown) return;
  std::lock_guard<std::mutex> lock(mPingTimerLock);
  if (mPingTimer) mPingQueue->cancelTimer(*mPingTimer);
  mPingTimer = mPingQueue->scheduleTimer(kPingInterval, kPingInterval, [weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->sendPing();
  });
}

void QuaroChatClient::Impl::stopPingTimer() {
  std::lock_guard<std::mutex> lock(mPingTimerLock);
  if (mPingTimer && mPingQueue) mPingQueue->cancelTimer(*mPingTimer);
  mPingTimer.reset();
}

void QuaroChatClient::Impl::sendPing() {
  if (mShutDown) return;
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (!mChatClient || !mChatClient->isConnected()) return;
  mChatClient->sendPing();
  if (loginRecordIsToken()) checkTokenAvailability();
}

// ---- Impl: application state, logging ------------------------------------------------------------------

void QuaroChatClient::Impl::enterBackground(const std::shared_ptr<QuaroChatApplication>& application) {
  {
    std::lock_guard<std::mutex> state(mStateLock);
    if (!isInitialized() || mIsBackground) return;
    mIsBackground = true;
  }
  QuaroChatLog::log("applicationDidEnterBackground");
  if (isLoggedIn()) {
    {
      std::shared_lock<std::shared_mutex> guard(mCoreLock);
      if (mChatClient) mChatClient->forceDisconnect();
    }
    mConnectListener.delegates().invoke(
        [](QuaroChatClientDelegate& d) { d.connectionStateDidChange(QuaroChatConnectionState::Disconnected); });
  }
  if (!application) return;
  // When its time runs out the task ends itself, not whichever task the client holds by then (a
  // foreground while connected and a new background begin another), and the client holds none.
  auto own = std::make_shared<std::atomic<QuaroChatBackgroundTaskIdentifier>>(kQuaroChatBackgroundTaskInvalid);
  const QuaroChatBackgroundTaskIdentifier task = application->beginBackgroundTask(
      [weakSelf = weak_from_this(), weakApplication = std::weak_ptr(application), own] {
        const QuaroChatBackgroundTaskIdentifier ended = own->load();
        if (auto owner = weakApplication.lock(); owner && ended != kQuaroChatBackgroundTaskInvalid) {
          owner->endBackgroundTask(ended);
        }
        if (auto self = weakSelf.lock()) {
          std::lock_guard<std::mutex> state(self->mStateLock);
          self->mBackgroundTaskId = kQuaroChatBackgroundTaskInvalid;
          self->mBackgroundApplication.reset();
        }
      });
  own->store(task);
  std::lock_guard<std::mutex> state(mStateLock);
  mBackgroundTaskId = task;
  mBackgroundApplication = application;
}

void QuaroChatClient::Impl::enterForeground(const std::shared_ptr<QuaroChatApplication>& application) {
  {
    std::lock_guard<std::mutex> state(mStateLock);
    if (!isInitialized() || !mIsBackground) return;
    mIsBackground = false;
  }
  QuaroChatLog::log("applicationWillEnterForeground");
  if (!isLoggedIn()) {
    endBackgroundTask(application);
    return;
  }
  // Logged in and still connected: the task runs until its time runs out.
  if (isConnected()) return;
  remoteNotification();
  endBackgroundTask(application);
}

void QuaroChatClient::Impl::endBackgroundTask(const std::shared_ptr<QuaroChatApplication>& application) {
  QuaroChatBackgroundTaskIdentifier task = kQuaroChatBackgroundTaskInvalid;
  std::shared_ptr<QuaroChatApplication> owner;
  {
    std::lock_guard<std::mutex> state(mStateLock);
    task = mBackgroundTaskId;
    owner = application ? application : mBackgroundApplication.lock();
    mBackgroundTaskId = kQuaroChatBackgroundTaskInvalid;
    mBackgroundApplication.reset();
  }
  if (task != kQuaroChatBackgroundTaskInvalid && owner) owner->endBackgroundTask(task);
}

void QuaroChatClient::Impl::remoteNotification() {
  if (!isLoggedIn() || isConnected()) return;
  QuaroChatGlobalQueue::async([weakSelf = weak_from_this()] {
    auto self = weakSelf.lock();
    if (!self || self->mShutDown) return;
    std::shared_lock<std::shared_mutex> guard(self->mCoreLock);
    if (self->mChatClient) self->mChatClient->reconnect();
  });
}

void QuaroChatClient::Impl::log(const std::string& text) {
  if (!text.empty() && isInitialized()) QuaroChatLog::log(text);
}

void QuaroChatClient::Impl::addLogDelegate(const std::shared_ptr<QuaroChatLogDelegate>& delegate,
                                           std::shared_ptr<QuaroChatDispatchQueue> queue) {
  if (!delegate || mShutDown) return;
  std::call_once(mLogCallbackRegistered,
                 [this] { tenvik::XQLog::getInstance(tenvik::XQLog::kSdkLog)->addLogCallback(&mLogCallbackListener); });
  mLogCallbackListener.addDelegate(delegate, std::move(queue));
}

void QuaroChatClient::Impl::removeLogDelegate(const QuaroChatLogDelegate* delegate) {
  mLogCallbackListener.removeDelegate(delegate);
}

QuaroChatResult<std::string> QuaroChatClient::Impl::getLogFilesPath() {
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (mShutDown) return shutDownError();
  if (!mChatClient) return clientError(QuaroChatErrorCode::GeneralError, "SDK general error");
  tenvik::XQError coreError;
  std::string path = mChatClient->getLogFilesPath(coreError);
  if (auto error = quaro::errorFromCore(coreError)) return *error;
  return path;
}

std::optional<QuaroChatError> QuaroChatClient::Impl::uploadLogToServer() {
  if (mShutDown) return shutDownError();
  if (!isLoggedIn()) return clientError(QuaroChatErrorCode::UserNotLogin, "Not login");
  std::shared_lock<std::shared_mutex> guard(mCoreLock);
  if (mShutDown) return shutDownError();
  // The upload's outcome is the caller's: a refusal (a REST host without https, say) or a
  // failed upload is an error, never a success with nothing sent.
  tenvik::XQChatManager* chat = mChatClient ? mChatClient->getChatManager() : nullptr;
  if (chat == nullptr) return clientError(QuaroChatErrorCode::GeneralError, "SDK general error");
  tenvik::XQError coreError;
  chat->uploadLog(coreError);
  return quaro::errorFromCore(coreError);
}

// ---- Impl: completions and shutdown ---------------------------------------------------------------------

template <typename R>
void QuaroChatClient::Impl::runAsync(std::function<R(Impl&)> blocking, std::function<void(R)> completion) {
  R whenShutDown = shutDownError();
  // The completion is taken out under a lock, so whichever road reaches it first calls it and
  // every other finds it empty.
  struct Once {
    std::mutex lock;
    std::function<void(R)> completion;
    void call(R result) {
      std::function<void(R)> taken;
      {
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(completion);
      }
      if (taken) taken(std::move(result));
    }
  };
  auto once = std::make_shared<Once>();
  once->completion = std::move(completion);
  if (mShutDown) {
    once->call(std::move(whenShutDown));
    return;
  }
  QuaroChatGlobalQueue::async([weakSelf = weak_from_this(), blocking = std::move(blocking), once,
                               whenShutDown = std::move(whenShutDown)]() mutable {
    std::optional<R> result;
    {
      auto self = weakSelf.lock();
      if (self && !self->mShutDown) result.emplace(blocking(*self));
    }
    if (!result) result.emplace(std::move(whenShutDown));
    QuaroChatDispatchQueue::mainQueue()->async(
        [once, result = std::move(*result)]() mutable { once->call(std::move(result)); });
  });
}

void QuaroChatClient::Impl::shutdown() {
  {
    std::lock_guard<std::recursive_mutex> initializeGuard(mInitializeLock);
    if (mShutDown.exchange(true)) {
      QuaroChatDispatchQueue::joinFinishedThreads();
      return;
    }
  }
  mConnectListener.detachOwner();
  quaro::QuaroChatCurrentUser::remove(this);
  quaro::QuaroChatLoginState::remove(this);
  stopPingTimer();
  stopTokenExpireTimer();
  if (mPingQueue) mPingQueue->close();
  mReachabilitySubscription.reset();
  mReachability->stopNotifier();
  {
    // Unblocks a login waiting for the server.
    std::shared_lock<std::shared_mutex> guard(mCoreLock);
    if (mChatClient) mChatClient->disconnect();
  }
  // Every queued call runs (and, seeing the shutdown, completes with its error).
  QuaroChatGlobalQueue::shutdown();
  if (mChatManager) mChatManager->close();
  if (mContactManager) mContactManager->close();
  if (mPushManager) mPushManager->close();
  if (mPresenceManager) mPresenceManager->close();
  if (mGroupManager) mGroupManager->close();
  if (mTokenBinder) mTokenBinder->close();
  if (mLocalNotifier) mLocalNotifier->close();
  if (mUserInfoManager) mUserInfoManager->close();
  if (mRoomManager) mRoomManager->close();
  if (mThreadManager) mThreadManager->close();
  {
    std::unique_lock<std::shared_mutex> guard(mCoreLock);
    mHandle.disable();
    if (mChatClient) {
      if (mChatConfigs) mChatConfigs->setNetCallback(nullptr);
      mChatClient->removeConnectionListener(&mConnectListener);
      mChatClient->removeConnectionCallbackListener(&mConnectListener);
      mChatClient->removeMultiDevicesListener(&mMultiDevicesListener);
      mChatClient.reset();
    }
  }
  // What the closing managers and the core's last events queued runs now, and its workers end.
  QuaroChatGlobalQueue::shutdown();
  releaseWorkFolder();
  // The main queue serves the clients still running; only the last one to end ends it.
  const bool lastClient = leaveRunningClients();
  // The lines logged so far reach the host's log delegates before they are let go.
  tenvik::XQLog* sdkLog = tenvik::XQLog::getInstance(tenvik::XQLog::kSdkLog);
  sdkLog->joinThreads();
  sdkLog->removeLogCallback(&mLogCallbackListener);
  if (!lastClient) {
    // The host drains the queue, or its thread runs on, for the others; this client's waiting
    // completions run there, each once.
  } else if (QuaroChatDispatchQueue::mainQueue()->isDrainedByHost()) {
    // Completions still waiting for the host run now, so each is called once.
    QuaroChatDispatchQueue::mainQueue()->drain();
  } else {
    QuaroChatDispatchQueue::mainQueue()->shutdown();
  }
  QuaroChatDispatchQueue::joinFinishedThreads();
  // Last: everything above may still have written log lines.
  for (const int index : {tenvik::XQLog::kSdkLog, tenvik::XQLog::kMessageLog}) {
    tenvik::XQLog::getInstance(index)->joinThreads();
  }
  mInitialized = false;
}

// ---- QuaroChatClient --------------------------------------------------------------------------------

QuaroChatClient& QuaroChatClient::sharedClient() {
  if (onMainThread()) {
    thread_local SharedClientExitGuard guard;
  }
  std::lock_guard<std::mutex> lock(gSharedClientLock);
  if (!gSharedClient) {
    gSharedClient = std::make_unique<QuaroChatClient>();
    static std::once_flag atExitOnce;
    std::call_once(atExitOnce, [] { std::atexit(destroySharedClientAtExit); });
  }
  return *gSharedClient;
}

void QuaroChatClient::destroySharedClient() {
  std::unique_ptr<QuaroChatClient> client;
  {
    std::lock_guard<std::mutex> lock(gSharedClientLock);
    client.swap(gSharedClient);
  }
  client.reset();
}

QuaroChatClient::QuaroChatClient() : mImpl(std::make_shared<Impl>()) {
  // From now on a REST request refused with HTTP 401 reaches this client while it runs.
  quaro::QuaroChatApiClientBridge::shared().attach(mImpl);
}

QuaroChatClient::~QuaroChatClient() {
  mImpl->shutdown();
  quaro::QuaroChatApiClientBridge::shared().detach(mImpl.get());
  mImpl.reset();
}

std::optional<QuaroChatError> QuaroChatClient::initializeSDKWithOptions(const QuaroChatOptions& options) {
  return mImpl->initialize(options);
}

bool QuaroChatClient::isInitialized() const { return mImpl->isInitialized(); }

std::string QuaroChatClient::version() { return kClientVersion; }

QuaroChatOptions QuaroChatClient::options() const { return mImpl->options(); }

void QuaroChatClient::updateOptions(const QuaroChatOptions& options) { mImpl->updateOptions(options); }

QuaroChatResult<std::string> QuaroChatClient::loginWithUsername(const std::string& username,
                                                                const std::string& password) {
  return mImpl->login(username, password, true);
}

void QuaroChatClient::loginWithUsername(const std::string& username, const std::string& password,
                                        LoginCompletion completion) {
  mImpl->runAsync<QuaroChatResult<std::string>>(
      [username, password](Impl& self) -> QuaroChatResult<std::string> {
        auto result = self.login(username, password, true);
        if (!result.hasValue()) return result;
        return username;  // the completion hands back the name as the host gave it
      },
      std::move(completion));
}

QuaroChatResult<std::string> QuaroChatClient::loginWithUsername(const std::string& username,
                                                                const QuaroChatToken& token) {
  return mImpl->login(username, token.value, false);
}

void QuaroChatClient::loginWithUsername(const std::string& username, const QuaroChatToken& token,
                                        LoginCompletion completion) {
  mImpl->runAsync<QuaroChatResult<std::string>>(
      [username, token = token.value](Impl& self) -> QuaroChatResult<std::string> {
        auto result = self.login(username, token, false);
        if (!result.hasValue()) return result;
        return username;  // the completion hands back the name as the host gave it
      },
      std::move(completion));
}

std::optional<QuaroChatError> QuaroChatClient::registerWithUsername(const std::string& username,
                                                                    const std::string& password) {
  return mImpl->registerUser(username, password);
}

void QuaroChatClient::registerWithUsername(const std::string& username, const std::string& password,
                                           LoginCompletion completion) {
  mImpl->runAsync<QuaroChatResult<std::string>>(
      [username, password](Impl& self) -> QuaroChatResult<std::string> {
        if (auto refused = self.registerUser(username, password)) return *refused;
        return username;
      },
      std::move(completion));
}

QuaroChatResult<std::string> QuaroChatClient::fetchTokenWithUsername(const std::string& username,
                                                                     const std::string& password) {
  return mImpl->fetchToken(username, password);
}

void QuaroChatClient::fetchTokenWithUsername(const std::string& username, const std::string& password,
                                             LoginCompletion completion) {
  auto result = mImpl->fetchToken(username, password);
  if (!completion) return;
  QuaroChatDispatchQueue::mainQueue()->async(
      [completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); });
}

std::optional<QuaroChatError> QuaroChatClient::renewToken(const std::string& token) { return mImpl->renewToken(token); }

void QuaroChatClient::renewToken(const std::string& token, Completion completion) {
  mImpl->runAsync<std::optional<QuaroChatError>>(
      [token](Impl& self) -> std::optional<QuaroChatError> {
        return self.renewToken(token);
      },
      std::move(completion));
}

std::optional<QuaroChatError> QuaroChatClient::logout(bool unbindDeviceToken) {
  return mImpl->logout(unbindDeviceToken);
}

void QuaroChatClient::logout(bool unbindDeviceToken, Completion completion) {
  if (!mImpl->isShutDown()) QuaroChatLog::log("SDK manual logout with completion");
  mImpl->runAsync<std::optional<QuaroChatError>>(
      [unbindDeviceToken](Impl& self) -> std::optional<QuaroChatError> {
        return self.logout(unbindDeviceToken);
      },
      std::move(completion));
}

bool QuaroChatClient::isLoggedIn() const { return mImpl->isLoggedIn(); }
void QuaroChatClient::setIsLoggedIn(bool isLoggedIn) { mImpl->setIsLoggedIn(isLoggedIn); }
bool QuaroChatClient::isConnected() const { return mImpl->isConnected(); }
std::string QuaroChatClient::currentUsername() const { return mImpl->currentUsername(); }
bool QuaroChatClient::isAutoLogin() const { return mImpl->isAutoLogin(); }
std::string QuaroChatClient::accessUserToken() const { return mImpl->accessUserToken(); }
std::optional<std::string> QuaroChatClient::getUserToken(bool fetch) { return mImpl->getUserToken(fetch); }

void QuaroChatClient::addDelegate(const std::weak_ptr<QuaroChatClientDelegate>& delegate, QuaroChatExecutor executor) {
  if (auto live = delegate.lock()) mImpl->connectionBridge().addDelegate(live, Impl::queueFor(std::move(executor)));
}

void QuaroChatClient::removeDelegate(const QuaroChatClientDelegate* delegate) {
  mImpl->connectionBridge().removeDelegate(delegate);
}

void QuaroChatClient::addMultiDevicesDelegate(const std::weak_ptr<QuaroChatMultiDevicesDelegate>& delegate,
                                              QuaroChatExecutor executor) {
  if (auto live = delegate.lock()) mImpl->multiDevicesBridge().addDelegate(live, Impl::queueFor(std::move(executor)));
}

void QuaroChatClient::removeMultiDevicesDelegate(const QuaroChatMultiDevicesDelegate* delegate) {
  mImpl->multiDevicesBridge().removeDelegate(delegate);
}

void QuaroChatClient::log(const std::string& text) { mImpl->log(text); }

void QuaroChatClient::addLogDelegate(const std::weak_ptr<QuaroChatLogDelegate>& delegate, QuaroChatExecutor executor) {
  if (auto live = delegate.lock()) mImpl->addLogDelegate(live, Impl::queueFor(std::move(executor)));
}

void QuaroChatClient::removeLogDelegate(const QuaroChatLogDelegate* delegate) { mImpl->removeLogDelegate(delegate); }

QuaroChatResult<std::string> QuaroChatClient::getLogFilesPath() { return mImpl->getLogFilesPath(); }

void QuaroChatClient::getLogFilesPath(std::function<void(QuaroChatResult<std::string>)> completion) {
  mImpl->runAsync<QuaroChatResult<std::string>>(
      [](Impl& self) -> QuaroChatResult<std::string> {
        return self.getLogFilesPath();
      },
      std::move(completion));
}

std::optional<QuaroChatError> QuaroChatClient::uploadLogToServer() { return mImpl->uploadLogToServer(); }

void QuaroChatClient::uploadDebugLogToServerWithCompletion(Completion completion) {
  mImpl->runAsync<std::optional<QuaroChatError>>(
      [](Impl& self) -> std::optional<QuaroChatError> {
        return self.uploadLogToServer();
      },
      std::move(completion));
}

void QuaroChatClient::applicationDidEnterBackground(const std::shared_ptr<QuaroChatApplication>& application) {
  mImpl->enterBackground(application);
}
void QuaroChatClient::applicationDidEnterBackground() { mImpl->enterBackground(nullptr); }
void QuaroChatClient::applicationWillEnterForeground(const std::shared_ptr<QuaroChatApplication>& application) {
  mImpl->enterForeground(application);
}
void QuaroChatClient::applicationWillEnterForeground() { mImpl->enterForeground(nullptr); }
void QuaroChatClient::applicationDidReceiveRemoteNotification() { mImpl->remoteNotification(); }

QuaroChatResult<std::shared_ptr<IQuaroChatManager>> QuaroChatClient::Impl::chatManager() {
  if (!isInitialized() || !mChatManager) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  return std::shared_ptr<IQuaroChatManager>(mChatManager);
}

QuaroChatResult<std::shared_ptr<IQuaroChatManager>> QuaroChatClient::chatManager() { return mImpl->chatManager(); }

// ---- Account managers -------------------------------------------------------------------------------

quaro::QuaroChatBaseManager::WithCore QuaroChatClient::Impl::coreReach() {
  return [weakSelf = weak_from_this()](const std::function<void(tenvik::XQChatClient&)>& call) {
    auto self = weakSelf.lock();
    if (!self) return false;
    std::shared_lock<std::shared_mutex> guard(self->mCoreLock);
    if (!self->mChatClient) return false;
    call(*self->mChatClient);
    return true;
  };
}

void QuaroChatClient::Impl::makeAccountManagers() {
  auto currentUser = [weakSelf = weak_from_this()] {
    auto self = weakSelf.lock();
    return self ? self->currentUsername() : std::string();
  };
  mChatManager = std::make_shared<quaro::QuaroChatManager>(coreReach(), currentUser);
  // Conversations made outside a chat manager (those of delegate events) and messages made for
  // sending without a sender ask this client until it shuts down.
  quaro::QuaroChatLoginState::install(this, [weakSelf = weak_from_this()] {
    auto self = weakSelf.lock();
    return self && self->isLoggedIn();
  });
  quaro::QuaroChatCurrentUser::install(this, currentUser);
  mContactManager = std::make_shared<quaro::QuaroChatContactManager>(coreReach(), currentUser);
  const auto clientLoggedIn = [weakSelf = weak_from_this()] {
    auto self = weakSelf.lock();
    return self && self->isLoggedIn();
  };
  mPushManager = std::make_shared<quaro::QuaroChatPushManager>(coreReach(), currentUser, clientLoggedIn);
  mPushManager->setUserDefaults(mUserDefaults);
  mPresenceManager = std::make_shared<quaro::QuaroChatPresenceManager>(coreReach(), currentUser, clientLoggedIn);
  mUserInfoManager = std::make_shared<quaro::QuaroChatUserInfoManager>(coreReach(), currentUser);
  mStatisticsManager = std::make_shared<quaro::QuaroChatStatisticsManager>(
      [reach = coreReach()]() -> std::shared_ptr<tenvik::XQStatisticsManagerInterface> {
        std::shared_ptr<tenvik::XQStatisticsManagerInterface> manager;
        reach([&](tenvik::XQChatClient& core) { manager = core.getStatisticsManager(); });
        return manager;
      },
      [weakSelf = weak_from_this()] {
        auto self = weakSelf.lock();
        return self && !self->isShutDown() && self->isLoggedIn();
      });
  mGroupManager = std::make_shared<quaro::QuaroChatGroupManager>(coreReach(), currentUser);
  mGroupManager->setUserDefaults(mUserDefaults);
  quaro::QuaroChatTokenBinder::Environment binding;
  binding.withCore = coreReach();
  binding.isInitialized = [weakSelf = weak_from_this()] {
    auto self = weakSelf.lock();
    return self && self->isInitialized();
  };
  binding.currentUsername = currentUser;
  binding.apnsCertName = [weakSelf = weak_from_this()] {
    auto self = weakSelf.lock();
    return self ? self->options().apnsCertName() : std::string();
  };
  binding.pushKitCertName = [weakSelf = weak_from_this()] {
    auto self = weakSelf.lock();
    return self ? self->options().pushKitCertName() : std::string();
  };
  binding.workFolder = mChatConfigs ? mChatConfigs->workPath : std::string();
  mTokenBinder = std::make_shared<quaro::QuaroChatTokenBinder>(std::move(binding));
  {
    std::lock_guard<std::mutex> state(mStateLock);
    if (mEarlyDeviceToken) mTokenBinder->keepDeviceToken(*mEarlyDeviceToken);
    if (mEarlyPushKitToken) mTokenBinder->keepPushKitToken(*mEarlyPushKitToken);
  }
  mLocalNotifier =
      std::make_shared<quaro::QuaroChatLocalNotifier>(coreReach(), options().resolvedWorkPath() + "/notification_icons");
  mLocalNotifier->setArrivalReporter([push = std::weak_ptr<quaro::QuaroChatPushManager>(mPushManager)](
                                         const std::string& reportJson) {
    if (auto live = push.lock()) live->reportNotification(reportJson, QuaroChatPushReportAction::Arrive);
  });
  mLocalNotifier->setTapReporter([push = std::weak_ptr<quaro::QuaroChatPushManager>(mPushManager)](
                                     const std::string& reportJson) {
    if (auto live = push.lock()) live->reportNotification(reportJson, QuaroChatPushReportAction::Click);
  });
  mLocalNotifier->setShownHandler([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->remoteNotification();
  });
  mLocalNotifier->start();
  mRoomManager = std::make_shared<quaro::QuaroChatroomManager>(coreReach(), currentUser);
  mThreadManager = std::make_shared<quaro::QuaroChatThreadManager>(coreReach(), currentUser);
}

QuaroChatResult<std::shared_ptr<IQuaroChatStatisticsManager>> QuaroChatClient::Impl::statisticsManager() {
  if (!isInitialized() || !mStatisticsManager) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  return std::shared_ptr<IQuaroChatStatisticsManager>(mStatisticsManager);
}

QuaroChatResult<std::shared_ptr<IQuaroChatUserInfoManager>> QuaroChatClient::Impl::userInfoManager() {
  if (!isInitialized() || !mUserInfoManager) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  return std::shared_ptr<IQuaroChatUserInfoManager>(mUserInfoManager);
}

QuaroChatResult<std::shared_ptr<IQuaroChatLocalNotificationManager>> QuaroChatClient::Impl::localNotificationManager() {
  if (!isInitialized() || !mLocalNotifier) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  return std::shared_ptr<IQuaroChatLocalNotificationManager>(mLocalNotifier);
}

QuaroChatResult<std::shared_ptr<IQuaroChatLocalNotificationManager>> QuaroChatClient::localNotificationManager() {
  return mImpl->localNotificationManager();
}

void QuaroChatClient::Impl::setApnsCertName(const std::string& certName) {
  std::lock_guard<std::mutex> state(mStateLock);
  mOptions.setApnsCertName(certName);
}

void QuaroChatClient::Impl::keepPushKitTokenUntilStartUp(const std::string& text) {
  std::lock_guard<std::mutex> state(mStateLock);
  mEarlyPushKitToken = text;
}

bool QuaroChatClient::Impl::keepDeviceTokenUntilStartUp(const std::string& text) {
  std::lock_guard<std::mutex> state(mStateLock);
  if (mEarlyDeviceToken == text) return false;
  mEarlyDeviceToken = text;
  return true;
}

QuaroChatResult<std::shared_ptr<IQuaroChatContactManager>> QuaroChatClient::Impl::contactManager() {
  if (!isInitialized() || !mContactManager) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  return std::shared_ptr<IQuaroChatContactManager>(mContactManager);
}

QuaroChatResult<std::shared_ptr<IQuaroChatContactManager>> QuaroChatClient::contactManager() {
  return mImpl->contactManager();
}
QuaroChatResult<std::shared_ptr<IQuaroChatGroupManager>> QuaroChatClient::Impl::groupManager() {
  if (!isInitialized() || !mGroupManager) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  return std::shared_ptr<IQuaroChatGroupManager>(mGroupManager);
}

QuaroChatResult<std::shared_ptr<IQuaroChatGroupManager>> QuaroChatClient::groupManager() {
  return mImpl->groupManager();
}
QuaroChatResult<std::shared_ptr<IQuaroChatThreadManager>> QuaroChatClient::Impl::threadManager() {
  if (!isInitialized() || !mThreadManager) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  return std::shared_ptr<IQuaroChatThreadManager>(mThreadManager);
}
QuaroChatResult<std::shared_ptr<IQuaroChatThreadManager>> QuaroChatClient::threadManager() {
  return mImpl->threadManager();
}
QuaroChatResult<std::shared_ptr<IQuaroChatroomManager>> QuaroChatClient::Impl::roomManager() {
  if (!isInitialized() || !mRoomManager) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  return std::shared_ptr<IQuaroChatroomManager>(mRoomManager);
}
QuaroChatResult<std::shared_ptr<IQuaroChatroomManager>> QuaroChatClient::roomManager() {
  return mImpl->roomManager();
}
QuaroChatResult<std::shared_ptr<IQuaroChatPushManager>> QuaroChatClient::Impl::pushManager() {
  if (!isInitialized() || !mPushManager) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  return std::shared_ptr<IQuaroChatPushManager>(mPushManager);
}

QuaroChatResult<std::shared_ptr<IQuaroChatPushManager>> QuaroChatClient::pushManager() { return mImpl->pushManager(); }
QuaroChatResult<std::shared_ptr<IQuaroChatUserInfoManager>> QuaroChatClient::userInfoManager() {
  return mImpl->userInfoManager();
}
QuaroChatResult<std::shared_ptr<IQuaroChatPresenceManager>> QuaroChatClient::Impl::presenceManager() {
  if (!isInitialized() || !mPresenceManager) return clientError(QuaroChatErrorCode::GeneralError, kNotInitialised);
  return std::shared_ptr<IQuaroChatPresenceManager>(mPresenceManager);
}

QuaroChatResult<std::shared_ptr<IQuaroChatPresenceManager>> QuaroChatClient::presenceManager() {
  return mImpl->presenceManager();
}
QuaroChatResult<std::shared_ptr<IQuaroChatStatisticsManager>> QuaroChatClient::statisticsManager() {
  return mImpl->statisticsManager();
}

size_t QuaroChatClient::drainMainQueue() { return QuaroChatDispatchQueue::mainQueue()->drain(); }

void QuaroChatClient::shutdown() { mImpl->shutdown(); }

}  // namespace quarochat
