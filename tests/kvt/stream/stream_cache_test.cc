/*
 * Drives a sender's frame cache through the life of a frame: added and queued, popped, marked as
 * sent, then acknowledged, lost or expired. Frames are named by sequence, and their bytes stay
 * counted until they leave from the front. A virtual event loop supplies the time, so an age limit
 * can be checked to the microsecond. The visitor handed to the cache at construction records the
 * changes in queued bytes that the cache reports. Retry limit, expiration, buffer limit and
 * watermark are set per test before the first frame goes in.
 */
#include "kvt/stream/stream_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// Fills the payload with the low eight bits of the sequence, so frame 20000 (0x4E20) carries bytes
// of 0x20. The default of 100 bytes makes the byte totals below easy to read: three frames are
// 300.
CachedFrame Frame(uint32_t sequence, uint16_t length = 100) {
  CachedFrame frame;
  frame.sequence = sequence;
  frame.data_length = length;
  std::vector<uint8_t> bytes(length, static_cast<uint8_t>(sequence));
  frame.payload = MemSliceSpanWithCtx(memory::MemSliceSpan(bytes.data(), bytes.size()));
  return frame;
}

class RecordingCacheVisitor : public StreamCacheVisitor {
 public:
  void OnQueueingBytesUpdated(int64_t delta) override { deltas.push_back(delta); }
  std::vector<int64_t> deltas;
};

class StreamCacheTest : public ::testing::Test {
 protected:
  Time Now() const { return loop_.Now(); }
  // Adds |sequence| queued for writing, writes it (first send) and returns its entry.
  CachedFrame* AddAndSend(uint32_t sequence, uint16_t length = 100) {
    // The pop two lines below has to yield this very entry, so the helper fits only a cache whose
    // sending queue is empty. With another frame waiting, the pop would return that one and the
    // check would fail.
    CachedFrame* entry = cache_.AddFrame(Now(), Frame(sequence, length), true);
    if (entry == nullptr) return nullptr;
    EXPECT_EQ(cache_.PopFirstSendingFrame(), entry);
    EXPECT_TRUE(cache_.MarkAsFirstSentInFrame(entry));
    return entry;
  }

  // The loop and the visitor are declared ahead of the cache because the cache's initializer takes
  // the clock and the visitor's address. Members are destroyed in reverse, so both also outlive
  // it.
  VirtualEventLoop loop_;
  RecordingCacheVisitor visitor_;
  StreamCache cache_{loop_.clock(), 0xFFFF, &visitor_, SendingQueueType::kOrderFirst};
};

TEST_F(StreamCacheTest, AcknowledgedOutOfOrderEntryKeepsItsPlaceUntilOlderOnesLeave) {
  for (uint32_t s = 0; s < 3; ++s) ASSERT_NE(AddAndSend(s), nullptr);
  EXPECT_TRUE(cache_.MarkAsAcked(1, Now()));
  // A repeated acknowledgement returns false, which lets a caller count each frame once.
  EXPECT_FALSE(cache_.MarkAsAcked(1, Now()));
  EXPECT_EQ(cache_.size(), 3u);
  EXPECT_EQ(cache_.buffered_bytes(), 300u);

  // With 0 gone, the already acknowledged 1 is at the front and leaves in the same call: size
  // drops from 3 to 1 and the bytes from 300 to 100.
  EXPECT_TRUE(cache_.MarkAsAcked(0, Now()));
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.first_sequence(), 2u);
  EXPECT_EQ(cache_.buffered_bytes(), 100u);
}

