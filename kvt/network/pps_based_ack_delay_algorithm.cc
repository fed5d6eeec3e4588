#include "kvt/network/pps_based_ack_delay_algorithm.h"

#include <algorithm>
#include <cmath>

#include "kvt/base/connection_stats.h"
#include "kvt/network/rtt_stats.h"

namespace quaro::kvt {

namespace {
int64_t Rounded(double value) { return std::llround(value); }
}  // namespace

using Delta = time::Time::Delta;

Delta PpsBasedAckDelayAlgorithm::EvaluateAckDelay(time::Time now, Delta default_delay, const ConnectionStats* stats,
                                                  const RttStats& rtt) {
  if (stats == nullptr) return default_delay;
  // A raised delay is held for 1.5 s after the conditions for raising it last held.
  const bool held = last_raise_time_.IsInitialized() && last_raise_time_ + Delta::FromMilliseconds(1500) >= now;
  // Only an evaluation where every condition for raising holds moves the hold on; one that keeps
  // the raised delay through the hold alone does not, so the hold ends 1.5 s after the last one.
  bool conditions_hold = true;
  const bool limited = stats->bandwidth_limited;
  if (stats->retransmittable_packets_sent_rate <= 34 && stats->retransmittable_packets_received_rate <= 499 &&
      !limited) {
    // A lightly used path: acknowledge at once.
    if (!held) return Delta::Zero();
    conditions_hold = false;
  }
  const Delta srtt = rtt.smoothed_rtt();
  if (srtt < Delta::Zero() || (srtt - rtt.recent_min_rtt() <= Delta::FromMicroseconds(99999) && !limited)) {
    if (!held) return default_delay;
    conditions_hold = false;
  }
  const double total = static_cast<double>(stats->bytes_sent_rate);
  const int64_t acks = stats->ack_bytes_sent_rate;
  const bool acks_weigh = acks >= std::max<int64_t>(0, Rounded(0.05 * total)) ||
                          (limited && acks >= std::max<int64_t>(0, Rounded(0.01 * total)));
  if (!acks_weigh) {
    if (!held) return default_delay;
    conditions_hold = false;
  }
  if (conditions_hold) last_raise_time_ = now;
  const Delta raised = std::min(Delta::FromMicroseconds(Rounded(0.1 * static_cast<double>(srtt.ToMicroseconds()))),
                                std::max(default_delay * 2, Delta::FromMilliseconds(20)));
  return std::max(default_delay, raised);
}

}  // namespace quaro::kvt
