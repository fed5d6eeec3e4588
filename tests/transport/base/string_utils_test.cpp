/*
 * Checks number parsing, hex conversion, case change, splitting, joining and wildcard matching,
 * largely on edge inputs. The parsers and the hex reader return a bool and write through a
 * pointer; the tests look at both, because a call that returns false may still have written
 * something.
 */
#include "transport/base/string_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace quaro::base {
namespace {

TEST(StringUtilsTest, SignedParsingFollowsTheCLibraryAndRefusesBadLengths) {
  struct Case {
    std::string text;
    bool ok;
    long value;
  };
  // The prefix picks the base, so "0x10" is 16 and "010" is octal 8. Leading space is accepted,
  // but a trailing one fails after 12 has been written. Twenty nines overflow and clamp to
  // LONG_MAX with success, while an empty or 64-character text is refused with that same value.
  const Case cases[] = {
      {"0x10", true, 16},      {"010", true, 8},      {" -42", true, -42},
      {"12 ", false, 12},      {"", false, LONG_MAX}, {std::string(64, '1'), false, LONG_MAX},
      {"99999999999999999999", true, LONG_MAX},       {"abc", false, 0},
  };
  for (const Case& c : cases) {
    long out = 0;
    EXPECT_EQ(StringToLong(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
    long long wide = 0;
    EXPECT_EQ(StringToLongLong(c.text, &wide), c.ok) << c.text;
  }
}

TEST(StringUtilsTest, UnsignedParsingWrapsAMinusSign) {
  unsigned long out = 0;
  EXPECT_TRUE(StringToULong("-1", &out));
  EXPECT_EQ(out, ULONG_MAX);
  unsigned long long wide = 0;
  EXPECT_TRUE(StringToULongLong("0xffffffffffffffff", &wide));
  EXPECT_EQ(wide, ULLONG_MAX);
  EXPECT_FALSE(StringToULongLong("", &wide));
  EXPECT_EQ(wide, ULLONG_MAX);
  EXPECT_FALSE(StringToULong(std::string("1\0", 2), &out));  // an embedded NUL is not consumed
}

TEST(StringUtilsTest, HexRoundTripsAndStopsAtBadDigits) {
  const std::vector<uint8_t> bytes = {0x00, 0xab};
  EXPECT_EQ(BinaryToHexString(bytes), "00ab");
  EXPECT_EQ(StringToHex(std::string("\x01\xff", 2)), "01ff");
  EXPECT_EQ(BinaryToHexString(bytes.begin(), bytes.end()), "00ab");
  EXPECT_EQ(BinaryToHexString(strings::StringPiece()), "");

  // Decoded bytes are appended, so the ">" has to survive in front of them.
  std::string out = ">";
  EXPECT_TRUE(HexStringToBinary("0aFf", &out));
  EXPECT_EQ(out, std::string(">\x0a\xff", 3));
  out.clear();
  // An odd length is refused before anything is written, whereas a bad digit is found on the way:
  // "0ag1" leaves the byte 0a behind.
  EXPECT_FALSE(HexStringToBinary("0a1", &out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(HexStringToBinary("0ag1", &out));
  EXPECT_EQ(out, "\x0a");
  EXPECT_FALSE(HexStringToBinary("00", nullptr));
}

TEST(StringUtilsTest, CaseSplitAndConcatenation) {
  EXPECT_EQ(StringToUpper("abZ9-\xe9"), "ABZ9-\xe9");
  EXPECT_EQ(StringToLower("ABz9"), "abz9");
  // Empty pieces at both ends are dropped, but the one between a and b stays.
  EXPECT_EQ(SplitString(",,a,,b,", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitString("", ',').empty());
  EXPECT_TRUE(SplitString(",,,", ',').empty());
  EXPECT_EQ(CatString("port ", 443, ':', 1.5), "port 443:1.5");
}

TEST(StringUtilsTest, AsteriskMatchesRunsOfAnyBytes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // An asterisk may stand for nothing, but the text around it can't overlap: "ab*ab" needs at
  // least four characters. "*aab" on "aaab" needs a second try one byte later, after the first
  // partial match fails.
  const Case cases[] = {
      {"*", "", true},           {"*", "anything", true},   {"", "", true},
      {"", "a", false},          {"a*c", "abc", true},      {"a*c", "ac", true},
      {"a*c", "ab", false},      {"*.example", "x.example", true},
      {"ab*ab", "ab", false},    {"ab*ab", "abab", true},   {"abc", "abc", true},
      {"abc", "abd", false},     {"*b*d*", "abcde", true},  {"*d*b*", "abcde", false},
      {"a**b", "ab", true},      {"*aab", "aaab", true},    {"A*", "abc", false},
      {"*.x.*.y", "p.x.q.x.r.y", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsteriskMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

}  // namespace
}  // namespace quaro::base
