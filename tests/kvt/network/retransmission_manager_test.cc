/*
 * Checks when the retransmission manager sets, moves and clears its deadline and which timeout it
 * reports. The manager takes the packets in flight from a fake stream, the loss deadline from a
 * fake detector and the round trip from an RttStats with fixed values. Its timer comes from a
 * virtual event loop, so advancing the loop is what fires timeouts. A send starts the timer but
 * does not choose a mode; that takes UpdateRetransmissionMode or OnCongestionEvent, so a test
 * calls one of them before it expects a probe.
 */
#include "kvt/network/retransmission_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/fake_outgoing_packet_stream.h"
#include "tests/kvt/network/rtt_stats_peer.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// A loss detector whose only behaviour is a settable loss timeout.
class FakeLossDetection : public LossDetectionInterface {
 public:
  LossDetectionType GetLossDetectionType() const override { return LossDetectionType::AdaptiveSequence; }
  LostPackets DetectLostPackets(const OutgoingPacketStreamInterface&, Time, const RttStats&, PacketNumber,
                                const Delta&) override {
    // Nothing is declared lost here; the tests take packets out of flight through the fake
    // stream's Lose and Ack.
    return {};
  }
  void SpuriousLossDetected(const OutgoingPacketStreamInterface&, const RttStats&, Time, Time, PacketNumber) override {}
  Time GetLossTimeout() const override { return loss_timeout; }
  void SetFromConfig(const KvtConfig&) override {}
  void SetMaxLossDelay(const Delta&) override {}
  // A default Time means that no loss is pending, and the manager then waits for the probe
  // deadline. A set value takes precedence and puts it into LOSS_MODE.
  Time loss_timeout;
};

// Writes mode changes and timeouts into one list, so their order can be checked as well. The
// optional hooks run after the entry is written and stand for the path's reaction, such as sending
// a probe packet. Timers come from the given loop, which is not owned and must outlive the
// delegate's use.
class RetransmissionRecordingDelegate : public RetransmissionManager::Delegate {
 public:
  explicit RetransmissionRecordingDelegate(VirtualEventLoop* loop) : loop_(loop) {}
  void OnNormalLossTimeout(Time now) override {
    events.push_back("loss");
    if (on_loss_timeout) on_loss_timeout(now);
  }
  void OnTailLossProbeTimeout(Time now, uint64_t consecutive_count, uint64_t probe_count) override {
    events.push_back("probe " + std::to_string(consecutive_count) + " x" + std::to_string(probe_count));
    if (on_probe) on_probe(now);
  }
  void OnAckStuckTimeout(Time) override { events.push_back("stuck"); }
  std::unique_ptr<base::Timer> CreateTimer() override {
    ++timers_created;
    return loop_->CreateTimer();
  }
  void OnRetransmissionModeChanged(RetransmissionTimeoutMode old_mode, RetransmissionTimeoutMode new_mode) override {
    events.push_back(RetransmissionManager::ModeToString(old_mode) + ">" + RetransmissionManager::ModeToString(new_mode));
  }

  std::vector<std::string> events;
  std::function<void(Time)> on_loss_timeout;
  std::function<void(Time)> on_probe;
  int timers_created = 0;

 private:
  VirtualEventLoop* loop_;
};

class RetransmissionManagerTest : public testing::Test {
 protected:
  RetransmissionManagerTest() {
    // Smoothed RTT 100 ms, latest 90 ms, deviation 20 ms. The manager is already built when this
    // runs, but it holds a pointer to rtt_ and so works with these values.
    RttStatsPeer::Set(&rtt_, Ms(100), Ms(90), Ms(20));
    manager_.set_loss_detection(&loss_detection_);
  }

  // The path's side of sending packet |number|.
  void Send(uint32_t number) {
    // The stream comes first, so the packet is already in flight there when the manager is told of
    // it.
    stream_.Send(number, loop_.Now());
    manager_.OnPacketSent(true, loop_.Now());
  }

  VirtualEventLoop loop_;
  FakeOutgoingPacketStream stream_;
  FakeLossDetection loss_detection_;
  RttStats rtt_;
  RetransmissionRecordingDelegate delegate_{&loop_};
  RetransmissionManager manager_{&delegate_, loop_.clock(), &rtt_, &stream_, /*enabled=*/true};
};

