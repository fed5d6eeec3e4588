/*
 * Drains the flight to a small target, holds it there for a fixed time and then hands back to
 * PROBE_BW. exit_time_ separates the two stages: Enter clears it, and OnCongestionEvent sets it
 * once the flight is low enough.
 */
#include "kvt/core/congestion_control/bbr2_probe_rtt_mode.h"

#include <algorithm>

namespace quaro::kvt {

namespace {
constexpr uint32_t kMaxPacketSize = 1452;
}  // namespace

void Bbr2ProbeRttMode::Enter(const Bbr2CongestionEvent& /*event*/) {
  model_->set_pacing_gain(1.0f);
  model_->set_cwnd_gain(1.0f);
  exit_time_ = time::Time::Zero();
}

uint32_t Bbr2ProbeRttMode::InflightTarget() const {
  const Bbr2Params params;
  return std::min(model_->min_congestion_window(),
                  static_cast<uint32_t>(static_cast<double>(model_->BDP(model_->MaxBandwidth())) *
                                        static_cast<double>(params.probe_rtt_inflight_target_bdp_fraction)));
}

Limits Bbr2ProbeRttMode::GetCwndLimits() const {
  return Limits{0, std::min({model_->inflight_lo(), model_->inflight_hi_with_headroom(), InflightTarget()})};
}

Bbr2Mode Bbr2ProbeRttMode::OnCongestionEvent(uint32_t /*prior_in_flight*/, time::Time /*event_time*/,
                                             const SendAlgorithmInterface::AckedPacketVector& /*acked*/,
                                             const SendAlgorithmInterface::LostPacketVector& /*lost*/,
                                             const Bbr2CongestionEvent& event) {
  // Leaving needs an event strictly later than exit_time_, so the stay can outlast the set
  // duration when events are sparse.
  if (exit_time_.IsInitialized()) return exit_time_ < event.event_time ? Bbr2Mode::PROBE_BW : Bbr2Mode::PROBE_RTT;
  // One packet of slack avoids waiting for an exact match: a target of 2000 accepts any flight
  // below 3452.
  if (event.bytes_in_flight < InflightTarget() + kMaxPacketSize ||
      event.bytes_in_flight <= model_->min_congestion_window()) {
    exit_time_ = event.event_time + Bbr2Params().probe_rtt_duration;
  }
  return Bbr2Mode::PROBE_RTT;
}

}  // namespace quaro::kvt
