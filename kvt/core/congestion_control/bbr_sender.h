// The BBRv1 sender, a path's default congestion control: it models the path by the maximum
// delivery rate over ten round trips and the minimum RTT over ten seconds, paces at a gain of that
// rate through STARTUP, DRAIN, an eight-phase PROBE_BW cycle and PROBE_RTT, and bounds its window
// by a gain of the bandwidth-delay product. Samples pass through a reviser that tells random and
// policing loss, application limits and abnormal periods from congestion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvt/base/bandwidth.h"
#include "kvt/base/packet_number.h"
#include "kvt/base/windowed_filter.h"
#include "kvt/core/congestion_control/bandwidth_sample_reviser.h"
#include "kvt/core/congestion_control/bandwidth_sampler.h"
#include "kvt/core/congestion_control/early_congestion_detector.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"
#include "kvt/core/congestion_control/traffic_shaping_detector.h"

namespace quaro::kvt {

namespace test {
class BbrSenderPeer;
}  // namespace test

class ConnectionStats;
class Random;
class RttStats;
class UnackedPacketMapInterface;

class BbrSender : public SendAlgorithmInterface {
 public:
  enum Mode : uint32_t { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
  enum RecoveryState : uint32_t { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };

  using MaxBandwidthFilter = BandwidthSampleReviser::MaxBandwidthFilter;
  using MaxAckHeightFilter = WindowedFilter<uint32_t, MaxFilter<uint32_t>, uint64_t, uint64_t>;

  // Returns "STARTUP", "DRAIN", "PROBE_BW", "PROBE_RTT", or "???" for any other value.
  static std::string ModeToString(Mode mode);

  // A snapshot of the sender for debugging.
  struct DebugState {
    Mode mode = STARTUP;
    Bandwidth max_bw;
    uint64_t round_trip_count = 0;
    uint32_t gain_cycle_index = 0;
    uint32_t congestion_window = 0;
    bool is_at_full_bandwidth = false;
    Bandwidth bandwidth_at_last_round;
    uint64_t rounds_without_bandwidth_gain = 0;
    Delta min_rtt;
    time::Time min_rtt_timestamp;
    RecoveryState recovery_state = NOT_IN_RECOVERY;
    uint32_t recovery_window = 0;
    bool last_sample_is_app_limited = false;
    PacketNumber end_of_app_limited_phase;
  };

  // Makes a sender in STARTUP at |now| over the path's |rtt|, |unacked| map, |random| source and
  // |stats| (may be null), none owned, with windows of |initial_window_packets| and
  // |max_window_packets| segments.
  BbrSender(time::Time now, const RttStats* rtt, const UnackedPacketMapInterface* unacked,
            uint32_t initial_window_packets, uint32_t max_window_packets, Random* random, ConnectionStats* stats);
  ~BbrSender() override;

