/*
 * Drives the detector with hand-made ACK arrivals and checks how it moves between normal, burst
 * seen and abnormal, and which deadline it gives for stuck ACKs. Time is plain arithmetic on
 * kStart, with no clock or alarm, so each call's time argument decides the outcome. Tests either
 * teach the detector its ACK rhythm through SteadyAcks or set the smoothed interval through the
 * peer class.
 */
#include "kvt/network/abnormal_network_detector.h"

#include <gtest/gtest.h>

#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {

class AbnormalNetworkDetectorPeer {
 public:
  static void SetSmoothedAckInterval(AbnormalNetworkDetector* detector, time::Time::Delta interval) {
    detector->smoothed_ack_interval_ = interval;
  }
};

namespace {

using time::Time;
using Delta = time::Time::Delta;

constexpr uint32_t kFlight = 20000;
constexpr uint32_t kWindow = 60000;

class AbnormalNetworkDetectorTest : public testing::Test {
 protected:
  // Acknowledgements every 10 ms for one second, the RTT steady.
  Time SteadyAcks() {
    Time now = kStart;
    // The last ACK lands at kStart + 990 ms but the returned time is kStart + 1000 ms, so adding
    // 200 ms makes a silence of 210 ms.
    for (int i = 0; i < 100; ++i, now += Ms(10)) detector_.OnAckFrame(now, kFlight, kWindow, Delta::Zero());
    return now;
  }
  AbnormalNetworkDetector detector_;
};

TEST_F(AbnormalNetworkDetectorTest, AckBurstAfterASilenceWithRisingRttMarksTheLinkAbnormal) {
  Time now = SteadyAcks();
  EXPECT_EQ(detector_.state(), AbnormalNetworkDetector::kNormal);
  EXPECT_EQ(detector_.GetAbnormalLink(), false);
  now += Ms(200);
  detector_.OnAckFrame(now, kFlight, kWindow, Ms(70));
  EXPECT_EQ(detector_.state(), AbnormalNetworkDetector::kBurstSeen);
  // The held-back acknowledgements arrive together: more than twice the usual six per window
  // (and more than six plus seven).
  for (int i = 0; i < 13; ++i) detector_.OnAckFrame(now + Ms(1), kFlight, kWindow, Ms(70));
  // Thirteen ACKs after the one that ended the silence only equal six plus seven; the next one
  // exceeds it.
  EXPECT_EQ(detector_.state(), AbnormalNetworkDetector::kBurstSeen);
  detector_.OnAckFrame(now + Ms(1), kFlight, kWindow, Ms(70));
  EXPECT_EQ(detector_.state(), AbnormalNetworkDetector::kAbnormal);
  EXPECT_EQ(detector_.GetAbnormalLink(), true);
  // Calm again 500 ms after the burst.
  detector_.OnAckFrame(now + Ms(600), kFlight, kWindow, Delta::Zero());
  EXPECT_EQ(detector_.state(), AbnormalNetworkDetector::kNormal);
}

TEST_F(AbnormalNetworkDetectorTest, ABurstBeforeTheUsualCountIsKnownMarksTheLinkAtSevenAcks) {
  // Setting the interval directly lets one earlier ACK suffice for the 200 ms gap to count as a
  // silence, while no usual count exists yet.
  AbnormalNetworkDetectorPeer::SetSmoothedAckInterval(&detector_, Ms(10));
  const Time now = kStart + Ms(200);
  detector_.OnAckFrame(kStart, kFlight, kWindow, Delta::Zero());
  detector_.OnAckFrame(now, kFlight, kWindow, Ms(70));
  ASSERT_EQ(detector_.state(), AbnormalNetworkDetector::kBurstSeen);
  for (int i = 0; i < 6; ++i) detector_.OnAckFrame(now + Ms(1), kFlight, kWindow, Ms(70));
  EXPECT_EQ(detector_.state(), AbnormalNetworkDetector::kBurstSeen);
  detector_.OnAckFrame(now + Ms(1), kFlight, kWindow, Ms(70));
  EXPECT_EQ(detector_.state(), AbnormalNetworkDetector::kAbnormal);
}

TEST_F(AbnormalNetworkDetectorTest, ASilenceWithoutRttGrowthIsNoBurst) {
  const Time now = SteadyAcks() + Ms(200);
  // Same silence as in the burst test, but 50 ms here is too little where 70 ms was enough.
  detector_.OnAckFrame(now, kFlight, kWindow, Ms(50));
  EXPECT_EQ(detector_.state(), AbnormalNetworkDetector::kNormal);
}

TEST_F(AbnormalNetworkDetectorTest, StuckDeadlineIsNineAckIntervalsButNotBeforeTheReferencePlus60Ms) {
  // No interval has been measured yet, so there is no deadline; an unset Time stands for that.
  EXPECT_EQ(detector_.GetAckStuckTimeout(kStart, kStart, kFlight), Time());
  AbnormalNetworkDetectorPeer::SetSmoothedAckInterval(&detector_, Ms(10));
  EXPECT_EQ(detector_.GetAckStuckTimeout(kStart, kStart, kFlight), kStart + Ms(90));
  // The reference wins: 100 + 60 = 160 ms is later than 9 x 10 = 90 ms.
  EXPECT_EQ(detector_.GetAckStuckTimeout(kStart, kStart + Ms(100), kFlight), kStart + Ms(160));
  EXPECT_EQ(detector_.GetAckStuckTimeout(kStart, kStart, 0), Time());
  AbnormalNetworkDetectorPeer::SetSmoothedAckInterval(&detector_, Ms(2));
  // Nine intervals give only 18 ms and the reference is long past, so the 50 ms minimum applies.
  EXPECT_EQ(detector_.GetAckStuckTimeout(kStart, kStart - Ms(100), kFlight), kStart + Ms(50));
  AbnormalNetworkDetectorPeer::SetSmoothedAckInterval(&detector_, Ms(100));
  // Nine intervals would be 900 ms; the wait is capped at 250 ms.
  EXPECT_EQ(detector_.GetAckStuckTimeout(kStart, kStart - Ms(100), kFlight), kStart + Ms(250));
}

TEST_F(AbnormalNetworkDetectorTest, DisabledDetectorReportsNothing) {
  detector_.set_enabled(false);
  SteadyAcks();
  EXPECT_FALSE(detector_.GetAbnormalLink().has_value());
  // A negative interval means none was measured: the hundred ACKs left no trace.
  EXPECT_LT(detector_.smoothed_ack_interval(), Delta::Zero());
}

}  // namespace
}  // namespace quaro::kvt::test
