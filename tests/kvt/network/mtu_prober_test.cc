/*
 * Plays the network for MtuProber and MtuFallbackObserver: the tests offer packet numbers, report
 * sizes as acknowledged or lost, and check what the recording delegates were told. The prober asks
 * its delegate for a probe, and the answer comes back through OnPacketAckedAndLostInBulk, either
 * from inside that request or later from the test. The observer is first tested alone, then
 * through a prober that has finished its search and must start again at a lower MTU.
 */
#include "kvt/network/mtu_prober.h"

#include <gtest/gtest.h>

#include <vector>

#include "kvt/protocol/data_packet.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "tests/kvt/protocol/frame_test_util.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;
using Sizes = MtuProber::Sizes;

class MtuRecordingDelegate : public MtuProber::Delegate {
 public:
  // The size is recorded before the hook runs, so a hook that acknowledges the probe re-enters the
  // prober while this call is still in progress.
  uint32_t TimeToProbeMtu(uint32_t size) override {
    probes.push_back(size);
    if (on_probe) on_probe(size);
    return size;
  }
  void OnPathMtuChanged(uint32_t mtu) override { mtu_changes.push_back(mtu); }
  void OnProbeMtuFinished(uint32_t mtu, uint32_t target) override { finished.push_back({mtu, target}); }

  std::vector<uint32_t> probes;
  std::vector<uint32_t> mtu_changes;
  std::vector<std::pair<uint32_t, uint32_t>> finished;
  // Empty unless a test sets it; probes then stay unanswered.
  std::function<void(uint32_t)> on_probe;
};

class MtuProberTest : public testing::Test {
 protected:
  // Offers send opportunities for packet numbers [from, to).
  void Offer(uint32_t from, uint32_t to) {
    // The clock is not moved between offers, so the probes seen here are paced by packet numbers,
    // not by time.
    for (uint32_t n = from; n < to; ++n) prober_.MaybeProbeMtu(P(n), clock_.Now());
  }
  void Lose(uint32_t size, int times) {
    // Each loss is a separate report: the first list holds acknowledged sizes, the second lost
    // ones.
    for (int i = 0; i < times; ++i) prober_.OnPacketAckedAndLostInBulk({}, {size}, clock_.Now());
  }

  FakeClock clock_;
  MtuRecordingDelegate delegate_;
  MtuProber prober_{&delegate_, &clock_};
};

TEST_F(MtuProberTest, ProbesClimbToTheTargetWhenEveryProbeIsAcknowledged) {
  delegate_.on_probe = [this](uint32_t size) { prober_.OnPacketAckedAndLostInBulk({size}, {}, clock_.Now()); };
  Offer(1, 20000);
  // Each step adds half the distance to the target, rounded down, but at least 50 bytes and never
  // past the target. From 1000: 1000 + 225 = 1225, then + 112 = 1337, + 56 = 1393, + 50 = 1443
  // (half of 57 is too little), and finally 1450.
  EXPECT_EQ(delegate_.probes, (std::vector<uint32_t>{1225, 1337, 1393, 1443, 1450}));
  EXPECT_EQ(delegate_.mtu_changes, delegate_.probes);
  ASSERT_EQ(delegate_.finished.size(), 1u);
  EXPECT_EQ(delegate_.finished[0], std::make_pair(1450u, 1450u));
  EXPECT_TRUE(prober_.finished());
}

TEST_F(MtuProberTest, ProbesOfAStepAreSpacedBy51Then51Then101PacketsAndAFourthWaits) {
  std::vector<uint32_t> probed_at;
  uint32_t current = 0;
  delegate_.on_probe = [&](uint32_t) { probed_at.push_back(current); };
  // The hook reads the loop variable by reference, so it notes the number at which each probe was
  // requested. No probe is answered, and after the third at 303 none follows up to 1999.
  for (current = 100; current < 2000; ++current) prober_.MaybeProbeMtu(P(current), clock_.Now());
  EXPECT_EQ(probed_at, (std::vector<uint32_t>{151, 202, 303}));
}

TEST_F(MtuProberTest, ThreeLossesOfAProbeWithinFiftyBytesFinishTheSearch) {
  // Only 40 bytes above the starting MTU of 1000, so the target itself is probed and no smaller
  // step remains once it fails.
  prober_.set_mtu_discovery_target(1040);
  Offer(1, 60);
  ASSERT_EQ(delegate_.probes, (std::vector<uint32_t>{1040}));
  Lose(1040, 2);
  EXPECT_FALSE(prober_.finished());
  Lose(1040, 1);
  EXPECT_TRUE(prober_.finished());
  EXPECT_EQ(prober_.current_mtu(), 1000u);
}

TEST_F(MtuProberTest, ThreeLossesOfALargeProbeLowerTheTargetAndTheNextProbeIsSmaller) {
  Offer(1, 60);
  ASSERT_EQ(delegate_.probes, (std::vector<uint32_t>{1225}));
  Lose(1225, 3);
  // The size that failed becomes the new upper bound, so the next probe is 1000 + 225 / 2 = 1112.
  EXPECT_EQ(prober_.current_target(), 1225u);
  Offer(60, 200);
  ASSERT_EQ(delegate_.probes.size(), 2u);
  EXPECT_EQ(delegate_.probes[1], 1112u);
}

TEST_F(MtuProberTest, TargetIsCappedAt1450) {
  prober_.set_mtu_discovery_target(1500);
  EXPECT_EQ(prober_.final_target(), 1450u);
  prober_.set_mtu_discovery_target(1200);
  EXPECT_EQ(prober_.final_target(), 1200u);
  EXPECT_EQ(prober_.current_target(), 1200u);
}

