/*
 * Checks a window-based sender by feeding it hand-made sends, acks and losses and comparing its
 * window, threshold and rates with exact byte values. The fixture holds the RTT, the statistics
 * and the clock, and each test calls MakeSender before any other helper, since sender_ starts out
 * null. A full window is signalled through the prior_in_flight passed with an ack or a loss. Later
 * tests run the sender in a closed loop on a simulated link, and check what a new sender takes
 * over from the one it replaces.
 */
#include "kvt/core/congestion_control/tcp_cubic_sender_bytes.h"

#include <gtest/gtest.h>

#include <memory>

#include "kvt/base/connection_stats.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"
#include "tests/kvt/core/congestion_control/simulated_link.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/rtt_stats_peer.h"

namespace quaro::kvt::test {

// Reads and writes the sender's own fields, so a test can start from a round window such as 100000
// bytes without growing to it ack by ack.
class TcpCubicSenderBytesPeer {
 public:
  static PacketNumber largest_sent_at_last_cutback(const TcpCubicSenderBytes& sender) {
    return sender.largest_sent_at_last_cutback_;
  }
  static void set_congestion_window(TcpCubicSenderBytes* sender, uint32_t bytes) {
    sender->congestion_window_ = bytes;
  }
};

namespace {

using Delta = time::Time::Delta;
using Time = time::Time;
using CongestionPacket = SendAlgorithmInterface::CongestionPacket;

// The default of 1460 bytes is the segment size behind the expected values here: a window of 10
// packets is 14600 bytes.
CongestionPacket Packet(uint32_t number, uint32_t bytes = 1460) {
  CongestionPacket packet;
  packet.packet_number = PacketNumber(number);
  packet.bytes = bytes;
  return packet;
}

class TcpCubicSenderBytesTest : public ::testing::Test {
 protected:
  // Replaces the sender but keeps rtt_, stats_ and now_, so a test that calls this in a loop
  // carries those three over from one round to the next.
  void MakeSender(bool reno, uint32_t initial_packets) {
    sender_ = std::make_unique<TcpCubicSenderBytes>(&rtt_, reno, initial_packets, 43666, &stats_);
  }
  // Sends packets [first, last] with the window full.
  void SendPackets(uint32_t first, uint32_t last) {
    // The 0 is the bytes in flight, so sends never report a full window; what matters to these
    // tests is the packet numbers, which set the largest number sent.
    for (uint32_t n = first; n <= last; ++n) sender_->OnPacketSent(now_, 0, PacketNumber(n), 1460, true);
  }
  // Acks one packet without a new RTT sample. prior_in_flight decides whether the sender counts as
  // window limited, and so whether the ack can grow the window.
  void Ack(uint32_t number, uint32_t prior_in_flight) {
    SendAlgorithmInterface::AckedPacketVector acked;
    acked.push_back(Packet(number));
    sender_->OnCongestionEvent(false, prior_in_flight, now_, acked, {});
  }
  void Lose(uint32_t number, uint32_t prior_in_flight) {
    sender_->OnCongestionEvent(false, prior_in_flight, now_, {}, {Packet(number)});
  }