TEST_F(RetransmissionManagerTest, ProbeDelayCoversTheRttDeviationAndBacksOff) {
  // The delays expected here fit 120 ms, the smoothed RTT plus the deviation, times the back-off
  // multiplier, plus 25 ms that are not multiplied: 120 + 25 = 145, 1.5 * 120 + 25 = 205 and 2.25
  // * 120 + 25 = 295.
  EXPECT_EQ(manager_.GetProbeTimeoutDelay(), Ms(145));
  const Time sent = loop_.Now();
  Send(1);
  manager_.UpdateRetransmissionMode(loop_.Now());
  ASSERT_EQ(manager_.mode(), PTO_MODE);
  EXPECT_EQ(manager_.retransmission_deadline(), sent + Ms(145));
  // Like the path, each probe timeout sends a probe packet, which re-arms from its send time.
  uint32_t next = 2;
  delegate_.on_probe = [&](Time) { Send(next++); };
  // The 10 ms timer sees the deadline pass at +150 ms; the next probe delay is 1.5 times longer.
  loop_.AdvanceTo(sent + Ms(150));
  EXPECT_EQ(delegate_.events.back(), "probe 1 x2");
  EXPECT_EQ(manager_.mode(), TLP_MODE);
  // The delay counts from the probe packet sent at +150 ms and not from the missed deadline at
  // +145 ms. It is due at +355 ms, and the timer sees it at +360 ms.
  EXPECT_EQ(manager_.retransmission_deadline(), sent + Ms(150) + Ms(205));
  loop_.AdvanceTo(sent + Ms(360));
  EXPECT_EQ(delegate_.events.back(), "probe 2 x2");
  EXPECT_FLOAT_EQ(manager_.probe_delay_multiplier(), 2.25f);
  EXPECT_EQ(manager_.GetProbeTimeoutDelay(), Ms(295));
}

TEST_F(RetransmissionManagerTest, ANewNetworkStartsTheProbeBackOffOverAndKeepsModeAndDeadline) {
  const Time sent = loop_.Now();
  Send(1);
  manager_.UpdateRetransmissionMode(loop_.Now());
  uint32_t next = 2;
  delegate_.on_probe = [&](Time) { Send(next++); };
  loop_.AdvanceTo(sent + Ms(360));
  ASSERT_EQ(manager_.consecutive_count(), 2u);
  const RetransmissionTimeoutMode mode = manager_.mode();
  const Time deadline = manager_.retransmission_deadline();
  const size_t events = delegate_.events.size();
  // Only the count and the multiplier start over. The deadline armed by the second probe, 295 ms
  // after +360 ms, stays as it is, and no callback runs.
  manager_.ResetProbeBackoff();
  EXPECT_EQ(manager_.consecutive_count(), 0u);
  EXPECT_FLOAT_EQ(manager_.probe_delay_multiplier(), 1.0f);
  EXPECT_EQ(manager_.mode(), mode);
  EXPECT_EQ(manager_.retransmission_deadline(), deadline);
  EXPECT_EQ(delegate_.events.size(), events);
}

TEST_F(RetransmissionManagerTest, AcknowledgementsLaterThanTheRoundTripWidenTheAllowance) {
  ConnectionStats stats;
  stats.ack_jitter.addition = 24;
  stats.ack_jitter.max = 90;  // the jitter's windowed maximum does not count
  manager_.set_connection_stats(&stats);
  EXPECT_EQ(manager_.GetProbeTimeoutDelay(), Ms(145));
  // The larger of this value and 25 ms is used, not their sum: 24 ms left the delay at 145 ms, and
  // 40 ms gives 120 + 40 = 160.
  stats.ack_jitter.addition = 40;
  EXPECT_EQ(manager_.GetProbeTimeoutDelay(), Ms(160));
}

