#pragma once
// The process-wide reporter between operation reports (XQRequestReport) and the report service:
// stamps each closed operation with the application, user and network data, passes it on, and
// switches reporting off when reports come faster than the rate rule allows. It also keeps a
// sampling strategy that it can fetch from the monitor server and store in "reportConfig.json".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/IXQReportService.h"
#include "foundation/XQDataReportInterface.h"
#include "foundation/XQReportConfigInterface.h"
#include "foundation/XQRequestReport.h"

namespace tenvik {

class XQTaskQueue;

namespace test {
class XQDataReportPeer;
}

class XQDataReport {
 public:
  // A stored sampling strategy and when it was fetched.
  struct StrategyConfig {
    int64_t samplingTime = 0;      // seconds since the epoch of the last successful fetch
    int32_t samplingInterval = 0;  // seconds the strategy stays valid
    std::string strategyConfig;    // the strategy object as JSON text
  };

  // Reports passed on within kRateWindow that switch reporting off.
  static constexpr uint16_t kRateLimitCount = 20;
  static constexpr std::chrono::milliseconds kRateWindow{1000};

  // The process-wide reporter, made on first use.
  static XQDataReport* get_instance();
  virtual ~XQDataReport();
  XQDataReport(const XQDataReport&) = delete;
  XQDataReport& operator=(const XQDataReport&) = delete;

  // Wires the reporter to |configManager| and |reportService| and switches reporting on; an
  // empty |configManager| changes nothing. The reporter only watches the configuration: it lives
  // until the process exits and must not keep a client's parts alive past the client.
  void setConfigManage(std::shared_ptr<XQReportConfigInterface> configManager,
                       std::shared_ptr<IXQReportService> reportService);
  // Hands the record of this start of the library to the report service, when one is set.
  void reportSdkSession();
  // Stores the user id |uid| stamped on later reports; an empty |uid| changes nothing.
  void setUid(const std::string& uid);
  // Stores the network type code |type| stamped on later reports.
  void setNetworkType(short type);
  // The report OS code of the options' OS type |type|; -1 for types without one.
  int OsMapping(int type) const;
  // Stamps |operation| (in place) and passes it to the report service, then applies the rate
  // rule; dropped while reporting is off.
  void reportOperation(XQRequestReport::Operation& operation);
  // Switches reporting on or off by command (|enable|); on also samples everything.
  void setEnableServer(bool enable);

  // Recomputes whether the stored user is sampled.
  void accountSampling();
  // One random draw against the rate of statistic events.
  bool statictisEventSampling();
  // One random draw against the rate of exceptional events.
  bool exceptionalEventSampling();
  // Whether an event, |exceptional| or statistic, is reported under the current sampling.
  bool eventStateInterceptor(bool exceptional);

  // The monitor base URL with "/api/v1", or empty when there is none.
  std::string getBaseServerUrl();
  // The strategy URL of this application with |suffix| appended, or empty.
  std::string getServiceUrl(const std::string& suffix);
  // Sets the queue |taskQueue| that fetchConfigInfo posts its fetch to.
  void setTaskQueue(std::shared_ptr<XQTaskQueue> taskQueue);
  // Refreshes the monitor base URL and queues a strategy fetch.
  void fetchConfigInfo();
  // Applies the stored strategy while it is valid; otherwise samples everything and fetches.
  void getLocalConfig();
  // Writes |config| as the local strategy record.
  void setLocalConfig(StrategyConfig config);
  // Applies the strategy text |content| (a strategy object, or one wrapped in "data").
  void setConfigContent(const std::string& content);
  // Fetches the strategy for SDK |version| when a fetch is due, applies it and stores it with
  // the times of |config|.
  void getConfigInfoWithVersion(const std::string& version, StrategyConfig config);
  // Sets how long one strategy fetch may take (|timeout|).
  void setFetchTimeout(std::chrono::milliseconds timeout);

 private:
  friend class test::XQDataReportPeer;
  XQDataReport();

  int64_t nowMs() const { return mClock(); }
  void accountSamplingLocked();
  bool drawAgainst(double rate);

  std::weak_ptr<XQReportConfigInterface> mConfigManager;
  bool mEnableServer = false;
  // Guards every member of the reporter (mFileMutex guards the file); reports, commands and
  // network changes arrive on many threads at once.
  mutable std::recursive_mutex mMutex;
  int32_t mForcedSamplingRate = 0;
  std::string mLocalConfig;
  uint16_t mEventCount = 0;
  int64_t mWindowStartTime = 0;
  bool mNeedFetchConfig = false;
  std::string mUid;
  XQDataReportInterface::XQSysProperty mSysProperty;
  std::string mBaseServiceUrl;
  std::string mLocalConfigPath;
  std::recursive_mutex mFileMutex;  // held while the local strategy file is read or written
  std::shared_ptr<XQTaskQueue> mTaskQueue;
  std::shared_ptr<IXQReportService> mReportService;
  bool mAccountSampled = false;
  int32_t mSamplingRateOfUid = 0;
  double mSamplingRateOfStatisticEvent = 0.0;
  double mSamplingRateOfExceptionalEvent = 0.0;
  std::chrono::milliseconds mFetchTimeout{32000};
  std::function<int64_t()> mClock;  // ms since the epoch
  std::function<int(int)> mRandom;  // a draw from 0 to n - 1
};

}  // namespace tenvik
