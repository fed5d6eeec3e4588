// Recognises an abnormal link on one path: acknowledgements that stop for a long spell while the
// RTT climbs and then arrive in a burst. It also gives the deadline after which the path treats
// its acknowledgements as stuck. The path feeds it every ACK and send.
#pragma once

#include <cstdint>

#include "kvt/base/optional.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class AbnormalNetworkDetectorPeer;
}  // namespace test

class AbnormalNetworkDetector {
 public:
  using Delta = time::Time::Delta;

  // A gap between acknowledgements shorter than this never announces a burst.
  static constexpr Delta kAckDiffMinGap = Delta::FromMilliseconds(50);
  // The latest RTT must exceed the smoothed one by more than this for a burst.
  static constexpr Delta kRttDivergeThreshold = Delta::FromMilliseconds(60);

  enum State : uint8_t { kNormal = 0, kBurstSeen = 1, kAbnormal = 2 };

  AbnormalNetworkDetector() = default;
  AbnormalNetworkDetector(const AbnormalNetworkDetector&) = delete;
  AbnormalNetworkDetector& operator=(const AbnormalNetworkDetector&) = delete;

  // An ACK frame arrived at |now| leaving |bytes_in_flight| with a window of |congestion_window|
  // bytes, its RTT sample exceeding the smoothed RTT by |rtt_diverge|.
  void OnAckFrame(time::Time now, uint32_t bytes_in_flight, uint32_t congestion_window, Delta rtt_diverge);
  // A packet was sent at |now|.
  void OnPacketSent(time::Time now);
  // True while enabled and abnormal; absent while disabled.
  Optional<bool> GetAbnormalLink() const;
  // When acknowledgements count as stuck with |bytes_in_flight| at |now|: never before
  // |reference| + 60 ms; 0 (none) with nothing in flight or no acknowledgement rhythm yet.
  time::Time GetAckStuckTimeout(time::Time now, time::Time reference, uint32_t bytes_in_flight) const;

  // The first flag: burst and abnormal-link detection.
  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  // The second flag: the path lifts its congestion window when acknowledgements are stuck.
  void set_stuck_handling(bool enabled) { stuck_handling_ = enabled; }
  bool stuck_handling() const { return stuck_handling_; }
  State state() const { return state_; }
  // The smoothed gap between acknowledgements; negative while unknown.
  Delta smoothed_ack_interval() const { return smoothed_ack_interval_; }

 private:
  friend class test::AbnormalNetworkDetectorPeer;

  // Closes the counting window at |now| when it is older than 50 ms.
  void MaybeCloseCountingWindow(time::Time now);

  bool enabled_ = true;
  bool stuck_handling_ = true;
  State state_ = kNormal;
  time::Time last_ack_time_;
  Delta smoothed_ack_interval_ = Delta::FromMicroseconds(-1);
  time::Time window_start_;
  time::Time last_burst_time_;
  uint32_t acks_in_window_ = 0;
  float smoothed_acks_per_window_ = -1;
};

}  // namespace quaro::kvt
