#pragma once
// The owner's side of completion callbacks: an owner (an API manager, the local store) holds one
// handle, every XQCallback made from it refers to the handle's lifetime weakly, and destroying
// the handle silences them all and waits for any of their calls still running elsewhere.
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tenvik {

class XQCallbackObserverHandle {
 public:
  // Makes the calling thread's record of admitted calls now, so that it outlives thread-local
  // objects made later on this thread whose destruction may still disable a handle.
  static void prepareThread();

  // The alive state shared by a handle and its callbacks. A call is admitted only while the
  // state is enabled, and disabling waits until every admitted call on another thread is done.
  class Lifetime {
   public:
    // Admits one call on the current thread; false (nothing admitted) once disabled.
    bool enter();
    // Ends a call that enter() admitted on the current thread.
    void leave();
    // Refuses calls from now on and returns when no admitted call runs on another thread;
    // calls admitted on the current thread (an owner destroyed from its own callback) are not
    // waited for, since they cannot end before this returns.
    void disable();
    // Whether calls are still admitted.
    bool enabled() const;

   private:
    mutable std::mutex mMutex;
    std::condition_variable mIdle;
    bool mEnabled = true;
    int mRunning = 0;
  };

  XQCallbackObserverHandle();
  // Disables the handle (see disable()).
  virtual ~XQCallbackObserverHandle();
  XQCallbackObserverHandle(const XQCallbackObserverHandle&) = delete;
  XQCallbackObserverHandle& operator=(const XQCallbackObserverHandle&) = delete;

  // Silences every callback made from this handle, also those made earlier, and returns once
  // none of their calls runs on another thread. An owner whose destructor body tears down what
  // its callbacks use calls this first; destroying the handle does it too. Calling it again does
  // nothing more.
  void disable();
  // Whether the callbacks made from this handle still reach their owner.
  bool isEnabled() const { return mEnabled->enabled(); }

  // The lifetime that callbacks made from this handle refer to (weakly).
  std::weak_ptr<Lifetime> lifetime() const { return mEnabled; }

 private:
  std::shared_ptr<Lifetime> mEnabled;
};

}  // namespace tenvik
