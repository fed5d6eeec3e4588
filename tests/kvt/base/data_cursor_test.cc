/*
 * Checks the paired byte reader and writer: variable-length integers, fixed-width little-endian
 * values and strings with a two-byte length prefix. The writer is all or nothing, so a refused
 * write leaves both its length and the buffer as they were. The reader treats failures in two
 * ways: a short variable-length read stays where it is, while a short fixed-width or string read
 * jumps to the end so that later reads fail as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvt/base/data_reader.h"
#include "kvt/base/data_writer.h"

namespace quaro::kvt::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A value with its expected bytes. The top two bits of the first byte give the length (00, 01, 10,
// 11 for 1, 2, 4, 8 bytes) and the rest is the value, big-endian: 15293 is 0x3bbd, and with the
// prefix 01 it becomes 0x7b 0xbd.
struct VarIntCase {
  uint64_t value;
  Bytes encoded;
};

// RFC 9000 appendix A.1 sample values (shortest forms) and the length boundaries of the table.
const VarIntCase kShortestForms[] = {
    {151288809941952652ull, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
    {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
    {15293, {0x7b, 0xbd}},
    {37, {0x25}},
    {0, {0x00}},
    {63, {0x3f}},
    {64, {0x40, 0x40}},
    {16383, {0x7f, 0xff}},
    {16384, {0x80, 0x00, 0x40, 0x00}},
    {1073741823, {0xbf, 0xff, 0xff, 0xff}},
    {1073741824, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
    {kVarInt62MaxValue, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

TEST(VarInt62Test, WritesShortestFormAndReadsItBack) {
  for (const auto& c : kShortestForms) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DataWriter::GetVarInt62Len(c.value), c.encoded.size());
    // Sized to the exact encoding, so a longer form would not fit.
    Bytes out(c.encoded.size());
    DataWriter writer(out.data(), out.size());
    ASSERT_TRUE(writer.WriteVarInt62(c.value));
    EXPECT_EQ(out, c.encoded);
    DataReader reader(c.encoded.data(), c.encoded.size());
    uint64_t read = 0;
    ASSERT_TRUE(reader.ReadVarInt62(&read));
    EXPECT_EQ(read, c.value);
    EXPECT_TRUE(reader.IsDoneReading());
  }
}

// The reader takes the length from the prefix alone and accepts padded values, although the writer
// produces the shortest form.
TEST(VarInt62Test, ReadsNonShortestForms) {
  // RFC 9000 A.1: 0x4025 is 37 in two bytes; 0x40 0x05 is 5.
  for (const auto& [bytes, value] : {std::pair{Bytes{0x40, 0x25}, 37ull}, std::pair{Bytes{0x40, 0x05}, 5ull},
                                     std::pair{Bytes{0x80, 0, 0, 0x01}, 1ull}}) {
    DataReader reader(bytes.data(), bytes.size());
    uint64_t read = 0;
    ASSERT_TRUE(reader.ReadVarInt62(&read));
    EXPECT_EQ(read, value);
  }
}

// The two prefix bits leave 62 for the value, so 2^62 is the first number that cannot be encoded.
// A length of 0 reports this, since a real encoding takes at least one byte.
TEST(VarInt62Test, RefusesValuesOfSixtyThreeBits) {
  Bytes out(8);
  DataWriter writer(out.data(), out.size());
  EXPECT_FALSE(writer.WriteVarInt62(kVarInt62MaxValue + 1));
  EXPECT_EQ(writer.length(), 0u);
  EXPECT_EQ(DataWriter::GetVarInt62Len(kVarInt62MaxValue + 1), 0u);
}

TEST(VarInt62Test, ShortReadFailsWithoutMoving) {
  // 0x07 is complete in one byte, while 0x40 announces two bytes with just one left.
  const Bytes bytes = {0x07, 0x40};
  DataReader reader(bytes.data(), bytes.size());
  uint64_t value = 0;
  ASSERT_TRUE(reader.ReadVarInt62(&value));
  EXPECT_FALSE(reader.ReadVarInt62(&value));
  EXPECT_EQ(reader.position(), 1u);
  EXPECT_EQ(reader.PeekByte(), 0x40);
}

TEST(VarInt62Test, ShortWriteWritesNothing) {
  Bytes out(3, 0xAA);
  DataWriter writer(out.data(), out.size());
  // 16384 is the first value that needs four bytes, one more than there is room for.
  EXPECT_FALSE(writer.WriteVarInt62(16384));
  EXPECT_EQ(writer.length(), 0u);
  EXPECT_EQ(out, Bytes(3, 0xAA));
}

TEST(DataReaderTest, EmptyReaderFailsEveryRead) {
  DataReader reader(nullptr, 0);
  uint64_t value = 0;
  std::string text;
  EXPECT_FALSE(reader.ReadVarInt62(&value));
  // The 0 returned at the end looks the same as a real zero byte, so callers have to check for the
  // end themselves.
  EXPECT_EQ(reader.PeekByte(), 0);
  EXPECT_FALSE(reader.ReadStringWithSize(&text));
  // Asking for zero bytes succeeds even with null pointers on both sides.
  EXPECT_TRUE(reader.ReadBytes(nullptr, 0));
}

TEST(DataReaderTest, ShortFixedReadMovesToEndSoLaterReadsFail) {
  const Bytes bytes = {0x01, 0x02, 0x03};
  DataReader reader(bytes.data(), bytes.size());
  uint16_t u16 = 0;
  ASSERT_TRUE(reader.ReadValue(&u16));
  EXPECT_EQ(u16, 0x0201);  // little-endian
  // One byte is left where two are needed. The read skips it, so even the one-byte read below
  // fails.
  EXPECT_FALSE(reader.ReadValue(&u16));
  EXPECT_EQ(reader.position(), reader.length());
  uint8_t u8 = 0;
  EXPECT_FALSE(reader.ReadValue(&u8));
}

TEST(DataReaderTest, ReadsLengthPrefixedStringsAndRefusesTruncatedOnes) {
  // The second string claims 5 bytes but has one.
  const Bytes bytes = {0x03, 0x00, 'a', 'b', 'c', 0x05, 0x00, 'x'};
  DataReader reader(bytes.data(), bytes.size());
  std::string text;
  ASSERT_TRUE(reader.ReadStringWithSize(&text));
  EXPECT_EQ(text, "abc");
  EXPECT_FALSE(reader.ReadStringWithSize(&text));
  EXPECT_TRUE(reader.IsDoneReading());
  DataReader again(bytes.data(), bytes.size());
  // The cast selects the std::string overload, as a bare nullptr would be ambiguous with the
  // StringPiece one.
  EXPECT_FALSE(again.ReadStringWithSize(static_cast<std::string*>(nullptr)));
}

TEST(DataReaderTest, PieceReadsViewTheBufferWithoutCopying) {
  // The explicit length is needed because the prefix contains a zero byte that would otherwise end
  // the literal.
  const std::string bytes("\x02\x00hiXY", 6);
  DataReader reader{strings::StringPiece(bytes)};
  strings::StringPiece piece;
  ASSERT_TRUE(reader.ReadStringWithSize(&piece));
  // The piece points just past the two-byte prefix inside the original string, so it is valid only
  // as long as that string.
  EXPECT_EQ(piece.data(), bytes.data() + 2);
  EXPECT_EQ(piece.as_string(), "hi");
  ASSERT_TRUE(reader.ReadString(&piece, 2));
  EXPECT_EQ(piece.as_string(), "XY");
  EXPECT_FALSE(reader.ReadString(&piece, 1));
}

TEST(DataReaderTest, DebugStringNamesLengthAndPosition) {
  const Bytes bytes = {1, 2, 3};
  DataReader reader(bytes.data(), bytes.size());
  uint8_t u8 = 0;
  reader.ReadValue(&u8);
  EXPECT_EQ(reader.DebugString(), " { length: 3, position: 1 }");
}

TEST(DataWriterTest, WritesFixedWidthLittleEndian) {
  // 1 + 2 + 4 + 8 bytes fill the buffer exactly.
  Bytes out(15);
  DataWriter writer(out.data(), out.size());
  ASSERT_TRUE(writer.WriteValue<uint8_t>(0x01));
  ASSERT_TRUE(writer.WriteValue<uint16_t>(0x0302));
  ASSERT_TRUE(writer.WriteValue<uint32_t>(0x07060504));
  ASSERT_TRUE(writer.WriteValue<uint64_t>(0x0F0E0D0C0B0A0908ull));
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(writer.DebugString(), " { capacity: 15, length: 15 }");
}

TEST(DataWriterTest, RefusesWhatDoesNotFitEntirely) {
  Bytes out(3, 0xAA);
  DataWriter writer(out.data(), out.size());
  EXPECT_FALSE(writer.WriteValue<uint32_t>(1));
  EXPECT_EQ(writer.length(), 0u);
  // A null buffer refuses everything, whatever capacity it claims, including an empty string.
  DataWriter null_writer(nullptr, 100);
  EXPECT_FALSE(null_writer.WriteValue<uint8_t>(1));
  EXPECT_FALSE(null_writer.WriteString(""));
}

TEST(DataWriterTest, LengthPrefixedStringNeedsRoomForLengthAndBody) {
  Bytes two(2, 0xAA);
  DataWriter exact(two.data(), two.size());
  ASSERT_TRUE(exact.WriteStringWithSize(""));
  EXPECT_EQ(two, (Bytes{0x00, 0x00}));

  Bytes one(1);
  DataWriter short_writer(one.data(), one.size());
  EXPECT_FALSE(short_writer.WriteStringWithSize(""));

  Bytes four(4, 0xAA);
  DataWriter partial(four.data(), four.size());
  // Needs 2 + 3 bytes and has 4. The prefix alone would fit, but it must not be left behind
  // without its body.
  EXPECT_FALSE(partial.WriteStringWithSize("abc"));
  EXPECT_EQ(partial.length(), 0u);
  EXPECT_EQ(four, Bytes(4, 0xAA));
}

TEST(DataWriterTest, RefusesStringsLongerThanTheLengthField) {
  const std::string huge(70000, 'x');
  // There is room for prefix and body, so the refusal comes from the length: 70000 exceeds the
  // 65535 that two bytes can hold.
  Bytes out(huge.size() + 2);
  DataWriter writer(out.data(), out.size());
  EXPECT_FALSE(writer.WriteStringWithSize(huge));
  EXPECT_EQ(writer.length(), 0u);
}

}  // namespace
}  // namespace quaro::kvt::test
