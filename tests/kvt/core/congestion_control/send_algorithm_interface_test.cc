/*
 * Checks what the congestion controllers share: their names, the factory that builds them, the
 * config record and the padding limiter. The factory tests pass the initial window, counted in
 * segments, by pointer; Create writes the window it settled on back through it, so a test must set
 * the variable again before each call it wants to judge. A previous sender reports its window in
 * bytes, which Create turns into segments of 1460 bytes. The config and padding tests use
 * FakeSendAlgorithm, whose public fields supply the window, estimate and padding rate that a real
 * controller would compute.
 */
#include "kvt/core/congestion_control/send_algorithm_interface.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kvt/base/connection_stats.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/random.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

using Config = SendAlgorithmInterface::Config;

// The position in the array is the numeric value of the enumerator, so reordering or inserting a
// kind breaks this test even when every name is still right. 11 is the first value past the table.
TEST(CongestionControlTypeTest, NamesEveryKindAndUnknownBeyondTen) {
  const char* names[] = {"CubicBytes", "RenoBytes", "BBRv1",   "BBRv2",  "WebRTCGoogCC", "WebRTCBBR",
                         "WebRTCPCC",  "PCC",       "QuaroCC", "LEDBAT", "Copa"};
  for (uint32_t value = 0; value <= 10; ++value) {
    EXPECT_EQ(names[value], CongestionControlTypeToString(static_cast<CongestionControlType>(value)));
  }
  EXPECT_EQ("unknown type", CongestionControlTypeToString(static_cast<CongestionControlType>(11)));
}

// The cap is applied even when no sender comes back: 100000 segments go in and 43666 remain in the
// caller's variable.
TEST(SendAlgorithmFactoryTest, UnknownTypeGivesNoSenderButCapsTheWindow) {
  uint32_t window = 100000;
  EXPECT_EQ(nullptr, SendAlgorithmInterface::Create(time::Time::FromMilliseconds(1), nullptr, nullptr,
                                                    static_cast<CongestionControlType>(11), nullptr, nullptr,
                                                    &window, nullptr));
  EXPECT_EQ(43666u, window);
}

TEST(SendAlgorithmFactoryTest, EveryKindOfTheTableBuildsItsSenderAndInheritsAWindow) {
  RttStats rtt;
  SimpleRandom random(3);
  ConnectionStats stats;
  for (uint32_t value = 0; value <= 10; ++value) {
    const auto type = static_cast<CongestionControlType>(value);
    uint32_t window = 20;
    auto sender = SendAlgorithmInterface::Create(time::Time::FromMilliseconds(1), &rtt, nullptr, type, &random,
                                                 &stats, &window, nullptr);
    ASSERT_NE(nullptr, sender) << value;
    EXPECT_EQ(type, sender->GetCongestionControlType());
    // A switch to it from a sender with a window of 100 segments.
    FakeSendAlgorithm previous;
    // 146000 bytes / 1460 bytes per segment = 100 segments, the value expected in the window
    // below.
    previous.window = 146000;
    previous.estimate = Kbps(2000);
    // The first Create may have changed the variable. Starting from 20 again shows that the 100
    // comes from the previous sender and not from the caller.
    window = 20;
    sender = SendAlgorithmInterface::Create(time::Time::FromMilliseconds(1), &rtt, nullptr, type, &random, &stats,
                                            &window, &previous);
    ASSERT_NE(nullptr, sender) << value;
    EXPECT_EQ(100u, window) << value;
  }
}

