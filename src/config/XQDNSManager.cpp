/*
 * Chooses the hosts the client talks to, from a server configuration that it keeps fresh. checkDNS
 * decides by a validity time whether the lists in memory, the cache file or a download serves; a
 * download asks the access point and an HTTP task side by side, with plain TCP as the fallback.
 * adoptConfig parses a text from whichever source, records whether that source was authenticated
 * and replaces the shared DNSConfig. The host getters then read its lists through one current
 * index per host type, while in private mode the hosts come from the options instead. shutdown has
 * to end the download queue before the manager goes, because a running task uses it.
 */
#include "src/config/XQDNSManager.h"

#include <rapidjson/document.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/XQAtomicFile.h"
#include "foundation/XQConstants.h"
#include "foundation/XQEncryptUtils.h"
#include "foundation/XQFileCompressor.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimeTag.h"
#include "foundation/XQTimeUtil.h"
#include "foundation/XQUtil.h"
#include "protocol/ConnectionTCPClient.h"
#include "src/config/XQConfigManager.h"

namespace tenvik {

namespace {

constexpr char DEPLOYID[] = "tenvik";
// Serves both as the name of the cache file in the work folder and as the last part of the URL a
// resolver is asked with.
constexpr char DNS_FILE[] = "server.json";
constexpr char VERSION[] = "sdk_version";
constexpr char KEY_APP_KEY[] = "app_key";
constexpr char APPID[] = "app_id";
constexpr char DNS_VERSION[] = "file_version";
// The name getDnsListFromServer waits under. downloadTask and onReceiveDNSConfig notify it and
// shutdown cancels it, so all of them have to use this one text or a waiter sleeps until its
// time-out.
constexpr char kWaitingIdentifier[] = "sendConfRequest";

// Keys of the access-point address file.
constexpr char KEY_AP_APPKEY[] = "appkey";
// Stored as Base64, unlike the app key, which is stored as it is; onReceiveDNSConfig encodes it
// and loadLocalAPConfig decodes it.
constexpr char KEY_AP_APPID[] = "appid";
constexpr char KEY_AP_VID[] = "vid";
constexpr char KEY_AP_CID[] = "cid";
constexpr char KEY_AP_DNS_KVT[] = "AP_DNS_KVT";
constexpr char KEY_AP_DNS_DOMAIN_KVT[] = "AP_DNS_DOMAIN_KVT";
constexpr char KEY_AP_DNS_KVT_TS[] = "AP_DNS_KVT_TS";
constexpr char KEY_AP_DNS_TLS[] = "AP_DNS_TLS";
constexpr char KEY_AP_DNS_DOMAIN_TLS[] = "AP_DNS_DOMAIN_TLS";
constexpr char KEY_AP_DNS_TLS_TS[] = "AP_DNS_TLS_TS";
constexpr char KEY_AP_KVT[] = "AP_KVT";
constexpr char KEY_AP_KVT_TS[] = "AP_KVT_TS";
constexpr char KEY_AP_TLS[] = "AP_TLS";
constexpr char KEY_AP_TLS_TS[] = "AP_TLS_TS";

// A stored app id is this long; a shorter one is not restored.
constexpr size_t kStoredAppIdLength = 32;

// The keys of one access-point address list.
struct ApListKeys {
  const char* list;
  const char* domain;  // null for plain lists
  const char* timestamp;
};

// Picks one of four key sets, so that getIpList and setIpList share their code. Only the resolved
// sets name a domain key, which is why both methods touch the domain only when |resolved| is set:
// the null pointer must not reach the store.
ApListKeys apListKeys(bool tls, bool resolved) {
  if (resolved) {
    return tls ? ApListKeys{KEY_AP_DNS_TLS, KEY_AP_DNS_DOMAIN_TLS, KEY_AP_DNS_TLS_TS}
               : ApListKeys{KEY_AP_DNS_KVT, KEY_AP_DNS_DOMAIN_KVT, KEY_AP_DNS_KVT_TS};
  }
  return tls ? ApListKeys{KEY_AP_TLS, nullptr, KEY_AP_TLS_TS} : ApListKeys{KEY_AP_KVT, nullptr, KEY_AP_KVT_TS};
}

// Gives a fresh error object and never null, so callers in this class read mErrorCode of a result
// without testing the pointer. Success is an object too, with the code EM_NO_ERROR.
std::shared_ptr<XQError> makeError(int code, const std::string& text = std::string()) {
  return std::make_shared<XQError>(code, text);
}

std::string base64Encode(const std::string& text) {
  return XQEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0);
}

// The text |encoded| stands for, or none when it is not standard Base64.
std::optional<std::string> base64Decode(const std::string& encoded) {
  std::unique_ptr<unsigned char[]> bytes;
  size_t length = 0;
  if (!XQEncryptUtils::b64Decode(encoded, bytes, length)) return std::nullopt;
  // Built from the length and not up to a terminating NUL, so decoded bytes that contain a zero
  // stay complete.
  return std::string(reinterpret_cast<const char*>(bytes.get()), length);
}

// The integer text member |name| of |object| read as an int, or |fallback| when it is not a
// string.
int intTextMember(const rapidjson::Value& object, const char* name, int fallback) {
  // Numbers of the server configuration arrive as JSON strings: "port": "443" gives 443, while the
  // JSON number 443 is not a string and gives |fallback|.
  const std::optional<std::string> text = XQJsonReader::stringMember(object, name);
  return text ? XQStringUtil::convertFromString<int>(*text) : fallback;
}

// The "hosts" array of the list member |name|, or null when the member is not an object with one.
const rapidjson::Value* hostsOf(const rapidjson::Value& root, const char* name) {
  // Expects the form {"rest": {"hosts": [...]}}. The returned pointer leads into the parsed
  // document, so it may be used only while that document lives and is not changed.
  const auto member = root.FindMember(name);
  if (member == root.MemberEnd() || !member->value.IsObject()) return nullptr;
  const auto hosts = member->value.FindMember("hosts");
  if (hosts == member->value.MemberEnd() || !hosts->value.IsArray()) return nullptr;
  return &hosts->value;
}

// Which members of a host element a list reads.
struct HostFields {
  // Both are read unless a list says otherwise: "tcp_resolver" leaves out the protocol and
  // "mserver-im" the ip. A member that is not read keeps the default of Host.
  bool ip = true;
  bool protocol = true;
};

// Missing texts become empty and missing numbers -1. Both cases are understood further on: toUrl
// writes no port for -1, and addToBucket skips a priority of -1.
XQDNSManager::Host readHost(const rapidjson::Value& element, HostFields fields, int& priority) {
  XQDNSManager::Host host;
  host.domain = XQJsonReader::stringMember(element, "domain").value_or("");
  if (fields.ip) host.ip = XQJsonReader::stringMember(element, "ip").value_or("");
  host.port = intTextMember(element, "port", -1);
  if (fields.protocol) host.protocol = XQJsonReader::stringMember(element, "protocol").value_or("");
  host.channel = XQJsonReader::stringMember(element, "channel").value_or("");
  priority = intTextMember(element, "priority", -1);
  return host;
}

void addToBucket(XQDNSManager::Buckets& buckets, int priority, const XQDNSManager::Host& host) {
  // A host without a priority stays out of the buckets. It is still in the plain list, so the
  // index-based getters can reach it, but getHostWithPriority finds it only through its fallback.
  if (priority < 0) return;
  buckets.runLocked([&] { buckets[priority].push_back(host); });
}

// The heartbeat settings a parse starts from and a clear returns to; unlike the settings at
// construction, their mobile minimum is 30000.
XQDNSManager::XQHeartbeatConfig resetHeartbeat() {
  XQDNSManager::XQHeartbeatConfig config;
  config.mobileMin = 30000;
  return config;
}

// Indexed by the host type in getHostWithPriority, so the order of the texts has to follow the
// order of the type constants, and a new bucket type needs a text here.
const char* const kNoPriorityHostLogs[XQDNSManager::kBucketTypeCount] = {
    "no resolver host with priority, using next host",
    "no tcp host with priority, using next host",
    "no im host with priority, using next host",
    "no rest host with priority, using next host",
    "no monitor host with priority, using next host",
};

// The manager whose download task runs on this thread, if any.
thread_local const XQDNSManager* tDownloadOf = nullptr;

// Gives the options of |configManager| the |appId| the access point named, unless they have one.
void adoptAppId(XQConfigManager& configManager, const std::string& appId) {
  // The test and the assignment run in one locked change, so an id that another thread sets just
  // before is seen and kept.
  configManager.changeChatConfigs([&](XQChatConfigs& options) {
    if (options.appId.empty()) options.appId = appId;
  });
}

}  // namespace

// Guards the cache file while it is read, written or packed. It is one lock for all managers of
// the process, since two managers with the same work folder use the same file.
std::recursive_mutex XQDNSManager::g_mutex;

// ---- Records -------------------------------------------------------------------------------------

