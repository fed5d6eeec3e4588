// The BBRv2 sender: a network model of maximum bandwidth, minimum RTT and loss-learned inflight
// bounds, driven through STARTUP, DRAIN, a PROBE_BW cycle of DOWN, CRUISE, REFILL and UP phases,
// and PROBE_RTT. Each mode sets the model's gains; the sender derives pacing rate and window.
#pragma once

#include <cstdint>
#include <string>

#include "kvt/core/congestion_control/bbr2_drain_mode.h"
#include "kvt/core/congestion_control/bbr2_network_model.h"
#include "kvt/core/congestion_control/bbr2_probe_bw_mode.h"
#include "kvt/core/congestion_control/bbr2_probe_rtt_mode.h"
#include "kvt/core/congestion_control/bbr2_startup_mode.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro::kvt {

namespace test {
class Bbr2SenderPeer;
}  // namespace test

class ConnectionStats;
class Random;
class RttStats;
class UnackedPacketMapInterface;

class Bbr2Sender : public SendAlgorithmInterface {
 public:
  // Makes a sender in STARTUP at |now| over the path's |rtt|, |unacked| map and |random| source,
  // none owned, with windows of |initial_window_packets| and |max_window_packets| segments. The
  // connection statistics are not used.
  Bbr2Sender(time::Time now, const RttStats* rtt, const UnackedPacketMapInterface* unacked,
             uint32_t initial_window_packets, uint32_t max_window_packets, Random* random, ConnectionStats* stats);

  bool ShouldSendProbingPacket() override;
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                         const AckedPacketVector& acked, const LostPacketVector& lost) override;
  void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool /*packets_retransmitted*/) override {}
  Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override { return pacing_rate_; }
  Bandwidth PaddingRate() const override { return pacing_rate_; }
  Bandwidth BandwidthEstimate() const override { return model_.BandwidthEstimate(); }
  uint32_t GetCongestionWindow() const override { return cwnd_; }
  bool InSlowStart() const override { return mode_ == Bbr2Mode::STARTUP; }
  bool InRecovery() const override { return false; }
  std::string GetDebugState() const override;
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return CongestionControlType::kBbr2; }
  void OnApplicationLimited(time::Time now, uint32_t bytes_in_flight) override;
  bool InApplicationLimited() const override { return last_sample_is_app_limited_; }
  void OnConfigChanged(const Config& config) override;

  // Sets the window to |packets| segments within the model's window bounds, only in STARTUP.
  void SetInitialCongestionWindowInPackets(uint32_t packets);
  uint32_t GetMinimumCongestionWindow() const { return model_.min_congestion_window(); }
  // Whether a packet may be sent with |bytes_in_flight|.
  bool CanSend(uint32_t bytes_in_flight) const { return bytes_in_flight < cwnd_; }
  // A random number below |n| (0 when |n| is 0).
  uint64_t RandomUint64(uint64_t n) const;

  Bbr2Mode mode() const { return mode_; }
  const Bbr2NetworkModel& model() const { return model_; }
  const Bbr2ProbeBwMode& probe_bw_mode() const { return probe_bw_; }

 private:
  friend class test::Bbr2SenderPeer;

  Bbr2ModeBase* CurrentMode();
  const Bbr2ModeBase* CurrentMode() const;
  void UpdatePacingRate(uint32_t bytes_acked);
  void UpdateCongestionWindow(uint32_t bytes_acked);
  uint32_t GetTargetCongestionWindow(float gain) const;

  Bbr2Mode mode_ = Bbr2Mode::STARTUP;
  const RttStats* rtt_stats_;
  const UnackedPacketMapInterface* unacked_packets_;
  Random* random_;
  Bbr2Params params_;
  Bbr2Params model_params_;
  Bbr2NetworkModel model_;
  uint32_t initial_cwnd_;
  uint32_t cwnd_;
  Bandwidth pacing_rate_;
  Bbr2StartupMode startup_;
  Bbr2DrainMode drain_;
  Bbr2ProbeBwMode probe_bw_;
  Bbr2ProbeRttMode probe_rtt_;
  bool last_sample_is_app_limited_ = false;
};

}  // namespace quaro::kvt
