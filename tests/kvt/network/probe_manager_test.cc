/*
 * Checks bandwidth probing at two levels: a ProbeManager with its controllers, and below it the
 * bandwidth estimator alone, fed with hand-made packet times. In the manager tests the clock moves
 * only when a test moves it. The usual round is OnTimer to start a cluster, RunCluster to send and
 * acknowledge it, a step of the clock, and OnTimer again. The outcome is read from the recording
 * delegate and from the getters of the manager and its controllers.
 */
#include "kvt/network/probe_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

constexpr uint32_t kPacketBytes = 1000;

// Keeps the start rates in bit/s and in call order, so a test can check the climb from cluster to
// cluster; the other callbacks are only counted.
class ProbeRecordingDelegate : public ProbeManager::Delegate {
 public:
  void OnStartProbing(Bandwidth bandwidth) override { starts.push_back(bandwidth.ToBitsPerSecond()); }
  void OnStopProbing() override { ++stops; }
  void OnProbeEstimatedBandwidthUpdated(ProbeController*) override { ++estimates; }
  void OnProbeControllerDestroyed(ProbeController*) override { ++destroyed; }
  std::vector<int64_t> starts;
  int stops = 0;
  int estimates = 0;
  int destroyed = 0;
};

// Drives the path's side of probing over a perfect link of |rate|: a probing controller's
// packets leave at the cluster's rate, reach the peer 20 ms later and are acknowledged at once
// after the whole cluster was sent.
class ProbeManagerTest : public testing::Test {
 protected:
  // Sets the clock directly instead of advancing the loop, so the tests make the manager's timer
  // calls themselves.
  void AdvanceTo(Time time) { loop_.clock()->set_now(time); }

  // Sends the running cluster, then processes its acknowledgements; returns whether one ran.
  bool RunCluster(Bandwidth link_rate) {
    if (!manager_.HasActiveProbe()) return false;
    // A slow link is modelled by slower sending: packets leave, and so arrive, at the link rate
    // when the probe asks for more. A 2.15 Mbit/s probe on a 1.2 Mbit/s link gets a spacing of
    // 6666 us instead of 3713 us.
    const Bandwidth rate = std::min(manager_.current_max_probe_bandwidth(), link_rate);
    const Delta spacing = Delta::FromMicroseconds(int64_t{kPacketBytes} * 8 * 1000000 / rate.ToBitsPerSecond());
    std::vector<std::pair<uint32_t, Time>> sent;
    // The manager ends the cluster itself once enough was sent; the bound of 1000 keeps a cluster
    // that does not end from hanging the test.
    while (manager_.HasActiveProbe() && sent.size() < 1000) {
      manager_.OnRetransmittablePacketSent(loop_.Now(), PacketNumber(next_number_), kPacketBytes);
      sent.emplace_back(next_number_++, loop_.Now());
      AdvanceTo(loop_.Now() + spacing);
    }
    // By now even the last packet's 20 ms trip is over. All acknowledgements share this one
    // instant, so the rate has to come from the receive times passed below and not from the
    // spacing of the acknowledgements.
    AdvanceTo(loop_.Now() + Ms(100));
    for (const auto& [number, sent_at] : sent) {
      // The receive time is passed as an offset from the clock's zero. The constant 20 ms keeps
      // the arrival spacing equal to the send spacing.
      const Delta receive = (sent_at + Ms(20)) - Time::FromMilliseconds(0);
      manager_.OnPacketProcess(loop_.Now(), PacketNumber(number), kPacketBytes, receive, sent_at, true);
    }
    return true;
  }

  VirtualEventLoop loop_;
  SimpleRandom random_{7};
  ProbeRecordingDelegate delegate_;
  // Declared after the delegate, the clock's loop and the random source, because it holds pointers
  // to them and members are destroyed in reverse order.
  ProbeManager manager_{&delegate_, loop_.clock(), &random_, Delta::FromSeconds(3)};
  uint32_t next_number_ = 1;
};

TEST_F(ProbeManagerTest, InterProbeClimbsByAConstantScaleFromTheStartRateToTheMaximum) {
  ProbeController* controller = manager_.CreateProbeController();
  controller->SetIntraProbeCount(4);
  controller->SetProbeBandwidth(Bandwidth::Zero(), Bps(10000000), Bps(1000000));
  manager_.OnTimer(loop_.Now());
  // Four clusters make three steps from 1 to 10 Mbit/s, so each step multiplies the rate by the
  // cube root of 10, about 2.154.
  EXPECT_NEAR(controller->next_intra_probe_scale(), std::cbrt(10.0), 1e-9);
  for (int cluster = 0; cluster < 4; ++cluster) {
    ASSERT_TRUE(RunCluster(Bps(100000000))) << cluster;
    AdvanceTo(loop_.Now() + Delta::FromSeconds(6));
    manager_.OnTimer(loop_.Now());
  }
  // The last pass of the loop called OnTimer once more after the fourth cluster, so a size of 4
  // also shows that no fifth one follows.
  ASSERT_EQ(delegate_.starts.size(), 4u);
  EXPECT_EQ(delegate_.starts[0], 1000000);
  // The measured rates carry the rounding of the packet spacing to whole microseconds.
  EXPECT_NEAR(delegate_.starts[1], 2154435, 1000);
  EXPECT_NEAR(delegate_.starts[2], 4641589, 1000);
  // An exact match is possible because the maximum caps the rate: the third cluster's 1723 us
  // spacing measures about 4643000 bit/s, and 2.154 times that would lie just above 10000000.
  EXPECT_EQ(delegate_.starts[3], 10000000);
  EXPECT_EQ(delegate_.stops, 4);
  // Four clusters give one estimate: the result is reported per inter probe, not per cluster.
  EXPECT_EQ(delegate_.estimates, 1);
  EXPECT_EQ(controller->inter_probes_done(), 1u);
  EXPECT_NEAR(static_cast<double>(manager_.estimated_bandwidth().ToBitsPerSecond()), 10000000.0, 1000.0);
}

