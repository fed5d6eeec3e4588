// The rate-based sender of the PCC kind: it sends in monitor intervals at chosen rates, scores each
// finished interval with a utility of delivered bytes, loss and RTT change, and moves its rate
// toward higher utility (doubling while starting, paired trials while probing, growing steps once
// a direction is decided).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kvt/base/bandwidth.h"
#include "kvt/base/packet_number.h"
#include "kvt/base/windowed_filter.h"
#include "kvt/core/congestion_control/bandwidth_sampler.h"
#include "kvt/core/congestion_control/pcc_monitor_interval_queue.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro::kvt {

namespace test {
class PccSenderPeer;
}  // namespace test

class Random;
class RttStats;
class UnackedPacketMapInterface;

// A sending rate with the utility its interval earned.
struct UtilityInfo {
  Bandwidth sending_rate;
  float utility = 0;
};

// Returns the utility of the finished |interval|: its delivery rate weighed by a loss factor and an
// RTT-change factor, less its loss rate.
float CalculateUtility(const MonitorInterval& interval);

class PccSender : public SendAlgorithmInterface, public PccMonitorIntervalQueueDelegateInterface {
 public:
  enum SenderMode : uint32_t { STARTING = 0, PROBING = 1, DECISION_MADE = 2 };
  enum RateChangeDirection : uint32_t { INCREASE = 0, DECREASE = 1 };

  // A snapshot of the sender for debugging.
  struct DebugState {
    uint32_t mode = STARTING;
    Bandwidth sending_rate;
    Delta latest_rtt;
    Delta smoothed_rtt;
    Delta rtt_dev;
    bool is_useful = false;
    time::Time first_packet_sent_time;
    time::Time last_packet_sent_time;
    PacketNumber first_packet_number;
    PacketNumber last_packet_number;
    uint32_t bytes_sent = 0;
    uint32_t bytes_acked = 0;
    uint32_t bytes_lost = 0;
    Delta rtt_on_monitor_start;
    Delta rtt_on_monitor_end;
    float latest_utility = 0;
    Bandwidth bandwidth;

    friend std::ostream& operator<<(std::ostream& os, const DebugState& state);
  };

  // Makes a sender over |rtt| and |unacked| (not owned; |unacked| may be null) starting at the
  // rate of |initial_window_packets| segments per initial RTT; |random| (not owned) draws the
  // probing order. |max_window_packets| is not used.
  PccSender(const RttStats* rtt, const UnackedPacketMapInterface* unacked, uint32_t initial_window_packets,
            uint32_t max_window_packets, Random* random);

  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                         const AckedPacketVector& acked, const LostPacketVector& lost) override;
  void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool) override {}
  Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override { return max_bandwidth_.GetBest(); }
  uint32_t GetCongestionWindow() const override;
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  std::string GetDebugState() const override;
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return CongestionControlType::kPcc; }
  void OnApplicationLimited(time::Time now, uint32_t bytes_in_flight) override;
  void OnConfigChanged(const Config&) override {}

  void OnUtilityAvailable(const std::vector<const MonitorInterval*>& intervals) override;

  // The sender's state for debugging; the queue must not be empty.
  DebugState ExportDebugState() const;

 private:
  friend class test::PccSenderPeer;

  using MaxBandwidthFilter = WindowedFilter<Bandwidth, MaxFilter<Bandwidth>, uint64_t, uint64_t>;

  void MaybeSetSendingRate();
  bool CreateUsefulInterval() const;
  Bandwidth GetSendingRateForNonUsefulInterval() const;
  void UpdateBandwidthSampler(time::Time event_time, const AckedPacketVector& acked, const LostPacketVector& lost);
  bool CheckForRttInflation() const;
  void EnterProbing();
  void EnterDecisionMade();
  void RestoreCentralSendingRate();
  bool CanMakeDecision(const std::vector<UtilityInfo>& utility_info) const;
  bool CanSend(uint32_t bytes_in_flight) const;
  float RttFluctuationToleranceRatio() const;
  // min(0.1, 0.02 x rounds) in single precision.
  float DecisionStep() const;
  RateChangeDirection RandomDirection() const;

  SenderMode mode_ = STARTING;
  Bandwidth sending_rate_;
  bool has_seen_valid_rtt_ = false;
  float latest_utility_ = 0;
  Delta monitor_duration_;
  RateChangeDirection direction_ = INCREASE;
  uint64_t rounds_ = 1;
  PccMonitorIntervalQueue interval_queue_;
  const RttStats* rtt_stats_;
  const UnackedPacketMapInterface* unacked_packets_;
  Random* random_;
  BandwidthSampler sampler_;
  MaxBandwidthFilter max_bandwidth_;
  PacketNumber last_sent_packet_{0};
  PacketNumber current_round_trip_end_{0};
  uint64_t round_trip_count_ = 0;
};

}  // namespace quaro::kvt
