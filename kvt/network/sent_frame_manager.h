// The fate of frames a multipath connection sent as several copies (one per scheduled path, or a
// first copy and a reinjected one): the upper layer hears of a frame's acknowledgement once, and,
// with the connection's strategy, of its loss only when no copy is left in flight. A tracked frame
// carries its id in its connection context; a frame without one is not tracked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kvt/base/circular_deque.h"
#include "kvt/base/packet_number.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class SentFrameManagerPeer;
}  // namespace test

class SentFrameManager {
 public:
  enum class FrameManagerStrategy : uint8_t {
    // Every lost copy is reported.
    kReportEveryLoss = 0,
    // A loss is reported only when no copy is left in flight.
    kReportLastLoss = 1,
  };
  enum FrameState : uint8_t { kInFlight = 0, kLost = 1, kAcked = 2 };

  struct FrameInfo {
    time::Time sent_time;
    uint8_t copies = 0;
    uint8_t state = kInFlight;
  };

  // Frames still in flight this long after they were sent are reported as a state error.
  static constexpr time::Time::Delta kStaleFrameAge = time::Time::Delta::FromSeconds(6);
  // Finished frames are erased at most this often.
  static constexpr time::Time::Delta kCleanUpInterval = time::Time::Delta::FromSeconds(1);

  explicit SentFrameManager(FrameManagerStrategy strategy) : strategy_(strategy) {}
  SentFrameManager(const SentFrameManager&) = delete;
  SentFrameManager& operator=(const SentFrameManager&) = delete;

  // |frame| (any frame with a connection context) leaves at |now| as |copies| copies; fewer than
  // two leave it untracked.
  template <typename FrameT>
  void FrameSending(const FrameT& frame, time::Time now, uint8_t copies) {
    if (copies < 2) {
      frame.clear_connection_ctx();
      return;
    }
    frame.set_connection_ctx(Track(now, copies));
  }
  // |refused| copies of |frame| were not taken by their paths.
  template <typename FrameT>
  void FrameSendingFailed(const FrameT& frame, uint8_t refused) {
    FrameInfo* info = InfoOf(frame.connection_ctx());
    if (info != nullptr) info->copies = static_cast<uint8_t>(info->copies > refused ? info->copies - refused : 0);
  }
  // A reinjected copy of |frame| leaves at |now|: one more copy, or tracking starts with two.
  template <typename FrameT>
  void FrameReInjecting(const FrameT& frame, time::Time now) {
    if (frame.connection_ctx().has_value()) {
      FrameInfo* info = InfoOf(frame.connection_ctx());
      if (info != nullptr) ++info->copies;
      return;
    }
    frame.set_connection_ctx(Track(now, 2));
  }
  // The reinjected copy of |frame| was refused.
  template <typename FrameT>
  void FrameReInjectingFailed(const FrameT& frame) {
    FrameInfo* info = InfoOf(frame.connection_ctx());
    if (info != nullptr && info->copies > 0) --info->copies;
  }
  // A copy of |frame| was acknowledged at |now|; true on the frame's first acknowledgement and
  // for untracked or forgotten frames.
  template <typename FrameT>
  bool OnFrameAcked(const FrameT& frame, time::Time now) {
    return frame.connection_ctx().has_value() ? OnIdAcked(*frame.connection_ctx(), now) : true;
  }
  // A copy of |frame| was lost at |now|; true when the loss is to be reported (and for untracked
  // or forgotten frames).
  template <typename FrameT>
  bool OnFrameLost(const FrameT& frame, time::Time now) {
    return frame.connection_ctx().has_value() ? OnIdLost(*frame.connection_ctx(), now) : true;
  }

  // The record of frame |id|, or null when it is not (or no longer) kept.
  FrameInfo* GetFrameInfo(uint32_t id);
  // Erases finished frames from the front at |now|, at most once a second.
  void MaybeUpdate(time::Time now);
  // Erases finished frames from the front at |now|.
  void EraseFinishedFrames(time::Time now);

  size_t size() const { return frame_infos_.size(); }

 private:
  friend class test::SentFrameManagerPeer;

  // Books a new frame sent at |now| as |copies| copies; returns the context value of its id.
  uint32_t Track(time::Time now, uint8_t copies);
  FrameInfo* InfoOf(const std::optional<uint32_t>& ctx) { return ctx.has_value() ? GetFrameInfo(*ctx) : nullptr; }
  bool OnIdAcked(uint32_t id, time::Time now);
  bool OnIdLost(uint32_t id, time::Time now);

  CircularDeque<FrameInfo> frame_infos_;
  PacketNumber first_id_;
  PacketNumber next_id_{0};
  time::Time last_update_;
  FrameManagerStrategy strategy_;
};

}  // namespace quaro::kvt
