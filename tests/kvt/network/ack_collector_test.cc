#include "kvt/network/ack_collector.h"

#include <gtest/gtest.h>

#include "kvt/network/incoming_packet_stream.h"

#include <memory>
#include <vector>

#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/fake_incoming_packet_stream.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/protocol/frame_test_util.h"

namespace quaro::kvt::test {

class AckCollectorPeer {
 public:
  static PacketNumber next_ack_boundary(const AckCollector& collector) { return collector.next_ack_boundary_; }
  static PacketNumber peer_largest_acked(const AckCollector& collector) { return collector.peer_largest_acked_; }
  // The receive-time records held and the number the storage has room for.
  static size_t receive_time_records(const AckCollector& collector) { return collector.receive_times_.size(); }
  static size_t receive_time_room(const AckCollector& collector) { return collector.receive_times_.capacity(); }
};

namespace {

using time::Time;
using Delta = time::Time::Delta;

PacketNumberQueue Set(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  PacketNumberQueue queue;
  for (auto [lower, higher] : ranges) queue.AddRange(P(lower), P(higher));
  return queue;
}

class AckCollectorRecordingDelegate : public AckCollector::Delegate {
 public:
  void OnComposedAckFrame(Time now, AckCollector::SerializedBytes frame) override {
    times.push_back(now);
    AckFrame parsed;
    EXPECT_TRUE(parsed.SerializeFrom(SliceOf(Bytes(frame.begin(), frame.end()))));
    frames.push_back(std::move(parsed));
  }
  std::vector<Time> times;
  std::vector<AckFrame> frames;
};

class AckCollectorTest : public testing::Test {
 protected:
  void Make(bool ack_ack, Delta ack_delay) {
    collector_ =
        std::make_unique<AckCollector>(alarm_.get(), loop_.clock(), &delegate_, &incoming_, ack_ack, ack_delay);
  }

  // The path's handling of one received data packet: recorded, then passed in under the
  // instant-ACK guard.
  void Receive(uint32_t number, HasRetransmittableData retransmittable = kHasRetransmittableData,
               PacketNumber peer_largest_acked = PacketNumber()) {
    incoming_.Receive(P(number), loop_.Now());
    AckCollector::PendingInstantAckFrame guard(collector_.get(), loop_.Now());
    collector_->OnDataPacketRecevied(loop_.Now(), P(number), peer_largest_acked, retransmittable);
  }

