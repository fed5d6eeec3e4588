/*
 * Gives the reporter tests in-memory collaborators and a way into the reporter's private state.
 * What the reporter sends ends in the recording service's vectors, while the fake configuration
 * answers from public fields that a test may change between calls. The peer reads and writes
 * private members directly, and its reset holds the reporter's own mutex. RecordingReporter joins
 * these around the process-wide instance: it resets it, installs its own configuration and
 * service, and resets it again at the end, so two of them must not be alive at the same time.
 */
#pragma once
// Test stand-ins for the reporter's neighbours: a report service that records what it gets, a
// configuration with settable options and channel map, and a peer that resets and drives a
// reporter (its clock and random draws).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/IXQReportService.h"
#include "foundation/XQDataReport.h"
#include "foundation/XQReportConfigInterface.h"

namespace tenvik::test {

class RecordingReportService final : public IXQReportService {
 public:
  void sendReportItem(const XQDataReportInterface::XQSysProperty& property) override {
    std::lock_guard<std::mutex> lock(mutex);
    sessions.push_back(property);
  }
  void sendReportItem(const XQRequestReport::Operation& operation) override {
    std::lock_guard<std::mutex> lock(mutex);
    operations.push_back(operation);
  }
  // Locks, so it may be called while other threads still report. A test that reads the public
  // vectors directly must hold the mutex itself or wait until reporting has ended.
  size_t operationCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return operations.size();
  }

  std::mutex mutex;
  std::vector<XQDataReportInterface::XQSysProperty> sessions;
  std::vector<XQRequestReport::Operation> operations;
};

class FakeReportConfig : public XQReportConfigInterface {
 public:
  ChatConfigs reportChatConfigs() const override { return configs; }
  std::string workPath() const override { return work; }
  std::string sdkVersion() const override { return version; }
  std::string monitorBaseUrl() const override { return monitor; }
  // Three outcomes: no value at all without a DNS manager, an empty string for a host missing from
  // the map, and otherwise the mapped channel. The reporter treats the first two differently, so
  // they must stay distinct.
  std::optional<std::string> getUrlChannel(const std::string& host) const override {
    if (!hasDnsManager) return std::nullopt;
    auto it = channels.find(host);
    return it == channels.end() ? std::string() : it->second;
  }

  // The '#' in the app key is deliberate work for the fetch URL, where it has to appear as %23. OS
  // type 5 is reported as -1.
  ChatConfigs configs{"app#key", 5, "Linux_6", "install-1", "did-1", "service-1"};
  std::string work = "/nonexistent";
  std::string version = "4.1.0";
  std::string monitor;
  bool hasDnsManager = true;
  std::map<std::string, std::string> channels;
};

class XQDataReportPeer {
 public:
  // A reporter of its own, so that tests do not share the process-wide one's state.
  static std::unique_ptr<XQDataReport> make() { return std::unique_ptr<XQDataReport>(new XQDataReport()); }
  // Puts the process-wide reporter back to its first state.
  static void reset(XQDataReport& report) {
    // Held for the whole reset, so that a thread taking the same mutex finds either the old state
    // or the first one. The clock and the random source are not among the fields put back.
    std::lock_guard<std::recursive_mutex> lock(report.mMutex);
    report.mConfigManager.reset();
    report.mReportService.reset();
    report.mEnableServer = false;
    report.mEventCount = 0;
    report.mWindowStartTime = 0;
    report.mUid.clear();
    report.mSysProperty = {};
    report.mLocalConfig.clear();
    report.mLocalConfigPath.clear();
    report.mBaseServiceUrl.clear();
    report.mForcedSamplingRate = 0;
    report.mSamplingRateOfUid = 0;
    report.mSamplingRateOfStatisticEvent = 0;
    report.mSamplingRateOfExceptionalEvent = 0;
    report.mAccountSampled = false;
    report.mNeedFetchConfig = false;
  }
  // Set without the mutex, so it belongs before other threads use the reporter. The clock counts
  // milliseconds.
  static void setClock(XQDataReport& report, std::function<int64_t()> clock) { report.mClock = std::move(clock); }
  static void setRandom(XQDataReport& report, std::function<int(int)> random) { report.mRandom = std::move(random); }
  static bool enabled(XQDataReport& report) { return report.mEnableServer; }
  static bool accountSampled(XQDataReport& report) { return report.mAccountSampled; }
  static int32_t uidRate(XQDataReport& report) { return report.mSamplingRateOfUid; }
  // Holds ten times the share the server sends: 0.5 is kept as 5.0.
  static double statisticRate(XQDataReport& report) { return report.mSamplingRateOfStatisticEvent; }
  static double exceptionalRate(XQDataReport& report) { return report.mSamplingRateOfExceptionalEvent; }
  static void setRates(XQDataReport& report, int32_t uid, double statistic, double exceptional) {
    report.mSamplingRateOfUid = uid;
    report.mSamplingRateOfStatisticEvent = statistic;
    report.mSamplingRateOfExceptionalEvent = exceptional;
  }
  static const std::string& uid(XQDataReport& report) { return report.mUid; }
  static const std::string& localConfig(XQDataReport& report) { return report.mLocalConfig; }
  static bool needFetch(XQDataReport& report) { return report.mNeedFetchConfig; }
};

// While it lives, the process-wide reporter hands every closed operation to |service|.
class RecordingReporter {
 public:
  RecordingReporter() {
    XQDataReportPeer::reset(*XQDataReport::get_instance());
    XQDataReport::get_instance()->setConfigManage(config, service);
    XQDataReport::get_instance()->setUid("alice");
  }
  // Drops the configuration, service and user from the process-wide reporter, so that the next
  // test does not inherit them.
  ~RecordingReporter() { XQDataReportPeer::reset(*XQDataReport::get_instance()); }
  RecordingReporter(const RecordingReporter&) = delete;
  RecordingReporter& operator=(const RecordingReporter&) = delete;

  // "attempt:code" of every recorded step named |name|, in the order recorded.
  std::vector<std::string> steps(const std::string& name) {
    // Held over the whole walk, because a report from another thread could reallocate the vector.
    std::lock_guard<std::mutex> lock(service->mutex);
    std::vector<std::string> found;
    for (const auto& operation : service->operations) {
      for (const auto& event : operation.subRequests) {
        // A step with subRequestId 1 and code 200 gives "1:200".
        if (event.requestName == name) found.push_back(std::to_string(event.subRequestId) + ":" + std::to_string(event.code));
      }
    }
    return found;
  }

  std::shared_ptr<RecordingReportService> service = std::make_shared<RecordingReportService>();
  // The reporter only watches its configuration: the test keeps it.
  std::shared_ptr<FakeReportConfig> config = std::make_shared<FakeReportConfig>();
};

}  // namespace tenvik::test
