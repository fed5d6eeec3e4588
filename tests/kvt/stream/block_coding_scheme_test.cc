/*
 * Checks the coding of symbol groups from the field arithmetic up to the frame header. Sources go
 * into Encode, some slots are then replaced by empty spans to stand for losses, and Decode gets
 * both lists with every survivor still at its own index. It returns just the missing sources,
 * without the padding that coding symbols of unequal length needs. The remaining tests cover the
 * header and padding helpers and the wrapping order of group ids.
 */
#include "kvt/stream/block_coding_scheme.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvt/stream/reed_solomon_fec_scheme.h"
#include "kvt/stream/xor_fec_scheme.h"
#include "tests/kvt/stream/stream_test_util.h"

namespace quaro::kvt::test {
namespace {

// An empty text becomes a span of zero length, which the decoders take as a missing symbol. Tests
// use "" for that purpose.
std::vector<MemSliceSpanWithCtx> Symbols(const std::vector<std::string>& texts) {
  std::vector<MemSliceSpanWithCtx> symbols;
  for (const std::string& text : texts) symbols.emplace_back(SpanOf(text));
  return symbols;
}

std::string Text(const MemSliceSpanWithCtx& span) {
  const std::vector<uint8_t> bytes = span.ToRawBuffer();
  // Built from the byte range rather than from a C string, so zero bytes inside random symbols
  // survive the comparison.
  return std::string(bytes.begin(), bytes.end());
}

TEST(XorFecSchemeTest, OneRepairSymbolRebuildsTheMissingSourceExactly) {
  XorFecScheme scheme;
  const std::vector<std::string> texts = {"abc", "defghij", "klmno"};
  std::vector<MemSliceSpanWithCtx> sources = Symbols(texts);
  const std::vector<MemSliceSpanWithCtx> repairs = scheme.Encode(sources, 3);
  ASSERT_EQ(repairs.size(), 1u);  // one, however many are asked for
  // Seven bytes of the longest source plus two that hold a length, which is how the decoder knows
  // where a rebuilt source ends.
  EXPECT_EQ(repairs[0].Total(), 9u);
  sources[1] = MemSliceSpanWithCtx();
  const std::vector<MemSliceSpanWithCtx> rebuilt = scheme.Decode(sources, repairs);
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(Text(rebuilt[0]), "defghij");
  EXPECT_EQ(scheme.GetType(), BlockCodingScheme::kXor);
}

// XOR can solve for one unknown. With two sources missing, or with no repair at hand, the decoder
// returns an empty list instead of a partial result.
TEST(XorFecSchemeTest, TwoMissingSourcesOrNoRepairRebuildNothing) {
  XorFecScheme scheme;
  std::vector<MemSliceSpanWithCtx> sources = Symbols({"abc", "def", "ghi"});
  const std::vector<MemSliceSpanWithCtx> repairs = scheme.Encode(sources, 1);
  EXPECT_TRUE(scheme.Encode(sources, 0).empty());
  sources[0] = MemSliceSpanWithCtx();
  sources[2] = MemSliceSpanWithCtx();
  EXPECT_TRUE(scheme.Decode(sources, repairs).empty());
  EXPECT_TRUE(scheme.Decode(Symbols({"", "def"}), {}).empty());
  // A source longer than the repair symbol allows is not decoded with.
  EXPECT_TRUE(scheme.Decode(Symbols({"", "a much longer source than the repair"}), repairs).empty());
}

struct RsCase {
  int k;
  int m;
  // Indexes run over the sources and then the repairs: with k = 5 and m = 2, index 6 is the second
  // repair.
  std::vector<int> lost;
};

class ReedSolomonFecSchemeTest : public ::testing::TestWithParam<RsCase> {};

TEST_P(ReedSolomonFecSchemeTest, RebuildsLostSourcesOfDifferentLengths) {
  ReedSolomonFecScheme scheme;
  // Seeded from the case itself, 5 * 31 + 2 = 157 for the first, so a failing case sees the same
  // data on the next run.
  std::mt19937 rng(static_cast<uint32_t>(GetParam().k * 31 + GetParam().m));
  std::vector<std::string> texts;
  for (int i = 0; i < GetParam().k; ++i) {
    // At least one byte long, since an empty source could not be told from a lost one.
    std::string text(std::uniform_int_distribution<int>(1, 300)(rng), '\0');
    for (char& c : text) c = static_cast<char>(rng());
    texts.push_back(text);
  }
  std::vector<MemSliceSpanWithCtx> sources = Symbols(texts);
  std::vector<MemSliceSpanWithCtx> repairs = scheme.Encode(sources, static_cast<uint16_t>(GetParam().m));
  ASSERT_EQ(repairs.size(), static_cast<size_t>(GetParam().m));
  std::vector<std::string> expected;
  int lost_sources = 0;
  for (int index : GetParam().lost) {
    if (index < GetParam().k) {
      sources[index] = MemSliceSpanWithCtx();
      ++lost_sources;
    } else {
      repairs[index - GetParam().k] = MemSliceSpanWithCtx();
    }
  }
  // Collected by ascending index and not in the order of the loss list, because Decode returns its
  // results that way. The case {9, 8, 7, 10} loses sources 9, 8 and 7 and the first repair, and
  // expects 7, 8, 9 back. It keeps 7 sources and 3 repairs, exactly the 10 symbols needed.
  for (int i = 0; i < GetParam().k; ++i) {
    if (sources[i].Total() == 0) expected.push_back(texts[i]);
  }
  const std::vector<MemSliceSpanWithCtx> rebuilt = scheme.Decode(sources, repairs);
  ASSERT_EQ(rebuilt.size(), static_cast<size_t>(lost_sources));
  for (size_t i = 0; i < rebuilt.size(); ++i) EXPECT_EQ(Text(rebuilt[i]), expected[i]);
}

INSTANTIATE_TEST_SUITE_P(Groups, ReedSolomonFecSchemeTest,
                         ::testing::Values(RsCase{5, 2, {1, 3}}, RsCase{5, 2, {0, 6}}, RsCase{1, 1, {0}},
                                           RsCase{10, 4, {9, 8, 7, 10}}, RsCase{200, 54, {0, 100, 199}}));

// The two ends of a connection may run on two threads, each making its coders when its streams
// open: a coder made on one thread leaves the shared field tables alone while another thread
// codes with them (the thread sanitizer build reports any write).
TEST(ReedSolomonFecSchemeTest, SchemeMadeOnAnotherThreadLeavesACoderAtWorkUndisturbed) {
  // Built before the second thread starts, so its own construction is not part of what runs
  // concurrently.
  ReedSolomonFecScheme scheme;
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) {
    std::string text(200, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    texts.push_back(text);
  }
  std::thread maker([] {
    for (int i = 0; i < 50; ++i) ReedSolomonFecScheme other;
  });
  for (int round = 0; round < 50; ++round) {
    // Made anew in each round, because the round before emptied one slot. Over 50 rounds each of
    // the ten sources is lost five times.
    std::vector<MemSliceSpanWithCtx> sources = Symbols(texts);
    const std::vector<MemSliceSpanWithCtx> repairs = scheme.Encode(sources, 4);
    sources[round % 10] = MemSliceSpanWithCtx();
    const std::vector<MemSliceSpanWithCtx> rebuilt = scheme.Decode(sources, repairs);
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(Text(rebuilt[0]), texts[round % 10]);
  }
  maker.join();
}

// The limit counts sources and repairs together: 200 + 60 = 260 is refused as a whole, with no
// smaller set of repairs returned, and 200 + 54 = 254 just fits.
TEST(ReedSolomonFecSchemeTest, GroupsBeyond254SymbolsAreNotCoded) {
  ReedSolomonFecScheme scheme;
  std::vector<MemSliceSpanWithCtx> sources;
  for (int i = 0; i < 200; ++i) sources.emplace_back(SpanOf("x"));
  EXPECT_TRUE(scheme.Encode(sources, 60).empty());
  EXPECT_EQ(scheme.Encode(sources, 54).size(), 54u);
}

TEST(ReedSolomonFecSchemeTest, TooManyLossesOrUnequalRepairsRebuildNothing) {
  ReedSolomonFecScheme scheme;
  std::vector<MemSliceSpanWithCtx> sources = Symbols({"ab", "cd", "ef"});
  std::vector<MemSliceSpanWithCtx> repairs = scheme.Encode(sources, 1);
  sources[0] = MemSliceSpanWithCtx();
  sources[1] = MemSliceSpanWithCtx();
  EXPECT_TRUE(scheme.Decode(sources, repairs).empty());
  // One loss against two repairs would be enough by number. The decoder still refuses, since all
  // repairs of a group are as long as its longest padded source and these two differ.
  sources = Symbols({"", "cd", "ef"});
  repairs = Symbols({"a repair of another length", "xy"});
  EXPECT_TRUE(scheme.Decode(sources, repairs).empty());
}

TEST(BlockCodingSchemeTest, HeaderGoesInFrontWithoutCopyingThePayload) {
  const BlockCodingFrameHeader header{7, 2, 5, 1};
  MemSliceSpanWithCtx symbol(SpanOf("payload"), 42);
  MemSliceSpanWithCtx coded;
  ASSERT_TRUE(BlockCodingScheme::SerializeTo(symbol, header, &coded));
  // Four 16-bit header fields take 8 bytes and the payload 7. The symbol's context value travels
  // with the coded span.
  EXPECT_EQ(coded.Total(), 15u);
  EXPECT_EQ(coded.ctx(), 42u);
  // Slice 0 is the header and slice 1 points at the original payload bytes.
  EXPECT_EQ(coded[1].Data(), symbol[0].Data());
  // Joined into one block before parsing, as a frame with header and payload in contiguous memory
  // would be.
  MemSliceSpanWithCtx joined(coded.ToSingleBlock());
  MemSliceSpanWithCtx rest;
  BlockCodingFrameHeader parsed;
  ASSERT_TRUE(BlockCodingScheme::SerializeFrom(joined, &rest, &parsed));
  EXPECT_EQ(parsed, header);
  EXPECT_EQ(Text(rest), "payload");
  // A coded frame shorter than the header is not a symbol.
  EXPECT_FALSE(BlockCodingScheme::SerializeFrom(MemSliceSpanWithCtx(SpanOf("1234567")), &rest, &parsed));
}

// The true length sits in the last two bytes, low byte first. "abc" padded to 6 is three data
// bytes, one zero, then 3 and 0, which leaves room for at most 4 data bytes. A stored length of 5
// is therefore refused, and "abcde" cannot be padded to 6 because it needs 7.
TEST(BlockCodingSchemeTest, PaddedLengthThatDoesNotFitIsRefused) {
  memory::MemSlice padded = BlockCodingScheme::CreatePaddedBuffer(SpanOf("abc"), 6);
  ASSERT_EQ(padded.Length(), 6u);
  EXPECT_EQ(padded.Data()[3], 0);
  EXPECT_EQ(padded.Data()[4], 3);
  // Removing the padding shortens the slice it is given, so it works on a copy and leaves the
  // six-byte one for the bad length below.
  memory::MemSlice copy = padded;
  ASSERT_TRUE(BlockCodingScheme::RemovePaddedBytes(&copy));
  EXPECT_EQ(copy.Length(), 3u);
  padded.Data()[4] = 5;  // claims more bytes than the slice holds
  EXPECT_FALSE(BlockCodingScheme::RemovePaddedBytes(&padded));
  EXPECT_TRUE(BlockCodingScheme::CreatePaddedBuffer(SpanOf("abcde"), 6).Empty());
}

// Ids are 16 bits wide and the nearer way round decides, so 0 follows 65535. At a distance of
// 32768 both ways are equally long, and comparing plain values keeps exactly one of the two
// answers true. Equal ids are not greater than each other.
TEST(GroupIdTest, OrderWrapsAndBreaksTheHalfWayTieByPlainValue) {
  EXPECT_TRUE(GroupIdGreater(1, 0));
  EXPECT_TRUE(GroupIdGreater(0, 65535));
  EXPECT_FALSE(GroupIdGreater(5, 5));
  EXPECT_TRUE(GroupIdGreater(40000, 7232));   // exactly 32768 apart
  EXPECT_FALSE(GroupIdGreater(7232, 40000));
  EXPECT_TRUE(GroupIdGreater(0, 40000));  // 25536 after it, across the wrap
}

}  // namespace
}  // namespace quaro::kvt::test
