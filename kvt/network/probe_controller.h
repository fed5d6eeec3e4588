// One bandwidth-probing schedule of a path: an inter probe, repeated at a long interval, is a
// series of short probe clusters at rising rates from a start rate toward a maximum; it ends on
// success (a cluster measured close to the maximum), after its last cluster, or when its clusters
// expire. The path's probe manager owns the controllers and paces the path while one probes.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>

#include "kvt/base/bandwidth.h"
#include "kvt/base/connection_stats.h"
#include "kvt/base/packet_number.h"
#include "kvt/base/random.h"
#include "kvt/base/windowed_filter.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"
#include "kvt/network/probe_bandwidth_estimator.h"
#include "kvt/network/probe_cluster_queue.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class ProbeControllerPeer;
}  // namespace test

class ProbeController : public ProbeClusterQueue::Delegate {
 public:
  using Delta = time::Time::Delta;

  // Each cluster lasts at least this long at its rate.
  static constexpr Delta kMinProbeDuration = Delta::FromMilliseconds(30);
  static constexpr uint64_t kMinProbePackets = 30;

  class Delegate {
   public:
    // |controller| starts a cluster at |bandwidth|.
    virtual void OnStartProbing(ProbeController* controller, Bandwidth bandwidth) = 0;
    // |controller| sends no cluster any more.
    virtual void OnStopProbing(ProbeController* controller) = 0;
    // |controller| finished an inter probe; its estimate is in its filter.
    virtual void OnProbeEstimatedBandwidthUpdated(ProbeController* controller) = 0;
    // |controller|'s estimate window changed from |old_window| to |new_window|.
    virtual void OnWindowLengthChanged(ProbeController* controller, Delta old_window, Delta new_window) = 0;
    virtual ~Delegate() = default;
  };

  // Makes controller |id|, created at |now|, reporting to |delegate|, jittering its schedule with
  // |random|, asking |sender| and |stats| whether it may probe (either may be null), measuring
  // with |estimator| and dropping clusters after |cluster_expiry|. None is owned.
  ProbeController(uint16_t id, time::Time now, Delegate* delegate, Random* random, SendAlgorithmInterface* sender,
                  const ConnectionStats* stats, ProbeBandwidthEstimator* estimator, Delta cluster_expiry);
  ProbeController(const ProbeController&) = delete;
  ProbeController& operator=(const ProbeController&) = delete;

  // Sets the probed range: at least 10,000 bit/s when |maximum| is non-zero; a zero |maximum|
  // switches probing off.
  void SetProbeBandwidth(Bandwidth minimum, Bandwidth maximum, Bandwidth start);
  void SetInterProbeInterval(Delta interval);
  void SetIntraProbeInterval(Delta interval);
  // Sets the number of clusters per inter probe; 0 is ignored.
  void SetIntraProbeCount(uint32_t count);
  // Sets the number of inter probes before probing ends; 0 is ignored.
  void SetInterProbeCount(uint32_t count);
  // Starts the first inter probe |delay| after |now|, unless one has started already.
  void SetInitialProbeDelay(time::Time now, Delta delay);

  // The path's tick at |now|: starts inter and intra probes when due and expires clusters.
  void OnTimer(time::Time now);
  // Whether a cluster is being sent.
  bool IsProbing() const;
  // Whether the path may probe now.
  bool CanProbe() const;
  // A retransmittable packet |number| of |bytes| left at |now| while probing.
  void OnRetransmittablePacketSent(time::Time now, PacketNumber number, uint64_t bytes);
  // Packet |number| of |bytes|, sent at |sent_time|, was acknowledged (or, with |acked_normally|
  // false, acknowledged after being declared lost) at |now| with the peer's |receive_time|.
  void OnPacketProcess(time::Time now, PacketNumber number, uint64_t bytes, Delta receive_time, time::Time sent_time,
                       bool acked_normally);

  // ProbeClusterQueue::Delegate.
  void OnStartProbing(const ProbeClusterInfo& info) override;
  void OnStopProbing() override;

