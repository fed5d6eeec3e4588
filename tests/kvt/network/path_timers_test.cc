/*
 * Drives one path through its timeouts and checks both what it puts on the link and what it tells
 * its connection. Some tests fire a probe timeout directly through PathPeer with a chosen count,
 * while others advance the virtual loop so that the path's own timers run. Sent datagrams are
 * parsed back to count probes, and the visitor's event list shows what the connection heard.
 * Settings go into a config before MakePath, and tests about the window replace the sender with a
 * fake one after it. The parameterized suite at the end covers when a finished MTU search begins
 * again.
 */
#include <gtest/gtest.h>

#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"
#include "tests/kvt/network/path_test_fixture.h"

namespace quaro::kvt::test {
namespace {

// Nothing answers on side 1 of the link, so a packet stays unacknowledged unless the test itself
// hands the path an acknowledgement.
class PathTimersTest : public PathTest {
 protected:
  // Probe packets in what the path sent: one-byte padding frames.
  int ProbesSent() const {
    int probes = 0;
    for (const auto& packet : Sent()) {
      for (const StreamFrame& frame : packet->stream_frames()) {
        // Both conditions are needed: the padding stream also carries longer padding, and an
        // ordinary stream could carry one byte. The total covers everything sent since the fixture
        // was made.
        probes += frame.stream_id() == StreamFrame::kPaddingStreamId && frame.payload_size() == 1 ? 1 : 0;
      }
    }
    return probes;
  }
};

TEST_F(PathTimersTest, FirstProbeTimeoutSendsProbesAndOnlyLaterOnesTellTheConnection) {
  MakePath();
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  // The last two arguments are the count of consecutive timeouts and the number of probes to send,
  // here the first timeout with two probes.
  PathPeer::OnTailLossProbeTimeout(path_.get(), Now(), 1, 2);
  EXPECT_EQ(ProbesSent(), 2);
  EXPECT_FALSE(visitor_.Saw("tail loss probe"));
}

TEST_F(PathTimersTest, ProbesCarryAZeroByteOnTheWire) {
  MakePath();
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  PathPeer::OnTailLossProbeTimeout(path_.get(), Now(), 1, 2);
  std::vector<std::vector<uint8_t>> probes;
  for (const auto& packet : Sent()) {
    for (const StreamFrame& frame : packet->stream_frames()) {
      // Takes padding frames of any size, unlike ProbesSent(), so a longer padding frame would
      // also fail the comparison below.
      if (frame.stream_id() == StreamFrame::kPaddingStreamId) probes.push_back(frame.payload().ToRawBuffer());
    }
  }
  EXPECT_EQ(probes, (std::vector<std::vector<uint8_t>>{{0}, {0}}));
}

TEST_F(PathTimersTest, ProbeTimeoutsRepeatWhileTheAcknowledgementsStayAway) {
  MakePath();
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  // The path's own timers fire here. At least four probes and a report of the second timeout show
  // that probing goes on after the first one.
  loop_.AdvanceBy(Delta::FromSeconds(2));
  EXPECT_GE(ProbesSent(), 4);
  EXPECT_TRUE(visitor_.Saw("tail loss probe 2"));
  EXPECT_EQ(path_->retransmission_mode(), TLP_MODE);
}

TEST_F(PathTimersTest, ProbesWaitBehindAClosedWindowAndLeaveWhenItOpens) {
  MakePath();
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  auto owned = std::make_unique<FakeSendAlgorithm>();
  // The path takes ownership of the sender below, so this plain pointer is kept to change the
  // window afterwards.
  FakeSendAlgorithm* sender = owned.get();
  sender->window = 0;
  PathPeer::SetSender(path_.get(), std::move(owned));
  PathPeer::OnTailLossProbeTimeout(path_.get(), Now(), 1, 2);
  EXPECT_EQ(ProbesSent(), 0);
  sender->window = 20 * 1460;
  // Setting the field on the fake tells nobody, so the test has to prompt the manager to write.
  // The two probes held back earlier must leave now, which shows they were delayed and not
  // dropped.
  PathPeer::sent_packet_manager(path_.get())->WriteIfNotBlocked();
  EXPECT_EQ(ProbesSent(), 2);
}

TEST_F(PathTimersTest, ASilentPeerBehindAFullWindowIsProbedBeforeTheInFlightExpiry) {
  // A sender that filled its window and whose packets all went unanswered: the probe timeouts
  // must still draw an acknowledgement out of the peer long before the in-flight expiry, 3 s on,
  // would free the window.
  MakePath();
  auto sender = std::make_unique<FakeSendAlgorithm>();
  sender->window = 4 * 1460;
  PathPeer::SetSender(path_.get(), std::move(sender));
  // The limit of 40 only keeps the loop finite if the window never closes, in which case the
  // assertion after it stops the test. Six payloads of 1000 bytes already exceed the window of
  // 5840.
  for (int i = 0; i < 40 && path_->CanWrite(Now(), kHasRetransmittableData); ++i) {
    path_->SendStreamData(Now(), Frame(8, 1000), Path::SendMode::kDirect);
  }
  ASSERT_FALSE(path_->CanWrite(Now(), kHasRetransmittableData));
  // Two seconds stay short of the 3 s expiry, so no loss may be reported yet. The probes must get
  // out although the path refuses ordinary data.
  loop_.AdvanceBy(Delta::FromSeconds(2));
  EXPECT_GE(ProbesSent(), 2);
  EXPECT_FALSE(visitor_.Saw("lost stream 8"));
}

TEST_F(PathTimersTest, WithAResetPeriodOfEightEveryEighthProbeTimeoutRunsLossDetectionInstead) {
  MakePath();
  path_->set_probe_reset_period(8);
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  std::vector<int> probes_per_timeout;
  for (uint64_t count = 1; count <= 16; ++count) {
    // Time moves on (without firing timers), so the loss detection finds the packet old enough.
    loop_.clock()->set_now(Now() + Ms(100));
    // ProbesSent() is cumulative, so the difference gives the probes of this one timeout.
    const int before = ProbesSent();
    PathPeer::OnTailLossProbeTimeout(path_.get(), Now(), count, 1);
    probes_per_timeout.push_back(ProbesSent() - before);
  }
  // Index 7 is timeout 8 and index 15 is timeout 16, and both must send no probe; the other
  // fourteen send one each. A failure prints the timeout's count.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(probes_per_timeout[i], (i + 1) % 8 == 0 ? 0 : 1) << i + 1;
  // The eighth one declared everything in flight lost.
  EXPECT_TRUE(visitor_.Saw("lost stream 8 x1"));
}

TEST_F(PathTimersTest, MoreConsecutiveProbeTimeoutsThanTheMaximumCloseThePath) {
  KvtConfig config;
  config.max_pto_count = 3;
  MakePath(&config);
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  // A count equal to the maximum of 3 must leave the path open; the fourth timeout is the one that
  // closes it.
  PathPeer::OnTailLossProbeTimeout(path_.get(), Now(), 3, 1);
  EXPECT_EQ(path_->state(), Path::kOpen);
  PathPeer::OnTailLossProbeTimeout(path_.get(), Now(), 4, 1);
  EXPECT_EQ(path_->state(), Path::kClosed);
  EXPECT_TRUE(visitor_.Saw("closing peer 1 remote timeout"));
}

TEST_F(PathTimersTest, UnacknowledgedPacketsOlderThanTheExpiryAreLostAndForgotten) {
  KvtConfig config;
  config.remote_timeout = Delta::Zero();
  MakePath(&config);
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  // 2900 ms is just short of the 3 s expiry, and the next step brings the total to 3900 ms, well
  // past it.
  loop_.AdvanceBy(Ms(2900));
  EXPECT_FALSE(visitor_.Saw("lost stream 8"));
  loop_.AdvanceBy(Ms(1000));
  EXPECT_TRUE(visitor_.Saw("lost stream 8 x1"));
  // The path's own numbers start at 1, so P(1) is the packet sent above. Its record must be gone,
  // not merely marked lost.
  EXPECT_FALSE(path_->outgoing_packet_stream().GetTransmissionInfo(P(1)));
}

TEST_F(PathTimersTest, IdlePathEntersLowPowerAndDataBringsTheSettingsBack) {
  KvtConfig config;
  config.congestion_feedback_interval = Ms(200);
  MakePath(&config);
  // After 1300 ms without data the path must be in low power, where all three intervals checked
  // below are stretched to 1 s.
  loop_.AdvanceBy(Ms(1300));
  ASSERT_TRUE(PathPeer::in_low_power(path_.get()));
  EXPECT_EQ(PathPeer::feedback_manager(path_.get())->interval(), Delta::FromSeconds(1));
  EXPECT_EQ(PathPeer::low_resolution_timer_interval(path_.get()), Delta::FromSeconds(1));
  EXPECT_EQ(PathPeer::update_stats_interval(path_.get()), Delta::FromSeconds(1));
  // Six frames go out at one instant, so the return to normal comes from the sending and not from
  // time passing. The feedback interval must go back to the configured 200 ms, not to a default.
  for (int i = 0; i < 6; ++i) path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  EXPECT_FALSE(PathPeer::in_low_power(path_.get()));
  EXPECT_EQ(PathPeer::feedback_manager(path_.get())->interval(), Ms(200));
  EXPECT_EQ(PathPeer::low_resolution_timer_interval(path_.get()), Ms(200));
  EXPECT_EQ(PathPeer::update_stats_interval(path_.get()), Ms(500));
}

TEST_F(PathTimersTest, WithoutFeedbackLowPowerLeavesFeedbackOff) {
  KvtConfig config;
  config.congestion_feedback_interval = Delta::Zero();
  MakePath(&config);
  loop_.AdvanceBy(Ms(1300));
  ASSERT_TRUE(PathPeer::in_low_power(path_.get()));
  for (int i = 0; i < 6; ++i) path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  EXPECT_FALSE(PathPeer::in_low_power(path_.get()));
  // With a zero interval there is no feedback manager, and restoring the settings after low power
  // must not create one.
  EXPECT_EQ(PathPeer::feedback_manager(path_.get()), nullptr);
}

TEST_F(PathTimersTest, IdlePathProbeRunsBetweenAQuarterAndHalfTheRateAndOnlyOnce) {
  MakePath();
  // At 1 Mbit/s the probe's bounds are 250 and 500 kbit/s. The second call below finds a probe
  // already there and must return false.
  EXPECT_TRUE(path_->ProbeIdlePath(Bandwidth::FromBitsPerSecond(1000000)));
  ProbeController* probe = PathPeer::idle_path_probe(path_.get());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->min_probe_bandwidth(), Bandwidth::FromBitsPerSecond(250000));
  EXPECT_EQ(probe->max_probe_bandwidth(), Bandwidth::FromBitsPerSecond(500000));
  EXPECT_EQ(probe->max_inter_probe_count(), 2u);
  EXPECT_FALSE(path_->ProbeIdlePath(Bandwidth::FromBitsPerSecond(1000000)));
}

TEST_F(PathTimersTest, ProbingForcesThePacerRateAndStoppingLeavesPacingOnForAPacingSender) {
  MakePath();
  path_->OnStartProbing(Bandwidth::FromBitsPerSecond(2000000));
  EXPECT_TRUE(PathPeer::pacer(path_.get()).enabled());
  // While probing, the pacing rate is the one passed in. Stopping must clear the forced rate and
  // put the padding interval back from 1 ms to 50 ms.
  EXPECT_EQ(path_->PacingRate(), Bandwidth::FromBitsPerSecond(2000000));
  EXPECT_EQ(PathPeer::padding_generator(path_.get()).min_interval(), Ms(1));
  path_->OnStopProbing();
  EXPECT_TRUE(PathPeer::pacer(path_.get()).enabled());
  EXPECT_EQ(PathPeer::pacer(path_.get()).forced_rate(), Bandwidth::Zero());
  EXPECT_EQ(PathPeer::padding_generator(path_.get()).min_interval(), Ms(50));
  KvtConfig config;
  // With an infinite granularity the pacer is on only for the probing, so this time stopping must
  // switch it off. The same path is reused, which also checks that probing can start a second
  // time.
  config.pacing_granularity = Delta::Infinite();
  path_->SetFromConfig(config);
  path_->OnStartProbing(Bandwidth::FromBitsPerSecond(2000000));
  EXPECT_TRUE(PathPeer::pacer(path_.get()).enabled());
  path_->OnStopProbing();
  EXPECT_FALSE(PathPeer::pacer(path_.get()).enabled());
}

TEST_F(PathTimersTest, StuckAcknowledgementsAreReportedOnceAndClearedByTheNextAcknowledgement) {
  MakePath();
  path_->OnAckStuckTimeout(Now());
  path_->OnAckStuckTimeout(Now());
  // The second timeout in a row adds no event. "unstuck" does not count here, because events are
  // matched from their first character.
  EXPECT_EQ(visitor_.Count("stuck"), 1);
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  loop_.AdvanceBy(Ms(30));
  PacketNumberQueue queue;
  // Acknowledges the frame sent just above, which is the path's first packet and so has number 1.
  queue.Add(P(1));
  DataPacket packet;
  packet.AddFrame(AckFrame(nullptr, Now(), Now(), queue, AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1)),
                           PacketNumber(), PacketNumber()));
  Receive(Datagram(&packet, kPeerInitial + 1));
  EXPECT_EQ(visitor_.Count("unstuck"), 1);
}

