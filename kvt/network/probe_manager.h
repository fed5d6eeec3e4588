// The bandwidth probes of one path: owns the probe controllers (the application's, the slow-start
// one, the idle-path one), tells the path which rate to pace at while any of them probes, hands
// probe packets and acknowledgements to them, and keeps the shared bandwidth estimator.
#pragma once

#include <cstdint>
#include <memory>

#include "kvt/base/bandwidth.h"
#include "kvt/base/clock.h"
#include "kvt/base/connection_stats.h"
#include "kvt/base/random.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"
#include "kvt/network/probe_bandwidth_estimator.h"
#include "kvt/network/probe_controller.h"
#include "transport/container/small_vector.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ProbeManager : public ProbeController::Delegate {
 public:
  using Delta = time::Time::Delta;

  class Delegate {
   public:
    // Pace probe packets at |bandwidth| from now on.
    virtual void OnStartProbing(Bandwidth bandwidth) = 0;
    // No probe is running.
    virtual void OnStopProbing() = 0;
    // |controller| finished an inter probe.
    virtual void OnProbeEstimatedBandwidthUpdated(ProbeController* controller) = 0;
    // |controller| is about to be destroyed.
    virtual void OnProbeControllerDestroyed(ProbeController* controller) = 0;
    virtual ~Delegate() = default;
  };

  // Makes a manager for |delegate| reading |clock| and drawing from |random| (none owned); probe
  // clusters are forgotten after |cluster_expiry|.
  ProbeManager(Delegate* delegate, const Clock* clock, Random* random, Delta cluster_expiry);
  ProbeManager(const ProbeManager&) = delete;
  ProbeManager& operator=(const ProbeManager&) = delete;

  // Makes a new controller, owned by this manager; it stays idle until given a probe bandwidth.
  ProbeController* CreateProbeController();
  // Destroys |controller| when this manager owns it.
  void DestroyProbeController(ProbeController* controller);
  // Points every controller (and later ones) at the path's current |sender|.
  void SetSendAlgorithm(SendAlgorithmInterface* sender);
  // Points every controller (and later ones) and the estimator at the path's |stats|.
  void SetConnectionStats(const ConnectionStats* stats);
  // Sets the cluster expiry of the existing controllers and of the estimator to |expiry|.
  void SetInterProbeExpireTime(Delta expiry);

  // A retransmittable packet |number| of |bytes| left at |now|.
  void OnRetransmittablePacketSent(time::Time now, PacketNumber number, uint64_t bytes);
  // Packet |number| of |bytes|, sent at |sent_time|, was processed at |now| (acknowledged when
  // |acked_normally|, else acknowledged late or declared lost) with the peer's |receive_time|.
  void OnPacketProcess(time::Time now, PacketNumber number, uint64_t bytes, Delta receive_time, time::Time sent_time,
                       bool acked_normally);
  // The path's tick at |now|: controllers probe, finished ones are destroyed, estimates age.
  void OnTimer(time::Time now);

  // ProbeController::Delegate.
  void OnStartProbing(ProbeController* controller, Bandwidth bandwidth) override;
  void OnStopProbing(ProbeController* controller) override;
  void OnProbeEstimatedBandwidthUpdated(ProbeController* controller) override;
  void OnWindowLengthChanged(ProbeController* controller, Delta old_window, Delta new_window) override;

  // The rate to pace at: the largest rate among the probing controllers; 0 when none probes.
  Bandwidth current_max_probe_bandwidth() const { return current_max_probe_bandwidth_; }
  bool HasActiveProbe() const { return !active_.empty(); }
  // The best bandwidth a probe measured within the estimator's window.
  Bandwidth estimated_bandwidth() const { return estimator_.best_estimate(); }
  Delta max_window_length() const { return max_window_length_; }
  size_t controller_count() const { return controllers_.size(); }

 private:
  void RecomputeMaxProbeBandwidth();
  void RecomputeMaxWindowLength();

  Delegate* delegate_;
  const Clock* clock_;
  Random* random_;
  SendAlgorithmInterface* sender_ = nullptr;
  const ConnectionStats* stats_ = nullptr;
  container::SmallVector<std::unique_ptr<ProbeController>, 2> controllers_;
  container::SmallVector<ProbeController*, 2> active_;
  Bandwidth current_max_probe_bandwidth_;
  Delta max_window_length_ = Delta::FromSeconds(30);
  ProbeBandwidthEstimator estimator_;
  Delta cluster_expiry_;
  uint16_t next_controller_id_ = 1;
};

}  // namespace quaro::kvt
