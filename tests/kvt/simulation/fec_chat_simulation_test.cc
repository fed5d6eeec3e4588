// Chat-sized messages on a block-coded reliable stream over the simulated lossy link: every
// message must reach the peer, however the losses fall on sources, repairs and acknowledgements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kvt/base/kvt_config.h"
#include "kvt/crypto/aes_sys_gcm_decrypter.h"
#include "kvt/crypto/aes_sys_gcm_encrypter.h"
#include "tests/kvt/protocol/xor_crypter.h"
#include "tests/kvt/simulation/link_simulator.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

// How the endpoints' loop keeps time. The bench's real loops read a clock in whole milliseconds,
// fire timers armed in whole milliseconds, and now and then run them late when the machine is
// busy; the virtual loop is exact unless asked to do the same.
struct LoopTiming {
  bool whole_milliseconds = false;
  // The share of alarms and timers (percent) that run late, each by up to |late_ms| (and at most
  // to the end of the stretch the run advances).
  int late_percent = 0;
  int64_t late_ms = 0;
};

// One message of |bytes| every |interval| on a stream of |stream_type| with one repair symbol per
// source symbol, sent at once, as a chat client does it.
class ChatSimulation {
 public:
  // |client_crypters| and |server_crypters|, when given, seal what each end sends and open what
  // it receives.
  ChatSimulation(const SimulatedLinkProfile& profile, uint32_t seed, const LoopTiming& timing = {},
                 std::shared_ptr<CrypterPair> client_crypters = nullptr, std::shared_ptr<CrypterPair> server_crypters = nullptr)
      : platform_(&loop_, seed), link_(&loop_, seed * 7919 + 13) {
    loop_.clock()->set_whole_milliseconds(timing.whole_milliseconds);
    if (timing.late_percent > 0 && timing.late_ms > 0) {
      auto random = std::make_shared<std::mt19937>(seed * 31 + 5);
      loop_.set_lateness([random, timing] {
        if (std::uniform_int_distribution<int>(0, 99)(*random) >= timing.late_percent) return Delta::Zero();
        return Delta::FromMicroseconds(std::uniform_int_distribution<int64_t>(0, timing.late_ms * 1000)(*random));
      });
    }
    config_.max_packet_size = 1280;
    config_.mtu_discover_target = 1450;
    config_.initial_bandwidth_estimation = Bandwidth::Zero();
    for (int side = 0; side < 2; ++side) {
      InMemoryLink::Direction& direction = link_.direction(side);
      direction.delay = Delta::FromMicroseconds(profile.rtt_ms * 1000 / 2);
      direction.loss = profile.loss;
      direction.rate = Bandwidth::FromBitsPerSecond(profile.rate_bps);
      direction.queue_limit = std::max<uint64_t>(3000, profile.bdp_bytes());
    }
    const Delta rtt = Delta::FromMilliseconds(profile.rtt_ms);
    client_ = std::make_unique<SimulatedLinkEndpoint>(&platform_, &link_, 0, &factory_, &config_, rtt,
                                                      std::move(client_crypters));
    // KVT_CHAT_HUNT_SERVER_DEFAULTS gives the receiving end the engine's defaults, as the loopback
    // server of the link bench has them.
    const KvtConfig* server_config = std::getenv("KVT_CHAT_HUNT_SERVER_DEFAULTS") != nullptr ? &server_config_ : &config_;
    server_ = std::make_unique<SimulatedLinkEndpoint>(&platform_, &link_, 1, &factory_, server_config, rtt,
                                                      std::move(server_crypters));
    StreamInterface* stream = client_->session()->CreateOutgoingStream(LinkSimulation::kReedSolomonStream, {}, 0);
    stream_id_ = stream->stream_id();
    FecParameters fec;
    fec.group = FecParameters::GroupSettings{1, 1, false};
    fec.delay = Delta::Zero();
    stream->SetFecParameters(fec, Source::kSelf);
  }
  ~ChatSimulation() {
    client_.reset();
    server_.reset();
  }

