/*
 * Window-based sender that grows its congestion window on acknowledgements and shrinks it on loss,
 * by Reno or cubic rules as chosen at construction. OnPacketSent remembers the newest
 * retransmittable packet; a loss copies that number as the cutback mark, and until a later packet
 * is acknowledged the sender is in recovery and does not grow. OnCongestionEvent drives it all:
 * slow start exit check, then losses, then acknowledgements. Pacing rate and bandwidth estimate
 * are both derived from the window and the RTT.
 */
#include "kvt/core/congestion_control/tcp_cubic_sender_bytes.h"

#include <algorithm>
#include <cmath>

#include "kvt/base/connection_stats.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/core/congestion_control/bandwidth_arithmetic.h"
#include "kvt/network/rtt_stats.h"

namespace quaro::kvt {

namespace {
// Floor of the window after a loss and its value after a timeout: 2 * 1460 = 2920 bytes, unless
// SetMinCongestionWindowInPackets changes it.
constexpr uint32_t kDefaultMinimumCongestionWindow = 2 * kMss;
// Below this much headroom a window that is not fully used still counts as limiting.
constexpr uint32_t kMaxBurstBytes = 5 * kMss;
}  // namespace

// The slow start threshold begins at the maximum window, so it does not hold back early growth
// before a loss, a timeout or an RTT-based exit.
TcpCubicSenderBytes::TcpCubicSenderBytes(const RttStats* rtt, bool reno, uint32_t initial_window_packets,
                                         uint32_t max_window_packets, ConnectionStats* stats)
    : rtt_stats_(rtt),
      stats_(stats),
      reno_(reno),
      congestion_window_(initial_window_packets * kMss),
      min_congestion_window_(kDefaultMinimumCongestionWindow),
      max_congestion_window_(max_window_packets * kMss),
      slowstart_threshold_(max_window_packets * kMss),
      initial_congestion_window_(initial_window_packets * kMss),
      initial_max_congestion_window_(max_window_packets * kMss) {}

// Acts as if one of n emulated connections backs off to 0.7 and the others keep their share: n = 1
// gives 0.7, n = 2 gives (1 + 0.7) / 2 = 0.85. The count must not be 0, which
// SetNumEmulatedConnections ensures.
float TcpCubicSenderBytes::RenoBeta() const {
  const float n = static_cast<float>(num_connections_);
  return (n - 1 + 0.7f) / n;
}

CongestionControlType TcpCubicSenderBytes::GetCongestionControlType() const {
  return reno_ ? CongestionControlType::kRenoBytes : CongestionControlType::kCubicBytes;
}

// If packet 50 was the newest at the last cutback, recovery lasts while the largest acknowledged
// number is at most 50 and ends with an acknowledgement of 51 or later. Before the first cutback,
// and after a timeout clears the mark, it is false.
bool TcpCubicSenderBytes::InRecovery() const {
  return largest_acked_packet_number_.IsInitialized() && largest_sent_at_last_cutback_.IsInitialized() &&
         largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
}

void TcpCubicSenderBytes::OnPacketSent(time::Time /*sent_time*/, uint32_t /*bytes_in_flight*/, PacketNumber number,
                                       uint32_t bytes, bool has_retransmittable_data) {
  if (InSlowStart() && stats_ != nullptr) ++stats_->slowstart_packets_sent;
  // Packets without retransmittable data count in the slow start statistics above but must not
  // move the number that becomes the next cutback mark.
  if (!has_retransmittable_data) return;
  if (InRecovery()) prr_.OnPacketSent(bytes);
  largest_sent_packet_number_ = number;
  hybrid_slow_start_.set_last_sent_packet_number(number.value());
}

void TcpCubicSenderBytes::OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                                            const AckedPacketVector& acked, const LostPacketVector& lost) {
  // The exit check runs only on a fresh RTT sample, and before the window changes for this batch.
  if (rtt_updated && InSlowStart() &&
      hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->latest_rtt(), rtt_stats_->min_rtt(),
                                             congestion_window_ / kMss)) {
    ExitSlowstart();
  }
  // Random loss says nothing about congestion: the packet counts as delivered.
  const bool random_loss = stats_ != nullptr && stats_->current_loss_type == 2;
  for (const CongestionPacket& packet : lost) {
    // Going through OnPacketAcked means that a random loss can also end recovery and grow the
    // window. Without statistics every loss counts as congestion.
    if (random_loss) {
      OnPacketAcked(packet.packet_number, packet.bytes, prior_in_flight, event_time);
    } else {
      OnPacketLost(packet.packet_number, packet.bytes, prior_in_flight);
    }
  }
  // Acknowledgements follow the losses so that a cutback in the same batch takes effect first;
  // packets up to the new mark then no longer grow the window.
  for (const CongestionPacket& packet : acked) {
    OnPacketAcked(packet.packet_number, packet.bytes, prior_in_flight, event_time);
  }
}

