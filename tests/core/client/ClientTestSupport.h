#pragma once
// Shared pieces of the core client tests: test access to the client's implementation, a network
// runtime stand-in that records what the client asks of it, a chat manager stand-in that records
// the multi-device changes, a multi-device listener that records its calls with their thread,
// and a fixture that runs a client against the loopback chat and REST servers of the session
// tests (a private deployment by default, crash reporting off, every time limit short).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/client/XQChatClient.h"
#include "src/client/XQChatClientImpl.h"
#include "src/config/XQConfigManager.h"
#include "src/report/XQCrashMonitor.h"
#include "src/config/XQDNSManager.h"
#include "src/chat/XQMultiDevicesChatManagerInterface.h"
#include "src/session/XQMultiDevicesListener.h"
#include "src/session/XQSessionManager.h"
#include "tests/core/support/APClientManagerTestSupport.h"
#include "tests/core/session/SessionTestSupport.h"

namespace tenvik::test {

class XQChatClientImplPeer {
 public:
  static XQChatClientImpl& impl(XQChatClient& client) { return *client.mImpl; }
  static void setApClientManagerFactory(XQChatClient& client, XQChatClientImpl::ApClientManagerFactory factory) {
    client.mImpl->mApClientManagerFactory = std::move(factory);
  }
  static void setChatManager(XQChatClient& client, XQMultiDevicesChatManagerInterface* chatManager) {
    client.mImpl->mMultiDevicesChatManager = chatManager;
  }
  static std::shared_ptr<XQCrashMonitor> crashMonitor(XQChatClient& client) { return client.mImpl->mCrashMonitor; }
  static std::shared_ptr<XQAPClientManagerInterface> apClientManager(XQChatClient& client) {
    return client.mImpl->mApClientManager;
  }
  // The client's own one-thread queue (the stored-crash report, the logouts the server causes).
  static std::shared_ptr<XQTaskQueue> taskQueue(XQChatClient& client) { return client.mImpl->mTaskQueue; }
  static int64_t lastLoginDuration(XQChatClient& client) {
    std::lock_guard<std::recursive_mutex> guard(client.mImpl->mMutex);
    return client.mImpl->mLastLoginDuration;
  }
};

// The helpers below live in a namespace of their own: other test folders have classes of the
// same names.
namespace clienttest {

// Waits for a condition over recorded calls, re-checked at every new record.
template <typename Record>
class Recorder {
 public:
  void add(Record record) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.push_back(std::move(record));
    mChanged.notify_all();
  }
  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
  }
  bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mRecords.size() >= count; });
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Record> mRecords;
};

// The network runtime as the client drives it: records init, clear, network changes and the
// crash-record report.
class RecordingApClientManager : public ConfigApClientManager {
 public:
  struct Init {
    std::string appKey;
    int area;
    std::string appId;
  };
  void init(const std::string& appKey, XQChatConfigs::AreaCode area, const std::string& appId) override {
    std::lock_guard<std::mutex> lock(mutex);
    inits.push_back(Init{appKey, area, appId});
  }
  void clear() override { ++clears; }
  void onNetworkChanged() override { ++networkChanges; }
  void reportCrashEvent(const std::string& folder) override { crashReports.add(folder); }

  std::vector<Init> initCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return inits;
  }

  std::mutex mutex;
  std::vector<Init> inits;
  std::atomic<int> clears{0};
  std::atomic<int> networkChanges{0};
  Recorder<std::string> crashReports;
};

