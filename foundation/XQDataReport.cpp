/*
 * Decides which request reports go to the monitoring service, completes them and passes them on.
 * setConfigManage comes first, as it supplies the configuration, the service and the path of the
 * local record. getLocalConfig then applies a recorded strategy that is still fresh, or samples
 * everything while getConfigInfoWithVersion fetches a new one; setConfigContent puts a strategy
 * into force and setLocalConfig records it. eventStateInterceptor answers from the switch, the
 * account's sampling and a random draw, while reportOperation checks only the switch and the event
 * rate. Threads share the state under mMutex; mFileMutex guards the record's file.
 */
#include "foundation/XQDataReport.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQAtomicFile.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQPathUtil.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimeUtil.h"
#include "foundation/XQUtil.h"

namespace tenvik {

namespace {

// Two layouts use these keys. A server reply may wrap the strategy as JSON text under "data"; the
// local record holds "samplingTime", "samplingInterval", "continuousSamplingDuration" and the
// strategy as text under "strategyConfig".
constexpr char KEY_DATA[] = "data";
constexpr char KEY_ENABLE_SERVER[] = "enableServer";
constexpr char KEY_SAMPLING_RATE_UID[] = "samplingRateOfUid";
constexpr char KEY_CONTINUOUS_SAMPLING_DURATION[] = "continuousSamplingDuration";
constexpr char KEY_SAMPLING_RATE_STATISTIC_EVENT[] = "samplingRateOfStatisticEvent";
constexpr char KEY_SAMPLING_RATE_EXCEPTIONAL_EVENT[] = "samplingRateOfExceptionalEvent";
constexpr char KEY_SAMPLINGTIME[] = "samplingTime";
constexpr char KEY_SAMPLINGINTERVAL[] = "samplingInterval";
constexpr char KEY_STRATRGYCONFIG[] = "strategyConfig";
constexpr char LOCAL_CONFIG_FILE[] = "reportConfig.json";

// Account rates count in ten-thousandths: 2500 samples a quarter of the hash remainders.
constexpr int kUidSamplingScale = 10000;
// A strategy gives event rates as fractions, and they are kept multiplied by this: 0.25 becomes
// 2.5, compared with a draw spread over 0 to 10.
constexpr double kEventSamplingScale = 10.0;
constexpr int kDefaultSamplingInterval = 86400;  // one day, in seconds
// Counts all tries, the first included.
constexpr int kFetchAttempts = 2;

// Strategy texts come from a server and a file: a text that does not parse, or a member of
// another type than expected, counts as absent.
rapidjson::Document parseObject(const std::string& text) {
  rapidjson::Document document;
  // An array or a bare number is valid JSON but also becomes null here, so one IsObject() test is
  // enough for callers.
  if (!XQJsonReader::parse(text, document) || !document.IsObject()) document.SetNull();
  return document;
}

// Takes integers only: 5.0 and "5" both count as absent, so the caller's fallback applies.
std::optional<int64_t> intMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = XQJsonReader::member(object, name);
  if (value == nullptr || !value->IsInt64()) return std::nullopt;
  return value->GetInt64();
}

// Accepts integers as well as fractions, so a rate of 1 works like 1.0.
std::optional<double> numberMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = XQJsonReader::member(object, name);
  if (value == nullptr || !value->IsNumber()) return std::nullopt;
  return value->GetDouble();
}

// The numbers 0 and 1 are not booleans here. For "enableServer" that matters, because
// setConfigContent switches reporting off when the member is absent.
std::optional<bool> boolMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = XQJsonReader::member(object, name);
  if (value == nullptr || !value->IsBool()) return std::nullopt;
  return value->GetBool();
}

// A null value gives the text "null" and not an empty one, which setLocalConfig meets when it has
// no strategy.
std::string compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

XQDataReport* XQDataReport::get_instance() {
  static XQDataReport* instance = new XQDataReport();  // lives until the process exits
  return instance;
}