void TcpCubicSenderBytes::OnPacketAcked(PacketNumber number, uint32_t bytes, uint32_t prior_in_flight,
                                        time::Time event_time) {
  // Updated before the recovery test, so the first acknowledgement beyond the cutback mark ends
  // recovery and may itself grow the window.
  largest_acked_packet_number_.UpdateMax(number);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(number, bytes, prior_in_flight, event_time);
  if (InSlowStart() && number.value() >= hybrid_slow_start_.round_end_packet_number()) {
    hybrid_slow_start_.set_started(false);
  }
}

void TcpCubicSenderBytes::OnPacketLost(PacketNumber number, uint32_t bytes, uint32_t /*prior_in_flight*/) {
  // Limits the reduction to one per flight. If 100 was the newest packet when 60 was lost, losses
  // of 61 to 100 belong to the same event and are ignored, while a loss of 101 cuts again.
  if (largest_sent_at_last_cutback_.IsInitialized() && number <= largest_sent_at_last_cutback_) {
    if (last_cutback_exited_slowstart_ && stats_ != nullptr) {
      ++stats_->slowstart_packets_lost;
      stats_->slowstart_bytes_lost += bytes;
    }
    KVT_LOG(0) << "Ignoring loss for largest_missing:" << number
               << " because it was sent prior to the last CWND cutback. largest_sent_at_last_cutback_: "
               << largest_sent_at_last_cutback_;
    return;
  }
  // Read before the window and threshold change, so that later losses of the same flight are still
  // booked to slow start.
  last_cutback_exited_slowstart_ = InSlowStart();
  if (stats_ != nullptr) {
    ++stats_->loss_events;
    if (InSlowStart()) ++stats_->slowstart_packets_lost;
  }
  // For Reno with one connection, 146000 bytes become about 102200; the floor below keeps repeated
  // losses from shrinking the window to nothing.
  const uint32_t new_window = reno_ ? static_cast<uint32_t>(static_cast<float>(congestion_window_) * RenoBeta())
                                    : cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  congestion_window_ = std::max(new_window, min_congestion_window_);
  slowstart_threshold_ = congestion_window_;
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  // Acknowledgements counted towards the old, larger window must not speed up the next Reno step.
  num_acked_packets_ = 0;
  KVT_LOG(0) << "Incoming loss; congestion window: " << congestion_window_
             << " slowstart threshold: " << slowstart_threshold_;
}

void TcpCubicSenderBytes::MaybeIncreaseCwnd(PacketNumber /*number*/, uint32_t bytes, uint32_t prior_in_flight,
                                            time::Time event_time) {
  // A window that was not filled has not been tested by the network, so acknowledgements are no
  // reason to enlarge it.
  if (!IsCwndLimited(prior_in_flight)) return;
  if (congestion_window_ >= max_congestion_window_) {
    KVT_LOG(0) << "max window reached: " << congestion_window_;
    return;
  }
  if (InSlowStart()) {
    // One segment per acknowledged packet, whatever its size: ten acknowledgements take a window
    // of 10 segments to 20, doubling it each round trip.
    congestion_window_ = std::min(congestion_window_ + kMss, max_congestion_window_);
    KVT_LOG(0) << "Slow start; congestion window: " << congestion_window_
               << " slowstart threshold: " << slowstart_threshold_;
    return;
  }
  if (reno_) {
    ++num_acked_packets_;
    // Adds one segment after a window's worth of acknowledgements, divided by the emulated
    // connections: at 20 segments that takes 20 packets for one connection and 10 for two.
    if (num_acked_packets_ * num_connections_ >= congestion_window_ / kMss) {
      congestion_window_ = std::min(congestion_window_ + kMss, max_congestion_window_);
      num_acked_packets_ = 0;
    }
    KVT_LOG(0) << "Reno; congestion window: " << congestion_window_ << " slowstart threshold: " << slowstart_threshold_
               << " congestion window count: " << num_acked_packets_;
    return;
  }
  congestion_window_ = std::min(
      cubic_.CongestionWindowAfterAck(event_time, bytes, congestion_window_, rtt_stats_->min_rtt()),
      max_congestion_window_);
  KVT_LOG(0) << "Cubic; congestion window: " << congestion_window_ << " slowstart threshold: " << slowstart_threshold_;
}

