// The send-side delay-based network controller: it combines the delay-based estimate, the
// loss-based estimate and the acknowledged throughput into one target rate, and derives the
// pacing and padding rates and a congestion window from it. The WebRTC sender adapter drives it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/acknowledged_bitrate_estimator.h"
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/delay_based_bwe.h"
#include "kvt/core/cc_algorithm/congestion_controller/send_side_bandwidth_estimation.h"
#include "kvt/core/cc_algorithm/network_controller_interface.h"

namespace quaro {

namespace test {
class GoogCcNetworkControllerPeer;
}  // namespace test

class GoogCcNetworkController : public NetworkControllerInterface {
 public:
  // A controller starting from |config|; with |feedback_only| the RTT and loss come from the
  // acknowledgements alone, never from receiver reports.
  GoogCcNetworkController(NetworkControllerConfig config, bool feedback_only);
  GoogCcNetworkController(const GoogCcNetworkController&) = delete;
  GoogCcNetworkController& operator=(const GoogCcNetworkController&) = delete;

  NetworkControlUpdate OnNetworkAvailability(NetworkAvailability msg) override;
  NetworkControlUpdate OnNetworkRouteChange(NetworkRouteChange msg) override;
  NetworkControlUpdate OnProcessInterval(ProcessInterval msg) override;
  NetworkControlUpdate OnRemoteBitrateReport(RemoteBitrateReport msg) override;
  NetworkControlUpdate OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) override;
  NetworkControlUpdate OnSentPacket(SentPacket msg) override;
  NetworkControlUpdate OnStreamsConfig(StreamsConfig msg) override;
  NetworkControlUpdate OnTargetRateConstraints(TargetRateConstraints msg) override;
  NetworkControlUpdate OnTransportLossReport(TransportLossReport msg) override;
  NetworkControlUpdate OnTransportPacketsFeedback(TransportPacketsFeedback msg) override;

  // The last target rate, pacer configuration and congestion window as an update at |at_time|.
  NetworkControlUpdate GetNetworkState(Timestamp at_time) const;

 private:
  friend class test::GoogCcNetworkControllerPeer;

  void ClampBitrates(int64_t* start_bitrate_bps, int64_t* min_bitrate_bps, int64_t* max_bitrate_bps) const;
  void UpdateBitrateConstraints(const TargetRateConstraints& constraints, std::optional<DataRate> starting_rate);
  void MaybeTriggerOnNetworkChanged(NetworkControlUpdate* update, Timestamp at_time);
  TargetTransferRate MakeTargetRate(Timestamp at_time, int bitrate_bps, uint8_t fraction_loss, int64_t rtt_ms) const;
  PacerConfig GetPacingRates(Timestamp at_time) const;

  const bool packet_feedback_only_;
  std::unique_ptr<SendSideBandwidthEstimation> bandwidth_estimation_;
  std::unique_ptr<DelayBasedBwe> delay_based_bwe_;
  std::unique_ptr<AcknowledgedBitrateEstimator> acknowledged_bitrate_estimator_;
  std::optional<NetworkControllerConfig> initial_config_;
  bool first_packet_sent_ = false;
  Timestamp next_loss_update_ = Timestamp::MinusInfinity();
  int lost_packets_since_last_loss_update_ = 0;
  int expected_packets_since_last_loss_update_ = 0;
  std::deque<int64_t> feedback_max_rtts_;
  DataRate last_target_rate_;
  int32_t last_estimated_bitrate_bps_ = 0;
  uint8_t last_estimated_fraction_loss_ = 0;
  int64_t last_estimated_rtt_ms_ = 0;
  double pacing_factor_;
  DataRate min_pacing_rate_;
  DataRate max_padding_rate_;
  bool use_congestion_window_ = true;
  int64_t accepted_queue_ms_ = 150;
  std::optional<DataSize> current_data_window_;
};

}  // namespace quaro