  // rtt_ and stats_ are declared before sender_, which is given pointers to both, so they are
  // destroyed after it.
  RttStats rtt_;
  ConnectionStats stats_;
  Time now_ = Time::FromMilliseconds(1000);
  std::unique_ptr<TcpCubicSenderBytes> sender_;
};

TEST_F(TcpCubicSenderBytesTest, StartsInSlowStartWithTheMaximumAsThreshold) {
  MakeSender(false, 20);
  EXPECT_EQ(29200u, sender_->GetCongestionWindow());
  // 43666 packets of 1460 bytes, the maximum window given to MakeSender.
  EXPECT_EQ(63752360u, sender_->GetSlowStartThreshold());
  EXPECT_TRUE(sender_->InSlowStart());
  EXPECT_FALSE(sender_->ShouldPace());
  EXPECT_EQ(CongestionControlType::kCubicBytes, sender_->GetCongestionControlType());
}

TEST_F(TcpCubicSenderBytesTest, SlowStartGrowsOneSegmentPerAckWhileWindowLimited) {
  MakeSender(false, 10);
  SendPackets(1, 10);
  // All 14600 bytes were in flight, so the ack adds one segment: 14600 + 1460 = 16060.
  Ack(1, 14600);
  EXPECT_EQ(16060u, sender_->GetCongestionWindow());
  // Far below the window the window is not what limits sending: no growth.
  Ack(2, 1460);
  EXPECT_EQ(16060u, sender_->GetCongestionWindow());
  EXPECT_EQ(10u, stats_.slowstart_packets_sent);
}

TEST_F(TcpCubicSenderBytesTest, OneCutbackPerWindowOfLosses) {
  MakeSender(false, 10);
  SendPackets(1, 100);
  // Set only after the sends, so the cutbacks can be followed in round numbers: 100000 * 0.85 =
  // 85000, then 85000 * 0.85 = 72250.
  TcpCubicSenderBytesPeer::set_congestion_window(sender_.get(), 100000);
  Lose(5, 100000);
  EXPECT_EQ(85000u, sender_->GetCongestionWindow());
  EXPECT_EQ(85000u, sender_->GetSlowStartThreshold());
  // The marker takes the largest number sent so far, not the number of the lost packet. Losses up
  // to 100 therefore belong to this cutback, and 101 is the first that can cause another.
  EXPECT_EQ(PacketNumber(100), TcpCubicSenderBytesPeer::largest_sent_at_last_cutback(*sender_));
  // A second loss of a packet sent before that cutback changes nothing.
  Lose(50, 100000);
  EXPECT_EQ(85000u, sender_->GetCongestionWindow());
  EXPECT_EQ(1u, stats_.loss_events);
  // A loss of a packet sent after it cuts again, from a smaller last maximum.
  SendPackets(101, 110);
  // 105 is above the marker of 100, so this loss counts as a new event.
  Lose(105, 85000);
  EXPECT_EQ(72250u, sender_->GetCongestionWindow());
  EXPECT_EQ(2u, stats_.loss_events);
}

TEST_F(TcpCubicSenderBytesTest, ConfiguredInitialWindowStaysWithinMinimumAndMaximum) {
  MakeSender(false, 10);
  SendAlgorithmInterface::Config config;
  config.initial_cwin_in_packet = 100;
  sender_->SetFromConfig(config);
  // 100 packets are taken as they are; below, 0 is raised to the minimum of 2 packets (2920 bytes)
  // and 100000 is lowered to the maximum of 43666.
  EXPECT_EQ(146000u, sender_->GetCongestionWindow());
  sender_->SetInitialCongestionWindowInPackets(0);
  EXPECT_EQ(2920u, sender_->GetCongestionWindow());
  sender_->SetInitialCongestionWindowInPackets(100000);
  EXPECT_EQ(43666u * 1460, sender_->GetCongestionWindow());
}
TEST_F(TcpCubicSenderBytesTest, RecoveryHoldsTheWindowUntilANewerPacketIsAcked) {
  MakeSender(false, 10);
  SendPackets(1, 10);
  Lose(2, 14600);
  EXPECT_EQ(12410u, sender_->GetCongestionWindow());
  // Packet 3 was sent before the cutback at packet 10, so its ack neither ends recovery nor grows
  // the window, even though the window was full.
  Ack(3, 14600);
  EXPECT_TRUE(sender_->InRecovery());
  EXPECT_EQ(12410u, sender_->GetCongestionWindow());
  SendPackets(11, 12);
  // 11 is the first number above the cutback marker of 10, which is what ends recovery.
  Ack(11, 14600);
  EXPECT_FALSE(sender_->InRecovery());
}

// The cubic's epoch runs on while the sender is not limited by its window; minutes later the
// cubic's target lies far above the maximum window, whatever the length of the pause.
TEST_F(TcpCubicSenderBytesTest, AWindowLimitedAckAfterMinutesOfPauseReachesTheMaximumWindow) {
  // A cubic term that overflowed at one of these lengths would show up as a window other than the
  // maximum.
  for (const Delta pause : {Delta::FromSeconds(196), Delta::FromSeconds(270), Delta::FromSeconds(3600)}) {
    SCOPED_TRACE(pause.ToSeconds());
    // A new sender starts with no epoch, so each pause is measured from its own ack below,
    // although now_ keeps advancing across the rounds.
    MakeSender(false, 10);
    SendPackets(1, 10);
    Lose(1, 14600);
    ASSERT_EQ(12410u, sender_->GetCongestionWindow());
    // Number 11 lies above the largest packet sent, 10, so this ack also leaves recovery; without
    // that the window would be held at 12410.
    Ack(11, 12410);  // starts the cubic's epoch
    const uint32_t window = sender_->GetCongestionWindow();
    ASSERT_GT(window, 12410u);
    now_ = now_ + pause;
    // Passing the current window as prior_in_flight makes the ack window limited; otherwise it
    // would not grow the window at all.
    Ack(12, window);
    EXPECT_EQ(43666u * 1460, sender_->GetCongestionWindow());
  }
}

TEST_F(TcpCubicSenderBytesTest, RenoGrowsOneSegmentEveryFifthAckAtTenPackets) {
  MakeSender(true, 10);
  // Without this the first ack would already add a segment, as slow start does.
  sender_->ExitSlowstart();
  SendPackets(1, 20);
  // Four acks are not enough at ten packets; the fifth adds 1460 bytes, twice the pace of one
  // segment per ten acked packets.
  for (uint32_t n = 1; n <= 4; ++n) Ack(n, 14600);
  EXPECT_EQ(14600u, sender_->GetCongestionWindow());
  Ack(5, 14600);
  EXPECT_EQ(16060u, sender_->GetCongestionWindow());
}

TEST_F(TcpCubicSenderBytesTest, RenoCutsToSeventyPercentOfTwoEmulatedFlows) {
  MakeSender(true, 100);
  SendPackets(1, 10);
  Lose(1, 146000);
  EXPECT_EQ(124100u, sender_->GetCongestionWindow());  // (2 - 1 + 0.7) / 2 = 0.85
}

TEST_F(TcpCubicSenderBytesTest, RandomLossGrowsTheWindowLikeAnAck) {
  MakeSender(false, 10);
  // With this loss type a loss is handled like an ack: the window grows from 14600 to 16060
  // instead of falling to 12410, and no recovery starts.
  stats_.current_loss_type = 2;
  SendPackets(1, 10);
  Lose(1, 14600);
  EXPECT_EQ(16060u, sender_->GetCongestionWindow());
  EXPECT_FALSE(sender_->InRecovery());
}

TEST_F(TcpCubicSenderBytesTest, UnderARandomLabelEveryLossGrowsTheWindowWhateverTheRtt) {
  // Minimum RTT 60 ms; the latest RTT at it and well above it (a standing queue) alike.
  for (int64_t latest_ms : {60, 76, 120}) {
    MakeSender(false, 10);
    stats_.current_loss_type = 2;
    // The window must come out the same for each RTT, so the label alone decides and a latest RTT
    // at twice the minimum does not turn the loss into a cutback.
    RttStatsPeer::Set(&rtt_, Delta::FromMilliseconds(latest_ms), Delta::FromMilliseconds(latest_ms), Delta::Zero());
    RttStatsPeer::SetMinRtt(&rtt_, Delta::FromMilliseconds(60));
    SendPackets(1, 10);
    Lose(1, 14600);
    EXPECT_EQ(16060u, sender_->GetCongestionWindow()) << latest_ms;
  }
}

TEST_F(TcpCubicSenderBytesTest, RetransmissionTimeoutCollapsesTheWindow) {
  MakeSender(false, 10);
  TcpCubicSenderBytesPeer::set_congestion_window(sender_.get(), 50000);
  // A timeout that retransmitted nothing leaves the window alone. The second call halves 50000
  // into the threshold and drops the window to the minimum of 2 packets.
  sender_->OnRetransmissionTimeout(false);
  EXPECT_EQ(50000u, sender_->GetCongestionWindow());
  sender_->OnRetransmissionTimeout(true);
  EXPECT_EQ(25000u, sender_->GetSlowStartThreshold());
  EXPECT_EQ(2920u, sender_->GetCongestionWindow());
}

TEST_F(TcpCubicSenderBytesTest, RatesFollowWindowOverRtt) {
  MakeSender(false, 10);
  // Before any sample: 14600 B over the initial 100 ms is 1168 kbit/s, paced at twice that.
  EXPECT_TRUE(sender_->BandwidthEstimate().IsZero());
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(2336000), sender_->PacingRate());
  RttStatsPeer::Set(&rtt_, Delta::FromMilliseconds(50), Delta::FromMilliseconds(50), Delta::Zero());
  // 14600 bytes over 50 ms is 2336 kbit/s. It equals the earlier pacing rate only because halving
  // the RTT cancels the factor of two.
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(2336000), sender_->BandwidthEstimate());
  sender_->ExitSlowstart();
  // Outside slow start the pacing factor falls from 2 to 1.25: 2336000 * 1.25 = 2920000.
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(2920000), sender_->PacingRate());
}

