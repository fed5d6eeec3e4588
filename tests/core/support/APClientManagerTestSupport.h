#pragma once
// Shared pieces of the access-point client manager tests: test access to the manager's loop
// state, a report client that records what the runtime gives it, listeners that record their
// calls with the thread they came on, and a deployment that names no service host (so nothing
// leaves the machine unless a test points it at a loopback peer).
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/XQLog.h"
#include "foundation/XQLogCallbackInterface.h"
#include "src/runtime/XQAPClientDataReportListener.h"
#include "src/runtime/XQAPClientListener.h"
#include "src/runtime/XQAPClientManager.h"
#include "src/runtime/XQReportClientInterface.h"
#include "transport/access_point/access_point_manager.h"
#include "transport/access_point/ip_stack_selector_impl.h"

namespace tenvik::test {

inline std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class XQAPClientManagerPeer {
 public:
  // Runs |task| on the manager's loop and returns its result; throws std::future_error when the
  // loop drops it (not running).
  template <typename F>
  static auto onLoop(XQAPClientManager& manager, F task) -> decltype(task()) {
    using R = decltype(task());
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    const std::shared_ptr<XQEventEngine> loop = manager.engine();
    if (loop) {
      loop->addTask([promise, &task] {
        if constexpr (std::is_void_v<R>) {
          task();
          promise->set_value();
        } else {
          promise->set_value(task());
        }
      });
    }
    return future.get();
  }
  // The manager's event loop (null before init and after clear).
  static std::shared_ptr<XQEventEngine> engine(XQAPClientManager& manager) { return manager.engine(); }
  // The deployment values the manager holds.
  static const XQAPClientManager::Deployment& deployment(const XQAPClientManager& manager) {
    return manager.mDeployment;
  }
  // Returns once every task the manager's loop has been given so far has run.
  static void drainLoop(XQAPClientManager& manager) {
    onLoop(manager, [] {});
  }
  // Returns once the host-name attempts queued on "APRunloop" so far have ended.
  static void drainAttempts(XQAPClientManager& manager) {
    std::promise<void> done;
    manager.mRunloopQueue->addTask([&] { done.set_value(); });
    done.get_future().wait();
  }
  // Returns once the attempts and the resolutions on "parseDns" queued so far have ended.
  static void drainResolutions(XQAPClientManager& manager) {
    drainAttempts(manager);
    std::promise<void> resolved;
    manager.mParseDnsQueue->addTask([&] { resolved.set_value(); });
    resolved.get_future().wait();
  }
  // Replaces host-name resolution with |resolve|; before init.
  static void setResolver(XQAPClientManager& manager,
                          std::function<std::vector<std::string>(const std::string&)> resolve) {
    manager.mResolve = std::move(resolve);
  }
  // Loop thread only.
  static quaro::access_point::AccessPointManager* accessPoint(XQAPClientManager& manager) {
    return dynamic_cast<quaro::access_point::AccessPointManager*>(manager.mApManager.get());
  }
  static quaro::access_point::IpStackSelectorImpl* selector(XQAPClientManager& manager) {
    return manager.mSelector.get();
  }
  static bool primaryDomain(XQAPClientManager& manager) { return manager.mPrimaryDomain; }
  static bool hasReportClient(XQAPClientManager& manager) { return manager.mReportClient != nullptr; }

  struct State {
    std::string appKey;
    std::string appId;
    int areaCode = 0;
    std::string config;
    int vid = 0;
    int cid = 0;
    int dataReport = 0;
    int crashReport = 0;
  };
  static State state(XQAPClientManager& manager) {
    std::lock_guard<std::mutex> guard(manager.mStateMutex);
    return State{manager.mAppKey, manager.mAppId,  manager.mAreaCode,         manager.mDnsConfig,
                 manager.mVid,    manager.mCid,    manager.mDataReportSwitch, manager.mCrashReportSwitch};
  }
};

// Waits for a line of the SDK log: for events that show nowhere else (a time limit that ran out).
class LogLineWaiter : public XQLogCallbackInterface {
 public:
  explicit LogLineWaiter(std::string text) : mText(std::move(text)) { XQLog::getInstance(0)->addLogCallback(this); }
  ~LogLineWaiter() override { XQLog::getInstance(0)->removeLogCallback(this); }
  LogLineWaiter(const LogLineWaiter&) = delete;
  LogLineWaiter& operator=(const LogLineWaiter&) = delete;

  void onLogCallback(const std::string& line) override {
    std::lock_guard<std::mutex> guard(mMutex);
    if (line.find(mText) != std::string::npos) {
      mSeen = true;
      mArrived.notify_all();
    }
  }
  // Whether the line came within |timeout|.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mMutex);
    return mArrived.wait_for(guard, timeout, [&] { return mSeen; });
  }

 private:
  const std::string mText;
  std::mutex mMutex;
  std::condition_variable mArrived;
  bool mSeen = false;
};

