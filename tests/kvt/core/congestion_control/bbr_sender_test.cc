#include "kvt/core/congestion_control/bbr_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kvt/base/connection_stats.h"
#include "kvt/base/random.h"
#include "kvt/base/utils.h"
#include "kvt/core/congestion_control/pacing_sender.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/core/congestion_control/simulated_link.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/rtt_stats_peer.h"

namespace quaro::kvt::test {

class BbrSenderPeer {
 public:
  static BbrSender::MaxBandwidthFilter* max_bandwidth(BbrSender* sender) { return &sender->max_bandwidth_; }
  static uint32_t cycle_index(const BbrSender& sender) { return sender.cycle_current_offset_; }
  static void EnterProbeBandwidthMode(BbrSender* sender, time::Time now) { sender->EnterProbeBandwidthMode(now); }
  static void set_round_trip_count(BbrSender* sender, uint64_t rounds) { sender->round_trip_count_ = rounds; }
  static uint32_t congestion_window(const BbrSender& sender) { return sender.congestion_window_; }
  static uint32_t max_ack_height(const BbrSender& sender) { return sender.max_ack_height_.GetBest(); }
};

namespace {

using Delta = time::Time::Delta;
using Time = time::Time;

// A BBR sender behind a path's pacer on a simulated bottleneck.
class BbrOnALinkTest : public ::testing::Test {
 protected:
  void Start(const SimulatedLink::Params& params, bool with_stats = true) {
    stats_.reference_time = start_;
    link_ = std::make_unique<SimulatedLink>(params, &rtt_, &stats_, start_);
    sender_ = std::make_unique<BbrSender>(start_, &rtt_, &link_->unacked(), 20, 43666, &random_,
                                          with_stats ? &stats_ : nullptr);
    pacer_.set_sender(sender_.get());
    pacer_.SetEnabled(true);
    link_->set_sender(sender_.get(), &pacer_);
  }

