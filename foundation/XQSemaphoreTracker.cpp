/*
 * Lets a thread sleep on a text key until another thread wakes that key or time runs out. A wait
 * registers its key and notes the wake-up count as its ticket, sleeps in waitFrom until the count
 * differs from the ticket, then drops its registration. Wakers look the key up and call wake,
 * which stores the result and raises the count. The registry lock is taken before a wait object's
 * mLock, and it is not held while a thread sleeps.
 */
#include "foundation/XQSemaphoreTracker.h"

#include "foundation/XQLog.h"

namespace tenvik {
namespace {

// Set on a thread that serves others' wake-ups (the callback thread): a wait without a time limit
// there could wait for itself, so it ends at once as timed out.
thread_local bool tUnboundedWaitsRefused = false;

}  // namespace

void XQSemaphoreTracker::refuseUnboundedWaitsOnThisThread() { tUnboundedWaitsRefused = true; }

bool XQSemaphoreTracker::unboundedWaitsRefusedOnThisThread() { return tUnboundedWaitsRefused; }

using Semaphore = XQSemaphoreTracker::XQSemaphore;

// ---- XQSemaphore -----------------------------------------------------------------------------

uint64_t Semaphore::ticket() {
  std::lock_guard lock(mLock);
  return mWakeups;
}

// Sleeps only while the count still equals |ticket|. If a wake-up has already come, it returns
// that status at once, even without a time limit on a thread that refuses such waits.
int Semaphore::waitFrom(uint64_t ticket, int* code, std::string* message,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mLock);
  int32_t result = mWakeStatus;
  // The refusal leaves the object as if no wait had begun, so a later early wake-up can still be
  // held, and |code| and |message| stay untouched. The lock is released first so that logging does
  // not block wakers.
  if (mWakeups == ticket && timeout.count() <= 0 && tUnboundedWaitsRefused) {
    lock.unlock();
    XQLog::error() << "a wait without a time limit on a thread that may have to wake it was refused";
    return kTimedOut;
  }
  mWaitBegun = true;
  if (mWakeups == ticket) {
    mStatus = kTimedOut;
    ++mSleepers;
    // Comparing counts makes a spurious return of the condition variable go back to sleep.
    // wait_for returns this test's final value, so a wake-up that lands just at the limit still
    // counts as one.
    const auto woken = [this, ticket] { return mWakeups != ticket; };
    bool wasWoken = true;
    if (timeout.count() <= 0) {
      mCondition.wait(lock, woken);
    } else {
      wasWoken = mCondition.wait_for(lock, timeout, woken);
    }
    --mSleepers;
    // Another waiter may have begun meanwhile and set the status back to 1; the wake-up's own
    // status is the one this wait ended with.
    result = wasWoken ? mWakeStatus : kTimedOut;
  }
  mHeld = false;
  // Also written after a time-out, with whatever an earlier wake-up stored (code 0 if none did),
  // so callers must look at the status first.
  if (code != nullptr) *code = mCode;
  if (message != nullptr) *message = mMessage;
  return result;
}

int Semaphore::waitHeld(int* code, std::string* message, std::chrono::milliseconds timeout) {
  uint64_t from = 0;
  {
    std::lock_guard lock(mLock);
    // After one early wake-up the count is 1 and the wait starts from 0, so it returns at once;
    // with nothing held it starts from 1 and sleeps. Three early wake-ups start it from 2 and are
    // used up by one wait. A held wake-up implies a count of at least 1, so the subtraction cannot
    // wrap.
    from = mHeld ? mWakeups - 1 : mWakeups;
  }
  return waitFrom(from, code, message, timeout);
}

int Semaphore::wait(std::chrono::milliseconds timeout) { return waitHeld(nullptr, nullptr, timeout); }

int Semaphore::wait(int& code, std::chrono::milliseconds timeout) {
  return waitHeld(&code, nullptr, timeout);
}

int Semaphore::wait(int& code, std::string& message, std::chrono::milliseconds timeout) {
  return waitHeld(&code, &message, timeout);
}

