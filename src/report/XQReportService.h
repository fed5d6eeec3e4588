#pragma once
// The report service: where the operation reporter (XQDataReport) delivers the record of each
// start of the library and each closed operation. It turns them into analytics messages, wraps
// each in an analytics envelope and hands the envelopes to the network runtime, which queues them
// for its report client. Until the runtime has said whether reporting is on it holds the records
// back; afterwards it sends or drops them at once. It keeps nothing on disk.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/IXQReportService.h"
#include "foundation/XQDataReportInterface.h"
#include "foundation/XQList.h"
#include "foundation/XQRequestReport.h"
#include "src/runtime/XQAPClientDataReportListener.h"
#include "src/runtime/XQAPClientManagerInterface.h"

namespace tenvik {

namespace test {
class XQReportServicePeer;
}

class XQReportService : public XQAPClientDataReportListener, public IXQReportService {
 public:
  // Operation records held back before the runtime's first word, at most; the oldest go first.
  static constexpr size_t kMaxPendingOperations = 51;
  // Envelope kinds.
  static constexpr int32_t kSdkInitId = 9674;
  static constexpr int32_t kSdkApiId = 9675;

  // A service that hands its envelopes to |manager| (may be empty: they are then discarded) and
  // registers with it for the reporting switches. The service only watches the manager: the
  // process-wide reporter keeps the service, the client that made the manager ends it, and
  // envelopes offered after that are discarded.
  explicit XQReportService(const std::shared_ptr<XQAPClientManagerInterface>& manager);
  // Unregisters from the manager and drops the records held back.
  ~XQReportService() override;
  XQReportService(const XQReportService&) = delete;
  XQReportService& operator=(const XQReportService&) = delete;

  // Registers with the manager again.
  void init();
  // Nothing is kept on disk: both do nothing.
  void loadReportsFromLocal() {}
  void saveReports() {}

  // The runtime's |dataReport| and |crashReport| switches and the application's |vid| (kept only
  // when not 0): sends one held-back session record when either switch is on, and every held-back
  // operation record when data reports are on.
  void onOstrelReceiveOption(int dataReport, int vid, int crashReport) override;
  // Offers the record |property| of one start of the library.
  void sendReportItem(const XQDataReportInterface::XQSysProperty& property) override;
  // Offers one closed |operation|: one message per step.
  void sendReportItem(const XQRequestReport::Operation& operation) override;

 private:
  friend class test::XQReportServicePeer;

  int sendReportItemImpl(const XQDataReportInterface::XQSysProperty& property);
  int sendReportItemImpl(const XQRequestReport::Operation& operation);
  // Hands the envelope |bytes| to the manager unchanged.
  int sendReportItemImpl(const std::string& bytes);

  std::weak_ptr<XQAPClientManagerInterface> mManager;
  // -1 not yet told, 0 off, 1 on.
  std::atomic<int32_t> mDataReport{-1};
  std::atomic<int32_t> mVid{0};
  std::atomic<int32_t> mCrashReport{-1};
  XQList<XQDataReportInterface::XQSysProperty> mPendingSessions;
  XQList<XQRequestReport::Operation> mPendingOperations;
};

}  // namespace tenvik
