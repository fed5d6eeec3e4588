// The ack-delay algorithm that always answers the configured default delay.
#pragma once

#include "kvt/network/ack_delay_algorithm.h"

namespace quaro::kvt {

class ConstAckDelayAlgorithm : public AckDelayAlgorithm {
 public:
  // Returns |default_delay|.
  Delta EvaluateAckDelay(time::Time /*now*/, Delta default_delay, const ConnectionStats* /*stats*/,
                         const RttStats& /*rtt*/) override {
    return default_delay;
  }
  AckDelayAlgorithmType type() const override { return AckDelayAlgorithmType::kConst; }
};

}  // namespace quaro::kvt