  VirtualEventLoop loop_;
  std::unique_ptr<FakeAlarm> alarm_ = loop_.CreateAlarm();
  FakeIncomingPacketStream incoming_;
  AckCollectorRecordingDelegate delegate_;
  std::unique_ptr<AckCollector> collector_;
};

TEST_F(AckCollectorTest, AckOnlyPacketsAreNeverAcknowledgedButStillMoveTheBoundaryAndPeerLargest) {
  Make(/*ack_ack=*/true, Delta::Zero());
  Receive(10, kNoRetransmittableData, P(4));
  Receive(9, kNoRetransmittableData, P(5));
  EXPECT_TRUE(delegate_.frames.empty());
  EXPECT_FALSE(alarm_->IsSet());
  EXPECT_FALSE(collector_->HasPendingAcks());
  EXPECT_EQ(AckCollectorPeer::next_ack_boundary(*collector_), P(9));
  EXPECT_EQ(AckCollectorPeer::peer_largest_acked(*collector_), P(5));
}

// A keep-alive ping asks for an acknowledgement: a packet holding only a ping is acknowledged as
// one with retransmittable frames is, so that both ends of a quiet path hear from each other.
TEST_F(AckCollectorTest, APacketHoldingOnlyAPingIsAcknowledged) {
  Make(/*ack_ack=*/false, Delta::Zero());
  DataPacket ping(P(7), 1000, nullptr);
  ASSERT_TRUE(ping.AddFrame(PingFrame()));
  ASSERT_FALSE(ping.IsRetransmittable());
  incoming_.Receive(P(7), loop_.Now());
  {
    AckCollector::PendingInstantAckFrame guard(collector_.get(), loop_.Now());
    collector_->OnDataPacketRecevied(loop_.Now(), ping);
  }
  ASSERT_EQ(delegate_.frames.size(), 1u);
  EXPECT_EQ(delegate_.frames[0].packets(), Set({{7, 8}}));
}

TEST_F(AckCollectorTest, PeerLargestAckedNotOlderThanItsPacketIsForgotten) {
  Make(/*ack_ack=*/true, Delta::Zero());
  Receive(10, kHasRetransmittableData, P(4));
  ASSERT_EQ(AckCollectorPeer::peer_largest_acked(*collector_), P(4));
  // Before any acknowledgement a packet carries its own number.
  Receive(11, kHasRetransmittableData, P(11));
  EXPECT_FALSE(AckCollectorPeer::peer_largest_acked(*collector_).IsInitialized());
}

// A peer's packet numbered half the space away from the first one is judged not acceptable by the
// packet window, so only the first is recorded and acknowledged.
TEST(AckCollectorWithPacketWindowTest, ANumberHalfTheSpaceAwayIsNeverRecorded) {
  VirtualEventLoop loop;
  std::unique_ptr<FakeAlarm> alarm = loop.CreateAlarm();
  AckCollectorRecordingDelegate delegate;
  IncomingPacketStream incoming(P(0));
  AckCollector collector(alarm.get(), loop.clock(), &delegate, &incoming, /*ack_ack=*/false, Delta::Zero());
  ASSERT_TRUE(collector.record_receive_times());
  std::vector<IncomingPacketStream::Validity> verdicts;
  for (uint32_t number : {0u, 0x800000u}) {
    verdicts.push_back(incoming.IsValidPktNoToBeReceived(P(number)));
    if (verdicts.back() != IncomingPacketStream::kNew) continue;
    incoming.OnPacketReceived(P(number), loop.Now());
    AckCollector::PendingInstantAckFrame guard(&collector, loop.Now());
    collector.OnDataPacketRecevied(loop.Now(), P(number), PacketNumber(), kHasRetransmittableData);
  }
  EXPECT_EQ(verdicts, (std::vector<IncomingPacketStream::Validity>{IncomingPacketStream::kNew,
                                                                  IncomingPacketStream::kInsane}));
  ASSERT_EQ(delegate.frames.size(), 1u);
  EXPECT_EQ(delegate.frames[0].packets(), Set({{0, 1}}));
}

// A peer numbering its packets 999,999 apart, each new to the packet window, costs one receive-time
// record per packet rather than one per number it skipped; each packet fills a frame of its own,
// which goes out with the next packet, and every packet is acknowledged with its receive time.
TEST(AckCollectorWithPacketWindowTest, PacketsNumberedFarApartHoldOneReceiveTimeEach) {
  constexpr uint32_t kStep = 999999;
  constexpr uint32_t kPackets = 8;
  VirtualEventLoop loop;
  std::unique_ptr<FakeAlarm> alarm = loop.CreateAlarm();
  AckCollectorRecordingDelegate delegate;
  IncomingPacketStream incoming(P(0));
  AckCollector collector(alarm.get(), loop.clock(), &delegate, &incoming, /*ack_ack=*/false, Ms(10));
  ASSERT_TRUE(collector.record_receive_times());
  for (uint32_t i = 0; i < kPackets; ++i) {
    const PacketNumber number = P(i * kStep);
    ASSERT_EQ(incoming.IsValidPktNoToBeReceived(number), IncomingPacketStream::kNew) << number;
    incoming.OnPacketReceived(number, loop.Now());
    {
      AckCollector::PendingInstantAckFrame guard(&collector, loop.Now());
      collector.OnDataPacketRecevied(loop.Now(), number, PacketNumber(), kHasRetransmittableData);
    }
    EXPECT_EQ(delegate.frames.size(), i) << i;
    EXPECT_EQ(AckCollectorPeer::receive_time_records(collector), 1u) << i;
    loop.AdvanceBy(Ms(1));
  }
  // Room for a handful of records, not for the millions of numbers in between.
  EXPECT_LE(AckCollectorPeer::receive_time_room(collector), 2 * kPackets);

  loop.AdvanceBy(Ms(10));
  ASSERT_EQ(delegate.frames.size(), kPackets);
  for (uint32_t i = 0; i < kPackets; ++i) {
    EXPECT_EQ(delegate.frames[i].packets(), Set({{i * kStep, i * kStep + 1}})) << i;
    EXPECT_EQ(delegate.frames[i].largest_receive_time(), Ms(i)) << i;
  }
  EXPECT_EQ(AckCollectorPeer::receive_time_records(collector), 0u);
}

// With ack-ack on, a peer that never shows our ACKs arrived and spreads its numbers so far apart
// that each cluster needs a frame of its own gets every number acknowledged, yet a flush no longer
// re-sends a frame for every cluster it ever sent.
TEST(AckCollectorWithPacketWindowTest, NumbersSpreadBeyondOneFrameAreNotReportedAgainAndAgain) {
  constexpr uint32_t kClusters = 120;
  constexpr uint32_t kGap = 66000;  // more than 255 filler pairs of 255: one frame per cluster
  constexpr uint32_t kLaterDatagrams = 100;
  VirtualEventLoop loop;
  std::unique_ptr<FakeAlarm> alarm = loop.CreateAlarm();
  AckCollectorRecordingDelegate delegate;
  IncomingPacketStream incoming(P(0));
  AckCollector collector(alarm.get(), loop.clock(), &delegate, &incoming, /*ack_ack=*/true, Ms(10));
  std::vector<uint32_t> next(kClusters);
  for (uint32_t c = 0; c < kClusters; ++c) next[c] = c * kGap;
  PacketNumberQueue accepted;
  size_t later = 0;
  for (uint32_t round = 0; round < kClusters + kLaterDatagrams; ++round) {
    const uint32_t c = round < kClusters ? round : kClusters - 1 - round % 7;
    const PacketNumber number = P(next[c]++);
    if (incoming.IsValidPktNoToBeReceived(number) != IncomingPacketStream::kNew) continue;
    incoming.OnPacketReceived(number, loop.Now());
    {
      AckCollector::PendingInstantAckFrame guard(&collector, loop.Now());
      // Before it sees any ACK, a packet carries its own number as the largest acknowledged.
      collector.OnDataPacketRecevied(loop.Now(), number, number, kHasRetransmittableData);
    }
    accepted.Add(number);
    if (round >= kClusters) {
      ++later;
      loop.AdvanceBy(Ms(10));
    }
  }
  loop.AdvanceBy(Ms(11));
  PacketNumberQueue acknowledged;
  for (const AckFrame& frame : delegate.frames) {
    for (auto it = frame.packets().begin(); it != frame.packets().end(); ++it) {
      for (PacketNumber number = it->min(); number < it->max(); ++number) acknowledged.Add(number);
    }
  }
  EXPECT_EQ(acknowledged, accepted);
  ASSERT_GT(later, 50u);
  // A few frames for each datagram (a flush each here), not one for every cluster.
  EXPECT_LE(delegate.frames.size(), 3 * accepted.NumPacketsSlow());
}

TEST_F(AckCollectorTest, ZeroDelayAcknowledgesEachPacketWhenItsProcessingEnds) {
  Make(/*ack_ack=*/false, Delta::Zero());
  incoming_.Receive(P(1), loop_.Now());
  {
    AckCollector::PendingInstantAckFrame guard(collector_.get(), loop_.Now());
    collector_->OnDataPacketRecevied(loop_.Now(), P(1), PacketNumber(), kHasRetransmittableData);
    EXPECT_TRUE(delegate_.frames.empty());
  }
  ASSERT_EQ(delegate_.frames.size(), 1u);
  EXPECT_EQ(delegate_.frames[0].packets(), Set({{1, 2}}));
  EXPECT_EQ(delegate_.frames[0].ack_delay(), Delta::Zero());
  Receive(2);
  ASSERT_EQ(delegate_.frames.size(), 2u);
  // Without ack-ack a number is reported once.
  EXPECT_EQ(delegate_.frames[1].packets(), Set({{2, 3}}));
  EXPECT_FALSE(collector_->HasPendingAcks());
}

TEST_F(AckCollectorTest, DelayedAckFlushesEverythingWhenTheAlarmFires) {
  Make(/*ack_ack=*/false, Ms(20));
  const Time start = loop_.Now();
  Receive(1);
  ASSERT_TRUE(alarm_->IsSet());
  EXPECT_EQ(alarm_->deadline(), start + Ms(20));
  loop_.AdvanceBy(Ms(5));
  Receive(2);
  loop_.AdvanceBy(Ms(5));
  Receive(4);
  EXPECT_EQ(alarm_->deadline(), start + Ms(20));
  EXPECT_TRUE(delegate_.frames.empty());
  loop_.AdvanceBy(Ms(10));
  ASSERT_EQ(delegate_.frames.size(), 1u);
  EXPECT_EQ(delegate_.times[0], start + Ms(20));
  const AckFrame& frame = delegate_.frames[0];
  EXPECT_EQ(frame.packets(), Set({{1, 3}, {4, 5}}));
  EXPECT_EQ(frame.ack_delay(), Ms(10));
  // Receive times count from the collector's creation: 0, 5 and 10 ms.
  EXPECT_EQ(*frame.receive_times().GetEntry(P(4)), Ms(10));
  EXPECT_EQ(*frame.receive_times().GetEntry(P(2)), Ms(5));
  EXPECT_EQ(*frame.receive_times().GetEntry(P(1)), Delta::Zero());
  EXPECT_FALSE(alarm_->IsSet());
}

TEST_F(AckCollectorTest, ReceiveTimeOf127MsOrMoreGivesNoAckDelay) {
  Make(/*ack_ack=*/false, Ms(127));
  Receive(1);
  loop_.AdvanceBy(Ms(127));
  ASSERT_EQ(delegate_.frames.size(), 1u);
  EXPECT_EQ(delegate_.frames[0].ack_delay(), Delta::FromMicroseconds(-1));
}

TEST_F(AckCollectorTest, AckAckReportsANumberUntilThePeerProvesItGotTheAck) {
  Make(/*ack_ack=*/true, Delta::Zero());
  Receive(1);
  Receive(2);
  Receive(3, kHasRetransmittableData, P(1));
  ASSERT_EQ(delegate_.frames.size(), 3u);
  EXPECT_EQ(delegate_.frames[0].packets(), Set({{1, 2}}));
  EXPECT_EQ(delegate_.frames[1].packets(), Set({{1, 3}}));
  EXPECT_EQ(delegate_.frames[2].packets(), Set({{2, 4}}));
  // A packet received after the last frame is never dropped, whatever the peer says.
  Receive(4, kHasRetransmittableData, P(3));
  EXPECT_EQ(delegate_.frames.back().packets(), Set({{4, 5}}));
}

TEST_F(AckCollectorTest, SwitchingAckAckOffFlushesAtOnce) {
  Make(/*ack_ack=*/true, Ms(20));
  Receive(1);
  collector_->SetEnableAckAck(true);
  EXPECT_TRUE(delegate_.frames.empty());
  collector_->SetEnableAckAck(false);
  ASSERT_EQ(delegate_.frames.size(), 1u);
  EXPECT_FALSE(alarm_->IsSet());
}

struct DelayChange {
  int64_t from_ms;
  int64_t to_ms;
  bool flushes;
};

class AckCollectorDelayChangeTest : public AckCollectorTest, public testing::WithParamInterface<DelayChange> {};

TEST_P(AckCollectorDelayChangeTest, ShorteningTheDelayByMoreThan30MsFlushes) {
  Make(/*ack_ack=*/false, Ms(GetParam().from_ms));
  Receive(1);
  collector_->set_ack_delay(Ms(GetParam().to_ms));
  EXPECT_EQ(collector_->ack_delay(), Ms(GetParam().to_ms));
  EXPECT_EQ(delegate_.frames.size(), GetParam().flushes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Delays, AckCollectorDelayChangeTest,
                         testing::Values(DelayChange{50, 10, true}, DelayChange{30, 10, false},
                                         DelayChange{10, 50, false}));

TEST_F(AckCollectorTest, AFullFrameOfRangesGoesOutBeforeTheAlarm) {
  Make(/*ack_ack=*/false, Ms(20));
  collector_->set_record_receive_times(false);
  // Isolated packets: one range pair each; a frame carries at most 256.
  for (uint32_t i = 0; i < 300; ++i) Receive(1 + 2 * i);
  ASSERT_EQ(delegate_.frames.size(), 1u);
  EXPECT_EQ(delegate_.frames[0].packets().NumIntervals(), 256u);
  EXPECT_EQ(delegate_.frames[0].packets().Min(), P(1));
  EXPECT_TRUE(alarm_->IsSet());
  loop_.AdvanceBy(Ms(20));
  ASSERT_EQ(delegate_.frames.size(), 2u);
  EXPECT_EQ(delegate_.frames[1].packets().NumIntervals(), 44u);
  EXPECT_FALSE(collector_->HasPendingAcks());
}

TEST_F(AckCollectorTest, PiggybackedAckTakesTheNewestPacketsAndIsSizedAhead) {
  Make(/*ack_ack=*/false, Ms(20));
  Receive(1);
  Receive(2);
  Receive(5);
  // Three receive times plus two range pairs beyond the newest range.
  const uint32_t predicted = collector_->PredictSerializedSizeAtMost();
  EXPECT_EQ(predicted, (3u + 1u) * 2 + 13);
  AckCollector::SerializedBytes bytes;
  ASSERT_TRUE(collector_->TakeAckFrame(&bytes, Time()));
  EXPECT_LE(bytes.size(), predicted);
  AckFrame frame;
  ASSERT_TRUE(frame.SerializeFrom(SliceOf(Bytes(bytes.begin(), bytes.end()))));
  EXPECT_EQ(frame.packets(), Set({{1, 3}, {5, 6}}));
  EXPECT_FALSE(collector_->HasPendingAcks());
  // Nothing left to report: the alarm is cancelled and no frame follows.
  EXPECT_FALSE(alarm_->IsSet());
  EXPECT_FALSE(collector_->TakeAckFrame(&bytes, Time()));
  EXPECT_EQ(collector_->PredictSerializedSizeAtMost(), 0u);
}

TEST_F(AckCollectorTest, AggregationHoldsPiggybackingForThreeQuartersOfTheDelay) {
  Make(/*ack_ack=*/false, Ms(20));
  collector_->set_ack_aggregation_when_piggybacking(true);
  const Time start = loop_.Now();
  Receive(1);
  EXPECT_EQ(collector_->early_ack_deadline(), start + Ms(15));
  loop_.AdvanceBy(Ms(20));
  EXPECT_EQ(collector_->early_ack_deadline(), Time());
}

TEST_F(AckCollectorTest, DestroyedCollectorLeavesTheAlarmDisarmed) {
  Make(/*ack_ack=*/false, Ms(20));
  Receive(1);
  ASSERT_TRUE(alarm_->IsSet());
  collector_.reset();
  EXPECT_FALSE(alarm_->IsSet());
  loop_.AdvanceBy(Ms(50));
  EXPECT_TRUE(delegate_.frames.empty());
}

}  // namespace
}  // namespace quaro::kvt::test