int Semaphore::waitNext(int& code, std::chrono::milliseconds timeout, const std::function<void()>& start) {
  // Taken before |start| runs, so a held wake-up is already counted and ignored, while one that
  // |start| causes ends the wait.
  const uint64_t from = ticket();
  if (start) start();
  return waitFrom(from, &code, nullptr, timeout);
}

void Semaphore::wake(int32_t status, const int* code, const std::string* message) {
  {
    std::lock_guard lock(mLock);
    mStatus = status;
    mWakeStatus = status;
    // A null pointer keeps the code or text of an earlier wake-up.
    if (code != nullptr) mCode = *code;
    if (message != nullptr) mMessage = *message;
    ++mWakeups;
    mHeld = mSleepers == 0 && !mWaitBegun;
  }
  // Several waits may share the object, so all are woken; each checks the count against its own
  // ticket.
  mCondition.notify_all();
}

void Semaphore::notify() { wake(kNotified, nullptr, nullptr); }
void Semaphore::notify(int code) { wake(kNotified, &code, nullptr); }
void Semaphore::notify(int code, const std::string& message) { wake(kNotified, &code, &message); }
void Semaphore::cancel() { wake(kCancelled, nullptr, nullptr); }
void Semaphore::cancel(int code) { wake(kCancelled, &code, nullptr); }

// ---- XQSemaphoreTracker ----------------------------------------------------------------------

XQSemaphoreTracker::~XQSemaphoreTracker() { removeAll(); }

XQSemaphoreTracker::Registration XQSemaphoreTracker::registerKey(const std::string& key, bool alone) {
  Registration registration;
  // The ticket is taken under the registry's lock, so every wake-up of the key after this point
  // (wakers hold the same lock) ends the wait, also one that comes before the waiter sleeps.
  mSemaphores.runLocked([&] {
    auto found = mSemaphores.find(key);
    if (alone && found != mSemaphores.end()) return;
    if (found == mSemaphores.end()) {
      found = mSemaphores.insert({key, std::make_shared<Semaphore>()}).first;
    }
    registration.semaphore = found->second;
    // Counted under the registry lock, so a wait that is just finishing cannot erase the entry
    // between the look-up and this line. Every registration must be followed by one
    // waitRegistered, or the count stays above 0 and the key stays registered.
    ++registration.semaphore->mRegisteredWaits;
    // On a shared object that was already woken twice the ticket is 2, so only a third wake-up
    // ends this wait.
    registration.ticket = registration.semaphore->ticket();
  });
  return registration;
}

int XQSemaphoreTracker::waitRegistered(const std::string& key, const Registration& registration,
                                       int* code, std::string* message,
                                       std::chrono::milliseconds timeout) {
  // Sleeps without the registry lock, since wakers need it to find the key. The registration's
  // shared pointer keeps the object alive even if the entry is gone.
  const int status = registration.semaphore->waitFrom(registration.ticket, code, message, timeout);
  mSemaphores.runLocked([&] {
    // The entry goes with the last wait sharing it (an earlier one timing out must not cut the
    // others off from their wake-up), and only if it is still this wait's: a later wait may have
    // registered the key anew.
    const bool last = --registration.semaphore->mRegisteredWaits == 0;
    const auto found = mSemaphores.find(key);
    if (last && found != mSemaphores.end() && found->second == registration.semaphore) mSemaphores.erase(found);
  });
  return status;
}

int XQSemaphoreTracker::waitKey(const std::string& key, int* code, std::string* message,
                                std::chrono::milliseconds timeout) {
  return waitRegistered(key, registerKey(key), code, message, timeout);
}

int XQSemaphoreTracker::wait(const std::string& key, std::chrono::milliseconds timeout) {
  return waitKey(key, nullptr, nullptr, timeout);
}

int XQSemaphoreTracker::wait(const std::string& key, int& code, std::chrono::milliseconds timeout) {
  return waitKey(key, &code, nullptr, timeout);
}

