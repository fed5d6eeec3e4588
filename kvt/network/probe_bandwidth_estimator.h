// Turns the send, peer-receive and acknowledgement times of one path's probe packets into a
// bandwidth per probe cluster (the slower of the sending and the receiving rate over the
// cluster's packet trains) and keeps the best recent one. Shared by the path's probe controllers.
#pragma once

#include <cstdint>
#include <map>

#include "kvt/base/bandwidth.h"
#include "kvt/base/connection_stats.h"
#include "kvt/base/windowed_filter.h"
#include "kvt/network/probe_cluster_queue.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ProbeBandwidthEstimator {
 public:
  using Delta = time::Time::Delta;

  // Keeps the best estimate over |window|, forgets clusters idle for |cluster_expiry|, and reads
  // the loss type from |stats| (may be null).
  ProbeBandwidthEstimator(Delta window, Delta cluster_expiry, const ConnectionStats* stats);
  ProbeBandwidthEstimator(const ProbeBandwidthEstimator&) = delete;
  ProbeBandwidthEstimator& operator=(const ProbeBandwidthEstimator&) = delete;

  // A probe packet of |bytes| of cluster |info|, sent at |sent_time| and received by the peer at
  // |receive_time| (negative: unknown), was processed at |now|; |acked_normally| is false for one
  // acknowledged after it had been declared lost. Returns the cluster's estimate (0: none yet).
  Bandwidth OnPacketProcess(time::Time now, time::Time sent_time, Delta receive_time, uint64_t bytes,
                            const ProbeClusterInfo& info, bool acked_normally);
  // Drops idle clusters at |now| and ages the best estimate.
  void OnTimer(time::Time now);

  void set_window(Delta window) { best_.SetWindowLength(window); }
  void set_cluster_expiry(Delta expiry) { cluster_expiry_ = expiry; }
  void set_connection_stats(const ConnectionStats* stats) { stats_ = stats; }
  // The best cluster estimate within the window.
  Bandwidth best_estimate() const { return best_.GetBest(); }
  size_t cluster_count() const { return clusters_.size(); }

 private:
  // A series of packet times with the count and bytes between its ends: the worst time under
  // |Filter| (A), the best (B) and the second best (C). Trains kept by minimum thus hold the
  // latest, the earliest and the second earliest time; trains kept by maximum the earliest, the
  // latest and the second latest.
  // Orders the times of a train kept by minimum: its best time is the earliest.
  struct ExplicitMinFilter {
    static bool Better(time::Time x, time::Time y) { return x < y; }
  };
  // Orders the times of a train kept by maximum: its best time is the latest.
  struct ExplicitMaxFilter {
    static bool Better(time::Time x, time::Time y) { return x > y; }
  };

  template <typename Filter>
  struct PacketTrain {
    void Add(time::Time time, uint64_t bytes, uint32_t packets);
    // Bytes without the packets at A and B; may be negative for a short train.
    int64_t InnerBytes() const {
      return static_cast<int64_t>(bytes) - static_cast<int64_t>(size_a) - static_cast<int64_t>(size_b);
    }
    Delta Duration() const;
    bool IsValid(uint32_t min_count, int64_t min_bytes) const;
    int64_t RateBps() const;

    uint32_t packets = 0;
    uint64_t bytes = 0;
    time::Time a;
    time::Time b;
    time::Time c;
    uint64_t size_a = 0;
    uint64_t size_b = 0;
  };

  struct AggregatedCluster {
    PacketTrain<ExplicitMinFilter> send;
    PacketTrain<ExplicitMaxFilter> receive;
    PacketTrain<ExplicitMaxFilter> ack;
    uint64_t pending_bytes = 0;
    uint32_t pending_packets = 0;
    time::Time latest_send_time;
  };

  void EraseExpiredClusters(time::Time now);
  Bandwidth Estimate(const AggregatedCluster& cluster, const ProbeClusterInfo& info) const;

  std::map<uint32_t, AggregatedCluster> clusters_;
  WindowedFilter<Bandwidth, MaxFilter<Bandwidth>, time::Time, Delta> best_;
  const ConnectionStats* stats_;
  Delta cluster_expiry_;
};

}  // namespace quaro::kvt
