// What the kvt engine needs of its host: the clock, the random source, one-shot alarms, repeating
// timers, cross-thread sentinels and the crypto switch. The transport adapter's platform binding
// implements it over the event loop; tests implement it over a virtual clock.
#pragma once

#include <memory>

#include "kvt/base/clock.h"
#include "kvt/base/random.h"
#include "kvt/network/sentinel.h"
#include "transport/base/alarm.h"
#include "transport/base/timer.h"

namespace quaro::kvt {

class PlatformInterface {
 public:
  virtual ~PlatformInterface() = default;

  // The engine's clock; lives as long as the platform.
  virtual const Clock* GetClock() const = 0;
  // The engine's random source; lives as long as the platform.
  virtual Random* GetRandom() = 0;
  // Returns a new alarm that calls |visitor| (may be null: the owner sets the callback later).
  virtual std::unique_ptr<base::Alarm> CreateAlarm(base::Alarm::Visitor* visitor) = 0;
  // Returns a new alarm for an object that keeps several (a path): by default an ordinary alarm.
  virtual std::unique_ptr<base::Alarm> CreateArenaScopedAlarm(base::Alarm::Visitor* visitor) {
    return CreateAlarm(visitor);
  }
  // Returns a new repeating timer, idle until updated.
  virtual std::unique_ptr<base::Timer> CreateTimer() = 0;
  // Returns a new sentinel whose function runs on the platform's thread, or null when the platform
  // has none (the default): the server's key exchange then computes every shared key on the
  // platform's thread instead of on worker threads.
  virtual std::unique_ptr<Sentinel> CreateSentinel() { return nullptr; }
  // Whether the host's crypto functions may be used.
  virtual bool IsCryptoReady() const = 0;
  // Called by the handshakes after each key derivation; by default does nothing.
  virtual void CalibrateTimeAccuracy() {}
};

}  // namespace quaro::kvt
