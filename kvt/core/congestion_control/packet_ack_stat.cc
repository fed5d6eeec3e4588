/*
 * Gathers per-packet send records and acknowledgements into periodic figures for loss, loss
 * bursts, bandwidth and delay growth. Sending adds a record, and a congestion event marks records
 * acknowledged and counts the reported packets. Once an interval of more than a second has enough
 * data, the event computes the loss figures, starts the next interval and returns true. The report
 * then combines those stored figures with a delay figure worked out from the latest samples.
 */
#include "kvt/core/congestion_control/packet_ack_stat.h"

#include <algorithm>
#include <limits>

#include "kvt/base/kvt_logging.h"
#include "kvt/core/congestion_control/bandwidth_arithmetic.h"

namespace quaro::kvt {

namespace {
constexpr time::Time::Delta kRecordLifetime = time::Time::Delta::FromSeconds(10);
constexpr time::Time::Delta kInterval = time::Time::Delta::FromSeconds(1);
constexpr size_t kDelayWindow = 10;
constexpr uint32_t kMaxRun = 99;
}  // namespace

void PacketActStat::OnPacketSent(time::Time sent_time, uint32_t /*bytes_in_flight*/, PacketNumber number,
                                 uint32_t bytes, bool has_retransmittable_data) {
  if (!has_retransmittable_data) return;
  records_.Emplace(number, PacketRecord{sent_time, bytes, false});
  // Expiry is driven by sending: a record sent at 2 s goes when a packet is sent later than 12 s.
  // Records leave from the oldest end only, so the loop stops at the first one young enough.
  while (!records_.IsEmpty()) {
    const PacketRecord* oldest = records_.GetEntry(records_.first_packet());
    if (oldest == nullptr || !(oldest->sent_time + kRecordLifetime < sent_time)) break;
    records_.RemoveUpTo(records_.first_packet() + 1);
  }
}

bool PacketActStat::OnCongestionEvent(bool /*rtt_updated*/, uint32_t /*prior_in_flight*/, time::Time event_time,
                                      const SendAlgorithmInterface::AckedPacketVector& acked,
                                      const SendAlgorithmInterface::LostPacketVector& lost) {
  reported_packets_ += lost.size();
  lost_packets_ += lost.size();
  for (const auto& packet : lost) largest_reported_.UpdateMax(packet.packet_number);
  reported_packets_ += acked.size();
  for (const auto& packet : acked) {
    largest_reported_.UpdateMax(packet.packet_number);
    PacketRecord* record = records_.GetEntry(packet.packet_number);
    // A packet without a record still counts as reported, but adds no bytes and no delay sample.
    if (record == nullptr) continue;
    record->acked = true;
    bytes_acked_ += record->bytes;
    // A negative receive time marks a missing sample; the packet still counts as acknowledged.
    if (packet.receive_time >= Delta::Zero()) OnPacketAcked(record->sent_time, packet.receive_time);
  }
  if (!interval_start_.IsInitialized()) interval_start_ = event_time;
  if (!interval_first_packet_.IsInitialized() && !records_.IsEmpty()) interval_first_packet_ = records_.first_packet();
  // The loss figures divide by the reported packets, so an interval without them stays open until
  // some arrive.
  if (interval_start_ + kInterval < event_time && reported_packets_ != 0 && receive_time_samples_ != 0 &&
      interval_first_packet_.IsInitialized()) {
    CalculateLossStat(event_time);
    return true;
  }
  return false;
}

int64_t PacketActStat::Average(const CircularDeque<int64_t>& window) {
  if (window.size() == 0) return 0;
  int64_t sum = 0;
  for (int64_t value : window) sum += value;
  return sum / static_cast<int64_t>(window.size());
}

void PacketActStat::OnPacketAcked(time::Time sent_time, Delta receive_time) {
  ++receive_time_samples_;
  sent_times_ms_.push_back(sent_time.ToMilliseconds());
  receive_times_ms_.push_back(receive_time.ToMilliseconds());
  if (sent_times_ms_.size() > kDelayWindow) sent_times_ms_.pop_front();
  if (receive_times_ms_.size() > kDelayWindow) receive_times_ms_.pop_front();
  // The first ten samples fix the base delay for the life of the object.
  if (receive_time_samples_ <= kDelayWindow) {
    // Until the eleventh sample the base equals the current averages, so the reported jitter is 0.
    base_sent_average_ms_ = Average(sent_times_ms_);
    base_receive_average_ms_ = Average(receive_times_ms_);
  }
}

void PacketActStat::CalculateLossStat(time::Time now) {
  loss_rate_ = std::min(1.0f, static_cast<float>(lost_packets_) / static_cast<float>(reported_packets_));
  bandwidth_ = BandwidthFromBytesAndDelta(static_cast<uint32_t>(bytes_acked_), now - interval_start_);
  if (bandwidth_.IsInfinite()) bandwidth_ = Bandwidth::Zero();
  total_pkts_ = reported_packets_;

  // Indexed by run length: if packets 1, 2 and 4 of 1 to 5 are unacknowledged, runs[2] and runs[1]
  // each become 1.
  uint64_t runs[kMaxRun + 1] = {};
  uint32_t run = 0;
  // The largest reported packet is left out here and begins the next interval, so it is not
  // counted twice.
  for (PacketNumber p = interval_first_packet_; p < largest_reported_; ++p) {
    const PacketRecord* record = records_.GetEntry(p);
    // A packet without a record neither extends nor ends a run.
    if (record == nullptr) continue;
    if (record->acked) {
      if (run > 0) ++runs[run];
      run = 0;
    } else {
      // Capping at 99 keeps the index inside the array; longer runs count as 99.
      run = std::min(run + 1, kMaxRun);
    }
  }
  // A run still open at the end of the range has no acknowledged packet to close it.
  if (run > 0) ++runs[run];

  most_burst_loss_ = 0;
  most_burst_loss_count_ = 0;
  uint32_t longest = 0;
  for (uint32_t j = 1; j <= kMaxRun; ++j) {
    // The strict comparison gives a tie to the shorter run: with one run of 1 and one of 2, the
    // most frequent length is 1 while the longest is 2. With 8 packets reported, the longest gives
    // 2 / 8 = 0.25.
    if (runs[j] > most_burst_loss_count_) {
      most_burst_loss_ = j;
      most_burst_loss_count_ = runs[j];
    }
    if (runs[j] != 0) longest = j;
  }
  max_burst_loss_ = std::min(1.0f, static_cast<float>(longest) / static_cast<float>(reported_packets_));

  reported_packets_ = 0;
  lost_packets_ = 0;
  bytes_acked_ = 0;
  interval_start_ = now;
  interval_first_packet_ = largest_reported_;
}

// The jitter is the receive-minus-send difference now less the same difference at the base, so a
// constant offset between the two clocks cancels out. With base averages of 100 sent and 600
// received, and current ones of 1100 and 1620, it is 1720 - 1700 = 20 ms.
PacketActStat::StatReport PacketActStat::GetStat() const {
  StatReport report;
  // Kept in 64 bits: millisecond clocks exceed 32 bits after 24 days; only the difference is reported.
  const int64_t jitter = (Average(receive_times_ms_) + base_sent_average_ms_) -
                         (Average(sent_times_ms_) + base_receive_average_ms_);
  report.average_uplink_jitter = static_cast<int32_t>(
      std::clamp<int64_t>(jitter, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  report.loss_rate = loss_rate_;
  // Reported in kilobits per second, with the remainder dropped.
  report.bandwidth = bandwidth_.ToBitsPerSecond() / 1000;
  report.max_burst_loss = max_burst_loss_;
  report.most_burst_loss = most_burst_loss_;
  report.most_burst_loss_count = most_burst_loss_count_;
  report.total_pkts = total_pkts_;
  KVT_LOG(0) << "OnStat: average_uplink_jitter = " << report.average_uplink_jitter
             << " loss_rate = " << report.loss_rate << " total pkts = " << report.total_pkts
             << " bandwidth = " << report.bandwidth << " max_burst_loss = " << report.max_burst_loss
             << " most_burst_loss = " << report.most_burst_loss
             << " most_burst_loss_count = " << report.most_burst_loss_count;
  return report;
}

}  // namespace quaro::kvt
