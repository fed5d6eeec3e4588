#pragma once
// Keyed waits: a thread that sent a request blocks on a text key until the thread that receives
// the answer wakes that key with a result code and text, or until a time-out. Messaging, the
// session, groups and the protocol client each own a tracker; the timer uses one wait object.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/XQMap.h"

namespace tenvik {
namespace test {
class XQSemaphoreTrackerPeer;
class XQTimerPeer;
}

class XQTimer;

class XQSemaphoreTracker {
 public:
  // How a wait ended.
  enum Status : int32_t {
    kNotified = 0,
    kTimedOut = 1,
    kCancelled = 2,
    // Not waited: another wait was registered under the key (waitAlone).
    kBusy = 3,
  };

  // A one-shot wait object. A wake-up ends the waits sleeping on it. One that comes before any
  // wait has begun on the object is held for the first wait, which returns it at once; once a
  // wait has begun, a wake-up that finds nobody sleeping only stores its status, code and text.
  class XQSemaphore {
   public:
    XQSemaphore() = default;
    XQSemaphore(const XQSemaphore&) = delete;
    XQSemaphore& operator=(const XQSemaphore&) = delete;
    virtual ~XQSemaphore() = default;

    // Blocks until woken or until |timeout| has passed (|timeout| <= 0 waits without a limit);
    // returns the status.
    int wait(std::chrono::milliseconds timeout);
    // As wait(|timeout|); |code| receives the code of the last wake-up that carried one.
    int wait(int& code, std::chrono::milliseconds timeout);
    // As wait(|timeout|); |code| and |message| receive those of the last wake-up carrying them.
    int wait(int& code, std::string& message, std::chrono::milliseconds timeout);

    // Wakes the wait with status 0.
    void notify();
    // Wakes the wait with status 0 and stores |code|.
    void notify(int code);
    // Wakes the wait with status 0 and stores |code| and |message|.
    void notify(int code, const std::string& message);
    // Wakes the wait with status 2.
    void cancel();
    // Wakes the wait with status 2 and stores |code|.
    void cancel(int code);
    // Blocks until the next wake-up after this call, ignoring one held from before, or until
    // |timeout| has passed (<= 0: no limit); |start| runs once the wait counts wake-ups and
    // before it sleeps. Returns the status; |code| receives the wake-up's code.
    int waitNext(int& code, std::chrono::milliseconds timeout, const std::function<void()>& start = {});

   private:
    friend class XQSemaphoreTracker;
    friend class test::XQSemaphoreTrackerPeer;
    friend class test::XQTimerPeer;
    friend class XQTimer;

    // The number of wake-ups so far: a wait from this ticket ends on any later wake-up.
    uint64_t ticket();
    int waitFrom(uint64_t ticket, int* code, std::string* message, std::chrono::milliseconds timeout);
    int waitHeld(int* code, std::string* message, std::chrono::milliseconds timeout);
    void wake(int32_t status, const int* code, const std::string* message);

    std::mutex mLock;
    std::condition_variable mCondition;
    // Waits registered on this object's key and not yet returned; read and written only under the
    // tracker's registry lock. The key's entry goes with the last of them.
    int mRegisteredWaits = 0;
    // -1 no wait has begun; 1 a wait has begun (still 1 after a time-out); 0 or 2 woken.
    int32_t mStatus = -1;
    int32_t mCode = 0;
    std::string mMessage;
    int32_t mWakeStatus = -1;  // status of the latest wake-up
    uint64_t mWakeups = 0;
    int mSleepers = 0;
    bool mWaitBegun = false;  // a wait has begun on this object
    bool mHeld = false;       // a wake-up came before any wait had begun
  };

  // From now on a wait without a time limit on the calling thread ends at once with status 1
  // (unless its wake-up has already come) and logs an error: for a thread that delivers other
  // threads' wake-ups, such as the callback thread, which would otherwise wait for itself.
  static void refuseUnboundedWaitsOnThisThread();
  // Whether refuseUnboundedWaitsOnThisThread was called on the calling thread.
  static bool unboundedWaitsRefusedOnThisThread();

