#pragma once
// The common base of the core's thread-safe containers (XQVector, XQUniqueVector, XQMap, XQSet,
// XQList): one recursive lock per container, taken by every element operation. Work that spans
// several steps (iteration, look-up then use) runs under runLocked or between lock and unlock.
#include <functional>
#include <mutex>

namespace tenvik {

class XQSTLBase {
 public:
  XQSTLBase() = default;
  // Each container has a lock of its own; copying a container never copies its lock.
  XQSTLBase(const XQSTLBase&) noexcept {}
  XQSTLBase& operator=(const XQSTLBase&) noexcept { return *this; }

  // Takes the container's lock; the same thread may take it again.
  void lock() const { mMutex.lock(); }
  // Takes the container's lock when no other thread holds it; returns whether it did.
  bool try_lock() const { return mMutex.try_lock(); }
  // Releases one hold of the container's lock.
  void unlock() const { mMutex.unlock(); }

  // Calls |f| while holding the lock, which is released also when |f| throws; |f| may use the
  // container's own operations. An empty |f| raises std::bad_function_call.
  void runLocked(const std::function<void()>& f) const {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    f();
  }

 protected:
  using Guard = std::lock_guard<std::recursive_mutex>;

  std::recursive_mutex& mutex() const { return mMutex; }

  // Calls |f| holding the locks of this container and |other|, taken in ascending address order
  // so that two threads assigning two containers to each other cannot deadlock. |other| must be
  // a different container.
  template <typename F>
  void withBothLocked(const XQSTLBase& other, F&& f) const {
    const bool thisFirst = std::less<const XQSTLBase*>()(this, &other);
    std::unique_lock<std::recursive_mutex> firstHold(thisFirst ? mMutex : other.mMutex);
    std::unique_lock<std::recursive_mutex> secondHold(thisFirst ? other.mMutex : mMutex);
    f();
  }

 private:
  mutable std::recursive_mutex mMutex;
};

}  // namespace tenvik