// Time and randomness come through stored callables, so drawAgainst works with whatever source
// mRandom holds.
XQDataReport::XQDataReport()
    : mClock([] { return XQTimeUtil::intTimestamp(); }), mRandom([](int n) { return XQUtil::getRandom(n); }) {}

XQDataReport::~XQDataReport() = default;

// A null manager changes nothing. Otherwise the switch goes back on and a forced rate is lifted,
// but the sampling rates stay as they were. The manager is held weakly, so someone else has to
// keep it alive, while the report service is shared.
void XQDataReport::setConfigManage(std::shared_ptr<XQReportConfigInterface> configManager,
                                   std::shared_ptr<IXQReportService> reportService) {
  XQLog::debug() << "setConfigManage() configmanager is nullptr : " << (configManager ? 0 : 1);
  if (!configManager) {
    XQLog::error() << "configmanager is nullptr";
    return;
  }
  // The manager is asked before the lock is taken, so its code does not run while other threads
  // wait for mMutex.
  const XQReportConfigInterface::ChatConfigs options = configManager->reportChatConfigs();
  const std::string workPath = configManager->workPath();
  const std::string sdkVersion = configManager->sdkVersion();
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mConfigManager = configManager;
  mReportService = std::move(reportService);
  mEnableServer = true;
  mNeedFetchConfig = false;
  mForcedSamplingRate = 0;
  // Without a work folder the record stays in memory rather than at the file-system root.
  mLocalConfigPath = workPath.empty() ? std::string() : workPath + "/" + LOCAL_CONFIG_FILE;
  mSysProperty.appkey = options.appKey;
  mSysProperty.sdkVersion = sdkVersion;
  mSysProperty.sdkProduct = 1;
  mSysProperty.os = OsMapping(options.osType);
  mSysProperty.osVersion = options.osVersion;
  mSysProperty.deviceId = options.installId;
  // Stamped at set-up; reportSdkSession sends this value without refreshing it.
  mSysProperty.lts = nowMs();
  mSysProperty.did = options.deviceId;
  mSysProperty.sdkServiceId = options.serviceId;
}

// Sends a copy taken under the lock, with the lock released, so a slow service does not hold up
// threads that need mMutex.
void XQDataReport::reportSdkSession() {
  XQLog::debug() << "reportSdkSession()";
  std::shared_ptr<IXQReportService> service;
  XQDataReportInterface::XQSysProperty property;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    service = mReportService;
    property = mSysProperty;
  }
  if (service) service->sendReportItem(property);
}

// An empty id is ignored and the previous account stays in force. A new id is sampled at once,
// since the decision depends on its hash.
void XQDataReport::setUid(const std::string& uid) {
  if (uid.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mUid = uid;
  accountSamplingLocked();
}

void XQDataReport::setNetworkType(short type) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mSysProperty.net = type;
}

// Type 5 has no case and gives -1, as does every other number not listed.
int XQDataReport::OsMapping(int type) const {
  switch (type) {
    case 0: return 2;
    case 1: return 1;
    case 2: return 6;
    case 3: return 8;
    case 4: return 5;
    case 6: return 10;
    default: return -1;
  }
}

