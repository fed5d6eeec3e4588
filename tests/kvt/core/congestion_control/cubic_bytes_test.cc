#include "kvt/core/congestion_control/cubic_bytes.h"

#include <gtest/gtest.h>

namespace quaro::kvt::test {

class CubicBytesPeer {
 public:
  static time::Time last_update_time(const CubicBytes& cubic) { return cubic.last_update_time_; }
};

namespace {

using Delta = time::Time::Delta;
using Time = time::Time;

TEST(CubicBytesTest, SameWindowWithinThirtyMsKeepsItsTarget) {
  CubicBytes cubic;
  const Delta min_rtt = Delta::FromMilliseconds(50);
  const Time start = Time::FromMilliseconds(1000);
  const uint32_t first = cubic.CongestionWindowAfterAck(start, 1460, 100000, min_rtt);
  EXPECT_EQ(first, cubic.CongestionWindowAfterAck(start + Delta::FromMilliseconds(20), 1460, 100000, min_rtt));
  EXPECT_EQ(start, CubicBytesPeer::last_update_time(cubic));
  // 31 ms after the last update a new target is computed.
  cubic.CongestionWindowAfterAck(start + Delta::FromMilliseconds(31), 1460, 100000, min_rtt);
  EXPECT_EQ(start + Delta::FromMilliseconds(31), CubicBytesPeer::last_update_time(cubic));
}

TEST(CubicBytesTest, WindowReturnsToTheLastMaximumAfterTheOriginTime) {
  CubicBytes cubic;
  cubic.CongestionWindowAfterPacketLoss(146000);
  const Time start = Time::FromMilliseconds(1000);
  // K = cbrt(1836805 x 21900) = 3424 (1/1024 s), about 3.34 s; the min RTT counts toward it.
  const uint32_t at_origin =
      cubic.CongestionWindowAfterAck(start, 1460, 124100, Delta::Zero());
  EXPECT_LT(at_origin, 146000u);
  uint32_t window = cubic.CongestionWindowAfterAck(start + Delta::FromMilliseconds(3344), 1460, 124100 + 1,
                                                   Delta::Zero());
  EXPECT_NEAR(146000.0, window, 1460.0);
  // Past the origin the cubic grows beyond the old maximum.
  window = cubic.CongestionWindowAfterAck(start + Delta::FromSeconds(6), 1460, 146000, Delta::Zero());
  EXPECT_GT(window, 150000u);
}

TEST(CubicBytesTest, LossBeforeRegainingTheMaximumLowersIt) {
  CubicBytes cubic;
  EXPECT_EQ(85000u, cubic.CongestionWindowAfterPacketLoss(100000));
  // 85000 < 100000: the remembered maximum becomes 0.85 x 85000 and the window 0.85 x 85000.
  EXPECT_EQ(72250u, cubic.CongestionWindowAfterPacketLoss(85000));
}

TEST(CubicBytesTest, HoursLongEpochKeepsTheTargetWithinRange) {
  CubicBytes cubic;
  cubic.CongestionWindowAfterPacketLoss(100000);
  const Time start = Time::FromMilliseconds(1000);
  cubic.CongestionWindowAfterAck(start, 1460, 85000, Delta::FromMilliseconds(50));
  const uint32_t window =
      cubic.CongestionWindowAfterAck(start + Delta::FromSeconds(4 * 3600), 1460, 86000, Delta::FromMilliseconds(50));
  EXPECT_EQ(4294967295u, window);  // saturated, not wrapped; the sender caps it at its maximum
}

}  // namespace
}  // namespace quaro::kvt::test
