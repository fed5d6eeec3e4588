/*
 * Turns path statistics into two collector settings, the ACK delay and the ack-ack mode. The
 * low-resolution tick leads to CheckAckMode, which settles the mode before it applies the delay,
 * since the mode can raise the delay; a loss re-evaluates the mode alone. The quality check feeds
 * the same route: a good spell of more than 5 s replaces the algorithm's delay by the fixed one,
 * and a failed sample ends it. The collector, statistics, RTT and sender are borrowed and must
 * outlive their use here.
 */
#include "kvt/network/ack_algorithm.h"

#include <algorithm>
#include <cmath>

#include "kvt/base/connection_stats.h"
#include "kvt/base/kvt_config.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"
#include "kvt/network/ack_collector.h"
#include "kvt/network/rtt_stats.h"

namespace quaro::kvt {

namespace {

using Delta = time::Time::Delta;

constexpr Delta kQualityCheckInterval = Delta::FromMilliseconds(200);
constexpr Delta kModeCheckInterval = Delta::FromSeconds(1);
// The fixed delay on a network that has proven good.
constexpr Delta kQualifiedAckDelay = Delta::FromMilliseconds(50);
// In ack-ack mode a dynamic algorithm never delays less than this.
constexpr Delta kMinAckAckDelay = Delta::FromMilliseconds(10);
// A loss within this window still counts as a loss signal.
constexpr Delta kLossSignalWindow = Delta::FromSeconds(2);

int64_t Rounded(double value) { return std::max<int64_t>(0, std::llround(value)); }

}  // namespace

AckAlgorithm::AckAlgorithm(AckCollector* collector, const ConnectionStats* stats, const RttStats* rtt,
                           time::Time now)
    : collector_(collector),
      stats_(stats),
      rtt_(rtt),
      delay_algorithm_(AckDelayAlgorithm::Create(AckDelayAlgorithmType::kPpsBased)),
      last_mode_check_(now),
      last_quality_check_(now) {
  collector_->SetEnableAckAck(default_ack_ack_);
  collector_->set_ack_delay(default_ack_delay_);
}

void AckAlgorithm::SetFromConfig(const KvtConfig& config, time::Time now) {
  bool changed = false;
  if (config.default_ack_delay && *config.default_ack_delay >= Delta::Zero()) {
    default_ack_delay_ = *config.default_ack_delay;
    changed = true;
  }
  if (config.enable_dynamic_ack_delay) {
    SetAckDelayAlgorithm(*config.enable_dynamic_ack_delay ? AckDelayAlgorithmType::kPpsBased
                                                          : AckDelayAlgorithmType::kConst);
    changed = true;
  }
  // Applied after the dynamic-delay switch, so an explicit type wins when both are set.
  if (config.ack_delay_type) {
    SetAckDelayAlgorithm(*config.ack_delay_type);
    changed = true;
  }
  if (config.default_ack_ack) {
    SetDefaultAckAck(*config.default_ack_ack);
    changed = true;
  }
  if (config.enable_dynamic_ack_ack) {
    dynamic_ack_ack_ = *config.enable_dynamic_ack_ack;
    changed = true;
  }
  // Comes after the algorithm choice, because the setter refuses the constant algorithm.
  if (config.enable_dynamic_ack_frequency) {
    SetEnableDynamicAckFrequency(*config.enable_dynamic_ack_frequency);
    changed = true;
  }
  if (config.enable_ack_aggregation_when_piggybacking) {
    // A configured value pins aggregation, so later quality changes in MaybeUpdateAckMode leave it
    // alone.
    collector_->set_aggregation_fixed(true);
    collector_->set_ack_aggregation_when_piggybacking(*config.enable_ack_aggregation_when_piggybacking);
    changed = true;
  }
  if (changed) CheckAckMode(now);
}

void AckAlgorithm::MaybeUpdateAckMode(time::Time now) {
  if (dynamic_ack_frequency_ && now >= last_quality_check_ + kQualityCheckInterval) {
    last_quality_check_ = now;
    const bool qualified = CheckIfNetworkQualified(now);
    if (qualified != network_qualified_) {
      // A changed verdict takes effect at once and restarts the one-second timer, so the same tick
      // does not evaluate twice.
      network_qualified_ = qualified;
      if (!collector_->aggregation_fixed()) collector_->set_ack_aggregation_when_piggybacking(qualified);
      CheckAckMode(now);
      last_mode_check_ = now;
      return;
    }
  }
  if (now >= last_mode_check_ + kModeCheckInterval) {
    CheckAckMode(now);
    last_mode_check_ = now;
  }
}

void AckAlgorithm::CheckAckMode(time::Time now) {
  Delta delay = dynamic_ack_frequency_ && network_qualified_
                    ? kQualifiedAckDelay
                    : delay_algorithm_->EvaluateAckDelay(now, default_ack_delay_, stats_, *rtt_);
  CheckAckAck(now);
  // Reads the mode CheckAckAck has just settled: a computed 4 ms becomes 10 ms in ack-ack mode,
  // while the constant algorithm keeps its 4 ms.
  if (delay_algorithm_->type() != AckDelayAlgorithmType::kConst && collector_->ack_ack_enabled()) {
    delay = std::max(delay, kMinAckAckDelay);
  }
  if (delay != collector_->ack_delay()) collector_->set_ack_delay(delay);
}

// Tracks the start of the current good spell; the first call and each failed test restart it at
// |now|. Missing peer reports count as failures, whereas null statistics return false without
// moving the start.
bool AckAlgorithm::CheckIfNetworkQualified(time::Time now) {
  auto restart = [this, now] {
    qualified_since_ = now;
    return false;
  };
  if (!qualified_since_.IsInitialized()) return restart();
  if (stats_ == nullptr) return false;
  if (!stats_->peer_queueing_delay_ms) return restart();
  const double reported = static_cast<double>(*stats_->peer_queueing_delay_ms);
  const double smoothed = smoothed_peer_queueing_delay_;
  // Rises fast and falls slowly: from 10, a report of 40 gives 0.4 * 10 + 0.6 * 40 = 28, over the
  // limit of 20; two reports of 0 then give 22.4 and 17.92, so the second passes again.
  smoothed_peer_queueing_delay_ =
      static_cast<float>(reported > smoothed ? 0.4 * smoothed + 0.6 * reported : 0.8 * smoothed + 0.2 * reported);

  if (!stats_->peer_bandwidth_estimate || !stats_->peer_sending_rate || !stats_->peer_loss_ratio ||
      !stats_->peer_uplink_jitter_p95) {
    return restart();
  }
  if (stats_->retransmittable_packets_received_rate < 10) return restart();
  if (smoothed_peer_queueing_delay_ > 20.0f) return restart();
  if (rtt_->smoothed_rtt() - rtt_->recent_min_rtt() > Delta::FromMilliseconds(80)) return restart();
  if (*stats_->peer_uplink_jitter_p95 > 50) return restart();
  if (*stats_->peer_loss_ratio > 1.0f) return restart();
  const int64_t twice_sending =
      std::max<int64_t>(0, static_cast<int64_t>(2.0 * static_cast<double>(stats_->peer_sending_rate->ToBitsPerSecond())));
  if (stats_->peer_bandwidth_estimate->ToBitsPerSecond() < twice_sending) return restart();
  return now - qualified_since_ >= Delta::FromMicroseconds(5000001);
}

// Favors ack-ack while there is no RTT or packet rate to judge by, or traffic is sparse; on busier
// paths it takes a loss signal plus either a small ACK share or spare bandwidth.
bool AckAlgorithm::ShouldEnableAckAck(time::Time now) const {
  if (!dynamic_ack_ack_) return default_ack_ack_;
  if (stats_ == nullptr) return false;
  if (rtt_->smoothed_rtt() <= Delta::Zero()) return true;
  // An interval shorter than a millisecond gives no packet rate; it counts as no interval.
  const int64_t interval_ms = stats_->stats_interval.ToMilliseconds();
  if (interval_ms < 1) return true;
  // The division truncates: 21 packets in 2000 ms count as 10 per second and still pass, while 22
  // give 11 and do not.
  if (static_cast<int64_t>(stats_->packet_count) * 1000 / interval_ms <= 10) return true;

  const bool recent_loss = last_loss_time_.IsInitialized() && now - last_loss_time_ < kLossSignalWindow;
  const bool loss_signal = (stats_->loss_ratio && *stats_->loss_ratio > 0) || recent_loss || stats_->reorder_ratio > 0;
  if (!loss_signal) return false;
  const double total = static_cast<double>(stats_->bytes_sent_rate);
  // With a total of 1000, an ACK rate of 199 enables the mode; at 200 the sender's estimate must
  // exceed 1200.
  if (stats_->ack_bytes_sent_rate < Rounded(0.2 * total)) return true;
  if (sender_ == nullptr) return false;
  return Rounded(1.2 * total) < sender_->BandwidthEstimate().ToBitsPerSecond();
}

void AckAlgorithm::CheckAckAck(time::Time now) {
  const bool enable = ShouldEnableAckAck(now);
  if (enable != collector_->ack_ack_enabled()) collector_->SetEnableAckAck(enable);
}

void AckAlgorithm::OnLossEvent(time::Time now) {
  const time::Time previous = last_loss_time_;
  last_loss_time_ = now;
  // The loss time is stored first so that CheckAckAck sees it. Losses that follow within 2 s just
  // extend the signal and leave re-evaluation to the periodic check.
  if (!previous.IsInitialized() || now - previous >= Delta::FromMicroseconds(2000001)) CheckAckAck(now);
}

void AckAlgorithm::SetAckDelayAlgorithm(AckDelayAlgorithmType type) {
  std::unique_ptr<AckDelayAlgorithm> algorithm = AckDelayAlgorithm::Create(type);
  if (algorithm == nullptr) return;
  delay_algorithm_ = std::move(algorithm);
  if (type == AckDelayAlgorithmType::kConst) dynamic_ack_frequency_ = false;
}

void AckAlgorithm::SetEnableDynamicAckFrequency(bool enable) {
  dynamic_ack_frequency_ = enable && delay_algorithm_->type() != AckDelayAlgorithmType::kConst;
}

void AckAlgorithm::SetDefaultAckAck(bool value) {
  default_ack_ack_ = value;
  collector_->SetEnableAckAck(value);
}

void AckAlgorithm::SetEnormousAckDelay(bool enable, time::Time now, IncomingReorderingTracker::ReorderState state) {
  if (delay_algorithm_->IsEnormousAckDelay() == enable) return;
  if (enable) {
    // The wrapper takes ownership of the current algorithm so that disabling can restore it; the
    // early return above keeps a repeated enable from wrapping twice.
    delay_algorithm_ = std::make_unique<EnormousAckDelayAlgorithm>(this, std::move(delay_algorithm_), now, state);
    return;
  }
  // The source is taken out before the assignment below destroys the wrapper; without one, the
  // packet-rate algorithm takes over.
  std::unique_ptr<AckDelayAlgorithm> source = delay_algorithm_->RetrieveSourceAckDelayAlgorithm();
  delay_algorithm_ = source != nullptr ? std::move(source) : AckDelayAlgorithm::Create(AckDelayAlgorithmType::kPpsBased);
  CheckAckMode(now);
}

void AckAlgorithm::OnIncomingReorderStateChanged(time::Time now, IncomingReorderingTracker::ReorderState state) {
  delay_algorithm_->OnIncomingReorderStateChanged(now, state);
}

// Re-evaluates the delay with the wrapper still installed; SetEnormousAckDelay removes it.
void AckAlgorithm::OnEnormousAckDelayDisable(time::Time now) { CheckAckMode(now); }

}  // namespace quaro::kvt
