/*
 * Checks two ways of condensing samples: a filter that tracks the best, second best and third best
 * value in a sliding window, and percentiles over a set of samples. Filter updates carry their own
 * round number or time, so the tests control ageing without waiting. The percentile tests add
 * values, read one summary and compare it with ranks worked out by hand.
 */
#include <gtest/gtest.h>

#include "kvt/base/percentiles.h"
#include "kvt/base/windowed_filter.h"
#include "transport/time/time.h"

namespace quaro::kvt::test {
namespace {

using RoundMaxFilter = WindowedFilter<int32_t, MaxFilter<int32_t>, uint64_t, uint64_t>;

TEST(WindowedFilterTest, KeepsBestAndNewerRunnersUp) {
  RoundMaxFilter filter(10, 0, 0);
  // The first sample fills all three places, so the runners-up equal the best until enough rounds
  // pass.
  filter.Update(5, 0);
  EXPECT_EQ(filter.GetThirdBest(), 5);
  filter.Update(3, 1);  // only 1 of 10 / 4 = 2 rounds passed: no change
  EXPECT_EQ(filter.GetSecondBest(), 5);
  EXPECT_EQ(filter.GetThirdBest(), 5);
  // Three rounds exceed the quarter window of 2, so 4 takes both the second and third places
  // although it is below 5.
  filter.Update(4, 3);
  EXPECT_EQ(filter.GetBest(), 5);
  EXPECT_EQ(filter.GetSecondBest(), 4);
  EXPECT_EQ(filter.GetThirdBest(), 4);
}

TEST(WindowedFilterTest, EqualSampleResetsAllEstimates) {
  RoundMaxFilter filter(10, 0, 0);
  filter.Update(5, 0);
  filter.Update(4, 3);
  filter.Update(5, 4);
  EXPECT_EQ(filter.GetSecondBest(), 5);
  EXPECT_EQ(filter.GetThirdBest(), 5);
  // All three now date from round 4: the best survives until round 14.
  filter.Update(1, 14);
  // The age is 14 - 4 = 10, which is not more than the window of 10, so 5 still counts.
  EXPECT_EQ(filter.GetBest(), 5);
}

TEST(WindowedFilterTest, AgedBestIsReplacedByRunnersUpOnceOrTwice) {
  RoundMaxFilter filter(10, 0, 0);
  filter.Update(9, 0);
  filter.Update(7, 3);  // second and third best
  filter.Update(6, 9);  // third best (9 - 3 > 10 / 2)
  EXPECT_EQ(filter.GetThirdBest(), 6);
  filter.Update(1, 11);  // the best aged out: 7 moves up
  EXPECT_EQ(filter.GetBest(), 7);
  EXPECT_EQ(filter.GetSecondBest(), 6);

  RoundMaxFilter twice(10, 0, 0);
  twice.Update(9, 0);
  twice.Update(7, 1);
  twice.Update(6, 7);
  twice.Update(1, 12);  // 9 and 7 both aged out
  EXPECT_EQ(twice.GetBest(), 6);
}

TEST(WindowedFilterTest, SampleExactlyOneWindowAfterThirdBestDoesNotReset) {
  using TimeMinFilter = WindowedFilter<time::Time::Delta, MinFilter<time::Time::Delta>, time::Time, time::Time::Delta>;
  const auto ms = [](int64_t v) { return time::Time::Delta::FromMilliseconds(v); };
  const auto at = [](int64_t v) { return time::Time::FromMilliseconds(v); };
  TimeMinFilter filter(ms(10), time::Time::Delta::Zero(), time::Time::Zero());
  filter.Update(ms(5), at(100));
  filter.Update(ms(8), at(110));  // exactly one window later: kept, no reset
  EXPECT_EQ(filter.GetBest(), ms(5));
  // At 111 the sample of 5 ms is 11 ms old, past the 10 ms window, so 8 ms replaces it.
  filter.Update(ms(8), at(111));
  EXPECT_EQ(filter.GetBest(), ms(8));
}

TEST(PercentilesTest, ExactUpTo300SamplesThenBuckets) {
  Percentiles exact(100, 0, 5, 300);
  for (int v = 1; v <= 300; ++v) exact.AddValue(v);
  auto summary = exact.StructuredQuantile();
  EXPECT_EQ(summary.max, 300);
  EXPECT_EQ(summary.min, 1);
  EXPECT_EQ(summary.p95, 285);  // rank 0.95 * 300 - 1 = 284
  EXPECT_EQ(summary.p80, 240);
  // The sum 45150 divided by 300 is 150.5, and the fraction is dropped.
  EXPECT_EQ(summary.mean, 150);
  EXPECT_EQ(summary.count, 300);

  Percentiles buckets(1000, 0, 10, 300);
  for (int v = 0; v < 301; ++v) buckets.AddValue(v);
  summary = buckets.StructuredQuantile();
  EXPECT_EQ(summary.max, 300);
  EXPECT_EQ(summary.min, 0);
  // Rank 0.8 * 301 - 1 = 239 lies in bucket [230, 240), whose mean is 234.5.
  EXPECT_EQ(summary.p80, 234);
  EXPECT_EQ(summary.count, 301);
}

TEST(PercentilesTest, OutliersStayExactAtBothEnds) {
  Percentiles percentiles(100, 0, 5, 1000);
  percentiles.AddValue(-1);
  percentiles.AddValue(100);
  for (int i = 0; i < 18; ++i) percentiles.AddValue(50);
  const auto summary = percentiles.StructuredQuantile();
  EXPECT_EQ(summary.min, -1);
  EXPECT_EQ(summary.max, 100);
  // Sorted, -1 has rank 0, the eighteen 50s have ranks 1 to 18 and 100 has rank 19. Rank 0.95 * 20
  // - 1 = 18 picks the last 50.
  EXPECT_EQ(summary.p95, 50);  // the mean of bucket [50, 55)
}

TEST(PercentilesTest, OneSampleDescribesEveryValue) {
  Percentiles percentiles(100, 0, 5, 10);
  EXPECT_EQ(percentiles.StructuredQuantile().count, 0);
  // For one sample the rank 0.95 * 1 - 1 falls below zero, and the answer must still be that
  // sample.
  percentiles.AddValue(42);
  const auto s = percentiles.StructuredQuantile();
  for (int32_t v : {s.max, s.p95, s.p90, s.p80, s.min, s.mean}) EXPECT_EQ(v, 42);
  EXPECT_EQ(s.count, 1);
}

// Just the count is checked, so the quantiles for a zero width are left open.
TEST(PercentilesTest, ZeroBucketWidthDoesNotDivideByZero) {
  Percentiles percentiles(10, 0, 0, 1000);
  for (int i = 0; i < 5; ++i) percentiles.AddValue(i);
  EXPECT_EQ(percentiles.StructuredQuantile().count, 5);
}

}  // namespace
}  // namespace quaro::kvt::test
