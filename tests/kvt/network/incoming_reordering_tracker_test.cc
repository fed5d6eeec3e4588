/*
 * Feeds numbered packets to an IncomingReorderingTracker on a virtual clock and checks which state
 * changes reach its delegate, and when. The tracker, the fake packet stream and the alarm share
 * one event loop, so advancing that loop both spaces the packets and brings an armed alarm to its
 * deadline. Packets in order lead to kInOrder; a skipped number arms the alarm, and a gap still
 * open when it fires leads back to kGapsSeen.
 */
#include "kvt/network/incoming_reordering_tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/fake_incoming_packet_stream.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;
using State = IncomingReorderingTracker::ReorderState;

class ReorderingRecordingDelegate : public IncomingReorderingTracker::Delegate {
 public:
  void OnIncomingReorderStateChanged(Time now, State state) override { changes.emplace_back(now, state); }
  std::vector<std::pair<Time, State>> changes;
};

class IncomingReorderingTrackerTest : public testing::Test {
 protected:
  IncomingReorderingTrackerTest() { tracker_.Enable(true); }

  void Receive(uint32_t number) {
    // The stream gets the packet before the tracker hears of it, since the tracker was given the
    // stream and may consult it.
    incoming_.Receive(PacketNumber(number), loop_.Now());
    tracker_.OnPacketReceived(PacketNumber(number), loop_.Now());
  }
  // Receives |first| to |last| in order, |spacing| apart.
  void ReceiveRun(uint32_t first, uint32_t last, Delta spacing) {
    for (uint32_t number = first; number <= last; ++number) {
      if (number != first) loop_.AdvanceBy(spacing);
      Receive(number);
    }
  }

  VirtualEventLoop loop_;
  std::unique_ptr<FakeAlarm> alarm_ = loop_.CreateAlarm();
  FakeIncomingPacketStream incoming_;
  ReorderingRecordingDelegate delegate_;
  // Declared last because it is handed pointers to the members above: it is built after them and
  // destroyed before them.
  IncomingReorderingTracker tracker_{&delegate_, &incoming_, alarm_.get(), loop_.clock()};
};

TEST_F(IncomingReorderingTrackerTest, DestroyedTrackerLeavesItsAlarmDisarmed) {
  std::unique_ptr<FakeAlarm> alarm = loop_.CreateAlarm();
  auto tracker = std::make_unique<IncomingReorderingTracker>(&delegate_, &incoming_, alarm.get(), loop_.clock());
  tracker->Enable(true);
  incoming_.Receive(PacketNumber(1), loop_.Now());
  tracker->OnPacketReceived(PacketNumber(1), loop_.Now());
  incoming_.Receive(PacketNumber(3), loop_.Now());
  tracker->OnPacketReceived(PacketNumber(3), loop_.Now());
  ASSERT_TRUE(alarm->IsSet());
  tracker.reset();
  EXPECT_FALSE(alarm->IsSet());
  // Well past the 20 ms a gap may stay open, so an alarm left armed would fire after its tracker
  // is gone.
  loop_.AdvanceBy(Ms(50));
  EXPECT_TRUE(delegate_.changes.empty());
}

TEST_F(IncomingReorderingTrackerTest, ElevenInOrderPacketsOverMoreThanASecondReportInOrderOnce) {
  // Ten packets span 9 x 120 = 1080 ms: long enough, but one short of the eleven needed.
  ReceiveRun(1, 10, Ms(120));
  EXPECT_TRUE(delegate_.changes.empty());
  EXPECT_EQ(tracker_.state(), IncomingReorderingTracker::kGapsSeen);
  loop_.AdvanceBy(Ms(120));
  Receive(11);
  ASSERT_EQ(delegate_.changes.size(), 1u);
  EXPECT_EQ(delegate_.changes[0], std::make_pair(loop_.Now(), IncomingReorderingTracker::kInOrder));
  EXPECT_EQ(tracker_.state(), IncomingReorderingTracker::kInOrder);
  loop_.AdvanceBy(Ms(120));
  Receive(12);
  EXPECT_EQ(delegate_.changes.size(), 1u);
}

TEST_F(IncomingReorderingTrackerTest, ElevenPacketsWithinASecondAreNotYetSteady) {
  // Eleven packets span 10 x 50 = 500 ms, so the count is met but not the time.
  ReceiveRun(1, 11, Ms(50));
  EXPECT_TRUE(delegate_.changes.empty());
}

TEST_F(IncomingReorderingTrackerTest, GapFilledWithin20MsReportsNothing) {
  ReceiveRun(1, 11, Ms(120));
  ASSERT_EQ(delegate_.changes.size(), 1u);
  Receive(13);
  EXPECT_TRUE(alarm_->IsSet());
  loop_.AdvanceBy(Ms(15));
  Receive(12);
  EXPECT_FALSE(alarm_->IsSet());
  loop_.AdvanceBy(Ms(100));
  EXPECT_EQ(delegate_.changes.size(), 1u);
}

TEST_F(IncomingReorderingTrackerTest, GapOpenFor20MsAfterASteadyPeriodReportsGapsAndRestartsFromTheLargest) {
  ReceiveRun(1, 11, Ms(120));
  Receive(13);
  // The gap is reported at exactly 20 ms; changes[0] is the kInOrder report from the opening run.
  loop_.AdvanceBy(Ms(20));
  ASSERT_EQ(delegate_.changes.size(), 2u);
  EXPECT_EQ(delegate_.changes[1], std::make_pair(loop_.Now(), IncomingReorderingTracker::kGapsSeen));
  EXPECT_EQ(tracker_.state(), IncomingReorderingTracker::kGapsSeen);
  // Counting restarts from 13, so 14 on is in order again and the late 12 is a gap.
  ReceiveRun(14, 24, Ms(120));
  ASSERT_EQ(delegate_.changes.size(), 3u);
  EXPECT_EQ(delegate_.changes[2].second, IncomingReorderingTracker::kInOrder);
}

TEST_F(IncomingReorderingTrackerTest, GapWhileCountingRestartsTheCountSilently) {
  ReceiveRun(1, 10, Ms(120));
  Receive(12);
  loop_.AdvanceBy(Ms(20));
  EXPECT_TRUE(delegate_.changes.empty());
  // The ten earlier packets no longer count: eleven new ones over more than a second are needed.
  ReceiveRun(13, 22, Ms(120));
  // 13 to 22 are ten packets. The 12 that opened the gap is not counted either, or this would
  // already be eleven over more than a second.
  EXPECT_TRUE(delegate_.changes.empty());
  loop_.AdvanceBy(Ms(120));
  Receive(23);
  EXPECT_EQ(delegate_.changes.size(), 1u);
}

TEST_F(IncomingReorderingTrackerTest, DisabledTrackerIgnoresPacketsAndDisarms) {
  Receive(1);
  Receive(3);
  ASSERT_TRUE(alarm_->IsSet());
  tracker_.Enable(false);
  EXPECT_FALSE(alarm_->IsSet());
  // With 4 missing and then 26 packets in order over 3 s, an enabled tracker would arm its alarm
  // and report kInOrder.
  ReceiveRun(5, 30, Ms(120));
  EXPECT_FALSE(alarm_->IsSet());
  EXPECT_TRUE(delegate_.changes.empty());
}

}  // namespace
}  // namespace quaro::kvt::test
