/*
 * Tracks admitted calls in two places: a count per lifetime under its mutex, and a list per thread
 * of the lifetimes entered there. Disabling compares the two, so it waits for calls on other
 * threads but not for those below it on its own stack. Each successful enter() needs one leave()
 * on the same thread.
 */
#include "src/message/XQCallbackObserverHandle.h"

#include <algorithm>
#include <vector>

namespace tenvik {

namespace {

// The lifetimes whose calls run on this thread, innermost last (a callback may run another
// owner's callback, or its own again).
thread_local std::vector<const XQCallbackObserverHandle::Lifetime*> tEntered;

}  // namespace

void XQCallbackObserverHandle::prepareThread() { tEntered.reserve(4); }

bool XQCallbackObserverHandle::Lifetime::enter() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mEnabled) {
    return false;
  }
  ++mRunning;
  tEntered.push_back(this);
  return true;
}

void XQCallbackObserverHandle::Lifetime::leave() {
  // Searches from the back, so a nested entry of the same lifetime is removed before the outer
  // one.
  auto it = std::find(tEntered.rbegin(), tEntered.rend(), this);
  if (it != tEntered.rend()) {
    tEntered.erase(std::next(it).base());
  }
  std::lock_guard<std::mutex> lock(mMutex);
  --mRunning;
  // A disabling thread with one call of its own waits for a count of 1, not 0, so once disabled
  // each ending call must wake it.
  if (mRunning == 0 || !mEnabled) {
    mIdle.notify_all();
  }
}

void XQCallbackObserverHandle::Lifetime::disable() {
  // The list belongs to this thread, so counting needs no lock.
  const auto own = std::count(tEntered.begin(), tEntered.end(), this);
  std::unique_lock<std::mutex> lock(mMutex);
  mEnabled = false;
  mIdle.wait(lock, [&] { return mRunning <= own; });
}

bool XQCallbackObserverHandle::Lifetime::enabled() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEnabled;
}

XQCallbackObserverHandle::XQCallbackObserverHandle() : mEnabled(std::make_shared<Lifetime>()) {}

XQCallbackObserverHandle::~XQCallbackObserverHandle() { disable(); }

void XQCallbackObserverHandle::disable() { mEnabled->disable(); }

}  // namespace tenvik