TEST_F(StreamCacheTest, BufferLimitRefusesUntilTheOldestEntryLeavesTheFront) {
  // Two frames of 1400 make 2800 and fit; a third would make 4200, above 3000.
  cache_.SetMaxBufferSize(3000);
  ASSERT_NE(AddAndSend(0, 1400), nullptr);
  ASSERT_NE(AddAndSend(1, 1400), nullptr);
  EXPECT_EQ(cache_.AddFrame(Now(), Frame(2, 1400), true), nullptr);
  // Acknowledging the newer entry does not free anything: it does not leave the front.
  ASSERT_TRUE(cache_.MarkAsAcked(1, Now()));
  EXPECT_EQ(cache_.AddFrame(Now(), Frame(2, 1400), true), nullptr);
  // Both entries leave here, 0 by this call and 1 because it was acknowledged before, so the full
  // 2800 bytes are released and frame 2 fits.
  ASSERT_TRUE(cache_.MarkAsAcked(0, Now()));
  EXPECT_NE(cache_.AddFrame(Now(), Frame(2, 1400), true), nullptr);
}

TEST_F(StreamCacheTest, UnreliableFrameExpiresAtTheNextAdditionAfterSixSeconds) {
  cache_.set_max_retry_times(5);
  ASSERT_NE(AddAndSend(0), nullptr);
  loop_.AdvanceBy(Delta::FromSeconds(6));
  ASSERT_NE(AddAndSend(1), nullptr);
  EXPECT_NE(cache_.GetFrame(0), nullptr);  // exactly 6 s old: still kept
  // One microsecond past six seconds is enough, but the frame goes only when the next addition
  // looks at ages. Frame 1 is then one microsecond old and stays, so frames 1 and 2 leave 200
  // bytes.
  loop_.AdvanceBy(Delta::FromMicroseconds(1));
  ASSERT_NE(AddAndSend(2), nullptr);
  EXPECT_EQ(cache_.GetFrame(0), nullptr);
  EXPECT_EQ(cache_.first_sequence(), 1u);
  EXPECT_EQ(cache_.buffered_bytes(), 200u);
}

TEST_F(StreamCacheTest, LostFrameIsQueuedAheadOfNewFramesUntilRetriesAreUsedUp) {
  cache_.set_max_retry_times(1);
  ASSERT_NE(AddAndSend(0), nullptr);
  ASSERT_NE(cache_.AddFrame(Now(), Frame(1), true), nullptr);
  // Asking whether the frame may be resent does not use up the retry, as the loss marked next is
  // still accepted.
  EXPECT_TRUE(cache_.CheckLost(0));
  EXPECT_TRUE(cache_.MarkAsLost(0, Now(), true));
  EXPECT_FALSE(cache_.MarkAsLost(0, Now(), true));  // already queued
  CachedFrame* head = cache_.GetFirstSendingFrame();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->sequence, 0u);
  EXPECT_EQ(head->retransmissions, 1);
  // The frame must leave the queue before it can be lost again; while it waits there, a further
  // loss is refused as a duplicate.
  cache_.PopFirstSendingFrame();
  EXPECT_FALSE(cache_.MarkAsFirstSentInFrame(head));

  // The one retry is used up: a second loss gives the frame up and it leaves the front.
  EXPECT_FALSE(cache_.CheckLost(0));
  // False has a second meaning here: above it meant that the frame was already queued, now it
  // means that the frame was given up and dropped.
  EXPECT_FALSE(cache_.MarkAsLost(0, Now(), true));
  EXPECT_EQ(cache_.GetFrame(0), nullptr);
  EXPECT_EQ(cache_.GetFirstSendingFrame()->sequence, 1u);
}

TEST_F(StreamCacheTest, FrameLostMoreThan255TimesStaysARetransmissionAheadOfNewFrames) {
  ASSERT_NE(AddAndSend(0), nullptr);
  ASSERT_NE(cache_.AddFrame(Now(), Frame(1), true), nullptr);
  // 300 rounds go past what eight bits can count. A count that wrapped would read 0 at loss 256,
  // and the frame would then pass for a new one and lose its place ahead of frame 1.
  for (int loss = 1; loss <= 300; ++loss) {
    ASSERT_TRUE(cache_.MarkAsLost(0, Now(), true)) << loss;
    CachedFrame* head = cache_.GetFirstSendingFrame();
    ASSERT_NE(head, nullptr) << loss;
    ASSERT_EQ(head->sequence, 0u) << loss;
    ASSERT_NE(head->retransmissions, 0) << loss;
    cache_.PopFirstSendingFrame();
    EXPECT_FALSE(cache_.MarkAsFirstSentInFrame(head)) << loss;
  }
}