TEST_F(ProbeManagerTest, ClusterEndsAfterThirtyPacketsAndThirtyMillisecondsOfBytes) {
  ProbeController* controller = manager_.CreateProbeController();
  controller->SetProbeBandwidth(Bandwidth::Zero(), Bps(80000000), Bps(80000000));
  manager_.OnTimer(loop_.Now());
  ASSERT_TRUE(manager_.HasActiveProbe());
  // 30 ms at 80 Mbit/s are 300,000 bytes: 300 packets of 1000 bytes, more than the 30 minimum.
  int packets = 0;
  // The clock stands still in this loop, so the cluster can end only by what was sent and not by
  // time passing.
  while (manager_.HasActiveProbe() && packets < 1000) {
    manager_.OnRetransmittablePacketSent(loop_.Now(), PacketNumber(next_number_++), kPacketBytes);
    ++packets;
  }
  EXPECT_EQ(packets, 300);
}

TEST_F(ProbeManagerTest, ProbeOfASaturatedLinkStopsClimbing) {
  ProbeController* controller = manager_.CreateProbeController();
  controller->SetIntraProbeCount(4);
  controller->SetProbeBandwidth(Bandwidth::Zero(), Bps(10000000), Bps(1000000));
  manager_.OnTimer(loop_.Now());
  // The link carries 1.2 Mbit/s: the second cluster (2.15 Mbit/s) measures 1.2, below 70 % of
  // its rate, and no third cluster is queued.
  ASSERT_TRUE(RunCluster(Bps(1200000)));
  AdvanceTo(loop_.Now() + Delta::FromSeconds(6));
  manager_.OnTimer(loop_.Now());
  ASSERT_TRUE(RunCluster(Bps(1200000)));
  AdvanceTo(loop_.Now() + Delta::FromSeconds(6));
  manager_.OnTimer(loop_.Now());
  EXPECT_FALSE(manager_.HasActiveProbe());
  EXPECT_EQ(delegate_.starts.size(), 2u);
  // The inter probe ends by expiry of its clusters, with what it measured.
  AdvanceTo(loop_.Now() + Delta::FromSeconds(4));
  manager_.OnTimer(loop_.Now());
  EXPECT_EQ(delegate_.estimates, 1);
  // The 6666 us spacing measures as 1200120 bit/s, which the tolerance has to cover.
  EXPECT_NEAR(static_cast<double>(manager_.estimated_bandwidth().ToBitsPerSecond()), 1200000.0, 1000.0);
}

TEST_F(ProbeManagerTest, SenderEstimateAtTheMaximumSkipsTheInterProbeAndReschedulesIt) {
  FakeSendAlgorithm sender;
  sender.estimate = Bps(20000000);
  manager_.SetSendAlgorithm(&sender);
  ProbeController* controller = manager_.CreateProbeController();
  controller->SetProbeBandwidth(Bandwidth::Zero(), Bps(10000000), Bps(1000000));
  for (int round = 0; round < 20; ++round) {
    const Time now = loop_.Now();
    manager_.OnTimer(now);
    EXPECT_FALSE(manager_.HasActiveProbe());
    // The wait varies from round to round, hence the 20 rounds. The accepted values are 27 s plus
    // 0 to 99 steps of 60 ms, so the largest is 27000 + 99 * 60 = 32940 ms.
    const Delta wait = controller->next_inter_probe_time() - now;
    EXPECT_GE(wait, Delta::FromSeconds(27));
    EXPECT_LE(wait, Ms(32940));
    EXPECT_EQ(wait.ToMicroseconds() % 60000, 0);
    AdvanceTo(controller->next_inter_probe_time());
  }
}

