// The engine's time source. Every kvt object reads the current time through it, never from the
// system, so that the platform binding supplies a steady clock and tests drive a virtual one.
#pragma once

#include "transport/time/time.h"

namespace quaro::kvt {

class Clock {
 public:
  virtual ~Clock() = default;
  // Returns the current time.
  virtual time::Time Now() const = 0;
  // Returns how far a time read from this clock may lie from the true time (its resolution).
  virtual time::Time::Delta MaxDeviation() const = 0;
};

}  // namespace quaro::kvt
