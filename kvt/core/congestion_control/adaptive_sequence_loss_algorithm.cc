/*
 * Scans a path's in-flight packets from the oldest unacknowledged one upward and returns those to
 * treat as lost, judged by number distance to the largest acknowledged packet or by age. The scan
 * ends at the first in-flight packet that passes both tests, and that packet's deadline can become
 * the loss timeout. Reports of spurious losses feed back into the distance test: their share over
 * a span of packet numbers moves the threshold one step at a time within configured bounds, and
 * the next scan uses the result.
 */
#include "kvt/core/congestion_control/adaptive_sequence_loss_algorithm.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;
using Info = OutgoingPacketStreamInterface::PacketTransmissionInfo;

namespace {

// The spurious-loss share is judged over at least this many packets ...
constexpr uint32_t kMinCountedPackets = 300;
// ... lowered only over at least this many ...
constexpr uint32_t kMinCountedPacketsToLower = 901;
// ... and counted afresh after this many.
constexpr uint32_t kMaxCountedPackets = 1501;
// Both ratios are fractions, so 1% and 0.1%. A share between them leaves the threshold alone,
// which keeps it from swinging back and forth.
constexpr float kRaiseRatio = 0.01f;
constexpr float kLowerRatio = 0.001f;

}  // namespace

// The clock serves only for its maximum deviation, which is added to loss deadlines; the current
// time comes in with each call.
AdaptiveSequenceLossAlgorithm::AdaptiveSequenceLossAlgorithm(const Clock* clock, Delta max_loss_delay)
    : clock_(clock), max_loss_delay_(max_loss_delay) {}

LossDetectionInterface::LostPackets AdaptiveSequenceLossAlgorithm::DetectLostPackets(
    const OutgoingPacketStreamInterface& stream, Time now, const RttStats& rtt, PacketNumber largest,
    const Delta& forced_delay) {
  LostPackets lost;
  const PacketNumber largest_acked = stream.largest_acked();
  // A negative |forced_delay| means that none is given. Zero is a real value: it makes each
  // in-flight packet the scan reaches lost, provided it was not sent after |now|.
  const bool own_rules = forced_delay < Delta::Zero();
  const Delta delay = own_rules ? LossDelay(rtt, loss_delay_multiplier_, max_loss_delay_) : forced_delay;
  // Cleared first so that a run which finds nothing to wait for leaves no old deadline behind. A
  // forced run leaves the timeout as it was.
  if (own_rules) loss_timeout_ = Time();
  // The minimum is taken in 64 bits before narrowing, so a huge configured threshold cannot wrap
  // to a small one.
  const auto threshold = static_cast<uint32_t>(std::min<uint64_t>(reordering_threshold_, PacketNumber::kHalfRange));

  const PacketNumber least = stream.GetLeastUnacked();
  if (!least.IsInitialized() || !largest.IsInitialized()) return lost;
  for (PacketNumber number = least; !(number > largest); ++number) {
    const Info* info = stream.GetTransmissionInfo(number);
    if (info == nullptr) break;
    if (info->state != Info::kInFlight) continue;
    // With threshold 1 and largest acknowledged 12, packet 10 is lost (11 < 12), while packet 11
    // is not (12 < 12 fails) and goes on to the age test.
    if (largest_acked.IsInitialized() && number + threshold < largest_acked) {
      KVT_LOG(logging::kVerbose) << "lost " << number << ", largest: " << largest_acked;
      lost.push_back(number);
      continue;
    }
    const Delta age = now - info->sent_time;
    if (age >= delay) {
      KVT_LOG(logging::kVerbose) << "lost " << number << ", expired in " << delay << ", ms, time spent: " << age
                                 << " ms, max rtt: " << std::max(rtt.latest_rtt(), rtt.SmoothedOrInitialRtt());
      lost.push_back(number);
      continue;
    }
    // Only a packet already overtaken by an acknowledgement arms the timeout.
    if (own_rules && largest_acked.IsInitialized() && number < largest_acked) {
      loss_timeout_ = info->sent_time + delay + clock_->MaxDeviation();
    }
    // Packets further on have higher numbers, so the distance test cannot catch them either, and
    // with send times in number order they are younger too.
    break;
  }
  return lost;
}

