/*
 * Detects endings by comparing the count an operation remembered with the current one, and holds
 * sends behind a flag while a leave is out.
 */
#include "src/message/XQMucSendGate.h"

namespace tenvik {

uint64_t XQMucSendGate::mark() {
  std::lock_guard lock(mLock);
  return mEndings;
}

bool XQMucSendGate::send(uint64_t mark, bool leaves, const std::function<void()>& send, int& endCode) {
  std::unique_lock lock(mLock);
  // A leave out unanswered ends either way within its own time-out, so this wait is bounded.
  mChanged.wait(lock, [&] { return !mLeaveOut || mEndings != mark; });
  // Checked before sending: with mark 3 and a count of 4, nothing goes out.
  if (mEndings != mark) {
    endCode = mEndCode;
    return false;
  }
  if (leaves) mLeaveOut = true;
  send();
  return true;
}

bool XQMucSendGate::endedSince(uint64_t mark, int& endCode) {
  std::lock_guard lock(mLock);
  if (mEndings == mark) return false;
  endCode = mEndCode;
  return true;
}

// After a successful leave, end has to run first; otherwise held operations would wake to an
// unchanged count and send.
void XQMucSendGate::leaveEnded() {
  {
    std::lock_guard lock(mLock);
    mLeaveOut = false;
  }
  mChanged.notify_all();
}

void XQMucSendGate::end(int code) {
  {
    std::lock_guard lock(mLock);
    ++mEndings;
    mEndCode = code;
  }
  mChanged.notify_all();
}

}  // namespace tenvik
