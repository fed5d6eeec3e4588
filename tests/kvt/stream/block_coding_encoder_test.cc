/*
 * Checks block coding from both ends: how the encoder groups payloads and sizes its repair
 * symbols, and what the decoder accepts, recovers, holds and drops. Encoder tests read symbols
 * back through HeaderOf, while decoder tests mostly build symbols by hand, so they can name
 * indexes, counts and lengths that an encoder would not produce. A header is written as group id,
 * symbol index, source count k and repair count m; sources take indexes 0 to k-1 and repairs start
 * at k. The round-trip tests join both ends over one scheme object and discard symbols in between.
 * Group state lives in the encoder and decoder, so the order of calls within a test matters.
 */
#include "kvt/stream/block_coding_encoder.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvt/stream/block_coding_decoder.h"
#include "kvt/stream/reed_solomon_fec_scheme.h"
#include "kvt/stream/xor_fec_scheme.h"
#include "tests/kvt/stream/stream_test_util.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// Joins the symbol into one block before parsing, because its header and payload may lie in
// separate slices. A failed parse is recorded but does not stop the test; the caller then compares
// whatever the header holds.
BlockCodingFrameHeader HeaderOf(const MemSliceSpanWithCtx& symbol) {
  MemSliceSpanWithCtx rest;
  BlockCodingFrameHeader header;
  EXPECT_TRUE(BlockCodingScheme::SerializeFrom(MemSliceSpanWithCtx(symbol.ToSingleBlock()), &rest, &header));
  return header;
}

// Holds one Reed-Solomon encoder whose open group, group id and repair balance carry over from one
// Encode call to the next within a test. GoogleTest builds a new fixture for each test, so
// numbering starts again at group 0.
class BlockCodingEncoderTest : public ::testing::Test {
 protected:
  // Encodes one |bytes|-byte payload at the current time.
  SerializedSymbolVector Encode(size_t bytes = 100) {
    // A fresh result per call lets a test read the symbol count as what this one payload caused: 1
    // for a source alone, 2 when it also closed the group with one repair.
    SerializedSymbolVector out;
    encoder_.EncodeTo(MemSliceSpanWithCtx(CountingSpan(bytes)), now_, &out);
    return out;
  }

  // The clock moves only when a test changes it, so a partly filled group does not age between
  // Encode calls.
  Time now_ = Time::FromMilliseconds(1000000);
  ReedSolomonFecScheme rs_;
  // Keeps a pointer to rs_, so it must stay declared after it: members are built in order and
  // destroyed in reverse, which keeps the scheme alive for as long as the encoder.
  BlockCodingEncoder encoder_{&rs_};
};

TEST_F(BlockCodingEncoderTest, FullGroupGetsItsRepairSymbolAndTheNextGroupId) {
  ASSERT_TRUE(encoder_.SetRedundancy(5, 1));
  for (int i = 0; i < 4; ++i) {
    const SerializedSymbolVector out = Encode();
    ASSERT_EQ(out.symbols.size(), 1u);
    EXPECT_TRUE(out.coded);
    EXPECT_EQ(out.group_id, 0);
    // The index counts up with the sources, while k and m already state the size of the full group
    // in its first symbol, before the other sources exist.
    EXPECT_EQ(HeaderOf(out.symbols[0]), (BlockCodingFrameHeader{0, static_cast<uint16_t>(i), 5, 1}));
  }
  const SerializedSymbolVector last = Encode();
  ASSERT_EQ(last.symbols.size(), 2u);
  // The repair's index is 5, the first one after sources 0 to 4.
  EXPECT_EQ(HeaderOf(last.symbols[1]), (BlockCodingFrameHeader{0, 5, 5, 1}));
  // A repair covers each source together with its length: 8 header bytes, then 100 payload bytes
  // plus a 2-byte length field.
  EXPECT_EQ(last.symbols[1].Total(), 8u + 102u);
  EXPECT_EQ(encoder_.header().group_id, 1);
}