// Fills in the sub-requests in place, so the caller's operation is changed. No sampling takes
// place here; that question belongs to eventStateInterceptor.
void XQDataReport::reportOperation(XQRequestReport::Operation& operation) {
  XQLog::debug() << "reportOperation()";
  std::shared_ptr<XQReportConfigInterface> config;
  std::shared_ptr<IXQReportService> service;
  std::string uid;
  XQDataReportInterface::XQSysProperty property;
  {
    // Counting and switching off happen in one step, so no report slips past the switch when
    // many threads close operations at once; the twentieth of a fast run is still passed on.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mEnableServer) {
      XQLog::error() << "report stop, mEnableServer : " << 0;
      return;
    }
    const int64_t now = nowMs();
    // The window starts with the first event after a reset, not at fixed times.
    if (mEventCount == 0) mWindowStartTime = now;
    ++mEventCount;
    // The rate is looked at only on the twentieth event and its multiples. If those twenty took
    // longer than kRateWindow, counting starts afresh with the next event; otherwise reporting
    // goes off and stays off until something sets mEnableServer again.
    if (mEventCount % kRateLimitCount == 0) {
      if (now - mWindowStartTime > kRateWindow.count()) {
        mEventCount = 0;
      } else {
        XQLog::error() << "event rate too fast, integration sdk error !";
        mEnableServer = false;
      }
    }
    // Null once the manager is gone. The operation is then still sent, but its sub-requests keep
    // their old appkey and accessChannel.
    config = mConfigManager.lock();
    service = mReportService;
    uid = mUid;
    property = mSysProperty;
  }
  std::string appKey;
  if (config) appKey = config->reportChatConfigs().appKey;
  for (auto& event : operation.subRequests) {
    event.sdkServiceId = property.sdkServiceId;
    event.uid = uid;
    event.net = property.net;
    event.sdkProduct = 1;
    std::optional<std::string> channel;
    // accessChannel is both input and output: its old content is looked up and the result replaces
    // it. A second pass over the same operation would look up the result instead.
    if (config) channel = config->getUrlChannel(event.accessChannel);
    if (channel) {
      event.appkey = appKey;
      event.accessChannel = *channel;
    } else {
      XQLog::error() << "mConfigManager or mConfigManager->getDnsManager() is nullptr";
    }
  }
  if (service) service->sendReportItem(operation);
}

// Switching on also forces full sampling; switching off clears only the flag and leaves the rates.
// The outcome is merged into the last known record, so that a later getLocalConfig finds it.
void XQDataReport::setEnableServer(bool enable) {
  XQLog::debug() << "setEnableServer() enableServer : " << (enable ? 1 : 0);
  StrategyConfig config;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mEnableServer = enable;
    if (enable) {
      mAccountSampled = true;
      // While this is not zero, setConfigContent still obeys a strategy's switch but leaves the
      // rates alone. setConfigManage sets it back to zero.
      mForcedSamplingRate = kUidSamplingScale;
      // Raising the rates above their scale lets every draw pass; a second start adds nothing.
      if (mSamplingRateOfUid <= kUidSamplingScale) {
        // For example, an account rate of 2500 becomes 12500, above any remainder of 0 to 9999,
        // and an event rate of 2.5 becomes 10002.5, above any draw up to 10.
        mSamplingRateOfUid += kUidSamplingScale;
        mSamplingRateOfStatisticEvent += kUidSamplingScale;
        mSamplingRateOfExceptionalEvent += kUidSamplingScale;
      }
    }
    // With no record loaded or stored yet there is nothing to merge into, and the change stays in
    // memory.
    if (mLocalConfig.empty()) return;

    rapidjson::Document local = parseObject(mLocalConfig);
    if (auto interval = intMember(local, KEY_SAMPLINGINTERVAL)) {
      // The extra duration is folded into the interval: 86400 and 3600 give 90000. For a strategy
      // without "data", setLocalConfig then records a duration of 0, so the next call does not add
      // it again.
      config.samplingInterval = static_cast<int32_t>(
          *interval + intMember(local, KEY_CONTINUOUS_SAMPLING_DURATION).value_or(0));
    }
    config.samplingTime = intMember(local, KEY_SAMPLINGTIME).value_or(0);
    rapidjson::Document strategy;
    const std::string strategyText = XQJsonReader::stringMember(local, KEY_STRATRGYCONFIG).value_or("");
    if (!strategyText.empty()) strategy = parseObject(strategyText);
    if (strategy.IsObject()) {
      // The cast is valid because the document is a local, non-const object. Only members already
      // present are changed; a missing one is not added.
      if (auto* value = const_cast<rapidjson::Value*>(XQJsonReader::member(strategy, KEY_ENABLE_SERVER))) {
        value->SetBool(mEnableServer);
      }
      if (auto* value = const_cast<rapidjson::Value*>(XQJsonReader::member(strategy, KEY_SAMPLING_RATE_UID))) {
        value->SetInt(mSamplingRateOfUid);
      }
      if (auto* value =
              const_cast<rapidjson::Value*>(XQJsonReader::member(strategy, KEY_SAMPLING_RATE_STATISTIC_EVENT))) {
        value->SetDouble(mSamplingRateOfStatisticEvent);
      }
      if (auto* value =
              const_cast<rapidjson::Value*>(XQJsonReader::member(strategy, KEY_SAMPLING_RATE_EXCEPTIONAL_EVENT))) {
        value->SetDouble(mSamplingRateOfExceptionalEvent);
      }
      config.strategyConfig = compact(strategy);
    } else {
      config.strategyConfig = compact(local);
    }
  }
  XQLog::debug() << "setEnableServer() resetLocalConfig  samplingTime : " << config.samplingTime
                 << " samplingInterval : " << config.samplingInterval << " strategyConfig : " << config.strategyConfig;
  // Called after the block above has released mMutex, so the file is not written under that lock.
  setLocalConfig(std::move(config));
}