  // Sends |count| messages of |bytes|, one every |interval| (while the session keeps the stream),
  // then runs until they arrived or up to |drain| more; returns the bytes the peer received in all.
  uint64_t Run(int count, size_t bytes, Delta interval, Delta drain) {
    const std::vector<uint8_t> message(bytes, 0x6d);
    const uint64_t expected = server_->received_bytes() + static_cast<uint64_t>(count) * bytes;
    for (int i = 0; i < count; ++i) {
      // A closed session takes its streams down with it.
      if (StreamInterface* stream = client_->session()->GetStream(stream_id_)) {
        stream->SendStreamData(memory::MemSliceSpan(message.data(), message.size()), 0, 4, 0);
      }
      Advance(interval);
    }
    queued_after_last_ = client_->session()->QueueingBytes();
    const time::Time drain_start = loop_.Now();
    const time::Time end = drain_start + drain;
    while (server_->received_bytes() < expected && loop_.Now() < end) {
      Advance(Delta::FromMilliseconds(10));
    }
    last_drain_ = loop_.Now() - drain_start;
    return server_->received_bytes();
  }

  // Runs |span| with nothing sent by the application.
  void Idle(Delta span) { Advance(span); }

  // When set, called at every millisecond of the run, before what is sent in it reaches the link.
  std::function<void(ChatSimulation&, time::Time)> on_step;

  Session* client() const { return client_->session(); }
  Session* server() const { return server_->session(); }
  // The chat stream, or null once the session took it down.
  StreamInterface* stream() const { return client_->session()->GetStream(stream_id_); }
  const SimulatedLinkEndpoint& client_end() const { return *client_; }
  const SimulatedLinkEndpoint& server_end() const { return *server_; }
  InMemoryLink::Direction& direction(int side) { return link_.direction(side); }
  // The time the first message goes out.
  time::Time start() const { return start_; }
  // What the sender still had queued one interval after the last message of the last run, and
  // how long the run then waited for everything to arrive.
  uint32_t queued_after_last() const { return queued_after_last_; }
  Delta last_drain() const { return last_drain_; }

  // A pair sealing with AES-128-GCM under the key made of |own| and opening under the key made of
  // |peer|, as a handshake leaves the two ends.
  static std::shared_ptr<CrypterPair> Sealing(char own, char peer) {
    auto encrypter = std::make_shared<AesSysGcmEncrypter>();
    auto decrypter = std::make_shared<AesSysGcmDecrypter>();
    const bool keyed = encrypter->SetKey(std::string(AesSysGcmEncrypter::kKeySize, own)) &&
                       encrypter->SetIV(std::string(AesSysGcmEncrypter::kNonceSize, own)) &&
                       decrypter->SetKey(std::string(AesSysGcmEncrypter::kKeySize, peer)) &&
                       decrypter->SetIV(std::string(AesSysGcmEncrypter::kNonceSize, peer));
    EXPECT_TRUE(keyed);
    return std::make_shared<CrypterPair>(CrypterPair{encrypter, decrypter});
  }

 private:
  KvtConfig config_;
  KvtConfig server_config_;
  VirtualEventLoop loop_;
  const time::Time start_ = loop_.Now();
  FakePlatform platform_;
  InMemoryLink link_;
  DefaultStreamFactory factory_;
  std::unique_ptr<SimulatedLinkEndpoint> client_;
  std::unique_ptr<SimulatedLinkEndpoint> server_;
  uint16_t stream_id_ = 0;
  uint32_t queued_after_last_ = 0;
  Delta last_drain_ = Delta::Zero();

  void Advance(Delta span) {
    if (!on_step) {
      loop_.AdvanceTo(loop_.Now() + span);
      return;
    }
    const time::Time end = loop_.Now() + span;
    while (loop_.Now() < end) {
      on_step(*this, loop_.Now());
      loop_.AdvanceTo(std::min(end, loop_.Now() + Delta::FromMilliseconds(1)));
    }
  }
};

constexpr int kMessages = 600;
constexpr size_t kMessageBytes = 1024;
constexpr Delta kInterval = Delta::FromMilliseconds(50);

