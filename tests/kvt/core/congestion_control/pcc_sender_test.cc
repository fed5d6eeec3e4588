/*
 * Drives PccSender through its STARTING, PROBING and DECISION_MADE modes and checks rate, round
 * count and queue state along the way. Some tests set private state through PccSenderPeer and hand
 * over finished intervals with FeedUtilities, while others send packets and report acks so that
 * intervals open and close by themselves. CalculateUtility and PccMonitorIntervalQueue are also
 * tested alone, and the last test runs the sender behind a PacingSender on a SimulatedLink. RTT
 * values have to be planted before the send that opens an interval, because its usefulness depends
 * on them.
 */
#include "kvt/core/congestion_control/pcc_sender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "kvt/base/connection_stats.h"
#include "kvt/base/random.h"
#include "kvt/core/congestion_control/pacing_sender.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/core/congestion_control/simulated_link.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/rtt_stats_peer.h"

namespace quaro::kvt::test {

// Lets a test jump to a mode, rate or round without producing the traffic that leads there. It
// sits outside the anonymous namespace because access to private members depends on a friend
// declaration naming this class, and a class of the same name in an unnamed namespace would be a
// different type.
class PccSenderPeer {
 public:
  static void set_mode(PccSender* sender, PccSender::SenderMode mode) { sender->mode_ = mode; }
  static void set_sending_rate(PccSender* sender, Bandwidth rate) { sender->sending_rate_ = rate; }
  static void set_rounds(PccSender* sender, uint64_t rounds) { sender->rounds_ = rounds; }
  static void set_latest_utility(PccSender* sender, float utility) { sender->latest_utility_ = utility; }
  static PccSender::SenderMode mode(const PccSender& sender) { return sender.mode_; }
  static Bandwidth sending_rate(const PccSender& sender) { return sender.sending_rate_; }
  static uint64_t rounds(const PccSender& sender) { return sender.rounds_; }
  static float decision_step(const PccSender& sender) { return sender.DecisionStep(); }
  static PacketNumber last_sent_packet(const PccSender& sender) { return sender.last_sent_packet_; }
  // Returns the live queue, so a reference taken before an event shows the state after it.
  static const PccMonitorIntervalQueue& queue(const PccSender& sender) { return sender.interval_queue_; }
};

namespace {

using Delta = time::Time::Delta;
using Time = time::Time;

class PccSenderTest : public ::testing::Test {
 protected:
  PccSenderTest() : sender_(&rtt_, nullptr, 10, 43666, &random_) {}

  void Send(uint32_t number, bool retransmittable = true) {
    sender_.OnPacketSent(now_, 0, PacketNumber(number), 1460, retransmittable);
  }
  // Runs one round of finished useful intervals through the sender, each given as (rate, utility):
  // 100 ms of sending, no loss and an unchanged RTT make the utility acked bytes / 200.
  void FeedUtilities(const std::vector<std::pair<int64_t, float>>& infos) {
    // Each interval is built so that CalculateUtility returns the requested number, which lets a
    // test choose utilities directly instead of deriving them from traffic.
    std::vector<MonitorInterval> intervals;
    for (const auto& [rate, utility] : infos) {
      MonitorInterval interval(Bps(rate), true, 0, Delta::FromMilliseconds(100));
      interval.last_packet_sent_time = Time::FromMilliseconds(200);
      // The utility calculation adds the sending time of one 1450-byte packet (11600 bits) to the
      // span between first and last packet, so that time is taken off here. At 1000000 bps it is
      // 11600 us: the packets span 88400 us and the interval counts as exactly 100 ms.
      interval.first_packet_sent_time =
          interval.last_packet_sent_time - Delta::FromMicroseconds(100000 - 11600000000 / rate);
      // A utility of 10 needs 2000 bytes: 2000 / 100 ms = 20 bytes per ms, halved by the RTT
      // factor of 0.5 for an unchanged RTT. Sent equals acked, so there is no loss term.
      interval.bytes_sent = interval.bytes_acked = static_cast<uint32_t>(utility * 200);
      intervals.push_back(interval);
    }
    // Pointers are taken only once the vector is complete, because a push_back that reallocates
    // would leave earlier ones dangling.
    std::vector<const MonitorInterval*> pointers;
    for (const MonitorInterval& interval : intervals) pointers.push_back(&interval);
    sender_.OnUtilityAvailable(pointers);
  }

