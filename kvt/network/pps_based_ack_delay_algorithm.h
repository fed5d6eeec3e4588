// The ack-delay algorithm driven by packet rates: ACKs go at once on a lightly used path, after
// the default delay normally, and after a longer delay (a tenth of the RTT) while the ACKs
// themselves take a noticeable share of what the path sends; a raised delay holds for 1.5 s.
#pragma once

#include "kvt/network/ack_delay_algorithm.h"

namespace quaro::kvt {

namespace test {
class PpsBasedAckDelayAlgorithmPeer;
}  // namespace test

class PpsBasedAckDelayAlgorithm : public AckDelayAlgorithm {
 public:
  // Returns the delay for the path's rates in |stats| and its |rtt| at |now|.
  Delta EvaluateAckDelay(time::Time now, Delta default_delay, const ConnectionStats* stats,
                         const RttStats& rtt) override;
  AckDelayAlgorithmType type() const override { return AckDelayAlgorithmType::kPpsBased; }

 private:
  friend class test::PpsBasedAckDelayAlgorithmPeer;

  time::Time last_raise_time_;
};

}  // namespace quaro::kvt
