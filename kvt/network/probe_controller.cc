/*
 * Runs bandwidth probing as inter probes, each a climb through several clusters (intra probes) at
 * rising rates. OnTimer starts both kinds when they are due; sent packets are tied to the front
 * cluster, and OnPacketProcess passes their times to the estimator. Once a cluster's packets are
 * all processed, its result decides whether a faster cluster follows. CompleteInterProbe ends the
 * climb on success, after the last cluster or through expiry, then schedules the next one or turns
 * probing off. A zero max_probe_bandwidth_ means probing is off.
 */
#include "kvt/network/probe_controller.h"

#include <algorithm>
#include <cmath>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;
using Delta = ProbeController::Delta;

namespace {

constexpr Bandwidth kMinProbeBandwidth = Bandwidth::FromBitsPerSecond(10000);
constexpr double kSuccessShare = 0.9;
constexpr double kFurtherProbeShare = 0.7;
constexpr Delta kExpiryCheckInterval = Delta::FromSeconds(1);

Bandwidth Scaled(Bandwidth bandwidth, double factor) {
  return Bandwidth::FromBitsPerSecond(
      std::max<int64_t>(0, std::llround(static_cast<double>(bandwidth.ToBitsPerSecond()) * factor)));
}

}  // namespace

ProbeController::ProbeController(uint16_t id, Time now, Delegate* delegate, Random* random,
                                 SendAlgorithmInterface* sender, const ConnectionStats* stats,
                                 ProbeBandwidthEstimator* estimator, Delta cluster_expiry)
    : delegate_(delegate),
      random_(random),
      sender_(sender),
      stats_(stats),
      next_inter_probe_time_(now),
      estimated_bandwidth_(Delta::FromSeconds(30), Bandwidth::Zero(), Time()),
      cluster_queue_(this),
      estimator_(estimator),
      cluster_expiry_(cluster_expiry),
      id_(id) {}

std::ostream& operator<<(std::ostream& os, const ProbeController& controller) {
  return os << "[KVT][probe controller:" << controller.id_ << "] ";
}

// A nonzero maximum turns probing on or updates its limits; zero turns it off and drops everything
// in progress. Minimum and maximum are raised to at least 10 kbit/s and the minimum is held to the
// maximum, while the start value is stored as given and limited in StartInterProbe.
void ProbeController::SetProbeBandwidth(Bandwidth minimum, Bandwidth maximum, Bandwidth start) {
  if (!maximum.IsZero()) {
    max_probe_bandwidth_ = std::max(maximum, kMinProbeBandwidth);
    min_probe_bandwidth_ = std::max(std::min(maximum, minimum), kMinProbeBandwidth);
    start_probe_bandwidth_ = start;
    success_threshold_ = Scaled(max_probe_bandwidth_, kSuccessShare);
    KVT_LOG(logging::kInfo) << *this << "set probe bandwidth : (max, min, initial) = ( " << max_probe_bandwidth_
                            << ", " << min_probe_bandwidth_ << ", " << start_probe_bandwidth_
                            << " ) intra probe interval: " << intra_probe_interval_.ToMilliseconds()
                            << "ms, inter probe interval: " << inter_probe_interval_.ToMilliseconds()
                            << "ms, max intra probe count: " << max_intra_probe_count_
                            << ", max inter probe count: " << max_inter_probe_count_
                            << ", final_probing_succcess_threshold: " << success_threshold_
                            << ", next_intra_probe_exponential_scale: " << next_intra_probe_scale_;
    return;
  }
  if (max_probe_bandwidth_.IsZero()) return;
  min_probe_bandwidth_ = max_probe_bandwidth_ = start_probe_bandwidth_ = Bandwidth::Zero();
  ClearProbeStatistics();
  // With both times unset, OnTimer has nothing due.
  next_intra_probe_time_ = Time();
  next_inter_probe_time_ = Time();
}

void ProbeController::SetInterProbeInterval(Delta interval) {
  inter_probe_interval_ = interval;
  UpdateWindowLength();
}

void ProbeController::SetIntraProbeInterval(Delta interval) {
  intra_probe_interval_ = interval;
  UpdateWindowLength();
}

void ProbeController::SetIntraProbeCount(uint32_t count) {
  if (count == 0) return;
  max_intra_probe_count_ = count;
  UpdateWindowLength();
}

void ProbeController::SetInterProbeCount(uint32_t count) {
  if (count != 0) max_inter_probe_count_ = count;
}

void ProbeController::SetInitialProbeDelay(Time now, Delta delay) {
  if (!inter_probe_started()) next_inter_probe_time_ = now + delay;
}

