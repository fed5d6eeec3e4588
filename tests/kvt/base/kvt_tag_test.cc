/*
 * Checks the helpers for four-character tags: packing the characters into a 32-bit word, printing
 * a tag, and searching lists of tags.
 */
#include <gtest/gtest.h>

#include "kvt/base/kvt_tag.h"

namespace quaro::kvt::test {
namespace {

TEST(KvtTagTest, PacksFirstCharacterIntoLowByte) {
  // 'C' is 0x43 and 'O' is 0x4F, so the first character lands in the lowest byte and the last in
  // the highest.
  EXPECT_EQ(MakeKvtTag('C', 'H', 'L', 'O'), 0x4F4C4843u);
}

TEST(KvtTagTest, PrintsTagsAsTextOrHex) {
  const struct {
    KvtTag tag;
    const char* text;
  } cases[] = {
      {0, "0"},
      {MakeKvtTag('C', 'H', 'L', 'O'), "CHLO"},
      {MakeKvtTag('A', 'E', 'S', '\0'), "AES "},           // a trailing NUL shows as a blank
      {MakeKvtTag('A', 'E', 'S', '\xff'), "AES "},         // so does a trailing 0xFF
      {MakeKvtTag('\x01', 'B', 'C', 'D'), "01424344"},     // non-printable: bytes in memory order
      {MakeKvtTag('A', '\0', 'C', 'D'), "41004344"},
  };
  for (const auto& c : cases) EXPECT_EQ(KvtTagToString(c.tag), c.text) << c.text;
}

TEST(KvtTagTest, FindsFirstMutualTagInFirstListOrder) {
  const KvtTag x = MakeKvtTag('X', 'X', 'X', 'X');
  const KvtTag y = MakeKvtTag('Y', 'Y', 'Y', 'Y');
  const KvtTag z = MakeKvtTag('Z', 'Z', 'Z', 'Z');
  KvtTag found = 0;
  size_t index = 99;
  ASSERT_TRUE(FindMutualKvtTag({x, y}, {y, x}, &found, &index));
  // x leads the first list, so it wins although y leads the second. The index is the match's
  // position in the second list, here 1.
  EXPECT_EQ(found, x);
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(FindMutualKvtTag({x}, {y, z}, &found, &index));
  EXPECT_TRUE(ContainsKvtTag({x, y}, y));
  EXPECT_FALSE(ContainsKvtTag({x, y}, z));
}

}  // namespace
}  // namespace quaro::kvt::test
