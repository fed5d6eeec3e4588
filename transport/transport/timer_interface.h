// A timer of the platform delegate, made armed by TransportDelegateInterface::CreateTimer. Its
// callable runs on the delegate's loop thread; destroying the timer, also from inside its own
// callable, stops it.
#pragma once

#include <cstdint>

namespace quaro::transport {

class TimerInterface {
 public:
  virtual ~TimerInterface() = default;
  // Arms the timer again with the stored interval.
  virtual void Start() = 0;
  // Disarms the timer.
  virtual void Stop() = 0;
  // Stores |ms| as the interval, then stops and starts the timer.
  virtual void UpdateInterval(uint32_t ms) = 0;
};

}  // namespace quaro::transport
