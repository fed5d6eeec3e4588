/*
 * Steers a congestion window toward a fixed queueing delay, with a cut on loss. OnCongestionEvent
 * first stores the new delay sample, then applies losses, then acknowledgements, so each
 * acknowledged packet adjusts a window that is already cut, using up-to-date delay minima. The
 * queueing delay is the minimum of the current delay window less that of the base window. Packet
 * numbers recorded by OnPacketSent let OnPacketLost cut once per loss event, and InRecovery reads
 * the same mark.
 */
#include "kvt/core/congestion_control/ledbat_sender.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kvt/base/connection_stats.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/network/rtt_stats.h"

namespace quaro::kvt {

namespace {

// A window sized from a bandwidth and an RTT is at most 200 segments.
constexpr uint64_t kMaxWindowFromBandwidth = 200 * SendAlgorithmInterface::kDefaultTcpMss;

}  // namespace

LedbatSender::LedbatSender(const RttStats* rtt, const UnackedPacketMapInterface* /*unacked*/,
                           uint32_t initial_window_packets, uint32_t max_window_packets, ConnectionStats* stats)
    : rtt_stats_(rtt),
      stats_(stats),
      congestion_window_(initial_window_packets * kDefaultTcpMss),
      max_congestion_window_(max_window_packets * kDefaultTcpMss),
      slowstart_threshold_(max_window_packets * kDefaultTcpMss),
      initial_congestion_window_(initial_window_packets * kDefaultTcpMss),
      initial_max_congestion_window_(max_window_packets * kDefaultTcpMss) {}

void LedbatSender::OnCongestionEvent(bool rtt_updated, uint32_t /*prior_in_flight*/, time::Time event_time,
                                     const AckedPacketVector& acked, const LostPacketVector& lost) {
  // Both delay windows are fed the full latest RTT, and only when the event brought a new one, so
  // an old sample is not entered again.
  if (rtt_updated) OnOneWayDelaySample(event_time, rtt_stats_->latest_rtt());
  for (const CongestionPacket& packet : lost) OnPacketLost(packet.packet_number, packet.bytes);
  for (const CongestionPacket& packet : acked) OnPacketAcked(packet.packet_number, packet.bytes);
}

void LedbatSender::OnPacketSent(time::Time /*sent_time*/, uint32_t /*bytes_in_flight*/, PacketNumber number,
                                uint32_t /*bytes*/, bool has_retransmittable_data) {
  if (InSlowStart() && stats_ != nullptr) ++stats_->slowstart_packets_sent;
  // Only retransmittable packets are ever declared lost, so they alone mark how far a loss event
  // reaches.
  if (has_retransmittable_data) largest_sent_packet_number_ = number;
}

// The cutback mark goes in either case, so the next loss cuts the window again. The threshold is
// taken before the window drops: from 40 segments it becomes 20 while the window falls to its
// minimum.
void LedbatSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  largest_sent_at_last_cutback_ = PacketNumber();
  if (!packets_retransmitted) return;
  slowstart_threshold_ = congestion_window_ / 2;
  congestion_window_ = min_congestion_window_;
}

SendAlgorithmInterface::Delta LedbatSender::TimeUntilSend(time::Time /*now*/, uint32_t bytes_in_flight,
                                                          bool has_retransmittable_data) {
  if (!has_retransmittable_data || congestion_window_ > bytes_in_flight) return Delta::Zero();
  return Delta::Infinite();
}

Bandwidth LedbatSender::BandwidthEstimate() const {
  const int64_t srtt_us = rtt_stats_->smoothed_rtt().ToMicroseconds();
  if (srtt_us <= 0) return Bandwidth::Zero();
  return Bandwidth::FromBitsPerSecond(static_cast<int64_t>(congestion_window_) * 8000000 / srtt_us);
}

// Lasts until a packet sent after the last cut is acknowledged. A cleared mark, as after a
// timeout, means no recovery.
bool LedbatSender::InRecovery() const {
  return largest_acked_packet_number_.IsInitialized() && largest_sent_at_last_cutback_.IsInitialized() &&
         largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
}

void LedbatSender::OnConfigChanged(const Config& config) {
  if (config.initial_cwin_in_packet) SetInitialCongestionWindowInPackets(*config.initial_cwin_in_packet);
  // Comes second, so when a config carries both values the window from the bandwidth replaces the
  // one in packets.
  if (config.initial_bandwidth_estimation) SetInitialBandwidthEstimation(*config.initial_bandwidth_estimation);
}

void LedbatSender::SetInitialBandwidthEstimation(Bandwidth bandwidth) {
  SetCongestionWindowFromBandwidthAndRtt(bandwidth, rtt_stats_->SmoothedOrInitialRtt());
}

void LedbatSender::SetCongestionWindowFromBandwidthAndRtt(Bandwidth bandwidth, Delta rtt) {
  const int64_t bps = bandwidth.ToBitsPerSecond();
  const int64_t us = rtt.ToMicroseconds();
  uint64_t bytes = 0;
  // A bandwidth or RTT of zero or less leaves 0 bytes, which ClampWindow turns into the minimum
  // window. At 8 Mbit/s and 100 ms the product is 100,000 bytes; it is formed in 128 bits because
  // two large 64-bit factors could overflow.
  if (bps > 0 && us > 0) {
    const __int128 product = static_cast<__int128>(bps / 8) * us / 1000000;
    bytes = product > static_cast<__int128>(kMaxWindowFromBandwidth) ? kMaxWindowFromBandwidth
                                                                      : static_cast<uint64_t>(product);
  }
  congestion_window_ = ClampWindow(bytes);
}

