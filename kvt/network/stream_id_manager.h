// Hands out the ids of the streams a session opens and recycles retired ones: a client's ids are
// even (2, 4, ...), a server's odd (1, 3, ...); ids are minted 50 at a time, at most 30,000 per
// side, and a retired id is reused only 10 s after its retirement unless nothing else is left.
#pragma once

#include <cstdint>
#include <utility>

#include "kvt/base/circular_deque.h"
#include "kvt/base/kvt_types.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class StreamIdManagerPeer;
}  // namespace test

class StreamIdManager {
 public:
  // Ids are never minted beyond this one.
  static constexpr uint16_t kMaxStreamId = 59999;
  // The most ids one side can mint.
  static constexpr int kMaxIdsPerSide = 30000;
  // Ids minted per expansion.
  static constexpr uint16_t kExpandStep = 50;
  // How long a retired id rests before it is handed out again.
  static constexpr time::Time::Delta kRetiredIdRest = time::Time::Delta::FromSeconds(10);

  explicit StreamIdManager(Perspective perspective);
  StreamIdManager(const StreamIdManager&) = delete;
  StreamIdManager& operator=(const StreamIdManager&) = delete;

  // Stores in |id| the next id to open a stream with at |now|; false when none is left.
  bool GetAvailableStreamId(uint16_t* id, time::Time now);
  // Takes back |id|, whose stream was retired at |now|.
  void OnStreamIdRetired(uint16_t id, time::Time now);
  // Whether more ids can still be minted.
  bool CanAllocateStreamId() const { return largest_stream_id_ < kMaxStreamId; }

  uint16_t largest_stream_id() const { return largest_stream_id_; }
  size_t available_count() const { return available_.size(); }

 private:
  friend class test::StreamIdManagerPeer;

  // Mints new ids when the front id is missing or still resting at |now|.
  void MaybeExpandMaxStreamId(time::Time now);
  // Mints up to |count| new ids ahead of the recycled ones.
  void DoExpandMaxStreamId(uint16_t count);

  uint16_t largest_stream_id_;
  // (id, retirement time); time zero for an id never used.
  CircularDeque<std::pair<uint16_t, time::Time>> available_;
};

}  // namespace quaro::kvt
