// How the kvt engine reaches its host for time, randomness, alarms, repeating timers and the
// state of the platform's crypto. The transport library's binding implements it over the event
// loop; tests implement it over a virtual clock. Everything it hands out is used on the
// event-loop thread only.
#pragma once

#include <memory>

#include "kvt/base/clock.h"
#include "kvt/base/random.h"
#include "transport/base/alarm.h"
#include "transport/base/timer.h"

namespace quaro::kvt {

class PlatformInterface {
 public:
  virtual ~PlatformInterface() = default;

  // Returns the clock every kvt object reads the time from; it lives as long as the platform.
  virtual const Clock* GetClock() const = 0;
  // Returns the random source of the engine; it lives as long as the platform.
  virtual Random* GetRandom() = 0;
  // Returns a new alarm that calls |visitor| (may be null: the owner sets a callback later).
  virtual std::unique_ptr<base::Alarm> CreateAlarm(base::Alarm::Visitor* visitor) = 0;
  // Returns a new repeating timer, idle until its first Update.
  virtual std::unique_ptr<base::Timer> CreateTimer() = 0;
  // Returns whether the platform's crypto (AES-GCM and P-256 through the transport library) is
  // usable.
  virtual bool IsCryptoReady() const = 0;
  // Called by the handshakes after each key derivation; nothing to do unless the platform keeps
  // time at a coarser accuracy it wants to refine.
  virtual void CalibrateTimeAccuracy() {}
};

}  // namespace quaro::kvt
