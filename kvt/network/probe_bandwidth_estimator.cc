/*
 * Groups probe packets by cluster id into send, receive and acknowledgement trains and derives a
 * rate from each cluster. OnPacketProcess drops idle clusters, adds the packet to its trains, and
 * feeds the result of Estimate to the windowed maximum in best_. Controllers that share an
 * estimator need distinct cluster ids, or their packets would mix in one train.
 */
#include "kvt/network/probe_bandwidth_estimator.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;
using Delta = ProbeBandwidthEstimator::Delta;

namespace {

constexpr Delta kMinTrainDuration = Delta::FromMilliseconds(1);
constexpr Delta kMaxTrainDuration = Delta::FromSeconds(1);

}  // namespace

// The first packet sets both A and B and leaves C unset until a second one arrives. Under the
// maximum filter, times of 10, 30 and 20 ms end as A = 10, B = 30, C = 20.
template <typename Filter>
void ProbeBandwidthEstimator::PacketTrain<Filter>::Add(Time time, uint64_t added_bytes, uint32_t added_packets) {
  packets += added_packets;
  bytes += added_bytes;
  const bool first = !a.IsInitialized();
  if (first || Filter::Better(a, time)) {
    a = time;
    size_a = added_bytes;
  }
  if (first || Filter::Better(time, b)) {
    c = b;
    b = time;
    size_b = added_bytes;
  } else if (!c.IsInitialized() || Filter::Better(time, c)) {
    c = time;
  }
}

// The gap next to B is left out, so n packets give n - 2 gaps to match the n - 2 packets of
// InnerBytes. Trains kept by minimum have C before A, hence the sign change.
template <typename Filter>
Delta ProbeBandwidthEstimator::PacketTrain<Filter>::Duration() const {
  if (!a.IsInitialized() || !c.IsInitialized()) return Delta::Zero();
  const Delta duration = c - a;
  return duration < Delta::Zero() ? -duration : duration;
}

template <typename Filter>
bool ProbeBandwidthEstimator::PacketTrain<Filter>::IsValid(uint32_t min_count, int64_t min_bytes) const {
  const uint32_t inner_packets = packets > 2 ? packets - 2 : 0;
  const Delta duration = Duration();
  return inner_packets >= min_count && InnerBytes() >= min_bytes && duration >= kMinTrainDuration &&
         duration <= kMaxTrainDuration;
}

template <typename Filter>
int64_t ProbeBandwidthEstimator::PacketTrain<Filter>::RateBps() const {
  const int64_t inner = InnerBytes();
  const Delta duration = Duration();
  if (inner <= 0 || duration <= Delta::Zero()) return 0;
  // For example, 12000 bytes over 10000 us give 9600000 bit/s. The product is 128 bits wide so
  // that it cannot overflow before the division.
  return static_cast<int64_t>(static_cast<__int128>(inner) * 8000000 / duration.ToMicroseconds());
}

ProbeBandwidthEstimator::ProbeBandwidthEstimator(Delta window, Delta cluster_expiry, const ConnectionStats* stats)
    : best_(window, Bandwidth::Zero(), Time()), stats_(stats), cluster_expiry_(cluster_expiry) {}

Bandwidth ProbeBandwidthEstimator::OnPacketProcess(Time now, Time sent_time, Delta receive_time, uint64_t bytes,
                                                   const ProbeClusterInfo& info, bool acked_normally) {
  EraseExpiredClusters(now);
  // With random loss a late acknowledgement still tells how fast the path delivers.
  const bool counted = acked_normally || (stats_ != nullptr && stats_->current_loss_type == 2);
  AggregatedCluster& cluster = clusters_[info.cluster_id];
  cluster.latest_send_time = std::max(cluster.latest_send_time, sent_time);
  cluster.send.Add(sent_time, bytes, 1);
  if (counted) {
    cluster.ack.Add(now, bytes, 1);
    if (receive_time < Delta::Zero()) {
      // Packets without a receive time wait as pending until the next timed one, which adds their
      // bytes and count to its own. Before the first timed packet there is no time to measure them
      // from, so they stay out of this train.
      if (cluster.receive.packets > 0) {
        cluster.pending_bytes += bytes;
        ++cluster.pending_packets;
      }
    } else {
      cluster.receive.Add(Time::FromMicroseconds(receive_time.ToMicroseconds()), bytes + cluster.pending_bytes,
                          cluster.pending_packets + 1);
      cluster.pending_bytes = 0;
      cluster.pending_packets = 0;
    }
  }
  const Bandwidth estimate = Estimate(cluster, info);
  best_.Update(estimate, now);
  return estimate;
}

Bandwidth ProbeBandwidthEstimator::Estimate(const AggregatedCluster& cluster, const ProbeClusterInfo& info) const {
  const uint32_t inner_sent = cluster.send.packets > 2 ? cluster.send.packets - 2 : 0;
  // With 20 packets sent, 18 are inner and at least 16 must count in both trains; with 7 sent the
  // floor of 5 applies.
  uint32_t min_count = static_cast<uint32_t>(0.9 * inner_sent);
  if (min_count < 6) min_count = 5;
  const auto min_bytes = static_cast<int64_t>(0.9 * static_cast<double>(info.min_bytes));
  const bool use_receive = cluster.receive.packets > 0;
  const PacketTrain<ExplicitMaxFilter>& second = use_receive ? cluster.receive : cluster.ack;
  if (!cluster.send.IsValid(min_count, min_bytes) || !second.IsValid(min_count, min_bytes)) return Bandwidth::Zero();
  KVT_LOG(logging::kVerbose) << "send size/interval is : " << cluster.send.InnerBytes() << "/"
                             << cluster.send.Duration().ToMicroseconds() << "; use "
                             << (use_receive ? "receive" : "acked")
                             << " rate, size/interval is : " << second.InnerBytes() << "/"
                             << second.Duration().ToMicroseconds();
  return Bandwidth::FromBitsPerSecond(std::min(cluster.send.RateBps(), second.RateBps()));
}

void ProbeBandwidthEstimator::EraseExpiredClusters(Time now) {
  for (auto it = clusters_.begin(); it != clusters_.end();) {
    if (it->second.latest_send_time < now - cluster_expiry_) {
      it = clusters_.erase(it);
    } else {
      ++it;
    }
  }
}

void ProbeBandwidthEstimator::OnTimer(Time now) {
  EraseExpiredClusters(now);
  // A zero sample cannot raise the maximum; it moves the filter's time on so that old estimates
  // can leave the window.
  if (!best_.GetBest().IsZero()) best_.Update(Bandwidth::Zero(), now);
}

}  // namespace quaro::kvt