TEST_F(MtuProberTest, AnAcknowledgedOversizedPacketDoesNotLiftTheMtuBeyondTheTarget) {
  prober_.OnPacketAckedAndLostInBulk({2100}, {}, clock_.Now());
  EXPECT_EQ(prober_.current_mtu(), 1450u);
  EXPECT_EQ(delegate_.mtu_changes, (std::vector<uint32_t>{1450}));
}

// A data packet of |size| bytes, without padding.
std::unique_ptr<DataPacket> PacketOfSize(uint32_t size) {
  auto packet = std::make_unique<DataPacket>(P(1), 1500, nullptr);
  StreamFrame frame(1);
  // The payload is shortened by the frame overhead so that the whole packet comes to |size| bytes.
  frame.set_payload(SliceOf(Bytes(size - kMinFrameOverhead(), 0)));
  packet->AddFrame(std::move(frame));
  return packet;
}

class RecordingObserverDelegate : public MtuFallbackObserver::Delegate {
 public:
  void OnMtuFallbackDetected(uint32_t mtu, Time) override { fallbacks.push_back(mtu); }
  void TimeToProbeMtu(uint32_t size) override { probes.push_back(size); }
  std::vector<uint32_t> fallbacks;
  std::vector<uint32_t> probes;
};

TEST(MtuFallbackObserverTest, TenLossesOfFullSizedPacketsFallBackToTheLargestAcknowledgedSize) {
  FakeClock clock;
  RecordingObserverDelegate delegate;
  MtuFallbackObserver observer(&delegate, 1450, clock.Now(), 1000);
  observer.OnPacketAckedAndLostInBulk({1200}, {}, clock.Now());
  observer.OnPacketSent(*PacketOfSize(1400), clock.Now());
  // 1400 is not the watched size of 1450, so these losses need ten to trigger a fallback, not the
  // three that suffice for lost probes.
  for (int i = 0; i < 9; ++i) observer.OnPacketAckedAndLostInBulk({}, {1400}, clock.Now());
  EXPECT_TRUE(delegate.fallbacks.empty());
  observer.OnPacketAckedAndLostInBulk({}, {1400}, clock.Now());
  EXPECT_EQ(delegate.fallbacks, (std::vector<uint32_t>{1200}));
}

TEST(MtuFallbackObserverTest, ThreeLostProbesOfTheWatchedSizeFallBackAndEachLossProbesSooner) {
  FakeClock clock;
  RecordingObserverDelegate delegate;
  MtuFallbackObserver observer(&delegate, 1450, clock.Now(), 1000);
  observer.OnPacketAckedAndLostInBulk({}, {1450}, clock.Now());
  EXPECT_EQ(observer.probe_interval(), Delta::FromSeconds(1));
  observer.OnPacketAckedAndLostInBulk({}, {1450}, clock.Now());
  EXPECT_TRUE(delegate.fallbacks.empty());
  observer.OnPacketAckedAndLostInBulk({}, {1450}, clock.Now());
  // No size was acknowledged here, so the fallback goes to the 1000 given at construction.
  EXPECT_EQ(delegate.fallbacks, (std::vector<uint32_t>{1000}));
}

TEST(MtuFallbackObserverTest, AcknowledgedWatchedSizePushesTheReprobeOutUpToSixSeconds) {
  FakeClock clock;
  RecordingObserverDelegate delegate;
  MtuFallbackObserver observer(&delegate, 1400, clock.Now(), 1000);
  std::vector<int64_t> intervals;
  for (int i = 0; i < 6; ++i) {
    observer.OnPacketAckedAndLostInBulk({1400}, {}, clock.Now());
    intervals.push_back(observer.probe_interval().ToSeconds());
  }
  // Each acknowledgement adds one second until the interval stops growing at 6 s.
  EXPECT_EQ(intervals, (std::vector<int64_t>{3, 4, 5, 6, 6, 6}));
  // Exactly one full interval after the last acknowledgement, which is enough for the probe to be
  // due.
  clock.set_now(clock.Now() + Delta::FromSeconds(6));
  observer.MaybeTriggerProbe(clock.Now());
  EXPECT_EQ(delegate.probes, (std::vector<uint32_t>{1400}));
}

TEST_F(MtuProberTest, DetectedFallbackLowersTheMtuAndSearchesAgain) {
  prober_.MarkAsOriginMaxPacketSize(1000);
  prober_.SetEnbaleMtuFallbackDetection(true, clock_.Now());
  ASSERT_NE(prober_.fallback_observer(), nullptr);
  delegate_.on_probe = [this](uint32_t size) {
    if (size > 1000) prober_.OnPacketAckedAndLostInBulk({size}, {}, clock_.Now());
  };
  Offer(1, 20000);
  ASSERT_TRUE(prober_.finished());
  // From here on a new probe goes unanswered and cannot lift the MTU again before the checks
  // below.
  delegate_.on_probe = nullptr;
  // Once the acknowledgement of the 1450-byte probe is older than 3 s, three lost packets of
  // that size fall back to the configured size.
  clock_.set_now(clock_.Now() + Delta::FromSeconds(4));
  Lose(1450, 3);
  // The earlier entries are the climb to 1450, so only the newest change shows the fallback.
  EXPECT_EQ(delegate_.mtu_changes.back(), 1000u);
  EXPECT_EQ(prober_.current_mtu(), 1000u);
  EXPECT_FALSE(prober_.finished());
}

}  // namespace
}  // namespace quaro::kvt::test