TEST_F(StreamCacheTest, SendingQueueSkipsFramesAcknowledgedWhileQueued) {
  ASSERT_NE(AddAndSend(0), nullptr);
  ASSERT_TRUE(cache_.MarkAsLost(0, Now(), true));
  ASSERT_NE(cache_.AddFrame(Now(), Frame(1), true), nullptr);
  ASSERT_TRUE(cache_.MarkAsAcked(0, Now()));
  // Starts at the acknowledged sequence, so a call that returned true without writing its result
  // would fail the next check.
  uint32_t sequence = 0;
  ASSERT_TRUE(cache_.GetFirstSendingFrameIndex(&sequence));
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(cache_.queueing_bytes(), 100u);
}

TEST_F(StreamCacheTest, PoppingAnEmptyQueueGivesOneSharedPlaceholderThatHoldsNothing) {
  // An empty queue is recognised by holds_data(), not by a null pointer.
  CachedFrame* placeholder = cache_.PopFirstSendingFrame();
  ASSERT_NE(placeholder, nullptr);
  EXPECT_FALSE(placeholder->holds_data());
  ASSERT_NE(AddAndSend(0), nullptr);
  EXPECT_EQ(cache_.PopFirstSendingFrame(), placeholder);
}

TEST_F(StreamCacheTest, ReliableCacheRefusesFramesOutsideItsWindowForGood) {
  // No retry limit is set either, so the cache may not give up frame 0. Ten seconds and 200
  // refusals both exceed what makes an unreliable cache start over, two seconds or 128 refusals.
  cache_.set_expiration(Delta::Infinite());
  ASSERT_NE(AddAndSend(0), nullptr);
  loop_.AdvanceBy(Delta::FromSeconds(10));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(cache_.AddFrame(Now(), Frame(20000), true), nullptr);
  EXPECT_NE(cache_.GetFrame(0), nullptr);
}

TEST_F(StreamCacheTest, UnreliableCacheStartsOverAfter128RefusalsInARow) {
  cache_.set_max_retry_times(5);
  ASSERT_NE(AddAndSend(0), nullptr);
  // These 128 calls are still refused; the one after them is accepted and discards everything held
  // before.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(cache_.AddFrame(Now(), Frame(20000), true), nullptr);
  CachedFrame* entry = cache_.AddFrame(Now(), Frame(20000), true);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(cache_.first_sequence(), 20000u);
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.GetFrame(0), nullptr);
}

TEST_F(StreamCacheTest, UnreliableCacheStartsOverWhenNothingWasAcceptedForTwoSeconds) {
  cache_.set_max_retry_times(5);
  cache_.set_expiration(Delta::Infinite());
  ASSERT_NE(AddAndSend(0), nullptr);
  EXPECT_EQ(cache_.AddFrame(Now(), Frame(20000), true), nullptr);
  // One refusal is far from 128, so only the time since frame 0 was accepted, 2001 ms, can cause
  // the restart.
  loop_.AdvanceBy(Delta::FromMilliseconds(2001));
  EXPECT_NE(cache_.AddFrame(Now(), Frame(20000), true), nullptr);
}

TEST_F(StreamCacheTest, FrameAheadOfTheNewestLeavesPlaceholdersThatAreFilledOnce) {
  cache_.set_max_retry_times(5);
  ASSERT_NE(AddAndSend(0), nullptr);
  // Jumping from 0 to 3 creates entries for 1 and 2 that hold no data. They count in size() but
  // not in the bytes: after 1 is filled, frames 0, 1 and 3 make 300.
  ASSERT_NE(cache_.AddFrame(Now(), Frame(3), false), nullptr);
  EXPECT_EQ(cache_.size(), 4u);
  EXPECT_FALSE(cache_.GetFrame(1)->holds_data());
  EXPECT_NE(cache_.AddFrame(Now(), Frame(1), false), nullptr);
  EXPECT_EQ(cache_.AddFrame(Now(), Frame(1), false), nullptr);
  EXPECT_EQ(cache_.buffered_bytes(), 300u);
}

