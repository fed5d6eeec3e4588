// The delay-based window sender of the Copa kind: it compares a target rate set by the queueing
// delay (standing RTT over the minimum RTT) with the window's rate and moves the window toward it
// with a velocity that doubles while the direction holds. Losses play no part.
#pragma once

#include <cstdint>

#include "kvt/base/windowed_filter.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro::kvt {

namespace test {
class CopaSenderPeer;
}  // namespace test

class RttStats;

class CopaSender : public SendAlgorithmInterface {
 public:
  struct VelocityState {
    enum Direction : int32_t { kNone = 0, kUp = 1, kDown = 2 };
  };

  // Makes a sender reading |rtt| (not owned) with windows of |initial_window_packets| and
  // |max_window_packets| segments; |unacked| and |random| are not used.
  CopaSender(const RttStats* rtt, const UnackedPacketMapInterface* unacked, uint32_t initial_window_packets,
             uint32_t max_window_packets, Random* random = nullptr);

  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                         const AckedPacketVector& acked, const LostPacketVector& lost) override;
  void OnPacketSent(time::Time, uint32_t, PacketNumber, uint32_t, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override { return pacing_rate_; }
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return congestion_window_; }
  bool InSlowStart() const override { return slow_start_; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return CongestionControlType::kCopa; }
  void OnConfigChanged(const Config&) override {}

 private:
  friend class test::CopaSenderPeer;

  using RttFilter = WindowedFilter<Delta, MinFilter<Delta>, time::Time, Delta>;

  // Moves the window for the |acked| packets of an event at |ack_time|.
  void OnPacketAcked(const AckedPacketVector& acked, time::Time ack_time);
  // Once per smoothed RTT compares the window with the last record and updates the velocity.
  void CheckAndUpdateDirection(time::Time ack_time);
  // Switches to |direction| at |ack_time| with the velocity back at 1.
  void ChangeDirection(VelocityState::Direction direction, time::Time ack_time);
  // Paces at twice the bandwidth estimate.
  void CalculatePacingRate();
  // The window change for |acked_packets| at the current velocity, in bytes.
  uint32_t WindowStep(size_t acked_packets) const;
  void WritePlotRecord(time::Time ack_time, bool increase, double target_rate, double current_rate, Delta delay,
                       Delta rtt_min, Delta rtt_standing, int64_t window_delta) const;

  const RttStats* rtt_stats_;
  uint32_t congestion_window_;
  uint32_t max_congestion_window_;
  uint32_t min_congestion_window_ = 4 * kDefaultTcpMss;
  Bandwidth pacing_rate_;
  bool slow_start_ = true;
  time::Time last_cwnd_double_time_;
  RttFilter min_rtt_filter_;
  RttFilter standing_rtt_filter_;
  uint64_t velocity_ = 1;
  VelocityState::Direction direction_ = VelocityState::kNone;
  uint64_t times_direction_same_ = 0;
  uint32_t last_recorded_cwnd_ = 0;
  time::Time last_cwnd_record_time_;
  double latency_factor_ = 0.5;
  bool use_rtt_standing_ = false;
};

}  // namespace quaro::kvt