// The ratio is kept over the running total of sources, not group by group. At 1 repair per 5
// sources, the first 5 earn one, the 3 flushed early bring the total to 8 and earn none, and the
// last 5 bring it to 13 and earn the second.
TEST_F(BlockCodingEncoderTest, RepairCountKeepsTheRatioWhenGroupsCloseEarly) {
  ASSERT_TRUE(encoder_.SetRedundancy(5, 1));
  for (int i = 0; i < 5; ++i) Encode();
  for (int i = 0; i < 3; ++i) Encode();
  // Ages the open group enough for MaybeFlushTo to close it with 3 of its 5 sources.
  now_ = now_ + Delta::FromMilliseconds(101);
  SerializedSymbolVector flushed;
  encoder_.MaybeFlushTo(now_, &flushed);
  EXPECT_TRUE(flushed.symbols.empty());  // floor(8 * 1 / 5) - 1 = 0 repair symbols
  // The group is closed and its id used up even though it got no repair symbol.
  EXPECT_EQ(encoder_.header().group_id, 2);
  size_t symbols = 0;
  for (int i = 0; i < 5; ++i) symbols += Encode().symbols.size();
  EXPECT_EQ(symbols, 6u);  // floor(13 / 5) - 1 = 1
}

// XOR yields a single repair, so the second one asked for is not made. Running three groups shows
// that the shortfall is not made up later either: each still has 4 sources and 1 repair.
TEST_F(BlockCodingEncoderTest, XorGroupsGetOneRepairSymbolWhateverTheRedundancy) {
  XorFecScheme xor_scheme;
  BlockCodingEncoder encoder(&xor_scheme);
  ASSERT_TRUE(encoder.SetRedundancy(4, 2));
  for (int group = 0; group < 3; ++group) {
    size_t symbols = 0;
    for (int i = 0; i < 4; ++i) {
      SerializedSymbolVector out;
      encoder.EncodeTo(MemSliceSpanWithCtx(CountingSpan(10)), now_, &out);
      symbols += out.symbols.size();
    }
    EXPECT_EQ(symbols, 5u);
  }
}

TEST_F(BlockCodingEncoderTest, RepairCountStopsAtTheMostAGroupCanCarry) {
  struct Case {
    uint16_t unique;
    uint16_t redundancy;
    uint16_t new_sources;
    uint16_t repairs;
  };
  // The first case is just the ratio, 15 * 16 = 240. The others exceed the ceiling of 255: 16 * 16
  // = 256, 256 * 1 = 256 and 1000 * 32 / 2 = 16000. The count must be limited before it goes into
  // a header.
  for (const Case& c : {Case{1, 16, 15, 240}, Case{1, 16, 16, 255}, Case{1, 1, 256, 255}, Case{2, 32, 1000, 255}}) {
    BlockCodingEncoder encoder(&rs_);
    ASSERT_TRUE(encoder.SetRedundancy(c.unique, c.redundancy));
    EXPECT_EQ(encoder.CalculateRepairNum(c.new_sources), c.repairs) << c.unique << "/" << c.redundancy << " +"
                                                                    << c.new_sources;
  }
}

// With no redundancy set, a payload leaves as it came: 10 bytes in, 10 bytes out, with no 8-byte
// header. It opens no group either, so the id stays at 0 after two payloads.
TEST_F(BlockCodingEncoderTest, WithoutRedundancyPayloadsPassUncoded) {
  const SerializedSymbolVector out = Encode(10);
  EXPECT_FALSE(out.coded);
  EXPECT_FALSE(out.group_id);
  ASSERT_EQ(out.symbols.size(), 1u);
  EXPECT_EQ(out.symbols[0].Total(), 10u);
  Encode(10);
  EXPECT_EQ(encoder_.header().group_id, 0);
}

// Symbols already sent name k = 5, so changing k in mid-group would contradict them. The second
// SetRedundancy succeeds but takes effect only after the fifth source has closed the group with
// its repair.
TEST_F(BlockCodingEncoderTest, NewSettingsWaitForTheOpenGroupToClose) {
  ASSERT_TRUE(encoder_.SetRedundancy(5, 1));
  Encode();
  Encode();
  ASSERT_TRUE(encoder_.SetRedundancy(3, 1));
  Encode();
  EXPECT_EQ(Encode().symbols.size(), 1u);
  EXPECT_EQ(Encode().symbols.size(), 2u);  // the fifth source closes the old group
  EXPECT_EQ(encoder_.header().k, 3);
}