TEST_F(PathTimersTest, TheConnectionMayDestroyThePathFromATimerCallback) {
  MakePath();
  path_->SendStreamData(Now(), Frame(8, 100), Path::SendMode::kDirect);
  // The path will be destroyed from the callback, so the fixture must give up ownership or it
  // would delete the path again at teardown.
  Path* raw = path_.release();
  bool destroyed = false;
  visitor_.on_tail_loss_probe = [&](Path* path) {
    if (destroyed) return;
    destroyed = true;
    // Detached before Destroy so that the teardown makes no further calls to the visitor. The flag
    // above keeps the callback from destroying the path twice.
    path->set_visitor(nullptr);
    path->Destroy();
  };
  // The retransmission manager's timer reports the second probe timeout; the path goes away once
  // the manager's code has returned (ASan reports any later touch).
  loop_.AdvanceBy(Delta::FromSeconds(3));
  EXPECT_TRUE(destroyed);
  static_cast<void>(raw);
}

struct MtuRestartCase {
  const char* name;
  // 5000 bytes are 40000 bits, which over the longest interval of 2 s is 20 kbit/s, twice the 10
  // kbit/s the padding has to exceed.
  uint32_t padding_bytes;  // sent in the last statistics interval
  bool target_above_mtu;
  bool restarted;
};

