/*
 * Exercises a loss detector that answers measured reordering with a longer wait. The tests fill a
 * fake stream, set RTT figures and reordering statistics, and ask which packets are lost at a
 * virtual time. Without notable reordering, a packet too far behind the acknowledged one is lost
 * at once and a nearer one after the loss delay. With it, the count no longer condemns a packet
 * and a wider window decides. A forced delay passed to the call shortens the wait.
 */
#include "kvt/core/congestion_control/adaptive_time_loss_algorithm.h"

#include <gtest/gtest.h>

#include "tests/kvt/core/congestion_control/loss_detection_test_util.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/fake_outgoing_packet_stream.h"
#include "tests/kvt/network/rtt_stats_peer.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;
using Lost = LossDetectionInterface::LostPackets;


class AdaptiveTimeLossAlgorithmTest : public testing::Test {
 protected:
  AdaptiveTimeLossAlgorithmTest() {
    // Loss delay: 120 ms x 2 + 5 ms.
    RttStatsPeer::Set(&rtt_, Ms(100), Ms(120), Ms(10));
  }

  Lost Detect(PacketNumber largest, Delta forced = kOwnRules) {
    return algorithm_.DetectLostPackets(stream_, loop_.Now(), rtt_, largest, forced);
  }
  // Statistics that show real reordering delayed by |delay|.
  void ShowReordering(Delta delay) {
    // A ratio of 0.1 opens the window with five reordered packets, while 0.08 leaves it closed
    // even with ten.
    stats_.reorder_ratio = 0.1f;
    stats_.reordered_count = 5;
    stats_.reorder_delay = delay;
  }

  VirtualEventLoop loop_;
  FakeOutgoingPacketStream stream_;
  RttStats rtt_;
  ConnectionStats stats_;
  // Declared after loop_ and stats_, which its initializer uses. It reads the statistics through
  // the pointer during detection, so a test can still change them after construction.
  AdaptiveTimeLossAlgorithm algorithm_{loop_.clock(), Delta::FromSeconds(3), &stats_};
};

TEST_F(AdaptiveTimeLossAlgorithmTest, WithoutReorderingAnOverlookedPacketIsLostAtOnce) {
  const Time sent = loop_.Now();
  for (uint32_t number = 8; number <= 10; ++number) stream_.Send(number, sent);
  stream_.Ack(10);
  EXPECT_EQ(Detect(P(10)), Lost{P(8)});
  EXPECT_EQ(algorithm_.reordering_window(), Delta::Zero());
  stream_.Lose(8);
  EXPECT_EQ(algorithm_.GetLossTimeout(), sent + Ms(245) + Ms(1));
  // One millisecond of slack on the send times.
  loop_.AdvanceTo(sent + Ms(244));
  EXPECT_EQ(Detect(P(10)), Lost{P(9)});
}

TEST_F(AdaptiveTimeLossAlgorithmTest, MeasuredReorderingWidensTheDelayAndSparesOverlookedPackets) {
  ShowReordering(Ms(250));
  RttStatsPeer::SetRecentMinRtt(&rtt_, Ms(50));
  const Time sent = loop_.Now();
  for (uint32_t number = 8; number <= 10; ++number) stream_.Send(number, sent);
  stream_.Ack(10);
  EXPECT_TRUE(Detect(P(10)).empty());
  // The window equals the 250 ms reordering delay plus the 50 ms recent minimum RTT. It exceeds
  // the usual 245 ms loss delay and so sets the timeout, and packet 8 survives although it is two
  // behind.
  EXPECT_EQ(algorithm_.reordering_window(), Ms(300));
  EXPECT_EQ(algorithm_.GetLossTimeout(), sent + Ms(300) + Ms(1));
  loop_.AdvanceTo(sent + Ms(299));
  EXPECT_EQ(Detect(P(10)), (Lost{P(8), P(9)}));
}

TEST_F(AdaptiveTimeLossAlgorithmTest, LittleReorderingKeepsTheWindowClosed) {
  stats_.reorder_ratio = 0.08f;
  stats_.reordered_count = 10;
  stats_.reorder_delay = Ms(250);
  stream_.Send(1, loop_.Now());
  EXPECT_TRUE(Detect(P(1)).empty());
  EXPECT_EQ(algorithm_.reordering_window(), Delta::Zero());
}

TEST_F(AdaptiveTimeLossAlgorithmTest, NewerPacketsAreCheckedOnePastAnother) {
  // Nothing acknowledged: every packet is judged by time alone and the walk does not stop.
  stream_.Send(1, loop_.Now());
  loop_.AdvanceBy(Ms(100));
  stream_.Send(2, loop_.Now());
  loop_.AdvanceBy(Ms(20));
  stream_.Send(3, loop_.Now() - Ms(200));
  // The ages are 120, 20 and 200 ms, since packet 3 carries a back-dated send time. Packet 2 is
  // too young for the forced 110 ms, and the walk must go on past it to find 3.
  EXPECT_EQ(Detect(P(3), Ms(110)), (Lost{P(1), P(3)}));
  EXPECT_EQ(algorithm_.GetLossTimeout(), Time());
}

TEST_F(AdaptiveTimeLossAlgorithmTest, ForcedDelayCapsTheDelayForOlderPackets) {
  ShowReordering(Ms(250));
  const Time sent = loop_.Now();
  stream_.Send(1, sent);
  stream_.Send(2, sent);
  stream_.Ack(2);
  loop_.AdvanceBy(Ms(50));
  // Packet 1 is 50 ms old, far short of the widened window, and one behind the acknowledged 2, so
  // the forced 49 ms is what makes it lost.
  EXPECT_EQ(Detect(P(2), Ms(49)), Lost{P(1)});
}

TEST_F(AdaptiveTimeLossAlgorithmTest, ConfiguredMinimumThresholdBecomesTheThreshold) {
  KvtConfig config;
  config.min_reordering_threshold = 3;
  algorithm_.SetFromConfig(config);
  for (uint32_t number = 1; number <= 5; ++number) stream_.Send(number, loop_.Now());
  stream_.Ack(5);
  // Packet 1 is 5 - 1 = 4 behind and exceeds the threshold of 3; packet 2 is exactly 3 behind and
  // stays.
  EXPECT_EQ(Detect(P(5)), Lost{P(1)});
}

TEST_F(AdaptiveTimeLossAlgorithmTest, HugeConfiguredThresholdDoesNotWrapAround) {
  // A threshold beyond the packet-number space must not act like a small one.
  KvtConfig config;
  config.min_reordering_threshold = (uint64_t{1} << 24) + 1;
  algorithm_.SetFromConfig(config);
  for (uint32_t number = 1; number <= 5; ++number) stream_.Send(number, loop_.Now());
  stream_.Ack(5);
  // Wrapped to 1, the threshold would condemn packets 1, 2 and 3, which are 4, 3 and 2 behind.
  EXPECT_TRUE(Detect(P(5)).empty());
}

TEST_F(AdaptiveTimeLossAlgorithmTest, WorksWithoutStatistics) {
  AdaptiveTimeLossAlgorithm algorithm(loop_.clock(), Delta::FromSeconds(3), nullptr);
  stream_.Send(1, loop_.Now());
  stream_.Send(3, loop_.Now());
  stream_.Ack(3);
  // With null statistics the count rule still works: packet 1 is two behind 3, over the starting
  // threshold of 1.
  EXPECT_EQ(algorithm.DetectLostPackets(stream_, loop_.Now(), rtt_, P(3), kOwnRules), Lost{P(1)});
}

}  // namespace
}  // namespace quaro::kvt::test
