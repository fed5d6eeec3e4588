// The window-based, loss-driven sender of the CUBIC and Reno kinds: slow start with the hybrid
// delay exit, one multiplicative decrease per window of losses, and CUBIC or Reno growth in
// congestion avoidance, all counted in bytes of 1460-byte segments. It is never paced.
#pragma once

#include <cstdint>
#include <string>

#include "kvt/base/packet_number.h"
#include "kvt/core/congestion_control/cubic_bytes.h"
#include "kvt/core/congestion_control/hybrid_slow_start.h"
#include "kvt/core/congestion_control/prr_sender.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro::kvt {

namespace test {
class TcpCubicSenderBytesPeer;
}  // namespace test

class ConnectionStats;
class RttStats;

class TcpCubicSenderBytes : public SendAlgorithmInterface {
 public:
  // Makes a sender reading |rtt| and counting into |stats| (may be null), neither owned; Reno
  // growth when |reno|, with windows of |initial_window_packets| and |max_window_packets| segments.
  TcpCubicSenderBytes(const RttStats* rtt, bool reno, uint32_t initial_window_packets, uint32_t max_window_packets,
                      ConnectionStats* stats);

  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                         const AckedPacketVector& acked, const LostPacketVector& lost) override;
  void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return congestion_window_; }
  bool InSlowStart() const override { return congestion_window_ < slowstart_threshold_; }
  bool InRecovery() const override;
  uint32_t GetSlowStartThreshold() const override { return slowstart_threshold_; }
  CongestionControlType GetCongestionControlType() const override;
  bool ShouldPace() const override { return false; }
  void OnConfigChanged(const Config& config) override;

  // Sets the window to |packets| segments, kept within the minimum and maximum windows.
  void SetInitialCongestionWindowInPackets(uint32_t packets);
  // Sets the minimum window to |packets| segments (at most the maximum) and raises the window to it.
  void SetMinCongestionWindowInPackets(uint32_t packets);
  // Emulates |connections| flows (1 when not positive) in the decrease and growth factors.
  void SetNumEmulatedConnections(int32_t connections);
  // Ends slow start at the current window.
  void ExitSlowstart() { slowstart_threshold_ = congestion_window_; }
  // (n - 1 + 0.7) / n: the share of the window Reno keeps after a loss.
  float RenoBeta() const;

 private:
  friend class test::TcpCubicSenderBytesPeer;

  void OnPacketAcked(PacketNumber number, uint32_t bytes, uint32_t prior_in_flight, time::Time event_time);
  void OnPacketLost(PacketNumber number, uint32_t bytes, uint32_t prior_in_flight);
  void MaybeIncreaseCwnd(PacketNumber number, uint32_t bytes, uint32_t prior_in_flight, time::Time event_time);
  bool IsCwndLimited(uint32_t bytes_in_flight) const;

  HybridSlowStart hybrid_slow_start_;
  PrrSender prr_;
  const RttStats* rtt_stats_;
  ConnectionStats* stats_;
  const bool reno_;
  uint32_t num_connections_ = 2;
  PacketNumber largest_sent_packet_number_;
  PacketNumber largest_acked_packet_number_;
  PacketNumber largest_sent_at_last_cutback_;
  bool last_cutback_exited_slowstart_ = false;
  CubicBytes cubic_;
  uint64_t num_acked_packets_ = 0;
  uint32_t congestion_window_;
  uint32_t min_congestion_window_;
  uint32_t max_congestion_window_;
  uint32_t slowstart_threshold_;
  uint32_t initial_congestion_window_;
  uint32_t initial_max_congestion_window_;
};

}  // namespace quaro::kvt
