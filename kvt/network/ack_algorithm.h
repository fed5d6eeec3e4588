// The acknowledgement policy of one path: it chooses how long the path's ACK collector may delay
// ACKs (through a replaceable ack-delay algorithm, or a fixed 50 ms once the network has proven
// good) and whether the collector runs in ack-ack mode. The path owns one beside its collector
// and drives it from its low-resolution timer, its loss detection and its configuration.
#pragma once

#include <memory>

#include "kvt/base/kvt_types.h"
#include "kvt/network/ack_delay_algorithm.h"
#include "kvt/network/enormous_ack_delay_algorithm.h"
#include "kvt/network/incoming_reordering_tracker.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class AckAlgorithmPeer;
}  // namespace test

class AckCollector;
class ConnectionStats;
class KvtConfig;
class RttStats;
class SendAlgorithmInterface;

class AckAlgorithm : public EnormousAckDelayAlgorithm::Delegate {
 public:
  using Delta = time::Time::Delta;

  // Makes the policy of |collector| over the path's |stats| (may be null) and |rtt| at |now|; none
  // is owned. It starts the packet-rate algorithm, ack-ack off and a 10 ms delay in the collector.
  AckAlgorithm(AckCollector* collector, const ConnectionStats* stats, const RttStats* rtt, time::Time now);
  AckAlgorithm(const AckAlgorithm&) = delete;
  AckAlgorithm& operator=(const AckAlgorithm&) = delete;

  // Applies the acknowledgement options of |config| and re-evaluates the mode at |now|.
  void SetFromConfig(const KvtConfig& config, time::Time now);
  // The path's low-resolution tick at |now|: re-checks the network quality every 200 ms and the
  // ack mode every second.
  void MaybeUpdateAckMode(time::Time now);
  // Re-evaluates the ack delay and ack-ack at |now|, updating the collector.
  void CheckAckMode(time::Time now);
  // Returns whether the network has shown more than 5 s of good samples by |now|.
  bool CheckIfNetworkQualified(time::Time now);
  // Returns whether the collector should run in ack-ack mode at |now|.
  bool ShouldEnableAckAck(time::Time now) const;
  // Switches the collector's ack-ack mode at |now| when ShouldEnableAckAck disagrees with it.
  void CheckAckAck(time::Time now);
  // Takes a loss detection run at |now| that declared packets lost.
  void OnLossEvent(time::Time now);
  // Replaces the ack-delay algorithm by one of |type|; a type beyond kRttBased is ignored.
  void SetAckDelayAlgorithm(AckDelayAlgorithmType type);
  // Turns the fixed delay on qualified networks on or off (|enable|); never with kConst.
  void SetEnableDynamicAckFrequency(bool enable);
  // Sets the ack-ack mode used while dynamic ack-ack is off to |value|, and the collector's mode.
  void SetDefaultAckAck(bool value);
  // Wraps (|enable|) or unwraps the algorithm in the in-order stretch at |now| with the incoming
  // reorder |state|.
  void SetEnormousAckDelay(bool enable, time::Time now, IncomingReorderingTracker::ReorderState state);
  // Forwards the incoming reorder |state| that began at |now| to the current algorithm.
  void OnIncomingReorderStateChanged(time::Time now, IncomingReorderingTracker::ReorderState state);
  // Runs CheckAckMode at |now| when the stretched delay ended.
  void OnEnormousAckDelayDisable(time::Time now) override;

  // Sets the path's current sender (not owned); the path sets it on every sender switch.
  void set_send_algorithm(const SendAlgorithmInterface* sender) { sender_ = sender; }
  void set_default_ack_delay(Delta delay) { default_ack_delay_ = delay; }
  void set_enable_dynamic_ack_ack(bool enable) { dynamic_ack_ack_ = enable; }

  const AckDelayAlgorithm* ack_delay_algorithm() const { return delay_algorithm_.get(); }
  bool network_qualified() const { return network_qualified_; }
  bool dynamic_ack_frequency() const { return dynamic_ack_frequency_; }

 private:
  friend class test::AckAlgorithmPeer;

  AckCollector* collector_;
  const ConnectionStats* stats_;
  const RttStats* rtt_;
  const SendAlgorithmInterface* sender_ = nullptr;
  std::unique_ptr<AckDelayAlgorithm> delay_algorithm_;
  Delta default_ack_delay_ = Delta::FromMilliseconds(10);
  time::Time last_mode_check_;
  time::Time last_quality_check_;
  time::Time last_loss_time_;
  time::Time qualified_since_;
  float smoothed_peer_queueing_delay_ = 0;
  bool default_ack_ack_ = false;
  bool dynamic_ack_ack_ = true;
  bool dynamic_ack_frequency_ = false;
  bool network_qualified_ = false;
};

}  // namespace quaro::kvt