  // rtt_ and random_ are declared before sender_, so both are constructed by the time its
  // constructor receives their addresses.
  RttStats rtt_;
  SimpleRandom random_{7};
  PccSender sender_;
  Time now_ = Time::FromMilliseconds(1000);
};

TEST_F(PccSenderTest, StartsAtTheInitialWindowPerInitialRtt) {
  // 10 packets x 1460 bytes x 8 bits over the initial RTT of 100 ms give 1168000 bps.
  EXPECT_EQ(Bps(1168000), sender_.PacingRate());
  EXPECT_EQ("pcc??", sender_.GetDebugState());
  EXPECT_EQ(CongestionControlType::kPcc, sender_.GetCongestionControlType());
}

// The first congestion event with an RTT sample scales the rate by initial / latest RTT in whole
// milliseconds (a sample below one counts as one); events before any sample (a loss alone) leave
// the rate and the scaling to the first real sample.
TEST_F(PccSenderTest, TheFirstRttSampleScalesTheRateByTheInitialRttOverIt) {
  struct Case {
    bool loss_before_sample;
    int64_t latest_us;
    int64_t rate_bps;
  };
  // From 1168000 bps, a 50 ms sample doubles the rate (100 / 50), and 500 us counts as 1 ms and
  // multiplies it by 100. A 200 ms sample leaves the rate alone instead of halving it, so the
  // scaling only ever raises the rate in these cases. The last row repeats the first after a loss
  // that arrives without any RTT sample.
  for (const Case& c : {Case{false, 50000, 2336000}, Case{false, 500, 116800000}, Case{false, 200000, 1168000},
                        Case{true, 50000, 2336000}}) {
    RttStats rtt;
    PccSender sender(&rtt, nullptr, 10, 43666, &random_);
    sender.OnPacketSent(now_, 0, PacketNumber(1), 1460, true);
    sender.OnPacketSent(now_, 1460, PacketNumber(2), 1460, true);
    if (c.loss_before_sample) {
      SendAlgorithmInterface::LostPacketVector lost;
      lost.push_back({PacketNumber(1), 1460});
      sender.OnCongestionEvent(false, 2920, now_ + Delta::FromMilliseconds(300), {}, lost);
      EXPECT_EQ(Bps(1168000), PccSenderPeer::sending_rate(sender));
    }
    const Delta latest = Delta::FromMicroseconds(c.latest_us);
    RttStatsPeer::Set(&rtt, latest, latest, Delta::Zero());
    SendAlgorithmInterface::AckedPacketVector acked;
    acked.push_back({PacketNumber(2), 1460});
    sender.OnCongestionEvent(true, 1460, now_ + Delta::FromMilliseconds(400), acked, {});
    EXPECT_EQ(Bps(c.rate_bps), PccSenderPeer::sending_rate(sender)) << c.loss_before_sample << " " << c.latest_us;
    // Only the first sample scales.
    sender.OnCongestionEvent(true, 0, now_ + Delta::FromMilliseconds(500), {}, {});
    EXPECT_EQ(Bps(c.rate_bps), PccSenderPeer::sending_rate(sender));
  }
}

TEST_F(PccSenderTest, UntilTheFirstRttSampleEveryPacketJoinsTheFirstInterval) {
  for (uint32_t n = 1; n <= 5; ++n) {
    Send(n);
    now_ += Delta::FromMilliseconds(300);
  }
  const PccMonitorIntervalQueue& queue = PccSenderPeer::queue(sender_);
  ASSERT_EQ(1u, queue.size());
  // The sends are spread over 1200 ms, far longer than the initial RTT, yet no second interval
  // opens while there is no sample.
  EXPECT_EQ(5u * 1460, queue.current().bytes_sent);
  EXPECT_FALSE(queue.current().is_useful);  // no smoothed RTT yet
}

TEST_F(PccSenderTest, BelowOneMillisecondOfRttNoIntervalIsUsefulAndTheQueueStaysSmall) {
  RttStatsPeer::Set(&rtt_, Delta::FromMicroseconds(999), Delta::FromMicroseconds(999), Delta::Zero());
  for (uint32_t n = 1; n <= 1000; ++n) {
    Send(n);
    now_ += Delta::FromMilliseconds(2);
  }
  // The sends cover about two seconds, many times the 999 us RTT. Intervals that are not useful
  // must not pile up meanwhile, since no round of useful intervals will ever finish and clear
  // them.
  const PccMonitorIntervalQueue& queue = PccSenderPeer::queue(sender_);
  EXPECT_EQ(0u, queue.num_useful_intervals());
  EXPECT_EQ(1u, queue.size());
  SendAlgorithmInterface::AckedPacketVector acked;
  acked.push_back({PacketNumber(1000), 1460});
  sender_.OnCongestionEvent(true, 0, now_, acked, {});
  EXPECT_EQ(0u, queue.num_available_intervals());
}

// The interval opened before the first RTT sample stays at the front when the first useful one
// is queued; its RTT of 0 keeps the inflation check off until the first round ends.
TEST_F(PccSenderTest, TheIntervalOpenedBeforeAnyRttSampleHoldsOffTheInflationCheckForTheFirstRound) {
  Send(1);
  RttStatsPeer::Set(&rtt_, Delta::FromMilliseconds(100), Delta::FromMilliseconds(100), Delta::Zero());
  now_ += Delta::FromMilliseconds(10);
  Send(2);
  const PccMonitorIntervalQueue& queue = PccSenderPeer::queue(sender_);
  EXPECT_EQ(2u, queue.size());
  EXPECT_FALSE(queue.front().is_useful);
  EXPECT_TRUE(queue.current().is_useful);
  // Smoothed RTT 200 ms, above 1.3 x the useful interval's 100 ms, and below the latest RTT.
  RttStatsPeer::Set(&rtt_, Delta::FromMilliseconds(200), Delta::FromMilliseconds(300), Delta::Zero());
  SendAlgorithmInterface::AckedPacketVector acked;
  acked.push_back({PacketNumber(1), 1460});
  // The ack belongs to the first, non-useful interval, so the useful one stays unfinished and both
  // remain queued. Without the zero RTT at the front, 200 ms against a limit of 130 ms would count
  // as inflation and could end STARTING.
  sender_.OnCongestionEvent(true, 0, now_, acked, {});
  EXPECT_EQ(PccSender::STARTING, PccSenderPeer::mode(sender_));
  EXPECT_EQ(2u, queue.size());
}

TEST_F(PccSenderTest, PacketsWithoutRetransmittableDataOnlyMoveTheLastSentPacket) {
  Send(7, false);
  EXPECT_EQ(PacketNumber(7), PccSenderPeer::last_sent_packet(sender_));
  EXPECT_TRUE(PccSenderPeer::queue(sender_).empty());
}

TEST_F(PccSenderTest, UtilityWeighsDeliveryByLossAndRttChange) {
  struct Case {
    float tolerance;
    int64_t rtt_end_ms;
    uint32_t acked;
    uint32_t lost;
    float expected;
  };
  // 1,160,000 bps adds 10 ms for one packet: 90 ms of sending counts as 100 ms.
  for (const Case& c : {Case{0.3f, 110, 10000, 0, 50.0f},     // inside the band: RTT factor 0.5
                        Case{0.0f, 100, 10000, 0, 50.0f},     // no change: x = -0, factor 0.5
                        Case{0.0f, 110, 10000, 0, 0.0f},      // any inflation weighs heavily
                        Case{0.3f, 100, 9000, 1000, -10.0f},  // 10 % loss: only the loss term
                        Case{0.3f, 100, 9990, 10, 49.85f}}) {  // 0.1 % loss barely counts
    // 10000 acked bytes in 100 ms are 100 bytes per ms, and the factor 0.5 makes that 50. At 10 %
    // loss the delivery term vanishes and the lost 1000 / 100 = 10 remains with a minus sign. At
    // 0.1 % loss, 9990 / 100 x 0.5 = 49.95 less 10 / 100 = 0.1 gives 49.85.
    MonitorInterval interval(Bps(1160000), true, c.tolerance, Delta::FromMilliseconds(100));
    interval.first_packet_sent_time = Time::FromMilliseconds(10);
    interval.last_packet_sent_time = Time::FromMilliseconds(100);
    interval.bytes_sent = c.acked + c.lost;
    interval.bytes_acked = c.acked;
    interval.bytes_lost = c.lost;
    interval.rtt_on_monitor_end = Delta::FromMilliseconds(c.rtt_end_ms);
    EXPECT_NEAR(c.expected, CalculateUtility(interval), 0.01) << c.tolerance << " " << c.rtt_end_ms << " " << c.lost;
  }
}

TEST_F(PccSenderTest, AnIntervalShorterThanAMillisecondCountsAsOne) {
  // One packet at 20 Mbit/s spans 580 us.
  MonitorInterval interval(Bps(20000000), true, 0.3f, Delta::FromMilliseconds(100));
  interval.first_packet_sent_time = interval.last_packet_sent_time = Time::FromMilliseconds(10);
  interval.bytes_sent = interval.bytes_acked = 1460;
  interval.rtt_on_monitor_end = Delta::FromMilliseconds(100);
  const float utility = CalculateUtility(interval);
  // A duration truncated to zero milliseconds would divide by zero and give an infinite utility,
  // which would then win every comparison between rates.
  ASSERT_TRUE(std::isfinite(utility));
  EXPECT_NEAR(730.0f, utility, 0.01);  // 1460 bytes in 1 ms, RTT factor 0.5
}

TEST_F(PccSenderTest, AgreeingProbePairsDecideTheDirectionWithTwoSteps) {
  PccSenderPeer::set_mode(&sender_, PccSender::PROBING);
  PccSenderPeer::set_sending_rate(&sender_, Bps(1000000));
  // Both pairs favour the higher rate.
  FeedUtilities({{1050000, 10}, {950000, 5}, {950000, 6}, {1050000, 12}});
  // The higher rate wins 10 to 5 in the first pair and 12 to 6 in the second, although the order
  // of the rates is swapped. The sender moves to the winning probe rate and adds the first
  // decision step: 1000000 x 1.05 x 1.02 = 1071000.
  EXPECT_EQ(PccSender::DECISION_MADE, PccSenderPeer::mode(sender_));
  EXPECT_EQ(Bps(1071000), PccSenderPeer::sending_rate(sender_));
  EXPECT_EQ(1u, PccSenderPeer::rounds(sender_));

  // An improvement grows the rate by the step of the next round: 0.04 at rounds 2.
  PccSenderPeer::set_sending_rate(&sender_, Bps(1000000));
  // 13 beats every utility of the probing round, so it counts as an improvement. The rate was
  // reset beforehand to keep the expected values round.
  FeedUtilities({{1000000, 13}});
  EXPECT_EQ(2u, PccSenderPeer::rounds(sender_));
  EXPECT_EQ(Bps(1040000), PccSenderPeer::sending_rate(sender_));
  // No improvement: back to probing around the central rate.
  FeedUtilities({{1040000, 12}});
  EXPECT_EQ(PccSender::PROBING, PccSenderPeer::mode(sender_));
  // The last step is undone with the same factor that applied it: 1040000 / 1.04 = 1000000.
  EXPECT_EQ(Bps(1000000), PccSenderPeer::sending_rate(sender_));
}

TEST_F(PccSenderTest, DisagreeingProbePairsKeepProbingAroundTheSameRate) {
  PccSenderPeer::set_mode(&sender_, PccSender::PROBING);
  PccSenderPeer::set_sending_rate(&sender_, Bps(1000000));
  // The first pair favours the higher rate (10 to 5) and the second the lower one (12 to 6), so
  // neither direction is taken and the central rate stays.
  FeedUtilities({{1050000, 10}, {950000, 5}, {950000, 12}, {1050000, 6}});
  EXPECT_EQ(PccSender::PROBING, PccSenderPeer::mode(sender_));
  EXPECT_EQ(2u, PccSenderPeer::rounds(sender_));
  EXPECT_EQ(Bps(1000000), PccSenderPeer::sending_rate(sender_));
}

TEST_F(PccSenderTest, DecisionStepGrowsByTwoPercentPerRoundUpToTenPercent) {
  struct Case {
    uint64_t rounds;
    float step;
  };
  // The comparison is exact, so the float rounding of the step matters: five rounds land one
  // representable value below 0.1f, while six rounds would give 0.12 and hit the cap.
  for (const Case& c : {Case{1, 0.02f}, Case{2, 0.04f}, Case{5, 0.099999994f}, Case{6, 0.1f}, Case{50, 0.1f}}) {
    PccSenderPeer::set_rounds(&sender_, c.rounds);
    EXPECT_EQ(c.step, PccSenderPeer::decision_step(sender_)) << c.rounds;
  }
}

TEST_F(PccSenderTest, StartingDoublesWhileUtilityGrowsAndHalvesWhenItStops) {
  FeedUtilities({{1168000, 10}});
  EXPECT_EQ(Bps(2336000), PccSenderPeer::sending_rate(sender_));
  EXPECT_EQ(PccSender::STARTING, PccSenderPeer::mode(sender_));
  // 9 is less than the 10 of the previous round, so the last doubling is taken back and probing
  // starts from the rate that still paid off.
  FeedUtilities({{2336000, 9}});
  EXPECT_EQ(PccSender::PROBING, PccSenderPeer::mode(sender_));
  EXPECT_EQ(Bps(1168000), PccSenderPeer::sending_rate(sender_));  // no bandwidth sample caps it
}

TEST_F(PccSenderTest, SendingStopsAtTwoAndAHalfWindowsUnlessTheRttIsNoisy) {
  RttStatsPeer::Set(&rtt_, Delta::FromMilliseconds(100), Delta::FromMilliseconds(100), Delta::FromMilliseconds(5));
  const uint32_t window = sender_.GetCongestionWindow();
  EXPECT_EQ(14600u, window);
  // The limit is 2.5 x 14600 = 36500 bytes, and reaching it exactly already blocks. A packet
  // without retransmittable data passes regardless of the bytes in flight.
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 36499, true));
  EXPECT_EQ(Delta::Infinite(), sender_.TimeUntilSend(now_, 36500, true));
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 36500, false));
  RttStatsPeer::Set(&rtt_, Delta::FromMilliseconds(100), Delta::FromMilliseconds(100), Delta::FromMilliseconds(101));
  // A deviation of 101 ms exceeds the 100 ms RTT, which lifts the limit even at almost seven
  // windows in flight.
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 100000, true));
}

