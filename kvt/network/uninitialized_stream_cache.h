// Keeps the frames that arrive for a stream id before the frame that opens the stream, hands
// them over in arrival order once it opens, and reports ids that stay unopened longer than the
// link RTT plus 5 s. The session owns it and is its delegate.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kvt/base/clock.h"
#include "kvt/protocol/stream_frame.h"
#include "transport/base/timer.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class UninitializedStreamCache {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The stream ids in |ids| stayed unopened too long.
    virtual void OnUninitializedStreamExpired(const std::vector<uint16_t>& ids) = 0;
    // The link's current RTT.
    virtual time::Time::Delta LinkRtt() const = 0;
  };

  // How long past the link RTT an id may stay unopened.
  static constexpr time::Time::Delta kMaxWait = time::Time::Delta::FromSeconds(5);
  static constexpr uint32_t kTimerPeriodMs = 1000;

  // A cache reporting to |delegate|, reading |clock| and ticking with |timer| (owned).
  UninitializedStreamCache(Delegate* delegate, const Clock* clock, std::unique_ptr<base::Timer> timer)
      : delegate_(delegate), clock_(clock), timer_(std::move(timer)) {}
  UninitializedStreamCache(const UninitializedStreamCache&) = delete;
  UninitializedStreamCache& operator=(const UninitializedStreamCache&) = delete;

  // Keeps a copy of |frame|, received at |now|, under its stream id.
  void AddCache(time::Time now, const StreamFrame& frame);
  // Hands over and forgets the frames kept for |id|, in arrival order.
  std::vector<StreamFrame> TakeCache(uint16_t id);
  // Forgets the frames kept for |id|.
  void OnIncomingStreamDestroyed(uint16_t id);
  // Reports and forgets the ids that waited too long; called every second while anything waits.
  void OnTimer();

  bool empty() const { return frames_.empty(); }
  size_t size() const { return frames_.size(); }

 private:
  struct UninitializedStreamFrames {
    time::Time first_time;
    std::vector<StreamFrame> frames;
  };

  void MaybeStopTimer();

  Delegate* delegate_;
  const Clock* clock_;
  std::unique_ptr<base::Timer> timer_;
  std::unordered_map<uint16_t, UninitializedStreamFrames> frames_;
};

}  // namespace quaro::kvt