  bool ShouldSendProbingPacket() override;
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                         const AckedPacketVector& acked, const LostPacketVector& lost) override;
  void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool /*packets_retransmitted*/) override {}
  Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth PaddingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override;
  uint32_t GetCongestionWindowCompensation() const override { return congestion_window_compensation_; }
  bool InSlowStart() const override { return mode_ == STARTUP; }
  bool InRecovery() const override { return recovery_state_ != NOT_IN_RECOVERY; }
  std::string GetDebugState() const override;
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return CongestionControlType::kBbr; }
  bool CanProbe() const override { return mode_ == STARTUP || mode_ == PROBE_BW; }
  void OnApplicationLimited(time::Time now, uint32_t bytes_in_flight) override;
  bool InApplicationLimited() const override { return last_sample_is_app_limited_; }
  void OnConfigChanged(const Config& config) override;

  // Sets the window and initial window to |packets| segments, only in STARTUP; never below the
  // minimum window.
  void SetInitialCongestionWindowInPackets(uint32_t packets);
  // Seeds the model with |bandwidth| in STARTUP: the window grows to its BDP and the maximum
  // bandwidth to at least it.
  void SetInitialBandwidthEstimation(Bandwidth bandwidth);
  // Applies the application's rate limits (already in the base settings) to the reviser, the
  // initial window and PROBE_RTT.
  void SetApplicationParams();
  // Applies the private flag bits |flags|.
  void SetPrivateFlag(uint32_t flags);
  // Builds (|enable|) or destroys the bandwidth sample reviser.
  void SetEnableBandwidthReviser(bool enable);
  // Turns loss recovery on or off (|enable|); a change leaves recovery.
  void SetEnableLossRecovery(bool enable);
  // Configures conservative PROBE_RTT (|enable|) and skipping PROBE_RTT on a similar RTT.
  void SetEnableConservativeProbeRttMode(bool enable);

  // The sender's state for debugging.
  DebugState ExportDebugState() const;

  Mode mode() const { return mode_; }
  Bandwidth max_bandwidth() const { return max_bandwidth_.GetBest(); }
  Delta min_rtt() const { return min_rtt_; }
  uint64_t round_trip_count() const { return round_trip_count_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  float pacing_gain() const { return pacing_gain_; }
  float congestion_window_gain() const { return congestion_window_gain_; }
  uint32_t min_congestion_window() const { return min_congestion_window_; }
  const BandwidthSampleReviser* reviser() const { return reviser_.get(); }

 private:
  friend class test::BbrSenderPeer;

  bool ApplicationMaximumSet() const { return !max_source_.IsInfinite(); }
  Delta MinRttOrInitial() const;
  uint32_t BytesInFlight() const;
  float GainOfPhase(uint32_t index) const;

  void OnCongestionEventCore(time::Time event_time, uint32_t prior_in_flight, const AckedPacketVector& acked,
                             const LostPacketVector& lost);
  void UpdateApplicationSendRate(time::Time event_time);
  bool ShouldCompensateLossPackets() const;
  void DiscardLostPackets(const LostPacketVector& lost);
  bool UpdateRoundTripCounter(PacketNumber last_acked);
  bool UpdateBandwidthAndMinRtt(time::Time event_time, const AckedPacketVector& acked, uint32_t prior_in_flight);
  bool ShouldExtendMinRttExpiry() const;
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start);
  uint32_t UpdateAckAggregationBytes(time::Time event_time, uint32_t newly_acked);
  void UpdateGainCyclePhase(time::Time event_time, uint32_t prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(time::Time now);
  void MaybeEnterOrExitProbeRtt(time::Time now, bool is_round_start, bool min_rtt_expired);
  void EnterStartupMode(time::Time now);
  void OnExitStartup(time::Time now);
  void EnterProbeBandwidthMode(time::Time now);
  void CalculatePacingRate();
  void CalculateCongestionWindowCompensation();
  Delta CalculateAdaptiveCompensationJitter() const;
  void CalculateCongestionWindow(uint32_t bytes_acked, uint32_t excess_acked);
  void CalculateRecoveryWindow(uint32_t bytes_acked, uint32_t bytes_lost);
  uint32_t GetTargetCongestionWindow(float gain) const;
  uint32_t ProbeRttCongestionWindow() const;
  bool IsPipeSufficientlyFull() const;
  Bandwidth PacingRateInner() const;
  Bandwidth PaddingRateInner() const;
  uint32_t ClampedInitialWindow(uint64_t bytes) const;
  // The records are written before this event's ACK aggregation is measured, so "excess acked"
  // carries the windowed excess the model holds.
  void WritePlotRecords(time::Time event_time, Bandwidth candidate, const BandwidthSample& last_sample) const;

  const RttStats* rtt_stats_;
  const UnackedPacketMapInterface* unacked_packets_;
  Random* random_;
  ConnectionStats* stats_;
  Mode mode_ = STARTUP;
  BandwidthSampler sampler_;
  uint64_t round_trip_count_ = 0;
  PacketNumber last_sent_packet_{0};
  PacketNumber current_round_trip_end_;
  MaxBandwidthFilter max_bandwidth_;
  MaxAckHeightFilter max_ack_height_;
  time::Time aggregation_epoch_start_time_;
  uint32_t aggregation_epoch_bytes_ = 0;
  Delta min_rtt_;
  time::Time min_rtt_timestamp_;
  uint32_t congestion_window_;
  uint32_t initial_congestion_window_;
  uint32_t max_congestion_window_;
  uint32_t min_congestion_window_;
  float high_gain_;
  float high_cwnd_gain_;
  float drain_gain_;
  Bandwidth pacing_rate_;
  float pacing_gain_ = 1.0f;
  float congestion_window_gain_ = 1.0f;
  float congestion_window_gain_constant_ = 1.0f;
  uint64_t num_startup_rtts_ = 3;
  uint32_t cycle_current_offset_ = 0;
  time::Time last_cycle_start_;
  bool is_at_full_bandwidth_ = false;
  uint64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_;
  bool exiting_quiescence_ = false;
  time::Time exit_probe_rtt_at_;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool flexible_app_limited_ = true;
  RecoveryState recovery_state_ = NOT_IN_RECOVERY;
  PacketNumber end_recovery_at_{0};
  uint32_t recovery_window_;
  bool conservative_probe_rtt_ = true;
  bool probe_rtt_skipped_if_similar_rtt_ = true;
  bool app_limited_since_last_probe_rtt_ = false;
  Delta min_rtt_since_last_probe_rtt_ = Delta::Infinite();
  bool dynamic_min_congestion_window_ = true;
  Bandwidth application_send_rate_;
  EarlyCongestionDetector early_congestion_detector_;
  time::Time last_link_stats_time_seen_;
  std::unique_ptr<BandwidthSampleReviser> reviser_;
  time::Time startup_entry_time_;
  time::Time first_startup_time_;
  bool loss_recovery_enabled_ = true;
  bool app_limited_bandwidth_aging_ = false;
  uint32_t startup_acceleration_round_limit_ = 1000;
  uint32_t startup_acceleration_round_count_ = 0;
  Delta startup_acceleration_duration_limit_ = Delta::Infinite();
  Delta startup_duration_;
  bool quit_startup_in_app_limited_ = false;
  Delta last_ack_delay_;
  uint32_t congestion_window_compensation_ = 0;
  TrafficShapingDetector shaping_detector_;
  Bandwidth shaping_estimate_ = Bandwidth::Infinite();
  // 0 never configured, 1 configured off, 2 configured on.
  uint32_t conservative_probe_rtt_configured_ = 0;
};

}  // namespace quaro::kvt
