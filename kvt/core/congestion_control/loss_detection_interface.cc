/*
 * Chooses between the two loss algorithms by type and computes the delay after which a packet
 * counts as lost, from the path's RTT figures.
 */
#include "kvt/core/congestion_control/loss_detection_interface.h"

#include <algorithm>
#include <cmath>

#include "kvt/core/congestion_control/adaptive_sequence_loss_algorithm.h"
#include "kvt/core/congestion_control/adaptive_time_loss_algorithm.h"

namespace quaro::kvt {

namespace {

constexpr LossDetectionInterface::Delta kMinLossDelay = LossDetectionInterface::Delta::FromMilliseconds(5);

int64_t RoundedMicroseconds(double us) { return std::llround(us); }

}  // namespace

std::string LossDetectionTypeToString(LossDetectionType type) {
  switch (type) {
    case LossDetectionType::AdaptiveSequence:
      return "AdaptiveSequence";
    case LossDetectionType::AdaptiveTime:
      return "AdaptiveTime";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new enumerator is left out.
  return "unknown type";
}

std::unique_ptr<LossDetectionInterface> LossDetectionInterface::Create(LossDetectionType type, const Clock* clock,
                                                                       const Delta& max_loss_delay,
                                                                       const ConnectionStats* stats) {
  switch (type) {
    case LossDetectionType::AdaptiveSequence:
      return std::make_unique<AdaptiveSequenceLossAlgorithm>(clock, max_loss_delay);
    case LossDetectionType::AdaptiveTime:
      return std::make_unique<AdaptiveTimeLossAlgorithm>(clock, max_loss_delay, stats);
  }
  return nullptr;
}

LossDetectionInterface::Delta LossDetectionInterface::LossDelay(const RttStats& rtt, double multiplier,
                                                                Delta max_loss_delay) {
  // Taking the larger RTT lets a sudden rise lengthen the delay before the smoothed value catches
  // up. With 40 ms latest, 50 ms smoothed, a multiplier of 1.25 and 8 ms deviation, the delay is
  // 62.5 + 4 = 66.5 ms before the bounds.
  const Delta base = std::max(rtt.latest_rtt(), rtt.SmoothedOrInitialRtt());
  Delta delay = Delta::FromMicroseconds(RoundedMicroseconds(static_cast<double>(base.ToMicroseconds()) * multiplier) +
                                        RoundedMicroseconds(0.5 * static_cast<double>(rtt.mean_deviation().ToMicroseconds())));
  delay = std::min(delay, max_loss_delay);
  // The floor is applied last, so it wins over a maximum below 5 ms.
  return std::max(delay, kMinLossDelay);
}

}  // namespace quaro::kvt
