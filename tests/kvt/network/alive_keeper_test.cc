#include "kvt/network/alive_keeper.h"

#include <gtest/gtest.h>

#include <functional>
#include <queue>
#include <string>
#include <tuple>
#include <vector>

#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

class AliveKeeperRecordingDelegate : public AliveKeeper::Delegate {
 public:
  void OnRemoteTimeout() override { events.push_back("timeout"); }
  void TimeToPing(Time now) override { events.push_back("ping " + std::to_string((now - kStart).ToMilliseconds())); }
  void OnExitLowPowerMode(Time now) override {
    events.push_back("exit " + std::to_string((now - kStart).ToMilliseconds()));
  }
  std::vector<std::string> events;
};

class AliveKeeperTest : public testing::Test {
 protected:
  // Ticks every 200 ms from |from_ms| to |to_ms| (relative to the start), with |grace|.
  void TickEvery200Ms(int64_t from_ms, int64_t to_ms, Delta grace = Ms(3000)) {
    for (int64_t t = from_ms; t <= to_ms; t += 200) keeper_.OnTimer(kStart + Ms(t), grace);
  }

  AliveKeeperRecordingDelegate delegate_;
  AliveKeeper keeper_{&delegate_, kStart, Ms(7000), Ms(3000)};
};

TEST_F(AliveKeeperTest, PingsOncePerIntervalWhileNothingIsSent) {
  keeper_.set_remote_timeout(Delta::Zero());
  // A quiet path hears from its peer: only its own silence calls for a ping, on the first call
  // after the interval has passed (with the 1 s calls of low-power mode too); exactly the interval
  // is not yet enough.
  for (int64_t t = 1000; t <= 9800; t += 1000) {
    keeper_.set_last_received_time(kStart + Ms(t));
    keeper_.OnTimer(kStart + Ms(t), Ms(3000));
  }
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"ping 4000", "ping 8000"}));
}

// One lost ping must not end a live path: a path that has heard nothing for a ping interval pings
// at every call (each ping is acknowledged by the peer) until something arrives.
TEST_F(AliveKeeperTest, AnUnheardPathPingsAtEveryCallUntilSomethingArrives) {
  keeper_.set_last_received_time(kStart + Ms(1000));
  keeper_.OnPacketSent(kStart + Ms(3900), /*is_data=*/false);
  for (int64_t t = 4200; t <= 5000; t += 400) keeper_.OnTimer(kStart + Ms(t), Ms(3000));
  keeper_.set_last_received_time(kStart + Ms(5100));
  keeper_.OnTimer(kStart + Ms(5400), Ms(3000));
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"ping 4200", "ping 4600", "ping 5000"}));
}

TEST_F(AliveKeeperTest, SendingPostponesThePing) {
  keeper_.set_remote_timeout(Delta::Zero());
  keeper_.OnPacketSent(kStart + Ms(2500), /*is_data=*/false);
  keeper_.set_last_received_time(kStart + Ms(2500));
  TickEvery200Ms(200, 5400);
  EXPECT_TRUE(delegate_.events.empty());
  keeper_.OnTimer(kStart + Ms(5600), Ms(3000));
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"ping 5600"}));
}

TEST_F(AliveKeeperTest, SilentPeerTimesOutOncePerRemoteTimeout) {
  keeper_.set_ping_interval(Delta::Infinite());
  TickEvery200Ms(200, 7000);
  EXPECT_TRUE(delegate_.events.empty());
  keeper_.OnTimer(kStart + Ms(7200), Ms(3000));
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"timeout"}));
  // The next report needs another 7 s of silence.
  TickEvery200Ms(7400, 14200);
  EXPECT_EQ(delegate_.events.size(), 1u);
  keeper_.OnTimer(kStart + Ms(14400), Ms(3000));
  EXPECT_EQ(delegate_.events.size(), 2u);
}

TEST_F(AliveKeeperTest, DataSentShortlyBeforeTheDeadlineExtendsItOnceByTheGrace) {
  keeper_.set_ping_interval(Delta::Zero());
  keeper_.OnPacketSent(kStart + Ms(6000), /*is_data=*/true);
  keeper_.OnTimer(kStart + Ms(9900), Ms(3000));
  EXPECT_TRUE(delegate_.events.empty());
  keeper_.OnTimer(kStart + Ms(10100), Ms(3000));
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"timeout"}));
}

TEST_F(AliveKeeperTest, ReceivingKeepsTheRemoteAlive) {
  keeper_.set_ping_interval(Delta::Zero());
  for (int64_t t = 1000; t <= 20000; t += 1000) {
    keeper_.set_last_received_time(kStart + Ms(t));
    keeper_.OnTimer(kStart + Ms(t + 500), Ms(3000));
  }
  EXPECT_TRUE(delegate_.events.empty());
}

