// BBRv2's PROBE_RTT: holds the window at the minimum for 200 ms once the flight has drained, so
// that a fresh minimum RTT can be measured.
#pragma once

#include "kvt/core/congestion_control/bbr2_mode_base.h"

namespace quaro::kvt {

class Bbr2ProbeRttMode : public Bbr2ModeBase {
 public:
  using Bbr2ModeBase::Bbr2ModeBase;

  void Enter(const Bbr2CongestionEvent& event) override;
  Bbr2Mode OnCongestionEvent(uint32_t prior_in_flight, time::Time event_time,
                             const SendAlgorithmInterface::AckedPacketVector& acked,
                             const SendAlgorithmInterface::LostPacketVector& lost,
                             const Bbr2CongestionEvent& event) override;
  Limits GetCwndLimits() const override;
  bool IsProbingForBandwidth() const override { return false; }

  // The flight PROBE_RTT aims at: the smaller of half the BDP and the minimum window.
  uint32_t InflightTarget() const;
  time::Time exit_time() const { return exit_time_; }

 private:
  time::Time exit_time_;
};

}  // namespace quaro::kvt
