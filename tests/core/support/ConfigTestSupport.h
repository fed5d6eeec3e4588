#pragma once
// Shared pieces of the configuration tests: test access to the configuration and
// server-configuration managers, an in-memory profile store, an access point that answers on a
// loop thread of its own as the runtime does, and a fixture that makes a manager over a
// temporary work folder whose built-in configuration sources are closed loopback ports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/XQLog.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQDNSManager.h"
#include "src/runtime/XQAPClientListener.h"
#include "src/runtime/XQAPClientManagerInterface.h"
#include "tests/support/TempDir.h"

namespace tenvik::test {

class XQConfigManagerPeer {
 public:
  static void setClock(XQConfigManager& manager, std::function<int64_t()> clock) {
    manager.mClock = std::move(clock);
  }
  // Replaces how |manager| writes a settings file (path, text; true when written).
  static void setFileWriter(XQConfigManager& manager,
                            std::function<bool(const std::string&, const std::string&)> write) {
    manager.mWriteFile = std::move(write);
  }
  static int64_t tokenTime(XQConfigManager& manager) {
    std::lock_guard<std::recursive_mutex> guard(manager.mTokenMutex);
    return manager.mTokenTime;
  }
  static void setToken(XQConfigManager& manager, const std::string& token, int64_t time) {
    manager.storeToken(token, time);
  }
  // The lock a login change holds while it rewrites the login.
  static std::unique_lock<std::recursive_mutex> holdLogin(XQConfigManager& manager) {
    return std::unique_lock<std::recursive_mutex>(manager.mTokenMutex);
  }
};

class XQDNSManagerPeer {
 public:
  static void setClock(XQDNSManager& manager, std::function<int64_t()> clock) { manager.mClock = std::move(clock); }
  static XQDNSManager::DNSConfig& config(XQDNSManager& manager) { return manager.mDNSConfig; }
  static int position(XQDNSManager& manager, int type) { return manager.mCurrentIndex[type]; }
  static void setPosition(XQDNSManager& manager, int type, int position) { manager.mCurrentIndex[type] = position; }
  static std::vector<XQDNSManager::Host> hosts(XQDNSManager& manager, int type) {
    return manager.mDNSConfig.hosts[type].copy();
  }
  static std::vector<XQDNSManager::Host> bucket(XQDNSManager& manager, int type, int priority) {
    std::vector<XQDNSManager::Host> hosts;
    auto& buckets = manager.mDNSConfig.buckets[type];
    buckets.runLocked([&] {
      const auto found = buckets.find(priority);
      if (found != buckets.end()) hosts = found->second.copy();
    });
    return hosts;
  }
  static std::vector<int> bucketKeys(XQDNSManager& manager, int type) {
    std::vector<int> keys;
    for (const auto& [key, hosts] : manager.mDNSConfig.buckets[type].copy()) keys.push_back(key);
    return keys;
  }
  static bool gcmEnabled(XQDNSManager& manager) { return manager.mEnableGCM; }
  static bool tlsEnabled(XQDNSManager& manager) { return manager.mTlsEnabled; }
  // Returns once every download queued before the call has ended.
  static void drainDownloads(XQDNSManager& manager) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    {
      std::lock_guard<std::mutex> guard(manager.mQueueMutex);
      if (!manager.mTaskQueue) return;
      manager.mTaskQueue->addTask([&] { done.set_value(); });
    }
    ended.wait();
  }
};

// The profile row of a per-user store, in memory: one row per user name.
class FakeProfileStore : public XQProfileStoreInterface {
 public:
  struct Row {
    std::string token;
    long long savedTimeMs = 0;
  };

  bool saveToken(const std::string& user, const std::string& token, long long savedTimeMs) override {
    std::lock_guard<std::mutex> guard(mutex);
    rows[user] = Row{token, savedTimeMs};
    savedUsers.push_back(user);
    return true;
  }
  // Keeps a row for every user: open for any.
  bool isOpenFor(const std::string& user) override { return !user.empty(); }
  bool getToken(const std::string& user, std::string& token, long long& savedTimeMs) override {
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = rows.find(user);
    if (user.empty() || found == rows.end()) return false;
    token = found->second.token;
    savedTimeMs = found->second.savedTimeMs;
    return true;
  }
  bool saveEncryptionInfo(const std::string& key, int type) override {
    std::lock_guard<std::mutex> guard(mutex);
    publicKey = key;
    encryptType = type;
    return true;
  }
  bool getEncryptionInfo(std::string& key, int& type) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (!publicKey) return false;
    key = *publicKey;
    type = encryptType;
    return true;
  }

  std::mutex mutex;
  std::map<std::string, Row> rows;
  std::vector<std::string> savedUsers;
  std::optional<std::string> publicKey;
  int encryptType = 0;
};

// The runtime's owner object as the configuration sees it: it keeps its listeners under a lock
// and, when asked for the configuration, answers on its own loop thread ("ap") with the scripted
// answer (or stays silent), once per request.
class ConfigApClientManager : public XQAPClientManagerInterface {
 public:
  struct Answer {
    std::string config;
    int vid = 0;
    int cid = 0;
    std::string appId;
    std::string appKey;
  };

  ~ConfigApClientManager() override { mLoop.reset(); }

  std::shared_ptr<protocol::XQEventEngineInterface> getEventEngine() override { return nullptr; }
  protocol::ChatTransport* createKVTTransport(bool, const std::string&) override { return nullptr; }
  protocol::ChatTransport* createTcpTransport(bool, const std::string&) override { return nullptr; }
  void init(const std::string&, XQChatConfigs::AreaCode, const std::string&) override {}
  void sendDataReport(const std::string&) override {}
  void addDataReportListener(XQAPClientDataReportListener*) override {}
  void removeDataReportListener(XQAPClientDataReportListener*) override {}
  void clear() override {}
  void onNetworkChanged() override {}
  void reportCrashEvent(const std::string&) override {}

