#include "kvt/core/congestion_control/bbr2_sender.h"

#include <gtest/gtest.h>

#include <memory>

#include "kvt/base/connection_stats.h"
#include "kvt/base/random.h"
#include "kvt/core/congestion_control/pacing_sender.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/core/congestion_control/simulated_link.h"
#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {

class Bbr2SenderPeer {
 public:
  static uint32_t GetTargetCongestionWindow(const Bbr2Sender& sender, float gain) {
    return sender.GetTargetCongestionWindow(gain);
  }
};

namespace {

using Delta = time::Time::Delta;
using Time = time::Time;

class Bbr2OnALinkTest : public ::testing::Test {
 protected:
  void Start(const SimulatedLink::Params& params) {
    stats_.reference_time = start_;
    link_ = std::make_unique<SimulatedLink>(params, &rtt_, &stats_, start_);
    sender_ = std::make_unique<Bbr2Sender>(start_, &rtt_, &link_->unacked(), 20, 43666, &random_, &stats_);
    pacer_.set_sender(sender_.get());
    pacer_.SetEnabled(true);
    link_->set_sender(sender_.get(), &pacer_);
  }

  Time start_ = Time::FromMilliseconds(1000);
  RttStats rtt_;
  ConnectionStats stats_;
  SimpleRandom random_{11};
  PacingSender pacer_{Ms(1), 10, Bps(50000)};
  std::unique_ptr<SimulatedLink> link_;
  std::unique_ptr<Bbr2Sender> sender_;
};

TEST_F(Bbr2OnALinkTest, Bbr2ReachesBottleneckBandwidthOnASimulatedLink) {
  Start(Link(10000000, 20, 200000));
  link_->Run(Delta::FromSeconds(3));
  EXPECT_EQ(Bbr2Mode::PROBE_BW, sender_->mode());
  link_->ResetMeasurements();
  link_->Run(Delta::FromSeconds(8));
  EXPECT_GT(link_->delivered_bytes() * 8 / 8, 9000000u);
  EXPECT_NEAR(10000000.0, static_cast<double>(sender_->BandwidthEstimate().ToBitsPerSecond()), 1000000.0);
  // The window of two BDPs plus ACK aggregation keeps the queue below two RTTs of the path.
  EXPECT_LT(link_->max_queueing_delay(), Ms(80));
}

TEST_F(Bbr2OnALinkTest, Bbr2LearnsAnInflightBoundFromLossOnAShallowBuffer) {
  Start(Link(10000000, 20, 15000));
  link_->Run(Delta::FromSeconds(5));
  EXPECT_NE(Bbr2NetworkModel::kUnset, sender_->model().inflight_hi());
  link_->ResetMeasurements();
  link_->Run(Delta::FromSeconds(10));
  EXPECT_GT(link_->delivered_bytes() * 8 / 10, 8000000u);
  // Losses stay rare once the bound is known: well under 1 % of the about 10000 packets.
  EXPECT_LT(link_->lost_packets(), 100u);
}

TEST_F(Bbr2OnALinkTest, Bbr2ProbesRttWithTheWindowAtTheMinimum) {
  Start(Link(10000000, 20, 200000));
  bool probed = false;
  for (int i = 0; i < 1500 && !probed; ++i) {
    link_->Run(Ms(10));
    probed = sender_->mode() == Bbr2Mode::PROBE_RTT;
  }
  ASSERT_TRUE(probed);
  EXPECT_EQ(sender_->GetMinimumCongestionWindow(), sender_->GetCongestionWindow());
  link_->Run(Ms(400));
  EXPECT_EQ(Bbr2Mode::PROBE_BW, sender_->mode());
}

class Bbr2SenderTest : public ::testing::Test {
 protected:
  Bbr2SenderTest() : sender_(now_, &rtt_, &unacked_, 10, 43666, &random_, nullptr) {}

