// Follows every coded frame a block-coding writer sends, by group and index, and turns
// acknowledgements and losses into the writer's decisions: a group counts as delivered once as
// many of its symbols are acknowledged as it has sources (the peer can rebuild the rest), lost
// sources are offered for retransmission one by one, repair symbols never, and a group that
// needs nothing more is reported so that its waiting frames are dropped.
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/base/circular_deque.h"
#include "kvt/protocol/stream_frame.h"
#include "kvt/stream/block_coding_frame_header.h"
#include "kvt/stream/block_coding_scheme.h"
#include "transport/container/small_vector.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class BlockCodingSentFrameManager {
 public:
  using SequenceList = container::SmallVector<uint32_t, 8>;

  // At most this many groups are followed (the peer's decoder keeps no more). A group that never
  // completes, because some of its symbols never left the writer, is given up once this many
  // newer groups follow it, so that new group ids never fall behind it.
  static constexpr size_t kMaxSentGroups = 20480;

  // The block-coding writer.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The cached frame |sequence| is delivered at |now|; false when the writer had no such frame.
    virtual bool OnCodingFrameFinished(uint32_t sequence, time::Time now) = 0;
    // Asks the writer to resend the lost |frame| at |now| (|forced|: whatever its limits say);
    // true when it queued it.
    virtual bool OnCodingFrameTryRetransmit(const StreamFrame& frame, time::Time now, bool forced) = 0;
    // Group |group_id| needs nothing more.
    virtual void OnCodingGroupFinished(GroupId group_id) = 0;
  };

  enum class SentFrameState : uint8_t { kUnsent = 0, kSent = 1, kAcked = 2, kLost = 3, kExpired = 4 };

  // One group's symbols as sent.
  class SentGroup {
   public:
    // Takes |k| sources and |m| repairs while unknown or when |k| is smaller (groups never grow).
    void MaybeResize(uint16_t k, uint16_t m);
    // Each moves symbol |index| between states as its name says; true when it moved.
    bool MarkAsSent(uint16_t index);
    bool MarkAsAcked(uint16_t index);
    bool MarkAsLost(uint16_t index);
    void MarkAsExpired(uint16_t index);
    // For a whole-frame group: whether this lost piece is to be resent whatever the writer's
    // limits (of every k pieces asked about, the first is not forced and the next k - 1 are).
    bool CountLostAndForceRetransmit();
    // True when every symbol is acknowledged or given up.
    bool FullyAccounted() const { return static_cast<uint32_t>(k) + m == static_cast<uint32_t>(acked) + expired; }

    uint16_t k = 0;
    uint16_t m = 0;
    uint32_t first_sequence = 0;
    bool closed = false;
    bool whole_frame = false;
    uint16_t forced_retransmissions = 0;
    uint16_t acked = 0;
    uint16_t lost = 0;
    uint16_t expired = 0;
    std::vector<SentFrameState> states;

   private:
    SentFrameState* StateAt(uint16_t index) { return index < states.size() ? &states[index] : nullptr; }
  };

  // Follows the frames coded with |scheme| (not owned) for |delegate|.
  BlockCodingSentFrameManager(BlockCodingScheme* /*scheme*/, Delegate* delegate) : delegate_(delegate) {}
  BlockCodingSentFrameManager(const BlockCodingSentFrameManager&) = delete;
  BlockCodingSentFrameManager& operator=(const BlockCodingSentFrameManager&) = delete;

  // The writer wrote |frame| at |now| (a resend when |retransmission|).
  void OnCodingFrameSent(const StreamFrame& frame, time::Time now, bool retransmission);
  // The peer acknowledged |frame| at |now|.
  void OnCodingFrameAcked(const StreamFrame& frame, time::Time now);
  // |frame| was lost at |now|.
  void OnCodingFrameLost(const StreamFrame& frame, time::Time now);
  // Gives up |frame|'s group and returns the cached frames to send again uncoded.
  SequenceList MarkGroupAsInvalid(const StreamFrame& frame);
  // The open group |group_id| (created, with the ones before it, when |create|); null when it is
  // gone, closed or unknown.
  SentGroup* GetSentGroup(GroupId group_id, bool create);
  // Drops closed or fully accounted groups from the front, reporting each.
  void ClearFinishedGroup();
  // Sent groups outlive a cleared send buffer.
  void Clear() {}

  GroupId base_group_id() const { return base_group_id_; }
  size_t group_count() const { return groups_.size(); }

  // How lost symbols are sent again: lost source symbols one by one, repair symbols never.
  enum RetransmitStrategy : uint8_t { kRetransmitLostSources = 1 };
  RetransmitStrategy retransmit_strategy() const { return retransmit_strategy_; }

 private:
  // Reads the header of the coded |frame|; false when it is not coded or too short.
  static bool ReadHeader(const StreamFrame& frame, BlockCodingFrameHeader* header);
  // Gives up the |count| oldest groups, reporting each one followed.
  void DropOldestGroups(size_t count);

  Delegate* delegate_;
  CircularDeque<SentGroup> groups_;
  GroupId base_group_id_ = 0;
  RetransmitStrategy retransmit_strategy_ = kRetransmitLostSources;
};

}  // namespace quaro::kvt