std::string XQDNSManager::Host::getProtocol() const {
  // Returns the protocol in the spelling the configuration used, so "HTTPS" stays "HTTPS" and
  // comparisons have to lower the case first. Anything without "http" in it, the empty text
  // included, counts as "http".
  return XQStringUtil::lowercaseString(protocol).find("http") != std::string::npos ? protocol : std::string("http");
}

std::string XQDNSManager::Host::toUrl() const {
  std::string url = getProtocol() + "://" + address();
  if (port != -1) url += ":" + std::to_string(port);
  return url;
}

// Empties the lists and the plain fields but leaves validBefore alone, as replaceWith does too.
// Whoever installs or drops a configuration sets that time separately.
void XQDNSManager::DNSConfig::reset() {
  for (HostList& list : hosts) list.clear();
  for (Buckets& map : buckets) map.clear();
  channels.clear();
  std::lock_guard<std::mutex> guard(fieldsMutex);
  enableDataReport = false;
  deployName.clear();
  fileVersion.clear();
}

// The plain fields go through local copies, so the two fieldsMutex locks are never held together
// and two configurations copied into each other cannot deadlock. validBefore is not copied; the
// caller decides how long the new content counts.
void XQDNSManager::DNSConfig::replaceWith(const DNSConfig& other) {
  for (int type = 0; type < kHostTypeCount; ++type) hosts[type] = other.hosts[type];
  for (int type = 0; type < kBucketTypeCount; ++type) buckets[type] = other.buckets[type];
  channels = other.channels;
  bool dataReport = false;
  std::string name;
  std::string version;
  {
    std::lock_guard<std::mutex> guard(other.fieldsMutex);
    dataReport = other.enableDataReport;
    name = other.deployName;
    version = other.fileVersion;
  }
  std::lock_guard<std::mutex> guard(fieldsMutex);
  enableDataReport = dataReport;
  deployName = std::move(name);
  fileVersion = std::move(version);
}

std::string XQDNSManager::DNSConfig::getFileVersion() const {
  std::lock_guard<std::mutex> guard(fieldsMutex);
  return fileVersion;
}

bool XQDNSManager::DNSConfig::isDataReportEnabled() const {
  std::lock_guard<std::mutex> guard(fieldsMutex);
  return enableDataReport;
}

// ---- Construction --------------------------------------------------------------------------------

XQDNSManager::XQDNSManager(XQConfigManager* configManager,
                           std::shared_ptr<XQAPClientManagerInterface> apClientManager)
    : mConfigManager(configManager),
      mSemaphoreTracker(std::make_shared<XQSemaphoreTracker>()),
      mApClientManager(std::move(apClientManager)),
      mClock([] { return XQTimeUtil::intTimestamp(); }) {
  for (auto& index : mCurrentIndex) index = 0;
  const std::string workPath = mConfigManager ? mConfigManager->workPath() : std::string();
  // An empty work path would put the file at the root of the file system, so the current folder is
  // used instead.
  mDnsFilePath = (workPath.empty() ? std::string(".") : workPath) + "/" + DNS_FILE;
  mTaskQueue = XQTaskQueue::create(1, "TcpDnsTaskQueue");
  // Registered before the address file is read, because loadLocalAPConfig may send a request to
  // the access point, and its answer comes back through this listener.
  addListener();
  loadLocalAPConfig();
}

XQDNSManager::~XQDNSManager() { shutdown(); }

// May be called more than once, as the destructor calls it again: only the first call gets past
// the exchange. The flag is set before anything else, so a new getDnsListFromServer returns early
// and a queued downloadTask ends at its first line.
void XQDNSManager::shutdown() {
  if (mShutDown.exchange(true)) return;
  // A caller waiting for a download returns at once, so the running download can end.
  mSemaphoreTracker->cancel(kWaitingIdentifier);
  std::shared_ptr<XQTaskQueue> queue;
  {
    std::lock_guard<std::mutex> guard(mQueueMutex);
    // Taken out under the lock that getDnsListFromServer holds while it adds a task. A task is
    // therefore either in the queue before the swap, and cleared or waited for below, or it finds
    // no queue and is not added.
    queue.swap(mTaskQueue);
  }
  queue->clearTask();
  // Waits for a running download: it uses this manager to its end.
  queue.reset();
  if (mApClientManager) mApClientManager->removeListener(this);
}

void XQDNSManager::addListener() {
  if (mApClientManager) mApClientManager->addListener(this);
}

// Kept as a plain pointer and handed to the TCP connection of a download, so the sink has to
// outlive any download that may still run.
void XQDNSManager::setLogInstance(protocol::LogSink* sink) { mLogSink = sink; }

// New defaults count from the next parse or URL on; built-in TCP hosts already placed in the lists
// stay. |defaults| needs at least one TCP address, since getDnsListFromTCPServer takes the first
// without asking for the size.
void XQDNSManager::setServerDefaults(const ServerDefaults& defaults) {
  std::lock_guard<std::mutex> guard(mSettingsMutex);
  mServerDefaults = defaults;
}

void XQDNSManager::setTimeouts(const Timeouts& timeouts) {
  std::lock_guard<std::mutex> guard(mSettingsMutex);
  mTimeouts = timeouts;
}

int64_t XQDNSManager::now() const { return mClock(); }

// Null for a type outside the range. The getters test this before they use the type as an index
// into mCurrentIndex, and answer SERVER_GET_DNSLIST_FAILED.
XQDNSManager::HostList* XQDNSManager::hostList(int type) {
  if (type < 0 || type >= kHostTypeCount) return nullptr;
  return &mDNSConfig.hosts[type];
}

// True only when the options hold private settings with the server configuration switched off.
// checkDNS then downloads nothing and the getters answer from getPrivateHost. Without options the
// mode is off.
bool XQDNSManager::isPrivateMode() {
  const auto options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  return options && options->privateConfigs && !options->privateConfigs->enableDnsConfig;
}

// ---- Configuration and cache ---------------------------------------------------------------------

std::shared_ptr<XQError> XQDNSManager::parseDnsServer(DNSConfig& config, const std::string& text, bool fromFile) {
  // Parses as authenticated but leaves mFromTcpServer untouched. Configurations meant for host
  // choice go through adoptConfig, which keeps that mark in step with the lists.
  return parseConfig(config, text, fromFile, true);
}