// The accepted and refused pairs mark the limits: sources from 1 to 255, repairs up to 255, and no
// more than 16 repairs per source. For 2 sources that makes 32 the last valid count and 33 the
// first refused one.
TEST(BlockCodingEncoderCheckTest, RefusesUncodableSettings) {
  EXPECT_FALSE(BlockCodingEncoder::RedundancyCheck(0, 0));
  EXPECT_FALSE(BlockCodingEncoder::RedundancyCheck(256, 1));
  EXPECT_FALSE(BlockCodingEncoder::RedundancyCheck(20, 256));
  EXPECT_FALSE(BlockCodingEncoder::RedundancyCheck(2, 33));
  EXPECT_TRUE(BlockCodingEncoder::RedundancyCheck(2, 32));
  EXPECT_TRUE(BlockCodingEncoder::RedundancyCheck(255, 255));
}

// A frame size and the piece sizes expected at a limit of 1200 bytes. The limit covers the payload
// only, since the 8-byte header is added on top.
struct PieceCase {
  uint32_t size;
  std::vector<uint32_t> pieces;
};

class BlockCodingEncoderGroupTest : public BlockCodingEncoderTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(BlockCodingEncoderGroupTest, WholeFrameIsCutIntoPiecesOfTheLimit) {
  ASSERT_TRUE(encoder_.SetRedundancy(5, 1));
  SerializedSymbolVector out;
  // The 33 is the frame's context value; each piece must carry it on.
  encoder_.EncodeGroupTo(MemSliceSpanWithCtx(CountingSpan(GetParam().size), 33), 1200, &out);
  const size_t k = GetParam().pieces.size();
  // Only a lower bound, because repair symbols may follow the pieces. These cases earn none, as
  // floor(3 * 1 / 5) and floor(2 * 1 / 5) are both 0.
  ASSERT_GE(out.symbols.size(), k);
  for (size_t i = 0; i < k; ++i) {
    EXPECT_EQ(out.symbols[i].Total(), 8u + GetParam().pieces[i]);
    EXPECT_EQ(out.symbols[i].ctx(), 33u);
    // In whole-frame mode k is the number of pieces, not the 5 given to SetRedundancy, and the
    // group closes with the frame.
    EXPECT_EQ(HeaderOf(out.symbols[i]).k, k);
  }
  EXPECT_EQ(encoder_.header().group_id, 1);
}

INSTANTIATE_TEST_SUITE_P(Pieces, BlockCodingEncoderGroupTest,
                         ::testing::Values(PieceCase{3000, {1200, 1200, 600}}, PieceCase{2400, {1200, 1200}}));

// Repairs the code could not make (more than 254 symbols in a group) stay owed; a small group
// that follows must still carry a header the peer's decoder takes, and arrive whole.
struct OwedRepairsCase {
  uint16_t unique;
  uint16_t redundancy;
  uint32_t large_frame;  // a whole-frame group of this many bytes first (0: none)
  int full_groups;       // then this many full frame-by-frame groups
};

class BlockCodingEncoderOwedRepairsTest : public ::testing::TestWithParam<OwedRepairsCase> {};

TEST_P(BlockCodingEncoderOwedRepairsTest, ASmallWholeFrameGroupAfterOwedRepairsReachesThePeer) {
  ReedSolomonFecScheme rs;
  BlockCodingEncoder encoder(&rs);
  BlockCodingDecoder decoder(&rs);
  ASSERT_TRUE(encoder.SetRedundancy(GetParam().unique, GetParam().redundancy));
  const Time now = Time::FromMilliseconds(1000000);
  SerializedSymbolVector out;
  if (GetParam().large_frame != 0) {
    encoder.EncodeGroupTo(MemSliceSpanWithCtx(CountingSpan(GetParam().large_frame), 1), 1000, &out);
  }
  // Feeds whole multiples of the group size, so no group is left open when the small frame is
  // encoded.
  for (int i = 0; i < GetParam().full_groups * GetParam().unique; ++i) {
    encoder.EncodeTo(MemSliceSpanWithCtx(CountingSpan(100)), now, &out);
  }
  for (const MemSliceSpanWithCtx& symbol : out.symbols) {
    EXPECT_TRUE(BlockCodingDecoder::CheckHeader(HeaderOf(symbol)));
  }
  SerializedSymbolVector small;
  const MemSliceSpanWithCtx frame(CountingSpan(1500, 9), 2);
  // At a limit of 1000 the 1500-byte frame becomes 2 pieces, and with k = 2 the decoder takes an m
  // of at most 32. If the whole backlog were added to this group's repairs, m could pass that
  // limit and the peer would refuse even the source pieces.
  encoder.EncodeGroupTo(frame, 1000, &small);
  ASSERT_GE(small.symbols.size(), 2u);
  std::optional<MemSliceSpanWithCtx> whole;
  for (const MemSliceSpanWithCtx& symbol : small.symbols) {
    const BlockCodingFrameHeader header = HeaderOf(symbol);
    EXPECT_EQ(header.k, 2);
    EXPECT_TRUE(BlockCodingDecoder::CheckHeader(header)) << "m " << header.m;
    // Stops feeding once the frame is whole, since a finished group returns nothing for further
    // symbols and would overwrite the result.
    if (!whole) whole = decoder.DecodeGroup(MemSliceSpanWithCtx(symbol.ToSingleBlock()), now);
  }
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->ToRawBuffer(), frame.ToRawBuffer());
}