// The window covers a whole climb or the pause between climbs, whichever is longer: 5 clusters 2 s
// apart with an inter probe interval of 8 s give 10 s. The delegate gets the old length too, and
// is called only on a change.
void ProbeController::UpdateWindowLength() {
  const Delta window = std::max(intra_probe_interval_ * max_intra_probe_count_, inter_probe_interval_);
  if (window == window_length_) return;
  const Delta old_window = window_length_;
  window_length_ = window;
  estimated_bandwidth_.SetWindowLength(window);
  if (delegate_ != nullptr) delegate_->OnWindowLengthChanged(this, old_window, window);
}

bool ProbeController::IsProbing() const {
  return !max_probe_bandwidth_.IsZero() && !cluster_queue_.empty() && cluster_queue_.active();
}

Bandwidth ProbeController::FrontClusterBandwidth() const {
  return cluster_queue_.empty() ? Bandwidth::Zero() : cluster_queue_.front().bandwidth;
}

// Without a sender nothing holds probing back, not even the bandwidth limit in the statistics.
// With one, slow start blocks it unless probe_in_slow_start_ is set, and the sender has the last
// word.
bool ProbeController::CanProbe() const {
  if (sender_ == nullptr) return true;
  if (sender_->InSlowStart() && !probe_in_slow_start_) return false;
  if (stats_ != nullptr && stats_->bandwidth_limited) return false;
  return sender_->CanProbe();
}

void ProbeController::OnTimer(Time now) {
  if (max_probe_bandwidth_.IsZero()) return;
  // Runs first because it may complete the current inter probe, which sets a new start time or
  // clears both times before they are tested below.
  if (inter_probe_started()) EraseExpiredClusters(now);
  if (next_inter_probe_time_.IsInitialized() && next_inter_probe_time_ <= now && CanProbe()) {
    // Cleared before the call, since StartInterProbe may set a new time that must survive. While
    // CanProbe refuses, the time stays set and the start is tried again at the next timer.
    next_inter_probe_time_ = Time();
    StartInterProbe(now);
  }
  if (next_intra_probe_time_.IsInitialized() && next_intra_probe_time_ <= now && CanProbe()) {
    next_intra_probe_time_ = Time();
    StartIntraProbe(now);
  }
}

void ProbeController::StartInterProbe(Time now) {
  const Bandwidth sender_estimate = sender_ != nullptr ? sender_->BandwidthEstimate() : Bandwidth::Zero();
  KVT_LOG(logging::kInfo) << *this << "on start inter probe" << ", estimated_bandwidth: " << sender_estimate
                          << ", min_bandwidth_to_probe_further: " << min_bandwidth_to_probe_further_
                          << ", last_estimated_bandwidth_interprobe: " << estimated_bandwidth_.GetBest();
  // An inter probe still in progress carries on; its own CompleteInterProbe schedules the next one
  // or ends probing.
  if (!cluster_queue_.empty() || inter_probe_running_) return;
  ClearProbeStatistics();
  if (start_from_bandwidth_estimate_ && sender_ != nullptr) {
    if (sender_estimate >= max_probe_bandwidth_) {
      KVT_LOG(logging::kInfo) << *this << "no need to probe anymore, pacing rate: " << sender_->PacingRate()
                              << ", max probe bandwidth: " << max_probe_bandwidth_;
      // The sender already reaches the maximum, so this round is skipped without counting towards
      // max_inter_probe_count_.
      ScheduleNextInterProbe(now);
      return;
    }
    start_probe_bandwidth_ = sender_estimate;
  }
  inter_probe_start_time_ = now;
  const Bandwidth start = !start_probe_bandwidth_.IsZero() ? start_probe_bandwidth_ : sender_estimate;
  Bandwidth first = std::max(std::min(max_probe_bandwidth_, start), min_probe_bandwidth_);
  // A single cluster per inter probe needs no scale between clusters.
  const double steps = max_intra_probe_count_ > 1 ? static_cast<double>(max_intra_probe_count_ - 1) : 0;
  if (!first.IsZero()) {
    if (steps > 0) {
      // Picks the factor that leads from the first rate to the maximum in equal ratios. From 1 to
      // 8 Mbit/s with 4 clusters there are 3 steps and the factor is 2, giving 1, 2, 4 and 8
      // Mbit/s if each estimate matches its cluster's rate.
      next_intra_probe_scale_ = std::pow(static_cast<double>(max_probe_bandwidth_.ToBitsPerSecond()) /
                                             static_cast<double>(first.ToBitsPerSecond()),
                                         1.0 / steps);
    }
  } else {
    first = Scaled(max_probe_bandwidth_, 1.0 / std::pow(next_intra_probe_scale_, steps));
  }
  // Must come after ClearProbeStatistics, which resets the flag. Without it OnPacketProcess would
  // not end the climb on success, and expiry would not complete it.
  inter_probe_running_ = true;
  AddIntraProbeCluster(first, now);
  StartIntraProbe(now);
}

