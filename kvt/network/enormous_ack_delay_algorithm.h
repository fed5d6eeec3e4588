// Wraps a path's ack-delay algorithm and stretches the delay to 80 ms while incoming packets stay
// in order, from 5 s after the wrapper was made. The ACK policy wraps its algorithm on small-RTT
// paths and is told when reordering ends the stretch.
#pragma once

#include <memory>

#include "kvt/network/ack_delay_algorithm.h"

namespace quaro::kvt {

class EnormousAckDelayAlgorithm : public AckDelayAlgorithm {
 public:
  class Delegate {
   public:
    // Reordering ended the stretched delay at |now|.
    virtual void OnEnormousAckDelayDisable(time::Time now) = 0;
    virtual ~Delegate() = default;
  };

  // Wraps |source| (owned) for |delegate| (not owned) at |now|; stretching is on when |state| is
  // in order.
  EnormousAckDelayAlgorithm(Delegate* delegate, std::unique_ptr<AckDelayAlgorithm> source, time::Time now,
                            IncomingReorderingTracker::ReorderState state);
  EnormousAckDelayAlgorithm(const EnormousAckDelayAlgorithm&) = delete;
  EnormousAckDelayAlgorithm& operator=(const EnormousAckDelayAlgorithm&) = delete;

  // The source's delay, or 80 ms while enabled more than 5 s after creation.
  Delta EvaluateAckDelay(time::Time now, Delta default_delay, const ConnectionStats* stats,
                         const RttStats& rtt) override;
  // Enables the stretch when |state| is in order and disables it (telling the delegate at |now|)
  // when gaps are seen.
  void OnIncomingReorderStateChanged(time::Time now, IncomingReorderingTracker::ReorderState state) override;
  std::unique_ptr<AckDelayAlgorithm> RetrieveSourceAckDelayAlgorithm() override { return std::move(source_); }
  bool IsEnormousAckDelay() const override { return true; }
  AckDelayAlgorithmType type() const override;

  bool enabled() const { return enabled_; }

 private:
  Delegate* delegate_;
  std::unique_ptr<AckDelayAlgorithm> source_;
  time::Time start_time_;
  bool enabled_;
};

}  // namespace quaro::kvt