  Time now_ = Time::FromMilliseconds(100000);
  RttStats rtt_;
  SimulatedUnackedPacketMap unacked_;
  SimpleRandom random_{5};
  Bbr2Sender sender_;
};

TEST_F(Bbr2SenderTest, StartsInStartupPacingTheWindowAtHighGain) {
  EXPECT_EQ(Bbr2Mode::STARTUP, sender_.mode());
  EXPECT_EQ(14600u, sender_.GetCongestionWindow());
  // 14600 B over the initial 100 ms x 2.885.
  EXPECT_EQ(Bps(std::llround(1168000 * static_cast<double>(2.885f))), sender_.PacingRate());
  EXPECT_TRUE(sender_.ShouldSendProbingPacket());
  EXPECT_FALSE(sender_.InRecovery());
  EXPECT_EQ(CongestionControlType::kBbr2, sender_.GetCongestionControlType());
}

TEST_F(Bbr2SenderTest, FirstAcknowledgementPacesTheWindowOverTheMinimumRtt) {
  sender_.OnPacketSent(now_, 0, PacketNumber(1), 1460, true);
  unacked_.Add(1, 1460);
  SendAlgorithmInterface::AckedPacketVector acked;
  SendAlgorithmInterface::CongestionPacket packet;
  packet.packet_number = PacketNumber(1);
  packet.bytes = 1460;
  acked.push_back(packet);
  unacked_.Remove(1);
  sender_.OnCongestionEvent(true, 1460, now_ + Ms(50), acked, {});
  // The initial window of 14600 B over the 50 ms RTT sample, not the estimate.
  EXPECT_EQ(Bps(2336000), sender_.PacingRate());
  EXPECT_EQ(Ms(50), sender_.model().MinRtt());
}

// Before the RTT statistics have any update, a first event whose packets carry no RTT (a loss
// alone) leaves the minimum RTT unknown; the next RTT sample sets it.
TEST_F(Bbr2SenderTest, AFirstEventWithoutAnRttSampleLeavesTheMinimumUnknownUntilOneArrives) {
  for (uint32_t n = 1; n <= 2; ++n) {
    sender_.OnPacketSent(now_, 1460 * (n - 1), PacketNumber(n), 1460, true);
    unacked_.Add(n, 1460);
  }
  SendAlgorithmInterface::CongestionPacket packet;
  packet.packet_number = PacketNumber(1);
  packet.bytes = 1460;
  unacked_.Remove(1);
  sender_.OnCongestionEvent(false, 2920, now_ + Ms(30), {}, SendAlgorithmInterface::LostPacketVector{packet});
  EXPECT_TRUE(sender_.model().MinRtt().IsInfinite());
  EXPECT_EQ(0u, sender_.model().BDP(Bps(1000000)));

  packet.packet_number = PacketNumber(2);
  unacked_.Remove(2);
  SendAlgorithmInterface::AckedPacketVector acked;
  acked.push_back(packet);
  sender_.OnCongestionEvent(true, 1460, now_ + Ms(50), acked, {});
  EXPECT_EQ(Ms(50), sender_.model().MinRtt());
}

// Losses end STARTUP; the lost packet is acknowledged after all in the next event. DRAIN must still
// see the true bytes in flight and hand over to PROBE_BW once the pipe has drained, and the
// app-limited path that follows, one packet at a time, stays there.
TEST_F(Bbr2SenderTest, ALostPacketAcknowledgedLateStillLetsDrainEnd) {
  auto packet = [](uint32_t number) {
    SendAlgorithmInterface::CongestionPacket p;
    p.packet_number = PacketNumber(number);
    p.bytes = 1200;
    return p;
  };
  for (uint32_t n = 1; n <= 20; ++n) {
    sender_.OnPacketSent(now_, (n - 1) * 1200, PacketNumber(n), 1200, true);
    unacked_.Add(n, 1200);
  }
  now_ += Ms(50);
  rtt_.UpdateRtt(Ms(50), Delta::Zero(), now_);
  SendAlgorithmInterface::AckedPacketVector acked;
  for (uint32_t n = 2; n <= 9; ++n) {
    acked.push_back(packet(n));
    unacked_.Remove(n);
  }
  unacked_.Remove(10);
  sender_.OnCongestionEvent(true, 24000, now_, acked, {packet(10)});

  now_ += Ms(5);
  acked.clear();
  for (uint32_t n : {1u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u}) {
    acked.push_back(packet(n));
    unacked_.Remove(n);
  }
  sender_.OnCongestionEvent(true, 12000, now_, acked, {});
  const Bbr2NetworkModel& model = sender_.model();
  EXPECT_EQ(24000u, model.total_bytes_sent());
  EXPECT_EQ(22800u, model.total_bytes_acked());
  EXPECT_EQ(1200u, model.total_bytes_lost());
  // Nothing is in flight any more: DRAIN is over.
  EXPECT_EQ(Bbr2Mode::PROBE_BW, sender_.mode());

  sender_.OnPacketSent(now_, 0, PacketNumber(21), 1200, true);
  unacked_.Add(21, 1200);
  now_ += Ms(50);
  rtt_.UpdateRtt(Ms(50), Delta::Zero(), now_);
  unacked_.Remove(21);
  acked.clear();
  acked.push_back(packet(21));
  sender_.OnCongestionEvent(true, 1200, now_, acked, {});
  EXPECT_EQ(Bbr2Mode::PROBE_BW, sender_.mode());
}

TEST_F(Bbr2SenderTest, InitialWindowIsBoundedAndOnlySetInStartup) {
  sender_.SetInitialCongestionWindowInPackets(1);
  EXPECT_EQ(sender_.GetMinimumCongestionWindow(), sender_.GetCongestionWindow());
  sender_.SetInitialCongestionWindowInPackets(100000);
  EXPECT_EQ(43666u * 1460, sender_.GetCongestionWindow());
}

TEST_F(Bbr2SenderTest, NonRetransmittablePacketsAreNeverBlocked) {
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 1000000, false));
  EXPECT_EQ(Delta::Infinite(), sender_.TimeUntilSend(now_, 14600, true));
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 14599, true));
}

