/*
 * Feeds hand-written bytes to unpacker to fix its reading rules: little-endian values, and 16-bit
 * counts in front of strings, buffers, vectors and maps. A failed pop returns zero or an empty
 * value, so good() is what tells it from real data. Once good() is cleared, later pops read
 * nothing.
 */
#include "transport/commons/unpacker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quaro::commons {
namespace {

TEST(UnpackerTest, ShortReadClearsGoodAndStaysPut) {
  const uint8_t bytes[] = {1, 2, 3};
  unpacker in(bytes, sizeof(bytes));
  EXPECT_EQ(in.pop_uint32(), 0u);
  EXPECT_FALSE(in.good());
  EXPECT_EQ(in.position(), 0);
  EXPECT_EQ(in.pop_uint8(), 0);  // sticky: a byte remains but nothing more is read
  EXPECT_EQ(in.position(), 0);
  EXPECT_EQ(in.pop_string(), "");
  EXPECT_TRUE(in.pop_buffer().empty());
}

// The readable size is the input length cut to 16 bits: 65536 + 3 bytes read as their first 3.
TEST(UnpackerTest, LengthOverSixteenBitsIsCutToItsLowSixteenBits) {
  std::vector<uint8_t> bytes(65536 + 3, 0xAB);
  bytes[0] = 0x01;
  unpacker in(bytes.data(), bytes.size());
  EXPECT_EQ(in.remaining(), 3);
  EXPECT_EQ(in.pop_uint8(), 0x01);
  // Takes the last two of the three readable bytes, so the next pop fails although the array goes
  // on.
  EXPECT_EQ(in.pop_uint16(), 0xABAB);
  EXPECT_EQ(in.pop_uint8(), 0);
  EXPECT_FALSE(in.good());
}

TEST(UnpackerTest, ReadsLittleEndianValues) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                           0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  // 1 + 2 + 4 + 8 = 15 bytes: the values lie back to back without alignment padding.
  unpacker in(bytes, sizeof(bytes));
  EXPECT_EQ(in.pop_uint8(), 0x01);
  EXPECT_EQ(in.pop_uint16(), 0x0302);
  EXPECT_EQ(in.pop_uint32(), 0x07060504u);
  EXPECT_EQ(in.pop_uint64(), 0x0f0e0d0c0b0a0908ULL);
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.remaining(), 0);
}

TEST(UnpackerTest, OverlongStringCountClearsGoodAfterTheCount) {
  const uint8_t bytes[] = {5, 0, 'a', 'b'};
  unpacker in(bytes, sizeof(bytes));
  // The count says 5 but two bytes remain, so the position stays behind the count, at 2.
  EXPECT_EQ(in.pop_string(), "");
  EXPECT_FALSE(in.good());
  EXPECT_EQ(in.position(), 2);
  unpacker buffer(bytes, sizeof(bytes));
  EXPECT_TRUE(buffer.pop_buffer().empty());
  EXPECT_FALSE(buffer.good());
}

TEST(UnpackerTest, VectorKeepsItsCountEvenWhenElementsRunOut) {
  const uint8_t bytes[] = {3, 0, 9, 0, 0, 0};
  unpacker in(bytes, sizeof(bytes));
  std::vector<uint32_t> values;
  in >> values;
  // The first element takes all four bytes left; the other two stay zero. The size alone therefore
  // does not prove that the data was there.
  EXPECT_EQ(values, (std::vector<uint32_t>{9, 0, 0}));
  EXPECT_FALSE(in.good());
}

TEST(UnpackerTest, MapKeepsFirstValueOfRepeatedKey) {
  // Two entries with key 1: the second value is read past but not stored, and this is no error.
  const uint8_t bytes[] = {2, 0, 1, 0, 0, 0, 1, 0, 'a', 1, 0, 0, 0, 1, 0, 'b'};
  unpacker in(bytes, sizeof(bytes));
  std::map<int, std::string> entries;
  in >> entries;
  EXPECT_TRUE(in.good());
  EXPECT_EQ(entries, (std::map<int, std::string>{{1, "a"}}));
  // One byte is too short even for the count.
  const uint8_t one[] = {1};
  unpacker short_in(one, 1);
  entries.clear();
  short_in >> entries;
  EXPECT_FALSE(short_in.good());
  EXPECT_TRUE(entries.empty());
}

TEST(UnpackerTest, OwnedCopyOutlivesTheSource) {
  std::vector<uint8_t> bytes = {2, 0, 'o', 'k'};
  unpacker in(bytes.data(), bytes.size(), /*copy=*/true);
  // Zeroes the source, so a reader still pointing at it would see a count of 0 and return "".
  bytes.assign(4, 0);
  EXPECT_EQ(in.pop_string(), "ok");
  // A null source counts as empty whatever length is passed with it.
  unpacker empty(nullptr, 10);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.pop_uint8(), 0);
}

}  // namespace
}  // namespace quaro::commons