std::shared_ptr<XQError> XQDNSManager::parseConfig(DNSConfig& config, const std::string& text, bool fromFile,
                                                   bool authenticated) {
  // A text that is no JSON object, or that lacks "plexo-im", is refused before anything changes.
  // After that point the GCM, TLS, serving, heartbeat, extension and upload settings go straight
  // into the manager, while the host lists, the channels, the data-report switch, the deploy name
  // and the file version reach |config| in one replacement at the end.
  XQLog::info() << "XQDNSManager::parseDnsServer: " << text;
  std::string source = text;
  if (fromFile) {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    // A file that cannot be read counts as empty text, which then fails the parse below and is
    // reported like a damaged one.
    if (!XQAtomicFile::read(mDnsFilePath, source)) source.clear();
  }
  rapidjson::Document document;
  if (!XQJsonReader::parse(source, document) || !document.IsObject() || !document.HasMember("plexo-im")) {
    return makeError(XQError::SERVER_UNKNOWN_ERROR);
  }

  const auto options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  const bool httpsOnly = options && options->usingHttpsOnly;
  const bool httpsAllowed = !options || options->enableHttps;
  const bool customDns = isCustomDns();
  ServerDefaults defaults;
  {
    std::lock_guard<std::mutex> guard(mSettingsMutex);
    defaults = mServerDefaults;
  }
  // The lists are built aside and replace the current ones at the end, so host choice never sees
  // a half-read configuration.
  DNSConfig parsed;
  parsed.reset();
  // Both start from off, so a configuration that no longer names them switches them off instead of
  // keeping the former values.
  mEnableGCM = false;
  mTlsEnabled = false;
  // Applied to the resolver, REST and monitor lists only. The IM and TCP resolver lists are read
  // without it, since their hosts are not reached over HTTP.
  const auto filtered = [&](const Host& host) {
    return (httpsOnly && host.protocol == "http") || (!httpsAllowed && host.protocol == "https");
  };
  const auto readList = [&](const char* name, int type, HostFields fields, bool filter,
                            const std::function<void(Host&, int)>& enter) {
    const rapidjson::Value* hosts = hostsOf(document, name);
    if (hosts == nullptr) return;
    for (const auto& element : hosts->GetArray()) {
      if (!element.IsObject()) continue;
      int priority = -1;
      Host host = readHost(element, fields, priority);
      if (filter && filtered(host)) continue;
      // A given |enter| takes over completely: it has to put the host into the list, the channel
      // map and the bucket itself, and |type| is then not used. An element the filter drops never
      // reaches it.
      if (enter) {
        enter(host, priority);
        continue;
      }
      parsed.hosts[type].push_back(host);
      urlChannelMapping(host, parsed);
      addToBucket(parsed.buckets[type], priority, host);
    }
  };
  const rapidjson::Value& root = document;

  const auto dataReport = root.FindMember("enableDataReport");
  if (dataReport != root.MemberEnd()) {
    if (dataReport->value.IsBool()) {
      parsed.enableDataReport = dataReport->value.GetBool();
    } else if (dataReport->value.IsString()) {
      parsed.enableDataReport = XQJsonReader::text(dataReport->value) == "true";
      if (mApClientManager) mApClientManager->enableDataReport(parsed.enableDataReport);
    }
  }
  if (auto name = XQJsonReader::stringMember(root, "deploy_name")) parsed.deployName = *name;
  if (auto appKey = XQJsonReader::stringMember(root, "app_key")) {
    // A key the options already hold wins over the server's. |options| being set also means that
    // mConfigManager is, so it is used without a test.
    if (options && mConfigManager->appKey().empty()) {
      // Only a configuration from an authenticated source names the application, and only with a
      // key that can be a folder name: it becomes part of the log and download paths.
      if (!authenticated) {
        XQLog::error() << "app key of an unauthenticated configuration ignored";
      } else if (!mConfigManager->adoptAppKey(*appKey)) {
        XQLog::error() << "app key from server refused: not a plain name";
      } else {
        XQLog::error() << "get appkey from server: " << *appKey;
      }
    }
  }
  if (auto gcm = XQJsonReader::stringMember(root, "gcm_enabled")) mEnableGCM = *gcm == "true";
  if (auto version = XQJsonReader::stringMember(root, "file_version")) parsed.fileVersion = *version;
  // With a URL of the host's own for the configuration there is no plain-TCP fallback, so the TCP
  // resolver list stays empty here and in the two blocks below.
  if (!customDns) {
    readList("tcp_resolver", HOST_TCP_RESOLVER, HostFields{true, false}, false, nullptr);
  }
  readList("resolver", HOST_RESOLVER, HostFields{}, true, [&](Host& host, int priority) {
    parsed.hosts[HOST_RESOLVER].push_back(host);
    urlChannelMapping(host, parsed);
    if (!customDns) {
      // Each HTTP resolver is also taken as a TCP resolver: the same host, with the port replaced
      // by the default TCP port. The copy gets no bucket, so it is reached by index only.
      Host tcpHost = host;
      tcpHost.port = defaults.tcpPort;
      parsed.hosts[HOST_TCP_RESOLVER].push_back(tcpHost);
      urlChannelMapping(tcpHost, parsed);
    }
    addToBucket(parsed.buckets[HOST_RESOLVER], priority, host);
  });
  if (!customDns) {
    // The built-in addresses close the list, so after a parse without custom DNS there is a TCP
    // resolver to try even when the configuration names none. They carry no channel and are not
    // entered in the channel map.
    for (const std::string& address : defaults.tcpAddresses) {
      Host builtIn;
      builtIn.domain = defaults.tcpHostName;
      builtIn.ip = address;
      builtIn.port = defaults.tcpPort;
      parsed.hosts[HOST_TCP_RESOLVER].push_back(builtIn);
    }
  }
  readList("rest", HOST_REST, HostFields{}, true, nullptr);
  readList("plexo-im", HOST_IM, HostFields{}, false, nullptr);
  if (root.HasMember("plexo-im-tls")) {
    // The TLS hosts replace the plain ones and are not mixed with them. The plain ones go as soon
    // as the member exists, so a "plexo-im-tls" without usable hosts leaves the IM list empty and
    // mTlsEnabled off.
    parsed.hosts[HOST_IM].clear();
    parsed.buckets[HOST_IM].clear();
    readList("plexo-im-tls", HOST_IM, HostFields{}, false, [&](Host& host, int priority) {
      host.tls = true;
      parsed.hosts[HOST_IM].push_back(host);
      urlChannelMapping(host, parsed);
      addToBucket(parsed.buckets[HOST_IM], priority, host);
    });
    mTlsEnabled = !parsed.hosts[HOST_IM].empty();
  }
  readList("mserver-im", HOST_MONITOR, HostFields{false, true}, true, nullptr);
  // The switch has to be the text "true". Otherwise the KVT list stays empty, which the getters
  // report as SERVICE_NOT_ENABLED. These hosts go into no bucket and no channel map, and a missing
  // port becomes 0 here, not -1.
  if (XQJsonReader::stringMember(root, "enableKVT") == std::optional<std::string>("true")) {
    if (const rapidjson::Value* hosts = hostsOf(root, "plexo-kvt")) {
      for (const auto& element : hosts->GetArray()) {
        if (!element.IsObject()) continue;
        Host host;
        host.port = intTextMember(element, "port", 0);
        host.ip = XQJsonReader::stringMember(element, "ip").value_or("");
        host.domain = XQJsonReader::stringMember(element, "domain").value_or("");
        host.tls = XQJsonReader::stringMember(element, "encrypt") == std::optional<std::string>("true");
        parsed.hosts[HOST_KVT].push_back(host);
      }
    }
  }
  // Starts from the defaults at each parse, so a configuration without "serving_config" lifts an
  // earlier disabled state. Type 2 is the one getHost and getHostWithPriority refuse to serve.
  XQServingConfig serving;
  const auto servingMember = root.FindMember("serving_config");
  if (servingMember != root.MemberEnd() && servingMember->value.IsObject()) {
    serving.servingType = intTextMember(servingMember->value, "serving_type", 0);
    serving.delaySeconds = intTextMember(servingMember->value, "delay_seconds", 180);
    serving.idleSeconds = intTextMember(servingMember->value, "idle_seconds", 180);
  }
  setServingConfig(serving);
  const auto heartbeat = root.FindMember("heartbeat_time");
  if (heartbeat != root.MemberEnd() && heartbeat->value.IsObject()) {
    // Members that are missing keep the values of resetHeartbeat, not those of the previous
    // configuration. Without a "heartbeat_time" object this block is skipped and the former
    // settings stay as they are.
    XQHeartbeatConfig read = resetHeartbeat();
    const auto mobile = heartbeat->value.FindMember("mobile_heartbeat");
    const auto wifi = heartbeat->value.FindMember("wifi_heartbeat");
    const bool hasMobile = mobile != heartbeat->value.MemberEnd() && mobile->value.IsObject();
    const bool hasWifi = wifi != heartbeat->value.MemberEnd() && wifi->value.IsObject();
    if (hasMobile) {
      read.mobileDefault = intTextMember(mobile->value, "default_interval", read.mobileDefault);
      read.mobileMin = intTextMember(mobile->value, "min_interval", read.mobileMin);
      read.mobileMax = intTextMember(mobile->value, "max_interval", read.mobileMax);
    }
    if (hasWifi) {
      read.wifiDefault = intTextMember(wifi->value, "default_interval", read.wifiDefault);
      read.wifiMin = intTextMember(wifi->value, "min_interval", read.wifiMin);
      read.wifiMax = intTextMember(wifi->value, "max_interval", read.wifiMax);
    }
    // Settings for only one of the two networks are stored but not marked valid.
    read.valid = hasMobile && hasWifi;
    std::lock_guard<std::recursive_mutex> guard(mHeartbeatMutex);
    mHeartbeatConfig = read;
  }
  const auto extension = root.FindMember("ext_config");
  if (extension != root.MemberEnd() && extension->value.IsObject()) {
    std::lock_guard<std::mutex> guard(mExtensionMutex);
    // A key that is missing keeps the value of an earlier configuration.
    if (auto key = XQJsonReader::stringMember(extension->value, "gd_discover_key")) mDiscoverKey = *key;
    if (auto key = XQJsonReader::stringMember(extension->value, "gd_location_key")) mLocationKey = *key;
  }
  const std::optional<std::string> uploadInParts = XQJsonReader::stringMember(root, "uploadinparts_enable");
  // On unless the server says otherwise: a missing member, or one that is not a string, leaves
  // uploads in parts allowed, and any text other than "true" forbids them.
  mUploadInPartsEnabled = !uploadInParts || *uploadInParts == "true";
  config.replaceWith(parsed);
  return makeError(XQError::EM_NO_ERROR);
}

// Reads the cache file into the lists without shuffling them and without touching validBefore.
// getDnsListFromLocal does the same for a normal start, with the shuffle.
std::shared_ptr<XQError> XQDNSManager::LoadDNSConfig() {
  XQLog::info() << "LoadDNSConfig()";
  // The cache only ever holds authenticated configurations.
  return adoptConfig(std::string(), true, true);
}