class PccRoundRecorder : public PccMonitorIntervalQueueDelegateInterface {
 public:
  void OnUtilityAvailable(const std::vector<const MonitorInterval*>& intervals) override {
    // The intervals are copied because the pointers lead into the queue, which drops its intervals
    // once the round is over.
    for (const MonitorInterval* interval : intervals) rounds.push_back(*interval);
  }
  std::vector<MonitorInterval> rounds;
};

// A packet declared lost and acknowledged later (a delayed ACK, reordering) counts once, as lost:
// the interval still adds up to its sent bytes and its round finishes.
TEST(PccMonitorIntervalQueueTest, ALostPacketAcknowledgedLateCountsOnceAndTheRoundFinishes) {
  PccRoundRecorder delegate;
  PccMonitorIntervalQueue queue(&delegate);
  queue.EnqueueNewMonitorInterval(Bps(1000000), true, 0, Ms(50));
  for (uint32_t n = 1; n <= 4; ++n) {
    queue.OnPacketSent(Time::FromMilliseconds(1000 + n), PacketNumber(n), 1460);
  }
  auto packets = [](std::initializer_list<uint32_t> numbers) {
    SendAlgorithmInterface::AckedPacketVector vector;
    for (uint32_t n : numbers) {
      SendAlgorithmInterface::CongestionPacket packet;
      packet.packet_number = PacketNumber(n);
      packet.bytes = 1460;
      vector.push_back(packet);
    }
    return vector;
  };
  const SendAlgorithmInterface::AckedPacketVector none;
  const SendAlgorithmInterface::AckedPacketVector lost = packets({2});
  queue.OnCongestionEvent(none, SendAlgorithmInterface::LostPacketVector(lost.begin(), lost.end()), Ms(50));
  // Packet 2 was already counted as lost. Counting it again as acked would bring the total above
  // the 5840 bytes sent, and the interval would never match its sent bytes.
  queue.OnCongestionEvent(packets({2}), {}, Ms(50));
  EXPECT_TRUE(delegate.rounds.empty());
  // These three acks add 4380 bytes to the 1460 lost, which equals the 5840 sent, so the interval
  // is complete and the delegate is called from within this event.
  queue.OnCongestionEvent(packets({1, 3, 4}), {}, Ms(60));

  ASSERT_EQ(1u, delegate.rounds.size());
  EXPECT_EQ(3u * 1460, delegate.rounds[0].bytes_acked);
  EXPECT_EQ(1460u, delegate.rounds[0].bytes_lost);
  // The interval was queued with an RTT of 50 ms and the earlier events also reported 50. The
  // start RTT is therefore taken from the first event whose acks count for the interval, and the
  // late ack of packet 2 did not fix it.
  EXPECT_EQ(Ms(60), delegate.rounds[0].rtt_on_monitor_start);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(0u, queue.num_useful_intervals());
}