// QuaroCC and a WebRTC sender without a window answer the largest window: a switch away from them
// must not give CUBIC a first window of tens of megabytes that it would send unpaced at once.
TEST(SendAlgorithmFactoryTest, ASwitchFromASenderWithoutAWindowKeepsTheInitialWindow) {
  RttStats rtt;
  SimpleRandom random(3);
  ConnectionStats stats;
  uint32_t fresh_window = 20;
  // Reference sender with no predecessor. Each switched CUBIC sender must end up with the same
  // window in bytes as this one.
  const auto fresh = SendAlgorithmInterface::Create(time::Time::FromMilliseconds(1), &rtt, nullptr,
                                                    CongestionControlType::kCubicBytes, &random, &stats,
                                                    &fresh_window, nullptr);
  ASSERT_NE(nullptr, fresh);
  for (const auto from : {CongestionControlType::kQuaroCc, CongestionControlType::kWebRtcGoogCc}) {
    uint32_t window = 20;
    const auto previous = SendAlgorithmInterface::Create(time::Time::FromMilliseconds(1), &rtt, nullptr, from,
                                                         &random, &stats, &window, nullptr);
    ASSERT_NE(nullptr, previous);
    // Building the previous sender used the same variable, so it goes back to 20 before the switch
    // under test. A largest window of 4294967295 bytes would convert to about 2.9 million
    // segments, far over the 43666 cap, so capping alone would not bring back the 20.
    window = 20;
    const auto cubic = SendAlgorithmInterface::Create(time::Time::FromMilliseconds(1), &rtt, nullptr,
                                                      CongestionControlType::kCubicBytes, &random, &stats, &window,
                                                      previous.get());
    ASSERT_NE(nullptr, cubic);
    EXPECT_EQ(20u, window) << CongestionControlTypeToString(from);
    EXPECT_EQ(fresh->GetCongestionWindow(), cubic->GetCongestionWindow()) << CongestionControlTypeToString(from);
  }
}

// A sender squeezed below one packet (LEDBAT after a few loss events, PCC on a short path) hands
// over at least one packet: a new sender built with a window of 0 holds every packet with nothing
// in flight, so the path would never send again.
TEST(SendAlgorithmFactoryTest, ASwitchFromAWindowBelowOnePacketStillLetsAPacketGo) {
  RttStats rtt;
  SimpleRandom random(3);
  ConnectionStats stats;
  const auto now = time::Time::FromMilliseconds(1);
  // Both sizes are under 1460 bytes, so whole-segment division gives 0 and only a floor of one
  // segment yields the expected 1. Rounding to nearest would rescue 912 but not 146, which is why
  // both are tried.
  for (const uint32_t previous_bytes : {146u, 912u}) {
    for (const auto type : {CongestionControlType::kCubicBytes, CongestionControlType::kRenoBytes,
                            CongestionControlType::kBbr, CongestionControlType::kBbr2, CongestionControlType::kPcc,
                            CongestionControlType::kLedbat, CongestionControlType::kCopa}) {
      FakeSendAlgorithm previous;
      previous.window = previous_bytes;
      uint32_t window = 20;
      const auto sender =
          SendAlgorithmInterface::Create(now, &rtt, nullptr, type, &random, &stats, &window, &previous);
      ASSERT_NE(nullptr, sender);
      const std::string what = CongestionControlTypeToString(type) + " from " + std::to_string(previous_bytes);
      EXPECT_EQ(1u, window) << what;
      // Nothing is in flight, so no acknowledgement could ever arrive to open the window; the
      // first packet has to be allowed at once.
      EXPECT_TRUE(sender->TimeUntilSend(now, 0, true).IsZero()) << what;
    }
  }
}

// Fields are set in a different order from the expected text, which shows that the printing order
// is fixed by the operator. Every printed field brings its own leading separator, the first
// included, flags appear in decimal (0x40 as 64) and the duration in milliseconds.
TEST(SendAlgorithmConfigTest, PrintsPresentFieldsInOrder) {
  Config config;
  config.allow_quit_slowstart_in_applimited = true;
  config.padding_limits = SendAlgorithmInterface::PaddingLimits{Kbps(100), Kbps(900)};
  config.initial_cwin_in_packet = 32;
  config.private_flags = 0x40;
  config.enable_traffic_shaping_detection = true;  // never printed
  config.slowstart_acceleration_max_duration = time::Time::Delta::FromMilliseconds(1500);
  std::ostringstream text;
  text << config;
  EXPECT_EQ(
      ", initial_cwin_in_packet: 32, private_flags: 64, slowstart_acceleration_max_duration: 1500"
      ", padding_limits.min_padding: 100 kbps, padding_limits.max_padding: 900 kbps"
      ", allow_quit_slowstart_in_applimited: true",
      text.str());
}

