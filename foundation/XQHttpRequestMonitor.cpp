/*
 * Turns request results into a signal to fetch DNS again: a result clears, keeps or advances one
 * atomic count, and the thread whose step wraps it calls the listeners itself.
 */
#include "foundation/XQHttpRequestMonitor.h"

namespace tenvik {
namespace {

constexpr int kFailuresBeforeSignal = 6;

// These statuses neither count nor clear, so five failures, a 404 and one more failure still
// signal.
bool isIgnoredStatus(long result) {
  switch (result) {
    case 400: case 401: case 403: case 404: case 413: case 429: case 500: case 503:
      return true;
    default:
      return false;
  }
}

}  // namespace

void XQHttpRequestMonitor::addHttpRequestResult(long result) {
  if (result >= 200 && result <= 299) {
    mFailedTimes.store(0);
  } else if (!isIgnoredStatus(result)) {
    increaseFailedTimes();
  }
}

void XQHttpRequestMonitor::addListener(XQHttpErrorListener* listener) {
  if (listener) mListeners.insert(listener);
}

void XQHttpRequestMonitor::removeListener(XQHttpErrorListener* listener) {
  if (listener) mListeners.erase(listener);
}

void XQHttpRequestMonitor::clearListeners() { mListeners.clear(); }

void XQHttpRequestMonitor::increaseFailedTimes() {
  int counted = mFailedTimes.load();
  int next;
  // A failed exchange reloads counted, so next is worked out afresh; afterwards counted is the
  // value this thread replaced. Replacing 5 stores 0 and signals; replacing 4 stores 5 and
  // returns.
  do {
    next = counted + 1 >= kFailuresBeforeSignal ? 0 : counted + 1;
  } while (!mFailedTimes.compare_exchange_weak(counted, next));
  if (counted + 1 < kFailuresBeforeSignal) return;
  mListeners.runLocked([this] {
    for (XQHttpErrorListener* listener : mListeners) {
      if (listener) listener->onNeedFetchDNS();
    }
  });
}

void XQHttpRequestMonitor::resetFailedTimes() { mFailedTimes.store(0); }

}  // namespace tenvik
