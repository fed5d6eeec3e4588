#include "kvt/core/congestion_control/quaro_cc_sender.h"

#include <gtest/gtest.h>

#include <memory>

#include "kvt/base/connection_stats.h"
#include "kvt/core/congestion_control/pacing_sender.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/core/congestion_control/simulated_link.h"
#include "tests/kvt/core/congestion_control/source_at_target.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {

class QuaroBandwidthEstimationPeer {
 public:
  static QuaroBandwidthEstimation::BackChannel& back_channel(QuaroBandwidthEstimation* estimation) {
    return *estimation->back_channel_;
  }
};

class QuaroCCSenderPeer {
 public:
  static QuaroBandwidthEstimation::BackChannel& back_channel(QuaroCCSender* sender) {
    return QuaroBandwidthEstimationPeer::back_channel(sender->estimation_.get());
  }
  static size_t sent_times(const QuaroCCSender& sender) { return sender.sent_times_.size(); }
};

namespace {

using Delta = time::Time::Delta;
using Time = time::Time;
using Estimation = QuaroBandwidthEstimation;

int64_t Published(const Estimation& estimation) {
  int64_t kbps = -1;
  EXPECT_TRUE(estimation.GetNetworkParameters(&kbps));
  return kbps;
}

// An estimator past its first check, with a calm RTT history and no start logic pending.
std::unique_ptr<Estimation> SettledEstimation(int64_t max_kbps = 800) {
  auto estimation = std::make_unique<Estimation>(Estimation::kLevel3, 10, max_kbps, 300, 1);
  estimation->SetPacketStat(PacketActStat::StatReport{});
  estimation->CheckUserBandwidth(1000);
  Estimation::BackChannel& bc = QuaroBandwidthEstimationPeer::back_channel(estimation.get());
  bc.bwe_valid = true;
  bc.min1 = 50;
  bc.rtt = bc.artt = bc.artt_smooth = 60;
  bc.rtt_count = 16;
  bc.bwsent = 100;
  bc.start_bwsent = 100;
  bc.rtt_updated = true;
  return estimation;
}

TEST(QuaroBandwidthEstimationTest, FirstCheckPublishesTheStartRateOverNinetyPercent) {
  Estimation estimation(Estimation::kLevel3, 10, 600, 300, 1);
  EXPECT_EQ(300, Published(estimation));  // the start rate before any check
  EXPECT_FALSE(estimation.TimeToUpdateUserBwEst(500));
  estimation.SetPacketStat(PacketActStat::StatReport{});
  EXPECT_TRUE(estimation.TimeToUpdateUserBwEst(1000));
  estimation.CheckUserBandwidth(1000);
  EXPECT_EQ(333, Published(estimation));
  EXPECT_FALSE(estimation.TimeToUpdateUserBwEst(1001));
}

TEST(QuaroBandwidthEstimationTest, CeilingDefaultsTo800AndAFloorAboveItIsIgnored) {
  struct Case {
    int64_t start_kbps;
    int64_t published;
  };
  for (const Case& c : {Case{100, 111}, Case{1000, 800}}) {
    Estimation estimation(Estimation::kLevel3, 900, 0, c.start_kbps, 1);
    estimation.SetPacketStat(PacketActStat::StatReport{});
    estimation.CheckUserBandwidth(1000);
    EXPECT_EQ(c.published, Published(estimation)) << c.start_kbps;
  }
}

TEST(QuaroBandwidthEstimationTest, LowRttGrowthShrinksAsTheQueueingIndicatorRises) {
  struct Case {
    int32_t diff;
    int64_t published;
  };
  // 333 grows by 333/64 + 15, 333/128 + 9, 333/128 + 6; from 70 on it holds.
  for (const Case& c : {Case{0, 353}, Case{40, 344}, Case{60, 341}, Case{70, 333}}) {
    auto estimation = SettledEstimation();
    Estimation::BackChannel& bc = QuaroBandwidthEstimationPeer::back_channel(estimation.get());
    bc.acc = c.diff;
    estimation->CheckUserBandwidth(2000);
    EXPECT_EQ(c.published, Published(*estimation)) << c.diff;
    if (c.diff >= 70) {
      // A fresh calm RTT with a high indicator re-learns the minimum and rebases the indicator.
      EXPECT_EQ(bc.acc, bc.accbase);
      EXPECT_EQ(80, bc.min1);
    }
  }
}

TEST(QuaroBandwidthEstimationTest, SevereRttCutsToTheDeliveredRateAndFlagsALimitForTwoSeconds) {
  auto estimation = SettledEstimation();
  Estimation::BackChannel& bc = QuaroBandwidthEstimationPeer::back_channel(estimation.get());
  bc.bwe = 790;
  bc.bwe_avg = 790;
  bc.bwsent = bc.start_bwsent = 760;
  bc.min1 = 40;
  bc.rtt = bc.artt = 400;
  bc.artt_smooth = 300;
  bc.acc = 250;
  estimation->CheckUserBandwidth(2000);
  EXPECT_EQ(760, Published(*estimation));
  // Above 90 % of the ceiling, yet the cut to the delivered rate flags a limited path.
  EXPECT_TRUE(estimation->MayBeBandwidthLimited());
  EXPECT_GT(bc.onhold, 0);  // the cut starts a hold at the smoothed average
  EXPECT_EQ(784u, bc.chold);

  estimation->CheckUserBandwidth(3000);
  EXPECT_EQ(784, Published(*estimation));  // growth capped by the hold
  EXPECT_TRUE(estimation->MayBeBandwidthLimited());
  estimation->CheckUserBandwidth(4001);
  EXPECT_FALSE(estimation->MayBeBandwidthLimited());
}

TEST(QuaroBandwidthEstimationTest, AnIndicatorSwingingAcrossItsWholeRangeStillReadsAsAQueue) {
  // The peer's receive times drive the indicator to the bottom of its range and back up: its
  // distance from the baseline is far above 70, which holds the estimate at low RTT.
  auto estimation = SettledEstimation();
  Estimation::BackChannel& bc = QuaroBandwidthEstimationPeer::back_channel(estimation.get());
  bc.acca = 2000000000;
  for (const int32_t jitter : {INT32_MIN, 200000000}) {
    PacketActStat::StatReport report;
    report.average_uplink_jitter = jitter;
    report.bandwidth = 100;
    estimation->SetPacketStat(report);
  }
  EXPECT_EQ(INT32_MIN, bc.accbase);
  EXPECT_GE(bc.accv, 0);
  estimation->CheckUserBandwidth(2000);
  EXPECT_EQ(333, Published(*estimation));
}

TEST(QuaroBandwidthEstimationTest, CalmRttCountsUpToAQueueingIndicatorOfThirty) {
  // Levels 2 and 3 call the RTT calm at a variation of up to 20 % of the average with an
  // indicator below 30, whatever the loss; beyond 10 % only a calm RTT counts.
  struct Case {
    int32_t diff;
    double loss;
    int32_t goodrtt;
  };
  for (const Case& c : {Case{25, 0.0, 1}, Case{25, 0.1, 1}, Case{30, 0.0, 0}}) {
    auto estimation = SettledEstimation();
    Estimation::BackChannel& bc = QuaroBandwidthEstimationPeer::back_channel(estimation.get());
    bc.acc = c.diff;
    bc.curloss = c.loss;
    bc.var = 9;  // 15 % of the 60 ms average
    bc.goodrtt = 0;
    estimation->CheckUserBandwidth(2000);
    EXPECT_EQ(c.goodrtt, bc.goodrtt) << c.diff << " " << c.loss;
  }
}

TEST(QuaroBandwidthEstimationTest, HoldCountIsForgottenAMinuteAfterTheLastHoldEnded) {
  auto estimation = SettledEstimation();
  Estimation::BackChannel& bc = QuaroBandwidthEstimationPeer::back_channel(estimation.get());
  bc.holdcnt = 3;
  bc.hold_end_time = 1000;
  // A high indicator at low RTT re-learns the minimum; no hold runs, so none ends.
  bc.acc = 70;
  bc.var = 0;
  estimation->CheckUserBandwidth(2000);
  EXPECT_EQ(80, bc.min1);
  EXPECT_EQ(-1, bc.onhold);
  EXPECT_EQ(1000, bc.hold_end_time);
  EXPECT_EQ(3, bc.holdcnt);
  estimation->CheckUserBandwidth(61001);
  EXPECT_EQ(0, bc.holdcnt);
}

TEST(QuaroBandwidthEstimationTest, AHoldCapsAndEndsTheSameWhateverTheDeviceUptime) {
  // The engine clock counts from boot: 16 minutes, 34.7 days (past 2^31 ms) and past 2^32 ms.
  for (const int64_t t0 : {int64_t{1000000}, int64_t{3000000000}, (int64_t{1} << 32) + 1000000}) {
    Estimation estimation(Estimation::kLevel3, 10, 600, 300, t0);
    Estimation::BackChannel& bc = QuaroBandwidthEstimationPeer::back_channel(&estimation);
    PacketActStat::StatReport report{};
    report.bandwidth = 300;
    estimation.SetPacketStat(report);
    estimation.CheckUserBandwidth(t0);
    // A severe RTT with a high queueing indicator cuts to the delivered rate and starts a hold.
    for (int i = 0; i < 16; ++i) estimation.SetCurrentRtt(400, t0);
    bc.min1 = 20;
    report.bandwidth = 100;
    report.average_uplink_jitter = 300;
    estimation.SetPacketStat(report);
    estimation.CheckUserBandwidth(t0 + 1000);
    EXPECT_EQ(100, Published(estimation)) << t0;
    EXPECT_EQ(t0 + 1000, bc.onhold) << t0;
    EXPECT_FALSE(estimation.TimeToUpdateUserBwEst(t0 + 1500)) << t0;
    // A calm second with a large delivered rate stays capped at the hold value.
    for (int i = 0; i < 16; ++i) estimation.SetCurrentRtt(30, t0 + 2000);
    report.bandwidth = 1000;
    report.average_uplink_jitter = 0;
    estimation.SetPacketStat(report);
    estimation.CheckUserBandwidth(t0 + 2000);
    EXPECT_EQ(286, Published(estimation)) << t0;
    EXPECT_EQ(t0 + 1000, bc.onhold) << t0;
    // The first hold lasts at most ten seconds; its count is forgotten a minute after it ended.
    estimation.CheckUserBandwidth(t0 + 11000);
    EXPECT_EQ(600, Published(estimation)) << t0;
    EXPECT_EQ(-1, bc.onhold) << t0;
    EXPECT_EQ(t0 + 11000, bc.hold_end_time) << t0;
    EXPECT_EQ(1, bc.holdcnt) << t0;
    estimation.CheckUserBandwidth(t0 + 71001);
    EXPECT_EQ(0, bc.holdcnt) << t0;
  }
}

TEST(QuaroBandwidthEstimationTest, RttSamplesFillTheRingBeforeTheAverageCounts) {
  Estimation estimation(Estimation::kLevel3, 10, 600, 300, 1);
  Estimation::BackChannel& bc = QuaroBandwidthEstimationPeer::back_channel(&estimation);
  for (int i = 0; i < 15; ++i) estimation.SetCurrentRtt(100, i);
  EXPECT_EQ(0, bc.artt);
  EXPECT_EQ(100, bc.arttmin);
  estimation.SetCurrentRtt(100, 15);
  EXPECT_EQ(100, bc.artt);
  EXPECT_EQ(100, bc.min1);
  // A spike of more than four averages and at least 601 ms asks for a check at once.
  EXPECT_FALSE(estimation.TimeToUpdateUserBwEst(20));
  estimation.SetCurrentRtt(700, 16);
  EXPECT_TRUE(estimation.TimeToUpdateUserBwEst(21));
  // The local minimum stays within 15 to 800 ms.
  for (int i = 0; i < 16; ++i) estimation.SetCurrentRtt(1, 30 + i);
  EXPECT_EQ(15, bc.min1);
}

TEST(QuaroBandwidthEstimationTest, BandwidthConversions) {
  EXPECT_EQ(650, Estimation::MaxSendBr2MaxBw(600, 900, true, 0));
  EXPECT_EQ(910, Estimation::MaxSendBr2MaxBw(0, 900, false, 10));
  EXPECT_EQ(0, Estimation::MaxBw2MaxSendBr(60, true, 10));
  EXPECT_EQ(540, Estimation::MaxBw2MaxSendBr(600, true, 10));
  EXPECT_EQ(590, Estimation::MaxBw2MaxSendBr(600, false, 10));
  EXPECT_EQ(300, Estimation::GetResetThresholdBw(300, 300));
  EXPECT_EQ(0, Estimation::GetResetThresholdBw(301, 300));
  EXPECT_EQ(0, Estimation::GetResetThresholdBw(0, 300));
}

class QuaroCCSenderTest : public ::testing::Test {
 protected:
  QuaroCCSenderTest() : sender_(now_, nullptr, nullptr, 10, 43666, nullptr, nullptr) {}