std::shared_ptr<XQError> XQDNSManager::adoptConfig(const std::string& text, bool fromFile, bool authenticated) {
  // Keeps the lists and the mark of their origin in step when two sources answer together.
  // downloadTask and onReceiveDNSConfig come here with mDownloadMutex held, so nothing below this
  // lock may take mDownloadMutex.
  std::lock_guard<std::mutex> guard(mOriginMutex);
  if (authenticated) {
    auto error = parseConfig(mDNSConfig, text, fromFile, true);
    // Cleared only once the authenticated lists are in place.
    if (error->mErrorCode == XQError::EM_NO_ERROR) mFromTcpServer = false;
    return error;
  }
  // Marked before the lists are replaced, so no reader takes them for authenticated ones; a text
  // that does not parse leaves the configuration, and so its mark, as it was.
  const bool before = mFromTcpServer.exchange(true);
  auto error = parseConfig(mDNSConfig, text, fromFile, false);
  // With an authenticated configuration in use and a broken TCP answer, the mark goes from false
  // to true and back to false, and the REST hosts in use are offered again.
  if (error->mErrorCode != XQError::EM_NO_ERROR) mFromTcpServer = before;
  return error;
}

std::shared_ptr<XQError> XQDNSManager::getDnsListFromLocal() {
  if (!XQPathUtil::isFileExist(mDnsFilePath)) return makeError(XQError::FILE_NOT_FOUND);
  auto error = adoptConfig(std::string(), true, true);
  // The file holds the server's own order, so the lists are shuffled and the indexes set to 0
  // after each load.
  if (error->mErrorCode == XQError::EM_NO_ERROR) randomOffer();
  return error;
}

bool XQDNSManager::isEnabledGCM() {
  // May block: checkDNS waits for a download when there is no valid configuration.
  checkDNS();
  const bool enabled = mEnableGCM;
  XQLog::info() << "isEnabledGCM: " << enabled;
  return enabled;
}

bool XQDNSManager::isEnableTLSConnect() {
  const auto options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  // The options decide only in private mode; in all other cases the answer is whether the last
  // parsed configuration brought TLS hosts.
  if (!options || !options->privateConfigs || options->privateConfigs->enableDnsConfig) return mTlsEnabled;
  return options->privateConfigs->enableTLSConnection;
}

bool XQDNSManager::isCustomDns() {
  const auto options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  return options && !options->dnsURL.empty();
}

void XQDNSManager::urlChannelMapping(const Host& host, DNSConfig& config) {
  if (host.address().empty()) return;
  // The key is "h:443" for address "h" with port 443, and just "h" without a port. getUrlChannel
  // compares whole texts, so its callers have to ask with the same form.
  std::string key = host.address();
  if (host.port != -1) key += ":" + std::to_string(host.port);
  config.channels.insert({key, host.channel});
}

std::string XQDNSManager::getUrlChannel(const std::string& text) {
  std::string channel;
  // The value is copied while the map is locked, since a new configuration may replace the entries
  // at any moment. An unknown host gives an empty channel.
  mDNSConfig.channels.runLocked([&] {
    const auto found = mDNSConfig.channels.find(text);
    if (found != mDNSConfig.channels.end()) channel = found->second;
  });
  return channel;
}

std::string XQDNSManager::compress2GZfile(const std::string& path) {
  // Held while the archive is made, so the cache file is not replaced halfway through packing.
  // |path| is returned in either case, also when there is no cache file and no archive was
  // written.
  std::lock_guard<std::recursive_mutex> guard(g_mutex);
  if (XQPathUtil::isFileExist(mDnsFilePath)) {
    XQFileCompressor compressor;
    compressor.createGZFile(path);
    compressor.addFileToGZ(mDnsFilePath);
    compressor.closeGZFile();
  }
  return path;
}

XQDNSManager::XQServingConfig XQDNSManager::servingConfig() {
  std::lock_guard<std::recursive_mutex> guard(mServingMutex);
  return mServingConfig;
}

void XQDNSManager::setServingConfig(const XQServingConfig& config) {
  std::lock_guard<std::recursive_mutex> guard(mServingMutex);
  mServingConfig = config;
}

XQDNSManager::XQHeartbeatConfig XQDNSManager::heartbeatConfig() {
  std::lock_guard<std::recursive_mutex> guard(mHeartbeatMutex);
  return mHeartbeatConfig;
}

// ---- Download ------------------------------------------------------------------------------------

void XQDNSManager::checkDNS() {
  // Asks the cheapest source first: the time in memory, then the saved time, then the cache file,
  // and only then the network. The caller is blocked while a download runs, and nothing is
  // returned: callers look at the configuration afterwards.
  XQLog::info() << "XQSessionManager::checkDNS()";
  if (!mConfigManager) return;
  if (mConfigManager->sandbox() || isPrivateMode()) {
    XQLog::info() << "XQSessionManager::checkDNS(), dns is not enabled";
    return;
  }
  const int64_t current = now();
  const int64_t validBefore = mDNSConfig.validBefore;
  // -1 means that no time has been taken yet in this run. With validBefore 5000 a call at 4999
  // returns here, while one at 5000 goes on to the saved time.
  if (validBefore != -1 && current < validBefore) return;
  std::string validTime;
  mConfigManager->getConfig(KEY_DNS_TIME, validTime, CONFIG_FILE);
  XQLog::info() << "valid_time: " << validTime;
  // "-1" is what clearDnsConfig stores to force a download; an empty text means that nothing was
  // ever saved.
  if (validTime.empty() || validTime == "-1") {
    XQLog::info() << "no saved dns list, download it";
    getDnsListFromServer(nullptr);
    return;
  }
  const int64_t saved = XQStringUtil::convertFromString<long long>(validTime);
  mDNSConfig.validBefore = saved;
  XQLog::info() << "current time: " << current;
  XQLog::info() << "validBefore: " << saved;
  if (saved < current) {
    XQLog::info() << "XQSessionManager::checkDNS(), expired, download again";
    // The time in memory stays in the past until a download succeeds, so after a failure the next
    // check comes here again.
    getDnsListFromServer(nullptr);
  } else {
    XQLog::info() << "XQSessionManager::checkDNS(), use local dnsconfig file";
    if (getDnsListFromLocal()->mErrorCode != XQError::EM_NO_ERROR) {
      // A cache file gone or damaged holds no configuration, whatever its time says: taking the
      // time alone would leave every host choice without a host until it passes.
      mDNSConfig.validBefore = validBefore;
      XQLog::error() << "XQSessionManager::checkDNS(), local dnsconfig file unusable, download it";
      getDnsListFromServer(nullptr);
    }
    XQLog::info() << "checkDNS finished";
  }
}

// Starts a download and blocks until a configuration arrives, the wait times out or shutdown
// cancels it. The result is EM_NO_ERROR in all of these cases, so it does not tell whether a
// configuration came; lastDownloadBroughtConfig does.
std::shared_ptr<XQError> XQDNSManager::getDnsListFromServer(std::shared_ptr<XQRequestReport> report) {
  XQLog::info() << "getDnsListFromServer()";
  const bool fromDownload = tDownloadOf == this;
  // The mark of an unauthenticated configuration stays while that configuration is in use: it
  // goes only when an authenticated one replaces it.
  {
    std::lock_guard<std::mutex> guard(mDownloadMutex);
    // A refresh the running download asks for (its host choice ran past the last TCP resolver)
    // belongs to that download: an authenticated configuration it received stays in force, so
    // the refresh's own task neither replaces it nor falls back to plain TCP.
    if (!(fromDownload && mConfigReceived)) {
      mConfigReceived = false;
      mTcpAnswered = false;
    }
  }
  if (mShutDown) return makeError(XQError::EM_NO_ERROR);
  XQTimeTag timing;
  timing.startTime = XQTimeTag::now();
  // Only a report made here is closed here. One that was passed in collects the request events and
  // is finished by its owner.
  const bool ownsReport = !report;
  if (ownsReport) report = std::make_shared<XQRequestReport>(XQReportEvent::REST_DNSLIST);
  std::chrono::milliseconds wait;
  {
    std::lock_guard<std::mutex> guard(mSettingsMutex);
    wait = mTimeouts.confWait;
  }
  // A wait in progress means a request to the access point is already on its way.
  const bool requestInProgress = mSemaphoreTracker->isWaiting(kWaitingIdentifier);
  int code = -1;
  // The access point and the HTTP task run side by side, and the first to bring a configuration
  // ends the wait: code 0 comes from onReceiveDNSConfig, code 1 from downloadTask. A download that
  // fails notifies nobody, which leaves the access point the rest of the time.
  const int status = mSemaphoreTracker->wait(kWaitingIdentifier, code, wait, [&] {
    if (mApClientManager) {
      XQLog::info() << "use ap client to request dnsconfig";
      if (!requestInProgress) mApClientManager->sendConfRequest();
    }
    std::lock_guard<std::mutex> guard(mQueueMutex);
    // The task uses |this| after this call may have timed out; that holds because shutdown waits
    // for a running task before the manager is destroyed.
    if (mTaskQueue) mTaskQueue->tryAddTask([this, report] { downloadTask(report); });
  });
  if (status == XQSemaphoreTracker::kCancelled) return makeError(XQError::EM_NO_ERROR);
  if (status == XQSemaphoreTracker::kTimedOut) {
    XQLog::error() << "Get dnsconfig timeout";
  } else if (code == 1) {
    XQLog::error() << "Get dnsconfig from rest server success";
  } else {
    XQLog::info() << "Get dnsconfig from ap success";
  }
  if (ownsReport) {
    timing.endTime = XQTimeTag::now();
    report->reportOperationInfo(timing.elapsedMs(), XQError::EM_NO_ERROR, std::string());
  }
  return makeError(XQError::EM_NO_ERROR);
}

