/*
 * Follows coded frames from sending to acknowledgement or loss and checks what the manager reports
 * back. The header inside each payload names the group, the index and the group's size, and the
 * manager files the frame under them. Settling a source reports its sequence or asks for a
 * retransmission, and a group whose symbols are accounted for is reported as finished and lets the
 * base id move on. Frames must be sent before they are settled, and a delegate call may itself
 * send more frames, which the last test exercises.
 */
#include "kvt/stream/block_coding_sent_frame_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kvt/stream/xor_fec_scheme.h"
#include "tests/kvt/stream/stream_test_util.h"

namespace quaro::kvt::test {
namespace {

using time::Time;

// The lists keep call order, so tests can check both what was reported and when.
class SentFrameRecordingDelegate : public BlockCodingSentFrameManager::Delegate {
 public:
  bool OnCodingFrameFinished(uint32_t sequence, Time) override {
    finished.push_back(sequence);
    if (during_call) during_call();
    return true;
  }
  bool OnCodingFrameTryRetransmit(const StreamFrame&, Time, bool forced) override {
    // Stores the forced flag of each request, so the length of the list is also the number of
    // times a retransmission was offered.
    asked.push_back(forced);
    if (during_call) during_call();
    return accept_retransmit;
  }
  void OnCodingGroupFinished(uint16_t group_id) override { groups_finished.push_back(group_id); }

  // False plays a writer that declines to resend. The manager then has to expire the source or
  // give up the whole group.
  bool accept_retransmit = true;
  std::vector<uint32_t> finished;
  std::vector<bool> asked;
  std::vector<uint16_t> groups_finished;
  // Run inside every delivery and retransmission call, as a writer that sends from there.
  std::function<void()> during_call;
};

class BlockCodingSentFrameManagerTest : public ::testing::Test {
 protected:
  // A coded frame of |group| at |index| with |k| sources and |m| repairs; sources carry the
  // sequence first + index (whole-frame pieces all carry first).
  StreamFrame Frame(uint16_t group, uint16_t index, uint16_t k, uint16_t m, bool whole = false) const {
    StreamFrame frame(1);
    MemSliceSpanWithCtx coded;
    // The manager reads group, index and sizes from these payload bytes, so even a test frame
    // needs a real header.
    BlockCodingScheme::SerializeTo(MemSliceSpanWithCtx(SpanOf("symbol")), BlockCodingFrameHeader{group, index, k, m},
                                   &coded);
    frame.set_payload(coded);
    frame.set_flags(whole ? kStreamFrameCodedFlag | kStreamFrameWholeFrameGroupFlag : kStreamFrameCodedFlag);
    // A repair symbol gets no sequence, since it stands for no data of its own. Pieces of a
    // whole-frame group share one, because together they are a single frame.
    if (index < k) frame.set_ctx(whole ? first_ : first_ + index);
    return frame;
  }
  void SendAll(uint16_t group, uint16_t k, uint16_t m, bool whole = false) {
    // Sources take indexes 0 to k - 1 and repairs k to k + m - 1, sent in that order.
    for (uint16_t i = 0; i < k + m; ++i) manager_.OnCodingFrameSent(Frame(group, i, k, m, whole), now_, false);
  }

