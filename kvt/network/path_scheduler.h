// The path scheduler of one multipath connection: it keeps the connection's paths in priority
// order, names the best path, picks the path or paths that carry each frame, and decides which
// paths send probing padding (link-quality probing of a path that joined or lost the best place,
// aliveness probing of a path in tail-loss probing). Event-loop thread only.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <string>

#include "kvt/base/bandwidth.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/small_map.h"
#include "kvt/network/path.h"
#include "kvt/network/path_acceptor.h"
#include "kvt/network/retransmission_manager.h"
#include "transport/container/small_vector.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ConnectionInterface;

namespace test {
class PathSchedulerPeer;
}  // namespace test

// Sets one bit per condition, from the least significant bit up; the value orders paths.
class ScoreIndicator {
 public:
  void ScoreIf(bool condition) {
    if (condition) bits_.set(index_);
    ++index_;
  }
  uint32_t score() const { return static_cast<uint32_t>(bits_.to_ulong()); }

 private:
  uint32_t index_ = 0;
  std::bitset<8> bits_;
};

class PathScheduler {
 public:
  using PathList = container::SmallVector<Path*, 3>;
  using Delta = time::Time::Delta;

  // A probing path ends its link-quality probing this long after it started.
  static constexpr Delta kLinkQualityProbingDuration = Delta::FromMilliseconds(2000);
  // Schedule re-sorts the paths at most this often.
  static constexpr Delta kPrioritizeInterval = Delta::FromMilliseconds(200);
  static constexpr int64_t kProbingMinBps = 3000;
  static constexpr int64_t kNewPathProbingMaxBps = 20000;
  static constexpr int64_t kProbingCapLowBps = 20000;
  static constexpr int64_t kProbingCapHighBps = 50000;

  // Schedules over |paths| (not owned; the connection's map) for |connection| (not owned; may be
  // null, its descriptor starts the log lines).
  PathScheduler(const PathAcceptor::PathMap* paths, const ConnectionInterface* connection);
  PathScheduler(const PathScheduler&) = delete;
  PathScheduler& operator=(const PathScheduler&) = delete;

  // The paths that carry a frame at |now| under |strategy| with |queueing_bytes| waiting above.
  PathList Schedule(time::Time now, PathSchedulingStrategy strategy, uint64_t queueing_bytes);
  // Rebuilds the list from the map and sorts it at |now|.
  void PrioritizePaths(time::Time now);
  // PrioritizePaths when the last one is at least 200 ms old.
  void MaybeTimelyPrioritizePaths(time::Time now);
  // Ends expired link-quality probing, sorts the list and settles the best path at |now|.
  void PrioritizePathsInternal(time::Time now);
  // Rebuilds the list from the map in path id order and forgets probing of vanished paths.
  void SyncPrioritizedPaths();
  // The score of |path|: not write-blocked, not aliveness probing, not ack-stuck, not
  // link-quality probing, most significant first.
  uint32_t ComputePathScore(const Path* path) const;

  // |path| joined at |now|: it probes link quality and the paths are sorted again.
  void OnPathCreated(time::Time now, Path* path);
  // |path| went into tail-loss probing (|count| probes) at |now|: aliveness probing starts.
  void OnTailLossProbeTimeout(Path* path, time::Time now, uint64_t count);
  // |path| left tail-loss probing for |mode| at |now|: aliveness probing becomes link-quality probing.
  void OnTailLossProbeFinished(Path* path, time::Time now, RetransmissionTimeoutMode mode);
  // The head of |path|'s in-flight packets is |stuck| (or moving again) at |now|.
  void OnHeadInflightStuck(Path* path, time::Time now, bool stuck);
  // Starts link-quality probing of |path| at |now| with padding between |min| and |max|.
  void StartPathLinkQualityProbing(Path* path, time::Time now, Bandwidth max, Bandwidth min);
  // Ends link-quality probing of |path| at |now|; its padding becomes (0, 0).
  void StopPathLinkQualityProbing(Path* path, time::Time now);
  // The connection's padding limits |min| and |max|, applied to the best path.
  void SetPaddingLimits(Bandwidth min, Bandwidth max);

  Path* best_path() const { return best_path_; }
  const PathList& prioritized_paths() const { return prioritized_paths_; }
  bool IsLinkQualityProbing(const Path* path) const;
  bool IsAlivenessProbing(const Path* path) const;

 private:
  friend class test::PathSchedulerPeer;

  static uint8_t IdOf(const Path* path) { return path->path_id_or_default(); }
  std::string Descriptor() const;
  // The path's prediction, RTT and loss, for log lines.
  static std::string Quality(const Path* path);

  const ConnectionInterface* connection_;
  Path* best_path_ = nullptr;
  const PathAcceptor::PathMap* paths_;
  PathList prioritized_paths_;
  time::Time last_prioritization_;
  SmallMap<std::map<uint8_t, time::Time>> link_quality_probing_;
  SmallMap<std::map<uint8_t, time::Time>> aliveness_probing_;
  Bandwidth padding_min_;
  Bandwidth padding_max_;
};

}  // namespace quaro::kvt
