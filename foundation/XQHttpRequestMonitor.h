#pragma once
// Counts failed REST results in a row and, on the sixth counted failure without a success in
// between, tells every XQHttpErrorListener to fetch the server configuration again. Results
// arrive from any request thread; listeners are called on the reporting thread.
#include <atomic>

#include "foundation/XQHttpErrorListener.h"
#include "foundation/XQHttpRequestMonitorInterface.h"
#include "foundation/XQSet.h"

namespace tenvik {

class XQHttpRequestMonitor : public XQHttpRequestMonitorInterface {
 public:
  XQHttpRequestMonitor() = default;
  XQHttpRequestMonitor(const XQHttpRequestMonitor&) = delete;
  XQHttpRequestMonitor& operator=(const XQHttpRequestMonitor&) = delete;

  // A 2xx |result| clears the count; 400, 401, 403, 404, 413, 429, 500 and 503 are ignored;
  // every other status and every negative code counts as a failure.
  void addHttpRequestResult(long result) override;
  void addListener(XQHttpErrorListener* listener) override;
  void removeListener(XQHttpErrorListener* listener) override;
  void clearListeners() override;

  // Counts one failure; the sixth since the count was last 0 resets it and tells every listener.
  void increaseFailedTimes();
  // Sets the failure count to 0.
  void resetFailedTimes();

 private:
  friend class XQHttpRequestMonitorPeer;
  // Counted failures since the last success or signal; one atomic step per failure, so each
  // sixth failure of a run signals exactly once however many threads report.
  std::atomic<int> mFailedTimes{0};
  XQSet<XQHttpErrorListener*> mListeners;
};

}  // namespace tenvik
