// The low-priority delay-based window sender of the LEDBAT kind: the window moves with every
// acknowledgement in proportion to how far the queueing delay (current over base delay) lies below
// or above a 30 ms target; a loss halves it once per loss event and a timeout collapses it.
#pragma once

#include <cstdint>

#include "kvt/base/packet_number.h"
#include "kvt/base/windowed_filter.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro::kvt {

namespace test {
class LedbatSenderPeer;
}  // namespace test

class ConnectionStats;
class RttStats;

class LedbatSender : public SendAlgorithmInterface {
 public:
  // A windowed minimum of delay samples; infinite while empty.
  class OneWayDelayWindow {
   public:
    // Keeps the minimum over |window|.
    explicit OneWayDelayWindow(Delta window) : filter_(window, Delta::Infinite(), time::Time()) {}
    // Feeds |delay| sampled at |time|.
    void AddDelay(time::Time time, Delta delay) { filter_.Update(delay, time); }
    Delta MinDelay() const { return filter_.GetBest(); }

   private:
    WindowedFilter<Delta, MinFilter<Delta>, time::Time, Delta> filter_;
  };

  // Makes a sender reading |rtt| and counting into |stats| (may be null), neither owned, with
  // windows of |initial_window_packets| and |max_window_packets| segments; |unacked| is not used.
  LedbatSender(const RttStats* rtt, const UnackedPacketMapInterface* unacked, uint32_t initial_window_packets,
               uint32_t max_window_packets, ConnectionStats* stats);

  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                         const AckedPacketVector& acked, const LostPacketVector& lost) override;
  void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override { return BandwidthEstimate(); }
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return congestion_window_; }
  bool InSlowStart() const override { return congestion_window_ < slowstart_threshold_; }
  bool InRecovery() const override;
  uint32_t GetSlowStartThreshold() const override { return slowstart_threshold_; }
  CongestionControlType GetCongestionControlType() const override { return CongestionControlType::kLedbat; }
  void OnConfigChanged(const Config& config) override;

  // Sizes the window for |bandwidth| over the smoothed (or initial) RTT.
  void SetInitialBandwidthEstimation(Bandwidth bandwidth);
  // Sets the window to |bandwidth| x |rtt| bytes, at most 200 segments, within the window bounds.
  void SetCongestionWindowFromBandwidthAndRtt(Bandwidth bandwidth, Delta rtt);
  // Sets the window to |packets| segments within the window bounds.
  void SetInitialCongestionWindowInPackets(uint32_t packets);
  // Sets the minimum window to |packets| segments (at most the maximum), raising the window to it.
  void SetMinCongestionWindowInPackets(uint32_t packets);
  // Ends slow start at the current window.
  void ExitSlowstart() { slowstart_threshold_ = congestion_window_; }
  // Forgets the loss state and returns to the initial windows after the path moved.
  void OnConnectionMigration();
  // Whether |bytes_in_flight| leaves room in the window.
  bool CanSend(uint32_t bytes_in_flight) const { return bytes_in_flight < congestion_window_; }
  // Whether |bytes_in_flight| uses the window closely enough for it to grow.
  bool IsCwndLimited(uint32_t bytes_in_flight) const;

 private:
  friend class test::LedbatSenderPeer;

  void OnOneWayDelaySample(time::Time time, Delta delay);
  void OnPacketAcked(PacketNumber number, uint32_t acked_bytes);
  void OnPacketLost(PacketNumber number, uint32_t lost_bytes);
  uint32_t ClampWindow(uint64_t bytes) const;

  const RttStats* rtt_stats_;
  ConnectionStats* stats_;
  uint32_t num_connections_ = 1;
  PacketNumber largest_sent_packet_number_;
  PacketNumber largest_acked_packet_number_;
  PacketNumber largest_sent_at_last_cutback_;
  bool last_cutback_exited_slowstart_ = false;
  uint32_t congestion_window_;
  uint32_t min_congestion_window_ = kDefaultTcpMss / 10;
  uint32_t max_congestion_window_;
  uint32_t slowstart_threshold_;
  uint32_t initial_congestion_window_;
  uint32_t initial_max_congestion_window_;
  Delta target_delay_ = Delta::FromMilliseconds(30);
  OneWayDelayWindow base_delay_window_{Delta::FromSeconds(60)};
  OneWayDelayWindow current_delay_window_{Delta::FromMilliseconds(50)};
};

}  // namespace quaro::kvt