TEST(PccSenderOnALinkTest, PccFindsTheBottleneckRateAndKeepsTheQueueBounded) {
  RttStats rtt;
  ConnectionStats stats;
  stats.reference_time = Time::FromMilliseconds(1000);
  SimulatedLink::Params params;
  params.rate = Bandwidth::FromBitsPerSecond(5000000);
  params.one_way_delay = Delta::FromMilliseconds(20);
  params.buffer_bytes = 50000;  // 80 ms of queue
  SimulatedLink link(params, &rtt, &stats, Time::FromMilliseconds(1000));
  SimpleRandom random(11);
  uint32_t window = 10;
  auto sender = SendAlgorithmInterface::Create(link.now(), &rtt, &link.unacked(), CongestionControlType::kPcc,
                                               &random, &stats, &window, nullptr);
  ASSERT_NE(nullptr, sender);
  PacingSender pacer(Delta::FromMilliseconds(1), 10, Bandwidth::FromBitsPerSecond(50000));
  // The pacer and the link receive plain pointers, so sender has to outlive their use. It is
  // attached to the pacer before the link begins to send.
  pacer.set_sender(sender.get());
  pacer.SetEnabled(true);
  link.set_sender(sender.get(), &pacer);
  link.Run(Delta::FromSeconds(10));
  // The first 10 seconds let the sender leave STARTING and settle, and are kept out of the figures
  // checked below.
  link.ResetMeasurements();
  link.Run(Delta::FromSeconds(30));
  // Probing keeps the rate close under the bottleneck: the queue stays far below the buffer's
  // 80 ms and nothing overflows.
  EXPECT_GT(link.delivered_bytes() * 8 / 30, 4250000u);
  EXPECT_LT(link.max_queueing_delay(), Delta::FromMilliseconds(40));
  EXPECT_EQ(0u, link.lost_packets());
  EXPECT_NE(std::string::npos, sender->GetDebugState().find("Mode: "));
}

}  // namespace
}  // namespace quaro::kvt::test