TEST_F(TcpCubicSenderBytesTest, WindowSendsUntilFullAndAlwaysLetsNonRetransmittablePass) {
  MakeSender(false, 10);
  // One byte below the window is enough to send a packet; at exactly 14600 the sender waits
  // without a time limit, until the bytes in flight or the window change.
  EXPECT_EQ(Delta::Zero(), sender_->TimeUntilSend(now_, 14599, true));
  EXPECT_EQ(Delta::Infinite(), sender_->TimeUntilSend(now_, 14600, true));
  EXPECT_EQ(Delta::Zero(), sender_->TimeUntilSend(now_, 14600, false));
}

TEST(CubicSenderOnALinkTest, CubicFillsABottleneckAndBacksOffOnQueueOverflow) {
  RttStats rtt;
  ConnectionStats stats;
  stats.reference_time = Time::FromMilliseconds(1000);
  SimulatedLink::Params params;
  // 10 Mbit/s over a round trip of 2 * 20 ms holds 50000 bytes, hence the buffer size; a full
  // buffer takes another 40 ms to drain.
  params.rate = Bandwidth::FromBitsPerSecond(10000000);
  params.one_way_delay = Delta::FromMilliseconds(20);
  params.buffer_bytes = 50000;  // one BDP
  SimulatedLink link(params, &rtt, &stats, Time::FromMilliseconds(1000));
  TcpCubicSenderBytes sender(&rtt, false, 10, 43666, &stats);
  link.set_sender(&sender, nullptr);
  link.Run(Delta::FromSeconds(5));
  // Drops the figures of the first five seconds, so that start-up does not count towards the
  // throughput and delay checked below.
  link.ResetMeasurements();
  link.Run(Delta::FromSeconds(20));
  // At least 85 % of the link over 20 s despite the cutbacks, and the queue never overflows the
  // buffer's 40 ms.
  EXPECT_GT(link.delivered_bytes() * 8 / 20, 8500000u);
  EXPECT_GT(link.lost_packets(), 0u);
  // The 40 ms of a full buffer plus 1 ms of tolerance.
  EXPECT_LE(link.max_queueing_delay(), Delta::FromMilliseconds(41));
  EXPECT_FALSE(sender.InSlowStart());
}