// Random loss both ways, with and without reordering (up to 30 ms of jitter), several seeds each.
TEST(FecChatSimulationTest, EveryMessageArrivesUnderRandomLossWithAndWithoutReordering) {
  // KVT_CHAT_HUNT_SEEDS, KVT_CHAT_HUNT_LOSS and KVT_CHAT_HUNT_JITTER_MS widen the search when
  // hunting for a stall; KVT_CHAT_HUNT_WHOLE_MS=1 and KVT_CHAT_HUNT_LATE_MS=<ms> (3 % of the
  // timers that late at most) keep time as the bench's loops do. A hunt names every cell that
  // needed more than 2 s after its last message: the bench gives up after 10.
  const char* hunt = std::getenv("KVT_CHAT_HUNT_SEEDS");
  LoopTiming timing;
  timing.whole_milliseconds = std::getenv("KVT_CHAT_HUNT_WHOLE_MS") != nullptr;
  if (const char* late = std::getenv("KVT_CHAT_HUNT_LATE_MS")) {
    timing.late_percent = 3;
    timing.late_ms = std::atoi(late);
  }
  const uint32_t seeds = hunt != nullptr ? static_cast<uint32_t>(std::atoi(hunt)) : 3;
  std::vector<double> losses = {0.05, 0.10};
  // KVT_CHAT_HUNT_SEALED=1 encrypts the datagrams as the product does.
  const bool sealed = std::getenv("KVT_CHAT_HUNT_SEALED") != nullptr;
  if (const char* loss = std::getenv("KVT_CHAT_HUNT_LOSS")) losses = {std::atof(loss)};
  int cells = 0;
  for (const double loss : losses) {
    std::vector<int> jitters = {0, 30};
    if (const char* jitter = std::getenv("KVT_CHAT_HUNT_JITTER_MS")) jitters = {std::atoi(jitter)};
    for (const int jitter_ms : jitters) {
      for (uint32_t seed = 1; seed <= seeds; ++seed) {
        ChatSimulation simulation({"4m60", 4000000, 60, loss, 1.0}, seed, timing,
                                  sealed ? ChatSimulation::Sealing('c', 's') : nullptr,
                                  sealed ? ChatSimulation::Sealing('s', 'c') : nullptr);
        for (int side = 0; side < 2; ++side) simulation.direction(side).jitter = Delta::FromMilliseconds(jitter_ms);
        // A hunt waits long enough to tell a slow cell from a stalled one.
        const Delta drain = Delta::FromSeconds(hunt != nullptr ? 120 : 10);
        const uint64_t received = simulation.Run(kMessages, kMessageBytes, kInterval, drain);
        ++cells;
        if (hunt != nullptr && simulation.last_drain() > Delta::FromSeconds(2)) {
          std::printf("[ SLOW     ] loss %.2f, jitter %d ms, seed %u: %lld ms after the last message, %u bytes queued\n",
                      loss, jitter_ms, seed, static_cast<long long>(simulation.last_drain().ToMilliseconds()),
                      simulation.queued_after_last());
        }
        EXPECT_EQ(received, kMessages * kMessageBytes)
            << "loss " << loss << ", jitter " << jitter_ms << " ms, seed " << seed << ", still queued "
            << simulation.client()->QueueingBytes();
      }
    }
  }
  std::printf("[ CHAT     ] %d cells of %d messages\n", cells, kMessages);
}

// A starved relay: every few seconds the link holds what it is given for 1.7 s and then lets
// it all go at once, in order, on the sender's side, the receiver's side or both, while 5 % of
// the datagrams are lost.
TEST(FecChatSimulationTest, EveryMessageArrivesWhenTheLinkHoldsDatagramsAndReleasesThemAtOnce) {
  // KVT_CHAT_HUNT_SEEDS and KVT_CHAT_HUNT_HOLD_MS widen the search when hunting for a stall.
  const char* hunt = std::getenv("KVT_CHAT_HUNT_SEEDS");
  const uint32_t seeds = hunt != nullptr ? static_cast<uint32_t>(std::atoi(hunt)) : 2;
  const char* hold_text = std::getenv("KVT_CHAT_HUNT_HOLD_MS");
  const int64_t hold_ms = hold_text != nullptr ? std::atoi(hold_text) : 1700;
  const Delta base = Delta::FromMilliseconds(30);
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    // Bit 0: the sender's datagrams are held; bit 1: the receiver's.
    for (const int held_sides : {1, 2, 3}) {
      ChatSimulation simulation({"4m60", 4000000, 60, 0.05, 1.0}, seed);
      const time::Time start = simulation.start();
      const int64_t period_ms = 3000 + static_cast<int64_t>(seed * 131 % 4000);
      const int64_t offset_ms = static_cast<int64_t>(seed * 977 % 3000);
      simulation.on_step = [=](ChatSimulation& run, time::Time now) {
        const int64_t since_ms = (now - start).ToMilliseconds() - offset_ms;
        const int64_t phase_ms = since_ms >= 0 ? since_ms % period_ms : period_ms;
        for (int side = 0; side < 2; ++side) {
          const bool held = (held_sides & (1 << side)) != 0 && phase_ms < hold_ms;
          // What is sent while the link holds arrives when it lets go.
          run.direction(side).delay = held ? Delta::FromMilliseconds(hold_ms - phase_ms) + base : base;
        }
      };
      const uint64_t received = simulation.Run(kMessages, kMessageBytes, kInterval, Delta::FromSeconds(30));
      EXPECT_EQ(received, kMessages * kMessageBytes)
          << "seed " << seed << ", held sides " << held_sides << ", still queued "
          << simulation.client()->QueueingBytes();
    }
  }
}

