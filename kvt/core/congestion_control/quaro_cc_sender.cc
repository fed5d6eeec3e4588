/*
 * Feeds packet events to the bandwidth estimator and turns its published result into pacing,
 * padding and estimate rates. OnPacketSent stores send times under unwrapped packet numbers, and
 * OnCongestionEvent matches acknowledgements against them to produce RTT samples. Both finish in
 * MaybeTriggerOnNetworkChanged, which runs a check if one is due and stores the new target.
 * Configuration changes reach the estimator as one set of minimum, maximum and start rates.
 */
#include "kvt/core/congestion_control/quaro_cc_sender.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {

// Send times older than this (ms) or beyond this many entries are forgotten.
constexpr int64_t kMaxSentTimeAgeMs = 60000;
constexpr size_t kMaxSentTimes = 20000;

}  // namespace

// Starts at level 3 with 10 to 600 kbps and a start of 300. The estimator's clock is in ms, hence
// the division of microseconds here and below.
QuaroCCSender::QuaroCCSender(time::Time now, const RttStats* /*rtt*/, const UnackedPacketMapInterface* /*unacked*/,
                             uint32_t /*initial_window_packets*/, uint32_t /*max_window_packets*/,
                             Random* /*random*/, ConnectionStats* /*stats*/)
    : packet_stat_(std::make_unique<PacketActStat>()),
      estimation_(std::make_unique<QuaroBandwidthEstimation>(QuaroBandwidthEstimation::kLevel3, 10, 600, 300,
                                                             now.ToMicroseconds() / 1000)) {
  KVT_LOG(1) << "QuaroCCSender";
}

void QuaroCCSender::OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number,
                                 uint32_t bytes, bool has_retransmittable_data) {
  packet_stat_->OnPacketSent(sent_time, bytes_in_flight, number, bytes, has_retransmittable_data);
  const int64_t key = Unwrapped(number);
  // Only a higher number moves the reference, so a packet reported out of order cannot pull it
  // back. The key is computed first, against the old reference.
  if (!last_sent_number_.IsInitialized() || key > last_sent_unwrapped_) {
    last_sent_number_ = number;
    last_sent_unwrapped_ = key;
  }
  // Packets without retransmittable data reach the statistics but give no RTT sample and trigger
  // no check.
  if (!has_retransmittable_data) return;
  const int64_t sent_ms = sent_time.ToMicroseconds() / 1000;
  sent_times_[key] = sent_ms;
  // Lost packets are not erased elsewhere, so without this trimming their entries would pile up.
  // An entry exactly 60000 ms old stays.
  while (!sent_times_.empty() &&
         (sent_ms - sent_times_.begin()->second > kMaxSentTimeAgeMs || sent_times_.size() > kMaxSentTimes)) {
    sent_times_.erase(sent_times_.begin());
  }
  MaybeTriggerOnNetworkChanged(sent_time);
}

void QuaroCCSender::OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                                      const AckedPacketVector& acked, const LostPacketVector& lost) {
  // A finished report goes in before the RTT sample, and the check at the end then sees both.
  if (packet_stat_->OnCongestionEvent(rtt_updated, prior_in_flight, event_time, acked, lost)) {
    const PacketActStat::StatReport report = packet_stat_->GetStat();
    estimation_->SetPacketStat(report);
    reported_bandwidth_ = static_cast<int32_t>(report.bandwidth);
  }

  const int64_t event_ms = event_time.ToMicroseconds() / 1000;
  bool sampled = false;
  bool found_any = false;
  // Walks from the back and takes the first non-negative difference as the event's single sample;
  // the remaining matches are only erased.
  for (auto it = acked.rbegin(); it != acked.rend(); ++it) {
    const auto entry = sent_times_.find(Unwrapped(it->packet_number));
    // No entry means it was not recorded, was trimmed or was already acknowledged, so a duplicate
    // acknowledgement adds no second sample.
    if (entry == sent_times_.end()) continue;
    const int32_t sample = static_cast<int32_t>(event_ms - entry->second);
    sent_times_.erase(entry);
    found_any = true;
    if (!sampled && sample >= 0) {
      estimation_->SetCurrentRtt(sample, event_ms);
      sampled = true;
    }
  }
  // Only negative differences (a clock step): the sample counts as 0.
  if (found_any && !sampled) estimation_->SetCurrentRtt(0, event_ms);

  MaybeTriggerOnNetworkChanged(event_time);
}

