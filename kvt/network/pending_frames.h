// The frames a path accepted while its pacer held them back: a short first-in-first-out queue of
// at most 10 frames, none older than 50 ms. Frames leave through the pacer (PopFront) or, once
// too old or too many, go back to the path in one batch to be reported as lost.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kvt/base/circular_deque.h"
#include "kvt/protocol/frame.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class PendingFrames {
 public:
  using Delta = time::Time::Delta;

  static constexpr Delta kMaxDelay = Delta::FromMilliseconds(50);
  static constexpr uint64_t kMaxCount = 10;

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // |frames| (oldest first) waited too long or overflowed the queue; they were not sent.
    virtual void OnFramesInvalid(std::vector<Frame> frames) = 0;
  };

  // Reports expired frames to |delegate| (not owned).
  explicit PendingFrames(Delegate* delegate) : delegate_(delegate) {}
  PendingFrames(const PendingFrames&) = delete;
  PendingFrames& operator=(const PendingFrames&) = delete;

  // Queues |frame| at |now|.
  void AddFrame(Frame frame, time::Time now);
  // Hands every frame beyond the tenth, or queued more than 50 ms before |now|, to the delegate
  // in one batch.
  void EraseInvalidFrames(time::Time now);
  // Expires frames at |now|, then takes the oldest remaining frame; empty when none is left.
  std::optional<Frame> PopFront(time::Time now);

  size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }

 private:
  struct PendingFrame {
    Frame frame;
    time::Time added;
  };

  CircularDeque<PendingFrame> queue_;
  Delegate* delegate_;
};

}  // namespace quaro::kvt
