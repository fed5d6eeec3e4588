/*
 * Sets the DRAIN gains on each congestion event and moves on to PROBE_BW once the bytes in flight
 * are down to the drain target.
 */
#include "kvt/core/congestion_control/bbr2_drain_mode.h"

#include <algorithm>

namespace quaro::kvt {

Bbr2Mode Bbr2DrainMode::OnCongestionEvent(uint32_t /*prior_in_flight*/, time::Time /*event_time*/,
                                          const SendAlgorithmInterface::AckedPacketVector& /*acked*/,
                                          const SendAlgorithmInterface::LostPacketVector& /*lost*/,
                                          const Bbr2CongestionEvent& event) {
  const Bbr2Params params;
  model_->set_pacing_gain(params.drain_pacing_gain);
  model_->set_cwnd_gain(params.drain_cwnd_gain);
  return event.bytes_in_flight <= DrainTarget() ? Bbr2Mode::PROBE_BW : Bbr2Mode::DRAIN;
}

uint32_t Bbr2DrainMode::DrainTarget() const {
  // BDP() is 0 while no minimum RTT is known; the minimum window is then the target.
  return std::max(model_->BDP(model_->MaxBandwidth()), model_->min_congestion_window());
}

}  // namespace quaro::kvt
