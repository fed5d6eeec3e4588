/*
 * Checks how a map from tags to values is written to bytes, read back and logged. The tests fill a
 * map with set_tag, serialize it into a MemSlice and compare the bytes, or parse bytes and look at
 * the resulting entries. On the wire an entry is a 4-byte tag, a 2-byte little-endian length and
 * the value, in ascending tag order. The map holds on to its serialized form, so some tests check
 * when that form is shared and when it must be dropped.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_tag_value_map.h"

namespace quaro::kvt::test {
namespace {

const KvtTag kVers = MakeKvtTag('V', 'E', 'R', 'S');
const KvtTag kPubs = MakeKvtTag('P', 'U', 'B', 'S');
const KvtTag kAes = MakeKvtTag('A', 'E', 'S', '\0');

std::string StringOf(const memory::MemSlice& slice) {
  return std::string(reinterpret_cast<const char*>(slice.Data()), slice.Length());
}

TEST(KvtTagValueMapTest, SerializesEntriesInTagOrder) {
  KvtTagValueMap map;
  // The entries go in opposite to their wire order, so the sorting shows. The integer is written
  // low byte first, as 04 03 02 01.
  map.set_tag(kVers, 0x01020304u);
  map.set_tag(kAes, std::string_view("xy"));
  memory::MemSlice slice;
  ASSERT_TRUE(map.SerializeTo(&slice));
  // 'AES\0' (0x00534541) sorts before 'VERS' (0x53524556): tag, u16 length, bytes.
  const std::string expected("AES\0\x02\0xy" "VERS\x04\0\x04\x03\x02\x01", 18);
  EXPECT_EQ(StringOf(slice), expected);
  // Each entry has 6 bytes of tag and length, so values of 2 and 4 bytes give 8 + 10 = 18.
  EXPECT_EQ(map.SerializedSize(), 18u);
}

TEST(KvtTagValueMapTest, RoundTripsAndPrintsItsLogForm) {
  KvtTagValueMap map;
  map.set_tag(kVers, std::string_view("Q043"));
  map.set_tag(kAes, std::string_view("\x01\x02\x03", 3));
  map.set_tag(kPubs, std::string_view("0123456789"));
  memory::MemSlice slice;
  ASSERT_TRUE(map.SerializeTo(&slice));
  KvtTagValueMap parsed;
  ASSERT_TRUE(parsed.SerializeFrom(slice));
  EXPECT_EQ(parsed.tags(), map.tags());
  std::ostringstream log;
  log << parsed;
  // The three-byte value shows as hex; the ten-byte one shows its first six bytes and then its
  // full length.
  EXPECT_EQ(log.str(), "AES :010203, PUBS:303132333435...(10), VERS:Q043");
}

// Four bytes show as characters only when every one is printable ASCII; a peer's value holding
// a line end, ESC or a byte of 0x80 and above shows as hex, so it cannot forge a log line.
TEST(KvtTagValueMapTest, FourByteValuesShowAsCharactersOnlyWhenAllArePrintable) {
  // Some literals are split after a hex escape, because a following 'A' or 'a' would be read as
  // another hex digit.
  const struct {
    std::string value;
    const char* shown;
  } cases[] = {
      {"Q043", "VERS:Q043"},
      {"a b~", "VERS:a b~"},
      {"\n[E]", "VERS:0a5b455d"},
      {"\x1b[2J", "VERS:1b5b324a"},
      {std::string("AB\0D", 4), "VERS:41420044"},
      {"\x7f" "ABC", "VERS:7f414243"},
      {"\xc3\xa9" "ab", "VERS:c3a96162"},
  };
  for (const auto& c : cases) {
    KvtTagValueMap map;
    map.set_tag(kVers, std::string_view(c.value));
    std::ostringstream log;
    log << map;
    EXPECT_EQ(log.str(), c.shown);
  }
}

TEST(KvtTagValueMapTest, CachesItsWireFormUntilTheNextChange) {
  KvtTagValueMap map;
  map.set_tag(kVers, 1u);
  memory::MemSlice first;
  memory::MemSlice second;
  ASSERT_TRUE(map.SerializeTo(&first));
  ASSERT_TRUE(map.SerializeTo(&second));
  EXPECT_EQ(first.Buffer(), second.Buffer());
  // kPubs was never set, yet the call still drops the cached form: the third slice has a new
  // buffer with the same bytes.
  map.remove_tag(kPubs);
  memory::MemSlice third;
  ASSERT_TRUE(map.SerializeTo(&third));
  EXPECT_NE(third.Buffer(), first.Buffer());
  EXPECT_EQ(StringOf(third), StringOf(first));
}

TEST(KvtTagValueMapTest, ParsingDropsAFormCachedBeforeIt) {
  KvtTagValueMap map;
  memory::MemSlice empty;
  // This caches a zero-length form. If parsing kept it, the size and the bytes below would still
  // be those of the empty map.
  ASSERT_TRUE(map.SerializeTo(&empty));
  const std::string wire("VERS\x04\0Q043", 10);
  DataReader reader(wire.data(), wire.size());
  ASSERT_TRUE(map.SerializeFrom(&reader));
  EXPECT_EQ(map.SerializedSize(), wire.size());
  memory::MemSlice slice;
  ASSERT_TRUE(map.SerializeTo(&slice));
  EXPECT_EQ(StringOf(slice), wire);
}

TEST(KvtTagValueMapTest, U32ValuesNeedExactlyFourBytes) {
  KvtTagValueMap map;
  map.set_tag(kVers, 0xAABBCCDDu);
  std::string_view bytes;
  ASSERT_TRUE(map.get_tag(kVers, &bytes));
  EXPECT_EQ(bytes, std::string_view("\xDD\xCC\xBB\xAA", 4));
  map.set_tag(kAes, std::string_view("abc"));
  uint32_t value = 0;
  EXPECT_FALSE(map.get_tag(kAes, &value));
  // With a null output get_tag only reports presence; the cast selects the overload.
  EXPECT_TRUE(map.get_tag(kVers, static_cast<uint32_t*>(nullptr)));
  EXPECT_FALSE(map.get_tag(kPubs, static_cast<std::string_view*>(nullptr)));
}

TEST(KvtTagValueMapTest, EmptyAndTruncatedInputs) {
  KvtTagValueMap empty;
  EXPECT_TRUE(empty.SerializeFrom(std::string_view()));
  memory::MemSlice slice;
  ASSERT_TRUE(empty.SerializeTo(&slice));
  EXPECT_EQ(slice.Length(), 0u);

  // Cut inside the tag, inside the length, and inside a value that announces 5 bytes but has 3.
  for (std::string_view input : {std::string_view("VER", 3), std::string_view("VERS\x05", 5),
                                 std::string_view("VERS\x05\0abc", 9)}) {
    KvtTagValueMap map;
    EXPECT_FALSE(map.SerializeFrom(input)) << input.size();
  }
  KvtTagValueMap partial;
  // PUBS announces 9 bytes and has none, so parsing fails, but the VERS entry read before it
  // stays.
  EXPECT_FALSE(partial.SerializeFrom(std::string_view("VERS\x01\0zPUBS\x09\0", 13)));
  EXPECT_TRUE(partial.get_tag(kVers, static_cast<std::string_view*>(nullptr)));
}

TEST(KvtTagValueMapTest, ValueTooLongForItsLengthFieldIsNotSerialized) {
  KvtTagValueMap map;
  // A two-byte length reaches 65535 at most, so 70000 cannot be written.
  map.set_tag(kPubs, std::string(70000, 'x'));
  memory::MemSlice slice;
  EXPECT_FALSE(map.SerializeTo(&slice));
  EXPECT_EQ(slice.Buffer(), nullptr);
}

}  // namespace
}  // namespace quaro::kvt::test