// After the chat nothing is sent but keep-alive pings, from a side that has sent nothing for the
// ping interval, and the acknowledgements that answer them. A lost ping must not close the healthy
// session.
constexpr Delta kPingInterval = Delta::FromSeconds(3);

// The first keep-alive datagram of one or both sides is lost.
struct LostPings {
  const char* name;
  int sides;  // bit 0: the sender's ping; bit 1: the receiver's
  friend std::ostream& operator<<(std::ostream& os, const LostPings& lost) { return os << lost.name; }
};

class FecChatIdleTest : public testing::TestWithParam<LostPings> {};

TEST_P(FecChatIdleTest, AnIdleSessionOutlivesALostKeepAlivePing) {
  int dropped = 0;  // outlives the simulation, whose teardown still sends
  ChatSimulation simulation({"4m60", 4000000, 60, 0, 1.0}, 3);
  ASSERT_EQ(simulation.Run(10, kMessageBytes, kInterval, Delta::FromSeconds(5)), 10 * kMessageBytes);
  for (int side = 0; side < 2; ++side) {
    if ((GetParam().sides & (1 << side)) == 0) continue;
    // The first datagram after a ping interval of silence is the side's keep-alive: its ping, or
    // the acknowledgement of the peer's.
    simulation.direction(side).drop_when = [&dropped, last = simulation.start(), done = false](time::Time now) mutable {
      const bool ping = !done && now - last >= kPingInterval;
      last = now;
      if (ping) ++dropped;
      done = done || ping;
      return ping;
    };
  }
  simulation.Idle(Delta::FromSeconds(30));
  EXPECT_EQ(dropped, GetParam().sides == 3 ? 2 : 1);
  EXPECT_FALSE(simulation.client_end().session_closed()) << "code " << int(simulation.client_end().close_code());
  EXPECT_FALSE(simulation.server_end().session_closed()) << "code " << int(simulation.server_end().close_code());
}

INSTANTIATE_TEST_SUITE_P(Pings, FecChatIdleTest,
                         testing::Values(LostPings{"Senders", 1}, LostPings{"Receivers", 2}, LostPings{"Both", 3}),
                         [](const testing::TestParamInfo<LostPings>& info) { return std::string(info.param.name); });

// Ten minutes of nothing but keep-alives under random loss both ways, several seeds: the session
// stays open and carries the messages sent after it.
TEST(FecChatSimulationTest, AnIdleSessionStaysOpenUnderRandomLoss) {
  for (const double loss : {0.05, 0.10}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      ChatSimulation simulation({"4m60", 4000000, 60, loss, 1.0}, seed);
      ASSERT_EQ(simulation.Run(10, kMessageBytes, kInterval, Delta::FromSeconds(10)), 10 * kMessageBytes);
      simulation.Idle(Delta::FromSeconds(600));
      EXPECT_FALSE(simulation.client_end().session_closed() || simulation.server_end().session_closed())
          << "loss " << loss << ", seed " << seed;
      EXPECT_EQ(simulation.Run(10, kMessageBytes, kInterval, Delta::FromSeconds(10)), 20 * kMessageBytes)
          << "loss " << loss << ", seed " << seed;
    }
  }
}