TEST_F(StreamCacheTest, PaddingLendsEachUnacknowledgedSentFrameOnce) {
  ASSERT_NE(AddAndSend(0, 500), nullptr);
  ASSERT_NE(AddAndSend(1, 100), nullptr);
  ASSERT_NE(cache_.AddFrame(Now(), Frame(2, 100), true), nullptr);  // never sent
  EXPECT_EQ(cache_.GetPaddingFrame(Now(), 200)->sequence, 1u);      // frame 0 is too large
  EXPECT_EQ(cache_.GetPaddingFrame(Now(), 200), nullptr);
  EXPECT_EQ(cache_.GetPaddingFrame(Now(), 1000)->sequence, 0u);
  // Frame 2 would fit into 1000 bytes, but it was never sent and so is not lent.
  EXPECT_EQ(cache_.GetPaddingFrame(Now(), 1000), nullptr);
}

TEST_F(StreamCacheTest, SendOnceFrameIsNeverResent) {
  CachedFrame frame = Frame(0);
  frame.flags = CachedFrame::kSendOnce;
  ASSERT_NE(cache_.AddFrame(Now(), std::move(frame), true), nullptr);
  cache_.MarkAsFirstSentInFrame(cache_.PopFirstSendingFrame());
  EXPECT_FALSE(cache_.CheckLost(0));
  // The refused loss also removes the frame, which leaves the cache empty.
  EXPECT_FALSE(cache_.MarkAsLost(0, Now(), true));
  EXPECT_TRUE(cache_.empty());
}

TEST_F(StreamCacheTest, ReportsQueueingBytesBeyondTheWatermarkOrAfter200Ms) {
  cache_.set_queueing_bytes_watermark(150);
  ASSERT_NE(cache_.AddFrame(Now(), Frame(0), true), nullptr);
  EXPECT_TRUE(visitor_.deltas.empty());
  // The first 100 bytes stay below the watermark of 150; the second frame brings the queue to 200,
  // and the report carries the whole change since the start.
  ASSERT_NE(cache_.AddFrame(Now(), Frame(1), true), nullptr);
  ASSERT_EQ(visitor_.deltas.size(), 1u);
  EXPECT_EQ(visitor_.deltas[0], 200);
  loop_.AdvanceBy(Delta::FromMilliseconds(201));
  // The queue falls to 100, below the watermark, so this report is due to the time passed. It
  // carries the change since the last report, not the total.
  cache_.PopFirstSendingFrame();
  ASSERT_EQ(visitor_.deltas.size(), 2u);
  EXPECT_EQ(visitor_.deltas[1], -100);
}

TEST_F(StreamCacheTest, FrameCloseToExpiryFailsTheLookAhead) {
  cache_.set_expiration(Delta::FromMilliseconds(1000));
  ASSERT_NE(cache_.AddFrame(Now(), Frame(0), true), nullptr);
  loop_.AdvanceBy(Delta::FromMilliseconds(700));
  // At an age of 700 ms the frame has 300 ms left: a look-ahead of 300 still passes, 301 does not.
  EXPECT_TRUE(cache_.CheckFrameExistAndNotExpired(0, Now(), Delta::FromMilliseconds(300)));
  EXPECT_FALSE(cache_.CheckFrameExistAndNotExpired(0, Now(), Delta::FromMilliseconds(301)));
  // The look-ahead never exceeds half the expiration.
  ASSERT_NE(cache_.AddFrame(Now(), Frame(1), true), nullptr);
  // Sixty seconds is cut to 500 ms, and a frame just added has 1000 ms left.
  EXPECT_TRUE(cache_.CheckFrameExistAndNotExpired(1, Now(), Delta::FromSeconds(60)));
  EXPECT_FALSE(cache_.CheckFrameExistAndNotExpired(7, Now(), Delta::Zero()));
}

}  // namespace
}  // namespace quaro::kvt::test