// Queues a cluster at no more than the maximum and sets the bar its result must pass: a 4 Mbit/s
// cluster needs an estimate above 2.8 Mbit/s for the climb to go on.
void ProbeController::AddIntraProbeCluster(Bandwidth rate, Time now) {
  const Bandwidth capped = std::min(max_probe_bandwidth_, rate);
  min_bandwidth_to_probe_further_ = Scaled(capped, kFurtherProbeShare);
  KVT_LOG(logging::kVerbose) << *this << "push into sending queue: " << capped;
  // Controller 3 with sequence 5 gives 196613. The controller id keeps clusters apart in an
  // estimator that several controllers share.
  const uint32_t cluster_id = (uint32_t{id_} << 16) | cluster_sequence_;
  ++cluster_sequence_;
  cluster_queue_.PushProbeCluster(capped, kMinProbeDuration, kMinProbePackets, cluster_id, now);
}

// Does nothing when the queue is empty or already sending, so a due time that has lost its cluster
// is harmless.
void ProbeController::StartIntraProbe(Time now) {
  if (!cluster_queue_.empty() && !cluster_queue_.active()) cluster_queue_.StartProbe(now);
}

void ProbeController::OnStartProbing(const ProbeClusterInfo& info) {
  KVT_LOG(logging::kVerbose) << *this << "on start intra probe, target " << info.bandwidth
                             << ", estimated_bandwidth: "
                             << (sender_ != nullptr ? sender_->BandwidthEstimate() : Bandwidth::Zero())
                             << ", min_bandwidth_to_probe_further: " << min_bandwidth_to_probe_further_
                             << ", last_estimated_bandwidth_interprobe: " << estimated_bandwidth_.GetBest();
  // The queue drops a cluster once it is sent, but its packets are processed later, so the info is
  // kept here together with the numbers still outstanding.
  activated_clusters_[info.cluster_id] = ActivatedProbeCluster{info, {}};
  if (delegate_ != nullptr) delegate_->OnStartProbing(this, info.bandwidth);
}

// Reached whenever the queue turns inactive: after the last packet of a cluster, on expiry, and
// from ClearProbeStatistics while a cluster is being sent.
void ProbeController::OnStopProbing() {
  KVT_LOG(logging::kVerbose) << *this << "on stop probe";
  if (delegate_ != nullptr) delegate_->OnStopProbing(this);
}

void ProbeController::OnRetransmittablePacketSent(Time now, PacketNumber number, uint64_t bytes) {
  KVT_LOG(logging::kVerbose) << *this << "OnRetransmittablePacketSent no: " << number << ", bytes: " << bytes;
  if (cluster_queue_.empty()) return;
  const uint32_t cluster_id = cluster_queue_.front().cluster_id;
  // The packet is recorded before the queue counts it, because that call may complete and remove
  // the front cluster.
  probe_packets_[number.value()] = cluster_id;
  const auto activated = activated_clusters_.find(cluster_id);
  if (activated != activated_clusters_.end()) activated->second.packets.insert(number.value());
  cluster_queue_.OnPacketSent(now, bytes);
}

void ProbeController::OnPacketProcess(Time now, PacketNumber number, uint64_t bytes, Delta receive_time,
                                      Time sent_time, bool acked_normally) {
  const auto probe = probe_packets_.find(number.value());
  // Numbers that are not probe packets, or whose probe has been cleared or has expired, end here.
  if (probe == probe_packets_.end()) return;
  const uint32_t cluster_id = probe->second;
  probe_packets_.erase(probe);
  const auto activated = activated_clusters_.find(cluster_id);
  if (activated == activated_clusters_.end()) return;
  activated->second.packets.erase(number.value());
  const Bandwidth estimate =
      estimator_ != nullptr
          ? estimator_->OnPacketProcess(now, sent_time, receive_time, bytes, activated->second.info, acked_normally)
          : Bandwidth::Zero();
  KVT_LOG(logging::kVerbose) << *this << "OnPacketProcess no: " << number << ", sent_time: " << sent_time
                             << ", recv time: " << receive_time << ", bwe: " << estimate;
  if (!estimate.IsZero()) {
    estimated_bandwidth_.Update(estimate, now);
    // The threshold is 90 % of the maximum: with a maximum of 10 Mbit/s, a best estimate of 9
    // Mbit/s ends the climb at once.
    if (inter_probe_running_ && estimated_bandwidth_.GetBest() >= success_threshold_) {
      CompleteInterProbe(now, estimated_bandwidth_.GetBest());
      // CompleteInterProbe has emptied activated_clusters_, so the iterator must not be used after
      // it.
      return;
    }
  }
  // The cluster is complete when none of its packets is outstanding and the queue has stopped
  // sending; while it is active, more packets may still join.
  if (!activated->second.packets.empty() || cluster_queue_.active()) return;
  const Bandwidth best = estimated_bandwidth_.GetBest();
  KVT_LOG(logging::kVerbose) << *this << "on intra probe complete: " << best
                             << ", further th: " << min_bandwidth_to_probe_further_;
  ++intra_probes_done_;
  if (intra_probes_done_ < max_intra_probe_count_) {
    // Removed before the possible return below, because EraseExpiredClusters completes the inter
    // probe only when no activated cluster is left.
    activated_clusters_.erase(activated);
    // A cluster that did not improve on 70 % of its own rate ends the climb; expiry ends the probe.
    if (min_bandwidth_to_probe_further_ >= best) return;
    next_intra_probe_time_ = now + intra_probe_interval_;
    // The next rate builds on what was measured, not on the last target: a best of 3 Mbit/s with a
    // factor of 2 asks for 6 Mbit/s. The cluster waits in the queue until OnTimer finds the time
    // set above due.
    AddIntraProbeCluster(Scaled(best, next_intra_probe_scale_), now);
    return;
  }
  CompleteInterProbe(now, best);
}