bool XQDNSManager::configReceived() {
  std::lock_guard<std::mutex> guard(mDownloadMutex);
  return mConfigReceived;
}

bool XQDNSManager::lastDownloadBroughtConfig() {
  // Also true for a plain-TCP answer, whereas configReceived speaks only of an authenticated one.
  std::lock_guard<std::mutex> guard(mDownloadMutex);
  return mConfigReceived || mTcpAnswered;
}

void XQDNSManager::downloadTask(const std::shared_ptr<XQRequestReport>& report) {
  if (mShutDown) return;
  tDownloadOf = this;
  // Clears the thread's mark on each way out of the task. Left set, it would make a later call on
  // this thread look like part of this download.
  struct Leave {
    ~Leave() { tDownloadOf = nullptr; }
  } leave;
  long timeout = 0;
  {
    std::lock_guard<std::mutex> guard(mSettingsMutex);
    timeout = mTimeouts.httpTimeoutSeconds;
  }
  std::string url = buildUrl(false);
  std::shared_ptr<XQError> error = makeError(XQError::EM_NO_ERROR);
  std::string accepted;
  // Two attempts. A failed status moves the second one to the backup URL, while an answer that
  // does not parse is asked for again at the same URL.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    XQLog::info() << "send Request rest";
    XQHttpRequest request(url, XQVector<std::string>(), XQMap<std::string, XQAttributeValue>(), timeout);
    std::string answer;
    const long status = request.perform(answer);
    XQLog::info() << attempt << " time retry";
    if (report) {
      report->requestCollectRestEvent("Rest_ServerDnsList", attempt, request.httpTimeSpent(), static_cast<int>(status),
                                      request.getErrorDesc(), url, request.httpMethod());
    }
    if (!XQHttpRequest::isSuccessStatus(status)) {
      XQLog::info() << "getDnsListFromServer code: " << status << " response: " << answer;
      url = buildUrl(true);
      // Tells an unreachable server from one that answered badly: 404, 408 and the client's own
      // codes -5 to -2 give SERVER_NOT_REACHABLE, while a 500 gives SERVER_GET_DNSLIST_FAILED.
      const bool unreachable = status == 404 || status == 408 || (status >= -5 && status <= -2);
      error = makeError(unreachable ? XQError::SERVER_NOT_REACHABLE : XQError::SERVER_GET_DNSLIST_FAILED,
                        request.getErrorDesc());
      continue;
    }
    XQLog::info() << "DNS List size: " << answer.size();
    // Held from the test to the adoption, so an HTTP answer and one of the access point cannot
    // both be taken. The lock belongs to the loop body and is free again when configReceived below
    // locks the same mutex.
    std::unique_lock<std::mutex> guard(mDownloadMutex);
    // The access point was faster. onReceiveDNSConfig has already shuffled the lists and saved the
    // cache, so this answer is dropped.
    if (mConfigReceived) {
      mSemaphoreTracker->notify(kWaitingIdentifier, 1);
      return;
    }
    error = adoptConfig(answer, false, true);
    if (error->mErrorCode == XQError::EM_NO_ERROR) {
      mConfigReceived = true;
      accepted = std::move(answer);
      break;
    }
    XQLog::error() << "parseDnsServer Error";
  }
  bool fromTcp = false;
  // Plain TCP comes last: only after both HTTP attempts failed, not with a configuration URL of
  // the host's own, and not when the access point has answered by now.
  if (error->mErrorCode != XQError::EM_NO_ERROR && !isCustomDns() && !configReceived()) {
    error = getDnsListFromTCPServer(accepted, report);
    if (error->mErrorCode == XQError::EM_NO_ERROR) {
      {
        std::lock_guard<std::mutex> guard(mDownloadMutex);
        // The access point answered meanwhile: its configuration stands (the fallback's was
        // dropped, or replaced by it), and it has done the rest.
        if (mConfigReceived) return;
        mTcpAnswered = true;
      }
      fromTcp = true;
      XQLog::error() << "got dns from tcp server, dns maybe hijacked";
    }
  }
  if (error->mErrorCode != XQError::EM_NO_ERROR) return;
  if (fromTcp) {
    // Anyone on the path can answer a plain-TCP request: its configuration stays in memory for
    // this run only and never replaces the cache file or its validity.
    randomOffer();
    if (!hasConfig()) mDNSConfig.validBefore = now() + kValidityMs;
    XQLog::error() << "configuration of the TCP fallback is not saved";
  } else {
    acceptDownloadedConfig(accepted);
  }
  // Comes after the shuffle and the validity time, so a woken caller chooses from a finished
  // configuration.
  mSemaphoreTracker->notify(kWaitingIdentifier, 1);
}

void XQDNSManager::acceptDownloadedConfig(const std::string& text) {
  // Called with mDownloadMutex held by onReceiveDNSConfig and without it by downloadTask, so
  // nothing in here may lock that mutex. The cache receives the server's text as it came, not the
  // shuffled order.
  randomOffer();
  const bool cached = writeCacheFile(text);
  const int64_t current = now();
  const int64_t validBefore = current + kValidityMs;
  // Set even when the cache file could not be written: the configuration in memory is good for
  // this run, and only the next start has to download again.
  mDNSConfig.validBefore = validBefore;
  XQLog::info() << "current time: " << current;
  XQLog::info() << "valid time: " << validBefore;
  // The saved time goes with the cache file: a file the disk refused keeps the one saved with it.
  if (cached && mConfigManager) {
    mConfigManager->setConfig(KEY_DNS_TIME, XQTimeUtil::strTimestamp(validBefore), CONFIG_FILE);
    mConfigManager->saveConfigs(CONFIG_FILE);
  }
}

bool XQDNSManager::writeCacheFile(const std::string& text) {
  std::lock_guard<std::recursive_mutex> guard(g_mutex);
  if (!XQAtomicFile::write(mDnsFilePath, text, XQPathUtil::kPrivateFileMode)) {
    XQLog::error() << "cannot write " << DNS_FILE;
    return false;
  }
  return true;
}

void XQDNSManager::onReceiveDNSConfig(const std::string& config, int vid, int cid, const std::string& appId,
                                      const std::string& appKey) {
  XQLog::info() << "onReceiveDNSConfig\xEF\xBC\x8C length:" << config.size();
  // The identity is taken and saved before |config| is looked at, so an answer without a
  // configuration still updates it.
  mVid = vid;
  mCid = cid;
  const auto options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  if (options) {
    if (mConfigManager->appKey().empty() && !appKey.empty()) mConfigManager->adoptAppKey(appKey);
    if (!appId.empty()) adoptAppId(*mConfigManager, appId);
  }
  if (mConfigManager) {
    // Stores what the access point named, not what the options hold. At the next start
    // loadLocalAPConfig compares it with the options to see whether the file belongs to the same
    // application.
    mConfigManager->setConfig(KEY_AP_VID, vid, AP_CONFIG_FILE);
    mConfigManager->setConfig(KEY_AP_CID, cid, AP_CONFIG_FILE);
    mConfigManager->setConfig(KEY_AP_APPID, base64Encode(appId), AP_CONFIG_FILE);
    mConfigManager->setConfig(KEY_AP_APPKEY, appKey, AP_CONFIG_FILE);
    mConfigManager->saveConfigs(AP_CONFIG_FILE);
  }
  if (config.empty()) return;
  // Held to the end, so the HTTP download cannot adopt its answer between the test and the cache
  // write. Whichever source comes second is dropped.
  std::lock_guard<std::mutex> guard(mDownloadMutex);
  if (mConfigReceived) return;
  if (adoptConfig(config, false, true)->mErrorCode != XQError::EM_NO_ERROR) {
    XQLog::error() << "onReceiveDNSConfig parseDnsServer error";
    return;
  }
  mConfigReceived = true;
  acceptDownloadedConfig(config);
  mSemaphoreTracker->notify(kWaitingIdentifier, 0);
}

// The app id stands in only when there is no app key; with both set, or neither, the pair is
// "app_key" and the key, possibly empty. URLs need the key encoded, since a "#" in it would begin
// the fragment and cut off the rest of the query.
void XQDNSManager::applicationKey(std::string& key, std::string& value, bool encodeAppKey) {
  const std::string appKey = mConfigManager ? mConfigManager->appKey() : std::string();
  const std::string appId = mConfigManager ? mConfigManager->appId() : std::string();
  if (appKey.empty() && !appId.empty()) {
    key = APPID;
    value = appId;
    return;
  }
  key = KEY_APP_KEY;
  value = encodeAppKey ? url_encode(appKey) : appKey;
}

