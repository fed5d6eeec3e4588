// The ack-delay algorithm that delays ACKs by a fifth of the path's RTT, kept within 5 to 25 ms.
#pragma once

#include "kvt/network/ack_delay_algorithm.h"

namespace quaro::kvt {

class RttBasedAckDelayAlgorithm : public AckDelayAlgorithm {
 public:
  // Returns 0.2 x the smoothed (or initial) RTT of |rtt|, clamped to 5 ... 25 ms.
  Delta EvaluateAckDelay(time::Time now, Delta default_delay, const ConnectionStats* stats,
                         const RttStats& rtt) override;
  AckDelayAlgorithmType type() const override { return AckDelayAlgorithmType::kRttBased; }
};

}  // namespace quaro::kvt
