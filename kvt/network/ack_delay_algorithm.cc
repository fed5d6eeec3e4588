/*
 * Turns an algorithm type into a new, default-constructed object that the caller owns; a value
 * outside the three handled cases falls to the default and gives null, so callers must check the
 * result.
 */
#include "kvt/network/ack_delay_algorithm.h"

#include "kvt/network/const_ack_delay_algorithm.h"
#include "kvt/network/pps_based_ack_delay_algorithm.h"
#include "kvt/network/rtt_based_ack_delay_algorithm.h"

namespace quaro::kvt {

std::unique_ptr<AckDelayAlgorithm> AckDelayAlgorithm::Create(AckDelayAlgorithmType type) {
  switch (type) {
    case AckDelayAlgorithmType::kConst:
      return std::make_unique<ConstAckDelayAlgorithm>();
    case AckDelayAlgorithmType::kPpsBased:
      return std::make_unique<PpsBasedAckDelayAlgorithm>();
    case AckDelayAlgorithmType::kRttBased:
      return std::make_unique<RttBasedAckDelayAlgorithm>();
    default:
      return nullptr;
  }
}

}  // namespace quaro::kvt