// The first row owes 20 pieces * 16 = 320 repairs, more than one group can carry. Groups of 200 +
// 100 and 255 + 255 symbols also exceed what the code can make, while 5 + 1 fits and leaves
// nothing owed.
INSTANTIATE_TEST_SUITE_P(Settings, BlockCodingEncoderOwedRepairsTest,
                         ::testing::Values(OwedRepairsCase{1, 16, 20000, 0}, OwedRepairsCase{200, 100, 0, 3},
                                           OwedRepairsCase{255, 255, 0, 3}, OwedRepairsCase{5, 1, 0, 3}));

// Decoder.

}  // namespace

// Reads decoder state that its public methods do not show. It stands outside the unnamed namespace
// because a class inside would be a separate type local to this translation unit, which a friend
// declaration in a header could not name.
class BlockCodingDecoderPeer {
 public:
  static size_t HeldSymbols(const BlockCodingDecoder& decoder) {
    size_t held = 0;
    for (const auto& [count, group] : decoder.groups_) held += group.held_symbols();
    return held;
  }
  // Records are keyed by a running count, not by the group id in the header, so the position is
  // relative to the base group. It equals the id only while the base id is 0. A position without a
  // record makes at() throw.
  static const BlockCodingDecoder::IncomingGroup& Group(const BlockCodingDecoder& decoder, uint16_t position) {
    return decoder.groups_.at(decoder.base_count_ + position);
  }
  // The group records the decoder has built and still holds.
  static size_t GroupRecords(const BlockCodingDecoder& decoder) { return decoder.groups_.size(); }
};

namespace {

class BlockCodingDecoderTest : public ::testing::Test {
 protected:
  // Builds a symbol as it would arrive, with the header in front of the text in one block. The
  // header is not checked against the text, which lets tests send contradictory symbols.
  static MemSliceSpanWithCtx Symbol(const BlockCodingFrameHeader& header, const std::string& text) {
    MemSliceSpanWithCtx coded;
    BlockCodingScheme::SerializeTo(MemSliceSpanWithCtx(SpanOf(text)), header, &coded);
    return MemSliceSpanWithCtx(coded.ToSingleBlock());
  }
  static std::vector<std::string> Texts(const std::vector<MemSliceSpanWithCtx>& payloads) {
    std::vector<std::string> texts;
    for (const MemSliceSpanWithCtx& payload : payloads) {
      const std::vector<uint8_t> bytes = payload.ToRawBuffer();
      texts.emplace_back(bytes.begin(), bytes.end());
    }
    return texts;
  }