std::string XQDNSManager::buildUrl(bool backup) {
  std::string url;
  // The resolvers of an unauthenticated configuration are not asked: their answer would be taken
  // for an authenticated one.
  if (hasConfig() && !mFromTcpServer) {
    const auto options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    const bool httpsOnly = options && options->usingHttpsOnly;
    HostList& resolvers = mDNSConfig.hosts[HOST_RESOLVER];
    resolvers.runLocked([&] {
      const int count = static_cast<int>(resolvers.size());
      // Walks the ring of resolvers from the current one; |backup| starts one further. With three
      // resolvers and index 2, a backup tries 0 and then 1 and never 2 itself. A single resolver
      // has no backup, so the default address is used.
      for (int k = backup ? 1 : 0; k < count; ++k) {
        const int position = (mCurrentIndex[HOST_RESOLVER] + k) % count;
        Host host;
        // Locks the same list again inside runLocked, so that lock has to be recursive. A host
        // that getHost refuses stays empty and is passed over below.
        getHost(HOST_RESOLVER, host, position);
        if (httpsOnly && host.getProtocol() == "http") continue;
        // The choice is remembered, so the next URL starts from this resolver and a further backup
        // moves on from it.
        mCurrentIndex[HOST_RESOLVER] = position;
        if (host.address().empty()) continue;
        url = host.toUrl() + "/" + DEPLOYID + "/" + DNS_FILE;
        XQLog::info() << "buildUrl(): use resolver";
        return;
      }
    });
  }
  if (url.empty()) {
    ServerDefaults defaults;
    {
      std::lock_guard<std::mutex> guard(mSettingsMutex);
      defaults = mServerDefaults;
    }
    const auto options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    if (isCustomDns()) {
      XQLog::info() << "buildUrl(): use custom dns";
      // Goes out exactly as the host gave it, with no version, key or file version added.
      return options->dnsURL;
    }
    if (backup) {
      url = defaults.DNSIp;
      XQLog::info() << "buildUrl(): use default ip address";
    } else {
      url = options && options->usingHttpsOnly ? defaults.DNSUrl_HTTPS : defaults.DNSUrl;
      XQLog::info() << "buildUrl(): use default address";
    }
  }
  std::string key;
  std::string value;
  applicationKey(key, value, true);
  // Ends the URL with, for example, "?sdk_version=V&app_key=a%23b&file_version=F" for the key
  // "a#b". The file version is that of the configuration now held, and is empty before the first
  // one.
  url += std::string("?") + VERSION + "=" + (mConfigManager ? mConfigManager->sdkVersion() : PLEXO_VERSION) + "&" +
         key + "=" + value + "&" + DNS_VERSION + "=" + mDNSConfig.getFileVersion();
  XQLog::info() << "buildUrl(): " << url;
  return url;
}

std::string XQDNSManager::url_encode(const std::string& text) { return XQStringUtil::urlEncode(text); }

// One JSON text ended by a line break, with the key unencoded because it does not travel in a URL:
// {"cmd": "dns","payload" :{"app_key": "a#b","file_version" : "1","type" : "json"}}.
std::string XQDNSManager::buildReq() {
  std::string key;
  std::string value;
  applicationKey(key, value, false);
  return std::string(R"({"cmd": "dns","payload" :{")") + key + R"(": ")" + value + R"(","file_version" : ")" + "1" +
         R"(","type" : "json"}})" + "\r\n";
}

std::shared_ptr<XQError> XQDNSManager::DownloadDNSFile(const std::string& host, int port, std::string& answer) {
  Timeouts timeouts;
  {
    std::lock_guard<std::mutex> guard(mSettingsMutex);
    timeouts = mTimeouts;
  }
  auto error = makeError(XQError::EM_NO_ERROR);
  auto connection = std::make_unique<protocol::ConnectionTCPClient>(host, port);
  connection->setServer(host, port, false);
  connection->setLogInstance(mLogSink);
  const std::string request = buildReq();
  XQLog::info() << "buildReq: " << request;
  if (connection->connect(timeouts.tcpConnectSeconds, true) == 0) {
    // Only a failed connect is reported as an error here. A failed send, or a receive that brings
    // nothing, leaves |answer| empty, and parseBodyFromTCPDnsServer then refuses the empty text.
    if (connection->send(request, true)) {
      connection->sync_recv(answer, static_cast<int>(timeouts.tcpReceive.count()));
    }
  } else {
    error = makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  }
  connection->cleanup();
  return error;
}

// Unwraps the envelope {"cmd": "dns", "status": 200, "payload": {"type": "json", "body": "..."}},
// where the body is the configuration as a string. |answer| is input and output: it becomes the
// body on success and stays as it was otherwise.
std::shared_ptr<XQError> XQDNSManager::parseBodyFromTCPDnsServer(std::string& answer) {
  rapidjson::Document document;
  if (!XQJsonReader::parse(answer, document)) return makeError(XQError::SERVER_UNKNOWN_ERROR);
  const std::optional<std::string> command = XQJsonReader::stringMember(document, "cmd");
  // A text that is not an object has no members: its member end is no iterator to compare with.
  const rapidjson::Value* status = XQJsonReader::member(document, "status");
  const rapidjson::Value* payload = XQJsonReader::objectMember(document, "payload");
  const bool statusOk = status != nullptr && status->IsInt() && status->GetInt() == 200;
  const std::optional<std::string> type = payload ? XQJsonReader::stringMember(*payload, "type") : std::nullopt;
  const std::optional<std::string> body = payload ? XQJsonReader::stringMember(*payload, "body") : std::nullopt;
  // The command and the type only have to begin with "dns" and "json", so longer values pass. The
  // status has to be a JSON integer, unlike the numbers inside the configuration, which are
  // strings.
  if (!command || command->rfind("dns", 0) != 0 || !statusOk || !type || type->rfind("json", 0) != 0 || !body) {
    return makeError(XQError::FILE_INVALID);
  }
  answer = *body;
  XQLog::info() << "DNS List size: " << answer.size();
  return makeError(XQError::EM_NO_ERROR);
}

std::shared_ptr<XQError> XQDNSManager::getDnsListFromTCPServer(std::string& answer,
                                                                std::shared_ptr<XQRequestReport> report) {
  // Brings in the TCP resolvers of the cached configuration, even an expired one. The result is
  // ignored: without a usable file the lists stay as they are and the built-in address below
  // serves.
  LoadDNSConfig();
  XQLog::info() << "getDnsListFromTCPServer()";
  std::string address;
  int port = 0;
  {
    std::lock_guard<std::mutex> guard(mSettingsMutex);
    address = mServerDefaults.tcpAddresses[0];
    port = mServerDefaults.tcpPort;
  }
  Host host;
  // Asked without the check, because checkDNS could start a download and wait for it from inside
  // the running one.
  if (getCurrentHost(HOST_TCP_RESOLVER, host, false)->mErrorCode == XQError::EM_NO_ERROR) {
    address = host.address();
    port = host.port;
  }
  std::shared_ptr<XQError> error = makeError(XQError::EM_NO_ERROR);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    XQLog::info() << "getDnsListFromTCPServer(): addr: " << address;
    XQTimeTag timing;
    timing.startTime = XQTimeTag::now();
    std::string text;
    error = DownloadDNSFile(address, port, text);
    if (error->mErrorCode == XQError::EM_NO_ERROR) error = parseBodyFromTCPDnsServer(text);
    bool dropped = false;
    if (error->mErrorCode == XQError::EM_NO_ERROR) {
      // A plain-TCP answer never replaces an authenticated configuration of the same download.
      std::lock_guard<std::mutex> guard(mDownloadMutex);
      // An answer dropped here leaves no error and an empty |answer|; downloadTask notices the
      // received configuration itself and stops.
      dropped = mConfigReceived;
      if (!dropped) error = adoptConfig(text, false, false);
    }
    if (report) {
      timing.endTime = XQTimeTag::now();
      report->requestCollectPlexoEvent("Plexo_TCPServerDnsList", attempt, timing.elapsedMs(), error->mErrorCode,
                                       error->mDescription, address, port, std::string());
    }
    if (dropped) {
      XQLog::info() << "configuration already received, TCP answer dropped";
      break;
    }
    if (error->mErrorCode == XQError::EM_NO_ERROR) {
      answer = std::move(text);
      break;
    }
    // Moves on to the next resolver for the second attempt; when there is none, the same address
    // is tried again. Past the end of the list this asks for a refresh, which getDnsListFromServer
    // recognises as part of the running download.
    if (getNextAvailableHost(HOST_TCP_RESOLVER, host, false)->mErrorCode == XQError::EM_NO_ERROR) {
      address = host.address();
      port = host.port;
    }
  }
  return error;
}

// ---- Host choice ---------------------------------------------------------------------------------

std::shared_ptr<XQError> XQDNSManager::acceptHost(int type, const Host& found, Host& host) {
  // The last test for a host taken from the lists. |host| is written only when the host is
  // accepted, so on an error the caller's value is unchanged.
  XQLog::info() << "current host: domain: " << found.address() << " port: " << found.port;
  if (found.address().empty()) {
    XQLog::error() << "host in dnsconfig is invalid";
    return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  }
  if (type == HOST_REST && mFromTcpServer) return refuseUnauthenticatedRestHost();
  host = found;
  return makeError(XQError::EM_NO_ERROR);
}