TEST_F(RetransmissionManagerTest, DeadlineIsNeverComputedCloserThanTwoMilliseconds) {
  Send(1);
  loop_.AdvanceBy(Ms(500));  // the probe deadline lies in the past by now
  manager_.UpdateRetransmissionMode(loop_.Now());
  // Counted from the send, the deadline would be 355 ms ago; it is moved to 2 ms ahead instead.
  // The same floor holds for a loss timeout that has already passed, as the next step shows.
  EXPECT_EQ(manager_.retransmission_deadline(), loop_.Now() + Ms(2));
  loss_detection_.loss_timeout = loop_.Now() - Ms(1);
  manager_.UpdateRetransmissionMode(loop_.Now());
  EXPECT_EQ(manager_.mode(), LOSS_MODE);
  EXPECT_EQ(manager_.retransmission_deadline(), loop_.Now() + Ms(2));
}

TEST_F(RetransmissionManagerTest, AcknowledgementAfterProbeTimeoutsReturnsToTheFirstProbeMode) {
  Send(1);
  Send(2);
  manager_.UpdateRetransmissionMode(loop_.Now());
  uint32_t next = 3;
  delegate_.on_probe = [&](Time) { Send(next++); };
  // Probes at +150, +360 and +660 ms.
  loop_.AdvanceBy(Ms(700));
  // A fourth timeout would need another 3.375 * 120 + 25 = 430 ms after +660 ms, so the count is
  // still 3 at +700 ms.
  ASSERT_EQ(manager_.consecutive_count(), 3u);
  // Packet 1 and the probe packets 3 to 5 stay in flight, so the manager goes back to PTO_MODE and
  // not to quiescence.
  stream_.Ack(2);
  manager_.OnCongestionEvent(loop_.Now(), /*acked=*/true);
  EXPECT_EQ(manager_.mode(), PTO_MODE);
  EXPECT_EQ(manager_.consecutive_count(), 0u);
  EXPECT_FLOAT_EQ(manager_.probe_delay_multiplier(), 1.0f);
}

TEST_F(RetransmissionManagerTest, NothingInFlightIsQuiescenceAndResetsTheBackoff) {
  Send(1);
  manager_.UpdateRetransmissionMode(loop_.Now());
  // One probe timeout passes at +150 ms. No on_probe hook is set, so packet 1 remains the only
  // packet in flight and its loss leaves nothing pending.
  loop_.AdvanceBy(Ms(200));
  ASSERT_EQ(manager_.consecutive_count(), 1u);
  stream_.Lose(1);
  manager_.OnCongestionEvent(loop_.Now(), /*acked=*/false);
  EXPECT_EQ(manager_.mode(), QUIESCENCE_MODE);
  EXPECT_EQ(manager_.consecutive_count(), 0u);
  EXPECT_EQ(manager_.retransmission_deadline(), Time());
  // The change to TLP_MODE is reported before the probe timeout that causes it.
  EXPECT_EQ(delegate_.events,
            (std::vector<std::string>{"QUIESCENCE_MODE>PTO_MODE", "PTO_MODE>TLP_MODE", "probe 1 x2",
                                      "TLP_MODE>QUIESCENCE_MODE"}));
}

TEST_F(RetransmissionManagerTest, DisabledManagerArmsNothingUntilTheHandshakeFinishes) {
  RetransmissionManager manager(&delegate_, loop_.clock(), &rtt_, &stream_, /*enabled=*/false);
  manager.set_loss_detection(&loss_detection_);
  // The packet goes to the stream directly, because Send() would notify the fixture's manager_
  // instead of this local one.
  stream_.Send(1, loop_.Now());
  manager.OnPacketSent(true, loop_.Now());
  manager.UpdateRetransmissionMode(loop_.Now());
  // A disabled manager still follows the mode; only the deadline stays unset.
  EXPECT_EQ(manager.mode(), PTO_MODE);
  EXPECT_EQ(manager.retransmission_deadline(), Time());
  loop_.AdvanceBy(Ms(50));
  manager.OnOneRttHandshakeFinished(loop_.Now());
  EXPECT_TRUE(manager.enabled());
  // The deadline counts from the send, so the 50 ms spent waiting for the handshake are used up
  // and 95 ms remain.
  EXPECT_EQ(manager.retransmission_deadline(), loop_.Now() - Ms(50) + Ms(145));
}

