// The engine's sender for the WebRTC kinds: it puts the delay-based network controller behind the
// congestion-control sender interface, turning sent, acknowledged and lost packets into the
// controller's records and its updates into the estimate, pacing and padding rates and window
// that the path reads. All three sub-types run the same controller.
#pragma once

#include <cstdint>
#include <memory>

#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "kvt/core/cc_algorithm/pacing/paced_sender2.h"
#include "kvt/core/cc_algorithm/send_time_history.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro {

namespace test {
class WebRTCSenderPeer;
}  // namespace test

class WebRTCSender : public kvt::SendAlgorithmInterface {
 public:
  // The sub-type selects only the reported congestion-control type.
  enum CCSubType : int32_t { kGoogCc = 0, kBbr = 1, kPcc = 2 };

  // Makes a sender of |sub_type| created at |now|; the other arguments are not used.
  WebRTCSender(CCSubType sub_type, time::Time now, const kvt::RttStats* rtt,
               const kvt::UnackedPacketMapInterface* unacked, uint32_t initial_window_packets,
               uint32_t max_window_packets, kvt::Random* random, kvt::ConnectionStats* stats);
  ~WebRTCSender() override;

  bool ShouldSendProbingPacket() override { return false; }
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                         const AckedPacketVector& acked, const LostPacketVector& lost) override;
  void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, kvt::PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool) override {}
  Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  kvt::Bandwidth PacingRate() const override { return kvt::Bandwidth::FromBitsPerSecond(pacing_rate_bps_); }
  kvt::Bandwidth PaddingRate() const override;
  kvt::Bandwidth BandwidthEstimate() const override { return kvt::Bandwidth::FromBitsPerSecond(estimate_bps_); }
  uint32_t GetCongestionWindow() const override { return static_cast<uint32_t>(congestion_window_bytes_); }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  kvt::CongestionControlType GetCongestionControlType() const override;
  void OnConfigChanged(const Config& config) override;

  // Smooths the application's |bps| into the actual source bitrate.
  void SetActualSourceBitrate(int64_t bps);
  // Does nothing: the controller sizes its own window.
  void SetInitialCongestionWindowInPackets(uint32_t) {}
  // Does nothing: the controller starts from its own rate.
  void SetInitialBandwidthEstimation(kvt::Bandwidth) {}

 private:
  friend class test::WebRTCSenderPeer;

  // Hands the application's |min_source| and |max_source| to the controller as constraints.
  void SetApplicationParams(kvt::Bandwidth min_source, kvt::Bandwidth max_source);
  // Applies the parts of |update| that are present.
  void UpdateNetwork(const NetworkControlUpdate& update);
  void RefreshOutstandingBytes();

  const CCSubType sub_type_;
  std::unique_ptr<GoogCcNetworkController> controller_;
  std::unique_ptr<PacedSender2> pacer_;
  std::unique_ptr<SendTimeHistory> history_;
  const int64_t creation_time_ms_;
  int64_t last_process_time_ms_;
  int64_t last_alr_check_time_ms_;
  uint32_t estimate_bps_ = 300000;
  uint32_t pacing_rate_bps_;
  uint32_t padding_rate_bps_ = 300000;
  int64_t congestion_window_bytes_ = -1;
  int32_t start_rate_kbps_ = 300;
  float actual_source_bitrate_bps_ = 300000.0f;
  int64_t max_source_bitrate_bps_ = -1;
  bool alr_state_ = false;
};

}  // namespace quaro