int XQSemaphoreTracker::wait(const std::string& key, int& code, std::string& message,
                             std::chrono::milliseconds timeout) {
  return waitKey(key, &code, &message, timeout);
}

int XQSemaphoreTracker::wait(const std::string& key, int& code, std::chrono::milliseconds timeout,
                             const std::function<void()>& start) {
  const Registration registration = registerKey(key);
  // Runs with no lock held, so |start| may itself notify the key; the wait below then returns
  // without sleeping.
  if (start) start();
  return waitRegistered(key, registration, &code, nullptr, timeout);
}

int XQSemaphoreTracker::wait(const std::string& key, int& code, std::string& message,
                             std::chrono::milliseconds timeout, const std::function<void()>& start) {
  const Registration registration = registerKey(key);
  if (start) start();
  return waitRegistered(key, registration, &code, &message, timeout);
}

// Excludes only waits that are already there: a plain wait may still join the key afterwards. On
// kBusy |code| is left as it was.
int XQSemaphoreTracker::waitAlone(const std::string& key, int& code, std::chrono::milliseconds timeout,
                                  const std::function<void()>& start) {
  const Registration registration = registerKey(key, true);
  if (!registration.semaphore) return kBusy;
  if (start) start();
  return waitRegistered(key, registration, &code, nullptr, timeout);
}

bool XQSemaphoreTracker::wakeKey(const std::string& key, int32_t status, const int* code,
                                 const std::string* message) {
  bool registered = false;
  mSemaphores.runLocked([&] {
    const auto found = mSemaphores.find(key);
    if (found == mSemaphores.end()) return;
    registered = true;
    // Waking under the registry lock keeps the entry, and with it the object, in place until the
    // call is done. The entry is not erased here, so a second wake-up before the waiter has left
    // also returns true and replaces the stored result.
    found->second->wake(status, code, message);
  });
  return registered;
}

bool XQSemaphoreTracker::notify(const std::string& key) { return wakeKey(key, kNotified, nullptr, nullptr); }

bool XQSemaphoreTracker::notify(const std::string& key, int code) {
  return wakeKey(key, kNotified, &code, nullptr);
}

bool XQSemaphoreTracker::notify(const std::string& key, int code, const std::string& message) {
  return wakeKey(key, kNotified, &code, &message);
}

bool XQSemaphoreTracker::cancel(const std::string& key) { return wakeKey(key, kCancelled, nullptr, nullptr); }

bool XQSemaphoreTracker::cancel(const std::string& key, int code) {
  return wakeKey(key, kCancelled, &code, nullptr);
}

bool XQSemaphoreTracker::filter(const std::string& text) {
  bool matched = false;
  mSemaphores.runLocked([&] {
    for (auto& [key, semaphore] : mSemaphores) {
      // This is a substring test, so key "1" matches the text "21". The wake-up carries no code,
      // and the waiter reads the one stored before.
      if (key.empty() || text.find(key) != std::string::npos) {
        matched = true;
        semaphore->notify();
      }
    }
  });
  return matched;
}

// The answer may be out of date once the lock is released; waitAlone checks and registers in one
// step.
bool XQSemaphoreTracker::isWaiting(const std::string& key) {
  bool registered = false;
  mSemaphores.runLocked([&] { registered = mSemaphores.find(key) != mSemaphores.end(); });
  return registered;
}

// Two waits sharing a key count as one.
size_t XQSemaphoreTracker::count() { return mSemaphores.size(); }

// Entries stay in the map; each goes when the last wait on it returns, so count() falls only then.
void XQSemaphoreTracker::removeAll() {
  mSemaphores.runLocked([&] {
    for (auto& entry : mSemaphores) entry.second->cancel();
  });
}

void XQSemaphoreTracker::removeAll(int code) {
  mSemaphores.runLocked([&] {
    for (auto& entry : mSemaphores) entry.second->cancel(code);
  });
}

}  // namespace tenvik