  Time now_ = Time::FromMilliseconds(1000000);
  XorFecScheme xor_;
  BlockCodingDecoder decoder_{&xor_};
};

TEST_F(BlockCodingDecoderTest, SourcesGoOnAtOnceAndTheMissingOneWithTheRepair) {
  const std::vector<std::string> texts = {"s0", "s1-long", "s2", "s3", "s4"};
  std::vector<MemSliceSpanWithCtx> sources;
  for (const std::string& text : texts) sources.emplace_back(SpanOf(text));
  // The repair is made straight from the payloads. Because s1-long is longer than the others,
  // getting back exactly "s2" also shows that the padding is removed by the recovered length.
  const std::vector<MemSliceSpanWithCtx> repair = xor_.Encode(sources, 1);
  for (uint16_t i : {0, 1, 3, 4}) {
    EXPECT_EQ(Texts(decoder_.Decode(Symbol({9, i, 5, 1}, texts[i]), now_)), std::vector<std::string>{texts[i]});
  }
  const std::vector<uint8_t> repair_bytes = repair[0].ToRawBuffer();
  // Index 5 with k = 5 is repair 0. With four sources already in, it is the fifth symbol, and
  // Decode returns only the missing source, not those delivered before.
  EXPECT_EQ(Texts(decoder_.Decode(Symbol({9, 5, 5, 1}, std::string(repair_bytes.begin(), repair_bytes.end())), now_)),
            std::vector<std::string>{"s2"});
  // The group is finished: a late source 2 is not delivered again.
  EXPECT_TRUE(decoder_.Decode(Symbol({9, 2, 5, 1}, "s2"), now_).empty());
}

// Sources beyond the count a repair symbol carries still count as received: with them the group
// holds enough symbols and is decoded (here to nothing), so later symbols are refused.
TEST_F(BlockCodingDecoderTest, SourcesInSlotsARepairCutStillCountAsReceived) {
  EXPECT_EQ(Texts(decoder_.Decode(Symbol({9, 3, 5, 1}, "s3"), now_)), std::vector<std::string>{"s3"});
  EXPECT_EQ(Texts(decoder_.Decode(Symbol({9, 4, 5, 1}, "s4"), now_)), std::vector<std::string>{"s4"});
  // With k = 3, index 3 is now repair 0, and sources 3 and 4 lie outside slots 0 to 2. Those two
  // and the repair make three symbols, enough for k = 3, so the group counts as finished and s0 is
  // refused next.
  EXPECT_TRUE(decoder_.Decode(Symbol({9, 3, 3, 1}, "rrrr"), now_).empty());
  EXPECT_TRUE(decoder_.Decode(Symbol({9, 0, 5, 1}, "s0"), now_).empty());
}

struct HeaderCase {
  BlockCodingFrameHeader header;
  bool valid;
};

class BlockCodingDecoderHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BlockCodingDecoderHeaderTest, ChecksHeadersFromThePeer) {
  EXPECT_EQ(BlockCodingDecoder::CheckHeader(GetParam().header), GetParam().valid);
}

// A valid header has k from 1 to 255, m no greater than 16 * k and an index below k + m. So 33
// passes for 2 + 32 = 34 and 34 passes for 3 + 32 = 35, but 35 does not; 33 repairs for 2 sources
// break the ratio.
INSTANTIATE_TEST_SUITE_P(Headers, BlockCodingDecoderHeaderTest,
                         ::testing::Values(HeaderCase{{0, 0, 1, 0}, true}, HeaderCase{{0, 1, 1, 0}, false},
                                           HeaderCase{{0, 0, 2, 33}, false}, HeaderCase{{0, 33, 2, 32}, true},
                                           HeaderCase{{0, 34, 3, 32}, true}, HeaderCase{{0, 35, 3, 32}, false}, HeaderCase{{0, 0, 0, 0}, false},
                                           HeaderCase{{0, 0, 256, 0}, false}, HeaderCase{{0, 7, 5, 2}, false}));

// A symbol naming a large group takes room for itself only; the slot counts it sets still
// decide what the group accepts.
TEST_F(BlockCodingDecoderTest, ASymbolOfALargeGroupHoldsOnlyItself) {
  // The repairs all have the same length, so the refusals below depend on the slots and not on a
  // length mismatch.
  const std::string repair(40, 'r');
  for (uint16_t id = 0; id < 100; ++id) {
    // Index 255 is the first repair of its group, and index 254 on the next line is the last
    // source of another. Each is the only symbol of its group, so 100 rounds leave 200 held
    // symbols.
    EXPECT_TRUE(decoder_.Decode(Symbol({id, 255, 255, 255}, repair), now_).empty());
    EXPECT_EQ(Texts(decoder_.Decode(Symbol({static_cast<uint16_t>(id + 100), 254, 255, 0}, "s"), now_)),
              std::vector<std::string>{"s"});
  }
  EXPECT_EQ(BlockCodingDecoderPeer::HeldSymbols(decoder_), 200u);
  const BlockCodingDecoder::IncomingGroup& group = BlockCodingDecoderPeer::Group(decoder_, 7);
  EXPECT_EQ(group.source_slot_count(), 255u);
  EXPECT_EQ(group.repair_slot_count(), 255u);
  // Slots a header names are there: the last repair slot is free, the filled one refuses.
  EXPECT_TRUE(decoder_.Decode(Symbol({7, 509, 255, 255}, repair), now_).empty());
  EXPECT_EQ(BlockCodingDecoderPeer::Group(decoder_, 7).received_repairs(), 2u);
  EXPECT_TRUE(decoder_.Decode(Symbol({7, 509, 255, 255}, repair), now_).empty());
  EXPECT_EQ(BlockCodingDecoderPeer::Group(decoder_, 7).received_repairs(), 2u);
  // A repair symbol naming fewer repairs cuts the slots, and the symbols in them.
  EXPECT_TRUE(decoder_.Decode(Symbol({7, 256, 255, 2}, repair), now_).empty());
  EXPECT_EQ(BlockCodingDecoderPeer::Group(decoder_, 7).repair_slot_count(), 2u);
  EXPECT_EQ(BlockCodingDecoderPeer::Group(decoder_, 7).held_symbols(), 2u);
}

