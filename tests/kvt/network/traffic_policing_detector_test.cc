#include "kvt/network/traffic_policing_detector.h"

#include <gtest/gtest.h>

#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {

class TrafficPolicingDetectorPeer {
 public:
  static float smoothed_slope(const TrafficPolicingDetector& detector) { return detector.smoothed_slope_; }
};

namespace {

using time::Time;
using Delta = time::Time::Delta;

// A sender whose rate varies every half second behind a token bucket of |policed_kbps|: what it
// sends beyond the bucket is lost. Each half second one packet carries the cumulative byte count.
class PolicedLink {
 public:
  explicit PolicedLink(int64_t policed_kbps) : policed_kbps_(policed_kbps) {}

  // Sends the next half second at a rate between 1.6 and 3 times the policed one (or at
  // |send_kbps| when given) and feeds the acknowledgement of its packet to |detector|.
  bool Step(TrafficPolicingDetector* detector, int64_t send_kbps = 0) {
    const int64_t rate = send_kbps != 0 ? send_kbps : policed_kbps_ * (1600 + 16 * ((step_ * 37) % 90)) / 1000;
    const Time sent_at = kStart + Ms(500 * step_);
    sent_bytes_ += static_cast<uint32_t>(rate * 1000 / 16);
    acked_bytes_ += static_cast<uint32_t>(std::min(rate, policed_kbps_) * 1000 / 16);
    DataPacket* packet = stream_.GetNextDataPacket();
    packet->set_pkt_no(PacketNumber(static_cast<uint32_t>(step_ + 1)));
    packet->AddFrame(StreamFrame(1));
    stream_.OnPacketSent(*packet, sent_at, sent_bytes_);
    const bool sampled = detector->MaybeUpdatePolicingDetectorState(
        sent_at + Ms(40), PacketNumber(static_cast<uint32_t>(step_ + 1)), acked_bytes_, 20);
    ++step_;
    return sampled;
  }
  const OutgoingPacketStream* stream() const { return &stream_; }

 private:
  int64_t policed_kbps_;
  int64_t step_ = 0;
  uint32_t sent_bytes_ = 0;
  uint32_t acked_bytes_ = 0;
  OutgoingPacketStream stream_{kStart, 1400};
};

TEST(TrafficPolicingDetectorTest, DetectsAPolicerAndItsRateButNeverBefore31LossySamples) {
  PolicedLink link(1000);
  TrafficPolicingDetector detector(link.stream());
  int lossy_samples = 0;
  int detected_after = 0;
  for (int i = 0; i < 80 && detected_after == 0; ++i) {
    if (link.Step(&detector)) ++lossy_samples;
    if (detector.detection_state() != TrafficPolicingDetector::kNone) detected_after = lossy_samples;
  }
  ASSERT_GT(detected_after, 0);
  EXPECT_GE(detected_after, 31);
  EXPECT_TRUE(detector.active());
  EXPECT_NEAR(static_cast<double>(detector.policed_rate().ToBitsPerSecond()), 1000000.0, 50000.0);
}

TEST(TrafficPolicingDetectorTest, TheFirstMeasurementOnlySetsTheStartingPoint) {
  // The first call starts the clock; the first update has no earlier sample to measure a rate
  // from, however lossy the link; the second measures one.
  PolicedLink link(1000);
  TrafficPolicingDetector detector(link.stream());
  EXPECT_FALSE(link.Step(&detector, 3000));
  EXPECT_FALSE(link.Step(&detector, 3000));
  EXPECT_TRUE(link.Step(&detector, 3000));
}

TEST(TrafficPolicingDetectorTest, RareLossIsNoPolicer) {
  // Loss only when the rate happens to exceed a much higher bucket, in a few samples.
  PolicedLink link(2900);
  TrafficPolicingDetector detector(link.stream());
  for (int i = 0; i < 80; ++i) link.Step(&detector, 1000 + 40 * ((i * 37) % 50));
  EXPECT_EQ(detector.detection_state(), TrafficPolicingDetector::kNone);
  EXPECT_FALSE(detector.active());
}

// When a policing period ends, the rate and the verdict are cleared but the smoothed slope of
// the fits is kept: the next period's fits filter and smooth from it.
TEST(TrafficPolicingDetectorTest, AnEndingPeriodKeepsTheSmoothedSlopeForTheNext) {
  PolicedLink link(1000);
  TrafficPolicingDetector detector(link.stream());
  for (int i = 0; i < 80 && !detector.active(); ++i) link.Step(&detector);
  ASSERT_TRUE(detector.active());
  // Barely lossy sending well within the policer's reach until the period runs out.
  for (int i = 0; i < 8000 && detector.active(); ++i) link.Step(&detector, 1050);
  ASSERT_FALSE(detector.active());
  EXPECT_EQ(TrafficPolicingDetector::kNone, detector.detection_state());
  EXPECT_TRUE(detector.policed_rate().IsZero());
  EXPECT_NEAR(1000.0, TrafficPolicingDetectorPeer::smoothed_slope(detector), 100.0);
}

TEST(TrafficPolicingDetectorTest, SamplesAtMostEveryHalfSecond) {
  PolicedLink link(1000);
  TrafficPolicingDetector detector(link.stream());
  EXPECT_FALSE(detector.MaybeUpdatePolicingDetectorState(kStart, PacketNumber(1), 100, 0));
  EXPECT_FALSE(detector.MaybeUpdatePolicingDetectorState(kStart + Ms(499), PacketNumber(1), 200, 0));
  EXPECT_EQ(detector.sample_count(), 0u);
}

}  // namespace
}  // namespace quaro::kvt::test
