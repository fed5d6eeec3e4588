// Remembers the ids of recently destroyed incoming streams so that late frames for them are
// dropped instead of opening a new stream: an id rests for 5 link RTTs plus 2 s. The session owns
// it and is its delegate.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "kvt/base/clock.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class TimeWaitStreams {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The link's current RTT, which sets the length of the rest.
    virtual time::Time::Delta LinkRtt() const = 0;
  };

  // The fixed part of the rest.
  static constexpr time::Time::Delta kBasePeriod = time::Time::Delta::FromSeconds(2);
  // Sweeps happen at most this often.
  static constexpr time::Time::Delta kSweepInterval = time::Time::Delta::FromSeconds(1);

  TimeWaitStreams(Delegate* delegate, const Clock* clock) : delegate_(delegate), clock_(clock) {}
  TimeWaitStreams(const TimeWaitStreams&) = delete;
  TimeWaitStreams& operator=(const TimeWaitStreams&) = delete;

  // Records that incoming stream |id| was destroyed at |now|, then sweeps.
  void OnIncomingStreamDestroyed(uint16_t id, time::Time now);
  // Whether |id| is still resting; an id whose rest has ended is forgotten.
  bool IsTimeWaitStream(uint16_t id);
  // Forgets every id whose rest has ended at |now|, at most once per second.
  void OnTimer(time::Time now);

  size_t size() const { return destroyed_.size(); }

 private:
  time::Time::Delta Period() const { return delegate_->LinkRtt() * 5 + kBasePeriod; }

  Delegate* delegate_;
  const Clock* clock_;
  time::Time last_sweep_;
  std::unordered_map<uint16_t, time::Time> destroyed_;
};

}  // namespace quaro::kvt