std::shared_ptr<XQError> XQDNSManager::getHost(int type, Host& host, int position) {
  XQLog::info() << "XQDNSManager::getHost: type: " << type;
  if (isPrivateMode()) return getPrivateHost(type, host);
  if (servingConfig().servingType == 2) {
    XQLog::error() << "XQDNSManager::getCurrentHost: Serving is disabled";
    return makeError(XQError::SERVER_SERVING_DISABLED);
  }
  if (!hasConfig()) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  HostList* list = hostList(type);
  if (list == nullptr) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  if (type == HOST_KVT && list->empty()) {
    XQLog::info() << "getHost kvt not enabled";
    return makeError(XQError::SERVICE_NOT_ENABLED);
  }
  Host found;
  list->runLocked([&] {
    // A position outside the list, which can happen when a new configuration is shorter, leaves
    // |found| empty, and acceptHost turns that into an error.
    if (position >= 0 && static_cast<size_t>(position) < list->size()) found = (*list)[position];
  });
  return acceptHost(type, found, host);
}

std::shared_ptr<XQError> XQDNSManager::getCurrentHost(int type, Host& host, bool check) {
  XQLog::info() << "XQDNSManager::getCurrentHost: type: " << type;
  const auto options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  if (!options || !options->privateConfigs) {
    XQLog::error() << "XQDNSManager::getCurrentHost: has parameters are null";
    return makeError(XQError::GENERAL_ERROR);
  }
  if (isPrivateMode()) return getPrivateHost(type, host);
  if (check) checkDNS();
  // Tested before the type is used as an index on the next line.
  if (hostList(type) == nullptr) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  return getHost(type, host, mCurrentIndex[type]);
}

std::shared_ptr<XQError> XQDNSManager::getNextAvailableHost(int type, Host& host, bool check) {
  XQLog::info() << "XQDNSManager::getNextAvailableHost: type: " << type;
  if (isPrivateMode()) return getPrivateHost(type, host);
  if (check) checkDNS();
  if (!hasConfig()) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  HostList* list = hostList(type);
  if (list == nullptr) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  if (type == HOST_KVT && list->empty()) {
    XQLog::info() << "getNextAvailableHost kvt not enabled";
    return makeError(XQError::SERVICE_NOT_ENABLED);
  }
  // Goes through the list in order. With three hosts, index 1 moves to 2; from 2 it returns to 0
  // and a new configuration is downloaded, since all candidates have had their turn. This happens
  // even when |check| is false.
  int position = mCurrentIndex[type] + 1;
  if (position >= static_cast<int>(list->size())) {
    position = 0;
    // Reset before the download, so the walk begins anew even if no configuration arrives in time.
    mCurrentIndex[type] = 0;
    XQLog::info() << "tried all candidates, download again";
    getDnsListFromServer(nullptr);
  } else {
    mCurrentIndex[type] = position;
  }
  // Read again, because a download that succeeded has shuffled the lists and set the indexes
  // itself.
  position = mCurrentIndex[type];
  XQLog::info() << "XQDNSManager::getNextAvailableHost: new index: " << position;
  return getHost(type, host, position);
}

std::shared_ptr<XQError> XQDNSManager::getHostWithPriority(int priority, int type, Host& host, bool check) {
  XQLog::info() << "XQDNSManager::getHostWithPriority, priority: " << priority << " : type: " << type;
  const auto options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  if (!options || !options->privateConfigs) {
    XQLog::error() << "XQDNSManager::getCurrentHost: has parameters are null";
    return makeError(XQError::GENERAL_ERROR);
  }
  if (isPrivateMode()) return getPrivateHost(type, host);
  if (check) checkDNS();
  if (servingConfig().servingType == 2) {
    XQLog::error() << "XQDNSManager::getCurrentHost: Serving is disabled";
    return makeError(XQError::SERVER_SERVING_DISABLED);
  }
  if (!hasConfig()) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  HostList* list = hostList(type);
  if (list == nullptr) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  if (type < kBucketTypeCount) {
    Buckets& buckets = mDNSConfig.buckets[type];
    std::optional<Host> first;
    buckets.runLocked([&] {
      const auto bucket = buckets.find(priority);
      // Takes the first host of the bucket and leaves the current index alone. The buckets are
      // shuffled by randomOffer, so among hosts of equal priority the choice is random per
      // configuration but stable until the next one.
      if (bucket != buckets.end() && !bucket->second.empty()) first = bucket->second.copy().front();
    });
    if (first) return acceptHost(type, *first, host);
    XQLog::info() << kNoPriorityHostLogs[type];
  } else if (list->empty()) {
    XQLog::info() << "getHostWithPriority kvt not enabled";
    return makeError(XQError::SERVICE_NOT_ENABLED);
  }
  // Without a host of this priority, the main channel keeps the current host and a backup takes
  // another. With three hosts, index 0 and priority 2, the result is the host at index 1. A list
  // of one has no other host to offer, so its only one is used.
  if (priority == 1 || list->size() == 1) return getCurrentHost(type, host, check);
  return getNextAvailableHost(type, host, check);
}

// Replaces whatever error getPrivateHost gives by GENERAL_ERROR and logs the caller's own text;
// |host| changes only on success.
std::shared_ptr<XQError> XQDNSManager::privateRestHost(Host& host, const char* failureLog) {
  Host fresh;
  auto error = getPrivateHost(HOST_REST, fresh);
  if (error->mErrorCode == XQError::EM_NO_ERROR) {
    host = fresh;
    return error;
  }
  XQLog::error() << failureLog;
  return makeError(XQError::GENERAL_ERROR);
}

std::shared_ptr<XQError> XQDNSManager::refuseUnauthenticatedRestHost() {
  // Every REST request carries the user's token (or, for the token itself, the password): a
  // configuration that anyone on the path could have answered names no REST host, https or not.
  XQLog::error() << "REST host of an unauthenticated configuration refused";
  return makeError(XQError::SERVER_GET_DNSLIST_FAILED, kUnauthenticatedConfigText);
}

std::shared_ptr<XQError> XQDNSManager::getHttpsRestHost(Host& host, bool next, bool check) {
  if (isPrivateMode()) return privateRestHost(host, "XQDNSManager::getHttpsRestHost error");
  if (check) checkDNS();
  if (!hasConfig()) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  if (mFromTcpServer) return refuseUnauthenticatedRestHost();
  HostList& list = mDNSConfig.hosts[HOST_REST];
  list.runLocked([&] {
    const int count = static_cast<int>(list.size());
    const int position = mCurrentIndex[HOST_REST];
    // Starts at the current host, or one further with |next|, and goes round once. With hosts
    // http, https, http and index 1, a call without |next| finds index 1, while one with |next|
    // looks at 2 and 0 and finds none.
    for (int k = next ? 1 : 0; k < count && position < count; ++k) {
      const int index = (position + k) % count;
      if (XQStringUtil::lowercaseString(list[index].getProtocol()) == "https") {
        host = list[index];
        mCurrentIndex[HOST_REST] = index;
        return;
      }
    }
  });
  // Also returned when no https host was found; |host| then keeps what the caller passed in. A
  // caller should therefore pass an empty host and look at its address.
  return makeError(XQError::EM_NO_ERROR);
}

std::shared_ptr<XQError> XQDNSManager::getHttpsHostWithPriority(Host& host, int priority, bool check) {
  if (isPrivateMode()) return privateRestHost(host, "XQDNSManager::getHttpsHostWithPriority error");
  if (check) checkDNS();
  if (!hasConfig()) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  if (mFromTcpServer) return refuseUnauthenticatedRestHost();
  std::optional<std::vector<Host>> bucket;
  Buckets& buckets = mDNSConfig.buckets[HOST_REST];
  buckets.runLocked([&] {
    const auto found = buckets.find(priority);
    // The bucket is copied, so the search below runs without the lock and is not disturbed by a
    // new configuration.
    if (found != buckets.end() && !found->second.empty()) bucket = found->second.copy();
  });
  if (bucket) {
    const int count = static_cast<int>(bucket->size());
    const int position = mCurrentIndex[HOST_REST];
    for (int k = 0; k < count && position < count; ++k) {
      const int index = (position + k) % count;
      if (XQStringUtil::lowercaseString((*bucket)[index].getProtocol()) == "https") {
        host = (*bucket)[index];
        mCurrentIndex[HOST_REST] = index;
        break;
      }
    }
    return makeError(XQError::EM_NO_ERROR);
  }
  XQLog::error() << "no https host with priority, using next host";
  if (priority == 1 || mDNSConfig.hosts[HOST_REST].size() == 1) return getCurrentHost(HOST_REST, host, check);
  return getNextAvailableHost(HOST_REST, host, check);
}