  void set_send_algorithm(SendAlgorithmInterface* sender) { sender_ = sender; }
  void set_connection_stats(const ConnectionStats* stats) { stats_ = stats; }
  void set_cluster_expiry(Delta expiry) { cluster_expiry_ = expiry; }
  void set_probe_in_slow_start(bool enable) { probe_in_slow_start_ = enable; }
  void set_start_from_bandwidth_estimate(bool enable) { start_from_bandwidth_estimate_ = enable; }

  uint16_t id() const { return id_; }
  Bandwidth max_probe_bandwidth() const { return max_probe_bandwidth_; }
  Bandwidth min_probe_bandwidth() const { return min_probe_bandwidth_; }
  Bandwidth start_probe_bandwidth() const { return start_probe_bandwidth_; }
  uint32_t inter_probes_done() const { return inter_probes_done_; }
  uint32_t max_inter_probe_count() const { return max_inter_probe_count_; }
  bool inter_probe_running() const { return inter_probe_running_; }
  bool inter_probe_started() const { return inter_probe_start_time_.IsInitialized(); }
  // The rate of the cluster being sent or next to send; 0 when none is queued.
  Bandwidth FrontClusterBandwidth() const;
  Bandwidth best_estimate() const { return estimated_bandwidth_.GetBest(); }
  Delta window_length() const { return window_length_; }
  time::Time next_inter_probe_time() const { return next_inter_probe_time_; }
  double next_intra_probe_scale() const { return next_intra_probe_scale_; }

  friend std::ostream& operator<<(std::ostream& os, const ProbeController& controller);

 private:
  friend class test::ProbeControllerPeer;

  struct ActivatedProbeCluster {
    ProbeClusterInfo info;
    std::set<uint32_t> packets;  // packet numbers sent in it and not yet processed
  };

  void StartInterProbe(time::Time now);
  void StartIntraProbe(time::Time now);
  void AddIntraProbeCluster(Bandwidth rate, time::Time now);
  void CompleteInterProbe(time::Time now, Bandwidth bandwidth);
  void ScheduleNextInterProbe(time::Time now);
  void ClearProbeStatistics();
  void EraseExpiredClusters(time::Time now);
  void UpdateWindowLength();

  Delegate* delegate_;
  Random* random_;
  SendAlgorithmInterface* sender_;
  const ConnectionStats* stats_;
  uint32_t max_inter_probe_count_ = UINT32_MAX;
  uint32_t max_intra_probe_count_ = 4;
  Delta intra_probe_interval_ = Delta::FromSeconds(5);
  Delta inter_probe_interval_ = Delta::FromSeconds(30);
  Bandwidth min_probe_bandwidth_;
  Bandwidth max_probe_bandwidth_;
  Bandwidth start_probe_bandwidth_;
  double next_intra_probe_scale_ = 1.5;
  Bandwidth success_threshold_;
  uint32_t inter_probes_done_ = 0;
  uint32_t intra_probes_done_ = 0;
  time::Time next_intra_probe_time_;
  time::Time next_inter_probe_time_;
  time::Time inter_probe_start_time_;
  time::Time last_expiry_check_time_;
  Delta window_length_ = Delta::FromSeconds(30);
  WindowedFilter<Bandwidth, MaxFilter<Bandwidth>, time::Time, Delta> estimated_bandwidth_;
  Bandwidth min_bandwidth_to_probe_further_;
  std::map<uint32_t, ActivatedProbeCluster> activated_clusters_;
  std::map<uint32_t, uint32_t> probe_packets_;  // packet number -> cluster id
  ProbeClusterQueue cluster_queue_;
  ProbeBandwidthEstimator* estimator_;
  Delta cluster_expiry_;
  uint16_t id_;
  uint16_t cluster_sequence_ = 1;
  bool probe_in_slow_start_ = false;
  bool start_from_bandwidth_estimate_ = true;
  bool inter_probe_running_ = false;
};

}  // namespace quaro::kvt
