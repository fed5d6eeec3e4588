// The probe clusters one bandwidth-probe controller waits to send, and the one it is sending: a
// cluster is a short burst at one rate that ends after enough packets and bytes (or after 1 s).
// It tells its controller when probing starts (a cluster becomes active) and stops.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "kvt/base/circular_deque.h"
#include "transport/time/time.h"

namespace quaro::kvt {

// What the path and the estimator know of one probe cluster.
struct ProbeClusterInfo {
  Bandwidth bandwidth;
  uint32_t cluster_id = 0;  // controller id in the upper 16 bits, its cluster sequence in the lower
  uint64_t min_packets = 0;
  uint64_t min_bytes = 0;
  time::Time start_time;
};

class ProbeClusterQueue {
 public:
  using Delta = time::Time::Delta;

  enum ProbingState : uint8_t { kInactive = 0, kActive = 1 };

  class Delegate {
   public:
    // The cluster |info| started: pace at its rate.
    virtual void OnStartProbing(const ProbeClusterInfo& info) = 0;
    // No cluster is being sent any more.
    virtual void OnStopProbing() = 0;
    virtual ~Delegate() = default;
  };

  // Reports to |delegate| (not owned).
  explicit ProbeClusterQueue(Delegate* delegate) : delegate_(delegate) {}
  ProbeClusterQueue(const ProbeClusterQueue&) = delete;
  ProbeClusterQueue& operator=(const ProbeClusterQueue&) = delete;

  // Queues a cluster |cluster_id| at |bandwidth| lasting |duration| and at least |min_packets|,
  // made at |now|; a zero or infinite bandwidth is ignored.
  void PushProbeCluster(Bandwidth bandwidth, Delta duration, uint64_t min_packets, uint32_t cluster_id,
                        time::Time now);
  // Starts sending the front cluster at |now|.
  void StartProbe(time::Time now);
  // A probe packet of |bytes| left at |now|; completes the front cluster when it is done.
  void OnPacketSent(time::Time now, uint64_t bytes);
  // Drops the front clusters made more than 10 s before |now|.
  void EraseExpiredClusters(time::Time now);
  // Empties the queue and stops probing.
  void ClearAllProbeClusters();

  bool empty() const { return clusters_.empty(); }
  bool active() const { return state_ == kActive; }
  // The front cluster's info; the queue must not be empty.
  const ProbeClusterInfo& front() const { return clusters_.front().info; }

 private:
  struct ProbeCluster {
    ProbeClusterInfo info;
    uint64_t packets_sent = 0;
    uint64_t bytes_sent = 0;
    time::Time creation_time;
    time::Time first_sent_time;
  };

  void SetState(ProbingState state);
  void PopFront();

  Delegate* delegate_;
  ProbingState state_ = kInactive;
  CircularDeque<ProbeCluster> clusters_;
};

}  // namespace quaro::kvt