  Time now_ = Time::FromMilliseconds(1000);
  QuaroCCSender sender_;
};

TEST_F(QuaroCCSenderTest, PublishesThreeHundredKbpsUntilTheFirstCheck) {
  EXPECT_EQ(Bandwidth::FromKBitsPerSecond(300), sender_.BandwidthEstimate());
  EXPECT_EQ(Bandwidth::FromKBitsPerSecond(750), sender_.PacingRate());
  EXPECT_EQ(Bandwidth::Zero(), sender_.PaddingRate());
  EXPECT_EQ(4294967295u, sender_.GetCongestionWindow());
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 1000000000, true));
  EXPECT_EQ(CongestionControlType::kQuaroCc, sender_.GetCongestionControlType());
}

TEST_F(QuaroCCSenderTest, InvalidApplicationRatesFallBackToDefaultsAndHalveTheStartTarget) {
  LogCapture capture;
  SendAlgorithmInterface::Config config;
  config.application_params = SendAlgorithmInterface::ApplicationParams{Bandwidth::Zero(), Bandwidth::Infinite()};
  sender_.SetFromConfig(config);
  EXPECT_EQ(Bandwidth::FromKBitsPerSecond(150), sender_.BandwidthEstimate());
  int invalid = 0;
  for (const auto& line : capture.lines()) invalid += line.second.find("Invalid bandwidth") != std::string::npos;
  EXPECT_EQ(2, invalid);
}

