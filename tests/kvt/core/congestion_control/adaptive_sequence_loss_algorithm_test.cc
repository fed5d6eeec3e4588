/*
 * Exercises a loss detector that gives up a packet by count, when it lies more than a threshold
 * behind an acknowledged one, or by time, once a loss delay has passed since its send. The tests
 * fill a fake stream, move a virtual clock and ask for the lost numbers and the next timeout.
 * Detection leaves the stream unchanged, so a test settles a lost packet itself before asking
 * again. Other tests report spurious losses, whose share of the packet numbers moves the threshold
 * within its bounds.
 */
#include "kvt/core/congestion_control/adaptive_sequence_loss_algorithm.h"

#include <gtest/gtest.h>

#include "tests/kvt/core/congestion_control/loss_detection_test_util.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/fake_outgoing_packet_stream.h"
#include "tests/kvt/network/rtt_stats_peer.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {

// Reads and writes private members, so the algorithm must befriend it. Inside the unnamed
// namespace below it would be a different type from the befriended one.
class AdaptiveSequenceLossAlgorithmPeer {
 public:
  static double loss_delay_multiplier(const AdaptiveSequenceLossAlgorithm& algorithm) {
    return algorithm.loss_delay_multiplier_;
  }
  static void set_reordering_threshold(AdaptiveSequenceLossAlgorithm* algorithm, uint64_t threshold) {
    algorithm->reordering_threshold_ = threshold;
  }
};

namespace {

using time::Time;
using Delta = time::Time::Delta;
using Lost = LossDetectionInterface::LostPackets;


class AdaptiveSequenceLossAlgorithmTest : public testing::Test {
 protected:
  AdaptiveSequenceLossAlgorithmTest() {
    // Loss delay: 120 ms x 2 + 5 ms.
    RttStatsPeer::Set(&rtt_, Ms(100), Ms(120), Ms(10));
  }

  Lost Detect(PacketNumber largest, Delta forced = kOwnRules) {
    return algorithm_.DetectLostPackets(stream_, loop_.Now(), rtt_, largest, forced);
  }
  // Gives the packet a send time 100 ms ago, well inside the 360 ms beyond which a late
  // acknowledgement is not counted.
  void Spurious(uint32_t number) { algorithm_.SpuriousLossDetected(stream_, rtt_, loop_.Now(), loop_.Now() - Ms(100), P(number)); }

