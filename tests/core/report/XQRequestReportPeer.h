#pragma once
// Test access to an operation report's collected events and ids.
#include <list>
#include <mutex>
#include <string>

#include "foundation/XQRequestReport.h"

namespace tenvik::test {

class XQRequestReportPeer {
 public:
  static XQRequestReport::Operation operation(XQRequestReport& report) {
    std::lock_guard<std::recursive_mutex> lock(report.mMutex);
    return report.mOperation;
  }
  static const std::string& operationId(const XQRequestReport& report) { return report.mOperationId; }
  static std::string requestId(XQRequestReport& report) {
    std::lock_guard<std::recursive_mutex> lock(report.mMutex);
    return report.mRequestId;
  }
  static size_t eventCount(XQRequestReport& report) { return report.mSubRequests.size(); }
  // The events collected so far, in order.
  static std::list<XQRequestReport::SubRequestServerApi> events(XQRequestReport& report) {
    return report.mSubRequests.copy();
  }
};

}  // namespace tenvik::test
