// Loss detection by time: a packet is lost once it has been in flight longer than the loss delay,
// widened by a reordering window measured from the path's acknowledgements (its connection
// statistics) while they show real reordering. Without reordering an older packet is also lost
// once a packet a threshold newer has been acknowledged.
#pragma once

#include <cstdint>

#include "kvt/core/congestion_control/loss_detection_interface.h"

namespace quaro::kvt {

class AdaptiveTimeLossAlgorithm : public LossDetectionInterface {
 public:
  // Makes the algorithm reading |clock| (not owned) with |max_loss_delay| and the path's
  // statistics |stats| (not owned, may be null).
  AdaptiveTimeLossAlgorithm(const Clock* clock, Delta max_loss_delay, const ConnectionStats* stats);
  AdaptiveTimeLossAlgorithm(const AdaptiveTimeLossAlgorithm&) = delete;
  AdaptiveTimeLossAlgorithm& operator=(const AdaptiveTimeLossAlgorithm&) = delete;

  LossDetectionType GetLossDetectionType() const override { return LossDetectionType::AdaptiveTime; }
  LostPackets DetectLostPackets(const OutgoingPacketStreamInterface& stream, time::Time now, const RttStats& rtt,
                                PacketNumber largest, const Delta& forced_delay) override;
  void SpuriousLossDetected(const OutgoingPacketStreamInterface& stream, const RttStats& rtt, time::Time now,
                            time::Time sent_time, PacketNumber number) override;
  time::Time GetLossTimeout() const override { return loss_timeout_; }
  void SetFromConfig(const KvtConfig& config) override;
  void SetMaxLossDelay(const Delta& max_loss_delay) override { max_loss_delay_ = max_loss_delay; }

  // The reordering window of the last detection run; 0 while the path shows no reordering.
  Delta reordering_window() const { return reordering_window_; }

 private:
  const Clock* clock_;
  const ConnectionStats* stats_;
  time::Time loss_timeout_;
  Delta reordering_window_;
  uint64_t reordering_threshold_ = 1;
  Delta max_loss_delay_;
  double loss_delay_multiplier_ = 2.0;
};

}  // namespace quaro::kvt
