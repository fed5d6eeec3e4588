// BBRv2's STARTUP: paces and grows the window at the high gain until the bandwidth stops growing
// for three rounds or a round's losses exceed the loss threshold.
#pragma once

#include "kvt/core/congestion_control/bbr2_mode_base.h"

namespace quaro::kvt {

class Bbr2StartupMode : public Bbr2ModeBase {
 public:
  using Bbr2ModeBase::Bbr2ModeBase;

  // STARTUP is only ever the first mode: entering it again is reported and ignored.
  void Enter(const Bbr2CongestionEvent& event) override;
  Bbr2Mode OnCongestionEvent(uint32_t prior_in_flight, time::Time event_time,
                             const SendAlgorithmInterface::AckedPacketVector& acked,
                             const SendAlgorithmInterface::LostPacketVector& lost,
                             const Bbr2CongestionEvent& event) override;
  Limits GetCwndLimits() const override { return Limits{0, model_->inflight_lo()}; }
  bool IsProbingForBandwidth() const override { return true; }

  bool full_bandwidth_reached() const { return full_bandwidth_reached_; }
  Bandwidth full_bandwidth_baseline() const { return full_bandwidth_baseline_; }
  uint64_t rounds_without_bandwidth_growth() const { return rounds_without_bandwidth_growth_; }

 private:
  void CheckFullBandwidthReached(const Bbr2CongestionEvent& event);
  void CheckExcessiveLosses(const SendAlgorithmInterface::LostPacketVector& lost, const Bbr2CongestionEvent& event);

  bool full_bandwidth_reached_ = false;
  Bandwidth full_bandwidth_baseline_;
  uint64_t rounds_without_bandwidth_growth_ = 0;
  uint64_t loss_events_in_round_ = 0;
};

}  // namespace quaro::kvt