TEST_F(AliveKeeperTest, EntersLowPowerAfterAnIdleSecondAndLeavesOnTheSixthDataPacketOfASecond) {
  EXPECT_FALSE(keeper_.MaybeEnterLowPowerMode(kStart + Ms(1000)));
  EXPECT_TRUE(keeper_.MaybeEnterLowPowerMode(kStart + Ms(1001)));
  EXPECT_TRUE(keeper_.in_low_power_mode());
  EXPECT_FALSE(keeper_.MaybeEnterLowPowerMode(kStart + Ms(1200)));
  for (int i = 0; i < 5; ++i) keeper_.OnPacketSent(kStart + Ms(2000 + 100 * i), /*is_data=*/true);
  EXPECT_TRUE(keeper_.in_low_power_mode());
  keeper_.OnPacketSent(kStart + Ms(2600), /*is_data=*/true);
  EXPECT_FALSE(keeper_.in_low_power_mode());
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"exit 2600"}));
}

TEST_F(AliveKeeperTest, ABusyPathNeverEntersLowPower) {
  for (int64_t t = 0; t < 5000; t += 100) {
    keeper_.OnPacketSent(kStart + Ms(t), /*is_data=*/true);
    EXPECT_FALSE(keeper_.MaybeEnterLowPowerMode(kStart + Ms(t)));
  }
}

// Two idle paths in low-power mode (a call every second) keep each other alive over a link with a
// one-way delay; each ping is acknowledged at once. The packet numbered |lost| (counting every
// packet either side sends) is lost.
class IdleLinkOfTwoKeepers {
 public:
  IdleLinkOfTwoKeepers(int64_t second_phase_ms, int64_t delay_ms, int lost)
      : phase_ms_{0, second_phase_ms}, delay_ms_(delay_ms), lost_(lost) {}

  // Runs both sides until |end_ms|; true when neither reported its peer silent.
  bool BothStayAlive(int64_t end_ms) {
    for (int side = 0; side < 2; ++side) Push(phase_ms_[side], kTick, side);
    while (!events_.empty()) {
      const auto [at_ms, order, kind, side] = events_.top();
      events_.pop();
      if (at_ms > end_ms) break;
      const Time now = kStart + Ms(at_ms);
      if (kind == kTick) {
        keepers_[side].OnTimer(now, Ms(3000));
        Push(at_ms + 1000, kTick, side);
      } else {
        keepers_[side].set_last_received_time(now);
        if (kind == kPingArrives) Send(side, now, kAckArrives);
      }
    }
    return sides_[0].timeouts == 0 && sides_[1].timeouts == 0;
  }

 private:
  enum Kind { kTick, kPingArrives, kAckArrives };
  struct Side : AliveKeeper::Delegate {
    Side(IdleLinkOfTwoKeepers* owner, int side) : link(owner), index(side) {}
    void OnRemoteTimeout() override { ++timeouts; }
    void TimeToPing(Time now) override { link->Send(index, now, kPingArrives); }
    void OnExitLowPowerMode(Time) override {}
    IdleLinkOfTwoKeepers* link;
    int index;
    int timeouts = 0;
  };

  void Send(int from, Time now, Kind kind) {
    keepers_[from].OnPacketSent(now, /*is_data=*/false);
    if (++sent_ == lost_) return;
    Push((now - kStart).ToMilliseconds() + delay_ms_, kind, 1 - from);
  }
  void Push(int64_t at_ms, Kind kind, int side) { events_.emplace(at_ms, ++order_, kind, side); }

  int64_t phase_ms_[2];
  int64_t delay_ms_;
  int lost_;
  int sent_ = 0;
  int order_ = 0;
  Side sides_[2] = {Side(this, 0), Side(this, 1)};
  AliveKeeper keepers_[2] = {AliveKeeper(&sides_[0], kStart, Ms(7000), Ms(3000)),
                             AliveKeeper(&sides_[1], kStart, Ms(7000), Ms(3000))};
  using Event = std::tuple<int64_t, int, Kind, int>;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
};

// Both sides last heard each other at the same moment. The second side pings first; the first side
// acknowledges, which postpones its own ping, and that acknowledgement is lost. Pinging only on its
// own silence, the second side would hear nothing for more than the remote timeout though its peer
// is alive; an unheard side pings again at each call and hears the acknowledgements.
TEST(AliveKeeperLinkTest, OneLostAcknowledgementAfterALastExchangeDoesNotEndALivePath) {
  const struct {
    int64_t second_phase_ms;
    int64_t delay_ms;
  } cases[] = {{50, 130}, {100, 260}, {100, 390}};
  for (const auto& c : cases) {
    IdleLinkOfTwoKeepers link(c.second_phase_ms, c.delay_ms, /*lost=*/2);
    EXPECT_TRUE(link.BothStayAlive(30000)) << c.second_phase_ms << " ms phase, " << c.delay_ms << " ms delay";
  }
  IdleLinkOfTwoKeepers lossless(100, 260, /*lost=*/0);
  EXPECT_TRUE(lossless.BothStayAlive(30000));
}

}  // namespace
}  // namespace quaro::kvt::test
