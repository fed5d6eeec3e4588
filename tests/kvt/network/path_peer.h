// Reaches the private state of a path for path tests.
#pragma once

#include <memory>
#include <utility>

#include "kvt/network/path.h"

namespace quaro::kvt::test {

// Static doors into Path's private members, so tests can look at or change state that the public
// interface hides. References and pointers returned here lead to the live members, not to copies.
// They end with the path, and a pointer to a helper may also go stale sooner, when a configuration
// removes that helper.
class PathPeer {
 public:
  using Delta = time::Time::Delta;

  static AliveKeeper& alive_keeper(Path* path) { return path->alive_keeper_; }
  static PendingFrames& pending_frames(Path* path) { return path->pending_frames_; }
  // Null while feedback is switched off by a zero interval, so check it before use.
  static CongestionFeedbackManager* feedback_manager(Path* path) { return path->feedback_manager_.get(); }
  static SentPacketManager* sent_packet_manager(Path* path) { return path->sent_packet_manager_.get(); }
  static ProbeManager& probe_manager(Path* path) { return path->probe_manager_; }
  static PacingSender& pacer(Path* path) { return path->pacer_; }
  static PaddingGenerator& padding_generator(Path* path) { return path->padding_generator_; }
  static MtuProber& mtu_prober(Path* path) { return path->mtu_prober_; }
  static IncomingPacketStream& incoming(Path* path) { return path->incoming_; }
  static RttStats& rtt_stats(Path* path) { return path->rtt_stats_; }
  static ConnectionStats* stats(Path* path) { return path->stats_.get(); }
  static const LossDetectionInterface* loss_detection(Path* path) { return path->loss_detection_.get(); }
  static LossDifferentiationAlgorithm* loss_differentiation(Path* path) { return path->loss_differentiation_.get(); }
  static AbnormalNetworkDetector* abnormal_network_detector(Path* path) { return path->abnormal_network_detector_.get(); }
  static ProbeController* idle_path_probe(Path* path) { return path->idle_path_probe_; }
  static ProbeController* application_probe(Path* path) { return path->application_probe_; }
  // There is no separate flag: a path counts as being in low power for as long as it holds saved
  // normal settings.
  static bool in_low_power(Path* path) { return path->normal_power_settings_.has_value(); }
  static Delta low_resolution_timer_interval(Path* path) { return path->low_resolution_timer_interval_; }
  static Delta update_stats_interval(Path* path) { return path->update_stats_interval_; }
  static Delta link_stats_interval(Path* path) { return path->link_stats_interval_; }
  static Delta max_inflight_expired_delay(Path* path) { return path->max_inflight_expired_delay_; }
  static uint16_t max_pto_count(Path* path) { return path->max_pto_count_; }
  static uint16_t insane_packet_limit(Path* path) { return path->insane_packet_limit_; }
  static bool pacing_off(Path* path) { return path->pacing_off_; }
  static size_t cached_datagrams(Path* path) { return path->cached_datagrams_.size(); }
  // Replaces the congestion controller with |sender|.
  static void SetSender(Path* path, std::unique_ptr<SendAlgorithmInterface> sender) {
    // The assignment destroys the previous sender, so pointers to it are dead from here on. The
    // update call has to come second, so that the path reacts to the new sender and not to the old
    // one.
    path->sender_ = std::move(sender);
    path->OnSendAlgorithmUpdated();
  }
  // This and the calls below run one internal step directly, so a test need not arrange the
  // traffic or timers that would lead to it.
  static void UpdatePredictedTransitTime(Path* path) { path->UpdatePredictedTransitTime(); }
  static void UpdateBandwidthLimitStatus(Path* path, time::Time now) { path->UpdateBandwidthLimitStatus(now); }
  static void OnTailLossProbeTimeout(Path* path, time::Time now, uint64_t count, uint64_t probes) {
    path->OnTailLossProbeTimeout(now, count, probes);
  }
  // The setters write the field and nothing else; no update step runs, so a test must trigger
  // whatever should react to the new value.
  static void set_predicted_transit_time(Path* path, Delta time) { path->predicted_transit_time_ = time; }
  static void set_head_inflight_stuck(Path* path, bool stuck) { path->head_inflight_stuck_ = stuck; }
  static void set_path_prediction_strategy(Path* path, uint8_t strategy) { path->path_prediction_strategy_ = strategy; }
  static void MaybeDynamicallyChangeLossDetectionAlgorithm(Path* path) {
    path->MaybeDynamicallyChangeLossDetectionAlgorithm();
  }
};

}  // namespace quaro::kvt::test