TEST_F(QuaroCCSenderTest, RttSamplesComeOnlyFromRecordedRetransmittablePackets) {
  Estimation::BackChannel& bc = QuaroCCSenderPeer::back_channel(&sender_);
  sender_.OnPacketSent(now_, 0, PacketNumber(1), 1200, false);
  sender_.OnPacketSent(now_, 0, PacketNumber(2), 1200, true);
  sender_.OnPacketSent(now_ + Delta::FromMilliseconds(10), 0, PacketNumber(3), 1200, true);
  SendAlgorithmInterface::AckedPacketVector acked;
  acked.push_back({PacketNumber(1), 50});
  sender_.OnCongestionEvent(true, 0, now_ + Delta::FromMilliseconds(80), acked, {});
  EXPECT_EQ(0, bc.rtt_count);
  // The newest acknowledged packet gives the sample; both leave the map.
  acked.clear();
  acked.push_back({PacketNumber(2), 1200});
  acked.push_back({PacketNumber(3), 1200});
  sender_.OnCongestionEvent(true, 0, now_ + Delta::FromMilliseconds(90), acked, {});
  EXPECT_EQ(1, bc.rtt_count);
  EXPECT_EQ(80, bc.rtt);
  EXPECT_EQ(0u, QuaroCCSenderPeer::sent_times(sender_));
}

