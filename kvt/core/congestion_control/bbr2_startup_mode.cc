/*
 * Decides when BBRv2's STARTUP is over, by watching two signals at the end of a round trip:
 * bandwidth that no longer grows and losses that leave too much in flight. Either one sets
 * full_bandwidth_reached_, which is not cleared here and which makes OnCongestionEvent answer
 * DRAIN.
 */
#include "kvt/core/congestion_control/bbr2_startup_mode.h"

#include "kvt/base/kvt_logging.h"
#include "kvt/core/congestion_control/bandwidth_arithmetic.h"

namespace quaro::kvt {

void Bbr2StartupMode::Enter(const Bbr2CongestionEvent& /*event*/) {
  KVT_LOG(4) << "Bbr2StartupMode::Enter should not be called";
}

Bbr2Mode Bbr2StartupMode::OnCongestionEvent(uint32_t /*prior_in_flight*/, time::Time /*event_time*/,
                                            const SendAlgorithmInterface::AckedPacketVector& /*acked*/,
                                            const SendAlgorithmInterface::LostPacketVector& lost,
                                            const Bbr2CongestionEvent& event) {
  // The bandwidth check runs first; if it ends STARTUP, the loss check returns at once and leaves
  // inflight_hi alone. The gains are set on each event because Enter sets none.
  CheckFullBandwidthReached(event);
  CheckExcessiveLosses(lost, event);
  model_->set_pacing_gain(Bbr2Params().startup_gain);
  model_->set_cwnd_gain(Bbr2Params().startup_gain);
  return full_bandwidth_reached_ ? Bbr2Mode::DRAIN : Bbr2Mode::STARTUP;
}

void Bbr2StartupMode::CheckFullBandwidthReached(const Bbr2CongestionEvent& event) {
  // Judged only at a round's end, and not on an application-limited sample, since a sender short
  // of data says nothing about the path's capacity.
  if (full_bandwidth_reached_ || !event.end_of_round_trip || event.last_sample_is_app_limited) return;
  const Bbr2Params params;
  const Bandwidth threshold = ScaleRounded(full_bandwidth_baseline_, params.startup_full_bw_threshold);
  // The baseline moves only on sufficient growth, so slow gains add up across rounds. With a
  // threshold of 1.25 and a baseline of 8 Mbps, 9 Mbps counts as a round without growth, while 10
  // Mbps becomes the new baseline and clears the count.
  if (model_->MaxBandwidth() < threshold) {
    ++rounds_without_bandwidth_growth_;
    full_bandwidth_reached_ = rounds_without_bandwidth_growth_ >= params.startup_full_bw_rounds;
    return;
  }
  full_bandwidth_baseline_ = model_->MaxBandwidth();
  rounds_without_bandwidth_growth_ = 0;
}

void Bbr2StartupMode::CheckExcessiveLosses(const SendAlgorithmInterface::LostPacketVector& lost,
                                           const Bbr2CongestionEvent& event) {
  if (full_bandwidth_reached_) return;
  // Counts events that carried losses, not lost packets.
  if (!lost.empty()) ++loss_events_in_round_;
  if (!event.end_of_round_trip) return;
  // Any number of loss events passes: the round's lost bytes alone decide.
  if (loss_events_in_round_ >= Bbr2Params().startup_full_loss_count && model_->IsInflightTooHigh(event)) {
    // Leaving because of loss also records the current BDP as the upper inflight bound; leaving
    // because growth stopped does not.
    model_->set_inflight_hi(model_->BDP(model_->MaxBandwidth()));
    full_bandwidth_reached_ = true;
  }
  loss_events_in_round_ = 0;
}

}  // namespace quaro::kvt
