// A repeating timer whose schedule the platform supplies: subclasses run the callback every period
// on the event-loop thread until it is cleared, updated or destroyed (also from inside the
// callback). kvt objects get theirs from the session or the path and own them.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace quaro::base {

class Timer {
 public:
  Timer() = default;
  virtual ~Timer() = default;

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Replaces any running schedule with a call of |method| on |object| every |period_ms|
  // milliseconds.
  template <typename T>
  void Update(uint32_t period_ms, void (T::*method)(), T* object) {
    UpdateInternal(period_ms, [method, object] { (object->*method)(); });
  }
  // Stops the schedule until the next Update.
  virtual void Clear() = 0;
  // True while no schedule runs.
  virtual bool IsIdle() const = 0;

 protected:
  // Replaces any running schedule with |callback| every |period_ms| milliseconds.
  virtual void UpdateInternal(uint32_t period_ms, std::function<void()> callback) = 0;
};

}  // namespace quaro::base