TEST(SendAlgorithmSwitchTest, NewSenderInheritsWindowAndEstimate) {
  RttStats rtt;
  FakeSendAlgorithm previous;
  previous.window = 146000;
  previous.estimate = Bandwidth::FromBitsPerSecond(3000000);
  uint32_t window = 20;
  auto sender = SendAlgorithmInterface::Create(Time::FromMilliseconds(1), &rtt, nullptr,
                                               CongestionControlType::kRenoBytes, nullptr, nullptr, &window, &previous);
  ASSERT_NE(nullptr, sender);
  // window is read and written by Create: the 20 passed in gives way to the previous sender's
  // 146000 / 1460 = 100 packets.
  EXPECT_EQ(100u, window);
  EXPECT_EQ(146000u, sender->GetCongestionWindow());
  EXPECT_EQ(CongestionControlType::kRenoBytes, sender->GetCongestionControlType());

  // About 68493 packets, above the maximum, so the inherited window is capped at 43666.
  previous.window = 100000000;
  window = 20;
  sender = SendAlgorithmInterface::Create(Time::FromMilliseconds(1), &rtt, nullptr, CongestionControlType::kCubicBytes,
                                          nullptr, nullptr, &window, &previous);
  EXPECT_EQ(43666u, window);
}

TEST(SendAlgorithmSwitchTest, OnlyAFiniteNonZeroEstimateIsInherited) {
  RttStats rtt;
  struct Case {
    Bandwidth estimate;
    bool inherited;
  };
  for (const Case& c : {Case{Bandwidth::Zero(), false}, Case{Bandwidth::Infinite(), false},
                        Case{Bandwidth::FromBitsPerSecond(5000000), true}}) {
    // Created anew for each case and before Create, so it holds the switch line of this case only.
    LogCapture capture;
    FakeSendAlgorithm previous;
    previous.estimate = c.estimate;
    uint32_t window = 20;
    auto sender = SendAlgorithmInterface::Create(Time::FromMilliseconds(1), &rtt, nullptr,
                                                 CongestionControlType::kCubicBytes, nullptr, nullptr, &window,
                                                 &previous);
    ASSERT_NE(nullptr, sender);
    // Kept apart from inherited, so that a missing log line fails the test instead of passing as
    // an estimate that was not inherited.
    bool switched = false;
    bool inherited = false;
    for (const auto& [severity, text] : capture.lines()) {
      if (text.find("send algorithm switch, from BBRv1 to CubicBytes, inherit config ") == std::string::npos) continue;
      switched = true;
      inherited = text.find("initial_bandwidth_estimation: 5000 kbps") != std::string::npos;
    }
    EXPECT_TRUE(switched);
    EXPECT_EQ(c.inherited, inherited);
  }
}

}  // namespace
}  // namespace quaro::kvt::test
