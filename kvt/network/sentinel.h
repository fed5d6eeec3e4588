// A cross-thread wake-up supplied by the platform: any thread may signal it, and the platform then
// runs the sentinel's function on the thread that owns it (the event loop). The key-exchange
// calculators hand results from their worker threads back to the event loop through one.
#pragma once

#include <functional>

namespace quaro::kvt {

class Sentinel {
 public:
  virtual ~Sentinel() = default;

  // Sets |function|, which runs on the owner's thread after each signal. Set it, on the owner's
  // thread, before the first signal.
  virtual void SetFunction(std::function<void()> function) = 0;
  // Safe to call from any thread, and returns without waiting for the function: the function
  // runs on the owner's thread at least once after this call; signals that arrive before it runs
  // may share one run. Once the sentinel is destroyed (on the owner's thread) its function never
  // runs again, however many signals are still pending. The function may destroy the sentinel
  // itself, so nothing of the sentinel may be touched after the function returns.
  virtual void Signal() = 0;
};

}  // namespace quaro::kvt
