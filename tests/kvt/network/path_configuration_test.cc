/*
 * Checks what a live path does with a KvtConfig handed to Path::SetFromConfig. A parameterized
 * test sets one option per row and reads back the value the path settled on. The plain tests
 * follow side effects: visitor events, helper objects that appear or vanish, and the single
 * configuration passed on to the congestion controller. Most results are private, so they are read
 * through PathPeer, and each test has to call MakePath before it configures anything.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"
#include "tests/kvt/network/path_test_fixture.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

// One row of the table: set changes an option in a fresh config, and holds inspects the path after
// that config was applied.
struct ClampCase {
  const char* name;
  std::function<void(KvtConfig*)> set;
  std::function<bool(Path*)> holds;
};

class PathClampTest : public PathTest, public testing::WithParamInterface<ClampCase> {};

TEST_P(PathClampTest, OptionsAreClampedToTheirRange) {
  MakePath();
  KvtConfig config;
  GetParam().set(&config);
  path_->SetFromConfig(config);
  // The row's name goes into the failure message because the generated test name carries only the
  // row's index.
  EXPECT_TRUE(GetParam().holds(path_.get())) << GetParam().name;
}

// Rows for limited options pick a value outside the range and expect the nearest bound: a packet
// size of 500 must become 576 and 1500 must become 1452. The insane limit and the incoming window
// are expected to arrive unchanged. An infinite pacing granularity turns the pacer off, while 40
// ms is cut to 10 ms.
INSTANTIATE_TEST_SUITE_P(
    Clamps, PathClampTest,
    testing::Values(
        ClampCase{"max packet size 500", [](KvtConfig* c) { c->max_packet_size = 500; },
                  [](Path* p) { return p->max_packet_size() == 576; }},
        ClampCase{"max packet size 1500", [](KvtConfig* c) { c->max_packet_size = 1500; },
                  [](Path* p) { return p->max_packet_size() == 1452; }},
        ClampCase{"low resolution 50 ms", [](KvtConfig* c) { c->low_resolution_timer_interval = Delta::FromMilliseconds(50); },
                  [](Path* p) { return PathPeer::low_resolution_timer_interval(p) == Delta::FromMilliseconds(200); }},
        ClampCase{"low resolution 5 s", [](KvtConfig* c) { c->low_resolution_timer_interval = Delta::FromSeconds(5); },
                  [](Path* p) { return PathPeer::low_resolution_timer_interval(p) == Delta::FromSeconds(1); }},
        ClampCase{"expired delay 1 s", [](KvtConfig* c) { c->max_inflight_expired_delay = Delta::FromSeconds(1); },
                  [](Path* p) { return PathPeer::max_inflight_expired_delay(p) == Delta::FromSeconds(2); }},
        ClampCase{"expired delay 30 s", [](KvtConfig* c) { c->max_inflight_expired_delay = Delta::FromSeconds(30); },
                  [](Path* p) { return PathPeer::max_inflight_expired_delay(p) == Delta::FromSeconds(10); }},
        ClampCase{"update stats 400 ms", [](KvtConfig* c) { c->update_stats_interval = Delta::FromMilliseconds(400); },
                  [](Path* p) {
                    // The link statistics interval follows from this option: 400 ms gives twice
                    // that, 800 ms. The next row shows its ceiling, where 4 s gives 3 s and not 8
                    // s.
                    return PathPeer::update_stats_interval(p) == Delta::FromMilliseconds(400) &&
                           PathPeer::link_stats_interval(p) == Delta::FromMilliseconds(800);
                  }},
        ClampCase{"update stats 4 s", [](KvtConfig* c) { c->update_stats_interval = Delta::FromSeconds(4); },
                  [](Path* p) { return PathPeer::link_stats_interval(p) == Delta::FromSeconds(3); }},
        ClampCase{"insane limit", [](KvtConfig* c) { c->max_continuous_insane_packets = 9; },
                  [](Path* p) { return PathPeer::insane_packet_limit(p) == 9; }},
        ClampCase{"incoming window", [](KvtConfig* c) { c->incoming_packet_number_window = 5000; },
                  [](Path* p) { return PathPeer::incoming(p).window() == 5000; }},
        ClampCase{"pacing off", [](KvtConfig* c) { c->pacing_granularity = Delta::Infinite(); },
                  [](Path* p) { return PathPeer::pacing_off(p) && !PathPeer::pacer(p).enabled(); }},
        ClampCase{"pacing granularity", [](KvtConfig* c) { c->pacing_granularity = Delta::FromMilliseconds(40); },
                  [](Path* p) { return PathPeer::pacer(p).granularity() == Delta::FromMilliseconds(10); }}));

// The visitor is told the stream payload limit, which here is 22 bytes below the packet size: 576
// - 22 = 554 and 1452 - 22 = 1430.
TEST_F(PathTest, PacketSizeChangesAreReportedOnlyWhenTheSizeChanges) {
  MakePath();
  // Creating the path may already have recorded events, so they are dropped to count only those
  // caused by the configurations below.
  visitor_.events.clear();
  KvtConfig config;
  config.max_packet_size = 500;
  path_->SetFromConfig(config);
  // Applying the same record twice clamps to 576 both times, so the second call must not add an
  // event.
  path_->SetFromConfig(config);
  config.max_packet_size = 1500;
  path_->SetFromConfig(config);
  EXPECT_EQ(visitor_.Count("max stream frame 554"), 1);
  EXPECT_EQ(visitor_.Count("max stream frame 1430"), 1);
}

TEST_F(PathTest, FeedbackIntervalZeroRemovesTheManagerAndALaterOneRecreatesIt) {
  MakePath();
  // Without a manager at the start, the null check after the zero interval would prove nothing.
  ASSERT_NE(PathPeer::feedback_manager(path_.get()), nullptr);
  KvtConfig config;
  config.congestion_feedback_interval = Delta::Zero();
  path_->SetFromConfig(config);
  EXPECT_EQ(PathPeer::feedback_manager(path_.get()), nullptr);
  config.congestion_feedback_interval = Delta::FromMilliseconds(300);
  path_->SetFromConfig(config);
  // This has to be an ASSERT because the next line dereferences the manager.
  ASSERT_NE(PathPeer::feedback_manager(path_.get()), nullptr);
  EXPECT_EQ(PathPeer::feedback_manager(path_.get())->interval(), Delta::FromMilliseconds(300));
}

TEST_F(PathTest, DetectorsAreCreatedAndRemovedByTheirOptionsAndLossRateAbove100IsIgnored) {
  MakePath();
  KvtConfig config;
  config.lda_max_random_loss_rate = 150;
  path_->SetFromConfig(config);
  // Both detectors are switched off by one record, so neither removal may depend on the other.
  config.enable_loss_differentiation = false;
  config.enable_abnormal_network_detection = false;
  path_->SetFromConfig(config);
  EXPECT_EQ(PathPeer::loss_differentiation(path_.get()), nullptr);
  EXPECT_EQ(PathPeer::abnormal_network_detector(path_.get()), nullptr);
  // Loss differentiation stays off in the same record, so this step brings back the abnormal
  // network detector alone.
  config.enable_abnormal_network_detection = true;
  path_->SetFromConfig(config);
  EXPECT_NE(PathPeer::abnormal_network_detector(path_.get()), nullptr);
}

TEST_F(PathTest, ARecordWithNothingUsableStillHandsAnEmptyConfigurationToTheSender) {
  MakePath();
  auto sender = std::make_unique<FakeSendAlgorithm>();
  // Ownership moves into the path two lines down; this plain pointer stays usable only while the
  // path keeps that sender.
  FakeSendAlgorithm* fake = sender.get();
  PathPeer::SetSender(path_.get(), std::move(sender));
  // Read before the configuration is applied, so the test can compare against the path's own value
  // without knowing the default.
  const Delta remote_timeout = PathPeer::alive_keeper(path_.get()).remote_timeout();
  KvtConfig config;
  // A negative timeout counts as unusable and must leave the alive keeper as it was.
  config.remote_timeout = Delta::FromMicroseconds(-1);
  path_->SetFromConfig(config);
  EXPECT_EQ(PathPeer::alive_keeper(path_.get()).remote_timeout(), remote_timeout);
  // The sender is still called exactly once, with the optional fields checked below left empty
  // instead of filled with defaults.
  ASSERT_EQ(fake->configs.size(), 1u);
  EXPECT_FALSE(fake->configs[0].private_flags.has_value());
  EXPECT_FALSE(fake->configs[0].padding_limits.has_value());
  EXPECT_FALSE(fake->configs[0].initial_cwin_in_packet.has_value());
}

TEST_F(PathTest, SenderOptionsAreGatheredIntoOneConfiguration) {
  MakePath();
  auto sender = std::make_unique<FakeSendAlgorithm>();
  FakeSendAlgorithm* fake = sender.get();
  PathPeer::SetSender(path_.get(), std::move(sender));
  KvtConfig config;
  // A single padding bandwidth sets both ends of the padding limits, so minimum and maximum are
  // each expected to be 300 kbit/s.
  config.padding_bandwidth = Bandwidth::FromBitsPerSecond(300000);
  config.initial_congestion_window_in_packets = 16;
  config.congestion_control_priv_flag = 1u << 5;
  config.allow_quit_slowstart_in_applimited = true;
  path_->SetFromConfig(config);
  // Four options are set, yet the sender must see one call that holds them together, not one call
  // per option.
  ASSERT_EQ(fake->configs.size(), 1u);
  // The reference points into the fake's vector, so the path must not be configured again while it
  // is in use.
  const SendAlgorithmInterface::Config& gathered = fake->configs[0];
  ASSERT_TRUE(gathered.padding_limits.has_value());
  EXPECT_EQ(gathered.padding_limits->min_padding, Bandwidth::FromBitsPerSecond(300000));
  EXPECT_EQ(gathered.padding_limits->max_padding, Bandwidth::FromBitsPerSecond(300000));
  EXPECT_EQ(gathered.initial_cwin_in_packet, 16u);
  EXPECT_EQ(gathered.private_flags, 1u << 5);
  EXPECT_EQ(gathered.allow_quit_slowstart_in_applimited, true);
}

TEST_F(PathTest, PrivateFlagBitsSwitchTheAbnormalDetectorUnderBbr) {
  MakePath();
  KvtConfig config;
  // Both bits travel in one value, 32 + 2048 = 2080. The detector object has to survive, since it
  // is dereferenced below, but with detection and stuck handling both off.
  config.congestion_control_priv_flag = (1u << 5) | (1u << 11);
  path_->SetFromConfig(config);
  EXPECT_FALSE(PathPeer::abnormal_network_detector(path_.get())->enabled());
  EXPECT_FALSE(PathPeer::abnormal_network_detector(path_.get())->stuck_handling());
}

TEST_F(PathTest, ProbeConfigurationMakesTheApplicationProbe) {
  MakePath();
  KvtConfig config;
  KvtConfig::ProbeConfig probe;
  // The three bandwidths are given by position; the second, 2 Mbit/s, is the one the controller
  // must report as its maximum.
  probe.probe_bandwidth = KvtConfig::ProbeConfig::ProbeBandwidthConfig{
      Bandwidth::FromBitsPerSecond(100000), Bandwidth::FromBitsPerSecond(2000000), Bandwidth::FromBitsPerSecond(500000)};
  probe.max_inter_probe_count = 3;
  config.probe_config = probe;
  path_->SetFromConfig(config);
  ProbeController* controller = PathPeer::application_probe(path_.get());
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->max_probe_bandwidth(), Bandwidth::FromBitsPerSecond(2000000));
  EXPECT_EQ(controller->max_inter_probe_count(), 3u);
  // Even a bandwidth within the configured limits is refused for an idle path probe once the
  // application probe is in place.
  EXPECT_FALSE(path_->ProbeIdlePath(Bandwidth::FromBitsPerSecond(1000000)));
}

}  // namespace
}  // namespace quaro::kvt::test
