/*
 * Pins how FEC settings are packed into integers and which details are lost on the way. Most tests
 * encode settings, decode the result and compare; a few also fix the exact bits, since two ends
 * must agree on them.
 */
#include "kvt/stream/fec_parameters_coder.h"

#include <gtest/gtest.h>

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

FecParameters Group(uint16_t unique, uint16_t redundancy, bool adaptive) {
  FecParameters parameters;
  parameters.group = FecParameters::GroupSettings{unique, redundancy, adaptive};
  return parameters;
}

TEST(FecParametersCoderTest, GroupAndDelayRoundTrip) {
  FecParameters parameters = Group(5, 1, false);
  parameters.delay = Delta::FromMilliseconds(100);
  const uint64_t code = FecParametersCoder::Encode(parameters);
  // The unique count sits in the low 16 bits, the redundancy from bit 16 and the delay in
  // milliseconds from bit 32.
  EXPECT_EQ(code, 5u | (1u << 16) | (uint64_t{100} << 32));
  EXPECT_EQ(FecParametersCoder::Decode(code), parameters);
}

TEST(FecParametersCoderTest, AdaptiveGroupDecodesAsOneSourceNoRepair) {
  const uint64_t code = FecParametersCoder::Encode(Group(7, 3, true));
  // Bits 42 and 43 lie just above the ten delay bits. Both are set for an adaptive group, while
  // the plain group above sets neither. The counts 7 and 3 do not survive decoding.
  EXPECT_EQ(code >> 42 & 3, 3u);
  EXPECT_EQ(FecParametersCoder::Decode(code).group, (FecParameters::GroupSettings{1, 0, true}));
}

struct DelayCase {
  std::optional<int64_t> delay_ms;
  std::optional<int64_t> decoded_ms;
};

class FecParametersDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(FecParametersDelayTest, DelayKeepsItsLowTenBitsAndZeroMeansNone) {
  FecParameters parameters;
  if (GetParam().delay_ms) parameters.delay = Delta::FromMilliseconds(*GetParam().delay_ms);
  const FecParameters decoded = FecParametersCoder::Decode(FecParametersCoder::Encode(parameters));
  ASSERT_EQ(decoded.delay.has_value(), GetParam().decoded_ms.has_value());
  if (decoded.delay) {
    EXPECT_EQ(*decoded.delay, Delta::FromMilliseconds(*GetParam().decoded_ms));
  }
}

// 1500 is 1024 + 476, so ten bits keep 476. 1023 is the largest delay that survives unchanged, and
// a delay of 0 cannot be told from none.
INSTANTIATE_TEST_SUITE_P(Delays, FecParametersDelayTest,
                         ::testing::Values(DelayCase{1500, 476}, DelayCase{0, std::nullopt},
                                           DelayCase{std::nullopt, std::nullopt}, DelayCase{1023, 1023}));

TEST(FecParametersCoderTest, EmptyGroupAndImmediatePackets) {
  FecParameters parameters = Group(0, 0, false);
  // A group of zeros encodes like no group at all, so decoding 0 yields no group.
  EXPECT_EQ(FecParametersCoder::Encode(parameters), 0u);
  EXPECT_FALSE(FecParametersCoder::Decode(0).group);
  parameters.immediate_packets = true;
  const FecParameters decoded = FecParametersCoder::Decode(FecParametersCoder::Encode(parameters));
  EXPECT_FALSE(decoded.group);
  EXPECT_EQ(decoded.immediate_packets, true);
}

TEST(FecParametersCoderTest, ExtendedParametersKeepTheLowBytes) {
  // 300 is 0x12C, of which 0x2C is kept; the 2 goes into the next byte. Decoding ignores the bits
  // above the low 16.
  EXPECT_EQ(FecParametersExCoder::Encode(FecParametersEx{300, 2}), 0x022Cu);
  EXPECT_EQ(FecParametersExCoder::Decode(0xFFFF0A05), (FecParametersEx{5, 10}));
}

}  // namespace
}  // namespace quaro::kvt::test
