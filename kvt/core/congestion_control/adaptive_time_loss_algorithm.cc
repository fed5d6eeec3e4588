/*
 * Decides losses mainly by age, with one limit for packets older than the largest acknowledged and
 * another for newer ones. Each detection run first derives the reordering window from the
 * connection statistics, then the two limits, then scans upward from the oldest unacknowledged
 * packet. The window also selects the rules: while it is zero, number distance counts as well.
 * Spurious-loss reports change nothing here, because adaptation comes through the statistics.
 */
#include "kvt/core/congestion_control/adaptive_time_loss_algorithm.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;
using Info = OutgoingPacketStreamInterface::PacketTransmissionInfo;

namespace {

// The statistics show real reordering above this share and count of reordered packets.
constexpr float kMinReorderRatio = 0.08f;
constexpr uint32_t kMinReorderedCount = 5;
// This floor keeps the window nonzero whenever reordering is seen, which matters because a zero
// window is the sign for no reordering.
constexpr LossDetectionInterface::Delta kMinReorderingWindow = LossDetectionInterface::Delta::FromMilliseconds(1);
// Send times are compared with this much slack.
constexpr LossDetectionInterface::Delta kSlack = LossDetectionInterface::Delta::FromMilliseconds(1);

}  // namespace

AdaptiveTimeLossAlgorithm::AdaptiveTimeLossAlgorithm(const Clock* clock, Delta max_loss_delay,
                                                     const ConnectionStats* stats)
    : clock_(clock), stats_(stats), max_loss_delay_(max_loss_delay) {}

LossDetectionInterface::LostPackets AdaptiveTimeLossAlgorithm::DetectLostPackets(
    const OutgoingPacketStreamInterface& stream, Time now, const RttStats& rtt, PacketNumber largest,
    const Delta& forced_delay) {
  reordering_window_ = Delta::Zero();
  if (stats_ != nullptr && stats_->reorder_ratio > kMinReorderRatio && stats_->reordered_count >= kMinReorderedCount) {
    // With a recent minimum round trip of 40 ms and a reorder delay of 30 ms the window is 70 ms.
    reordering_window_ = std::max(kMinReorderingWindow, rtt.recent_min_rtt() + stats_->reorder_delay);
  }
  KVT_LOG(logging::kVerbose) << "Reordering window " << reordering_window_;
  // The window can only lengthen the loss delay, never shorten it.
  const Delta delay = std::max(LossDelay(rtt, loss_delay_multiplier_, max_loss_delay_), reordering_window_);

  Delta newer_delay = delay;
  Delta older_delay = delay;
  if (forced_delay >= Delta::Zero()) {
    newer_delay = forced_delay;
    // A forced delay may shorten the limit for older packets but not lengthen it: forced 500 ms
    // against a computed 200 ms gives 200 ms for older packets and 500 ms for newer ones. The
    // older limit thus never exceeds the newer one.
    older_delay = std::min(forced_delay, delay);
  } else if (reordering_window_.IsZero()) {
    loss_timeout_ = Time();
  }
  const Time slack_now = now + kSlack;
  const PacketNumber largest_acked = stream.largest_acked();
  const auto threshold = static_cast<uint32_t>(std::min<uint64_t>(reordering_threshold_, PacketNumber::kHalfRange));

  LostPackets lost;
  const PacketNumber least = stream.GetLeastUnacked();
  if (!least.IsInitialized() || !largest.IsInitialized()) return lost;
  for (PacketNumber number = least; !(number > largest); ++number) {
    const Info* info = stream.GetTransmissionInfo(number);
    if (info == nullptr) break;
    if (info->state != Info::kInFlight) continue;
    // The slack makes a packet expire up to 1 ms early: one sent 199 ms ago meets a 200 ms limit.
    const Delta age = slack_now - info->sent_time;
    if (largest_acked.IsInitialized() && number < largest_acked) {
      // While there is reordering, an acknowledged newer packet proves little, so only age counts.
      if ((reordering_window_.IsZero() && number + threshold < largest_acked) || age >= older_delay) {
        lost.push_back(number);
        continue;
      }
      // The first surviving older packet sets the deadline and ends the scan. Later packets have
      // the same or a longer limit, so with send times in number order they have not expired
      // either.
      loss_timeout_ = info->sent_time + older_delay + clock_->MaxDeviation();
      break;
    }
    if (age >= newer_delay) lost.push_back(number);
  }
  return lost;
}

void AdaptiveTimeLossAlgorithm::SpuriousLossDetected(const OutgoingPacketStreamInterface&, const RttStats&, Time now,
                                                     Time sent_time, PacketNumber number) {
  KVT_LOG(logging::kVerbose) << "spurious detected: " << number << ", round trip delay: " << (now - sent_time)
                             << ", current reordering window " << reordering_window_;
}

void AdaptiveTimeLossAlgorithm::SetFromConfig(const KvtConfig& config) {
  // The configured minimum is used directly as the fixed threshold; the configured maximum is not
  // read here.
  if (config.min_reordering_threshold.has_value()) reordering_threshold_ = *config.min_reordering_threshold;
  if (config.loss_delay_multiplier.has_value()) {
    // Held to 1.0 to 2.0, whatever is configured.
    loss_delay_multiplier_ = std::max(std::min(static_cast<double>(*config.loss_delay_multiplier), 2.0), 1.0);
  }
  if (!config.min_reordering_threshold.has_value() && !config.loss_delay_multiplier.has_value()) return;
  KVT_LOG(logging::kInfo) << "SetFromConfig" << " min_reordering_threshold: " << reordering_threshold_
                          << ", loss_delay_multiplier: " << loss_delay_multiplier_;
}

}  // namespace quaro::kvt