// At 10 % loss a chat stream's first round trips may lose three of its packets while its
// controller's estimate is still the rate of its first few messages, below the rate the stream
// writes at (each message goes out with its repair). The controller must not take that rate for
// the pipe's: settled there, it would pace the stream below its own rate, the sender's queue would
// grow for the whole run, and the receiver would wait seconds after the last message for the
// rest (the bench tears a cell down 10 s after it). The loops keep time as the bench's do: whole
// milliseconds, and a few timers late. The seeds are runs that settled below the stream's rate
// (155, 279 and 3 with a message or two held back by the recovery window at the losses). A rate
// settled below the stream's leaves hundreds of messages queued by the end; the probe allowance
// and the MTU discovery may leave a second's worth behind a late loss.
class FecChatEarlyLossTest : public testing::TestWithParam<uint32_t> {};

TEST_P(FecChatEarlyLossTest, TheSenderKeepsUpWithTheMessages) {
  ChatSimulation simulation({"4m60", 4000000, 60, 0.10, 1.0}, GetParam(), LoopTiming{true, 3, 200});
  for (int side = 0; side < 2; ++side) simulation.direction(side).jitter = Delta::FromMilliseconds(30);
  const uint64_t received = simulation.Run(kMessages, kMessageBytes, kInterval, Delta::FromSeconds(20));
  EXPECT_EQ(received, kMessages * kMessageBytes);
  EXPECT_LE(simulation.queued_after_last(), 32 * kMessageBytes);
  EXPECT_LE(simulation.last_drain(), Delta::FromSeconds(2));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FecChatEarlyLossTest, testing::Values(6u, 67u, 87u, 88u, 95u, 155u, 279u, 3u));

// A sealer that, once told, refuses the next packets of data (of more than 500 bytes), as an
// encrypter refuses a number it sealed before; the sender keeps the number for its next packet.
class RefusingEncrypter : public XorEncrypter {
 public:
  explicit RefusingEncrypter(char key) : XorEncrypter(key) {}
  bool EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data, strings::StringPiece plaintext,
                     char* output, size_t* output_length, size_t max_output_length) override {
    if (to_refuse_ > 0 && plaintext.size() > 500) {
      --to_refuse_;
      return false;
    }
    return XorEncrypter::EncryptPacket(packet_number, associated_data, plaintext, output, output_length,
                                       max_output_length);
  }
  void RefuseNext(int count) { to_refuse_ = count; }
  int to_refuse() const { return to_refuse_; }

 private:
  int to_refuse_ = 0;
};

// The packets of the last message (its source symbol and its repair) fail to seal and are not
// sent: nothing after them reveals a gap, so the message must go out again because the sender
// reports those packets' frames lost, not be forgotten while the stream waits for them to be
// acknowledged.
TEST(FecChatSimulationTest, TheLastMessageArrivesWhenItsPacketsFailToSeal) {
  auto refusing = std::make_shared<RefusingEncrypter>(0x3C);
  auto client = std::make_shared<CrypterPair>(CrypterPair{refusing, std::make_shared<XorDecrypter>(0x5A)});
  auto server = std::make_shared<CrypterPair>(
      CrypterPair{std::make_shared<XorEncrypter>(0x5A), std::make_shared<XorDecrypter>(0x3C)});
  ChatSimulation simulation({"4m60", 4000000, 60, 0, 1.0}, 3, {}, client, server);
  constexpr int kCount = 60;
  // Armed after the last message but one has gone out, before the last is written.
  const time::Time armed = simulation.start() + kInterval * (kCount - 1) - Delta::FromMilliseconds(5);
  simulation.on_step = [&refusing, armed](ChatSimulation&, time::Time now) {
    if (now == armed) refusing->RefuseNext(2);
  };
  const uint64_t received = simulation.Run(kCount, kMessageBytes, kInterval, Delta::FromSeconds(10));
  EXPECT_EQ(refusing->to_refuse(), 0);
  EXPECT_EQ(received, kCount * kMessageBytes) << "still queued " << simulation.client()->QueueingBytes();
}

// A deterministic losing pattern: every datagram one way is dropped while the link is dark.
struct DarkSpell {
  const char* name;
  int side;  // 0: the sender's data and repairs; 1: the receiver's acknowledgements
  int from_ms;  // after the first message
  int until_ms;
};