// Takes the bytes in flight before the batch, since the acknowledgements themselves lower the
// current figure. Outside slow start the unused part may be a tenth of the window or 7300 bytes,
// whichever is larger: a window of 146000 counts as limiting from 131400 in flight, one of 14600
// from 7300. In slow start, more than half full is enough.
bool TcpCubicSenderBytes::IsCwndLimited(uint32_t bytes_in_flight) const {
  // Also keeps the unsigned subtraction below from wrapping.
  if (bytes_in_flight >= congestion_window_) return true;
  const bool slow_start_limited = InSlowStart() && bytes_in_flight > congestion_window_ / 2;
  const uint32_t available_bytes = congestion_window_ - bytes_in_flight;
  if (!slow_start_limited && available_bytes > std::max(congestion_window_ / 10, kMaxBurstBytes)) return false;
  KVT_LOG(0) << "slow_start_limited: " << slow_start_limited << ", available_bytes: " << available_bytes;
  return true;
}

// Clearing the mark ends recovery and lets the next loss cut the window again. If nothing was
// retransmitted, window and threshold stay as they are.
void TcpCubicSenderBytes::OnRetransmissionTimeout(bool packets_retransmitted) {
  largest_sent_at_last_cutback_ = PacketNumber();
  if (!packets_retransmitted) return;
  hybrid_slow_start_.Restart();
  cubic_.Reset();
  // Must precede the window reset, as it needs the old window: 40 segments give a threshold of 20
  // and a restart from the minimum.
  slowstart_threshold_ = congestion_window_ / 2;
  congestion_window_ = min_congestion_window_;
}

// Packets without retransmittable data pass even when the window is full. The size of the next
// packet is not considered, so one packet may overshoot the window.
time::Time::Delta TcpCubicSenderBytes::TimeUntilSend(time::Time /*now*/, uint32_t bytes_in_flight,
                                                     bool has_retransmittable_data) {
  if (!has_retransmittable_data) return Delta::Zero();
  if (bytes_in_flight >= congestion_window_) return Delta::Infinite();
  return Delta::Zero();
}

// Paces faster than one window per RTT so that pacing does not itself hold the window back: 14600
// bytes over 100 ms is 1168 kbps, paced at 2336 in slow start and 1460 afterwards. The initial RTT
// stands in until a sample exists.
Bandwidth TcpCubicSenderBytes::PacingRate() const {
  const Delta rtt = rtt_stats_->SmoothedOrInitialRtt();
  const Bandwidth rate = BandwidthFromBytesAndDelta(congestion_window_, rtt);
  return ScaleTruncated(rate, InSlowStart() ? 2.0 : 1.25);
}

Bandwidth TcpCubicSenderBytes::BandwidthEstimate() const {
  const Delta srtt = rtt_stats_->smoothed_rtt();
  // Unlike PacingRate, gives no figure based on an assumed RTT; Create skips a zero estimate at a
  // handover.
  if (srtt.IsZero()) return Bandwidth::Zero();
  return BandwidthFromBytesAndDelta(congestion_window_, srtt);
}

void TcpCubicSenderBytes::OnConfigChanged(const Config& config) {
  if (config.initial_cwin_in_packet) SetInitialCongestionWindowInPackets(*config.initial_cwin_in_packet);
}

void TcpCubicSenderBytes::SetInitialCongestionWindowInPackets(uint32_t packets) {
  // The 64-bit product keeps a huge packet count from wrapping to a small window before it is
  // clamped.
  const uint64_t bytes = static_cast<uint64_t>(packets) * kMss;
  congestion_window_ =
      std::max<uint32_t>(min_congestion_window_, static_cast<uint32_t>(std::min<uint64_t>(max_congestion_window_, bytes)));
}

void TcpCubicSenderBytes::SetMinCongestionWindowInPackets(uint32_t packets) {
  const uint64_t bytes = static_cast<uint64_t>(packets) * kMss;
  min_congestion_window_ = static_cast<uint32_t>(std::min<uint64_t>(max_congestion_window_, bytes));
  // Raising the minimum lifts the current window at once; lowering it leaves the window where it
  // is.
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
}

// Reno and cubic must share the same count, and values below 1 become 1 because RenoBeta divides
// by it.
void TcpCubicSenderBytes::SetNumEmulatedConnections(int32_t connections) {
  const int32_t n = std::max(1, connections);
  num_connections_ = static_cast<uint32_t>(n);
  cubic_.SetNumConnections(n);
}

}  // namespace quaro::kvt
