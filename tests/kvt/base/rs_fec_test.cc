/*
 * Checks an erasure code that adds m parity packets to k data packets, so that any k of the k + m
 * rebuild the data. Three encoder and decoder variants work in place on an array of packet
 * pointers, data first and parity after; a decoder also takes one flag per packet, nonzero for
 * lost. The tests compare the variants' parity, then overwrite packets, decode and compare the
 * data. The last tests use RsFecEncode and RsFecDecode, which work on a string cut into pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kvt/base/rs_codec.h"
#include "kvt/base/rs_fec.h"
#include "kvt/base/rs_mds.h"

namespace quaro::kvt::test {
namespace {

using Encoder = int (*)(uint8_t**, int, int, int);
using Decoder = int (*)(uint8_t**, int, int, int, const int*);

// k + m packets of |size| bytes: random data packets, zeroed parity packets.
struct Packets {
  // Only data packets draw from the generator, so equal arguments give equal data and the parity
  // of different encoders can be compared.
  Packets(int k, int m, int size, unsigned seed) : bytes(static_cast<size_t>(k + m), std::vector<uint8_t>(size)) {
    std::mt19937 rng(seed);
    for (int i = 0; i < k; ++i) {
      for (auto& b : bytes[i]) b = static_cast<uint8_t>(rng());
    }
    for (auto& packet : bytes) pointers.push_back(packet.data());
  }
  std::vector<std::vector<uint8_t>> bytes;
  // These point into the buffers of bytes. A copy of the struct still points into the source's
  // buffers, so its pointers must be rebuilt before use.
  std::vector<uint8_t*> pointers;
};

struct Shape {
  int k;
  int m;
};

class RsCodeTest : public ::testing::TestWithParam<Shape> {};

TEST_P(RsCodeTest, AllThreeVariantsWriteIdenticalParity) {
  const auto [k, m] = GetParam();
  const int size = k + m > 60 ? 8 : 64;  // variants 1 and 2 run a whole codeword per byte
  Packets v1(k, m, size, 1), v2(k, m, size, 1), v3(k, m, size, 1);
  ASSERT_EQ(rs_packet_encode(v1.pointers.data(), size, k, m), 0);
  ASSERT_EQ(rs_packet_encode2(v2.pointers.data(), size, k, m), 0);
  ASSERT_EQ(rs_packet_encode3(v3.pointers.data(), size, k, m), 0);
  EXPECT_EQ(v1.bytes, v3.bytes);
  EXPECT_EQ(v2.bytes, v3.bytes);
}

// Rebuilds the data after losing |lost| packets with |decoder| and compares with the original.
void ExpectRebuilds(Decoder decoder, const Packets& original, int k, int m, int size, const std::vector<int>& lost) {
  Packets damaged = original;
  // Without fresh pointers the decoder would write into original, which the later loss patterns
  // are compared with.
  damaged.pointers.clear();
  for (auto& packet : damaged.bytes) damaged.pointers.push_back(packet.data());
  std::vector<int> erased(static_cast<size_t>(k + m), 0);
  for (int index : lost) {
    erased[index] = 1;
    // The filler wipes the lost contents, so a decoder that does nothing cannot pass by finding
    // the old data in place.
    std::fill(damaged.bytes[index].begin(), damaged.bytes[index].end(), 0xEE);
  }
  ASSERT_EQ(decoder(damaged.pointers.data(), size, k, m, erased.data()), 0);
  // Only data packets are compared; lost parity packets need not come back.
  for (int i = 0; i < k; ++i) ASSERT_EQ(damaged.bytes[i], original.bytes[i]) << "data packet " << i;
}

// Every erasure pattern of up to m packets for small codes, random ones (and the extremes) for big ones.
std::vector<std::vector<int>> LossPatterns(int k, int m) {
  const int n = k + m;
  std::vector<std::vector<int>> patterns;
  // Bit i of the mask stands for the loss of packet i. With at most 14 packets there are at most
  // 16383 masks, and those with more than m bits are skipped.
  if (n <= 14) {
    for (uint32_t mask = 1; mask < (1u << n); ++mask) {
      if (__builtin_popcount(mask) > m) continue;
      std::vector<int> lost;
      for (int i = 0; i < n; ++i) {
        if (mask & (1u << i)) lost.push_back(i);
      }
      patterns.push_back(lost);
    }
    return patterns;
  }
  std::vector<int> all(n);
  std::iota(all.begin(), all.end(), 0);
  patterns.push_back(std::vector<int>(all.begin(), all.begin() + m));  // first m data packets
  patterns.push_back(std::vector<int>(all.begin() + k - m, all.begin() + k));
  // A run across the border between data and parity: for k = 200 and m = 50 it loses packets 175
  // to 224.
  patterns.push_back(std::vector<int>(all.begin() + k - m / 2, all.begin() + k + m - m / 2));
  std::mt19937 rng(77);
  for (int i = 0; i < 20; ++i) {
    std::shuffle(all.begin(), all.end(), rng);
    // The shuffled list is cut to between 1 and m packets, so every pattern can still be repaired.
    patterns.push_back(std::vector<int>(all.begin(), all.begin() + 1 + static_cast<int>(rng() % m)));
  }
  return patterns;
}

TEST_P(RsCodeTest, AnyKOfNPacketsRebuildTheData) {
  const auto [k, m] = GetParam();
  const int size = 100;  // vector and byte-wise paths of the row operation
  Packets original(k, m, size, 2);
  ASSERT_EQ(rs_packet_encode3(original.pointers.data(), size, k, m), 0);
  for (const auto& lost : LossPatterns(k, m)) {
    ExpectRebuilds(rs_packet_decode3, original, k, m, size, lost);
    // Only the third variant also runs on the large shape; the other two do a whole codeword per
    // byte.
    if (k + m <= 14) {
      ExpectRebuilds(rs_packet_decode, original, k, m, size, lost);
      ExpectRebuilds(rs_packet_decode2, original, k, m, size, lost);
    }
    // A failed ASSERT in a helper returns from that helper only, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST_P(RsCodeTest, MoreLossesThanParityFail) {
  const auto [k, m] = GetParam();
  Packets packets(k, m, 4, 3);
  std::vector<int> erased(static_cast<size_t>(k + m), 0);
  // Marks m + 1 packets from the front, one more than the parity can replace; for k = 2 and m = 1
  // both data packets are lost.
  for (int i = 0; i <= m && i < k + m; ++i) erased[i] = 1;
  for (Decoder decoder : {rs_packet_decode, rs_packet_decode2, rs_packet_decode3}) {
    EXPECT_EQ(decoder(packets.pointers.data(), 4, k, m, erased.data()), -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RsCodeTest,
                         ::testing::Values(Shape{2, 1}, Shape{5, 1}, Shape{5, 5}, Shape{10, 4}, Shape{200, 50}),
                         [](const auto& info) {
                           return "k" + std::to_string(info.param.k) + "m" + std::to_string(info.param.m);
                         });

TEST(RsCodeTest, TwoDataPacketsOneParityIsTheirWeightedSum) {
  auto code = std::make_unique<_msd_code>();
  ASSERT_EQ(init_mds_encode(code.get(), 2, 1), 0);
  // Rows 0 and 1 belong to the data packets, so row 2 holds the parity weights. A zero weight
  // would leave that data packet out of the parity, and its loss could not be repaired.
  const uint8_t p0 = code->matrix[2][0];
  const uint8_t p1 = code->matrix[2][1];
  ASSERT_NE(p0, 0);
  ASSERT_NE(p1, 0);
  Packets packets(2, 1, 16, 4);
  ASSERT_EQ(rs_packet_encode3(packets.pointers.data(), 16, 2, 1), 0);
  for (int b = 0; b < 16; ++b) {
    // Addition in the code's field is XOR, and products come from mul_table.
    EXPECT_EQ(packets.bytes[2][b], mul_table[p0][packets.bytes[0][b]] ^ mul_table[p1][packets.bytes[1][b]]);
  }
}

TEST(RsCodeTest, OnlyParityLostTouchesNothing) {
  Packets packets(4, 2, 8, 5);
  std::vector<std::vector<uint8_t>> before = packets.bytes;
  // Only packets 4 and 5, the parity, are marked lost, so decoding succeeds without writing
  // anything.
  const int erased[6] = {0, 0, 0, 0, 1, 1};
  EXPECT_EQ(rs_packet_decode3(packets.pointers.data(), 8, 4, 2, erased), 0);
  EXPECT_EQ(packets.bytes, before);
}

TEST(RsCodeTest, AcceptsAtMost254Packets) {
  // 250 + 4 is exactly 254 packets; one more parity packet makes every encoder return -1.
  Packets fits(250, 4, 2, 6);
  EXPECT_EQ(rs_packet_encode3(fits.pointers.data(), 2, 250, 4), 0);
  Packets too_many(250, 5, 2, 6);
  for (Encoder encoder : {rs_packet_encode, rs_packet_encode2, rs_packet_encode3}) {
    EXPECT_EQ(encoder(too_many.pointers.data(), 2, 250, 5), -1);
  }
}

TEST(RsCodeTest, LostDataWithoutParityIsAFailureNotASuccess) {
  int variant = 0;
  for (Decoder decoder : {rs_packet_decode, rs_packet_decode2, rs_packet_decode3}) {
    ++variant;
    Packets packets(3, 0, 4, 7);
    const int lost[3] = {0, 1, 0};
    // With m = 0 a single loss is already too many, while a full set of data packets decodes even
    // without parity.
    EXPECT_EQ(decoder(packets.pointers.data(), 4, 3, 0, lost), -1) << "variant " << variant;
    const int none_lost[3] = {0, 0, 0};
    EXPECT_EQ(decoder(packets.pointers.data(), 4, 3, 0, none_lost), 0) << "variant " << variant;
  }
}

TEST(RsCodeTest, OneSymbolPerPacketFormsMatchThePacketForms) {
  constexpr int k = 6;
  constexpr int m = 3;
  Packets packets(k, m, 1, 9);
  ASSERT_EQ(rs_packet_encode3(packets.pointers.data(), 1, k, m), 0);
  std::vector<uint8_t> symbols(k + m);
  // One codeword holds one byte of each packet: the six data symbols go in and encode_mds fills
  // the three after them.
  for (int i = 0; i < k; ++i) symbols[i] = packets.bytes[i][0];
  _msd_code code;
  ASSERT_EQ(init_mds_encode(&code, k, m), 0);
  encode_mds(&code, symbols.data());
  for (int t = 0; t < m; ++t) EXPECT_EQ(symbols[k + t], packets.bytes[k + t][0]) << t;

  // Lost: two data symbols and one parity symbol, so the decoding rows mix unit and parity rows.
  const std::vector<uint8_t> original = symbols;
  const int erased[k + m] = {0, 1, 0, 0, 1, 0, 0, 1, 0};
  symbols[1] = symbols[4] = symbols[7] = 0;
  // The code object is set up again for this loss pattern, and the decoding call must get the same
  // flags.
  ASSERT_EQ(init_mds_decode(&code, k, m, erased), 0);
  eras_only_dec_mds(&code, symbols.data(), erased);
  for (int i = 0; i < k; ++i) EXPECT_EQ(symbols[i], original[i]) << i;

  // Fewer than k packets left: nothing to invert.
  const int too_many[k + m] = {1, 1, 1, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(init_mds_decode(&code, k, m, too_many), -1);
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

TEST(RsFecTest, CutsDataIntoEqualZeroPaddedPieces) {
  // 1601 bytes in 3 pieces need 534 each, 1602 in all, so the last piece holds the 533 bytes from
  // offset 1068 and one zero.
  const std::string data = RandomBytes(1601, 8);
  const std::vector<std::string> pieces = RsFecEncode(data, 3, 3);
  ASSERT_EQ(pieces.size(), 6u);
  for (const auto& piece : pieces) EXPECT_EQ(piece.size(), 534u);
  EXPECT_EQ(pieces[2].substr(0, 533), data.substr(1068));
  EXPECT_EQ(pieces[2][533], '\0');
  EXPECT_TRUE(RsFecEncode(data, 0, 3).empty());
}

TEST(RsFecTest, AnyKPiecesRebuildTheData) {
  const std::string data = RandomBytes(5000, 9);
  const int k = 10;
  const int m = 4;
  const std::vector<std::string> pieces = RsFecEncode(data, k, m);
  std::mt19937 rng(10);
  std::vector<uint8_t> order(k + m);
  std::iota(order.begin(), order.end(), 0);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    std::map<uint8_t, std::string> chosen;
    // The key is the piece's index in the encoder's output; it tells the decoder which pieces it
    // was given.
    for (int i = 0; i < k; ++i) chosen[order[i]] = pieces[order[i]];
    const std::string rebuilt = RsFecDecode(chosen, k, m);
    // The result has room for all k + m pieces: 14 * 500 = 7000 bytes, of which the first 5000 are
    // the data. The caller must cut it to the original length.
    ASSERT_EQ(rebuilt.size(), static_cast<size_t>(k + m) * pieces[0].size());
    EXPECT_EQ(rebuilt.substr(0, data.size()), data);
  }
}

TEST(RsFecTest, RefusesTooFewOrMismatchedPieces) {
  const std::vector<std::string> pieces = RsFecEncode(RandomBytes(100, 11), 4, 2);
  // Three pieces are one short of k = 4.
  std::map<uint8_t, std::string> few = {{0, pieces[0]}, {1, pieces[1]}, {5, pieces[5]}};
  EXPECT_TRUE(RsFecDecode(few, 4, 2).empty());

  // A longer or shorter piece would overrun or half-fill its slot: refused as a whole.
  for (int delta : {+1, -1, +1000}) {
    // Four pieces would be enough, so the refusal comes from the length of piece 4 alone: 26, 24
    // or 1025 bytes against 25.
    std::map<uint8_t, std::string> hostile = {{0, pieces[0]}, {1, pieces[1]}, {2, pieces[2]}, {4, pieces[4]}};
    hostile[4].resize(pieces[4].size() + delta, 'x');
    EXPECT_TRUE(RsFecDecode(hostile, 4, 2).empty()) << delta;
  }
  // Indexes beyond k + m are ignored, whatever their length.
  std::map<uint8_t, std::string> extra = {{0, pieces[0]}, {1, pieces[1]}, {2, pieces[2]}, {3, pieces[3]}, {200, "z"}};
  EXPECT_FALSE(RsFecDecode(extra, 4, 2).empty());
  // Piece 200 does not count, so only three usable pieces remain of the four needed.
  std::map<uint8_t, std::string> too_many_lost = {{0, pieces[0]}, {1, pieces[1]}, {2, pieces[2]}, {200, "zz"}};
  EXPECT_TRUE(RsFecDecode(too_many_lost, 4, 2).empty());
  EXPECT_TRUE(RsFecDecode(few, 300, 2).empty());
}

}  // namespace
}  // namespace quaro::kvt::test