TEST_F(ProbeManagerTest, ControllerWithOneInterProbeIsDestroyedAfterIt) {
  ProbeController* controller = manager_.CreateProbeController();
  controller->SetInterProbeCount(1);
  controller->SetIntraProbeCount(1);
  // The rates asked for lie below a floor of 10000 bit/s, and both bounds are lifted to it.
  controller->SetProbeBandwidth(Bps(1000), Bps(5000), Bps(5000));
  EXPECT_EQ(controller->max_probe_bandwidth(), Bps(10000));
  EXPECT_EQ(controller->min_probe_bandwidth(), Bps(10000));
  manager_.OnTimer(loop_.Now());
  ASSERT_TRUE(RunCluster(Bps(100000000)));
  // The acknowledgements leave the controller in place; the next timer call destroys it. After
  // that call the controller pointer must not be used.
  EXPECT_EQ(delegate_.destroyed, 0);
  manager_.OnTimer(loop_.Now());
  EXPECT_EQ(delegate_.destroyed, 1);
  EXPECT_EQ(manager_.controller_count(), 0u);
}

TEST_F(ProbeManagerTest, AnInterProbeOfOneClusterProbesTheStartRateWithoutAScale) {
  // With one cluster there is no step between clusters: no root of degree count - 1 = 0.
  ProbeController* controller = manager_.CreateProbeController();
  controller->SetIntraProbeCount(1);
  controller->SetProbeBandwidth(Bandwidth::Zero(), Bps(10000000), Bps(1000000));
  const double scale = controller->next_intra_probe_scale();
  manager_.OnTimer(loop_.Now());
  EXPECT_EQ(controller->next_intra_probe_scale(), scale);
  // The comparison above would also hold for two infinite values, so finiteness needs its own
  // check.
  EXPECT_TRUE(std::isfinite(controller->next_intra_probe_scale()));
  ASSERT_TRUE(RunCluster(Bps(100000000)));
  ASSERT_EQ(delegate_.starts.size(), 1u);
  EXPECT_EQ(delegate_.starts[0], 1000000);
  EXPECT_EQ(delegate_.stops, 1);
}

TEST_F(ProbeManagerTest, TheFastestProbingControllerSetsThePace) {
  ProbeController* slow = manager_.CreateProbeController();
  ProbeController* fast = manager_.CreateProbeController();
  slow->SetProbeBandwidth(Bandwidth::Zero(), Bps(1000000), Bps(1000000));
  fast->SetProbeBandwidth(Bandwidth::Zero(), Bps(4000000), Bps(4000000));
  manager_.OnTimer(loop_.Now());
  EXPECT_EQ(manager_.current_max_probe_bandwidth(), Bps(4000000));
  // Without the fast controller the pace drops to the slow one's rate, announced by a new start
  // call. The whole sequence down to no controller counts a single stop.
  manager_.DestroyProbeController(fast);
  EXPECT_EQ(manager_.current_max_probe_bandwidth(), Bps(1000000));
  EXPECT_EQ(delegate_.starts.back(), 1000000);
  manager_.DestroyProbeController(slow);
  EXPECT_EQ(delegate_.stops, 1);
  EXPECT_FALSE(manager_.HasActiveProbe());
}

class ProbeBandwidthEstimatorTest : public testing::Test {
 protected:
  ProbeClusterInfo Info() const {
    ProbeClusterInfo info;
    info.cluster_id = 0x10001;
    // This is 30 ms of sending at the bandwidth below: 1000000 / 8 * 0.03 = 3750 bytes.
    info.min_bytes = 3750;
    info.bandwidth = Bps(1000000);
    return info;
  }
  const Time start_ = Time::FromMilliseconds(1000000);
  ConnectionStats stats_;
  ProbeBandwidthEstimator estimator_{Delta::FromSeconds(75), Delta::FromSeconds(3), &stats_};
};

TEST_F(ProbeBandwidthEstimatorTest, AcknowledgementsWithinOneMillisecondGiveNoEstimate) {
  Bandwidth last;
  for (int i = 0; i < 30; ++i) {
    // The sends spread over 232 ms, but the acknowledgements share one instant and the receive
    // time is the same negative value for each, so there is no arrival spacing to measure.
    last = estimator_.OnPacketProcess(start_ + Ms(500), start_ + Ms(8 * i), Delta::FromMicroseconds(-1), kPacketBytes,
                                      Info(), true);
  }
  EXPECT_TRUE(last.IsZero());
}

TEST_F(ProbeBandwidthEstimatorTest, LateAcknowledgementsCountOnlyInTheSendTrainUnlessLossIsRandom) {
  auto feed = [this](uint32_t cluster) {
    ProbeClusterInfo info = Info();
    info.cluster_id = cluster;
    Bandwidth last;
    for (int i = 0; i < 30; ++i) {
      // Send, receive and acknowledgement times all advance by 8 ms per 1000-byte packet, which is
      // 1 Mbit/s. Each acknowledgement comes 300 ms after its send.
      last = estimator_.OnPacketProcess(start_ + Ms(300 + 8 * i), start_ + Ms(8 * i), Ms(20 + 8 * i), kPacketBytes,
                                        info, /*acked_normally=*/false);
    }
    return last;
  };
  EXPECT_TRUE(feed(1).IsZero());
  // The second run repeats the same times under another cluster id. With this loss type, packets
  // that were not acknowledged normally yield the full 1 Mbit/s.
  stats_.current_loss_type = 2;
  EXPECT_EQ(feed(2), Bps(1000000));
}

}  // namespace
}  // namespace quaro::kvt::test
