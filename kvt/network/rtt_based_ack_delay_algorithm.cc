/*
 * Works in whole microseconds on the RTT estimate alone: 100 ms gives 20 ms, 10 ms is raised to 5
 * ms, and 200 ms is cut to 25 ms.
 */
#include "kvt/network/rtt_based_ack_delay_algorithm.h"

#include <algorithm>
#include <cmath>

#include "kvt/network/rtt_stats.h"

namespace quaro::kvt {

using Delta = time::Time::Delta;

Delta RttBasedAckDelayAlgorithm::EvaluateAckDelay(time::Time /*now*/, Delta /*default_delay*/,
                                                  const ConnectionStats* /*stats*/, const RttStats& rtt) {
  const int64_t delay_us = std::llround(0.2 * static_cast<double>(rtt.SmoothedOrInitialRtt().ToMicroseconds()));
  return Delta::FromMicroseconds(std::clamp<int64_t>(delay_us, 5000, 25000));
}

}  // namespace quaro::kvt
