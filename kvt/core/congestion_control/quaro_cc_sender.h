// The pure rate sender of the QuaroCC kind: no congestion window, one published target bitrate in
// kbps from which the path takes its pacing, padding and estimate. Its estimator learns from the
// RTT samples the sender measures and from the per-second reports of its packet statistics.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "kvt/core/congestion_control/packet_ack_stat.h"
#include "kvt/core/congestion_control/quaro_bandwidth_estimation.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro::kvt {

namespace test {
class QuaroCCSenderPeer;
}  // namespace test

class QuaroCCSender : public SendAlgorithmInterface {
 public:
  // Makes a sender created at |now|; the other arguments are not used.
  QuaroCCSender(time::Time now, const RttStats* rtt, const UnackedPacketMapInterface* unacked,
                uint32_t initial_window_packets, uint32_t max_window_packets, Random* random,
                ConnectionStats* stats);

  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                         const AckedPacketVector& acked, const LostPacketVector& lost) override;
  void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool) override {}
  Delta TimeUntilSend(time::Time, uint32_t, bool) override { return Delta::Zero(); }
  Bandwidth PacingRate() const override;
  Bandwidth PaddingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return 4294967295u; }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return CongestionControlType::kQuaroCc; }
  void OnConfigChanged(const Config& config) override;

  // Only logs |packets|: the sender keeps no window.
  void SetInitialCongestionWindowInPackets(uint32_t packets);
  // Makes |bandwidth| (600 kbps when zero or infinite) the estimator's start rate.
  void SetInitialBandwidthEstimation(Bandwidth bandwidth);
  // Bounds the estimate to |min| and |max| (10 and 600 kbps when zero or infinite).
  void SetApplicationParams(Bandwidth min, Bandwidth max);

 private:
  friend class test::QuaroCCSenderPeer;

  // Runs a check at |now| when the estimator wants one and publishes its target.
  void MaybeTriggerOnNetworkChanged(time::Time now);
  // |bandwidth| unless it is zero or infinite, else |default_kbps|.
  static Bandwidth GetBandwidthOrDefault(Bandwidth bandwidth, int64_t default_kbps);
  // |number| on a count that does not wrap: the one nearest the last packet sent.
  int64_t Unwrapped(PacketNumber number) const;

  std::unique_ptr<PacketActStat> packet_stat_;
  std::unique_ptr<QuaroBandwidthEstimation> estimation_;
  Bandwidth start_bandwidth_ = Bandwidth::FromKBitsPerSecond(300);
  Bandwidth min_bitrate_ = Bandwidth::FromKBitsPerSecond(10);
  Bandwidth max_bitrate_ = Bandwidth::FromKBitsPerSecond(600);
  // Unwrapped packet number -> send time in ms of the retransmittable packets awaiting their RTT
  // sample; the smallest key is the oldest packet, also after the numbers wrap.
  std::map<int64_t, int64_t> sent_times_;
  PacketNumber last_sent_number_;
  int64_t last_sent_unwrapped_ = 0;
  int64_t target_bitrate_kbps_ = 300;
  int32_t reported_bandwidth_ = 0;
};

}  // namespace quaro::kvt