void LedbatSender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  congestion_window_ = ClampWindow(static_cast<uint64_t>(packets) * kDefaultTcpMss);
}

void LedbatSender::SetMinCongestionWindowInPackets(uint32_t packets) {
  // The minimum is held to the maximum so that the range used by ClampWindow never inverts here.
  min_congestion_window_ =
      static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(packets) * kDefaultTcpMss, max_congestion_window_));
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
}

void LedbatSender::OnConnectionMigration() {
  largest_sent_packet_number_ = PacketNumber();
  largest_acked_packet_number_ = PacketNumber();
  largest_sent_at_last_cutback_ = PacketNumber();
  last_cutback_exited_slowstart_ = false;
  // The saved initial values are not changed by the setters above, so a window size taken from a
  // config is dropped here.
  congestion_window_ = initial_congestion_window_;
  max_congestion_window_ = initial_max_congestion_window_;
  slowstart_threshold_ = initial_max_congestion_window_;
}

bool LedbatSender::IsCwndLimited(uint32_t bytes_in_flight) const {
  if (bytes_in_flight >= congestion_window_) return true;
  const uint32_t available = congestion_window_ - bytes_in_flight;
  const bool slow_start_limited = InSlowStart() && bytes_in_flight > congestion_window_ / 2;
  // Up to 3 free segments count as limited: with a window of 20 segments, 17 in flight are enough
  // and 16 are not. In slow start anything over half the window is enough.
  return slow_start_limited || available < 3 * kDefaultTcpMss + 1;
}

uint32_t LedbatSender::ClampWindow(uint64_t bytes) const {
  return static_cast<uint32_t>(
      std::min<uint64_t>(std::max<uint64_t>(bytes, min_congestion_window_), max_congestion_window_));
}

void LedbatSender::OnOneWayDelaySample(time::Time time, Delta delay) {
  current_delay_window_.AddDelay(time, delay);
  base_delay_window_.AddDelay(time, delay);
}

// Each packet moves the window in proportion to the distance from the target delay. With a window
// of 10 segments and one connection, no queueing delay adds a tenth of a segment, half the target
// adds a twentieth, and twice the target removes a tenth. Exactly at the target the window stays.
void LedbatSender::OnPacketAcked(PacketNumber number, uint32_t acked_bytes) {
  largest_acked_packet_number_.UpdateMax(number);
  if (congestion_window_ <= min_congestion_window_) slowstart_threshold_ = max_congestion_window_;

  const Delta base_delay = base_delay_window_.MinDelay();
  const Delta current_delay = current_delay_window_.MinDelay();
  // Before the first sample both minima are infinite and the queueing delay counts as none.
  const int64_t base = base_delay.IsInfinite() ? 0 : base_delay.ToMilliseconds();
  const int64_t current = current_delay.IsInfinite() ? 0 : current_delay.ToMilliseconds();
  const int64_t target = target_delay_.ToMilliseconds();
  const int64_t queuing_delay = current - base;
  // The cap matters when the current minimum is below the base: the queueing delay is then
  // negative, and growth would otherwise exceed the rate for an empty queue.
  const int64_t offset = std::min(target - queuing_delay, target);
  const double inc =
      static_cast<double>(offset) * kDefaultTcpMss / (static_cast<double>(target) * congestion_window_);

  int64_t window = congestion_window_;
  if (inc > 0) {
    const double growth = std::trunc(num_connections_ * inc * kDefaultTcpMss);
    // One packet cannot add more than the bytes it acknowledged, however many connections are
    // emulated.
    window += static_cast<int64_t>(std::min(growth, static_cast<double>(acked_bytes)));
    KVT_LOG(0) << "queue_delay: " << std::llabs(current - base) << ", offset: " << offset << ", inc: " << inc
               << ", snd_cwnd_cnt: " << offset * kDefaultTcpMss << ", congestion_window before: "
               << congestion_window_ << ", acked bytes: " << acked_bytes << ", noise min: " << current
               << ", base min: " << base << ", congestion_window after: " << window;
  } else {
    const double cut = std::trunc(-inc * kDefaultTcpMss);
    // A negative window would turn into a huge value in the unsigned cast below and come out of
    // ClampWindow as the maximum.
    window = cut > static_cast<double>(window) ? 0 : window - static_cast<int64_t>(cut);
  }
  congestion_window_ = ClampWindow(static_cast<uint64_t>(window));
}

void LedbatSender::OnPacketLost(PacketNumber number, uint32_t lost_bytes) {
  // Packets sent before the last cut belong to the same loss event. If the cut came with 80 as the
  // largest sent, losses up to 80 are only counted and a loss of 81 cuts again.
  if (largest_sent_at_last_cutback_.IsInitialized() && number <= largest_sent_at_last_cutback_) {
    if (last_cutback_exited_slowstart_ && stats_ != nullptr) {
      ++stats_->slowstart_packets_lost;
      stats_->slowstart_bytes_lost += lost_bytes;
    }
    return;
  }
  // Must be read before the window and threshold change below, as it describes the state in which
  // the loss struck.
  last_cutback_exited_slowstart_ = InSlowStart();
  if (stats_ != nullptr) {
    ++stats_->loss_events;
    if (InSlowStart()) ++stats_->slowstart_packets_lost;
  }
  // One connection keeps half of the window; two keep 0.75, as if only one of them had halved its
  // share.
  const float keep = (static_cast<float>(num_connections_) - 1.0f + 0.5f) / static_cast<float>(num_connections_);
  congestion_window_ = static_cast<uint32_t>(static_cast<float>(congestion_window_) * keep);
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
  // Set after the floor is applied, so the threshold equals the window actually in use.
  slowstart_threshold_ = congestion_window_;
}

}  // namespace quaro::kvt