// Works at most once a second, however often the timer fires. It also ends climbs that cannot
// finish by themselves, such as one whose cluster has packets that were not reported back.
void ProbeController::EraseExpiredClusters(Time now) {
  if (last_expiry_check_time_.IsInitialized() && now - last_expiry_check_time_ < kExpiryCheckInterval) return;
  last_expiry_check_time_ = now;
  cluster_queue_.EraseExpiredClusters(now);
  for (auto it = activated_clusters_.begin(); it != activated_clusters_.end();) {
    if (it->second.info.start_time + cluster_expiry_ < now) {
      // The packet entries go with their cluster, so that late reports for them are ignored.
      for (const uint32_t number : it->second.packets) probe_packets_.erase(number);
      it = activated_clusters_.erase(it);
    } else {
      ++it;
    }
  }
  if (activated_clusters_.empty() && cluster_queue_.empty() && inter_probe_running_) {
    KVT_LOG(logging::kInfo) << *this << "fail to access target bandwidth! max_bandwidth_in_inter_probe_ is "
                            << estimated_bandwidth_.GetBest();
    CompleteInterProbe(now, estimated_bandwidth_.GetBest());
  }
}

// The bandwidth is passed by value because clearing the statistics resets the filter it was read
// from. The delegate is called first, while that filter still holds the result.
void ProbeController::CompleteInterProbe(Time now, Bandwidth bandwidth) {
  if (delegate_ != nullptr) delegate_->OnProbeEstimatedBandwidthUpdated(this);
  ClearProbeStatistics();
  KVT_LOG(logging::kInfo) << *this << "on inter probe complete, max bandwidth in inter probe: " << bandwidth
                          << ", estimated bandwidth: "
                          << (estimator_ != nullptr ? estimator_->best_estimate() : Bandwidth::Zero());
  ++inter_probes_done_;
  if (inter_probes_done_ < max_inter_probe_count_) {
    ScheduleNextInterProbe(now);
    return;
  }
  KVT_LOG(logging::kInfo) << *this << "on inter probe stopped, estimated bandwidth: "
                          << (estimator_ != nullptr ? estimator_->best_estimate() : Bandwidth::Zero());
  // The configured number of inter probes is done, so probing is turned off; it takes a new
  // nonzero maximum to lift that.
  SetProbeBandwidth(Bandwidth::Zero(), Bandwidth::Zero(), Bandwidth::Zero());
}

void ProbeController::ScheduleNextInterProbe(Time now) {
  // The random factor runs from 0.9 to 1.098, so an interval of 10 s becomes 9 to 10.98 s and
  // probes do not repeat at a fixed period. Without a random source the interval is used
  // unchanged.
  const double factor = random_ != nullptr ? 0.9 + 0.2 * static_cast<double>(random_->RandUint32() % 100) / 100 : 1.0;
  next_inter_probe_time_ = now + Delta::FromMicroseconds(std::llround(
                                     static_cast<double>(inter_probe_interval_.ToMicroseconds()) * factor));
}

// Resets what belongs to one inter probe, so that the next is judged by its own estimates. The
// count of finished inter probes, the cluster sequence and the two start times are kept; a
// restarted sequence would reuse ids the estimator may still hold.
void ProbeController::ClearProbeStatistics() {
  min_bandwidth_to_probe_further_ = Bandwidth::Zero();
  activated_clusters_.clear();
  probe_packets_.clear();
  // May call back into OnStopProbing, and so the delegate, while inter_probe_running_ is still
  // unchanged.
  cluster_queue_.ClearAllProbeClusters();
  intra_probes_done_ = 0;
  inter_probe_running_ = false;
  estimated_bandwidth_.Reset(Bandwidth::Zero(), Time());
}

}  // namespace quaro::kvt
