/*
 * Checks wall-clock readings in microseconds and milliseconds, conversion between numbers and
 * decimal text, and the layout of the local time text. The clock test depends on reading order: a
 * later reading must not be smaller than an earlier one.
 */
#include "foundation/XQTimeUtil.h"

#include <gtest/gtest.h>

#include <ctime>
#include <cctype>

namespace tenvik {
namespace {

TEST(XQTimeUtilTest, ClocksAgreeWithEachOtherAndTheSystemClock) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
  const int64_t micro = XQTimeUtil::microTimestamp();
  const int64_t milli = XQTimeUtil::intTimestamp();
  const int64_t fromText = XQTimeUtil::intTimestamp(XQTimeUtil::strTimestamp());
  EXPECT_GE(micro / 1000, before);
  EXPECT_GE(milli, micro / 1000);
  EXPECT_GE(fromText, milli);
  EXPECT_LT(fromText - before, 5000);
}

TEST(XQTimeUtilTest, ReadsAndWritesDecimalTextLikeTheCLibrary) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"0", 0},       {"  42abc", 42},     {"abc", 0}, {"-17", -17}, {"+8", 8},
               {"", 0},        {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
               {"1702540800123", 1702540800123}};
  // Leading blanks and a sign are accepted, reading stops at the first non-digit, text without a
  // number gives 0, and overflow clamps to the int64_t limits.
  for (const Case& c : cases) EXPECT_EQ(XQTimeUtil::intTimestamp(c.text), c.value) << c.text;
  EXPECT_EQ(XQTimeUtil::strTimestamp(0), "0");
  EXPECT_EQ(XQTimeUtil::strTimestamp(-5), "-5");
  EXPECT_EQ(XQTimeUtil::strTimestamp(INT64_MAX), "9223372036854775807");
}

TEST(XQTimeUtilTest, LocalTimeIsPaddedToTwoDigitsWithFullYear) {
  const std::string text = XQTimeUtil::localTime();
  const std::string shape = "dddd/dd/dd dd:dd:dd";  // d: a digit
  // A wrong length ends the test here, because the loop indexes text by the length of shape.
  ASSERT_EQ(text.size(), shape.size()) << text;
  for (size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i]) << text;
  }
}

}  // namespace
}  // namespace tenvik