  VirtualEventLoop loop_;
  FakeOutgoingPacketStream stream_;
  RttStats rtt_;
  AdaptiveSequenceLossAlgorithm algorithm_{loop_.clock(), Delta::FromSeconds(3)};
};

// The threshold starts at 1. Packet 8 is 10 - 8 = 2 behind and exceeds it; packet 9 is 1 behind
// and does not.
TEST_F(AdaptiveSequenceLossAlgorithmTest, PacketBeyondTheThresholdIsLostAtOnceTheNextOnlyByTime) {
  const Time sent = loop_.Now();
  for (uint32_t number = 8; number <= 10; ++number) stream_.Send(number, sent);
  stream_.Ack(10);
  loop_.AdvanceBy(Ms(1));
  EXPECT_EQ(Detect(P(10)), Lost{P(8)});
  stream_.Lose(8);
  // Packet 9 times out one loss delay after its send, plus the clock's deviation.
  EXPECT_EQ(algorithm_.GetLossTimeout(), sent + Ms(245) + Ms(1));
  loop_.AdvanceTo(sent + Ms(244));
  EXPECT_TRUE(Detect(P(10)).empty());
  loop_.AdvanceTo(sent + Ms(245));
  EXPECT_EQ(Detect(P(10)), Lost{P(9)});
  EXPECT_EQ(algorithm_.GetLossTimeout(), Time());
}

TEST_F(AdaptiveSequenceLossAlgorithmTest, ThresholdBeyondThePacketNumberSpaceDeclaresNothingLostByCount) {
  // 2^24 + 1 packets of reordering: a threshold the 24-bit numbers cannot wrap back to 1.
  AdaptiveSequenceLossAlgorithmPeer::set_reordering_threshold(&algorithm_, (uint64_t{1} << 24) + 1);
  // Cut to 24 bits the threshold would be 1, and packet 8, two behind, would be reported.
  for (uint32_t number = 8; number <= 10; ++number) stream_.Send(number, loop_.Now());
  stream_.Ack(10);
  loop_.AdvanceBy(Ms(1));
  EXPECT_TRUE(Detect(P(10)).empty());
}

// All six packets are 300 ms old, past the 245 ms delay, so age would condemn 6 as well; the
// largest number passed in keeps it out.
TEST_F(AdaptiveSequenceLossAlgorithmTest, WalkSkipsSettledPacketsAndStopsAfterTheLargest) {
  const Time sent = loop_.Now();
  for (uint32_t number = 1; number <= 6; ++number) stream_.Send(number, sent);
  stream_.Ack(2);
  stream_.Ack(5);
  loop_.AdvanceBy(Ms(300));
  // 1, 3 and 4 are lost; 6 is newer than the largest asked for.
  EXPECT_EQ(Detect(P(5)), (Lost{P(1), P(3), P(4)}));
}

TEST_F(AdaptiveSequenceLossAlgorithmTest, ForcedDelayDeclaresEveryOlderPacketLostAndKeepsTheTimeout) {
  const Time sent = loop_.Now();
  stream_.Send(1, sent);
  stream_.Send(2, sent);
  stream_.Ack(2);
  loop_.AdvanceBy(Ms(10));
  stream_.Send(3, loop_.Now());
  // Packet 1 is two behind 3 but just one behind the acknowledged 2, so the count spares it, and
  // at 10 ms it is too young to time out.
  EXPECT_TRUE(Detect(P(3)).empty());
  const Time timeout = algorithm_.GetLossTimeout();
  ASSERT_TRUE(timeout.IsInitialized());
  loop_.AdvanceBy(Ms(5));
  // Packet 1 is now 15 ms old and packet 3 is 5 ms old. A forced 12 ms catches the first alone; 5
  // ms catches both, because an age equal to the delay is enough.
  EXPECT_EQ(Detect(P(3), Ms(12)), Lost{P(1)});
  EXPECT_EQ(Detect(P(3), Ms(5)), (Lost{P(1), P(3)}));
  EXPECT_EQ(algorithm_.GetLossTimeout(), timeout);
}

TEST_F(AdaptiveSequenceLossAlgorithmTest, TooManySpuriousLossesRaiseTheThresholdUpToItsMaximum) {
  LogCapture capture;
  Spurious(100);  // starts the count
  for (const uint32_t number : {150, 200, 300}) Spurious(number);
  // Packet 300 made it 3 of 200, already 1.5%, so a high share is not enough by itself to raise
  // the threshold.
  EXPECT_EQ(algorithm_.reordering_threshold(), 1u);
  Spurious(400);  // 4 of 300: 1.33%
  EXPECT_EQ(algorithm_.reordering_threshold(), 2u);
  EXPECT_EQ(capture.lines().back(),
            std::make_pair(1, std::string("[KVT]spurious lost too much: 1.33333%, adjust reordering_threshold: 2")));

  AdaptiveSequenceLossAlgorithmPeer::set_reordering_threshold(&algorithm_, 3);
  for (const uint32_t number : {450, 500, 600, 700}) Spurious(number);
  EXPECT_EQ(algorithm_.reordering_threshold(), 3u);
}

TEST_F(AdaptiveSequenceLossAlgorithmTest, RareSpuriousLossesLowerTheThresholdDownToItsMinimum) {
  AdaptiveSequenceLossAlgorithmPeer::set_reordering_threshold(&algorithm_, 2);
  Spurious(100);
  Spurious(1100);  // 1 of 1000: 0.1%, not below it
  EXPECT_EQ(algorithm_.reordering_threshold(), 2u);
  Spurious(2500);  // 2 of 2400, and the count restarts here
  // 2 of 2400 is 0.083%, under the 0.1% limit, so the threshold drops by one.
  EXPECT_EQ(algorithm_.reordering_threshold(), 1u);
  Spurious(3600);  // 1 of 1100
  EXPECT_EQ(algorithm_.reordering_threshold(), 1u);
}

TEST_F(AdaptiveSequenceLossAlgorithmTest, VeryLateAcknowledgementIsNotCountedAsSpurious) {
  Spurious(100);
  // Three times the larger of the latest (120 ms) and smoothed RTT is 360 ms.
  for (uint32_t number = 101; number <= 104; ++number) {
    algorithm_.SpuriousLossDetected(stream_, rtt_, loop_.Now(), loop_.Now() - Ms(361), P(number));
  }
  // This report makes it 1 of 300. With the four late ones it would be 5 of 300, or 1.67%, enough
  // to raise the threshold.
  Spurious(400);
  EXPECT_EQ(algorithm_.reordering_threshold(), 1u);
}

struct MultiplierCase {
  float configured;
  double applied;
};

class AdaptiveSequenceMultiplierTest : public AdaptiveSequenceLossAlgorithmTest,
                                       public testing::WithParamInterface<MultiplierCase> {};

TEST_P(AdaptiveSequenceMultiplierTest, ConfiguredLossDelayMultiplierIsKeptWithinOneAndTwo) {
  KvtConfig config;
  config.loss_delay_multiplier = GetParam().configured;
  algorithm_.SetFromConfig(config);
  EXPECT_DOUBLE_EQ(AdaptiveSequenceLossAlgorithmPeer::loss_delay_multiplier(algorithm_), GetParam().applied);
}

INSTANTIATE_TEST_SUITE_P(Multipliers, AdaptiveSequenceMultiplierTest,
                         testing::Values(MultiplierCase{3.5f, 2.0}, MultiplierCase{0.5f, 1.0},
                                         MultiplierCase{1.5f, 1.5}));

TEST_F(AdaptiveSequenceLossAlgorithmTest, ConfiguredThresholdBoundsLimitTheAdjustment) {
  KvtConfig config;
  config.max_reordering_threshold = 1;
  algorithm_.SetFromConfig(config);
  Spurious(100);
  // These reports raise the threshold to 2 under the default bounds; the configured maximum of 1
  // stops them here.
  for (const uint32_t number : {150, 200, 300, 400}) Spurious(number);
  EXPECT_EQ(algorithm_.reordering_threshold(), 1u);
}

}  // namespace
}  // namespace quaro::kvt::test