TEST_F(BlockCodingDecoderTest, SymbolsBehindTheBaseAreRefusedAndAheadOpenGroups) {
  EXPECT_EQ(Texts(decoder_.Decode(Symbol({100, 0, 2, 1}, "x"), now_)), std::vector<std::string>{"x"});
  // Groups 0 to 100 all count as kept, though only group 100 has received a symbol.
  EXPECT_EQ(decoder_.kept_groups(), 101u);
  EXPECT_EQ(decoder_.base_group_id(), 0);
  // Ids wrap at 16 bits, so 65535 is one behind base 0 and not far ahead of it. The next symbol is
  // refused because its 5 bytes cannot hold the 8-byte header.
  EXPECT_TRUE(decoder_.Decode(Symbol({65535, 0, 2, 1}, "y"), now_).empty());
  EXPECT_TRUE(decoder_.Decode(MemSliceSpanWithCtx(SpanOf("short")), now_).empty());
}

TEST_F(BlockCodingDecoderTest, SymbolsOfInconsistentLengthAreRefused) {
  // A repair symbol shorter than a received source plus its length field cannot cover it.
  EXPECT_FALSE(decoder_.Decode(Symbol({0, 0, 3, 1}, "abcdef"), now_).empty());
  // The 6-byte source needs a repair of at least 6 + 2 = 8 bytes. In group 1 the check runs the
  // other way: a 4-byte repair leaves room for sources of 2 bytes, so "abc" is refused and "ab"
  // passes.
  EXPECT_TRUE(decoder_.Decode(Symbol({0, 3, 3, 1}, "abcd"), now_).empty());
  // A source longer than the group's repair symbols allow.
  EXPECT_TRUE(decoder_.Decode(Symbol({1, 3, 3, 1}, "abcd"), now_).empty());
  EXPECT_TRUE(decoder_.Decode(Symbol({1, 0, 3, 1}, "abc"), now_).empty());
  EXPECT_FALSE(decoder_.Decode(Symbol({1, 1, 3, 1}, "ab"), now_).empty());
}

TEST_F(BlockCodingDecoderTest, FullyLostGroupsAreDroppedBeyondTheLimit) {
  // Each group gets one of its two sources and so stays unfinished. Only the limit can move the
  // base, and ten groups too many push it from 0 to 10.
  for (uint32_t id = 0; id < BlockCodingDecoder::kMaxKeptGroups + 10; ++id) {
    decoder_.Decode(Symbol({static_cast<uint16_t>(id), 0, 2, 1}, "x"), now_);
  }
  EXPECT_EQ(decoder_.kept_groups(), BlockCodingDecoder::kMaxKeptGroups);
  EXPECT_EQ(decoder_.base_group_id(), 10);
}

TEST_F(BlockCodingDecoderTest, RefusedSymbolFarAheadStillLeavesAtMostTheGroupLimit) {
  // A 2-byte repair symbol is refused, after its id opened groups up to it.
  EXPECT_TRUE(decoder_.Decode(Symbol({30000, 2, 2, 1}, "ab"), now_).empty());
  EXPECT_LE(decoder_.kept_groups(), BlockCodingDecoder::kMaxKeptGroups);
  EXPECT_FALSE(decoder_.DecodeGroup(Symbol({30001, 0, 2, 1}, "ab"), now_));
  EXPECT_LE(decoder_.kept_groups(), BlockCodingDecoder::kMaxKeptGroups);
}