void XQDataReport::accountSampling() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  accountSamplingLocked();
}

// The caller must hold mMutex. The same id keeps its result during a run as long as the rate stays
// the same: at rate 2500, remainder 2499 is sampled and 2500 is not.
void XQDataReport::accountSamplingLocked() {
  // std::hash promises equal results only within one run of the program, so the value must not be
  // stored or compared between devices.
  const uint64_t hash = std::hash<std::string>{}(mUid);
  // The rate is read as an unsigned number: a negative one samples every account.
  mAccountSampled = hash % kUidSamplingScale < static_cast<uint64_t>(static_cast<uint32_t>(mSamplingRateOfUid));
}

// Scales the draw to 0 to 10 and passes it if the rate is at least as high. At rate 2.5, a draw of
// 500000000 gives about 2.33 and passes; 1000000000 gives about 4.66 and fails. The caller must
// hold mMutex.
bool XQDataReport::drawAgainst(double rate) {
  const int draw = mRandom(2147483647);
  return rate >= draw / 2147483647.0 * kEventSamplingScale;
}

// Each call makes a new draw, so asking twice about one event can give two answers.
bool XQDataReport::statictisEventSampling() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  return drawAgainst(mSamplingRateOfStatisticEvent);
}

bool XQDataReport::exceptionalEventSampling() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  return drawAgainst(mSamplingRateOfExceptionalEvent);
}

// The switch and the account are tested first, so an event they rule out uses no draw. The
// sampling methods lock mMutex again, which works only because it is recursive.
bool XQDataReport::eventStateInterceptor(bool exceptional) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (!mEnableServer || !mAccountSampled) return false;
  if (exceptional) {
    if (!exceptionalEventSampling()) return false;
    statictisEventSampling();  // drawn as well, but the exceptional draw decides
    return true;
  }
  return statictisEventSampling();
}

// Returns the cached base if there is one and otherwise asks the manager with the lock released.
// An empty answer is returned but not cached, so the next call asks again.
std::string XQDataReport::getBaseServerUrl() {
  XQLog::debug() << "getBaseServerUrl()";
  std::shared_ptr<XQReportConfigInterface> config;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mBaseServiceUrl.empty()) return mBaseServiceUrl + "/api/v1";
    config = mConfigManager.lock();
  }
  if (!config) {
    XQLog::error() << "configmanager is nullptr";
    return "";
  }
  const std::string base = config->monitorBaseUrl();
  if (base.empty()) {
    XQLog::error() << "getBaseServerUrl() , monitorBaseUrl : ";
    return "";
  }
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mBaseServiceUrl = base;
  return base + "/api/v1";
}