// Settings travel from the config into the first sender, out through GetLocalConfig and into the
// second. A setting that either direction forgets shows up as a mismatch on the second sender.
TEST(SendAlgorithmConfigTest, BaseSettingsRoundTripThroughLocalConfig) {
  FakeSendAlgorithm first;
  Config config;
  config.application_params = SendAlgorithmInterface::ApplicationParams{Kbps(200), Kbps(2000)};
  config.padding_limits = SendAlgorithmInterface::PaddingLimits{Kbps(100), Kbps(900)};
  config.congestion_window_compensation_jitter_gain = 1.5f;
  config.private_flags = 0x80;
  config.enable_congestion_window_jitter_compensation = false;
  config.use_probed_bandwidth_in_slow_start = true;
  config.enable_traffic_shaping_detection = true;
  first.SetFromConfig(config);
  ASSERT_EQ(1u, first.configs.size());  // the sender saw the whole record too

  FakeSendAlgorithm second;
  second.SetFromConfig(first.GetLocalConfig());
  EXPECT_EQ(Kbps(200), second.min_source());
  EXPECT_EQ(Kbps(2000), second.max_source());
  EXPECT_EQ(Kbps(100), second.min_padding());
  EXPECT_EQ(Kbps(900), second.max_padding());
  EXPECT_FLOAT_EQ(1.5f, second.jitter_gain());
  EXPECT_EQ(0x80u, second.private_flags());
  EXPECT_FALSE(second.jitter_compensation());
  EXPECT_TRUE(second.use_probed_bandwidth_in_slow_start());
  EXPECT_TRUE(second.traffic_shaping_detection());
}

// A reversed pair is refused as a whole: neither value is stored, swapped or clamped, and both
// limits stay at zero. The capture has to exist before SetFromConfig runs, since that call writes
// the message.
TEST(SendAlgorithmConfigTest, RefusesPaddingLimitsWithMinAboveMax) {
  LogCapture capture;
  FakeSendAlgorithm sender;
  Config config;
  config.padding_limits = SendAlgorithmInterface::PaddingLimits{Kbps(500), Kbps(100)};
  sender.SetFromConfig(config);
  EXPECT_TRUE(sender.min_padding().IsZero());
  EXPECT_TRUE(sender.max_padding().IsZero());
  bool logged = false;
  for (const auto& [severity, text] : capture.lines()) {
    logged |= text.find("Insane params in SetPaddingLimits, min: 500 kbps, max: 100 kbps") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// One row of the limiter table: the rate the sender asks for, its bandwidth estimate and the
// resulting padding rate.
struct PaddingCase {
  int64_t padding_kbps;
  int64_t estimate_kbps;
  int64_t expected_kbps;
};

class LimitedPaddingRateTest : public ::testing::TestWithParam<PaddingCase> {};

// With limits of 200 and 1000, the rows fit min(max(padding, min(200, estimate)), 1000). The
// estimate bounds only the raise toward the minimum: for padding 600 and estimate 100 the floor is
// 100, so 600 passes unchanged although it exceeds the estimate.
TEST_P(LimitedPaddingRateTest, KeepsPaddingWithinLimits) {
  FakeSendAlgorithm sender;
  Config config;
  config.padding_limits = SendAlgorithmInterface::PaddingLimits{Kbps(200), Kbps(1000)};
  sender.SetFromConfig(config);
  sender.padding_rate = Kbps(GetParam().padding_kbps);
  sender.estimate = Kbps(GetParam().estimate_kbps);
  EXPECT_EQ(Kbps(GetParam().expected_kbps), sender.LimitedPaddingRate());
}

INSTANTIATE_TEST_SUITE_P(Cases, LimitedPaddingRateTest,
                         ::testing::Values(PaddingCase{50, 150, 150},     // raised toward min, bounded by estimate
                                           PaddingCase{50, 5000, 200},    // raised to min padding
                                           PaddingCase{2000, 5000, 1000},  // capped at max padding
                                           PaddingCase{600, 100, 600}));

// No config is applied, so the maximum padding is still zero. That turns padding off altogether,
// even though the sender asks for 500 kbps.
TEST(LimitedPaddingRateTest, NoPaddingWithoutMaxPadding) {
  FakeSendAlgorithm sender;
  sender.padding_rate = Kbps(500);
  EXPECT_TRUE(sender.LimitedPaddingRate().IsZero());
}

}  // namespace
}  // namespace quaro::kvt::test