// Extends a wrapping number to 64 bits by its distance from the last one sent, so map keys keep
// growing across a wrap. Up to half the range ahead counts as newer, the rest as older: with the
// reference at 1000, a number 5 behind becomes 995.
int64_t QuaroCCSender::Unwrapped(PacketNumber number) const {
  if (!last_sent_number_.IsInitialized()) return number.value();
  const uint32_t ahead = number - last_sent_number_;
  if (ahead <= number.half_range()) return last_sent_unwrapped_ + ahead;
  return last_sent_unwrapped_ - (last_sent_number_ - number);
}

Bandwidth QuaroCCSender::PacingRate() const {
  // A target of 300 kbps is paced at 750.
  const int64_t kbps = static_cast<int64_t>(static_cast<float>(target_bitrate_kbps_) * 2.5f);
  return Bandwidth::FromBitsPerSecond(std::max<int64_t>(kbps * 1000, 0));
}

Bandwidth QuaroCCSender::PaddingRate() const {
  // Padding stays within the delivered rate of the latest report even when the target is higher.
  const int64_t kbps = std::min<int64_t>(target_bitrate_kbps_, reported_bandwidth_);
  return Bandwidth::FromBitsPerSecond(std::max<int64_t>(kbps * 1000, 0));
}

Bandwidth QuaroCCSender::BandwidthEstimate() const {
  return Bandwidth::FromBitsPerSecond(std::max<int64_t>(target_bitrate_kbps_ * 1000, 0));
}

void QuaroCCSender::OnConfigChanged(const Config& config) {
  if (config.initial_cwin_in_packet) SetInitialCongestionWindowInPackets(*config.initial_cwin_in_packet);
  // Must come before the application parameters, which derive a target from the start bandwidth.
  if (config.initial_bandwidth_estimation) SetInitialBandwidthEstimation(*config.initial_bandwidth_estimation);
  if (config.application_params) {
    SetApplicationParams(config.application_params->min_source, config.application_params->max_source);
  }
}

void QuaroCCSender::SetInitialCongestionWindowInPackets(uint32_t packets) {
  KVT_LOG(1) << "SetInitialCongestionWindowInPackets" << " congestion_window = " << packets;
}

void QuaroCCSender::SetInitialBandwidthEstimation(Bandwidth bandwidth) {
  start_bandwidth_ = GetBandwidthOrDefault(bandwidth, 600);
  estimation_->SetBitrates(min_bitrate_.ToBitsPerSecond() / 1000, max_bitrate_.ToBitsPerSecond() / 1000,
                           start_bandwidth_.ToBitsPerSecond() / 1000);
}

void QuaroCCSender::SetApplicationParams(Bandwidth min, Bandwidth max) {
  min_bitrate_ = GetBandwidthOrDefault(min, 10);
  max_bitrate_ = GetBandwidthOrDefault(max, 600);
  // A target of exactly 300 is replaced by half the start bandwidth: 800000 bit/s / 2000 = 400
  // kbps. Other targets stay until the next check.
  if (target_bitrate_kbps_ == 300) target_bitrate_kbps_ = start_bandwidth_.ToBitsPerSecond() / 2000;
  estimation_->SetBitrates(min_bitrate_.ToBitsPerSecond() / 1000, max_bitrate_.ToBitsPerSecond() / 1000,
                           start_bandwidth_.ToBitsPerSecond() / 1000);
}

void QuaroCCSender::MaybeTriggerOnNetworkChanged(time::Time now) {
  const int64_t now_ms = now.ToMicroseconds() / 1000;
  if (!estimation_->TimeToUpdateUserBwEst(now_ms)) return;
  estimation_->CheckUserBandwidth(now_ms);
  int64_t kbps = 0;
  // When there is no positive rate, the previous target stays in force.
  if (estimation_->GetNetworkParameters(&kbps)) {
    target_bitrate_kbps_ = kbps;
    KVT_LOG(0) << "MaybeTriggerOnNetworkChanged" << ", target_bitrate_kbps_ = " << target_bitrate_kbps_;
  }
}

Bandwidth QuaroCCSender::GetBandwidthOrDefault(Bandwidth bandwidth, int64_t default_kbps) {
  // Only zero and infinite are replaced by the default; other values pass without a range check.
  if (!bandwidth.IsZero() && !bandwidth.IsInfinite()) return bandwidth;
  KVT_LOG(1) << "Invalid bandwidth";
  return Bandwidth::FromBitsPerSecond(std::max<int64_t>(default_kbps * 1000, 0));
}

}  // namespace quaro::kvt