  const uint32_t first_ = 100;
  Time now_ = Time::FromMilliseconds(1000000);
  XorFecScheme scheme_;
  SentFrameRecordingDelegate delegate_;
  // Holds pointers to the scheme and the delegate, which are declared above it and so outlive it.
  BlockCodingSentFrameManager manager_{&scheme_, &delegate_};
};

// Any five of the six symbols let the receiver rebuild the group. Four acknowledged sources are
// reported at once. The repair then makes five, so source 2 counts as delivered without an
// acknowledgement of its own and 102 comes last.
TEST_F(BlockCodingSentFrameManagerTest, GroupIsDeliveredOnceKSymbolsAreAcknowledged) {
  SendAll(0, 5, 1);
  for (uint16_t i : {0, 1, 3, 4}) manager_.OnCodingFrameAcked(Frame(0, i, 5, 1), now_);
  EXPECT_EQ(delegate_.finished, (std::vector<uint32_t>{100, 101, 103, 104}));
  manager_.OnCodingFrameAcked(Frame(0, 5, 5, 1), now_);
  EXPECT_EQ(delegate_.finished, (std::vector<uint32_t>{100, 101, 103, 104, 102}));
  EXPECT_EQ(delegate_.groups_finished, std::vector<uint16_t>{0});
  EXPECT_EQ(manager_.base_group_id(), 1);
}

TEST_F(BlockCodingSentFrameManagerTest, LostRepairSymbolIsNeverOfferedForRetransmission) {
  SendAll(0, 2, 1);
  manager_.OnCodingFrameLost(Frame(0, 2, 2, 1), now_);
  EXPECT_TRUE(delegate_.asked.empty());
  manager_.OnCodingFrameAcked(Frame(0, 0, 2, 1), now_);
  manager_.OnCodingFrameAcked(Frame(0, 1, 2, 1), now_);
  EXPECT_EQ(delegate_.groups_finished, std::vector<uint16_t>{0});
}

// An expired source counts as settled: one expired and one acknowledged leave the group of three
// open, and the second acknowledgement closes it.
TEST_F(BlockCodingSentFrameManagerTest, RefusedSourceExpiresAndTheGroupLeavesWhenAccountedFor) {
  SendAll(0, 3, 0);
  delegate_.accept_retransmit = false;
  manager_.OnCodingFrameLost(Frame(0, 1, 3, 0), now_);
  EXPECT_EQ(delegate_.asked, std::vector<bool>{false});
  manager_.OnCodingFrameAcked(Frame(0, 0, 3, 0), now_);
  EXPECT_TRUE(delegate_.groups_finished.empty());
  manager_.OnCodingFrameAcked(Frame(0, 2, 3, 0), now_);
  EXPECT_EQ(delegate_.groups_finished, std::vector<uint16_t>{0});
}

// The first lost piece is a real question to the writer, with forced false. Once it is accepted
// the other three must follow, since a frame with a missing piece and no repairs is useless.
TEST_F(BlockCodingSentFrameManagerTest, WholeFrameGroupForcesAllButTheFirstOfEveryKLostPieces) {
  SendAll(0, 4, 0, /*whole=*/true);
  for (uint16_t i = 0; i < 4; ++i) manager_.OnCodingFrameLost(Frame(0, i, 4, 0, true), now_);
  EXPECT_EQ(delegate_.asked, (std::vector<bool>{false, true, true, true}));
  // Resent pieces are acknowledged: the frame is delivered once, when the group closes.
  for (uint16_t i = 0; i < 4; ++i) manager_.OnCodingFrameSent(Frame(0, i, 4, 0, true), now_, true);
  // Four acknowledgements give one delivery, because all pieces carry sequence 100.
  for (uint16_t i = 0; i < 4; ++i) manager_.OnCodingFrameAcked(Frame(0, i, 4, 0, true), now_);
  EXPECT_EQ(delegate_.finished, std::vector<uint32_t>{100});
}

// One refusal settles the fate of the frame. The group is gone by the time the second loss
// arrives, so the delegate is not asked again.
TEST_F(BlockCodingSentFrameManagerTest, WholeFrameGroupIsGivenUpWhenAPieceCannotBeResent) {
  SendAll(0, 4, 0, /*whole=*/true);
  delegate_.accept_retransmit = false;
  manager_.OnCodingFrameLost(Frame(0, 0, 4, 0, true), now_);
  manager_.OnCodingFrameLost(Frame(0, 1, 4, 0, true), now_);
  EXPECT_EQ(delegate_.asked.size(), 1u);
  EXPECT_EQ(delegate_.groups_finished, std::vector<uint16_t>{0});
}

TEST_F(BlockCodingSentFrameManagerTest, ResentSymbolAcknowledgedAfterItsLossLeavesTheLostCount) {
  SendAll(0, 2, 1);
  manager_.OnCodingFrameLost(Frame(0, 0, 2, 1), now_);
  // The pointer is kept across the acknowledgement below. That works here because no new group is
  // sent in between, which could move the records, and one of two needed symbols leaves the group
  // open.
  BlockCodingSentFrameManager::SentGroup* group = manager_.GetSentGroup(0, false);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->lost, 1);
  manager_.OnCodingFrameAcked(Frame(0, 0, 2, 1), now_);
  // A symbol is in one state at a time: the acknowledgement moves it from the lost count to the
  // acknowledged count.
  EXPECT_EQ(group->lost, 0);
  EXPECT_EQ(group->acked, 1);
}

// The returned sequences are those whose fate is still open. Source 0 was already reported as
// delivered, and source 3 was never sent, so no sequence is known for it.
TEST_F(BlockCodingSentFrameManagerTest, InvalidGroupNamesItsSentAndLostSourcesOnly) {
  // Sources in the states acknowledged, sent, lost, unsent.
  manager_.OnCodingFrameSent(Frame(0, 0, 4, 1), now_, false);
  manager_.OnCodingFrameSent(Frame(0, 1, 4, 1), now_, false);
  manager_.OnCodingFrameSent(Frame(0, 2, 4, 1), now_, false);
  manager_.OnCodingFrameAcked(Frame(0, 0, 4, 1), now_);
  // An accepted retransmission keeps source 2 in the lost state. A refusal would expire it.
  delegate_.accept_retransmit = true;
  manager_.OnCodingFrameLost(Frame(0, 2, 4, 1), now_);
  const BlockCodingSentFrameManager::SequenceList sequences = manager_.MarkGroupAsInvalid(Frame(0, 1, 4, 1));
  EXPECT_EQ(std::vector<uint32_t>(sequences.begin(), sequences.end()), (std::vector<uint32_t>{101, 102}));
  EXPECT_EQ(delegate_.groups_finished, std::vector<uint16_t>{0});
  // The first call removed the group, so repeating it finds nothing and reports nothing.
  EXPECT_TRUE(manager_.MarkGroupAsInvalid(Frame(0, 1, 4, 1)).empty());
}

// Without the coded flag no header is parsed and no group is created. The acknowledgement reports
// the frame's own sequence, and the loss is offered without force.
TEST_F(BlockCodingSentFrameManagerTest, UncodedFramesPassStraightThrough) {
  StreamFrame plain(1);
  plain.set_payload(SpanOf("plain")[0]);
  plain.set_ctx(7);
  manager_.OnCodingFrameSent(plain, now_, false);
  manager_.OnCodingFrameAcked(plain, now_);
  manager_.OnCodingFrameLost(plain, now_);
  EXPECT_EQ(delegate_.finished, std::vector<uint32_t>{7});
  EXPECT_EQ(delegate_.asked, std::vector<bool>{false});
  EXPECT_EQ(manager_.group_count(), 0u);
}

// The first two frames announce five sources, but the repair's header says two, and index 2
// becomes the repair's place. From then on two acknowledged symbols are enough: source 0 and the
// repair, which lets 101 be reported as well. With the count left at five the group would never
// complete.
TEST_F(BlockCodingSentFrameManagerTest, RepairHeaderShrinksAGroupClosedEarly) {
  manager_.OnCodingFrameSent(Frame(0, 0, 5, 1), now_, false);
  manager_.OnCodingFrameSent(Frame(0, 1, 5, 1), now_, false);
  manager_.OnCodingFrameSent(Frame(0, 2, 2, 1), now_, false);  // the repair counts the 2 real sources
  manager_.OnCodingFrameAcked(Frame(0, 0, 5, 1), now_);
  manager_.OnCodingFrameAcked(Frame(0, 2, 2, 1), now_);
  EXPECT_EQ(delegate_.finished, (std::vector<uint32_t>{100, 101}));
  EXPECT_EQ(delegate_.groups_finished, std::vector<uint16_t>{0});
}


// A group two of whose sources never leave the writer never completes. Once the limit of newer
// groups follows it, it is given up; groups sent long after it are still followed: their
// acknowledgements report frames delivered and their losses are offered for retransmission.
TEST_F(BlockCodingSentFrameManagerTest, AGroupThatNeverCompletesIsGivenUpAndLaterGroupsStillWork) {
  for (uint16_t i = 0; i < 3; ++i) {
    manager_.OnCodingFrameSent(Frame(0, i, 5, 1), now_, false);
    manager_.OnCodingFrameAcked(Frame(0, i, 5, 1), now_);
  }
  // 49152 ids fit in 16 bits, so id 0 is not used again. They do pass 32768, beyond which an id
  // compares as older than 0 in the wrapping order.
  const uint32_t groups = 3 * 16384;
  size_t acked = 0;
  size_t lost = 0;
  for (uint32_t g = 1; g <= groups; ++g) {
    const uint16_t id = static_cast<uint16_t>(g);
    // With one source and one repair, a single acknowledgement completes a group. Odd groups lose
    // their source instead and stay open, so the manager has to cope with many unfinished groups
    // too.
    manager_.OnCodingFrameSent(Frame(id, 0, 1, 1), now_, false);
    if (g % 2 == 0) {
      manager_.OnCodingFrameAcked(Frame(id, 0, 1, 1), now_);
      ++acked;
    } else {
      manager_.OnCodingFrameLost(Frame(id, 0, 1, 1), now_);
      ++lost;
    }
    // The 3 are the sources of group 0 acknowledged before the loop. Checking in each round shows
    // the first group at which reporting stops.
    ASSERT_EQ(delegate_.finished.size(), 3 + acked) << "group " << g;
    ASSERT_EQ(delegate_.asked.size(), lost) << "group " << g;
    ASSERT_LE(manager_.group_count(), BlockCodingSentFrameManager::kMaxSentGroups);
  }
  ASSERT_FALSE(delegate_.groups_finished.empty());
  // Group 2 completes long before group 0 is given up, yet group 0 is reported first: groups leave
  // in id order from the base.
  EXPECT_EQ(delegate_.groups_finished.front(), 0);
}

// The writer may send new frames from inside a delivery or retransmission call (a reliable stream
// sends its held bytes once a frame is delivered); a new group then moves the group records. The
// group being settled is still closed, given up or expired as it should be.
TEST_F(BlockCodingSentFrameManagerTest, GroupsSentFromInsideADelegateCallLeaveTheSettledGroupIntact) {
  struct Case {
    const char* name;
    uint16_t k;
    bool whole;
    bool acknowledged;  // else lost, and the retransmission refused
  };
  const Case cases[] = {
      {"delivered", 2, false, true},
      {"whole frame given up", 2, true, false},
      {"source expired", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentFrameRecordingDelegate delegate;
    BlockCodingSentFrameManager manager(&scheme_, &delegate);
    for (uint16_t i = 0; i < c.k; ++i) manager.OnCodingFrameSent(Frame(0, i, c.k, 0, c.whole), now_, false);
    // Both stay open behind group 0, so the base must stop at exactly 1 once group 0 leaves.
    for (uint16_t group = 1; group <= 2; ++group) manager.OnCodingFrameSent(Frame(group, 0, 1, 1), now_, false);
    uint16_t next_group = 3;
    // Set after the first sends, so each later delegate call opens one new group while group 0 is
    // still being settled.
    delegate.during_call = [&] { manager.OnCodingFrameSent(Frame(next_group++, 0, 1, 1), now_, false); };
    delegate.accept_retransmit = false;
    for (uint16_t i = 0; i < c.k; ++i) {
      if (c.acknowledged) {
        manager.OnCodingFrameAcked(Frame(0, i, c.k, 0, c.whole), now_);
      } else {
        manager.OnCodingFrameLost(Frame(0, i, c.k, 0, c.whole), now_);
      }
    }
    EXPECT_EQ(delegate.groups_finished, std::vector<uint16_t>{0});
    EXPECT_EQ(manager.base_group_id(), 1);
    // Group 0 is gone and all others remain. The delivered case makes two calls, which add groups
    // 3 and 4, so next_group is 5 and four groups are left. The other two cases ask once, add
    // group 3 and leave three.
    EXPECT_EQ(manager.group_count(), static_cast<size_t>(next_group - 1));
    if (c.acknowledged) {
      EXPECT_EQ(delegate.finished, (std::vector<uint32_t>{100, 101}));
    }
  }
}

}  // namespace
}  // namespace quaro::kvt::test
