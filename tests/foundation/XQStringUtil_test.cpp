// Text helpers and value conversions: splitting and joining rules, trimming, the user-name
// check, URL decoding and the stream semantics of the conversions.
#include "foundation/XQStringUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <list>
#include <string>
#include <vector>

namespace tenvik {
namespace {

using Items = std::vector<std::string>;

// One text, the bytes it is cut at, and the pieces in order.
struct SplitCase {
  std::string text;
  std::string separators;
  Items expected;
};

class XQStringUtilSplitTest : public testing::TestWithParam<SplitCase> {};

// There is one piece more than there are separators: the three commas of "a,,b," give a, an empty
// piece, b and an empty piece.
TEST_P(XQStringUtilSplitTest, SplitsAtEverySeparatorByteKeepingEmptyPieces) {
  const SplitCase& c = GetParam();
  // The old item must vanish, as a split that yields pieces replaces the contents of the output.
  Items items{"stale"};
  XQStringUtil::split(c.text, c.separators, items);
  EXPECT_EQ(items, c.expected);
  std::list<std::string> listed;
  XQStringUtil::split(c.text, c.separators, listed);
  EXPECT_EQ(Items(listed.begin(), listed.end()), c.expected);
}

// Separators are a set of single bytes, not a sequence: "a;b,c" is cut at both marks although ",;"
// never occurs in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, XQStringUtilSplitTest,
    testing::Values(SplitCase{"a,,b,", ",", {"a", "", "b", ""}},
                    SplitCase{",a", ",", {"", "a"}},
                    SplitCase{"a,b,", ",", {"a", "b", ""}},
                    SplitCase{"a;b,c", ",;", {"a", "b", "c"}},
                    SplitCase{"abc", "", {"abc"}},
                    SplitCase{"abc", ",", {"abc"}}));

// Unlike other input, an empty text does not clear the output, so a caller that reuses a container
// still finds its earlier items there.
TEST(XQStringUtilTest, SplittingAnEmptyTextLeavesTheOutputAlone) {
  Items items{"kept", "too"};
  XQStringUtil::split("", ",", items);
  EXPECT_EQ(items, (Items{"kept", "too"}));
}

// The separator goes only between items that have text, so no doubled, leading or trailing one
// appears. The output is replaced each time: with nothing to join, the earlier "a|b" gives way to
// an empty string.
TEST(XQStringUtilTest, CombineSkipsEmptyItems) {
  std::string out = "old";
  XQStringUtil::combine(Items{"", "a", "", "b", ""}, out, "|");
  EXPECT_EQ(out, "a|b");
  XQStringUtil::combine(std::list<std::string>{"", ""}, out, "|");
  EXPECT_EQ(out, "");
}

// The five are space, tab, vertical tab, carriage return and line feed. Form feed is kept, which
// sets this apart from isspace, and white space inside the text stays.
TEST(XQStringUtilTest, TrimsExactlyTheFiveWhiteSpaceBytes) {
  EXPECT_EQ(XQStringUtil::trimWhiteSpace(" \tx\r\n"), "x");
  EXPECT_EQ(XQStringUtil::trimWhiteSpace(" \t\v\r\n "), "");
  EXPECT_EQ(XQStringUtil::trimWhiteSpace("\fx "), "\fx");
  EXPECT_EQ(XQStringUtil::trimWhiteSpace("a b"), "a b");
}

// The marks are dot, hyphen and underscore, and the length must be 1 to 255 bytes.
TEST(XQStringUtilTest, UsernameCheckAllowsLettersDigitsAndThreeMarks) {
  EXPECT_TRUE(XQStringUtil::regexUsername("A.b-c_9"));
  EXPECT_TRUE(XQStringUtil::regexUsername(std::string(255, 'x')));
  EXPECT_FALSE(XQStringUtil::regexUsername(std::string(256, 'x')));
  EXPECT_FALSE(XQStringUtil::regexUsername(""));
  EXPECT_FALSE(XQStringUtil::regexUsername("a b"));
  EXPECT_FALSE(XQStringUtil::regexUsername("a@b"));
}

// A match at any offset counts, such as "cd" at offset 2 of "abcdef", so a true result does not
// prove a prefix. An empty search text gives false, where std::string::find would report a match
// at 0.
TEST(XQStringUtilTest, ContainmentIsASubstringSearchAnywhere) {
  EXPECT_TRUE(XQStringUtil::stringIsBeginWithSubStr("abcdef", "cd"));
  EXPECT_TRUE(XQStringUtil::stringIsBeginWithSubStr("https://h", "http"));
  EXPECT_FALSE(XQStringUtil::stringIsBeginWithSubStr("abc", ""));
  EXPECT_FALSE(XQStringUtil::stringIsBeginWithSubStr("", "a"));
  EXPECT_FALSE(XQStringUtil::stringIsBeginWithSubStr("abc", "x"));
}

TEST(XQStringUtilTest, LowercasesAsciiOnly) {
  // The last two bytes are a capital A with diaeresis in UTF-8; bytes outside ASCII pass through
  // unchanged.
  EXPECT_EQ(XQStringUtil::lowercaseString("AbC-Z\xC3\x84"), "abc-z\xC3\x84");
  EXPECT_EQ(XQStringUtil::to_string(-42), "-42");
}

TEST(XQStringUtilTest, UrlDecodeKeepsEscapesOfUnreservedAndReservedCharacters) {
  // Only the second digit of an escape is checked: "%zz" stays as it is, while "%G1" becomes a
  // single zero byte, its 1 being lost as well. That row gives explicit lengths because a string
  // built from a plain literal would end at the zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b%20c%41%", "a b c%41%"},
      {"%2F%2f%3A", "%2F%2f%3A"},      // reserved characters stay escaped
      {"%22x%7B", "\"x{"},             // others are decoded
      {"%2", "%2"},                    // too short to be an escape
      {"%zz", "%zz"},                  // second byte not a hex digit
      {std::string("%G1", 3), std::string("\0", 1)},  // a non-digit first byte reads as 0
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(XQStringUtil::urlDecode(input), expected) << input;
  }
}