TEST_F(QuaroCCSenderTest, SendTimesAreKeptForAtMostSixtySeconds) {
  for (uint32_t n = 1; n <= 100; ++n) {
    sender_.OnPacketSent(now_ + Delta::FromMilliseconds(n * 1000), 0, PacketNumber(n), 1200, true);
  }
  EXPECT_EQ(61u, QuaroCCSenderPeer::sent_times(sender_));
}

// Packet numbers wrap after 2^24: the packets sent after the wrap are the newest, whatever their
// numbers, and the send times kept are still the newest ones.
TEST_F(QuaroCCSenderTest, PacketsSentAfterTheNumberWrapsStillGiveRttSamples) {
  Estimation::BackChannel& bc = QuaroCCSenderPeer::back_channel(&sender_);
  // A full map of packets sent just before the wrap that are never acknowledged.
  constexpr uint32_t kFirst = (1u << 24) - 20000;
  for (uint32_t i = 0; i < 20000; ++i) {
    sender_.OnPacketSent(now_ + Delta::FromMicroseconds(i * 50), 0, PacketNumber(kFirst + i), 1200, true);
  }
  Time sent = now_ + Delta::FromSeconds(2);
  for (uint32_t n = 0; n < 10; ++n) {
    sender_.OnPacketSent(sent, 0, PacketNumber(n), 1200, true);
    SendAlgorithmInterface::AckedPacketVector acked;
    acked.push_back({PacketNumber(n), 1200});
    sender_.OnCongestionEvent(true, 0, sent + Delta::FromMilliseconds(50), acked, {});
    sent = sent + Delta::FromMilliseconds(100);
  }
  EXPECT_EQ(10, bc.rtt_count);
  EXPECT_EQ(50, bc.rtt);
  // The pre-wrap packets still age out after a minute.
  sender_.OnPacketSent(now_ + Delta::FromSeconds(70), 0, PacketNumber(10), 1200, true);
  EXPECT_EQ(1u, QuaroCCSenderPeer::sent_times(sender_));
}