// A peer naming the farthest id still ahead of the base, symbol after symbol, moves the base on
// as the limit says, but the decoder builds a record only for the groups its symbols reach.
TEST_F(BlockCodingDecoderTest, SymbolsFarAheadBuildOnlyTheirOwnGroups) {
  GroupId expected_base = 0;
  for (int i = 0; i < 50; ++i) {
    // 32767 is the largest step that still counts as ahead in 16-bit ids; one more would be read
    // as behind the base.
    const GroupId far = static_cast<GroupId>(decoder_.base_group_id() + 32767);
    EXPECT_EQ(Texts(decoder_.Decode(Symbol({far, 0, 2, 1}, "x"), now_)), std::vector<std::string>{"x"});
    // The new group must be the last one kept, so the base becomes far - kMaxKeptGroups + 1, which
    // is the old base + 32768 - kMaxKeptGroups. The cast lets the expected value wrap just as the
    // ids do.
    expected_base = static_cast<GroupId>(expected_base + 32768 - BlockCodingDecoder::kMaxKeptGroups);
    ASSERT_EQ(decoder_.base_group_id(), expected_base);
    EXPECT_EQ(decoder_.kept_groups(), BlockCodingDecoder::kMaxKeptGroups);
    ASSERT_LE(BlockCodingDecoderPeer::GroupRecords(decoder_), 3u);
  }
  // The group of the last symbol is still kept and takes its other source, but not twice.
  const GroupId last = static_cast<GroupId>(decoder_.base_group_id() + BlockCodingDecoder::kMaxKeptGroups - 1);
  EXPECT_EQ(Texts(decoder_.Decode(Symbol({last, 1, 2, 1}, "y"), now_)), std::vector<std::string>{"y"});
  EXPECT_TRUE(decoder_.Decode(Symbol({last, 1, 2, 1}, "y"), now_).empty());
  // Groups in between are empty: a symbol there opens nothing new and is taken.
  EXPECT_EQ(Texts(decoder_.Decode(Symbol({static_cast<GroupId>(last - 5), 0, 2, 1}, "z"), now_)),
            std::vector<std::string>{"z"});
  EXPECT_EQ(decoder_.kept_groups(), BlockCodingDecoder::kMaxKeptGroups);
}

// Finished groups at the front leave at once, also when the groups behind them never got a
// symbol.
TEST_F(BlockCodingDecoderTest, FinishedFrontGroupsLeaveUpToTheFirstUnfinished) {
  EXPECT_EQ(Texts(decoder_.Decode(Symbol({3, 0, 1, 1}, "d"), now_)), std::vector<std::string>{"d"});
  // Group 3 is finished by its only source but stays, because groups 0 to 2 in front of it are
  // not.
  EXPECT_EQ(decoder_.kept_groups(), 4u);
  EXPECT_EQ(decoder_.base_group_id(), 0);
  EXPECT_EQ(Texts(decoder_.Decode(Symbol({0, 0, 1, 1}, "a"), now_)), std::vector<std::string>{"a"});
  EXPECT_EQ(Texts(decoder_.Decode(Symbol({1, 0, 1, 1}, "b"), now_)), std::vector<std::string>{"b"});
  EXPECT_EQ(decoder_.base_group_id(), 2);
  EXPECT_EQ(decoder_.kept_groups(), 2u);
  EXPECT_EQ(Texts(decoder_.Decode(Symbol({2, 0, 1, 1}, "c"), now_)), std::vector<std::string>{"c"});
  // Finishing group 2 releases group 3 as well, so the base moves by two. A repeat of group 3 is
  // then behind the base and is refused for that reason, with no record of it left.
  EXPECT_EQ(decoder_.base_group_id(), 4);
  EXPECT_EQ(decoder_.kept_groups(), 0u);
  EXPECT_EQ(BlockCodingDecoderPeer::GroupRecords(decoder_), 0u);
  EXPECT_TRUE(decoder_.Decode(Symbol({3, 0, 1, 1}, "d"), now_).empty());
}

struct RoundTripCase {
  bool reed_solomon;
  uint16_t unique;
  uint16_t redundancy;
  double loss;
};

class BlockCodingRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BlockCodingRoundTripTest, DecoderDeliversEverySourceOfEveryRecoverableGroupOnce) {
  ReedSolomonFecScheme rs;
  XorFecScheme xor_scheme;
  // The cast gives both branches a common type; pointers to the two schemes do not convert to each
  // other.
  BlockCodingScheme* scheme = GetParam().reed_solomon ? static_cast<BlockCodingScheme*>(&rs) : &xor_scheme;
  BlockCodingEncoder encoder(scheme);
  ASSERT_TRUE(encoder.SetRedundancy(GetParam().unique, GetParam().redundancy));
  BlockCodingDecoder decoder(scheme);
  // The seed comes from the case's own settings, so texts and losses repeat from run to run.
  std::mt19937 rng(GetParam().unique * 100 + GetParam().redundancy);
  const Time now = Time::FromMilliseconds(1000000);
  std::multiset<std::string> sent;
  std::multiset<std::string> delivered;
  std::map<uint16_t, int> lost_per_group;
  std::map<uint16_t, int> repairs_per_group;
  for (int i = 0; i < 400; ++i) {
    std::string text(std::uniform_int_distribution<int>(1, 200)(rng), '\0');
    for (char& c : text) c = static_cast<char>(rng());
    text += std::to_string(i);
    sent.insert(text);
    SerializedSymbolVector out;
    encoder.EncodeTo(MemSliceSpanWithCtx(SpanOf(text)), now, &out);
    for (const MemSliceSpanWithCtx& symbol : out.symbols) {
      // Loss is drawn for each symbol separately and strikes repairs as well as sources.
      if (std::uniform_real_distribution<double>(0, 1)(rng) < GetParam().loss) continue;
      for (const MemSliceSpanWithCtx& payload : decoder.Decode(MemSliceSpanWithCtx(symbol.ToSingleBlock()), now)) {
        const std::vector<uint8_t> bytes = payload.ToRawBuffer();
        delivered.insert(std::string(bytes.begin(), bytes.end()));
      }
    }
  }
  // Each delivered text must be one that was sent, which catches a wrong reconstruction; comparing
  // the set's size with the multiset's then catches a source delivered twice.
  for (const std::string& text : delivered) EXPECT_EQ(sent.count(text), 1u);
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), delivered.size());
  // With m repairs a group survives up to m losses: most groups are complete.
  EXPECT_GT(delivered.size(), sent.size() * (1.0 - GetParam().loss));
}

INSTANTIATE_TEST_SUITE_P(Codes, BlockCodingRoundTripTest,
                         ::testing::Values(RoundTripCase{true, 5, 2, 0.1}, RoundTripCase{true, 10, 4, 0.2},
                                           RoundTripCase{false, 4, 1, 0.05}));

// Unlike Decode, DecodeGroup hands out nothing until k symbols are in, then returns the frame in
// one piece. Here pieces 0 and 2 and the repair stand in for the lost piece 1.
TEST_F(BlockCodingDecoderTest, WholeFrameGroupIsRebuiltFromAnyKSymbols) {
  ReedSolomonFecScheme rs;
  BlockCodingEncoder encoder(&rs);
  BlockCodingDecoder decoder(&rs);
  ASSERT_TRUE(encoder.SetRedundancy(3, 1));
  std::string text(2500, '\0');
  // The pattern repeats every 256 bytes, and 1000 is no multiple of that, so the pieces differ and
  // a swapped or misplaced one would show in the comparison.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 13);
  SerializedSymbolVector out;
  encoder.EncodeGroupTo(MemSliceSpanWithCtx(SpanOf(text)), 1000, &out);
  ASSERT_EQ(out.symbols.size(), 4u);  // 3 pieces and floor(3 * 1 / 3) = 1 repair
  std::optional<MemSliceSpanWithCtx> whole;
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_FALSE(whole);
    whole = decoder.DecodeGroup(MemSliceSpanWithCtx(out.symbols[i].ToSingleBlock()), now_);
  }
  ASSERT_TRUE(whole);
  const std::vector<uint8_t> bytes = whole->ToRawBuffer();
  EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == text);
  // The lost piece arriving late must not yield the frame a second time.
  EXPECT_FALSE(decoder.DecodeGroup(MemSliceSpanWithCtx(out.symbols[1].ToSingleBlock()), now_));
}

}  // namespace
}  // namespace quaro::kvt::test
