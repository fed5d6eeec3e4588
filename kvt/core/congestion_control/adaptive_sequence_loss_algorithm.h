// Loss detection by packet count and time: a packet is lost once a packet a reordering threshold
// newer has been acknowledged, or once it has been in flight longer than the loss delay. The
// threshold rises when too many losses turn out spurious and falls when hardly any do. A path's
// default loss detection.
#pragma once

#include <cstdint>

#include "kvt/core/congestion_control/loss_detection_interface.h"

namespace quaro::kvt {

namespace test {
class AdaptiveSequenceLossAlgorithmPeer;
}  // namespace test

class AdaptiveSequenceLossAlgorithm : public LossDetectionInterface {
 public:
  // Makes the algorithm reading |clock| (not owned) with |max_loss_delay|.
  AdaptiveSequenceLossAlgorithm(const Clock* clock, Delta max_loss_delay);
  AdaptiveSequenceLossAlgorithm(const AdaptiveSequenceLossAlgorithm&) = delete;
  AdaptiveSequenceLossAlgorithm& operator=(const AdaptiveSequenceLossAlgorithm&) = delete;

  LossDetectionType GetLossDetectionType() const override { return LossDetectionType::AdaptiveSequence; }
  LostPackets DetectLostPackets(const OutgoingPacketStreamInterface& stream, time::Time now, const RttStats& rtt,
                                PacketNumber largest, const Delta& forced_delay) override;
  void SpuriousLossDetected(const OutgoingPacketStreamInterface& stream, const RttStats& rtt, time::Time now,
                            time::Time sent_time, PacketNumber number) override;
  time::Time GetLossTimeout() const override { return loss_timeout_; }
  void SetFromConfig(const KvtConfig& config) override;
  void SetMaxLossDelay(const Delta& max_loss_delay) override { max_loss_delay_ = max_loss_delay; }

  uint64_t reordering_threshold() const { return reordering_threshold_; }

 private:
  friend class test::AdaptiveSequenceLossAlgorithmPeer;

  // Restarts the spurious-loss count from packet |number|.
  void RestartCounting(PacketNumber number);

  const Clock* clock_;
  time::Time loss_timeout_;
  uint64_t reordering_threshold_ = 1;
  uint64_t min_reordering_threshold_ = 1;
  uint64_t max_reordering_threshold_ = 3;
  uint64_t spurious_count_ = 0;
  PacketNumber counting_start_;
  Delta max_loss_delay_;
  double loss_delay_multiplier_ = 2.0;
};

}  // namespace quaro::kvt