  Time start_ = Time::FromMilliseconds(1000);
  RttStats rtt_;
  ConnectionStats stats_;
  SimpleRandom random_{7};
  PacingSender pacer_{Ms(1), 10, Bps(50000)};
  std::unique_ptr<SimulatedLink> link_;
  std::unique_ptr<BbrSender> sender_;
};

TEST_F(BbrOnALinkTest, BbrReachesBottleneckBandwidthOnASimulatedLink) {
  Start(Link(10000000, 20, 200000));
  link_->Run(Delta::FromSeconds(3));
  EXPECT_TRUE(sender_->is_at_full_bandwidth());
  EXPECT_EQ(BbrSender::PROBE_BW, sender_->mode());
  EXPECT_EQ(1u, stats_.startup_entries);
  EXPECT_GT(stats_.startup_rounds, 3u);
  link_->ResetMeasurements();
  link_->Run(Delta::FromSeconds(8));
  // At least 90 % of the link, an estimate within 10 % of it, and a queue of well under one RTT.
  EXPECT_GT(link_->delivered_bytes() * 8 / 8, 9000000u);
  EXPECT_NEAR(10000000.0 * 0.95, static_cast<double>(sender_->BandwidthEstimate().ToBitsPerSecond()), 1000000.0);
  EXPECT_LT(link_->max_queueing_delay(), Ms(40));
  EXPECT_EQ(0u, link_->lost_packets());
  // In PROBE_BW as in every mode the pacer is given 95 % of the gain times the estimate.
  ASSERT_EQ(BbrSender::PROBE_BW, sender_->mode());
  const double target =
      std::llround(sender_->pacing_gain() *
                   static_cast<double>(BbrSenderPeer::max_bandwidth(sender_.get())->GetBest().ToBitsPerSecond()));
  EXPECT_EQ(Bps(std::llround(target * 0.95)), sender_->PacingRate());
  // Two one-way delays plus one packet's service time.
  EXPECT_EQ(Delta::FromMicroseconds(40960), sender_->min_rtt());
}

TEST_F(BbrOnALinkTest, BbrWithoutStatisticsStillConverges) {
  Start(Link(5000000, 30, 200000), /*with_stats=*/false);
  link_->Run(Delta::FromSeconds(4));
  link_->ResetMeasurements();
  link_->Run(Delta::FromSeconds(6));
  EXPECT_GT(link_->delivered_bytes() * 8 / 6, 4500000u);
  EXPECT_EQ(BbrSender::PROBE_BW, sender_->mode());
}

TEST_F(BbrOnALinkTest, BbrProbesRttAfterTenSecondsAndReturnsToProbeBw) {
  Start(Link(10000000, 20, 200000));
  link_->Run(Delta::FromSeconds(5));
  bool probed = false;
  for (int i = 0; i < 1000 && !probed; ++i) {
    link_->Run(Ms(10));
    probed = sender_->mode() == BbrSender::PROBE_RTT;
  }
  ASSERT_TRUE(probed);
  link_->Run(Ms(500));
  EXPECT_EQ(BbrSender::PROBE_BW, sender_->mode());
}

TEST_F(BbrOnALinkTest, BbrFollowsABandwidthDropWithABoundedQueue) {
  Start(Link(10000000, 20, 200000));
  link_->Run(Delta::FromSeconds(5));
  link_->set_rate(Bps(4000000));
  link_->Run(Delta::FromSeconds(5));
  link_->ResetMeasurements();
  link_->Run(Delta::FromSeconds(5));
  EXPECT_NEAR(4000000.0 * 0.95, static_cast<double>(sender_->BandwidthEstimate().ToBitsPerSecond()), 600000.0);
  EXPECT_GT(link_->delivered_bytes() * 8 / 5, 3600000u);
  EXPECT_LT(link_->max_queueing_delay(), Ms(40));
}

TEST_F(BbrOnALinkTest, RandomLossNeitherStartsRecoveryNorSlowsTheSender) {
  Start(Link(10000000, 20, 200000));
  stats_.current_loss_type = 2;
  link_->Run(Delta::FromSeconds(3));
  link_->ResetMeasurements();
  bool recovered = false;
  for (int i = 0; i < 50; ++i) {  // one drop every 100 ms, about 1 % of the packets
    link_->DropNextPacket();
    link_->Run(Ms(100));
    recovered |= sender_->InRecovery();
  }
  EXPECT_GT(link_->lost_packets(), 40u);
  EXPECT_FALSE(recovered);
  EXPECT_GT(link_->delivered_bytes() * 8 / 5, 8500000u);
}

TEST_F(BbrOnALinkTest, CongestionLossOnAShallowBufferEntersRecovery) {
  Start(Link(10000000, 20, 15000));
  bool recovered = false;
  for (int i = 0; i < 30; ++i) {
    link_->Run(Ms(100));
    recovered |= sender_->InRecovery();
  }
  EXPECT_TRUE(recovered);
  EXPECT_GT(link_->lost_packets(), 0u);
  link_->ResetMeasurements();
  link_->Run(Delta::FromSeconds(5));
  EXPECT_GT(link_->delivered_bytes() * 8 / 5, 7000000u);
  EXPECT_LE(link_->max_queueing_delay(), Ms(13));  // never beyond the buffer
}

// A sender fed by hand: packets of 1460 bytes, one ACK event at a time.
class BbrSenderTest : public ::testing::Test {
 protected:
  BbrSenderTest() { Make(10); }

  void Make(uint32_t initial_packets, bool with_stats = true) {
    sender_ = std::make_unique<BbrSender>(now_, &rtt_, &unacked_, initial_packets, 43666, &random_,
                                          with_stats ? &stats_ : nullptr);
  }
  void Send(uint32_t number) {
    sender_->OnPacketSent(now_, unacked_.bytes_in_flight(), PacketNumber(number), 1460, true);
    unacked_.Add(number, 1460);
  }
  // One ACK event acknowledging |number| and, when given, declaring |lost| lost.
  void Ack(uint32_t number, uint32_t lost = 0) {
    SendAlgorithmInterface::AckedPacketVector acked;
    SendAlgorithmInterface::LostPacketVector losses;
    SendAlgorithmInterface::CongestionPacket packet;
    packet.bytes = 1460;
    packet.packet_number = PacketNumber(number);
    acked.push_back(packet);
    if (lost != 0) {
      packet.packet_number = PacketNumber(lost);
      losses.push_back(packet);
    }
    const uint32_t prior = unacked_.bytes_in_flight();
    unacked_.Remove(number);
    if (lost != 0) unacked_.Remove(lost);
    sender_->OnCongestionEvent(true, prior, now_, acked, losses);
  }

