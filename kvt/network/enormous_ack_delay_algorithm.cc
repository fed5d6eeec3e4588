/*
 * Passes on the wrapped algorithm's delay until the stretch applies, and follows reorder reports
 * to switch the stretch on and off.
 */
#include "kvt/network/enormous_ack_delay_algorithm.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using Delta = time::Time::Delta;

EnormousAckDelayAlgorithm::EnormousAckDelayAlgorithm(Delegate* delegate, std::unique_ptr<AckDelayAlgorithm> source,
                                                     time::Time now, IncomingReorderingTracker::ReorderState state)
    : delegate_(delegate),
      source_(std::move(source)),
      start_time_(now),
      enabled_(state == IncomingReorderingTracker::kInOrder) {}

Delta EnormousAckDelayAlgorithm::EvaluateAckDelay(time::Time now, Delta default_delay, const ConnectionStats* stats,
                                                  const RttStats& rtt) {
  const Delta delay = source_ != nullptr ? source_->EvaluateAckDelay(now, default_delay, stats, rtt) : default_delay;
  // At exactly 5 s the source's delay still holds. start_time_ is never reset, so when order
  // returns after that age the 80 ms apply again at once.
  if (enabled_ && start_time_ < now - Delta::FromSeconds(5)) return Delta::FromMilliseconds(80);
  return delay;
}

void EnormousAckDelayAlgorithm::OnIncomingReorderStateChanged(time::Time now,
                                                               IncomingReorderingTracker::ReorderState state) {
  if (state == IncomingReorderingTracker::kInOrder) {
    if (!enabled_) {
      enabled_ = true;
      KVT_LOG(0) << "Enormous ack delay enable.";
    }
    return;
  }
  // Only the change from enabled to disabled reaches the delegate; repeated reports of gaps do
  // nothing.
  if (enabled_) {
    enabled_ = false;
    if (delegate_ != nullptr) delegate_->OnEnormousAckDelayDisable(now);
    KVT_LOG(0) << "Enormous ack delay disable.";
  }
}

AckDelayAlgorithmType EnormousAckDelayAlgorithm::type() const {
  // Once the source has been retrieved, source_ is null and the type falls back to kConst.
  return source_ != nullptr ? source_->type() : AckDelayAlgorithmType::kConst;
}

}  // namespace quaro::kvt