  // Like the runtime's, the data-report switch takes no lock of the configuration listeners.
  void enableDataReport(bool enable) override {
    std::lock_guard<std::mutex> guard(mDataReportMutex);
    dataReportCalls.push_back(enable);
  }
  void addListener(XQAPClientListener* listener) override {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mListeners.insert(listener);
  }
  void removeListener(XQAPClientListener* listener) override {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mListeners.erase(listener);
  }
  int sendConfRequest() override {
    ++requests;
    std::optional<Answer> answer;
    {
      std::lock_guard<std::recursive_mutex> guard(mMutex);
      answer = mAnswer;
    }
    if (answer) {
      mLoop->addTask([this, answer = *answer] { deliver(answer); });
    }
    return 0;
  }
  void set(const std::string& appKey, const std::string& appId, int vid, int cid) override {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    identity = Answer{std::string(), vid, cid, appId, appKey};
  }

  // Answers later requests with |answer|.
  void answerWith(const Answer& answer) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mAnswer = answer;
  }
  // Delivers |answer| to the listeners on the loop thread now, as an unrequested answer would
  // come, and returns once they have it.
  void deliverNow(const Answer& answer) {
    std::promise<void> done;
    mLoop->addTask([&] {
      deliver(answer);
      done.set_value();
    });
    done.get_future().wait();
  }
  size_t listenerCount() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mListeners.size();
  }

  std::atomic<int> requests{0};
  std::vector<bool> dataReportCalls;
  std::optional<Answer> identity;

 private:
  void deliver(const Answer& answer) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (XQAPClientListener* listener : mListeners) {
      listener->onReceiveDNSConfig(answer.config, answer.vid, answer.cid, answer.appId, answer.appKey);
    }
  }

  std::recursive_mutex mMutex;
  std::mutex mDataReportMutex;
  std::set<XQAPClientListener*> mListeners;
  std::optional<Answer> mAnswer;
  std::shared_ptr<XQTaskQueue> mLoop = XQTaskQueue::create(1, "ap");
};

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A work folder and a configuration manager over it. The built-in configuration sources are
// closed loopback ports, so nothing leaves the machine; both logs are pointed back at their
// folder when the test ends.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : mSavedLogPath(XQLog::getInstance(XQLog::kSdkLog)->logPath()) {}
  ~ConfigTest() override {
    manager.reset();
    for (const int index : {XQLog::kSdkLog, XQLog::kMessageLog}) {
      XQLog::getInstance(index)->setLogPath(mSavedLogPath);
      XQLog::getInstance(index)->flush();
    }
  }

  // Options of |appKey| and |appId| over the work folder.
  std::shared_ptr<XQChatConfigs> makeOptions(const std::string& appKey = "org#app",
                                             const std::string& appId = "") {
    return std::make_shared<XQChatConfigs>(resources.path().string(), workFolder(), appKey, appId, 0);
  }

  // A manager over |configs| and |ap|, initialised; its download sources are closed ports and
  // its waits short unless the test changes them.
  std::shared_ptr<XQConfigManager> makeManager(std::shared_ptr<XQChatConfigs> configs,
                                               std::shared_ptr<XQAPClientManagerInterface> ap = nullptr) {
    options = configs;
    manager = std::make_shared<XQConfigManager>(store, std::make_shared<XQPathUtil>(workFolder(), "", ""), ap);
    manager->init(configs);
    XQDNSManager::ServerDefaults defaults;
    defaults.DNSUrl = defaults.DNSUrl_HTTPS = "http://127.0.0.1:1/tenvik/server.json";
    defaults.DNSIp = "http://127.0.0.1:1/backup/server.json";
    defaults.tcpHostName = "localhost";
    defaults.tcpAddresses = {"127.0.0.1", "127.0.0.1"};
    defaults.tcpPort = 1;
    dns().setServerDefaults(defaults);
    XQDNSManager::Timeouts timeouts;
    timeouts.confWait = std::chrono::milliseconds(3000);
    timeouts.httpTimeoutSeconds = 5;
    timeouts.tcpConnectSeconds = 2;
    timeouts.tcpReceive = std::chrono::seconds(3);
    dns().setTimeouts(timeouts);
    return manager;
  }

  XQDNSManager& dns() { return *manager->getDnsManager(); }

  // Makes |json| the configuration in force, in date for an hour, without shuffling its lists.
  void applyConfig(const std::string& json) {
    ASSERT_EQ(dns().parseDnsServer(XQDNSManagerPeer::config(dns()), json, false)->mErrorCode, 0);
    XQDNSManagerPeer::config(dns()).validBefore = XQTimeUtil::intTimestamp() + 3600000;
  }

  std::string workFile(const std::string& name) const { return workFolder() + "/" + name; }
  // The work folder of the options and the manager made next: |work| unless a test names another.
  std::string workFolder() const { return mWorkFolder.empty() ? work.path().string() : mWorkFolder; }
  void useWorkFolder(const std::string& folder) { mWorkFolder = folder; }

  xqtest::TempDir work;
  xqtest::TempDir resources;
  std::shared_ptr<FakeProfileStore> store = std::make_shared<FakeProfileStore>();
  std::shared_ptr<XQChatConfigs> options;
  std::shared_ptr<XQConfigManager> manager;

 private:
  std::string mSavedLogPath;
  std::string mWorkFolder;
};

}  // namespace tenvik::test