  Time now_ = Time::FromMilliseconds(100000);
  RttStats rtt_;
  ConnectionStats stats_;
  SimulatedUnackedPacketMap unacked_;
  SimpleRandom random_{3};
  std::unique_ptr<BbrSender> sender_;
};

TEST_F(BbrSenderTest, PacesAtStartupGainOverInitialRttBeforeAnyEstimate) {
  // 2.885 x 14600 B x 8 / 100 ms, reported at 95 %.
  EXPECT_EQ(Bps(std::llround(std::llround(2.885 * 1168000) * 0.95)), sender_->PacingRate());
  EXPECT_EQ(sender_->PacingRate(), sender_->PaddingRate());
  EXPECT_TRUE(sender_->InSlowStart());
  EXPECT_TRUE(sender_->CanProbe());
  EXPECT_EQ(CongestionControlType::kBbr, sender_->GetCongestionControlType());
}

TEST_F(BbrSenderTest, FirstEstimatePacesTheInitialWindowOverTheRecentMinimumRtt) {
  RttStatsPeer::Set(&rtt_, Ms(50), Ms(50), Delta::Zero());
  Send(1);
  now_ += Ms(50);
  Ack(1);
  EXPECT_EQ(Bps(std::llround(2336000 * 0.95)), sender_->PacingRate());

  Make(10);
  SendAlgorithmInterface::Config config;
  config.application_params = SendAlgorithmInterface::ApplicationParams{Bps(0), Bps(1000000)};
  sender_->SetFromConfig(config);
  Send(2);
  now_ += Ms(50);
  Ack(2);
  EXPECT_EQ(Bps(1900000), sender_->PacingRate());
}

TEST_F(BbrSenderTest, RandomLossCountsAsDeliveredWithoutRecovery) {
  stats_.current_loss_type = 2;
  for (uint32_t n = 1; n <= 4; ++n) Send(n);
  now_ += Ms(50);
  Ack(2, 1);
  EXPECT_FALSE(sender_->InRecovery());
  // Congestion loss does start recovery.
  stats_.current_loss_type = 1;
  Ack(4, 3);
  EXPECT_TRUE(sender_->InRecovery());
}

// With loss taken as random, every event's packets reach the model in packet-number order, also
// when nothing was lost: the largest acknowledged packet closes the round.
TEST_F(BbrSenderTest, RandomLossOrdersTheAcknowledgedPacketsOfAnEventWithoutLosses) {
  stats_.current_loss_type = 2;
  Send(1);
  Send(2);
  now_ += Ms(50);
  Ack(1);  // the first round ends at packet 2
  const uint64_t rounds = sender_->round_trip_count();
  Send(3);
  now_ += Ms(50);
  SendAlgorithmInterface::AckedPacketVector acked;
  for (const uint32_t number : {3u, 2u}) {  // two ACK frames, the newer one first
    SendAlgorithmInterface::CongestionPacket packet;
    packet.bytes = 1460;
    packet.packet_number = PacketNumber(number);
    acked.push_back(packet);
  }
  const uint32_t prior = unacked_.bytes_in_flight();
  unacked_.Remove(2);
  unacked_.Remove(3);
  sender_->OnCongestionEvent(true, prior, now_, acked, {});
  EXPECT_EQ(rounds + 1, sender_->round_trip_count());
}

TEST_F(BbrSenderTest, LossesDoNotEndStartupBeforeThreeRoundsWithoutAQuarterOfGrowth) {
  // Six or seven packets a 50 ms round with data waiting all along; the second round loses
  // |lost| of them to congestion without the estimate growing by a quarter. Losses alone never
  // end STARTUP: it still runs when the lossy round closes, and it ends at the same round
  // whatever was lost, once three round starts in a row found no quarter of growth.
  std::vector<int> exit_rounds;
  for (const uint32_t lost : {0u, 1u, 3u}) {
    SCOPED_TRACE(testing::Message() << lost << " lost");
    Make(10);
    unacked_ = SimulatedUnackedPacketMap();
    stats_.current_loss_type = 1;
    stats_.queued_bytes = 65536;
    RttStatsPeer::Set(&rtt_, Ms(50), Ms(50), Delta::Zero());
    for (uint32_t n = 1; n <= 6; ++n) Send(n);
    now_ += Ms(50);
    for (uint32_t n = 1; n <= 6; ++n) Ack(n);
    for (uint32_t n = 7; n <= 13; ++n) Send(n);
    now_ += Ms(50);
    Ack(7);  // opens the second round
    // Packets 8, 10 and 12 are the ones that may be lost.
    for (uint32_t candidate = 8; candidate <= 12; candidate += 2) {
      if ((candidate - 8) / 2 < lost) {
        Ack(candidate + 1, candidate);
      } else {
        Ack(candidate);
        Ack(candidate + 1);
      }
    }
    // Later rounds carry seven packets each: no growth at all.
    uint32_t next = 14;
    int round = 2;
    while (round < 12) {
      const uint32_t first = next;
      for (; next < first + 7; ++next) Send(next);
      now_ += Ms(50);
      Ack(first);  // closes the previous round
      ++round;
      if (round == 3) {
        EXPECT_TRUE(sender_->InSlowStart());
      }
      if (!sender_->InSlowStart()) break;
      for (uint32_t n = first + 1; n < next; ++n) Ack(n);
    }
    EXPECT_FALSE(sender_->InSlowStart());
    exit_rounds.push_back(round);
  }
  // The second round start set the baseline; the third, fourth and fifth found no quarter of
  // growth over it.
  EXPECT_EQ(exit_rounds[0], 5);
  EXPECT_EQ(exit_rounds[0], exit_rounds[1]);
  EXPECT_EQ(exit_rounds[0], exit_rounds[2]);
}

TEST_F(BbrSenderTest, ASampleFarBelowTheEstimateLogsTheRoundOfTheEstimate) {
  // Without statistics the samples feed the filter directly; the filter's best dates from round
  // 198 when a sample of a fortieth of it arrives at round 201.
  Make(10, /*with_stats=*/false);
  BbrSenderPeer::set_round_trip_count(sender_.get(), 200);
  BbrSenderPeer::max_bandwidth(sender_.get())->Reset(Bps(10000000), 198);
  Send(1);
  now_ += Ms(50);
  LogCapture capture;
  Ack(1);
  EXPECT_TRUE(Logged(capture, "update to lower smpl bw: ")) << (capture.lines().empty() ? "" : capture.lines()[0].second);
  EXPECT_TRUE(Logged(capture, ", current round: 201, max bandwidth round: 198"));
}

TEST_F(BbrSenderTest, ProbeBwNeverStartsInTheDrainingPhase) {
  for (uint32_t seed = 0; seed < 50; ++seed) {
    SimpleRandom random(seed);
    BbrSender sender(now_, &rtt_, &unacked_, 10, 43666, &random, &stats_);
    BbrSenderPeer::EnterProbeBandwidthMode(&sender, now_);
    EXPECT_NE(1u, BbrSenderPeer::cycle_index(sender));
    if (BbrSenderPeer::cycle_index(sender) == 0) {
      EXPECT_FLOAT_EQ(1.25f, sender.pacing_gain());
      // The same phase on a bandwidth-limited path probes at 1.1.
      stats_.application_limited = true;
      SimpleRandom again(seed);
      BbrSender replay(now_, &rtt_, &unacked_, 10, 43666, &again, &stats_);
      BbrSenderPeer::EnterProbeBandwidthMode(&replay, now_);
      EXPECT_FLOAT_EQ(1.1f, replay.pacing_gain());
      stats_.application_limited = false;
    }
  }
}

TEST_F(BbrSenderTest, SlowOrShortPathsGetATwoPacketMinimumWindow) {
  // 600 kbit/s over the initial 100 ms is a BDP of 7500 bytes, below 8760.
  BbrSenderPeer::max_bandwidth(sender_.get())->Reset(Bps(600000), 0);
  Send(1);
  now_ += Ms(100);
  Ack(1);
  EXPECT_EQ(2920u, sender_->min_congestion_window());
  // 1 Mbit/s without an application maximum: the default minimum.
  Make(10);
  BbrSenderPeer::max_bandwidth(sender_.get())->Reset(Bps(1000000), 0);
  Send(2);
  now_ += Ms(100);
  Ack(2);
  EXPECT_EQ(5840u, sender_->min_congestion_window());
  // With an application maximum: 343.6 Gbit/s over a 100 ms round trip is a BDP just beyond
  // 4 GiB, anything but short.
  Make(10);
  SendAlgorithmInterface::Config config;
  config.application_params = SendAlgorithmInterface::ApplicationParams{Bps(0), Bps(1000000)};
  config.private_flags = 0x40;
  sender_->SetFromConfig(config);
  BbrSenderPeer::max_bandwidth(sender_.get())->Reset(Bps(343597440000), 0);
  Send(3);
  now_ += Ms(100);
  Ack(3);
  ASSERT_EQ(Ms(100), sender_->min_rtt());
  EXPECT_EQ(5840u, sender_->min_congestion_window());
}

// An aggregation epoch that outlasts 4 GiB at the estimate: the bytes the estimate explains stay
// above what arrived, so the late ACK opens a new epoch instead of counting as a burst.
TEST_F(BbrSenderTest, ALongPauseBetweenAcksCountsNoAggregation) {
  BbrSenderPeer::max_bandwidth(sender_.get())->Reset(Bps(100000000), 0);
  Send(1);
  Send(2);
  now_ += Ms(50);
  Ack(1);
  ASSERT_EQ(0u, BbrSenderPeer::max_ack_height(*sender_));
  // 100 Mbit/s over this pause are 4294968000 bytes, 704 beyond 2^32.
  now_ += Delta::FromMicroseconds(343597440);
  Ack(2);
  ASSERT_EQ(Bps(100000000), sender_->max_bandwidth());
  EXPECT_EQ(0u, BbrSenderPeer::max_ack_height(*sender_));
}

// Window terms of 4 GiB or more stay at the top of the u32 range: at full bandwidth the window
// keeps growing by what is acknowledged instead of falling to a wrapped remainder.
TEST_F(BbrSenderTest, WindowTermsBeyondFourGibibytesStayAtTheTop) {
  struct Case {
    int64_t bps;
    int64_t reorder_delay_us;
    uint32_t compensation;
  };
  for (const Case& c : {Case{1000000000000, 1, 125000},  // the target window alone is beyond 4 GiB
                        Case{100000000, 343597440, 4294967295u}}) {  // 4294968000 bytes of compensation
    SCOPED_TRACE(testing::Message() << c.bps << " bit/s, " << c.reorder_delay_us << " us");
    Make(100);
    unacked_ = SimulatedUnackedPacketMap();
    stats_.reorder_ratio = 0.5f;
    stats_.reordered_count = 5;
    stats_.reorder_delay = Delta::FromMicroseconds(c.reorder_delay_us);
    // A smoothed RTT far above the minimum ends STARTUP from the second round on.
    RttStatsPeer::Set(&rtt_, Ms(1000), Ms(50), Delta::Zero());
    BbrSenderPeer::max_bandwidth(sender_.get())->Reset(Bps(c.bps), 0);
    Send(1);
    now_ += Ms(50);
    Ack(1);
    Send(2);
    Send(3);
    now_ += Ms(50);
    Ack(2);
    Ack(3);
    ASSERT_TRUE(sender_->is_at_full_bandwidth());
    ASSERT_EQ(Bps(c.bps), sender_->max_bandwidth());
    EXPECT_EQ(c.compensation, sender_->GetCongestionWindowCompensation());
    EXPECT_EQ(100u * 1460 + 3 * 1460, sender_->GetCongestionWindow());
  }
}

// In STARTUP the window keeps growing while it is below a target whose BDP is just beyond 4 GiB
// (343.6 Gbit/s over 100 ms), instead of stopping at a target cut to the wrapped remainder.
TEST_F(BbrSenderTest, AStartupTargetBeyondFourGibibytesKeepsTheWindowGrowing) {
  Make(4);
  BbrSenderPeer::max_bandwidth(sender_.get())->Reset(Bps(343597440000), 0);
  for (uint32_t n = 1; n <= 6; ++n) Send(n);
  now_ += Ms(100);
  for (uint32_t n = 1; n <= 5; ++n) Ack(n);
  ASSERT_EQ(Ms(100), sender_->min_rtt());
  ASSERT_TRUE(sender_->InSlowStart());
  // Four packets' worth grow the window as the initial window; the fifth because of the target.
  EXPECT_EQ(4u * 1460 + 5 * 1460, sender_->GetCongestionWindow());
}

// A compensation at the top of the u32 range keeps the recovery window there too: the window in
// recovery is the congestion window, not the wrapped sum of the bytes in flight and acknowledged.
TEST_F(BbrSenderTest, ARecoveryWindowWithACompensationAtTheTopStaysAtTheTop) {
  stats_.current_loss_type = 1;
  stats_.reorder_ratio = 0.5f;
  stats_.reordered_count = 5;
  stats_.reorder_delay = Delta::FromMicroseconds(343597440);  // 4294968000 bytes at 100 Mbit/s
  BbrSenderPeer::max_bandwidth(sender_.get())->Reset(Bps(100000000), 0);
  for (uint32_t n = 1; n <= 4; ++n) Send(n);
  now_ += Ms(50);
  Ack(2, 1);
  ASSERT_TRUE(sender_->InRecovery());
  ASSERT_EQ(4294967295u, sender_->GetCongestionWindowCompensation());
  EXPECT_EQ(10u * 1460 + 1460, sender_->GetCongestionWindow());  // the STARTUP window
}

TEST_F(BbrSenderTest, AppLimitedAgingDependsOnTheSmoothedRtt) {
  SendAlgorithmInterface::Config config;
  config.private_flags = 0x100;
  struct Case {
    int64_t srtt_ms;
    uint64_t age_rounds;
  };
  for (const Case& c : {Case{20, 5}, Case{10, 0}}) {
    Make(10);
    sender_->SetFromConfig(config);
    RttStatsPeer::Set(&rtt_, Ms(c.srtt_ms), Ms(c.srtt_ms), Delta::Zero());
    BbrSenderPeer::set_round_trip_count(sender_.get(), 20);
    BbrSender::MaxBandwidthFilter* filter = BbrSenderPeer::max_bandwidth(sender_.get());
    filter->Reset(Bps(5000000), 20);
    sender_->OnApplicationLimited(now_, 0);
    // The estimate now dates from round 20 - k: it expires k rounds sooner.
    filter->Update(Bps(1000000), 20 - c.age_rounds + 11);
    EXPECT_EQ(Bps(1000000), filter->GetBest()) << c.srtt_ms;
    filter->Reset(Bps(5000000), 20);
  }
}

TEST_F(BbrSenderTest, InitialWindowSettingsApplyOnlyInStartupAndNeverBelowTheMinimum) {
  sender_->SetInitialCongestionWindowInPackets(0);
  EXPECT_EQ(5840u, sender_->GetCongestionWindow());
  sender_->SetInitialCongestionWindowInPackets(30);
  EXPECT_EQ(43800u, sender_->GetCongestionWindow());
  // 8 Mbit/s over the initial 100 ms is 100000 bytes: 68 packets.
  sender_->SetInitialBandwidthEstimation(Bps(8000000));
  EXPECT_EQ(68u * 1460, sender_->GetCongestionWindow());
  EXPECT_EQ(Bps(8000000), sender_->max_bandwidth());
  BbrSenderPeer::EnterProbeBandwidthMode(sender_.get(), now_);
  sender_->SetInitialCongestionWindowInPackets(10);
  sender_->SetInitialBandwidthEstimation(Bps(80000000));
  EXPECT_EQ(68u * 1460, sender_->GetCongestionWindow());
}

TEST_F(BbrSenderTest, ApplicationMaximumCapsTheInitialWindow) {
  Make(100);
  SendAlgorithmInterface::Config config;
  // Twice 1 Mbit/s over the initial 100 ms: 25000 bytes.
  config.application_params = SendAlgorithmInterface::ApplicationParams{Bps(500000), Bps(1000000)};
  sender_->SetFromConfig(config);
  EXPECT_EQ(25000u, sender_->GetCongestionWindow());
  EXPECT_EQ(Bps(100000), sender_->reviser()->floor_bandwidth());
  EXPECT_TRUE(sender_->reviser()->application_maximum_set());
}

TEST_F(BbrSenderTest, PrivateFlagsSwitchTheReviserAndLossRecovery) {
  SendAlgorithmInterface::Config config;
  config.private_flags = 0x40 | 0x80;
  sender_->SetFromConfig(config);
  EXPECT_EQ(nullptr, sender_->reviser());
  for (uint32_t n = 1; n <= 3; ++n) Send(n);
  Ack(2, 1);
  EXPECT_FALSE(sender_->InRecovery());
  config.private_flags = 0x2 | 0x8;
  sender_->SetFromConfig(config);
  ASSERT_NE(nullptr, sender_->reviser());
  EXPECT_FALSE(sender_->reviser()->loss_cap_enabled());
  EXPECT_FALSE(sender_->reviser()->always_cap());
}

TEST_F(BbrSenderTest, DebugStateNamesTheModeAndTheModel) {
  const std::string text = sender_->GetDebugState();
  EXPECT_EQ(0u, text.find("Mode: STARTUP, Maximum bandwidth: 0 kbps, Round trip counter: 0, Gain cycle index: 0, "
                          "Congestion window: 14600 bytes, (startup) Bandwidth at last round: 0 kbps"));
  EXPECT_NE(std::string::npos, text.find("Last sample is app-limited: no"));
  EXPECT_EQ("???", BbrSender::ModeToString(static_cast<BbrSender::Mode>(4)));
}

// In recovery the sender sends within the recovery window, but the debug text shows the
// congestion window itself.
TEST_F(BbrSenderTest, DebugStateShowsTheCongestionWindowNotTheRecoveryBound) {
  for (uint32_t n = 1; n <= 4; ++n) Send(n);
  now_ += Ms(50);
  Ack(2, 1);
  ASSERT_TRUE(sender_->InRecovery());
  const uint32_t window = BbrSenderPeer::congestion_window(*sender_);
  ASSERT_NE(window, sender_->GetCongestionWindow());
  EXPECT_NE(std::string::npos,
            sender_->GetDebugState().find(", Congestion window: " + std::to_string(window) + " bytes"));
}

TEST_F(BbrSenderTest, PlotRecordsCarryTheQuiescenceDurationsAndTheSender) {
  stats_.time_since_last_packet_received = Ms(7);
  stats_.time_since_last_data_packet_sent = Ms(9);
  Send(1);
  now_ += Ms(50);
  SetEnableKvtPlot(true);
  {
    LogCapture capture;
    Ack(1);
    EXPECT_TRUE(Logged(capture, "peer quiescence duration/app quiescence duration/queueing time"));
    EXPECT_TRUE(Logged(capture, ": 7/9/"));
    EXPECT_TRUE(Logged(capture, "bbr(this/smpl_bw_is_app_limited/max bw/smpl bw"));
  }
  SetEnableKvtPlot(false);
}

// ACKs that arrive together exceed what the estimate explains; the record shows that excess.
TEST_F(BbrSenderTest, PlotRecordCarriesTheExcessAckedBytes) {
  for (uint32_t n = 1; n <= 3; ++n) Send(n);
  now_ += Ms(50);
  Ack(1);
  Ack(2);
  const uint32_t excess = BbrSenderPeer::max_ack_height(*sender_);
  ASSERT_GT(excess, 0u);
  SetEnableKvtPlot(true);
  {
    LogCapture capture;
    Ack(3);
    bool found = false;
    for (const auto& [severity, line] : capture.lines()) {
      if (line.find("/recovery window/excess acked): ") == std::string::npos) continue;
      found = true;
      // Keyed by the sender's address alone, as the other senders' records are.
      const std::string key = "KEY[" + std::to_string(reinterpret_cast<uintptr_t>(sender_.get())) + "]";
      EXPECT_NE(line.find(key), std::string::npos) << line;
      const std::string tail = "/" + std::to_string(excess);
      EXPECT_EQ(tail, line.substr(line.size() - std::min(line.size(), tail.size()))) << line;
    }
    EXPECT_TRUE(found);
  }
  SetEnableKvtPlot(false);
}

TEST_F(BbrSenderTest, FactoryBuildsBbrAndHandsItTheEstimate) {
  uint32_t window = 20;
  auto first = SendAlgorithmInterface::Create(now_, &rtt_, &unacked_, CongestionControlType::kBbr, &random_, &stats_,
                                              &window, nullptr);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(CongestionControlType::kBbr, first->GetCongestionControlType());
  auto* bbr = static_cast<BbrSender*>(first.get());
  BbrSenderPeer::max_bandwidth(bbr)->Reset(Bps(4000000), 0);
  auto second = SendAlgorithmInterface::Create(now_, &rtt_, &unacked_, CongestionControlType::kBbr, &random_, &stats_,
                                               &window, first.get());
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(20u, window);
  // The estimate is handed over at 95 %.
  EXPECT_EQ(Bps(3800000), static_cast<BbrSender*>(second.get())->max_bandwidth());
}

}  // namespace
}  // namespace quaro::kvt::test