class FecChatDarkSpellTest : public testing::TestWithParam<DarkSpell> {};

TEST_P(FecChatDarkSpellTest, EveryMessageArrivesAfterTheLinkComesBack) {
  const DarkSpell& spell = GetParam();
  ChatSimulation simulation({"4m60", 4000000, 60, 0, 1.0}, 7);
  const time::Time from = simulation.start() + Delta::FromMilliseconds(spell.from_ms);
  const time::Time until = simulation.start() + Delta::FromMilliseconds(spell.until_ms);
  simulation.direction(spell.side).drop_when = [from, until](time::Time now) { return now >= from && now < until; };
  constexpr int kCount = 100;
  const uint64_t received = simulation.Run(kCount, kMessageBytes, kInterval, Delta::FromSeconds(20));
  EXPECT_EQ(received, kCount * kMessageBytes) << "still queued " << simulation.client()->QueueingBytes();
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FecChatDarkSpellTest,
    testing::Values(
        // Sources, their repairs and the first retransmissions of a few messages.
        DarkSpell{"SourcesRepairsAndRetransmissions", 0, 1000, 1400},
        // Acknowledgements only: the sender must not take silence for delivery.
        DarkSpell{"Acknowledgements", 1, 1000, 1600},
        // The last message and its repair, with nothing after them to reveal the loss.
        DarkSpell{"LastMessage", 0, 4950, 5600},
        // Both the last message and every acknowledgement for a while after it.
        DarkSpell{"LastMessageAndItsAcknowledgements", 0, 4950, 6500},
        // A long outage mid-stream, longer than several retransmission timeouts.
        DarkSpell{"LongOutage", 0, 2000, 5000},
        // The first messages, with the frame that opens the stream at the peer.
        DarkSpell{"FirstMessagesAndStreamHeader", 0, 0, 300},
        // Acknowledgements stay dark for several probe timeouts while messages keep going out
        // every 50 ms: the steady sends must not keep the losses from being found.
        DarkSpell{"AcknowledgementsDuringSteadySends", 1, 500, 3500}),
    [](const testing::TestParamInfo<DarkSpell>& info) { return std::string(info.param.name); });

// The receiver's datagrams are all lost for a second after each window update it grants, so
// that the writer uses up its window and waits with messages queued: the update, sent again
// once its loss is found, must set it going, every time.
TEST(FecChatSimulationTest, EveryMessageArrivesWhenEachWindowUpdateIsLostForASecond) {
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    ChatSimulation simulation({"4m60", 4000000, 60, 0.05, 1.0}, seed);
    FlowController* sender_window = static_cast<StreamBase*>(simulation.stream())->flow_controller();
    ASSERT_NE(sender_window, nullptr);
    bool window_used_up = false;
    simulation.on_step = [&](ChatSimulation&, time::Time) {
      if (sender_window->SendWindowSize() < kMessageBytes) window_used_up = true;
    };
    uint64_t granted = 0;
    int updates = 0;
    time::Time dark_until;
    ChatSimulation* run = &simulation;
    simulation.direction(1).drop_when = [&, run](time::Time now) {
      auto* incoming = static_cast<StreamBase*>(run->server()->GetStream(run->stream()->stream_id()));
      if (incoming != nullptr && incoming->flow_controller()->receive_window_offset() != granted) {
        granted = incoming->flow_controller()->receive_window_offset();
        dark_until = now + Delta::FromSeconds(1);
        ++updates;
      }
      return now < dark_until;
    };
    const uint64_t received = simulation.Run(kMessages, kMessageBytes, kInterval, Delta::FromSeconds(30));
    // The link outlives the run's receiver.
    simulation.direction(1).drop_when = nullptr;
    EXPECT_TRUE(window_used_up) << "seed " << seed;
    // Many updates were lost and each one sent again (the count depends on how the path's rates
    // follow the dark seconds).
    EXPECT_GT(updates, 5) << "seed " << seed;
    EXPECT_EQ(received, kMessages * kMessageBytes)
        << "seed " << seed << ", still queued " << simulation.client()->QueueingBytes();
  }
}

}  // namespace
}  // namespace quaro::kvt::test
