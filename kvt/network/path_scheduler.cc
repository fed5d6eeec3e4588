/*
 * Ranks a connection's paths by a four-bit score, with the predicted transit time as tie-break,
 * and answers Schedule from that ranking. The two probing maps feed the score, and the sort
 * changes them in turn: a path that loses first place may enter link-quality probing, and the one
 * that gains it leaves. The list and best_path_ hold raw pointers to paths in the connection's
 * map, so SyncPrioritizedPaths has to run after the map changes and before they are used again.
 */
#include "kvt/network/path_scheduler.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "kvt/base/kvt_logging.h"
#include "kvt/network/connection_interface.h"

namespace quaro::kvt {

using time::Time;

PathScheduler::PathScheduler(const PathAcceptor::PathMap* paths, const ConnectionInterface* connection)
    : connection_(connection), paths_(paths) {
  SyncPrioritizedPaths();
}

std::string PathScheduler::Descriptor() const { return connection_ != nullptr ? connection_->Descriptor() : ""; }

std::string PathScheduler::Quality(const Path* path) {
  std::ostringstream text;
  const Delta predicted = path->predicted_transit_time();
  text << ", predict transfer time: " << (predicted.IsInfinite() ? -1 : predicted.ToMilliseconds()) << "ms, rtt : "
       << path->rtt_stats().smoothed_rtt().ToMilliseconds() << "ms" << ", loss "
       << path->GetStats().loss_ratio.value_or(0);
  return text.str();
}

bool PathScheduler::IsLinkQualityProbing(const Path* path) const { return link_quality_probing_.count(IdOf(path)) != 0; }

bool PathScheduler::IsAlivenessProbing(const Path* path) const { return aliveness_probing_.count(IdOf(path)) != 0; }

// With all four conditions met the score is 1 + 2 + 4 + 8 = 15. A path that fails only the
// aliveness test scores 11 and one that is only write-blocked scores 7, so a blocked path ranks
// below any unblocked one, whatever its prediction.
uint32_t PathScheduler::ComputePathScore(const Path* path) const {
  ScoreIndicator indicator;
  indicator.ScoreIf(!IsLinkQualityProbing(path));
  indicator.ScoreIf(!path->head_inflight_stuck());
  indicator.ScoreIf(!IsAlivenessProbing(path));
  indicator.ScoreIf(!path->IsWriteBlocked());
  return indicator.score();
}

void PathScheduler::SyncPrioritizedPaths() {
  prioritized_paths_.clear();
  for (const auto& [id, path] : *paths_) prioritized_paths_.push_back(path.get());
  for (auto* probing : {&link_quality_probing_, &aliveness_probing_}) {
    for (auto it = probing->begin(); it != probing->end();) {
      if (paths_->count(it->first) == 0) {
        it = probing->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (best_path_ != nullptr &&
      std::find(prioritized_paths_.begin(), prioritized_paths_.end(), best_path_) == prioritized_paths_.end()) {
    best_path_ = nullptr;
  }
}

void PathScheduler::PrioritizePaths(Time now) {
  // Events that call PrioritizePathsInternal directly leave this timestamp alone, so they do not
  // delay the next timed sort.
  last_prioritization_ = now;
  SyncPrioritizedPaths();
  PrioritizePathsInternal(now);
}

void PathScheduler::MaybeTimelyPrioritizePaths(Time now) {
  if (!last_prioritization_.IsInitialized() || now - last_prioritization_ >= kPrioritizeInterval) PrioritizePaths(now);
}

void PathScheduler::PrioritizePathsInternal(Time now) {
  // Expired paths are gathered first because StopPathLinkQualityProbing erases from the map being
  // walked and would invalidate the iterator.
  PathList expired;
  for (auto it = link_quality_probing_.begin(); it != link_quality_probing_.end();) {
    const auto path = paths_->find(it->first);
    if (path == paths_->end()) {
      it = link_quality_probing_.erase(it);
      continue;
    }
    if (now >= it->second + kLinkQualityProbingDuration) expired.push_back(path->second.get());
    ++it;
  }
  for (Path* path : expired) StopPathLinkQualityProbing(path, now);
  std::sort(prioritized_paths_.begin(), prioritized_paths_.end(), [this](const Path* a, const Path* b) {
    const uint32_t score_a = ComputePathScore(a);
    const uint32_t score_b = ComputePathScore(b);
    if (score_a != score_b) return score_a > score_b;
    return a->predicted_transit_time() < b->predicted_transit_time();
  });
  if (prioritized_paths_.empty()) {
    best_path_ = nullptr;
    return;
  }
  Path* best = prioritized_paths_.front();
  if (best != best_path_) {
    KVT_LOG(logging::kInfo) << Descriptor() << now.ToMicroseconds() << " switch best path to " << *best
                            << Quality(best);
    Path* previous = best_path_;
    best_path_ = best;
    if (previous != nullptr) {
      // The replaced path gets a tenth of its sending rate as probing ceiling, held between 20000
      // and 50000: a rate of 300000 gives 30000, 100000 gives 10000 and is raised to 20000,
      // 1000000 gives 100000 and is cut to 50000.
      const int64_t rate = previous->GetStats().bytes_sent_rate;
      int64_t cap = std::llround(static_cast<double>(rate) * 0.1);
      cap = std::clamp<int64_t>(cap, 0, kProbingCapHighBps);
      if (cap <= kProbingCapLowBps) cap = kProbingCapLowBps;
      // Starting link-quality probing would erase the aliveness entry, so a path in tail-loss
      // probing is left in that state.
      if (!IsAlivenessProbing(previous)) {
        StartPathLinkQualityProbing(previous, now, Bandwidth::FromBitsPerSecond(cap),
                                    Bandwidth::FromBitsPerSecond(kProbingMinBps));
      }
    }
    StopPathLinkQualityProbing(best, now);
  }
  // Must follow the stop above, which sets the best path's padding to zero; it also runs when the
  // best path did not change.
  best_path_->SetPaddingLimits(padding_min_, padding_max_);
}

void PathScheduler::StartPathLinkQualityProbing(Path* path, Time now, Bandwidth max, Bandwidth min) {
  KVT_LOG(logging::kInfo) << Descriptor() << now.ToMicroseconds() << " start link quality probing " << *path
                          << Quality(path);
  // Probing again restarts the 2000 ms, and erasing the aliveness entry keeps a path in at most
  // one of the two maps.
  link_quality_probing_[IdOf(path)] = now;
  aliveness_probing_.erase(IdOf(path));
  path->SetPaddingLimits(min, max);
}

void PathScheduler::StopPathLinkQualityProbing(Path* path, Time now) {
  if (link_quality_probing_.erase(IdOf(path)) > 0) {
    KVT_LOG(logging::kInfo) << Descriptor() << now.ToMicroseconds() << " stop link quality probing " << *path
                            << Quality(path);
  }
  path->SetPaddingLimits(Bandwidth::Zero(), Bandwidth::Zero());
}

void PathScheduler::OnPathCreated(Time now, Path* path) {
  // The path must already be in the map: the sync inside PrioritizePaths forgets probing entries
  // with unknown ids. A connection's first path becomes best in that sort, which ends its probing
  // at once.
  StartPathLinkQualityProbing(path, now, Bandwidth::FromBitsPerSecond(kNewPathProbingMaxBps),
                              Bandwidth::FromBitsPerSecond(kProbingMinBps));
  PrioritizePaths(now);
}

void PathScheduler::OnTailLossProbeTimeout(Path* path, Time now, uint64_t count) {
  StopPathLinkQualityProbing(path, now);
  if (!IsAlivenessProbing(path)) {
    aliveness_probing_[IdOf(path)] = now;
    KVT_LOG(logging::kInfo) << Descriptor() << " start aliveness probing, tlp " << count << ", now "
                            << now.ToMicroseconds() << ", ack stuck " << (path->head_inflight_stuck() ? 1 : 0);
  }
  if (prioritized_paths_.size() > 1) PrioritizePathsInternal(now);
}

void PathScheduler::OnTailLossProbeFinished(Path* path, Time now, RetransmissionTimeoutMode mode) {
  if (!IsAlivenessProbing(path)) return;
  KVT_LOG(logging::kInfo) << Descriptor() << " stop aliveness probing " << "->" << RetransmissionManager::ModeToString(mode);
  // If nothing else is wrong with the path, its score moves from 11 to 14; this takes effect at
  // the next sort, since none is run here.
  StartPathLinkQualityProbing(path, now, Bandwidth::FromBitsPerSecond(kNewPathProbingMaxBps),
                              Bandwidth::FromBitsPerSecond(kProbingMinBps));
}

void PathScheduler::OnHeadInflightStuck(Path* path, Time now, bool stuck) {
  const ConnectionStats& stats = path->GetStats();
  const Delta predicted = path->predicted_transit_time();
  KVT_LOG(logging::kInfo) << Descriptor() << " ack stuck " << stuck << ", now " << now.ToMicroseconds() << ", tlp "
                          << (path->consecutive_pto_count() > 1) << " predict "
                          << (predicted.IsInfinite() ? -1 : predicted.ToMilliseconds()) << ", rtt "
                          << path->rtt_stats().smoothed_rtt().ToMilliseconds() << ", loss "
                          << stats.loss_ratio.value_or(0) << ", jitter " << stats.rtt_jitter.p95.value_or(0);
  // The sort reads the path's own head_inflight_stuck(), not |stuck|, which is only logged, so the
  // path has to update its state before calling.
  PrioritizePathsInternal(now);
}

void PathScheduler::SetPaddingLimits(Bandwidth min, Bandwidth max) {
  padding_min_ = min;
  padding_max_ = max;
  if (best_path_ != nullptr) best_path_->SetPaddingLimits(min, max);
}

PathScheduler::PathList PathScheduler::Schedule(Time now, PathSchedulingStrategy strategy, uint64_t queueing_bytes) {
  if (strategy == PathSchedulingStrategy::kForceDuplicate) return prioritized_paths_;
  PathList chosen;
  if (prioritized_paths_.empty()) return chosen;
  if (prioritized_paths_.size() == 1) {
    chosen.push_back(best_path_ != nullptr ? best_path_ : prioritized_paths_.front());
    return chosen;
  }
  MaybeTimelyPrioritizePaths(now);
  Path* best = best_path_ != nullptr ? best_path_ : prioritized_paths_.front();
  if (best->CanWrite(now, kHasRetransmittableData)) {
    chosen.push_back(best);
    return chosen;
  }
  // Time to empty the queue at the best path's estimated bandwidth: 125000 bytes at 10 Mbit/s take
  // 100000 us. The 128-bit product cannot overflow, and an estimate of zero counts as no delay
  // instead of dividing by zero.
  const int64_t bps = best->BandwidthEstimate().ToBitsPerSecond();
  const Delta drain = bps > 0 ? Delta::FromMicroseconds(static_cast<int64_t>(
                                    static_cast<__int128>(queueing_bytes) * 8 * 1000000 / bps))
                              : Delta::Zero();
  const auto best_it = std::find(prioritized_paths_.begin(), prioritized_paths_.end(), best);
  // Waiting for the blocked best path wins if it still delivers sooner than the second: 40 ms +
  // 100 ms beats 200 ms. The size is tested again because the timed sort may have rebuilt the
  // list.
  if (prioritized_paths_.size() > 1 && best->predicted_transit_time() + drain < prioritized_paths_[1]->predicted_transit_time()) {
    chosen.push_back(best);
    return chosen;
  }
  for (auto it = best_it == prioritized_paths_.end() ? prioritized_paths_.begin() : best_it + 1;
       it != prioritized_paths_.end(); ++it) {
    Path* path = *it;
    if (path->consecutive_pto_count() <= 1 && !path->head_inflight_stuck() && path->CanWrite(now, kHasRetransmittableData)) {
      chosen.push_back(path);
      return chosen;
    }
  }
  chosen.push_back(prioritized_paths_.front());
  return chosen;
}

}  // namespace quaro::kvt