// A deployment without service hosts: no built-in access point, no host name to resolve.
inline XQAPClientManager::Deployment emptyDeployment() {
  XQAPClientManager::Deployment deployment;
  deployment.primaryCertificateName = "localhost";
  deployment.backupCertificateName = "backup.localhost";
  deployment.primaryEdgeName = "edge.localhost";
  deployment.backupEdgeName = "edge.backup.localhost";
  deployment.crashUploadUrl = "http://127.0.0.1:1/upload/api/upload_offline";
  return deployment;
}

// What the report clients of one runtime were given; shared by every client its factory made.
struct ReportClientRecord {
  std::mutex mutex;
  int made = 0;
  int destroyed = 0;
  std::vector<XQReportClientContext> contexts;
  std::vector<std::string> edgeSnis;
  std::vector<XQReportAllocatorConfig> allocators;
  std::vector<XQReportPacket> packets;
  std::vector<std::string> threads;
  bool callbackSet = false;

  int madeCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return made;
  }
  int destroyedCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return destroyed;
  }
  std::vector<XQReportPacket> takenPackets() {
    std::lock_guard<std::mutex> guard(mutex);
    return packets;
  }
};

class FakeReportClient : public XQReportClientInterface {
 public:
  explicit FakeReportClient(std::shared_ptr<ReportClientRecord> record) : mRecord(std::move(record)) {}
  ~FakeReportClient() override {
    std::lock_guard<std::mutex> guard(mRecord->mutex);
    ++mRecord->destroyed;
    mRecord->threads.push_back(currentThreadName());
  }
  void Initialize(const XQReportAllocatorConfig& config) override {
    std::lock_guard<std::mutex> guard(mRecord->mutex);
    mRecord->allocators.push_back(config);
  }
  bool SendReportPacket(const XQReportPacket& packet) override {
    std::lock_guard<std::mutex> guard(mRecord->mutex);
    mRecord->packets.push_back(packet);
    mRecord->threads.push_back(currentThreadName());
    return !packet.payload.empty() && packet.payload.size() <= 1300;
  }
  void SetReportCallback(XQReportClientCallback* callback) override {
    std::lock_guard<std::mutex> guard(mRecord->mutex);
    mRecord->callbackSet = callback != nullptr;
  }
  void SetEdgeSni(const std::string& sni) override {
    std::lock_guard<std::mutex> guard(mRecord->mutex);
    mRecord->edgeSnis.push_back(sni);
  }

 private:
  std::shared_ptr<ReportClientRecord> mRecord;
};

inline XQReportClientFactory recordingFactory(std::shared_ptr<ReportClientRecord> record) {
  return [record](const XQReportClientContext& context) -> std::unique_ptr<XQReportClientInterface> {
    {
      std::lock_guard<std::mutex> guard(record->mutex);
      ++record->made;
      record->contexts.push_back(context);
      record->threads.push_back(currentThreadName());
    }
    return std::make_unique<FakeReportClient>(record);
  };
}

// A configuration listener that records every call and the thread it came on, and answers
// getIpList with the lists it is given.
class RecordingApListener : public XQAPClientListener {
 public:
  struct Answer {
    std::string config;
    int vid = 0;
    int cid = 0;
    std::string appId;
    std::string appKey;
    std::string thread;
  };
  struct Saved {
    bool tls = false;
    std::vector<std::string> ips;
    std::string domain;
    bool resolved = false;
    std::string thread;
  };

  void onReceiveDNSConfig(const std::string& config, int vid, int cid, const std::string& appId,
                          const std::string& appKey) override {
    std::lock_guard<std::mutex> guard(mutex);
    answers.push_back({config, vid, cid, appId, appKey, currentThreadName()});
    changed.notify_all();
  }
  void getIpList(bool tls, std::vector<std::string>& ips, std::string& domain, bool) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (tls) {
      ips = storedTls;
      domain = storedTlsDomain;
    } else {
      ips = storedKvt;
      domain = storedKvtDomain;
    }
  }
  void setIpList(bool tls, const std::vector<std::string>& ips, const std::string& domain, bool resolved) override {
    std::lock_guard<std::mutex> guard(mutex);
    saved.push_back({tls, ips, domain, resolved, currentThreadName()});
    changed.notify_all();
  }

  // Waits until |ready| holds (checked under the lock), at most ten seconds.
  bool waitFor(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::seconds(10), ready);
  }
  std::vector<Answer> answersNow() {
    std::lock_guard<std::mutex> guard(mutex);
    return answers;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Answer> answers;
  std::vector<Saved> saved;
  std::vector<std::string> storedTls;
  std::string storedTlsDomain;
  std::vector<std::string> storedKvt;
  std::string storedKvtDomain;
};

class RecordingDataReportListener : public XQAPClientDataReportListener {
 public:
  struct Option {
    int dataReport;
    int vid;
    int crashReport;
    bool operator==(const Option& other) const {
      return dataReport == other.dataReport && vid == other.vid && crashReport == other.crashReport;
    }
  };
  void onOstrelReceiveOption(int dataReport, int vid, int crashReport) override {
    std::lock_guard<std::mutex> guard(mutex);
    options.push_back({dataReport, vid, crashReport});
  }
  std::vector<Option> optionsNow() {
    std::lock_guard<std::mutex> guard(mutex);
    return options;
  }

  std::mutex mutex;
  std::vector<Option> options;
};

}  // namespace tenvik::test
