// BBRv2's DRAIN: paces below the bandwidth until the queue STARTUP built is gone.
#pragma once

#include "kvt/core/congestion_control/bbr2_mode_base.h"

namespace quaro::kvt {

class Bbr2DrainMode : public Bbr2ModeBase {
 public:
  using Bbr2ModeBase::Bbr2ModeBase;

  void Enter(const Bbr2CongestionEvent& /*event*/) override {}
  Bbr2Mode OnCongestionEvent(uint32_t prior_in_flight, time::Time event_time,
                             const SendAlgorithmInterface::AckedPacketVector& acked,
                             const SendAlgorithmInterface::LostPacketVector& lost,
                             const Bbr2CongestionEvent& event) override;
  Limits GetCwndLimits() const override { return Limits{0, model_->inflight_lo()}; }
  bool IsProbingForBandwidth() const override { return false; }

  // The flight DRAIN drains to: one BDP, at least the minimum window.
  uint32_t DrainTarget() const;
};

}  // namespace quaro::kvt