  XQSemaphoreTracker() = default;
  XQSemaphoreTracker(const XQSemaphoreTracker&) = delete;
  XQSemaphoreTracker& operator=(const XQSemaphoreTracker&) = delete;
  // Cancels every registered wait (status 2).
  virtual ~XQSemaphoreTracker();

  // Blocks on |key| until woken or until |timeout| has passed (<= 0: no limit); returns the
  // status. A wake-up of |key| that comes after this call registered it counts even when it comes
  // before the thread sleeps.
  int wait(const std::string& key, std::chrono::milliseconds timeout);
  // As wait(|key|, |timeout|); |code| receives the wait object's code.
  int wait(const std::string& key, int& code, std::chrono::milliseconds timeout);
  // As wait(|key|, |timeout|); |code| and |message| receive the wait object's code and text.
  int wait(const std::string& key, int& code, std::string& message, std::chrono::milliseconds timeout);
  // As wait(|key|, |code|, |timeout|), calling |start| once the key is registered and before
  // sleeping: a wake-up that |start| provokes counts however fast it comes.
  int wait(const std::string& key, int& code, std::chrono::milliseconds timeout,
           const std::function<void()>& start);
  // As wait(|key|, |code|, |message|, |timeout|), calling |start| once the key is registered
  // and before sleeping.
  int wait(const std::string& key, int& code, std::string& message, std::chrono::milliseconds timeout,
           const std::function<void()>& start);

  // As wait(|key|, |code|, |timeout|, |start|) when no wait is registered under |key|; otherwise
  // kBusy at once, without registering or calling |start|. Looking at the key and registering it
  // are one step: of several threads that begin it at once, one waits and the others get kBusy.
  int waitAlone(const std::string& key, int& code, std::chrono::milliseconds timeout,
                const std::function<void()>& start);

  // Wakes the wait on |key| with status 0; whether |key| is registered.
  bool notify(const std::string& key);
  // Wakes the wait on |key| with status 0 and |code|; whether |key| is registered.
  bool notify(const std::string& key, int code);
  // Wakes the wait on |key| with status 0, |code| and |message|; whether |key| is registered.
  bool notify(const std::string& key, int code, const std::string& message);
  // Wakes the wait on |key| with status 2; whether |key| is registered.
  bool cancel(const std::string& key);
  // Wakes the wait on |key| with status 2 and |code|; whether |key| is registered.
  bool cancel(const std::string& key, int code);
  // Wakes with status 0 the wait of every registered key that is empty or occurs in |text|;
  // whether any key matched.
  bool filter(const std::string& text);
  // Whether |key| is registered.
  bool isWaiting(const std::string& key);
  // The number of registered keys.
  size_t count();
  // Wakes every registered wait with status 2.
  void removeAll();
  // Wakes every registered wait with status 2 and |code|.
  void removeAll(int code);

 private:
  friend class test::XQSemaphoreTrackerPeer;

  // A key's wait object and the ticket from which a wait on it counts wake-ups.
  struct Registration {
    std::shared_ptr<XQSemaphore> semaphore;
    uint64_t ticket = 0;
  };
  // Registers a wait on |key|; with |alone|, only when none is registered (else the
  // registration's semaphore is null).
  Registration registerKey(const std::string& key, bool alone = false);
  int waitRegistered(const std::string& key, const Registration& registration, int* code,
                     std::string* message, std::chrono::milliseconds timeout);
  int waitKey(const std::string& key, int* code, std::string* message, std::chrono::milliseconds timeout);
  bool wakeKey(const std::string& key, int32_t status, const int* code, const std::string* message);

  XQMap<std::string, std::shared_ptr<XQSemaphore>> mSemaphores;
};

}  // namespace tenvik
