// The duration of a timed step in milliseconds, and its text: minutes (capped at 59), seconds and
// milliseconds, each right-aligned in its width; a negative duration reads as zero.
#include "foundation/XQTimeTag.h"

#include <gtest/gtest.h>

namespace tenvik::test {
namespace {

XQTimeTag tagOf(long long startMs, long long endMs) {
  auto at = [](long long ms) { return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}; };
  return XQTimeTag{at(startMs), at(endMs)};
}

TEST(XQTimeTagTest, FormatsDurationAsMinutesSecondsMilliseconds) {
  struct Case {
    long long start;
    long long end;
    const char* text;
  } cases[] = {
      {1000, 66030, " 1: 5: 30"},          // 65,030 ms
      {5000, 5000, " 0: 0:  0"},           // nothing
      {9000, 4000, " 0: 0:  0"},           // end before start
      {0, 3725000, "59: 5:  0"},           // over an hour: minutes stay at 59
      {0, 3599999, "59:59:999"},           // the longest text
      {1999, 2000, " 0: 0:  1"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagOf(c.start, c.end).timeStr(), c.text) << c.start << ".." << c.end;
}

TEST(XQTimeTagTest, TruncatesNanosecondsTowardZero) {
  EXPECT_EQ((XQTimeTag{timespec{10, 0}, timespec{10, 1999999}}).timeStr(), " 0: 0:  1");
  EXPECT_EQ((XQTimeTag{timespec{10, 500000000}, timespec{12, 250000000}}).timeStr(), " 0: 1:750");
}

TEST(XQTimeTagTest, ElapsedMillisecondsKeepTheirSign) {
  EXPECT_EQ(tagOf(1000, 66030).elapsedMs(), 65030);
  EXPECT_EQ(tagOf(9000, 4000).elapsedMs(), -5000);
  EXPECT_EQ((XQTimeTag{timespec{10, 500000000}, timespec{12, 250000000}}).elapsedMs(), 1750);
}

}  // namespace
}  // namespace tenvik::test