TEST(QuaroCCSenderOnALinkTest, QuaroCCGrowsToTheBottleneckAndCutsWhenTheQueueBuilds) {
  RttStats rtt;
  ConnectionStats stats;
  stats.reference_time = Time::FromMilliseconds(1000);
  SimulatedLink::Params params;
  params.rate = Bandwidth::FromBitsPerSecond(1000000);
  params.one_way_delay = Delta::FromMilliseconds(30);
  params.buffer_bytes = 60000;  // 480 ms of queue
  SimulatedLink link(params, &rtt, &stats, Time::FromMilliseconds(1000));
  uint32_t window = 10;
  auto sender = SendAlgorithmInterface::Create(link.now(), &rtt, &link.unacked(), CongestionControlType::kQuaroCc,
                                               nullptr, &stats, &window, nullptr);
  ASSERT_NE(nullptr, sender);
  SendAlgorithmInterface::Config config;
  config.application_params =
      SendAlgorithmInterface::ApplicationParams{Bandwidth::FromKBitsPerSecond(50), Bandwidth::FromKBitsPerSecond(3000)};
  sender->SetFromConfig(config);
  PacingSender pacer(Delta::FromMilliseconds(1), 10, Bandwidth::FromBitsPerSecond(50000));
  SourceAtTarget source(sender.get());
  pacer.set_sender(&source);
  pacer.set_max_source_rate(Bandwidth::FromKBitsPerSecond(3000));
  pacer.SetEnabled(true);
  link.set_sender(&source, &pacer);
  // The source starts at the estimator's 333 kbps and grows while the RTT stays at its minimum;
  // once the queue builds the estimate is cut back toward the delivered rate.
  Bandwidth peak;
  bool cut_while_queueing = false;
  Bandwidth previous = sender->BandwidthEstimate();
  for (int second = 0; second < 40; ++second) {
    link.ResetMeasurements();
    link.Run(Delta::FromSeconds(1));
    const Bandwidth estimate = sender->BandwidthEstimate();
    peak = std::max(peak, estimate);
    if (estimate < previous && link.max_queueing_delay() > Delta::FromMilliseconds(100)) cut_while_queueing = true;
    previous = estimate;
  }
  EXPECT_TRUE(cut_while_queueing);
  // The source never runs far beyond twice the delivered rate.
  EXPECT_LE(peak, Bandwidth::FromKBitsPerSecond(2100));
  link.ResetMeasurements();
  link.Run(Delta::FromSeconds(10));
  EXPECT_GT(link.delivered_bytes() * 8 / 10, 950000u);
}

}  // namespace
}  // namespace quaro::kvt::test