// Only the app key is encoded. The suffix is appended as it stands, so it has to begin with "&"
// and be fit for a URL already. An empty result means that no base is known.
std::string XQDataReport::getServiceUrl(const std::string& suffix) {
  const std::string base = getBaseServerUrl();
  if (base.empty()) return "";
  std::string appKey;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const std::shared_ptr<XQReportConfigInterface> config = mConfigManager.lock();
    appKey = config ? config->reportChatConfigs().appKey : mSysProperty.appkey;
  }
  return base + "/sdk/config?appkey=" + XQStringUtil::urlEncode(appKey) + suffix;
}

// Has to come before fetchConfigInfo, which without a queue refreshes the base address and then
// stops.
void XQDataReport::setTaskQueue(std::shared_ptr<XQTaskQueue> taskQueue) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mTaskQueue = std::move(taskQueue);
}

// Replaces the cached base address in every case where a manager exists, even with an empty one,
// and leaves the fetch to the queue.
void XQDataReport::fetchConfigInfo() {
  XQLog::debug() << "fetchConfigInfo()";
  std::shared_ptr<XQReportConfigInterface> config;
  std::shared_ptr<XQTaskQueue> queue;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    config = mConfigManager.lock();
    queue = mTaskQueue;
  }
  if (!config) {
    XQLog::error() << "configmanager is nullptr";
    return;
  }
  const std::string base = config->monitorBaseUrl();
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mBaseServiceUrl = base;
  }
  XQLog::debug() << "update baseServiceUrl: " << base;
  if (!queue) {
    XQLog::error() << "fetchConfigInfo() has no task queue";
    return;
  }
  // The task holds a bare this, so the object must outlive it, as the one from get_instance does.
  // The need for a fetch is tested when the task runs, because another fetch may have succeeded in
  // the meantime.
  queue->tryAddTask([this] {
    std::string version;
    {
      std::lock_guard<std::recursive_mutex> lock(mMutex);
      if (!mNeedFetchConfig) return;
      version = mSysProperty.sdkVersion;
    }
    XQLog::debug() << "update configInfo";
    getConfigInfoWithVersion(version, StrategyConfig{});
  });
}

// Uses the recorded strategy while it is fresh and otherwise fetches on the calling thread, which
// waits for the request. A missing file, unreadable text or empty strategy also leads to the
// fetch.
void XQDataReport::getLocalConfig() {
  XQLog::debug() << "getLocalConfig()";
  StrategyConfig config;
  config.samplingInterval = kDefaultSamplingInterval;
  std::string path;
  std::shared_ptr<XQReportConfigInterface> manager;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    path = mLocalConfigPath;
    manager = mConfigManager.lock();
  }
  if (!path.empty() && XQPathUtil::isFileExist(path)) {
    std::string text;
    {
      // Keeps the read apart from a write in setLocalConfig. The lock ends before mMutex is taken
      // below, so the two are not nested here.
      std::lock_guard<std::recursive_mutex> fileLock(mFileMutex);
      std::ifstream in(path, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      text = XQStringUtil::trimWhiteSpace(content.str());
    }
    if (!text.empty()) {
      rapidjson::Document local = parseObject(text);
      std::lock_guard<std::recursive_mutex> lock(mMutex);
      mLocalConfig = text;
      config.samplingTime = intMember(local, KEY_SAMPLINGTIME).value_or(config.samplingTime);
      config.samplingInterval =
          static_cast<int32_t>(intMember(local, KEY_SAMPLINGINTERVAL).value_or(config.samplingInterval));
      config.strategyConfig = XQJsonReader::stringMember(local, KEY_STRATRGYCONFIG).value_or("");
    }
  } else {
    XQLog::debug() << "no exist localconfigpath: " << path;
  }

  const int64_t nowSeconds = nowMs() / 1000;
  // Both sides are in seconds. A record from 1000000 with an interval of 86400 is used up to
  // 1086399 and fetched anew from 1086400.
  if (nowSeconds - config.samplingTime < config.samplingInterval && !config.strategyConfig.empty()) {
    setConfigContent(config.strategyConfig);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Must be set before the call below, since getConfigInfoWithVersion returns at once without
    // it.
    mNeedFetchConfig = true;
    XQLog::debug() << "set temporary sampling rate";
    // Everything is sampled until the fetch answers.
    mEnableServer = true;
    mSamplingRateOfUid = kUidSamplingScale;
    mSamplingRateOfStatisticEvent = kEventSamplingScale;
    mSamplingRateOfExceptionalEvent = kEventSamplingScale;
    mAccountSampled = true;
  }
  getConfigInfoWithVersion(manager ? manager->sdkVersion() : std::string(), std::move(config));
}

