// Keeps one path alive and watches its peer: asks the path to ping after a quiet spell of
// sending, reports a peer that has been silent for the remote timeout, and tells the path when it
// may slow its periodic work (little data for a while) and when data flows again.
#pragma once

#include <cstdint>

#include "kvt/network/rate_limiter.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class AliveKeeper {
 public:
  using Delta = time::Time::Delta;

  // A path is idle enough for low-power mode after this long without its data limiter refusing.
  static constexpr Delta kLowPowerIntervalThreshold = Delta::FromSeconds(1);

  class Delegate {
   public:
    // Nothing arrived from the peer for the remote timeout.
    virtual void OnRemoteTimeout() = 0;
    // Nothing was sent for the ping interval: send a ping at |now|.
    virtual void TimeToPing(time::Time now) = 0;
    // Data flows again at |now| after low-power mode.
    virtual void OnExitLowPowerMode(time::Time now) = 0;
    virtual ~Delegate() = default;
  };

  // Makes a keeper reporting to |delegate| (not owned), started at |now|, with |remote_timeout|
  // and |ping_interval|; 0 or infinite switches the check or the pings off.
  AliveKeeper(Delegate* delegate, time::Time now, Delta remote_timeout, Delta ping_interval);
  AliveKeeper(const AliveKeeper&) = delete;
  AliveKeeper& operator=(const AliveKeeper&) = delete;

  // A packet left the path at |now|; |is_data| when it carried application data. A data packet
  // that the limiter refuses in low-power mode ends that mode.
  void OnPacketSent(time::Time now, bool is_data);
  // The path's tick at |now|: pings once nothing was sent for the ping interval, and at every
  // tick while nothing was received for it; reports a remote timeout whose deadline is pushed out
  // once by |grace| when data was sent shortly before it.
  void OnTimer(time::Time now, Delta grace);
  // Enters low-power mode at |now| when the path has been nearly idle for more than 1 s; true
  // when it did (the path then slows down).
  bool MaybeEnterLowPowerMode(time::Time now);

  // A packet arrived from the peer at |now|.
  void set_last_received_time(time::Time now) { last_received_time_ = now; }
  void set_remote_timeout(Delta timeout) { remote_timeout_ = timeout; }
  void set_ping_interval(Delta interval) { ping_interval_ = interval; }

  time::Time last_received_time() const { return last_received_time_; }
  time::Time last_sent_time() const { return last_sent_time_; }
  time::Time last_data_sent_time() const { return last_data_sent_time_; }
  Delta remote_timeout() const { return remote_timeout_; }
  Delta ping_interval() const { return ping_interval_; }
  bool in_low_power_mode() const { return low_power_mode_; }

 private:
  static bool IsOn(Delta value) { return !value.IsZero() && !value.IsInfinite(); }

  Delegate* delegate_;
  Delta remote_timeout_;
  Delta ping_interval_;
  time::Time last_received_time_;
  time::Time last_sent_time_;
  time::Time last_data_sent_time_;
  RateLimiter data_limiter_;
  bool low_power_mode_ = false;
};

}  // namespace quaro::kvt
