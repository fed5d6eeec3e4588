// A media source for rate senders on the simulated link: it sends at exactly the bandwidth its
// sender publishes, as an encoder following its target would, while the sender's own pacing rate
// only leaves room for bursts.
#pragma once

#include "kvt/core/congestion_control/send_algorithm_interface.h"

namespace quaro::kvt::test {

class SourceAtTarget : public SendAlgorithmInterface {
 public:
  explicit SourceAtTarget(SendAlgorithmInterface* sender) : sender_(sender) {}
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time, const AckedPacketVector& acked,
                         const LostPacketVector& lost) override {
    sender_->OnCongestionEvent(rtt_updated, prior_in_flight, event_time, acked, lost);
  }
  void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool retransmittable) override {
    sender_->OnPacketSent(sent_time, bytes_in_flight, number, bytes, retransmittable);
  }
  void OnRetransmissionTimeout(bool retransmitted) override { sender_->OnRetransmissionTimeout(retransmitted); }
  Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool retransmittable) override {
    return sender_->TimeUntilSend(now, bytes_in_flight, retransmittable);
  }
  Bandwidth PacingRate() const override { return sender_->BandwidthEstimate(); }
  Bandwidth BandwidthEstimate() const override { return sender_->BandwidthEstimate(); }
  uint32_t GetCongestionWindow() const override { return sender_->GetCongestionWindow(); }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return sender_->GetCongestionControlType(); }
  void OnConfigChanged(const Config&) override {}

 private:
  SendAlgorithmInterface* sender_;
};

}  // namespace quaro::kvt::test
