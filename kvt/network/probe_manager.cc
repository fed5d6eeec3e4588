#include "kvt/network/probe_manager.h"

#include <algorithm>
#include <cmath>

namespace quaro::kvt {

using time::Time;
using Delta = ProbeManager::Delta;

namespace {

constexpr Delta kDefaultWindow = Delta::FromSeconds(30);
// The estimator keeps its best over this multiple of the longest controller window.
constexpr double kEstimatorWindowFactor = 2.5;

Delta EstimatorWindow(Delta window) {
  return Delta::FromMicroseconds(
      std::llround(static_cast<double>(window.ToMicroseconds()) * kEstimatorWindowFactor));
}

template <typename Vector, typename T>
void EraseValue(Vector* vector, const T& value) {
  for (auto it = vector->begin(); it != vector->end();) {
    if (*it == value) {
      it = vector->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

ProbeManager::ProbeManager(Delegate* delegate, const Clock* clock, Random* random, Delta cluster_expiry)
    : delegate_(delegate),
      clock_(clock),
      random_(random),
      estimator_(EstimatorWindow(kDefaultWindow), cluster_expiry, nullptr),
      cluster_expiry_(cluster_expiry) {}

ProbeController* ProbeManager::CreateProbeController() {
  controllers_.push_back(std::make_unique<ProbeController>(next_controller_id_++, clock_->Now(), this, random_,
                                                           sender_, stats_, &estimator_, cluster_expiry_));
  return controllers_.back().get();
}

void ProbeManager::DestroyProbeController(ProbeController* controller) {
  bool owned = false;
  for (auto it = controllers_.begin(); it != controllers_.end(); ++it) {
    if (it->get() != controller) continue;
    owned = true;
    // Out of the active list first: the controller reports nothing while it is destroyed.
    EraseValue(&active_, controller);
    controllers_.erase(it);
    break;
  }
  if (!owned) return;
  RecomputeMaxWindowLength();
  RecomputeMaxProbeBandwidth();
}

void ProbeManager::SetSendAlgorithm(SendAlgorithmInterface* sender) {
  sender_ = sender;
  for (auto& controller : controllers_) controller->set_send_algorithm(sender);
}

void ProbeManager::SetConnectionStats(const ConnectionStats* stats) {
  stats_ = stats;
  for (auto& controller : controllers_) controller->set_connection_stats(stats);
  estimator_.set_connection_stats(stats);
}

void ProbeManager::SetInterProbeExpireTime(Delta expiry) {
  for (auto& controller : controllers_) controller->set_cluster_expiry(expiry);
  estimator_.set_cluster_expiry(expiry);
}

void ProbeManager::OnRetransmittablePacketSent(Time now, PacketNumber number, uint64_t bytes) {
  for (auto& controller : controllers_) {
    if (controller->IsProbing()) controller->OnRetransmittablePacketSent(now, number, bytes);
  }
}

void ProbeManager::OnPacketProcess(Time now, PacketNumber number, uint64_t bytes, Delta receive_time, Time sent_time,
                                   bool acked_normally) {
  for (auto& controller : controllers_) {
    if (controller->inter_probe_running() && !controller->max_probe_bandwidth().IsZero()) {
      controller->OnPacketProcess(now, number, bytes, receive_time, sent_time, acked_normally);
    }
  }
}

void ProbeManager::OnTimer(Time now) {
  for (auto& controller : controllers_) controller->OnTimer(now);
  bool destroyed = false;
  for (size_t i = 0; i < controllers_.size();) {
    ProbeController* controller = controllers_[i].get();
    if (controller->inter_probes_done() < controller->max_inter_probe_count()) {
      ++i;
      continue;
    }
    if (delegate_ != nullptr) delegate_->OnProbeControllerDestroyed(controller);
    EraseValue(&active_, controller);
    controllers_.erase(controllers_.begin() + static_cast<std::ptrdiff_t>(i));
    destroyed = true;
  }
  if (destroyed) {
    RecomputeMaxWindowLength();
    RecomputeMaxProbeBandwidth();
  }
  estimator_.OnTimer(now);
}

void ProbeManager::OnStartProbing(ProbeController* controller, Bandwidth bandwidth) {
  const bool active = std::find(active_.begin(), active_.end(), controller) != active_.end();
  if (active) {
    if (bandwidth == current_max_probe_bandwidth_) return;
    if (current_max_probe_bandwidth_ >= bandwidth) {
      RecomputeMaxProbeBandwidth();
      return;
    }
  } else {
    active_.push_back(controller);
    if (bandwidth <= current_max_probe_bandwidth_) return;
  }
  current_max_probe_bandwidth_ = bandwidth;
  if (delegate_ != nullptr) delegate_->OnStartProbing(bandwidth);
}

void ProbeManager::OnStopProbing(ProbeController* controller) {
  EraseValue(&active_, controller);
  RecomputeMaxProbeBandwidth();
}

void ProbeManager::OnProbeEstimatedBandwidthUpdated(ProbeController* controller) {
  if (delegate_ != nullptr) delegate_->OnProbeEstimatedBandwidthUpdated(controller);
}

void ProbeManager::OnWindowLengthChanged(ProbeController*, Delta old_window, Delta new_window) {
  if (new_window == max_window_length_) return;
  if (new_window > max_window_length_) {
    max_window_length_ = new_window;
    estimator_.set_window(EstimatorWindow(new_window));
    return;
  }
  if (old_window >= max_window_length_) RecomputeMaxWindowLength();
}

void ProbeManager::RecomputeMaxWindowLength() {
  Delta longest = controllers_.empty() ? kDefaultWindow : Delta::Zero();
  for (const auto& controller : controllers_) longest = std::max(longest, controller->window_length());
  max_window_length_ = longest;
  estimator_.set_window(EstimatorWindow(longest));
}

void ProbeManager::RecomputeMaxProbeBandwidth() {
  Bandwidth largest;
  for (const ProbeController* controller : active_) largest = std::max(largest, controller->FrontClusterBandwidth());
  if (largest == current_max_probe_bandwidth_) return;
  current_max_probe_bandwidth_ = largest;
  if (delegate_ == nullptr) return;
  if (largest.IsZero()) {
    delegate_->OnStopProbing();
  } else {
    delegate_->OnStartProbing(largest);
  }
}

}  // namespace quaro::kvt