TEST_F(RetransmissionManagerTest, LossTimeoutRunsLossDetectionAndReArmsFromTheDetector) {
  Send(1);
  loss_detection_.loss_timeout = loop_.Now() + Ms(30);
  manager_.UpdateRetransmissionMode(loop_.Now());
  ASSERT_EQ(manager_.mode(), LOSS_MODE);
  // Moved after arming, so the armed deadline is still +30 ms. Once it fires, the manager has to
  // ask the detector again and finds +70 ms, which is 30 ms after the clock's +40 ms.
  loss_detection_.loss_timeout = loop_.Now() + Ms(70);
  loop_.AdvanceBy(Ms(40));
  EXPECT_EQ(delegate_.events.back(), "loss");
  EXPECT_EQ(manager_.retransmission_deadline(), loop_.Now() + Ms(30));

  // A delegate whose loss processing already re-armed keeps its deadline.
  delegate_.on_loss_timeout = [this](Time now) {
    // With the detector's timeout cleared, the nested call arms the probe deadline at 145 ms after
    // the send. The timeout handling that called this hook must not overwrite it afterwards.
    loss_detection_.loss_timeout = Time();
    manager_.OnCongestionEvent(now, /*acked=*/false);
  };
  loop_.AdvanceBy(Ms(40));
  EXPECT_EQ(manager_.mode(), PTO_MODE);
  EXPECT_EQ(manager_.retransmission_deadline(), loop_.Now() - Ms(80) + Ms(145));
}

TEST_F(RetransmissionManagerTest, SendsRecomputeAnArmedDeadlineAtMostEvery10Ms) {
  const Time first = loop_.Now();
  Send(1);
  manager_.UpdateRetransmissionMode(loop_.Now());
  loop_.AdvanceBy(Ms(5));
  Send(2);
  // Only 5 ms have passed since the deadline was computed, so the second send leaves it alone. The
  // third send, at +11 ms, moves it to +156 ms.
  EXPECT_EQ(manager_.retransmission_deadline(), first + Ms(145));
  loop_.AdvanceBy(Ms(6));
  Send(3);
  EXPECT_EQ(manager_.retransmission_deadline(), loop_.Now() + Ms(145));
  // Enough time has passed for a new computation, but a packet flagged false does not move the
  // deadline.
  manager_.OnPacketSent(false, loop_.Now() + Ms(20));
  EXPECT_EQ(manager_.retransmission_deadline(), loop_.Now() + Ms(145));
}

TEST_F(RetransmissionManagerTest, TimerGoesAwayWhenNothingIsPendingAndComesBackOnTheNextSend) {
  Send(1);
  // The first send creates the timer even though no mode has been chosen yet.
  EXPECT_EQ(delegate_.timers_created, 1);
  stream_.Ack(1);
  manager_.OnCongestionEvent(loop_.Now(), /*acked=*/true);
  loop_.AdvanceBy(Ms(10));  // the timer finds nothing pending and is destroyed
  Send(2);
  EXPECT_EQ(delegate_.timers_created, 2);
}

TEST_F(RetransmissionManagerTest, AckStuckDeadlineIsReportedOnce) {
  Send(1);
  manager_.set_ack_stuck_deadline(loop_.Now() + Ms(15));
  loop_.AdvanceBy(Ms(30));
  // The timer passes the 15 ms deadline at +20 ms and runs again at +30 ms. The deadline is
  // cleared with the report, so the later run adds no second entry.
  EXPECT_EQ(delegate_.events, std::vector<std::string>{"stuck"});
  EXPECT_EQ(manager_.ack_stuck_deadline(), Time());
}

TEST(RetransmissionTimeoutModeTest, NamesTheModes) {
  EXPECT_EQ(RetransmissionManager::ModeToString(LOSS_MODE), "LOSS_MODE");
  EXPECT_EQ(RetransmissionManager::ModeToString(TLP_MODE), "TLP_MODE");
  // A value outside the named modes gives an empty string.
  EXPECT_EQ(RetransmissionManager::ModeToString(static_cast<RetransmissionTimeoutMode>(4)), "");
}

}  // namespace
}  // namespace quaro::kvt::test