// The second base supplies GetParam(); the first brings the path fixture.
class MtuRediscoveryTest : public PathTimersTest, public testing::WithParamInterface<MtuRestartCase> {};

TEST_P(MtuRediscoveryTest, AFinishedSearchStartsAgainOnlyWhilePaddingFlowsBelowTheTarget) {
  MakePath();
  MtuProber& prober = PathPeer::mtu_prober(path_.get());
  const uint32_t mtu = prober.current_mtu();
  // A target the path already has: the search ends at the first send opportunity.
  path_->SetMtuDiscoveryTarget(mtu);
  path_->OnCanWrite(Now());
  ASSERT_TRUE(prober.finished());
  // Raising the target does not restart the search by itself. The assertion after the 600 ms wait
  // makes sure of that, so a later restart can be put down to the padding.
  if (GetParam().target_above_mtu) path_->SetMtuDiscoveryTarget(mtu + 200);
  loop_.AdvanceBy(Ms(600));
  ASSERT_TRUE(prober.finished()) << "restarted without padding";
  // 5000 bytes of padding in one statistics interval (at most 2 s) is well above 10 kbit/s.
  PathPeer::stats(path_.get())->padding_bytes_sent += GetParam().padding_bytes;
  // Long enough for a statistics update even once the idle path ticks at its low-power pace.
  loop_.AdvanceBy(Delta::FromSeconds(3));
  // The padding was only added to the counter, so the decision has to come from the statistics
  // update. An unfinished search means it was restarted.
  EXPECT_EQ(!prober.finished(), GetParam().restarted);
}

// Each case's name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, MtuRediscoveryTest,
                         testing::Values(MtuRestartCase{"PaddingBelowTheTarget", 5000, true, true},
                                         MtuRestartCase{"NoPadding", 0, true, false},
                                         MtuRestartCase{"TargetReached", 5000, false, false}),
                         [](const testing::TestParamInfo<MtuRestartCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quaro::kvt::test