// The single-precision STARTUP gain 2.885 scales the BDP in double precision before truncation:
// a single-precision product would come out one byte higher for these BDPs.
TEST(Bbr2TargetWindowTest, TheGainScalesTheBdpInDoublePrecision) {
  struct Case {
    uint32_t packets;
    uint32_t packet_bytes;  // all acknowledged 50 ms after sending: BDP = packets x packet_bytes
    uint32_t target;
  };
  for (const Case& c : {Case{10, 1460, 42120}, Case{100, 1000, 288499}}) {
    const Time now = Time::FromMilliseconds(100000);
    RttStats rtt;
    SimulatedUnackedPacketMap unacked;
    SimpleRandom random{5};
    Bbr2Sender sender(now, &rtt, &unacked, 10, 43666, &random, nullptr);
    SendAlgorithmInterface::AckedPacketVector acked;
    for (uint32_t n = 1; n <= c.packets; ++n) {
      sender.OnPacketSent(now, unacked.bytes_in_flight(), PacketNumber(n), c.packet_bytes, true);
      unacked.Add(n, c.packet_bytes);
      SendAlgorithmInterface::CongestionPacket packet;
      packet.packet_number = PacketNumber(n);
      packet.bytes = c.packet_bytes;
      acked.push_back(packet);
    }
    const uint32_t prior = unacked.bytes_in_flight();
    for (uint32_t n = 1; n <= c.packets; ++n) unacked.Remove(n);
    sender.OnCongestionEvent(true, prior, now + Ms(50), acked, {});
    ASSERT_EQ(c.packets * c.packet_bytes, sender.model().BDP(sender.model().BandwidthEstimate()));
    EXPECT_EQ(c.target, Bbr2SenderPeer::GetTargetCongestionWindow(sender, 2.885f)) << c.packets;
  }
}

// The loss threshold 0.02 scales the inflight at send in double precision: one lost packet of
// 50 in flight (1460 of 73000 bytes) exceeds trunc(1459.99...) = 1459, where the single-precision
// product 1460 would not be exceeded.
TEST(Bbr2NetworkModelTest, InflightTooHighComparesLossesWithADoublePrecisionThreshold) {
  struct Case {
    uint32_t packets;  // of 1460 bytes; the last one is lost
    bool too_high;
  };
  for (const Case& c : {Case{50, true}, Case{51, false}}) {
    const Bbr2Params params;
    Bbr2NetworkModel model(&params, Ms(100), Time(), 1.0f, 2.885f, nullptr);
    const Time now = Time::FromMilliseconds(100000);
    for (uint32_t n = 1; n <= c.packets; ++n) model.OnPacketSent(now, 1460 * (n - 1), PacketNumber(n), 1460, true);
    SendAlgorithmInterface::CongestionPacket lost;
    lost.packet_number = PacketNumber(c.packets);
    lost.bytes = 1460;
    Bbr2CongestionEvent event;
    model.OnCongestionEventStart(now + Ms(50), {}, SendAlgorithmInterface::LostPacketVector{lost}, &event);
    ASSERT_EQ(1460u, event.bytes_lost);
    EXPECT_EQ(c.too_high, model.IsInflightTooHigh(event)) << c.packets;
  }
}

TEST(Bbr2NamesTest, ModesAndPhasesHaveNames) {
  EXPECT_EQ("PROBE_RTT", Bbr2ModeToString(Bbr2Mode::PROBE_RTT));
  EXPECT_EQ("<Invalid Mode>", Bbr2ModeToString(static_cast<Bbr2Mode>(7)));
  EXPECT_EQ("PROBE_REFILL", Bbr2ProbeBwMode::CyclePhaseToString(Bbr2ProbeBwMode::CyclePhase::PROBE_REFILL));
  EXPECT_EQ("<Invalid CyclePhase>", Bbr2ProbeBwMode::CyclePhaseToString(static_cast<Bbr2ProbeBwMode::CyclePhase>(9)));
}

TEST_F(Bbr2OnALinkTest, ProbeCyclesStartWithRandomOffsetsWithinTheirBounds) {
  Start(Link(10000000, 20, 200000));
  Time last_cycle;
  int cycles = 0;
  for (int i = 0; i < 2000; ++i) {
    link_->Run(Ms(10));
    const Bbr2ProbeBwMode& mode = sender_->probe_bw_mode();
    if (sender_->mode() != Bbr2Mode::PROBE_BW || mode.phase() != Bbr2ProbeBwMode::CyclePhase::PROBE_DOWN ||
        mode.cycle_start_time() == last_cycle) {
      continue;
    }
    last_cycle = mode.cycle_start_time();
    ++cycles;
    EXPECT_LE(mode.rounds_since_probe(), 1u);
    EXPECT_GE(mode.probe_wait_time(), Ms(2000));
    EXPECT_LE(mode.probe_wait_time(), Ms(2999));
  }
  EXPECT_GT(cycles, 3);
}

}  // namespace
}  // namespace quaro::kvt::test