// Floating-point values keep six significant digits, so 1234567.0 becomes 1.23457e+06 and does not
// survive a round trip. Character types are written as characters, not numbers.
TEST(XQStringUtilTest, ConvertsValuesToTextLikeADefaultStream) {
  EXPECT_EQ(XQStringUtil::convert2String(true), "1");
  EXPECT_EQ(XQStringUtil::convert2String(false), "0");
  EXPECT_EQ(XQStringUtil::convert2String('x'), "x");
  EXPECT_EQ(XQStringUtil::convert2String(static_cast<unsigned char>('y')), "y");
  EXPECT_EQ(XQStringUtil::convert2String(0.1 + 0.2), "0.3");
  EXPECT_EQ(XQStringUtil::convert2String(3.14159265f), "3.14159");
  EXPECT_EQ(XQStringUtil::convert2String(1234567.0), "1.23457e+06");
  EXPECT_EQ(XQStringUtil::convert2String(100.0), "100");
  // Written as a subtraction because 9223372036854775808 does not fit a long long before the minus
  // is applied.
  EXPECT_EQ(XQStringUtil::convert2String(-9223372036854775807LL - 1), "-9223372036854775808");
  EXPECT_EQ(XQStringUtil::convert2String(18446744073709551615ULL), "18446744073709551615");
}

// Leading blanks are skipped and reading stops at the first character that does not fit, so "12ab"
// gives 12. Text without a number gives 0, and a number out of range gives the nearest limit of
// the type.
TEST(XQStringUtilTest, ReadsValuesFromTextLikeADefaultStream) {
  EXPECT_EQ(XQStringUtil::convertFromString<int>(""), 0);
  EXPECT_EQ(XQStringUtil::convertFromString<int>("abc"), 0);
  EXPECT_EQ(XQStringUtil::convertFromString<int>("   "), 0);
  EXPECT_EQ(XQStringUtil::convertFromString<int>("-12x"), -12);
  EXPECT_EQ(XQStringUtil::convertFromString<int>("12ab"), 12);
  EXPECT_EQ(XQStringUtil::convertFromString<int>(" 7"), 7);
  EXPECT_EQ(XQStringUtil::convertFromString<int>("99999999999"), INT_MAX);
  EXPECT_EQ(XQStringUtil::convertFromString<short>("-99999"), SHRT_MIN);
  EXPECT_EQ(XQStringUtil::convertFromString<long long>("9223372036854775808"), LLONG_MAX);
  EXPECT_EQ(XQStringUtil::convertFromString<double>("2.5e3x"), 2500.0);
  EXPECT_EQ(XQStringUtil::convertFromString<char>("  q"), 'q');
  EXPECT_EQ(XQStringUtil::convertFromString<char>(""), '\0');
  // Any number other than 0 and 1 is a stream error that still stores true; the word "true" is not
  // a number and gives false.
  EXPECT_TRUE(XQStringUtil::convertFromString<bool>("2"));
  EXPECT_TRUE(XQStringUtil::convertFromString<bool>("1"));
  EXPECT_FALSE(XQStringUtil::convertFromString<bool>("0"));
  EXPECT_FALSE(XQStringUtil::convertFromString<bool>("true"));
}

// Slashes and query marks are escaped so that they cannot end the segment. One or two dots alone
// are escaped because a path reads them as the current or parent directory; three dots have no
// such meaning and stay.
TEST(XQStringUtilPathSegmentTest, ASegmentNeverNamesAnotherPath) {
  const struct {
    const char* text;
    const char* segment;
  } cases[] = {
      {"alice", "alice"},     {"a b", "a%20b"},  {"a/b", "a%2Fb"}, {".", "%2E"},
      {"..", "%2E%2E"},       {"...", "..."},    {"a?x=1&y", "a%3Fx%3D1%26y"},
  };
  for (const auto& c : cases) EXPECT_EQ(XQStringUtil::urlPathSegment(c.text), c.segment) << c.text;
}

}  // namespace
}  // namespace tenvik