// Accepts a bare strategy or a whole server reply, and takes the interval and duration from the
// strategy only when it came wrapped in "data". If "data" is there but is empty or no string, the
// old record stays.
void XQDataReport::setLocalConfig(StrategyConfig config) {
  XQLog::debug() << "setLocalConfig() configcontent : " << config.strategyConfig;
  int64_t interval = config.samplingInterval;
  int64_t duration = 0;
  rapidjson::Document strategy;
  if (!config.strategyConfig.empty()) {
    strategy = parseObject(config.strategyConfig);
    if (const rapidjson::Value* data = XQJsonReader::member(strategy, KEY_DATA)) {
      const std::string dataText = data->IsString() ? XQJsonReader::text(*data) : "";
      if (dataText.empty()) return;
      strategy = parseObject(dataText);
      interval = intMember(strategy, KEY_SAMPLINGINTERVAL).value_or(interval);
      duration = intMember(strategy, KEY_CONTINUOUS_SAMPLING_DURATION).value_or(duration);
    }
  }
  rapidjson::Document record(rapidjson::kObjectType);
  auto& alloc = record.GetAllocator();
  // The strategy goes into the record as text, JSON within JSON, because getLocalConfig reads it
  // back as a string member.
  const std::string strategyText = compact(strategy);
  // StringRef stores only a pointer to the key, which is fine for these static arrays. The
  // strategy text is copied through the allocator.
  record.AddMember(rapidjson::StringRef(KEY_SAMPLINGTIME), rapidjson::Value(config.samplingTime), alloc);
  record.AddMember(rapidjson::StringRef(KEY_STRATRGYCONFIG),
                   rapidjson::Value(strategyText.c_str(), static_cast<rapidjson::SizeType>(strategyText.size()), alloc),
                   alloc);
  record.AddMember(rapidjson::StringRef(KEY_SAMPLINGINTERVAL), rapidjson::Value(interval), alloc);
  record.AddMember(rapidjson::StringRef(KEY_CONTINUOUS_SAMPLING_DURATION), rapidjson::Value(duration), alloc);
  const std::string text = compact(record);

  std::string path;
  {
    // The copy in memory is updated even without a file path, as setEnableServer builds on it.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mLocalConfig = text;
    path = mLocalConfigPath;
  }
  if (path.empty()) return;
  std::lock_guard<std::recursive_mutex> fileLock(mFileMutex);
  // Written whole or not at all, so a crash mid-write never leaves a half record behind.
  XQAtomicFile::write(path, text, XQPathUtil::kPrivateFileMode);
}

