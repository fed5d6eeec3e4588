/*
 * Checks how the generator turns elapsed time and a target rate into a byte budget, and how it
 * spends that budget through its delegate. The tests pass explicit times counted from kStart, so
 * no event loop is needed. The first call sets the starting point, and later calls are judged by
 * the sizes requested or the budget left.
 */
#include "kvt/network/padding_generator.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

class PaddingRecordingDelegate : public PaddingGenerator::Delegate {
 public:
  uint32_t TimeToSendPadding(Time, uint32_t bytes) override {
    requests.push_back(bytes);
    // Returning 0 reports that nothing was sent, so the budget stays unspent and a test can watch
    // it grow.
    return refuse ? 0 : bytes;
  }
  uint32_t total() const {
    uint32_t sum = 0;
    for (uint32_t bytes : requests) sum += bytes;
    return sum;
  }
  std::vector<uint32_t> requests;
  bool refuse = false;
};

TEST(PaddingGeneratorTest, OneMegabitPadsSixThousandTwoHundredFiftyBytesPer50MsInPacketsOfAtMostTheMaximum) {
  PaddingRecordingDelegate delegate;
  PaddingGenerator generator(&delegate, 1000, Bandwidth::Zero(), Ms(50));
  const Bandwidth rate = Bandwidth::FromBitsPerSecond(1000000);
  generator.MaybeGeneratePadding(kStart, rate);
  EXPECT_TRUE(delegate.requests.empty());
  generator.MaybeGeneratePadding(kStart + Ms(20), rate);  // less than the minimum interval
  EXPECT_TRUE(delegate.requests.empty());
  // 1,000,000 bit/s over 50 ms is 50,000 bits, or 6,250 bytes. The early call at 20 ms must not
  // lose its share of the time.
  generator.MaybeGeneratePadding(kStart + Ms(50), rate);
  EXPECT_EQ(delegate.total(), 6250u);
  EXPECT_EQ(delegate.requests, (std::vector<uint32_t>{1000, 1000, 1000, 1000, 1000, 1000, 250}));
}

TEST(PaddingGeneratorTest, BytesSentAnywayReduceThePadding) {
  PaddingRecordingDelegate delegate;
  PaddingGenerator generator(&delegate, 1000, Bandwidth::Zero(), Ms(50));
  const Bandwidth rate = Bandwidth::FromBitsPerSecond(1000000);
  generator.MaybeGeneratePadding(kStart, rate);
  // Of the 6,250 bytes earned in 50 ms, 250 remain to be padded.
  generator.OnConsumedBytes(6000);
  generator.MaybeGeneratePadding(kStart + Ms(50), rate);
  EXPECT_EQ(delegate.total(), 250u);
}

TEST(PaddingGeneratorTest, RequestsNoLargerThanAFrameOverheadAreNotMade) {
  PaddingRecordingDelegate delegate;
  PaddingGenerator generator(&delegate, 1000, Bandwidth::Zero(), Ms(50));
  // 3,360 bit/s give 21 bytes per 50 ms: not enough for a padding frame.
  const Bandwidth rate = Bandwidth::FromBitsPerSecond(3360);
  generator.MaybeGeneratePadding(kStart, rate);
  generator.MaybeGeneratePadding(kStart + Ms(50), rate);
  EXPECT_TRUE(delegate.requests.empty());
  EXPECT_EQ(generator.budget(), 21);
  // The setter returns the size it settled on: 5 is raised to 23.
  EXPECT_EQ(generator.set_max_padding_packet_size(5), 23u);
}

TEST(PaddingGeneratorTest, BacklogAboveThreeQuartersOfASecondIsDroppedAtTheEndOfAThreeSecondPeriod) {
  PaddingRecordingDelegate delegate;
  delegate.refuse = true;
  PaddingGenerator generator(&delegate, 1000, Bandwidth::Zero(), Ms(50));
  const Bandwidth rate = Bandwidth::FromBitsPerSecond(80000);  // 10,000 bytes per second
  generator.MaybeGeneratePadding(kStart, rate);
  generator.MaybeGeneratePadding(kStart + Ms(3000), rate);
  EXPECT_EQ(generator.budget(), 30000);
  // The backlog of 30,000 bytes is far above three quarters of a second's worth, 7,500, so the
  // first call past the period clears it.
  generator.MaybeGeneratePadding(kStart + Ms(3001), rate);
  EXPECT_EQ(generator.budget(), 0);
}

TEST(PaddingGeneratorTest, ZeroRateResetsTheBudget) {
  PaddingRecordingDelegate delegate;
  delegate.refuse = true;
  PaddingGenerator generator(&delegate, 1000, Bandwidth::Zero(), Ms(50));
  generator.MaybeGeneratePadding(kStart, Bandwidth::FromBitsPerSecond(80000));
  // 500 ms earn 5,000 bytes, which stay because the delegate refuses them.
  generator.MaybeGeneratePadding(kStart + Ms(500), Bandwidth::FromBitsPerSecond(80000));
  EXPECT_GT(generator.budget(), 0);
  generator.MaybeGeneratePadding(kStart + Ms(600), Bandwidth::Zero());
  EXPECT_EQ(generator.budget(), 0);
}

}  // namespace
}  // namespace quaro::kvt::test
