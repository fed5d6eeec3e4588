/*
 * Checks a record of optional settings: how it prints, merges, encodes to bytes and decodes again.
 * An option counts once it is set, even to zero or false, and printing, merging and encoding skip
 * unset ones. The encoding is a run of key and value pairs, both variable-length integers, with
 * durations in milliseconds, bandwidths in kbps and loss_delay_multiplier in hundredths. Several
 * tests compare debug strings because those show the set options at about the precision that the
 * bytes keep.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/base/kvt_logging.h"

namespace quaro::kvt::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Duration = time::Time::Delta;

// Starts from a stray byte to show that SerializeTo replaces the old contents of its output
// instead of appending to them.
Bytes Encode(const KvtConfig& config) {
  Bytes bytes = {0xEE};
  EXPECT_TRUE(config.SerializeTo(&bytes));
  return bytes;
}

// Shared by the printing and the encoding test. The zero bandwidth is there to show that a set
// zero is still printed and sent.
KvtConfig FourOptions() {
  KvtConfig config;
  config.enable_connection_migration = true;  // set first, printed last: index order wins
  config.initial_bandwidth_estimation = Bandwidth::Zero();
  config.mtu_discover_target = 1450;
  config.max_packet_size = 1280;
  return config;
}

TEST(KvtConfigTest, EmptyRecordPrintsAndEncodesNothing) {
  KvtConfig config;
  EXPECT_EQ(config.ToDebugString(), "");
  EXPECT_EQ(config.GetDefaultDisableConfigSets(), 0u);
  EXPECT_EQ(Encode(config), Bytes{});
  // A null output is refused even when there is nothing to encode.
  EXPECT_FALSE(config.SerializeTo(nullptr));
}

TEST(KvtConfigTest, PrintsSetOptionsInIndexOrder) {
  EXPECT_EQ(FourOptions().ToDebugString(),
            "max_packet_size:1280, mtu_discover_target:1450, initial_bandwidth_estimation:0 kbps, "
            "enable_connection_migration:true, ");
}

// Durations print as whole milliseconds and bandwidths as whole kbps, both cut down, so 1999 us
// gives 1. Enums print as numbers and booleans as words. An empty probe_config and a set
// reinjection_strategy print nothing.
TEST(KvtConfigTest, PrintsEachValueKindInItsForm) {
  const struct {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(KvtConfig&);
    const char* text;
  } cases[] = {
      {[](KvtConfig& c) { c.ping_interval = Duration::FromMicroseconds(25000); }, "ping_interval:25, "},
      {[](KvtConfig& c) { c.ping_interval = Duration::FromMicroseconds(1999); }, "ping_interval:1, "},
      {[](KvtConfig& c) { c.ping_interval = Duration::Infinite(); }, "ping_interval:9223372036854775, "},
      {[](KvtConfig& c) { c.min_pacing_rate = Bandwidth::FromBitsPerSecond(1999); }, "min_pacing_rate:1 kbps, "},
      {[](KvtConfig& c) { c.path_scheduling_strategy = PathSchedulingStrategy::kDynamic; },
       "path_scheduling_strategy:1, "},
      {[](KvtConfig& c) { c.loss_delay_multiplier = 1.5f; }, "loss_delay_multiplier:1.5, "},
      {[](KvtConfig& c) { c.enable_stream_traffic_stats = false; }, "enable_stream_traffic_stats:false, "},
      {[](KvtConfig& c) { c.probe_config.emplace(); }, ""},
      {[](KvtConfig& c) { c.reinjection_strategy = ReinjectionStrategy::kReinjectIfPossible; }, ""},
      {[](KvtConfig& c) {
         // The three probe bandwidths are not optional one by one: setting the maximum creates the
         // group, and the other two print as 0.
         c.probe_config.emplace().probe_bandwidth.emplace().max_probe_bandwidth = Bandwidth::FromKBitsPerSecond(2);
       },
       "min_probe_bandwidth:0 kbps, max_probe_bandwidth:2 kbps, start_probe_bandwidth:0 kbps, "},
      {[](KvtConfig& c) {
         // The rate limit behaves the same way, so its untouched interval prints as 0.
         auto& builder = c.builder_config.emplace();
         builder.rate_limit.emplace().allowed_count_within_interval = 3;
         builder.proof_source_config.emplace().certificates.push_back({"c.pem", "k.pem"});
         builder.proof_source_config->client_cached_ceritificates.push_back("x");
       },
       "allowed_count_within_interval:3, interval:0, cert_file_path:c.pem, key_file_path:k.pem, "
       "client_cached_ceritificates:x, "},
  };
  for (const auto& c : cases) {
    KvtConfig config;
    c.set(config);
    EXPECT_EQ(config.ToDebugString(), c.text);
  }
}

TEST(KvtConfigTest, MergeKeepsUnsetOptionsAndReplacesSubRecordsWhole) {
  KvtConfig base;
  base.ping_interval = Duration::FromSeconds(5);
  KvtConfig other;
  other.remote_timeout = Duration::FromSeconds(10);
  // The option that other leaves unset survives, and the one it sets is added.
  base.Merge(other);
  EXPECT_EQ(base.ping_interval, Duration::FromSeconds(5));
  EXPECT_EQ(base.remote_timeout, Duration::FromSeconds(10));
  KvtConfig faster;
  faster.ping_interval = Duration::FromSeconds(1);
  base.Merge(faster);
  EXPECT_EQ(base.ping_interval, Duration::FromSeconds(1));

  KvtConfig probes;
  probes.probe_config.emplace().inter_probe_interval = Duration::FromSeconds(1);
  probes.probe_config->intra_probe_interval = Duration::FromSeconds(2);
  KvtConfig update;
  update.probe_config.emplace().intra_probe_interval = Duration::FromSeconds(3);
  update.reinjection_strategy = ReinjectionStrategy::kReinjectIfPossible;
  // The incoming probe_config replaces the old one as a unit, so the one-second
  // inter_probe_interval is lost although the update never mentions it. Merge also does not carry
  // reinjection_strategy over.
  probes.Merge(update);
  EXPECT_FALSE(probes.probe_config->inter_probe_interval.has_value());
  EXPECT_EQ(probes.probe_config->intra_probe_interval, Duration::FromSeconds(3));
  EXPECT_FALSE(probes.reinjection_strategy.has_value());
}

TEST(KvtConfigTest, BuilderMergeReplacesRateLimitWhole) {
  KvtConfig::BuilderConfig builder;
  builder.max_session_count = 5;
  builder.rate_limit.emplace().allowed_count_within_interval = 7;
  KvtConfig::BuilderConfig other;
  other.rate_limit.emplace().interval = Duration::FromSeconds(1);
  // The count of 7 falls back to 0 because the new rate_limit replaces the old one whole, while
  // max_session_count is unset in other and stays.
  builder.Merge(other);
  EXPECT_EQ(builder.max_session_count, 5u);
  EXPECT_EQ(builder.rate_limit->allowed_count_within_interval, 0u);
  EXPECT_EQ(builder.rate_limit->interval, Duration::FromSeconds(1));
}

TEST(KvtConfigTest, EncodesToTheKnownByteVectors) {
  // Pairs come in index order: key 0x09 with 0x4500, which is 1280 behind the two-byte prefix 01,
  // then 0x0A with 1450, 0x1F with 0 and 0x24 with true as 1. Changing an option's index changes
  // these bytes and breaks peers that use the old one.
  EXPECT_EQ(Encode(FourOptions()), (Bytes{0x09, 0x45, 0x00, 0x0A, 0x45, 0xAA, 0x1F, 0x00, 0x24, 0x01}));

  KvtConfig timing;
  timing.default_ack_delay = Duration::FromMilliseconds(25);
  timing.loss_delay_multiplier = 1.5f;
  timing.initial_bandwidth_estimation = Bandwidth::FromKBitsPerSecond(5000);
  timing.pacing_granularity = Duration::FromMilliseconds(10);
  // 25 ms is 0x19, the multiplier 1.5 travels as 150 (0x40 0x96), 5000 kbps is 0x53 0x88 and 10 ms
  // is 0x0A.
  EXPECT_EQ(Encode(timing), (Bytes{0x03, 0x19, 0x1D, 0x40, 0x96, 0x1F, 0x53, 0x88, 0x20, 0x0A}));

  KvtConfig probe;
  auto& bandwidths = probe.probe_config.emplace().probe_bandwidth.emplace();
  bandwidths.min_probe_bandwidth = Bandwidth::FromKBitsPerSecond(100);
  bandwidths.max_probe_bandwidth = Bandwidth::FromKBitsPerSecond(2000);
  bandwidths.start_probe_bandwidth = Bandwidth::FromKBitsPerSecond(500);
  probe.probe_config->intra_probe_interval = Duration::FromSeconds(1);
  // A nested key is the parent's key times 256 plus the index inside it. probe_config is 0x2A, its
  // probe_bandwidth 0x2A00, sent as 0x6A 0x00, and the minimum within that 0x2A0000, sent as 0x80
  // 0x2A 0x00 0x00. Each sub-record first sends its own key with the value 1 to say that it is
  // present.
  EXPECT_EQ(Encode(probe), (Bytes{0x2A, 0x01, 0x6A, 0x00, 0x01, 0x6A, 0x02, 0x43, 0xE8, 0x80, 0x2A, 0x00, 0x00, 0x40,
                                  0x64, 0x80, 0x2A, 0x00, 0x01, 0x47, 0xD0, 0x80, 0x2A, 0x00, 0x02, 0x41, 0xF4}));
  KvtConfig decoded;
  ASSERT_TRUE(decoded.SerializeFrom(Encode(probe)));
  EXPECT_EQ(decoded.ToDebugString(), probe.ToDebugString());

  KvtConfig empty_probe;
  empty_probe.probe_config.emplace();
  // The presence pair alone keeps an empty sub-record distinct from an unset one.
  EXPECT_EQ(Encode(empty_probe), (Bytes{0x2A, 0x01}));
  KvtConfig empty_decoded;
  ASSERT_TRUE(empty_decoded.SerializeFrom(Bytes{0x2A, 0x01}));
  EXPECT_TRUE(empty_decoded.probe_config.has_value());
}

TEST(KvtConfigTest, DecodingLosesSubUnitPartsAndWrapsNarrowFields) {
  KvtConfig config;
  // Infinite is the largest 64-bit count of microseconds. It is sent as 9223372036854775 ms and
  // comes back 807 us smaller, so it no longer equals Infinite.
  config.ping_interval = Duration::Infinite();
  config.remote_timeout = Duration::FromMicroseconds(1999);
  config.min_pacing_rate = Bandwidth::FromBitsPerSecond(1999);
  // 0.015 becomes 1.5 hundredths, which is cut to 1 and decodes as 0.01.
  config.loss_delay_multiplier = 0.015f;
  KvtConfig decoded;
  ASSERT_TRUE(decoded.SerializeFrom(Encode(config)));
  EXPECT_EQ(decoded.ping_interval, Duration::FromMicroseconds(9223372036854775000));
  EXPECT_EQ(decoded.remote_timeout, Duration::FromMicroseconds(1000));
  EXPECT_EQ(decoded.min_pacing_rate, Bandwidth::FromBitsPerSecond(1000));
  EXPECT_FLOAT_EQ(*decoded.loss_delay_multiplier, 0.01f);

  KvtConfig wrapped;
  // The decoder does not range-check narrow fields: 70000 - 65536 = 4464.
  ASSERT_TRUE(wrapped.SerializeFrom(Bytes{0x08, 0x80, 0x01, 0x11, 0x70}));  // 70000 for a u16
  EXPECT_EQ(wrapped.lda_max_random_loss_rate, 4464);
}

TEST(KvtConfigTest, DecodingKeepsOptionsAbsentFromTheBytes) {
  KvtConfig config;
  config.ping_interval = Duration::FromSeconds(3);
  // Decoding works on top of the current values, so callers who want just the sent options must
  // start from a fresh record.
  ASSERT_TRUE(config.SerializeFrom(Bytes{0x09, 0x45, 0x00}));
  EXPECT_EQ(config.max_packet_size, 1280u);
  EXPECT_EQ(config.ping_interval, Duration::FromSeconds(3));
  // A key without its value makes decoding fail, and the option it names keeps its earlier value.
  EXPECT_FALSE(config.SerializeFrom(Bytes{0x09}));
  EXPECT_EQ(config.max_packet_size, 1280u);
}

// These options are local to one endpoint's record: encoding succeeds and yields no bytes, so a
// peer cannot learn that they were set.
TEST(KvtConfigTest, NeverSendsTheHandshakeSubRecordsOrUnindexedOptions) {
  KvtConfig config;
  config.crypto_config.emplace().enforce_crypto = true;
  config.builder_config.emplace().max_session_count = 3;
  config.proof_source_config.emplace().signing_thread_num = 2;
  config.incoming_packet_number_window = 5;
  config.max_continuous_insane_packets = 9;
  EXPECT_EQ(Encode(config), Bytes{});
}

// Values travel as unsigned 62-bit integers, which rules out negative numbers, NaN, a float too
// large once scaled, and 2^62 itself.
TEST(KvtConfigTest, RefusesValuesThatCannotBeSentWithoutTouchingTheOutput) {
  const struct {
    void (*set)(KvtConfig&);
  } cases[] = {
      {[](KvtConfig& c) { c.ping_interval = Duration::FromMilliseconds(-5); }},
      {[](KvtConfig& c) { c.min_pacing_rate = Bandwidth::FromBitsPerSecond(-5000); }},
      {[](KvtConfig& c) { c.loss_delay_multiplier = -1.0f; }},
      {[](KvtConfig& c) { c.loss_delay_multiplier = std::numeric_limits<float>::quiet_NaN(); }},
      {[](KvtConfig& c) { c.loss_delay_multiplier = 1e30f; }},
      {[](KvtConfig& c) { c.handshake_protection_rate = uint64_t{1} << 62; }},
  };
  for (const auto& c : cases) {
    KvtConfig config;
    // A valid option is set next to the bad one, so a partial encoding would show up in the
    // output.
    config.max_packet_size = 1280;
    c.set(config);
    Bytes out = {0xAB};
    EXPECT_FALSE(config.SerializeTo(&out));
    EXPECT_EQ(out, Bytes{0xAB});
  }
}

TEST(KvtConfigTest, RoundTripsEveryCarriedOption) {
  KvtConfig config = KvtConfig::DefaultWiredNetworkConfig();
  // Where both presets set an option, the background value wins.
  config.Merge(KvtConfig::DefaultBackgroundTransportConfig());
  config.congestion_control_type = CongestionControlType::kBbr2;
  config.default_disable_config_sets = 1;
  config.path_scheduling_strategy = PathSchedulingStrategy::kDynamic;
  // Binary floating point holds 12.5 exactly, so rounding cannot disturb the comparison.
  config.trendline_estimator_overusing_threshold = 12.5f;
  KvtConfig decoded;
  ASSERT_TRUE(decoded.SerializeFrom(Encode(config)));
  // Compares text because the infinite durations of the background preset change slightly in
  // transit yet print the same.
  EXPECT_EQ(decoded.ToDebugString(), config.ToDebugString());
  // An unset option reads as 0 here, so 1 proves that the value was decoded.
  EXPECT_EQ(decoded.GetDefaultDisableConfigSets(), 1u);
}

// Spells out each preset in full, so adding, dropping or changing a preset value must be matched
// here.
TEST(KvtConfigTest, PresetsHoldTheirValues) {
  EXPECT_EQ(KvtConfig::DefaultWiredNetworkConfig().ToDebugString(),
            "congestion_control_priv_flag:320, default_ack_delay:25, enable_traffic_policing_detection:false, "
            "enable_stream_traffic_stats:false, ack_delay_type:0, default_ack_ack:false, "
            "enable_dynamic_ack_ack:false, enable_ack_aggregation_when_piggybacking:true, "
            "initial_bandwidth_estimation:5000 kbps, pacing_granularity:10, min_pacing_rate:100 kbps, "
            "adaptive_choosing_congestion_control:true, priority_type:0, enable_loss_differentiation:false, "
            "enable_abnormal_network_detection:false, enable_bandwidth_limit_detection:false, "
            "enable_traffic_shaping_detection:false, link_stats_packet_count:100, ");
  const KvtConfig background = KvtConfig::DefaultBackgroundTransportConfig();
  EXPECT_EQ(background.ToDebugString(),
            "ping_interval:9223372036854775, congestion_feedback_interval:9223372036854775, "
            "update_stats_interval:2000, low_resolution_timer_interval:1000, "
            "high_resolution_timer_interval:300, default_ack_ack:false, enable_dynamic_ack_ack:false, "
            "pacing_granularity:10, priority_type:0, ");
  // Both presets must be encodable, infinite intervals included. The second call reuses the filled
  // buffer.
  Bytes bytes;
  EXPECT_TRUE(background.SerializeTo(&bytes));
  EXPECT_TRUE(KvtConfig::DefaultWiredNetworkConfig().SerializeTo(&bytes));
}

// The switch is shared by the whole process, so the test ends with logging on for whatever runs
// after it.
TEST(KvtConfigTest, EnableLogSwitchesTheKvtLogMode) {
  KvtConfig::EnableLog(false);
  EXPECT_FALSE(IsKvtLoggingEnabled());
  KvtConfig::EnableLog(true);
  EXPECT_TRUE(IsKvtLoggingEnabled());
}

}  // namespace
}  // namespace quaro::kvt::test
