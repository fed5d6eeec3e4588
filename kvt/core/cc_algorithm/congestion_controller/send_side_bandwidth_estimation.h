// The loss-based half of the delay-based controller and the source of its target rate: 8 % more
// per second while the loss stays low, a cut in proportion to the loss when it is high, the
// delay-based estimate followed during the start phase and never exceeded.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "kvt/core/cc_algorithm/data_rate.h"
#include "kvt/core/cc_algorithm/time_delta.h"
#include "kvt/core/cc_algorithm/timestamp.h"

namespace quaro {

namespace test {
class SendSideBandwidthEstimationPeer;
}  // namespace test

// Backs off by |drop_fraction| every |drop_interval| while the propagation RTT exceeds |rtt_limit|.
struct RttBasedBackoffConfig {
  TimeDelta rtt_limit = TimeDelta::PlusInfinity();
  double drop_fraction = 0.5;
  TimeDelta drop_interval = TimeDelta::Millis(300);
};

class SendSideBandwidthEstimation {
 public:
  SendSideBandwidthEstimation() = default;
  SendSideBandwidthEstimation(const SendSideBandwidthEstimation&) = delete;
  SendSideBandwidthEstimation& operator=(const SendSideBandwidthEstimation&) = delete;

  // Writes the target |bitrate| (bps), the last |fraction_loss| (x 256) and the RTT in ms.
  void CurrentEstimate(int* bitrate, uint8_t* fraction_loss, int64_t* rtt_ms) const;
  // Runs the loss-based decision at |at_time|.
  void UpdateEstimate(Timestamp at_time);
  // Takes the receiver's estimate |bandwidth| at |at_time| as a cap.
  void UpdateReceiverEstimate(Timestamp at_time, DataRate bandwidth);
  // Takes the delay-based estimate |bitrate| at |at_time| as a cap.
  void UpdateDelayBasedEstimate(Timestamp at_time, DataRate bitrate);
  // Takes a receiver report of |fraction_lost| (x 256) over |number_of_packets| with |rtt|.
  void UpdateReceiverBlock(uint8_t fraction_lost, TimeDelta rtt, int number_of_packets, Timestamp at_time);
  // Adds |packets_lost| of |number_of_packets| expected at |at_time|; decides once 20 are counted.
  void UpdatePacketsLost(int packets_lost, int number_of_packets, Timestamp at_time);
  // Takes a positive |rtt| at |at_time| as the last round-trip time.
  void UpdateRtt(TimeDelta rtt, Timestamp at_time);
  // Stores the propagation |rtt| measured at |at_time|.
  void UpdatePropagationRtt(Timestamp at_time, TimeDelta rtt);
  // Applies |min_bitrate| and |max_bitrate|, and restarts from |send_bitrate| when present.
  void SetBitrates(std::optional<DataRate> send_bitrate, DataRate min_bitrate, DataRate max_bitrate,
                   Timestamp at_time);
  // Restarts the estimate at |bitrate| at |at_time|, forgetting the delay-based cap.
  void SetSendBitrate(DataRate bitrate, Timestamp at_time);
  // Sets the floor (at least 10 kbps) and the ceiling (1 Gbps when not a positive finite rate).
  void SetMinMaxBitrate(DataRate min_bitrate, DataRate max_bitrate);
  int GetMinBitrate() const { return static_cast<int>(min_bitrate_configured_.bps()); }
  // Begins the start phase again.
  void ResetStartPhase() { first_report_time_ = Timestamp::MinusInfinity(); }
  // Whether |at_time| lies within 4 s of the first loss report (or none came yet).
  bool IsInStartPhase(Timestamp at_time) const;

 private:
  friend class test::SendSideBandwidthEstimationPeer;

  void UpdateMinHistory(Timestamp at_time);
  void CapBitrateToThresholds(Timestamp at_time, DataRate bitrate);

  RttBasedBackoffConfig rtt_backoff_;
  std::deque<std::pair<Timestamp, DataRate>> min_bitrate_history_;
  int lost_packets_since_last_loss_update_ = 0;
  int expected_packets_since_last_loss_update_ = 0;
  DataRate current_bitrate_ = DataRate::Zero();
  DataRate min_bitrate_configured_ = DataRate::BitsPerSec(10000);
  DataRate max_bitrate_configured_ = DataRate::BitsPerSec(1000000000);
  bool has_decreased_since_last_fraction_loss_ = false;
  Timestamp last_loss_feedback_ = Timestamp::MinusInfinity();
  Timestamp last_loss_packet_report_ = Timestamp::MinusInfinity();
  uint8_t last_fraction_loss_ = 0;
  TimeDelta last_round_trip_time_ = TimeDelta::Zero();
  Timestamp last_propagation_rtt_update_ = Timestamp::PlusInfinity();
  TimeDelta last_propagation_rtt_ = TimeDelta::Zero();
  float average_loss_ = 0;
  std::deque<float> loss_history_;
  DataRate bwe_incoming_ = DataRate::Zero();
  DataRate delay_based_bitrate_ = DataRate::Zero();
  Timestamp time_last_decrease_ = Timestamp::MinusInfinity();
  Timestamp first_report_time_ = Timestamp::MinusInfinity();
  float low_loss_threshold_ = 0.05f;
  float high_loss_threshold_ = 0.15f;
  DataRate bitrate_threshold_ = DataRate::Zero();
};

}  // namespace quaro
