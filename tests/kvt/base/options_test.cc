/*
 * Checks an ordered set of integer options whose wire form is a plain run of VarInt62 key and
 * value pairs, with no count in front. The tests change options and compare the reported size with
 * the bytes written, or parse byte vectors and look up the keys. Having no count, the parser takes
 * the end of input between two pairs as success and inside a pair as failure.
 */
#include <gtest/gtest.h>

#include "kvt/base/options.h"

namespace quaro::kvt::test {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(OptionsTest, SerializesInKeyOrderWhateverTheInsertionOrder) {
  // VarInt62 of 1, 5, 300 (0x412C) and 70000 (0x80011170).
  const Bytes expected = {0x01, 0x05, 0x41, 0x2C, 0x80, 0x01, 0x11, 0x70};
  Options forward;
  forward.SetOption(1, 5);
  forward.SetOption(300, 70000);
  Options backward;
  backward.SetOption(300, 70000);
  backward.SetOption(1, 5);
  for (const Options* options : {&forward, &backward}) {
    // The four numbers take 1 + 1 + 2 + 4 = 8 bytes.
    EXPECT_EQ(options->SerializedSize(), 8u);
    EXPECT_EQ(options->SerializeTo(), expected);
    EXPECT_EQ(options->ToDebugString(), "1:5, 300:70000");
  }
  EXPECT_EQ(forward.SerializeToString(), std::string(expected.begin(), expected.end()));
}

TEST(OptionsTest, RoundTripsThroughItsWireForm) {
  Options options;
  options.SetOption(0, 0);
  // The numbers sit at the edges of the encoding: 63 is the last to fit one byte, 64 needs two,
  // 16384 needs four and the maximum needs eight.
  options.SetOption(63, 64);
  options.SetOption(16384, kVarInt62MaxValue);
  Options parsed;
  ASSERT_TRUE(parsed.SerializeFrom(options.SerializeTo()));
  EXPECT_EQ(parsed, options);
  EXPECT_EQ(parsed.SerializedSize(), options.SerializedSize());
}

TEST(OptionsTest, ReplacingAValueKeepsOneEntryAndItsSize) {
  Options options;
  options.SetOption(7, 100000);
  // 100000 took four bytes and 1 takes one, so the pair shrinks from 5 bytes to 2.
  options.SetOption(7, 1);
  EXPECT_EQ(options.size(), 1u);
  EXPECT_EQ(options.SerializedSize(), 2u);
  options.EraseOption(7);
  options.EraseOption(8);
  EXPECT_EQ(options.SerializedSize(), 0u);
  EXPECT_TRUE(options.SerializeTo().empty());
}

TEST(OptionsTest, RefusesValuesThatDoNotFitVarInt62) {
  Options options;
  options.SetOption(1, 9);
  // A refused value must leave the earlier 9 in place.
  EXPECT_FALSE(options.SetOption(1, kVarInt62MaxValue + 1));
  EXPECT_EQ(options.GetOption(1), 9u);
  uint64_t value = 0;
  EXPECT_TRUE(options.GetOption(1, &value));
  EXPECT_FALSE(options.GetOption(2, &value));
  EXPECT_FALSE(options.GetOption(2).has_value());
}

TEST(OptionsTest, KeyTooBigForVarInt62FailsSerialization) {
  Options options;
  options.SetOption(kVarInt62MaxValue + 1, 1);
  Bytes out;
  EXPECT_FALSE(options.SerializeTo(&out));
  EXPECT_FALSE(options.SerializeTo(nullptr));
}

TEST(OptionsTest, ParsingStopsAtATruncatedPairKeepingEarlierPairs) {
  Options empty;
  EXPECT_TRUE(empty.SerializeFrom(Bytes{}));
  EXPECT_TRUE(empty.empty());

  Options key_only;
  EXPECT_FALSE(key_only.SerializeFrom(Bytes{0x01}));

  Options partial;
  // 01 05 is a whole pair. After key 02, the byte 0x40 announces a two-byte value whose second
  // byte is absent.
  EXPECT_FALSE(partial.SerializeFrom(Bytes{0x01, 0x05, 0x02, 0x40}));
  EXPECT_EQ(partial.GetOption(1), 5u);
  EXPECT_FALSE(partial.GetOption(2).has_value());
}

TEST(OptionsTest, RepeatedKeyKeepsTheLastValue) {
  Options options;
  ASSERT_TRUE(options.SerializeFrom(Bytes{0x01, 0x05, 0x01, 0x06}));
  EXPECT_EQ(options.GetOption(1), 6u);
  EXPECT_EQ(options.SerializedSize(), 2u);
}

}  // namespace
}  // namespace quaro::kvt::test