std::shared_ptr<XQError> XQDNSManager::getPrivateHost(int type, Host& host) {
  // The host may give new servers while the client runs: they are copied under the
  // configuration manager's lock.
  bool given = false;
  Host chosen;  // built afresh: a host the caller passed in never stands in for a missing value
  // Only copied under the configuration manager's lock; the parsing of the text waits until that
  // lock is free.
  std::string server;
  if (mConfigManager) {
    mConfigManager->readChatConfigs([&](const XQChatConfigs& options) {
      const XQChatPrivateConfigs* privateConfigs = options.privateConfigs.get();
      if (!privateConfigs) return;
      given = true;
      // Only IM, resolver and REST servers can be set privately. Any other type leaves |chosen|
      // empty and ends in SERVER_GET_DNSLIST_FAILED.
      if (type == HOST_IM) {
        chosen.ip = privateConfigs->chatServer;
        chosen.port = privateConfigs->chatPort;
        chosen.tls = privateConfigs->enableTLSConnection;
      } else if (type == HOST_RESOLVER) {
        chosen.ip = privateConfigs->dnsServer;
      } else if (type == HOST_REST) {
        server = privateConfigs->restServer;
      }
    });
  }
  if (!given) return makeError(XQError::GENERAL_ERROR);
  if (type == HOST_REST) {
    std::lock_guard<std::mutex> guard(mPrivateRestMutex);
    if (mPrivateRestHost.ip.empty() || mPrivateRestHost.toUrl().find(server) == std::string::npos) {
      Host rebuilt;
      std::string rest = server;
      if (rest.rfind("http", 0) == 0) {
        if (rest.find("https://") != std::string::npos) {
          rebuilt.protocol = "https";
          rest.erase(0, 8);
        } else if (rest.find("http://") != std::string::npos) {
          rebuilt.protocol = "http";
          rest.erase(0, 7);
        }
      }
      if (rest.find(':') != std::string::npos) {
        std::vector<std::string> parts;
        XQStringUtil::split(rest, ":", parts);
        // A text with more than one ":" is not split any further; the ip stays empty and the call
        // ends in an error.
        if (parts.size() == 2) {
          rebuilt.ip = parts[0];
          rebuilt.port = XQStringUtil::convertFromString<int>(parts[1]);
        }
      } else {
        rebuilt.ip = rest;
      }
      mPrivateRestHost = rebuilt;
    }
    chosen.ip = mPrivateRestHost.ip;
    chosen.protocol = mPrivateRestHost.protocol;
    chosen.port = mPrivateRestHost.port;
  }
  if (chosen.address().empty()) return makeError(XQError::SERVER_GET_DNSLIST_FAILED);
  host = chosen;
  return makeError(XQError::EM_NO_ERROR);
}

void XQDNSManager::clearDnsConfig() {
  XQLog::info() << "clearDnsConfig()";
  // Drops the validity, not the lists: the next checkDNS finds "-1" as saved time and downloads.
  // The "-1" is only set in the store here and reaches the file with the next saveConfigs.
  mDNSConfig.validBefore = -1;
  if (mConfigManager) mConfigManager->setConfig(KEY_DNS_TIME, std::string("-1"), CONFIG_FILE);
  for (auto& index : mCurrentIndex) index = 0;
  setServingConfig(XQServingConfig());
  std::lock_guard<std::recursive_mutex> guard(mHeartbeatMutex);
  mHeartbeatConfig = resetHeartbeat();
}

void XQDNSManager::randomOffer() {
  XQLog::info() << "ranomOffer";
  // The indexes speak of positions in the old order, so they go back to 0 together with the
  // shuffle.
  for (auto& index : mCurrentIndex) index = 0;
  for (HostList& list : mDNSConfig.hosts) randomServers(list);
  for (Buckets& buckets : mDNSConfig.buckets) {
    // The buckets hold their own copies of the hosts and are shuffled apart from the lists, so a
    // host's place in its bucket says nothing about its place in the list.
    buckets.runLocked([&] {
      for (auto& [priority, bucket] : buckets) randomServers(bucket);
    });
  }
}

void XQDNSManager::randomServers(HostList& hosts) {
  hosts.runLocked([&] {
    std::vector<Host> working = hosts.copy();
    hosts.clear();
    for (int count = static_cast<int>(working.size()); count >= 1; --count) {
      // Draws without putting back, so each host appears exactly once; getRandom has to give a
      // number from 0 to count - 1. From a, b, c the draws 1, 1, 0 give b, c, a.
      const int index = XQUtil::getRandom(count);
      hosts.push_back(working[index]);
      working.erase(working.begin() + index);
    }
  });
}

// ---- Access-point address file -------------------------------------------------------------------

void XQDNSManager::getIpList(bool tls, std::vector<std::string>& ips, std::string& domain, bool resolved) {
  if (!mConfigManager) return;
  const ApListKeys keys = apListKeys(tls, resolved);
  long long stamp = -1;
  mConfigManager->getConfig(keys.timestamp, stamp, AP_CONFIG_FILE);
  // Only resolved lists grow old. Without a stored time the stamp is -1, which makes the list
  // count as expired. |ips| and |domain| are then left as the caller passed them.
  if (resolved && now() - stamp >= kApListValidityMs) return;
  std::vector<std::string> stored;
  mConfigManager->getConfig(keys.list, stored, AP_CONFIG_FILE);
  ips.clear();
  for (const std::string& entry : stored) {
    // An entry that is not Base64 is skipped, and the rest of the list is still used.
    if (std::optional<std::string> address = base64Decode(entry)) ips.push_back(std::move(*address));
  }
  if (resolved) mConfigManager->getConfig(keys.domain, domain, AP_CONFIG_FILE);
}

void XQDNSManager::setIpList(bool tls, const std::vector<std::string>& ips, const std::string& domain,
                             bool resolved) {
  if (!mConfigManager) return;
  const ApListKeys keys = apListKeys(tls, resolved);
  std::vector<std::string> encoded;
  for (const std::string& address : ips) {
    // Empty addresses are not stored. The new list replaces the old one as a whole, so an empty
    // |ips| clears it.
    if (!address.empty()) encoded.push_back(base64Encode(address));
  }
  mConfigManager->setConfig(keys.list, encoded, AP_CONFIG_FILE);
  if (resolved) mConfigManager->setConfig(keys.domain, domain, AP_CONFIG_FILE);
  // Stamped for plain lists as well, though getIpList tests the age of resolved ones only.
  mConfigManager->setConfig(keys.timestamp, static_cast<long long>(now()), AP_CONFIG_FILE);
  mConfigManager->saveConfigs(AP_CONFIG_FILE);
}

void XQDNSManager::loadLocalAPConfig() {
  // In private mode the hosts come from the options, so neither the stored identity nor the access
  // point is needed.
  if (!mConfigManager || isPrivateMode()) return;
  mConfigManager->loadConfigFile(AP_CONFIG_FILE);
  std::string storedAppKey;
  mConfigManager->getConfig(KEY_AP_APPKEY, storedAppKey, AP_CONFIG_FILE);
  std::string encodedAppId;
  std::string storedAppId;
  if (mConfigManager->getConfig(KEY_AP_APPID, encodedAppId, AP_CONFIG_FILE)) {
    const std::optional<std::string> decoded = base64Decode(encodedAppId);
    // A decoded id of 30 characters is ignored and one of 40 is cut to its first 32, so
    // |storedAppId| is either empty or exactly 32 long.
    if (decoded && decoded->size() >= kStoredAppIdLength) storedAppId = decoded->substr(0, kStoredAppIdLength);
  }
  const auto options = mConfigManager->getChatConfigs();
  if (!options) return;
  const std::string appKey = mConfigManager->appKey();
  const std::string appId = mConfigManager->appId();
  // Only values the options really hold are compared. Key "a#b" in the options with nothing stored
  // is a mismatch and asks the access point; empty options match any file and take over its
  // identity below.
  if ((!appKey.empty() && appKey != storedAppKey) || (!appId.empty() && appId != storedAppId)) {
    // The stored identity belongs to another application, or there is none yet.
    if (mApClientManager) mApClientManager->sendConfRequest();
    return;
  }
  if (!storedAppKey.empty() && appKey.empty()) mConfigManager->adoptAppKey(storedAppKey);
  // Needs no test of the options' id, as adoptAppId leaves one that is set alone.
  if (!storedAppId.empty()) adoptAppId(*mConfigManager, storedAppId);
  int vid = 0;
  int cid = 0;
  mConfigManager->getConfig(KEY_AP_VID, vid, AP_CONFIG_FILE);
  mConfigManager->getConfig(KEY_AP_CID, cid, AP_CONFIG_FILE);
  mVid = vid;
  mCid = cid;
  // Hands the stored identity to the client manager, so no new request is sent from here; |vid|
  // and |cid| are 0 when the file has none.
  if (mApClientManager) mApClientManager->set(storedAppKey, storedAppId, vid, cid);
}

}  // namespace tenvik