// Empty text, text that does not parse and a strategy without a boolean "enableServer" all switch
// reporting off.
void XQDataReport::setConfigContent(const std::string& content) {
  XQLog::debug() << "setConfigContent() configContent : " << content;
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (content.empty()) {
    mEnableServer = false;
    return;
  }
  rapidjson::Document strategy = parseObject(content);
  const std::string data = XQJsonReader::stringMember(strategy, KEY_DATA).value_or("");
  // Server replies may be wrapped, recorded strategies are not, and both pass through here.
  if (!data.empty()) strategy = parseObject(data);
  const std::optional<bool> enable = boolMember(strategy, KEY_ENABLE_SERVER);
  if (!enable) {
    mEnableServer = false;
    return;
  }
  mEnableServer = *enable;
  // A disabled strategy leaves the rates untouched, and so does a forced rate.
  if (!mEnableServer || mForcedSamplingRate != 0) return;
  if (auto rate = intMember(strategy, KEY_SAMPLING_RATE_UID)) {
    // The account is judged again at once, because a fetch has just marked it as not sampled.
    mSamplingRateOfUid = static_cast<int32_t>(*rate);
    accountSamplingLocked();
  }
  if (auto rate = numberMember(strategy, KEY_SAMPLING_RATE_STATISTIC_EVENT)) {
    mSamplingRateOfStatisticEvent = *rate * kEventSamplingScale;
  }
  if (auto rate = numberMember(strategy, KEY_SAMPLING_RATE_EXCEPTIONAL_EVENT)) {
    mSamplingRateOfExceptionalEvent = *rate * kEventSamplingScale;
  }
}

// Returns without a request unless getLocalConfig has asked for a fetch. After two failures
// reporting is off, but mNeedFetchConfig stays set, so fetchConfigInfo can try again later.
void XQDataReport::getConfigInfoWithVersion(const std::string& version, StrategyConfig config) {
  std::chrono::milliseconds timeout;
  std::string appKey;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mNeedFetchConfig) return;
    // Rounded up to whole seconds below: 1500 ms give 2 seconds, 200 ms give 1.
    timeout = mFetchTimeout;
    appKey = mSysProperty.appkey;
  }
  XQLog::debug() << "getConfigInfoWithVersion() version : " << version;
  const std::string url = getServiceUrl("&version=" + version);
  if (url.empty()) {
    XQLog::error() << "url is invalid";
    return;
  }
  // The request's time-out is whole seconds; a shorter setting still gives the fetch a second.
  const long timeoutSeconds = std::max<long>(
      1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(timeout).count()));
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    // A REST request like any other: its result counts toward the failure monitor, and a 401
    // tells the API client.
    XQHttpRequest request(url, XQVector<std::string>(), XQMap<std::string, XQAttributeValue>(), timeoutSeconds);
    std::string text;
    const long status = request.performWithMethod(text, "GET");
    {
      std::lock_guard<std::recursive_mutex> lock(mMutex);
      XQLog::debug() << "reset temporary sampling rate";
      // Ends the temporary full sampling whether the request succeeded or not. It has to come
      // before setConfigContent, which would otherwise have its new rates wiped; a rate the
      // strategy omits stays at 0.
      mSamplingRateOfUid = 0;
      mAccountSampled = false;
      mSamplingRateOfStatisticEvent = 0.0;
      mSamplingRateOfExceptionalEvent = 0.0;
    }
    if (status < 200 || status > 299) {
      const std::string& errorText = request.getErrorDesc();
      XQLog::error() << "getConfigInfo appkey : " << appKey << " version : " << version << " return code : " << status
                     << "  response : " << text << " and error desc: " << errorText;
      std::lock_guard<std::recursive_mutex> lock(mMutex);
      mEnableServer = false;
      mAccountSampled = false;
      config.samplingTime = 0;
      continue;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(mMutex);
      // Cleared in the same locked step that applies the strategy, so other threads see both
      // changes together.
      mNeedFetchConfig = false;
      config.samplingTime = nowMs() / 1000;
      setConfigContent(text);
    }
    XQLog::debug() << "fetch monitor config success, update local config";
    // The reply is passed on as received; setLocalConfig unwraps it.
    config.strategyConfig = text;
    setLocalConfig(std::move(config));
    return;
  }
}

// Applies from the next fetch on, since a running one has already copied its value.
void XQDataReport::setFetchTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mFetchTimeout = timeout;
}

}  // namespace tenvik
