// How long a path's acknowledgement collector may hold back ACKs: one replaceable algorithm per
// path (constant, packet-rate based or RTT based, optionally wrapped to stretch the delay on
// steadily in-order paths). The path's ACK policy owns the current one.
#pragma once

#include <memory>

#include "kvt/base/kvt_types.h"
#include "kvt/network/incoming_reordering_tracker.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ConnectionStats;
class RttStats;

class AckDelayAlgorithm {
 public:
  using Delta = time::Time::Delta;

  // Returns the algorithm of |type|, or null for a type beyond kRttBased.
  static std::unique_ptr<AckDelayAlgorithm> Create(AckDelayAlgorithmType type);

  virtual ~AckDelayAlgorithm() = default;
  // Returns the ack delay to use at |now| given the configured |default_delay|, the path's |stats|
  // (may be null) and |rtt|.
  virtual Delta EvaluateAckDelay(time::Time now, Delta default_delay, const ConnectionStats* stats,
                                 const RttStats& rtt) = 0;
  // Takes the incoming reorder |state| that began at |now|.
  virtual void OnIncomingReorderStateChanged(time::Time /*now*/, IncomingReorderingTracker::ReorderState /*state*/) {}
  // Hands the wrapped algorithm to the caller; null for an algorithm that wraps none.
  virtual std::unique_ptr<AckDelayAlgorithm> RetrieveSourceAckDelayAlgorithm() { return nullptr; }
  // Whether this is the wrapper that stretches the delay on in-order paths.
  virtual bool IsEnormousAckDelay() const { return false; }
  virtual AckDelayAlgorithmType type() const = 0;
};

}  // namespace quaro::kvt