// The chat manager's share of the multi-device events, recorded as text lines.
class RecordingChatManager : public XQMultiDevicesChatManagerInterface {
 public:
  bool updateConversationRemindType(const std::string& conversationId, unsigned remindType) override {
    add("remind " + conversationId + " " + std::to_string(remindType));
    return true;
  }
  bool removeMessages(const std::string& conversationId, const std::vector<std::string>& messageIds,
                      XQConversation::XQConversationType type, bool& withheld) override {
    std::string line = "remove " + conversationId + " type " + std::to_string(type) + " ids";
    for (const auto& id : messageIds) line += " " + id;
    add(line);
    withheld = false;
    return true;
  }
  bool removeMessages(const std::string& conversationId, int64_t timestamp, XQConversation::XQConversationType type,
                      bool& withheld) override {
    add("remove " + conversationId + " type " + std::to_string(type) + " until " + std::to_string(timestamp));
    withheld = false;
    return true;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Every listener call as one text line, with the name of the thread it came on.
class RecordingMultiDevicesListener : public XQMultiDevicesListener {
 public:
  struct Call {
    std::string text;
    std::string thread;
  };

  void onContactMultiDevicesEvent(MultiDevicesOperation operation, const std::string& username,
                                  const std::string& ext) override {
    add("contact " + std::to_string(operation) + " " + username + " " + ext);
  }
  void onGroupMultiDevicesEvent(MultiDevicesOperation operation, const std::string& groupId,
                                const std::vector<std::string>& ext) override {
    add("group " + std::to_string(operation) + " " + groupId + join(ext));
  }
  void onThreadMultiDevicesEvent(MultiDevicesOperation operation, const std::string& threadId,
                                 const std::vector<std::string>& ext) override {
    add("thread " + std::to_string(operation) + " " + threadId + join(ext));
  }
  void undisturbMultiDevicesEvent(const std::string& data) override { add("undisturb " + data); }
  void onRoamDeleteMultiDevicesEvent(const std::string& conversationId, const std::string& deviceId,
                                     const std::vector<std::string>& messageIds, int64_t time) override {
    add("roam [" + conversationId + "] [" + deviceId + "]" + join(messageIds) + " " + std::to_string(time));
  }
  void onConversationMultiDevicesEvent(MultiDevicesOperation operation, const std::string& conversationId,
                                       XQConversation::XQConversationType type) override {
    add("conversation " + std::to_string(operation) + " " + conversationId + " " + std::to_string(type));
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& call : calls.records()) out.push_back(call.text);
    return out;
  }

  // Runs before each recorded call (on the calling thread).
  std::function<void()> onCall;
  Recorder<Call> calls;

 private:
  static std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += " " + item;
    return out;
  }
  void add(const std::string& text) {
    if (onCall) onCall();
    calls.add(Call{text, currentThreadName()});
  }
};

class ClientTest : public SessionTest {
 protected:
  void TearDown() override {
    if (client) {
      client->removeConnectionListener(&recorder);
      client.reset();
    }
    SessionTest::TearDown();
  }

  // Private-deployment options on the loopback servers, crash reporting off.
  std::shared_ptr<XQChatConfigs> clientOptions() {
    auto options = privateOptions();
    options->enableCrashReport = false;
    options->deviceUuid = "install-1";
    return options;
  }

  // A client over |options| whose network runtime is |ap| (the real one when null), with every
  // time limit short and the configuration downloads pointed at closed ports.
  void startClient(std::shared_ptr<XQChatConfigs> options, std::shared_ptr<XQAPClientManagerInterface> ap = nullptr) {
    this->options = options;
    client = std::make_unique<XQChatClient>();
    if (ap) {
      XQChatClientImplPeer::setApClientManagerFactory(*client,
                                                      [ap](const std::string&, const std::string&) { return ap; });
    }
    client->init(options);
    XQConfigManager::RestTimeouts restTimeouts;
    restTimeouts.token = restTimeouts.encryptionInfo = restTimeouts.tokenExpiry = restTimeouts.devices = 5;
    client->getConfigManager()->setRestTimeouts(restTimeouts);
    XQDNSManager& dnsManager = *client->getConfigManager()->getDnsManager();
    XQDNSManager::ServerDefaults defaults;
    defaults.DNSUrl = defaults.DNSUrl_HTTPS = "http://127.0.0.1:1/tenvik/server.json";
    defaults.DNSIp = "http://127.0.0.1:1/backup/server.json";
    defaults.tcpHostName = "localhost";
    defaults.tcpAddresses = {"127.0.0.1", "127.0.0.1"};
    defaults.tcpPort = 1;
    dnsManager.setServerDefaults(defaults);
    XQDNSManager::Timeouts timeouts;
    timeouts.confWait = std::chrono::milliseconds(3000);
    timeouts.httpTimeoutSeconds = 5;
    timeouts.tcpConnectSeconds = 2;
    timeouts.tcpReceive = std::chrono::seconds(3);
    dnsManager.setTimeouts(timeouts);
    client->getSessionManager()->setTimings(timings);
    client->addConnectionListener(&recorder);
  }

  std::unique_ptr<XQChatClient> client;
};

}  // namespace clienttest
}  // namespace tenvik::test