void AdaptiveSequenceLossAlgorithm::SpuriousLossDetected(const OutgoingPacketStreamInterface& stream,
                                                         const RttStats& rtt, Time now, Time sent_time,
                                                         PacketNumber number) {
  // The first report only marks where counting starts; it is not counted itself.
  if (!counting_start_.IsInitialized()) {
    counting_start_ = number;
    return;
  }
  // Keeps the span computed below positive, since older numbers would not fit the current count.
  if (!(number > counting_start_)) return;
  const Delta packet_rtt = now - sent_time;
  KVT_LOG(logging::kVerbose) << "spurious lost detected: " << number << ", rtt: " << packet_rtt
                             << ", srtt: " << rtt.smoothed_rtt() << ", reorder distance: "
                             << (stream.largest_acked() - number) << ", spurious count: " << spurious_count_
                             << ", threshold: " << reordering_threshold_;
  // A packet acknowledged that late was really late, not overtaken.
  if (packet_rtt > std::max(rtt.latest_rtt(), rtt.smoothed_rtt()) * 3) return;

  ++spurious_count_;
  // The span of packet numbers since the start stands in for the packets sent.
  const uint32_t total = number - counting_start_;
  if (total < kMinCountedPackets) return;
  const float ratio = static_cast<float>(spurious_count_) / static_cast<float>(total);
  KVT_LOG(logging::kVerbose) << "spurious ratio: " << ratio * 100 << ", total_sent: " << total
                             << ", spurious_lost_count_: " << spurious_count_
                             << ", reordering_threshold_: " << reordering_threshold_;
  // 4 spurious losses over 300 packets are 1.33% and raise the threshold. The current report is
  // already counted, so the share is at least 1/total: 1 in 1001 lowers the threshold, but 1 in
  // 950 (0.105%) does not.
  if (ratio > kRaiseRatio) {
    if (reordering_threshold_ < max_reordering_threshold_) ++reordering_threshold_;
    RestartCounting(number);
    KVT_LOG(logging::kInfo) << "spurious lost too much: " << ratio * 100
                            << "%, adjust reordering_threshold: " << reordering_threshold_;
  } else if (ratio < kLowerRatio && total >= kMinCountedPacketsToLower) {
    if (reordering_threshold_ > min_reordering_threshold_) --reordering_threshold_;
    RestartCounting(number);
  }
  // Drops old history when the share has stayed between the two ratios.
  if (total >= kMaxCountedPackets) RestartCounting(number);
}

void AdaptiveSequenceLossAlgorithm::SetFromConfig(const KvtConfig& config) {
  const bool any = config.max_reordering_threshold.has_value() || config.min_reordering_threshold.has_value() ||
                   config.loss_delay_multiplier.has_value();
  if (config.max_reordering_threshold.has_value()) max_reordering_threshold_ = *config.max_reordering_threshold;
  if (config.min_reordering_threshold.has_value()) min_reordering_threshold_ = *config.min_reordering_threshold;
  if (config.loss_delay_multiplier.has_value()) {
    // Held to 1.0 to 2.0, so a configured 3 acts as 2 and 0.5 as 1.
    loss_delay_multiplier_ = std::max(std::min(static_cast<double>(*config.loss_delay_multiplier), 2.0), 1.0);
  }
  if (!any) return;
  KVT_LOG(logging::kInfo) << "SetFromConfig max_reordering_threshold: " << max_reordering_threshold_
                          << ", min_reordering_threshold: " << min_reordering_threshold_
                          << ", loss_delay_multiplier: " << loss_delay_multiplier_;
}

// The start and the count are the two halves of the ratio and must be reset together.
void AdaptiveSequenceLossAlgorithm::RestartCounting(PacketNumber number) {
  counting_start_ = number;
  spurious_count_ = 0;
}

}  // namespace quaro::kvt
