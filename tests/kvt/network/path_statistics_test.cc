#include <gtest/gtest.h>

#include <string>

#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"
#include "tests/kvt/network/path_test_fixture.h"
#include "tests/kvt/network/rtt_stats_peer.h"

namespace quaro::kvt::test {
namespace {

// Whether a captured line contains |text|.
struct InitialWindowCase {
  int64_t initial_rtt_ms;
  const char* window;
};

class InitialWindowTest : public PathTest, public testing::WithParamInterface<InitialWindowCase> {};

TEST_P(InitialWindowTest, InitialWindowGrowsWithTheHandshakeRttBeyond100Ms) {
  info_.initial_rtt = Ms(GetParam().initial_rtt_ms);
  LogCapture capture;
  MakePath();
  EXPECT_TRUE(Logged(capture, std::string("initial cwin in pkts: ") + GetParam().window)) << GetParam().initial_rtt_ms;
}

INSTANTIATE_TEST_SUITE_P(Rtts, InitialWindowTest,
                         testing::Values(InitialWindowCase{100, "20"}, InitialWindowCase{101, "20"},
                                         InitialWindowCase{500, "32"}, InitialWindowCase{600, "35"}));

TEST_F(PathTest, SwitchingToTheCurrentControllerChangesNothingAndAnUnknownOneKeepsIt) {
  MakePath();
  const SendAlgorithmInterface* before = path_->send_algorithm();
  LogCapture capture;
  path_->SetCongestionControlType(CongestionControlType::kBbr);
  EXPECT_EQ(path_->send_algorithm(), before);
  EXPECT_FALSE(Logged(capture, "set congestion control type"));
  // A type no sender exists for (a peer's option can name any number).
  path_->SetCongestionControlType(static_cast<CongestionControlType>(11));
  EXPECT_EQ(path_->send_algorithm(), before);
  EXPECT_TRUE(Logged(capture, "Fail to set congestion control type: 11"));
  path_->SetCongestionControlType(CongestionControlType::kCubicBytes);
  EXPECT_EQ(path_->send_algorithm()->GetCongestionControlType(), CongestionControlType::kCubicBytes);
  EXPECT_EQ(path_->GetStats().congestion_control_type, CongestionControlType::kCubicBytes);
}

TEST_F(PathTest, PredictedTransitTimeFollowsLossAndPreferenceRatio) {
  MakePath();
  ConnectionStats* stats = PathPeer::stats(path_.get());
  stats->delay_value_ms = 40;
  stats->smoothed_loss_ratio = 0;
  PathPeer::UpdatePredictedTransitTime(path_.get());
  EXPECT_EQ(path_->predicted_transit_time(), Ms(40));
  path_->SetPreferenceRatioWithSpecifiedEndPoint(0.5, Source::kSelf);
  PathPeer::UpdatePredictedTransitTime(path_.get());
  EXPECT_EQ(path_->predicted_transit_time(), Ms(80));
  // With 10 % loss two sends reach the peer with 95 % probability.
  path_->SetPreferenceRatioWithSpecifiedEndPoint(1, Source::kSelf);
  stats->smoothed_loss_ratio = 0.1f;
  PathPeer::UpdatePredictedTransitTime(path_.get());
  EXPECT_EQ(path_->predicted_transit_time(), Ms(80));
  stats->smoothed_loss_ratio = 1;
  PathPeer::UpdatePredictedTransitTime(path_.get());
  EXPECT_TRUE(path_->predicted_transit_time().IsInfinite());
  // Strategy 0: half the RTT plus the retransmissions the loss costs.
  PathPeer::set_path_prediction_strategy(path_.get(), 0);
  stats->loss_ratio = 0.5f;
  PathPeer::UpdatePredictedTransitTime(path_.get());
  EXPECT_EQ(path_->predicted_transit_time(), Ms(25 + 50));
}

TEST_F(PathTest, DynamicLossDetectionSwitchesOnReorderingOnlyForABusyPath) {
  MakePath();
  ConnectionStats* stats = PathPeer::stats(path_.get());
  stats->reorder_delay = Ms(300);
  stats->reorder_ratio = 0.2f;
  stats->retransmittable_packets_sent_rate = 3;
  PathPeer::MaybeDynamicallyChangeLossDetectionAlgorithm(path_.get());
  EXPECT_EQ(PathPeer::loss_detection(path_.get())->GetLossDetectionType(), LossDetectionType::AdaptiveSequence);
  stats->retransmittable_packets_sent_rate = 4;
  PathPeer::MaybeDynamicallyChangeLossDetectionAlgorithm(path_.get());
  EXPECT_EQ(PathPeer::loss_detection(path_.get())->GetLossDetectionType(), LossDetectionType::AdaptiveTime);
  stats->reorder_delay = Ms(10);
  stats->reorder_ratio = 0.01f;
  PathPeer::MaybeDynamicallyChangeLossDetectionAlgorithm(path_.get());
  EXPECT_EQ(PathPeer::loss_detection(path_.get())->GetLossDetectionType(), LossDetectionType::AdaptiveSequence);
}

TEST_F(PathTest, DebugReportIsWrittenAtOnceAndThenOncePerInterval) {
  MakePath();
  LogCapture capture;
  path_->EnableDebugStats(Delta::FromSeconds(1));
  EXPECT_TRUE(Logged(capture, "debug stats"));
  int reports = 0;
  // Reports at 1 s and, with the idle path's tick slowed to 1 s after 1.2 s, at 2.2 s.
  loop_.AdvanceBy(Ms(2300));
  for (const auto& [severity, line] : capture.lines()) reports += line.find("DESC[debug stats]") != std::string::npos;
  EXPECT_EQ(reports, 3);
  path_->EnableDebugStats(Delta::Infinite());
  const size_t lines = capture.lines().size();
  loop_.AdvanceBy(Ms(2000));
  for (size_t i = lines; i < capture.lines().size(); ++i) {
    EXPECT_EQ(capture.lines()[i].second.find("DESC[debug stats]"), std::string::npos);
  }
}

TEST_F(PathTest, SmallHandshakeRttWithAdaptiveChoiceSwitchesToCubic) {
  KvtConfig config;
  config.adaptive_choosing_congestion_control = true;
  info_.initial_rtt = Ms(20);
  MakePath(&config);
  EXPECT_EQ(path_->send_algorithm()->GetCongestionControlType(), CongestionControlType::kCubicBytes);
  info_.initial_rtt = Ms(40);
  MakePath(&config);
  EXPECT_EQ(path_->send_algorithm()->GetCongestionControlType(), CongestionControlType::kBbr);
  // An RTT the handshake did not measure (0) is at most 30 ms too.
  info_.initial_rtt = Delta::Zero();
  MakePath(&config);
  EXPECT_EQ(path_->send_algorithm()->GetCongestionControlType(), CongestionControlType::kCubicBytes);
}

TEST_F(PathTest, ABandwidthLimitIsReportedAsApplicationLimitedOnlyWhileItIsFresh) {
  MakePath();
  KvtConfig config;
  config.enable_bandwidth_limit_detection = true;
  path_->SetFromConfig(config);
  auto sender = std::make_unique<FakeSendAlgorithm>();
  sender->estimate = Bandwidth::FromBitsPerSecond(1000000);
  PathPeer::SetSender(path_.get(), std::move(sender));
  // A standing queue that neither slow start, a quiet link nor a rate already reached explains.
  RttStatsPeer::Set(&PathPeer::rtt_stats(path_.get()), Ms(200), Ms(200), Delta::Zero());
  RttStatsPeer::SetRecentMinRtt(&PathPeer::rtt_stats(path_.get()), Ms(100));
  ConnectionStats* stats = PathPeer::stats(path_.get());
  stats->uplink_jitter.p95 = 80;
  stats->loss_accumulated_delay_ms = 100;
  stats->loss_ratio = 0.0f;
  stats->queued_bytes = 20000;  // 160 ms at the estimate: a smoothed delay of 80 ms
  const Time start = Now();
  PathPeer::UpdateBandwidthLimitStatus(path_.get(), start);
  EXPECT_TRUE(stats->bandwidth_limited);
  EXPECT_TRUE(stats->application_limited);

  // The queue is gone, but the limit began more than a second ago.
  stats->queued_bytes = 0;
  stats->smoothed_queueing_delay = Delta::Zero();
  PathPeer::UpdateBandwidthLimitStatus(path_.get(), start + Ms(1500));
  EXPECT_TRUE(stats->bandwidth_limited);
  EXPECT_FALSE(stats->application_limited);
}

TEST_F(PathTest, EachStatisticsUpdateTellsHowLongThePathHasBeenQuiet) {
  MakePath();
  const Time created = Now();
  loop_.AdvanceBy(Ms(200));
  ASSERT_TRUE(ReceiveStream(kPeerInitial));
  const Time received = Now();
  loop_.AdvanceBy(Ms(1500));
  const ConnectionStats& stats = path_->GetStats();
  // The updates run on the path's tick, at most every 500 ms: the last one saw a quiet spell of
  // at least a second since the packet came in, and 200 ms more since the path began (it sent
  // only acknowledgements, no data).
  EXPECT_GE(stats.time_since_last_packet_received, Ms(1000));
  EXPECT_LE(stats.time_since_last_packet_received, Now() - received);
  EXPECT_EQ(stats.time_since_last_data_packet_sent - stats.time_since_last_packet_received, received - created);
}

TEST_F(PathTest, TheLossValueIsTheJitterDivergeCutToWholeMillisecondsAndNoneCountsAsNoDelay) {
  MakePath();
  LossDifferentiationAlgorithm* classifier = PathPeer::loss_differentiation(path_.get());
  ASSERT_NE(classifier, nullptr);
  const ConnectionStats& stats = path_->GetStats();
  // Before any classification the diverge is -1, "none": it must not read as 2^32 - 1 ms, which
  // the reviser's force rule (> 15) and the early-congestion check (>= 101) would take for a
  // standing delay.
  loop_.AdvanceBy(Ms(600));
  ASSERT_FLOAT_EQ(classifier->jitter_diverge(), -1.0f);
  EXPECT_EQ(stats.loss_accumulated_delay_ms, 0u);
  struct Case {
    float jitter;  // over a minimum of 10 ms
    uint32_t stored;
  };
  // Cut, not rounded: 15.9 stays below the force rule's 15 < x, 101.99 just reaches 101.
  const Case cases[] = {{10.0f, 0}, {25.9f, 15}, {26.2f, 16}, {111.99f, 101}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jitter);
    LossDifferentiationAlgorithm::NetStats interval;
    interval.rtt = 100;
    interval.jitter = c.jitter;
    interval.sent_packet_count = 500;
    interval.sent_bitrate = 1000;
    classifier->Update(interval, Now());
    // Long enough for a statistics update even once the idle path ticks at its low-power pace.
    loop_.AdvanceBy(Delta::FromSeconds(3));
    ASSERT_FLOAT_EQ(classifier->jitter_diverge(), c.jitter - 10.0f);
    EXPECT_EQ(stats.loss_accumulated_delay_ms, c.stored);
  }
}

}  // namespace
}  // namespace quaro::kvt::test
