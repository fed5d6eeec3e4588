/*
 * Holds probe clusters in order of arrival and works on the front one. PushProbeCluster only
 * queues; StartProbe makes the front cluster active, and OnPacketSent counts towards its targets
 * and removes it once done. Each removal makes the queue inactive, so the next cluster needs its
 * own StartProbe.
 */
#include "kvt/network/probe_cluster_queue.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {

constexpr time::Time::Delta kMaxClusterDuration = time::Time::Delta::FromSeconds(1);
constexpr time::Time::Delta kMaxClusterAge = time::Time::Delta::FromSeconds(10);

}  // namespace

void ProbeClusterQueue::PushProbeCluster(Bandwidth bandwidth, Delta duration, uint64_t min_packets,
                                         uint32_t cluster_id, time::Time now) {
  if (bandwidth.IsZero() || bandwidth.IsInfinite()) return;
  ProbeCluster cluster;
  cluster.info.bandwidth = bandwidth;
  cluster.info.cluster_id = cluster_id;
  cluster.info.min_packets = min_packets;
  // Microseconds times bits per second, then divided by 8 and 1000000: 10 ms at 10 Mbit/s gives
  // 12500 bytes.
  const __int128 bits = static_cast<__int128>(duration.ToMicroseconds()) * bandwidth.ToBitsPerSecond();
  cluster.info.min_bytes = bits <= 0 ? 0 : static_cast<uint64_t>(bits / 8 / 1000000);
  cluster.creation_time = now;
  clusters_.push_back(cluster);
}

void ProbeClusterQueue::StartProbe(time::Time now) {
  if (clusters_.empty()) return;
  // Set before SetState, which hands this info to the delegate.
  clusters_.front().info.start_time = now;
  SetState(kActive);
  KVT_LOG(logging::kVerbose) << "probe bitrate is " << clusters_.front().info.bandwidth.ToKBitsPerSecond();
}

// The delegate hears of changes only, so dropping a cluster that was still waiting reports no
// stop.
void ProbeClusterQueue::SetState(ProbingState state) {
  if (state == state_) return;
  state_ = state;
  if (state == kActive) {
    KVT_LOG(logging::kVerbose) << "set probe active";
    if (delegate_ != nullptr && !clusters_.empty()) delegate_->OnStartProbing(clusters_.front().info);
  } else {
    KVT_LOG(logging::kVerbose) << "set probe inactive";
    if (delegate_ != nullptr) delegate_->OnStopProbing();
  }
}

void ProbeClusterQueue::OnPacketSent(time::Time now, uint64_t bytes) {
  if (clusters_.empty()) return;
  ProbeCluster& cluster = clusters_.front();
  if (!cluster.first_sent_time.IsInitialized()) cluster.first_sent_time = now;
  cluster.bytes_sent += bytes;
  ++cluster.packets_sent;
  // Checked only when a packet leaves; a cluster with no further packets is left to
  // EraseExpiredClusters.
  const bool too_long = now - cluster.first_sent_time > kMaxClusterDuration;
  const bool enough = cluster.bytes_sent >= cluster.info.min_bytes && cluster.packets_sent >= cluster.info.min_packets;
  if (too_long || enough) PopFront();
}

void ProbeClusterQueue::PopFront() {
  clusters_.pop_front();
  SetState(kInactive);
}

// Clusters are queued in creation order, so the check can end at the first one young enough.
void ProbeClusterQueue::EraseExpiredClusters(time::Time now) {
  while (!clusters_.empty() && now - clusters_.front().creation_time > kMaxClusterAge) PopFront();
}

void ProbeClusterQueue::ClearAllProbeClusters() {
  clusters_.clear();
  SetState(kInactive);
}

}  // namespace quaro::kvt
