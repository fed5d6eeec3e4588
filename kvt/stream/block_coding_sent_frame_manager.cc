/*
 * Tracks what became of each sent symbol, group by group, and tells the delegate which frames are
 * delivered, which to retransmit and which groups are over. The groups stand in id order from
 * base_group_id_, and GetSentGroup maps an id to its place. Sent, acked and lost frames move a
 * symbol's state through the Mark methods, which also keep the group's counters in step.
 * ClearFinishedGroup then removes finished groups from the front only, so a closed group behind an
 * unfinished one waits its turn.
 */
#include "kvt/stream/block_coding_sent_frame_manager.h"

namespace quaro::kvt {

using time::Time;
using State = BlockCodingSentFrameManager::SentFrameState;

// The first symbol sizes the group, and only a smaller source count changes it later, when a group
// closes early. Sources sent with k 5 and m 2 make 7 states; if the group closes after 3 sources
// with one repair, 4 remain and the repair's index 3 falls on the right slot. The states of the
// sources already sent survive the resize.
void BlockCodingSentFrameManager::SentGroup::MaybeResize(uint16_t new_k, uint16_t new_m) {
  if (k != 0 && new_k >= k) return;
  k = new_k;
  m = new_m;
  states.resize(static_cast<size_t>(k) + m, State::kUnsent);
}

bool BlockCodingSentFrameManager::SentGroup::MarkAsSent(uint16_t index) {
  State* state = StateAt(index);
  if (state == nullptr) return false;
  if (*state == State::kUnsent) {
    *state = State::kSent;
    return true;
  }
  if (*state == State::kLost) {
    *state = State::kSent;
    --lost;
    return true;
  }
  return false;
}

// A late acknowledgement still counts for a lost or expired symbol, which first leaves its old
// counter. Unsent and already acked symbols return false, so a duplicate cannot raise acked twice.
bool BlockCodingSentFrameManager::SentGroup::MarkAsAcked(uint16_t index) {
  State* state = StateAt(index);
  if (state == nullptr || *state == State::kUnsent || *state == State::kAcked) return false;
  if (*state == State::kLost) --lost;
  if (*state == State::kExpired) --expired;
  *state = State::kAcked;
  ++acked;
  return true;
}

bool BlockCodingSentFrameManager::SentGroup::MarkAsLost(uint16_t index) {
  State* state = StateAt(index);
  if (state == nullptr || *state != State::kSent) return false;
  *state = State::kLost;
  ++lost;
  return true;
}

void BlockCodingSentFrameManager::SentGroup::MarkAsExpired(uint16_t index) {
  State* state = StateAt(index);
  if (state == nullptr || *state != State::kLost) return;
  *state = State::kExpired;
  --lost;
  ++expired;
}

// Lets one loss in every k go unforced. With k 3 and the counter at zero, the first loss returns
// false and sets it to 2, the next two return true, and the fourth returns false again.
bool BlockCodingSentFrameManager::SentGroup::CountLostAndForceRetransmit() {
  if (!whole_frame) return false;
  if (forced_retransmissions > 0) {
    --forced_retransmissions;
    return true;
  }
  forced_retransmissions = k > 0 ? static_cast<uint16_t>(k - 1) : 0;
  return false;
}

bool BlockCodingSentFrameManager::ReadHeader(const StreamFrame& frame, BlockCodingFrameHeader* header) {
  if ((BlockCodingFlagsOf(frame.flags()) & kBlockCodingCoded) == 0) return false;
  MemSliceSpanWithCtx symbol;
  return BlockCodingScheme::SerializeFrom(frame.payload(), &symbol, header);
}

BlockCodingSentFrameManager::SentGroup* BlockCodingSentFrameManager::GetSentGroup(GroupId group_id, bool create) {
  // Ids behind the base belong to groups already removed, so late news about them is ignored.
  if (GroupIdGreater(base_group_id_, group_id)) return nullptr;
  // The 16-bit subtraction carries over the id wrap: with base 65534, id 1 gives position 3.
  size_t position = static_cast<uint16_t>(group_id - base_group_id_);
  if (position >= groups_.size()) {
    if (!create) return nullptr;
    if (position >= kMaxSentGroups) {
      // Drops just enough old groups for the new one to take the last allowed place. Clearing may
      // then move the base further, so the position has to be computed again.
      DropOldestGroups(position + 1 - kMaxSentGroups);
      ClearFinishedGroup();
      position = static_cast<uint16_t>(group_id - base_group_id_);
    }
    if (position >= groups_.size()) groups_.resize(position + 1);
  }
  SentGroup& group = groups_[position];
  return group.closed ? nullptr : &group;
}

void BlockCodingSentFrameManager::OnCodingFrameSent(const StreamFrame& frame, Time, bool retransmission) {
  BlockCodingFrameHeader header;
  if (!ReadHeader(frame, &header)) return;
  // A retransmission never creates a group, since one that is gone needs no more tracking.
  SentGroup* group = GetSentGroup(header.group_id, !retransmission);
  if (group == nullptr) return;
  if (!retransmission) {
    // Only index 0 sets the base sequence; source j is later reported as first_sequence + j, which
    // relies on the group's sources having consecutive sequences.
    if (header.index == 0 && frame.ctx()) group->first_sequence = *frame.ctx();
    group->whole_frame = (frame.flags() & kStreamFrameWholeFrameGroupFlag) != 0;
    group->MaybeResize(header.k, header.m);
  }
  group->MarkAsSent(header.index);
}

void BlockCodingSentFrameManager::OnCodingFrameAcked(const StreamFrame& frame, Time now) {
  BlockCodingFrameHeader header;
  if ((BlockCodingFlagsOf(frame.flags()) & kBlockCodingCoded) == 0) {
    if (frame.ctx()) delegate_->OnCodingFrameFinished(*frame.ctx(), now);
    return;
  }
  if (!ReadHeader(frame, &header)) return;
  SentGroup* group = GetSentGroup(header.group_id, false);
  if (group == nullptr || !group->MarkAsAcked(header.index)) return;
  // The group is settled before the writer hears of any delivered frame: the writer may send from
  // there, and a new group can move or drop the one at hand.
  SequenceList delivered;
  if (frame.ctx() && !group->whole_frame) delivered.push_back(*frame.ctx());
  // Any k symbols are enough, whether sources or repairs. With k 5, acks for sources 0, 1, 2 and 4
  // and one repair close the group, and source 3 is reported as delivered too. MarkAsAcked is
  // false for sources acked before, so those are not reported again.
  if (group->k > 0 && group->acked >= group->k) {
    // The peer can rebuild the rest of the group.
    group->closed = true;
    if (group->whole_frame) {
      delivered.push_back(group->first_sequence);
    } else {
      for (uint16_t j = 0; j < group->k; ++j) {
        if (group->MarkAsAcked(j)) delivered.push_back(group->first_sequence + j);
      }
    }
  }
  for (uint32_t sequence : delivered) delegate_->OnCodingFrameFinished(sequence, now);
  ClearFinishedGroup();
}

void BlockCodingSentFrameManager::OnCodingFrameLost(const StreamFrame& frame, Time now) {
  BlockCodingFrameHeader header;
  if ((BlockCodingFlagsOf(frame.flags()) & kBlockCodingCoded) == 0) {
    delegate_->OnCodingFrameTryRetransmit(frame, now, false);
    return;
  }
  if (!ReadHeader(frame, &header)) return;
  SentGroup* group = GetSentGroup(header.group_id, false);
  // The loss is recorded before the delegate is asked, because a retransmission sent from there
  // has to find the symbol lost to turn it back to sent.
  if (group == nullptr || !group->MarkAsLost(header.index)) return;
  // Lost repairs are not sent again; they expire at once.
  if (header.index >= group->k) {
    group->MarkAsExpired(header.index);
  } else {
    const bool whole_frame = group->whole_frame;
    const bool forced = whole_frame && group->CountLostAndForceRetransmit();
    if (!delegate_->OnCodingFrameTryRetransmit(frame, now, forced)) {
      // Looked up again: the writer may have sent meanwhile, which can move or drop the group.
      group = GetSentGroup(header.group_id, false);
      // When the retransmission is refused, a whole-frame group is given up entirely, while in
      // other groups just this symbol expires.
      if (group != nullptr && whole_frame) {
        group->closed = true;
      } else if (group != nullptr) {
        group->MarkAsExpired(header.index);
      }
    }
  }
  ClearFinishedGroup();
}

// Closes the frame's group and returns the sequences still outstanding in it, so that later acks
// and losses for the group are ignored. Acked and expired sources are left out, and a whole-frame
// group yields its single sequence.
BlockCodingSentFrameManager::SequenceList BlockCodingSentFrameManager::MarkGroupAsInvalid(const StreamFrame& frame) {
  SequenceList sequences;
  BlockCodingFrameHeader header;
  if ((BlockCodingFlagsOf(frame.flags()) & kBlockCodingCoded) == 0) {
    if (frame.ctx()) sequences.push_back(*frame.ctx());
    return sequences;
  }
  if (!ReadHeader(frame, &header)) return sequences;
  SentGroup* group = GetSentGroup(header.group_id, false);
  if (group == nullptr) return sequences;
  group->closed = true;
  if (group->whole_frame) {
    sequences.push_back(group->first_sequence);
  } else {
    for (uint16_t j = 0; j < group->k && j < group->states.size(); ++j) {
      if (group->states[j] == State::kSent || group->states[j] == State::kLost) {
        sequences.push_back(group->first_sequence + j);
      }
    }
  }
  ClearFinishedGroup();
  return sequences;
}

void BlockCodingSentFrameManager::DropOldestGroups(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // The base advances even when no group is stored, so that it moves by exactly count; the
    // delegate hears only of groups that had an entry.
    const GroupId dropped = base_group_id_++;
    if (groups_.empty()) continue;
    groups_.pop_front();
    delegate_->OnCodingGroupFinished(dropped);
  }
}

void BlockCodingSentFrameManager::ClearFinishedGroup() {
  while (!groups_.empty() && (groups_.front().closed || groups_.front().FullyAccounted())) {
    // The group is removed and the base advanced before the delegate is called, so a call back
    // into this class finds both in agreement.
    groups_.pop_front();
    const GroupId finished = base_group_id_++;
    delegate_->OnCodingGroupFinished(finished);
  }
}

}  // namespace quaro::kvt
