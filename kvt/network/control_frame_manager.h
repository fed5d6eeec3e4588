// The control frames of one connection (window update, blocked, finish, option) in the order they
// were written: each gets a 16-bit frame id, is sent when the delegate allows, re-sent when lost
// and forgotten once acknowledged. The connection owns it; its paths piggyback frames from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "kvt/base/circular_deque.h"
#include "kvt/base/optional.h"
#include "kvt/base/simple_linked_hash_map.h"
#include "kvt/base/small_map.h"
#include "kvt/network/control_frame_manager_interface.h"
#include "kvt/protocol/control_frame.h"

namespace quaro::kvt {

namespace test {
class ControlFrameManagerPeer;
}  // namespace test

// Whether |a| follows |b| in 16-bit serial-number order; a distance of exactly half the space
// counts as following when |a| is the larger plain number.
inline bool IsGreaterThan(uint16_t a, uint16_t b) {
  const int diff = static_cast<int>(a) - static_cast<int>(b);
  if (diff == 32768) return true;
  if (diff == -32768) return false;
  const auto distance = static_cast<uint16_t>(a - b);
  return distance >= 1 && distance <= 32767;
}

class ControlFrameManager : public ControlFrameManagerInterface {
 public:
  // The most frame slots kept; older frames already sent are given up as if acknowledged.
  static constexpr size_t kMaxBufferedFrames = 1000;
  // Frames never sent are given up only beyond this many slots, where frame ids would no longer
  // compare in order.
  static constexpr size_t kMaxUnsentFrames = 32767;

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Whether a control frame may be sent now.
    virtual bool CanSendControlFrame() = 0;
    // Sends |frame| (already counted as sent).
    virtual void OnNeedToSendControlFrame(ControlFrame frame) = 0;
  };

  // Reports to |delegate| (not owned; may be null: nothing is sent).
  explicit ControlFrameManager(Delegate* delegate) : delegate_(delegate) {}
  ~ControlFrameManager() override = default;
  ControlFrameManager(const ControlFrameManager&) = delete;
  ControlFrameManager& operator=(const ControlFrameManager&) = delete;

  // Gives |frame| the next frame id, keeps it, and sends it when nothing was waiting before. A
  // window update replaces (acknowledges) the older outstanding one of its stream.
  void WriteOrBufferControlFrame(ControlFrame frame);
  // Counts |frame| as sent: the next unsent one, or the re-send of a lost one.
  void OnControlFrameSent(const ControlFrame& frame);
  // The peer acknowledged |frame|; true when it acknowledged something outstanding.
  bool OnControlFrameAcked(const ControlFrame& frame);
  // The peer acknowledged frame |id|; true when it was sent and not yet acknowledged.
  bool OnControlFrameIdAcked(uint16_t id);
  // |frame| was lost: it is re-sent at the next opportunity unless acknowledged meanwhile.
  void OnControlFrameLost(const ControlFrame& frame);
  // Re-sends the lost frames, then sends the waiting ones, while the delegate allows.
  void OnCanWrite();
  // Whether lost frames wait to be re-sent or frames wait to be sent.
  bool WillingToWrite() const override;
  // Whether some written frames were not sent yet.
  bool HasBufferedFrames() const;
  // Takes the next lost or waiting frame (counted as sent); an empty frame when none.
  ControlFrame GetNextFrameForPiggybacking() override;
  uint32_t NextFrameSizeForPiggybacking() const override;
  // A copy of the oldest lost frame; an empty frame when none.
  ControlFrame NextPendingRetransmission() const;
  // Whether frame |id| was acknowledged (or dropped).
  bool CheckIfControlFrameAlreadyAcked(uint16_t id) const;

  uint16_t least_unacked() const { return least_unacked_; }
  uint16_t least_unsent() const { return least_unsent_; }
  size_t size() const { return control_frames_.size(); }
  size_t pending_retransmissions() const { return pending_retransmissions_.size(); }

 private:
  friend class test::ControlFrameManagerPeer;

  void WriteBufferedFrames();
  void WritePendingRetransmission();
  // The slot of frame |id|, or null when |id| lies outside the kept window.
  const Optional<ControlFrame>* Slot(uint16_t id) const;

  CircularDeque<Optional<ControlFrame>> control_frames_;
  uint16_t next_frame_id_ = 0;
  uint16_t least_unacked_ = 0;
  uint16_t least_unsent_ = 0;
  SimpleLinkedHashMap<uint16_t, bool> pending_retransmissions_;
  Delegate* delegate_;
  // Stream id -> id of the newest outstanding window update of that stream.
  SmallMap<std::map<uint16_t, uint16_t>> window_update_frames_;
};

}  // namespace quaro::kvt
