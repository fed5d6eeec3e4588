#include "kvt/network/session_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvt/handshake/handshake_tags.h"
#include "kvt/protocol/initial_packet.h"
#include "kvt/stream/default_stream_factory.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/handshake/fake_network.h"
#include "tests/kvt/handshake/fake_zero_rtt_helper.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/session/session_test_endpoint.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

// Keeps the sessions a builder hands over, each with a recording visitor, and its errors.
class RecordingCallback : public SessionBuilderCallback {
 public:
  ~RecordingCallback() override { sessions.clear(); }
  void OnSessionAccepted(SessionPtr session, const std::vector<uint8_t>& data) override {
    early_data.push_back(data);
    rtts_at_acceptance.push_back(session->LinkRtt());
    if (!keep) return;
    visitors.push_back(std::make_unique<RecordingSessionVisitor>());
    session->RegisterVisitor(visitors.back().get());
    sessions.push_back(std::move(session));
  }
  void OnHandshakeErrorWithContext(const NetworkAddress& remote, ErrorEventType event, uint64_t context) override {
    contexts.push_back(context);
    SessionBuilderCallback::OnHandshakeErrorWithContext(remote, event, context);
  }
  void OnHandshakeError(const NetworkAddress&, ErrorEventType event) override {
    errors.push_back(event);
    if (release_on_error != nullptr) release_on_error->reset();
  }

  bool keep = true;
  // When set, the builder this points to is let go inside the error report.
  SessionBuilderPtr* release_on_error = nullptr;
  std::vector<std::unique_ptr<RecordingSessionVisitor>> visitors;
  std::vector<SessionPtr> sessions;
  std::vector<std::vector<uint8_t>> early_data;
  std::vector<Delta> rtts_at_acceptance;
  std::vector<ErrorEventType> errors;
  std::vector<uint64_t> contexts;
};

struct BuilderSide {
  BuilderSide(VirtualEventLoop* loop, FakeLink* link, uint64_t address, uint32_t seed,
              SessionBuilderInterface::BuilderMode mode, const KvtConfig* config = nullptr,
              ZeroRttHandshakeHelper* zero_rtt = nullptr)
      : platform(std::make_shared<FakePlatform>(loop, seed)),
        network(std::make_shared<FakeNetwork>(link, NetworkAddress(address))),
        builder(SessionBuilderInterface::Create(platform, network, &factory, &callback, config, nullptr, nullptr,
                                                zero_rtt, nullptr, mode)) {}
  ~BuilderSide() {
    callback.sessions.clear();
    builder.reset();
  }

  DefaultStreamFactory factory;
  RecordingCallback callback;
  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<FakeNetwork> network;
  SessionBuilderPtr builder;
};

class SessionBuilderTest : public testing::Test {
 protected:
  // Makes both sides, each with its own config (may be null).
  void Make(const KvtConfig* server_config = nullptr, const KvtConfig* client_config = nullptr) {
    client_ = std::make_unique<BuilderSide>(&loop_, &link_, 1, 41, SessionBuilderInterface::kSingleConnection,
                                            client_config);
    server_ = std::make_unique<BuilderSide>(&loop_, &link_, 2, 42, SessionBuilderInterface::kMultipleConnections,
                                            server_config);
    ASSERT_NE(client_->builder, nullptr);
    ASSERT_NE(server_->builder, nullptr);
  }
  void Run(Delta duration) {
    const time::Time end = loop_.Now() + duration;
    while (loop_.Now() < end) {
      link_.Pump();
      loop_.AdvanceBy(Ms(5));
    }
    link_.Pump();
  }
  // As Run, but each datagram takes 20 ms: a round trip is a slow one.
  void RunSlowly(Delta duration) {
    const time::Time end = loop_.Now() + duration;
    while (loop_.Now() < end) {
      link_.Pump(link_.queue().size());
      loop_.AdvanceBy(Ms(20));
    }
  }
  // Datagrams the server sent from the |first| one the link carried on.
  std::pair<size_t, size_t> ServerDatagramsAndBytesFrom(size_t first) const {
    std::pair<size_t, size_t> sent{0, 0};
    for (size_t k = first; k < link_.sent().size(); ++k) {
      if (link_.sent()[k].from != server_->network->address()) continue;
      ++sent.first;
      sent.second += link_.sent()[k].bytes.size();
    }
    return sent;
  }
  bool ServerSessionClosed() const {
    for (const std::string& event : server_->callback.visitors[0]->events) {
      if (event.rfind("session closed", 0) == 0) return true;
    }
    return false;
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  VirtualEventLoop loop_;
  FakeLink link_;
  std::unique_ptr<BuilderSide> client_;
  std::unique_ptr<BuilderSide> server_;
};

TEST_F(SessionBuilderTest, ConnectedBuildersHandOverSessionsThatCarryStreams) {
  Make();
  SessionBuilderInterface::ConnectParams params;
  params.early_data = {1, 2, 3};
  ASSERT_TRUE(client_->builder->Connect(server_->network->address(), params));
  Run(Ms(100));
  ASSERT_EQ(client_->callback.sessions.size(), 1u);
  ASSERT_EQ(server_->callback.sessions.size(), 1u);
  EXPECT_EQ(server_->callback.early_data[0], (std::vector<uint8_t>{1, 2, 3}));

  SessionInterface* client = client_->callback.sessions[0].get();
  EXPECT_TRUE(client->IsHandshakeComplete());
  StreamInterface* stream = client->CreateOutgoingStream(2, {}, 0);
  ASSERT_NE(stream, nullptr);
  const std::string text = "through the builders";
  ASSERT_EQ(stream->SendStreamData(memory::MemSliceSpan(text.data(), text.size()), 0, 4, 0).code(), WriteResult::kOk);
  Run(Ms(200));
  EXPECT_EQ(server_->callback.visitors[0]->received[stream->stream_id()], text);

  client->CloseSession(ErrorCode::kReset, "bye", Delta::Zero());
  Run(Ms(100));
  EXPECT_TRUE(server_->callback.visitors[0]->Saw("session closed peer 2"));
}

TEST_F(SessionBuilderTest, AHelloNamingAnyHeadRoomLeavesBothSidesSending) {
  // The client's hello names the head room the server reserves in front of every packet; values
  // near 2^32 must neither crash the server nor stop it sending.
  for (const uint32_t headroom : {0xFFFFFFFAu, 0xFFFFFFFFu, 5000000u, 200u}) {
    Make();
    SessionBuilderInterface::ConnectParams params;
    params.config.reserved_memory_in_head = headroom;
    ASSERT_TRUE(client_->builder->Connect(server_->network->address(), params));
    Run(Ms(100));
    ASSERT_EQ(client_->callback.sessions.size(), 1u) << headroom;
    ASSERT_EQ(server_->callback.sessions.size(), 1u) << headroom;
    StreamInterface* from_server = server_->callback.sessions[0]->CreateOutgoingStream(2, {}, 0);
    StreamInterface* from_client = client_->callback.sessions[0]->CreateOutgoingStream(2, {}, 0);
    ASSERT_NE(from_server, nullptr);
    ASSERT_NE(from_client, nullptr);
    const std::string text = "with the peer's head room";
    ASSERT_EQ(from_server->SendStreamData(memory::MemSliceSpan(text.data(), text.size()), 0, 4, 0).code(),
              WriteResult::kOk);
    ASSERT_EQ(from_client->SendStreamData(memory::MemSliceSpan(text.data(), text.size()), 0, 4, 0).code(),
              WriteResult::kOk);
    Run(Ms(200));
    EXPECT_EQ(client_->callback.visitors[0]->received[from_server->stream_id()], text) << headroom;
    EXPECT_EQ(server_->callback.visitors[0]->received[from_client->stream_id()], text) << headroom;
    client_.reset();
    server_.reset();
  }
}

TEST_F(SessionBuilderTest, AClientThatVanishesHasItsSessionClosedWhateverItsHelloNamed) {
  // The client's hello may shorten the server's check for a silent peer, never switch it off or
  // lengthen it past the server's own (7 s unless configured); pings sent to the silent peer may
  // add the 3 s grace of data awaiting an answer.
  const Delta kOff = Delta::Zero();
  const Delta kInfinite = Delta::Infinite();
  struct Case {
    Optional<Delta> server_timeout;
    Optional<Delta> hello_timeout;
    Optional<Delta> hello_ping_interval;
    Delta open_until;  // the session is still open this long after the client vanished
    Delta closed_by;   // and closed this long after
  };
  const Case cases[] = {
      {{}, {}, {}, Ms(5000), Ms(12000)},
      {{}, kOff, {}, Ms(5000), Ms(12000)},
      {{}, kOff, kInfinite, Ms(5000), Ms(12000)},
      {{}, kInfinite, {}, Ms(5000), Ms(12000)},
      {{}, Ms(600000), {}, Ms(5000), Ms(12000)},
      {{}, Ms(2000), {}, Ms(1000), Ms(6000)},
      {Ms(20000), kOff, {}, Ms(15000), Ms(26000)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    KvtConfig server_config;
    server_config.remote_timeout = c.server_timeout;
    Make(&server_config);
    SessionBuilderInterface::ConnectParams params;
    params.config.remote_timeout = c.hello_timeout;
    params.config.ping_interval = c.hello_ping_interval;
    ASSERT_TRUE(client_->builder->Connect(server_->network->address(), params));
    Run(Ms(200));
    ASSERT_EQ(server_->callback.sessions.size(), 1u) << i;
    link_.set_filter([](FakeLink::Datagram*) { return false; });
    Run(c.open_until);
    EXPECT_FALSE(ServerSessionClosed()) << i;
    Run(c.closed_by - c.open_until);
    EXPECT_TRUE(ServerSessionClosed()) << i;
    client_.reset();
    server_.reset();
    link_.set_filter(nullptr);
  }
}

TEST_F(SessionBuilderTest, AClientsHelloCannotMakeTheServerPadFasterThanItWouldItself) {
  struct Case {
    Optional<Bandwidth> server_padding;
    Optional<Bandwidth> hello_padding;
    size_t most_bytes;  // the server sends on an idle connection in 1 s
  };
  const Bandwidth k100Mbps = Bandwidth::FromBitsPerSecond(100000000);
  const Bandwidth k1Mbps = Bandwidth::FromBitsPerSecond(1000000);
  const Case cases[] = {
      {{}, {}, 5000},
      {{}, k100Mbps, 5000},
      {{}, Bandwidth::FromBitsPerSecond(int64_t{1} << 40), 5000},
      {k1Mbps, k100Mbps, 200000},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    KvtConfig server_config;
    server_config.padding_bandwidth = c.server_padding;
    Make(&server_config);
    SessionBuilderInterface::ConnectParams params;
    params.config.padding_bandwidth = c.hello_padding;
    ASSERT_TRUE(client_->builder->Connect(server_->network->address(), params));
    Run(Ms(200));
    ASSERT_EQ(server_->callback.sessions.size(), 1u) << i;
    const size_t first = link_.sent().size();
    Run(Ms(1000));
    EXPECT_LE(ServerDatagramsAndBytesFrom(first).second, c.most_bytes) << i;
    client_.reset();
    server_.reset();
  }
}

// Bandwidth probes asked for in a peer's hello are held to those this side asks for itself, both
// ways: an idle connection sends no more with the request than without it.
TEST_F(SessionBuilderTest, APeersHelloCannotMakeThisSideProbeMoreThanItWouldItself) {
  KvtConfig::ProbeConfig greedy;
  greedy.probe_bandwidth = KvtConfig::ProbeConfig::ProbeBandwidthConfig{Bps(200000000), Bps(200000000), Bps(200000000)};
  greedy.inter_probe_interval = Ms(100);
  greedy.intra_probe_interval = Ms(20);
  greedy.initial_probe_delay = Ms(0);
  greedy.max_intra_probe_count = 1000;
  greedy.max_inter_probe_count = 1000;
  greedy.enable_probe_in_slow_start = true;
  KvtConfig::ProbeConfig modest;
  modest.probe_bandwidth = KvtConfig::ProbeConfig::ProbeBandwidthConfig{Bps(500000), Bps(1000000), Bps(500000)};
  modest.inter_probe_interval = Ms(1000);
  modest.intra_probe_interval = Ms(200);
  modest.initial_probe_delay = Ms(0);
  modest.max_intra_probe_count = 2;
  modest.max_inter_probe_count = 2;
  modest.enable_probe_in_slow_start = true;
  struct Case {
    const char* name;
    bool server_asks;  // the server's hello asks the client; else the client's asks the server
    KvtConfig own;     // of the side asked
    KvtConfig asked;
  };
  std::vector<Case> cases(4);
  cases[0] = {"probes of a server that probes none", false, {}, {}};
  cases[0].asked.probe_config = greedy;
  cases[1] = {"slow-start probes of a server that sets none", false, {}, {}};
  cases[1].asked.max_probe_bandwidth_in_slow_start = Bps(200000000);
  cases[2] = {"probes beyond the server's own", false, {}, {}};
  cases[2].own.probe_config = modest;
  cases[2].asked.probe_config = greedy;
  cases[3] = {"probes of a client that probes none", true, {}, {}};
  cases[3].asked.probe_config = greedy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t sent[2] = {0, 0};  // without the request, with it
    for (const bool ask : {false, true}) {
      Make(c.server_asks ? nullptr : &c.own, c.server_asks ? &c.own : nullptr);
      SessionBuilderInterface::ConnectParams params;
      if (ask && !c.server_asks) params.config = c.asked;
      std::vector<uint8_t> options;
      ASSERT_TRUE(c.asked.SerializeTo(&options));
      // The server's hello carries no options of its own: a stranger on the path may add them.
      const NetworkAddress server = server_->network->address();
      link_.set_filter([&, server](FakeLink::Datagram* datagram) {
        if (!ask || !c.server_asks || !(datagram->from == server) || (datagram->bytes[0] & 1) != 0) return true;
        const auto size = static_cast<uint32_t>(datagram->bytes.size());
        InitialPacket hello;
        if (!hello.SerializeFrom(memory::MemSlice(memory::MemBuf::Create(datagram->bytes.data(), size), size))) {
          return true;
        }
        hello.set_opt(options);
        memory::MemSlice bytes;
        if (hello.SerializeTo(&bytes)) {
          datagram->bytes.assign(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
        }
        return true;
      });
      const size_t first = link_.sent().size();
      ASSERT_TRUE(client_->builder->Connect(server, params));
      RunSlowly(Ms(3000));
      ASSERT_EQ(server_->callback.sessions.size(), 1u);
      ASSERT_EQ(client_->callback.sessions.size(), 1u);
      const NetworkAddress asked = c.server_asks ? client_->network->address() : server;
      for (size_t k = first; k < link_.sent().size(); ++k) {
        if (link_.sent()[k].from == asked) sent[ask] += link_.sent()[k].bytes.size();
      }
      link_.set_filter(nullptr);
      client_.reset();
      server_.reset();
    }
    EXPECT_LE(sent[1], 2 * sent[0] + 5000) << sent[0];
  }
}

// A zero-RTT client's RTT estimate is its word alone, and the server starts its first window and
// timers from it: an estimate beyond any a client names is held to the largest, so the server
// neither waits on it nor opens a window wider than that honest estimate gives.
TEST_F(SessionBuilderTest, AZeroRttClientsRttEstimateIsHeldToTheLargestAClientNames) {
  const KvtConfig config = EncryptedConfig();
  Bandwidth pacing[2];  // after the handshake: the honest largest estimate, a hostile one
  for (const bool hostile : {false, true}) {
    SCOPED_TRACE(hostile ? "hostile" : "honest");
    FakeZeroRttHelper zero_rtt;
    server_ = std::make_unique<BuilderSide>(&loop_, &link_, 2, 42, SessionBuilderInterface::kMultipleConnections,
                                            &config);
    // A first connection leaves the client holding the server's configuration.
    client_ = std::make_unique<BuilderSide>(&loop_, &link_, 1, 41, SessionBuilderInterface::kSingleConnection,
                                            &config, &zero_rtt);
    ASSERT_TRUE(client_->builder->Connect(server_->network->address(), {}));
    Run(Ms(200));
    ASSERT_EQ(server_->callback.sessions.size(), 1u);
    ASSERT_GE(zero_rtt.cached(), 1);
    client_.reset();
    Run(Ms(200));
    link_.set_filter([hostile](FakeLink::Datagram* datagram) {
      if (!hostile || (datagram->bytes[0] & 1) != 0) return true;
      const auto size = static_cast<uint32_t>(datagram->bytes.size());
      InitialPacket hello;
      uint32_t estimate = 0;
      if (!hello.SerializeFrom(memory::MemSlice(memory::MemBuf::Create(datagram->bytes.data(), size), size)) ||
          !hello.get_tag(kERTT, &estimate)) {
        return true;
      }
      hello.set_tag(kERTT, 0xFFFFFFFFu);
      memory::MemSlice bytes;
      if (hello.SerializeTo(&bytes)) datagram->bytes.assign(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
      return true;
    });
    client_ = std::make_unique<BuilderSide>(&loop_, &link_, 3, 43, SessionBuilderInterface::kSingleConnection,
                                            &config, &zero_rtt);
    SessionBuilderInterface::ConnectParams params;
    params.enable_zero_rtt = true;
    params.rtt_hint = 2;  // the largest estimate a client names
    ASSERT_TRUE(client_->builder->Connect(server_->network->address(), params));
    Run(Ms(1000));
    link_.set_filter(nullptr);
    ASSERT_EQ(server_->callback.sessions.size(), 2u);
    // The honest estimate is taken as it came; the hostile one is held to it.
    EXPECT_EQ(server_->callback.rtts_at_acceptance[1], Ms(250));
    ASSERT_TRUE(server_->callback.sessions[1]->IsHandshakeComplete());
    pacing[hostile] = server_->callback.sessions[1]->PacingRate();
    client_.reset();
    server_.reset();
  }
  EXPECT_LE(pacing[1].ToBitsPerSecond(), 2 * pacing[0].ToBitsPerSecond());
}

TEST_F(SessionBuilderTest, ASessionNobodyTakesIsDestroyedAndTheBuilderMayGoInsideItsCallback) {
  Make();
  server_->callback.keep = false;
  ASSERT_TRUE(client_->builder->Connect(server_->network->address(), {}));
  Run(Ms(100));
  EXPECT_EQ(server_->callback.early_data.size(), 1u);
  EXPECT_TRUE(server_->callback.sessions.empty());
  // The client's connection was closed by the server's release.
  ASSERT_EQ(client_->callback.visitors.size(), 1u);
  Run(Ms(100));
  EXPECT_TRUE(client_->callback.visitors[0]->Saw("session closed peer 0"));
}

TEST_F(SessionBuilderTest, AFailedAttemptIsReportedWithItsContext) {
  Make();
  link_.set_filter([](FakeLink::Datagram*) { return false; });
  SessionBuilderInterface::ConnectParams params;
  params.context = 77;
  params.handshake_timeout = Ms(500);
  ASSERT_TRUE(client_->builder->Connect(server_->network->address(), params));
  Run(Ms(3000));
  ASSERT_FALSE(client_->callback.errors.empty());
  EXPECT_EQ(client_->callback.contexts[0], 77u);
}

// A host may let the builder go from inside its error report; the single-connection builder's
// acceptor goes with it and must not run on after the report.
TEST_F(SessionBuilderTest, TheSingleConnectionBuilderMayGoInsideItsHandshakeErrorReport) {
  Make();
  link_.set_filter([](FakeLink::Datagram*) { return false; });
  client_->callback.release_on_error = &client_->builder;
  SessionBuilderInterface::ConnectParams params;
  params.context = 5;
  params.handshake_timeout = Ms(500);
  ASSERT_TRUE(client_->builder->Connect(server_->network->address(), params));
  Run(Ms(3000));
  EXPECT_EQ(client_->callback.errors, std::vector<ErrorEventType>{ErrorEventType::kHandshakeTimedOut});
  EXPECT_EQ(client_->callback.contexts, std::vector<uint64_t>{5});
  EXPECT_EQ(client_->builder, nullptr);
}

// Like the transport's platform binding, this platform owns its clock.
class OwnClockPlatform : public FakePlatform {
 public:
  OwnClockPlatform(VirtualEventLoop* loop, uint32_t seed, bool* destroyed)
      : FakePlatform(loop, seed), clock_(loop->clock()), destroyed_(destroyed) {}
  ~OwnClockPlatform() override { *destroyed_ = true; }
  const Clock* GetClock() const override { return &clock_; }

 private:
  class ForwardingClock : public Clock {
   public:
    explicit ForwardingClock(const Clock* inner) : inner_(inner) {}
    time::Time Now() const override { return inner_->Now(); }
    Delta MaxDeviation() const override { return inner_->MaxDeviation(); }

   private:
    const Clock* inner_;
  };
  ForwardingClock clock_;
  bool* destroyed_;
};

// A host that keeps its one session and lets the session and its builder go as soon as the
// session reports its close.
class LettingGoHost : public SessionBuilderCallback, public RecordingSessionVisitor {
 public:
  void OnSessionAccepted(SessionPtr accepted, const std::vector<uint8_t>&) override {
    session = std::move(accepted);
    session->RegisterVisitor(this);
  }
  void OnHandshakeError(const NetworkAddress&, ErrorEventType) override {}
  void OnSessionClosed(SessionInterface* closed, Source source, ErrorCode code, const std::string& detail) override {
    RecordingSessionVisitor::OnSessionClosed(closed, source, code, detail);
    session.reset();
    builder.reset();
  }

  SessionBuilderPtr builder;
  SessionPtr session;
};

// The builder is the only owner of its platform; the connection and its paths, still unwinding
// from the close the host reacts to, keep the platform alive until they are gone themselves.
TEST_F(SessionBuilderTest, AHostMayLetSessionAndBuilderGoWhenTheSessionCloses) {
  server_ = std::make_unique<BuilderSide>(&loop_, &link_, 2, 42, SessionBuilderInterface::kMultipleConnections);
  bool platform_destroyed = false;
  LettingGoHost host;
  KvtConfig config;
  config.remote_timeout = Ms(3000);
  host.builder.reset(SessionBuilderInterface::Create(
      std::make_shared<OwnClockPlatform>(&loop_, 41, &platform_destroyed),
      std::make_shared<FakeNetwork>(&link_, NetworkAddress(uint64_t{1})), &server_->factory, &host, &config, nullptr,
      nullptr, nullptr, nullptr, SessionBuilderInterface::kOutgoingConnections));
  ASSERT_NE(host.builder, nullptr);
  ASSERT_TRUE(host.builder->Connect(server_->network->address(), {}));
  Run(Ms(200));
  ASSERT_NE(host.session, nullptr);

  // Every datagram is lost from now on: the client's path times out and closes the session.
  link_.set_filter([](FakeLink::Datagram*) { return false; });
  for (int i = 0; i < 200 && host.builder != nullptr; ++i) Run(Ms(1000));
  EXPECT_EQ(host.builder, nullptr);
  EXPECT_EQ(host.session, nullptr);
  EXPECT_TRUE(host.Saw("session closed peer 1"));
  Run(Ms(1000));
  EXPECT_TRUE(platform_destroyed);
}

// Options the acceptor cannot apply come back to the caller, item by item, and leave the
// acceptor's own admission options untouched: a rate limit of nothing does not take effect.
TEST_F(SessionBuilderTest, OptionsThatCannotBeAppliedAreReturnedAndChangeNothingElse) {
  Make();
  KvtConfig::BuilderConfig config;
  config.proof_source_config.emplace();
  config.proof_source_config->certificates.push_back({"server.crt", "server.key"});
  config.rate_limit = KvtConfig::BuilderConfig::RateLimit{0, Ms(60000)};
  config.enable_silent_refusal = false;
  const ConfigErrorMap errors = server_->builder->SetFromConfig(config);
  EXPECT_EQ(errors, (ConfigErrorMap{{"server.crt", "no available proof source can be used"}}));

  ASSERT_TRUE(client_->builder->Connect(server_->network->address(), {}));
  Run(Ms(100));
  EXPECT_EQ(server_->callback.sessions.size(), 1u);

  // Without the certificates the same options apply: the next client is refused.
  config.proof_source_config.reset();
  EXPECT_TRUE(server_->builder->SetFromConfig(config).empty());
  auto late = std::make_unique<BuilderSide>(&loop_, &link_, 3, 43, SessionBuilderInterface::kSingleConnection);
  SessionBuilderInterface::ConnectParams params;
  params.handshake_timeout = Ms(500);
  ASSERT_TRUE(late->builder->Connect(server_->network->address(), params));
  Run(Ms(3000));
  EXPECT_TRUE(late->callback.sessions.empty());
  EXPECT_EQ(server_->callback.sessions.size(), 1u);
}

TEST_F(SessionBuilderTest, AnOutgoingOnlyBuilderAnswersNoHelloButMakesItsOwnConnections) {
  auto dialler = std::make_unique<BuilderSide>(&loop_, &link_, 1, 41, SessionBuilderInterface::kMultipleConnections);
  auto outgoing = std::make_unique<BuilderSide>(&loop_, &link_, 2, 42, SessionBuilderInterface::kOutgoingConnections);
  auto server = std::make_unique<BuilderSide>(&loop_, &link_, 3, 43, SessionBuilderInterface::kMultipleConnections);
  ASSERT_NE(outgoing->builder, nullptr);
  std::vector<NetworkAddress> answered_to;
  link_.set_filter([&](FakeLink::Datagram* datagram) {
    if (datagram->from == outgoing->network->address()) answered_to.push_back(datagram->to);
    return true;
  });
  SessionBuilderInterface::ConnectParams params;
  params.handshake_timeout = Ms(500);
  ASSERT_TRUE(dialler->builder->Connect(outgoing->network->address(), params));
  Run(Ms(3000));
  EXPECT_TRUE(answered_to.empty());
  EXPECT_TRUE(outgoing->callback.early_data.empty());
  EXPECT_EQ(dialler->callback.errors, std::vector<ErrorEventType>{ErrorEventType::kHandshakeTimedOut});

  ASSERT_TRUE(outgoing->builder->Connect(server->network->address(), {}));
  Run(Ms(100));
  EXPECT_EQ(outgoing->callback.sessions.size(), 1u);
  EXPECT_EQ(server->callback.sessions.size(), 1u);
  link_.set_filter(nullptr);
}

// The client's own road (an outgoing-only builder over an encrypted connection): a handshake
// packet from its server's address ends the connection only when it acknowledges the client's
// hello, which only the server has seen; any other (a reset, an acknowledgement, a server hello,
// a syn with numbers of its own) is dropped and the connection carries on.
TEST_F(SessionBuilderTest, AClientsConnectionEndsOnlyForAHandshakePacketAnsweringItsHello) {
  struct Case {
    const char* name;
    uint16_t flags;
    bool acks_hello;
    bool routed;  // header bit 4, which only data packets use, set
  };
  const Case cases[] = {
      {"reset", InitialPacket::kRst, false, false},
      {"routed reset", InitialPacket::kRst, false, true},
      {"reset with ack", InitialPacket::kRst | InitialPacket::kAck, false, false},
      {"ack", InitialPacket::kAck, false, false},
      {"server hello", InitialPacket::kSyn | InitialPacket::kAck, false, false},
      {"syn", InitialPacket::kSyn, false, false},
      {"reset answering the hello", InitialPacket::kRst | InitialPacket::kAck, true, false},
  };
  const KvtConfig config = EncryptedConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_unique<BuilderSide>(&loop_, &link_, 1, 41, SessionBuilderInterface::kOutgoingConnections,
                                            &config);
    server_ = std::make_unique<BuilderSide>(&loop_, &link_, 2, 42, SessionBuilderInterface::kMultipleConnections,
                                            &config);
    const size_t first = link_.sent().size();
    ASSERT_TRUE(client_->builder->Connect(server_->network->address(), {}));
    Run(Ms(100));
    ASSERT_EQ(client_->callback.sessions.size(), 1u);
    ASSERT_TRUE(client_->callback.sessions[0]->IsHandshakeComplete());
    uint32_t acked = 0x3C3C3C;
    if (c.acks_hello) {
      std::memcpy(&acked, link_.sent()[first].bytes.data(), 4);
      acked >>= 8;
    }
    InitialPacket forged(0x5A5A5A, 0, acked);
    if ((c.flags & InitialPacket::kSyn) != 0) forged.set_syn();
    if ((c.flags & InitialPacket::kAck) != 0) forged.set_ack();
    if ((c.flags & InitialPacket::kRst) != 0) forged.set_rst();
    memory::MemSlice slice;
    ASSERT_TRUE(forged.SerializeTo(&slice));
    std::string bytes(reinterpret_cast<const char*>(slice.Data()), slice.Length());
    if (c.routed) bytes[0] = static_cast<char>(bytes[0] | 0x10);
    // Sent from the server's address, as anyone may who can write it.
    server_->network->SendBuffer(client_->network->address(), memory::MemSliceSpan(bytes.data(), bytes.size()));
    Run(Ms(100));
    bool closed = false;
    for (const std::string& event : client_->callback.visitors[0]->events) {
      closed = closed || event.rfind("session closed", 0) == 0;
    }
    EXPECT_EQ(closed, c.acks_hello);
    if (!c.acks_hello) {
      StreamInterface* stream = client_->callback.sessions[0]->CreateOutgoingStream(2, {}, 0);
      ASSERT_NE(stream, nullptr);
      const std::string text = "still connected";
      ASSERT_EQ(stream->SendStreamData(memory::MemSliceSpan(text.data(), text.size()), 0, 4, 0).code(),
                WriteResult::kOk);
      Run(Ms(200));
      EXPECT_EQ(server_->callback.visitors[0]->received[stream->stream_id()], text);
    }
    client_.reset();
    server_.reset();
  }
}

TEST(SessionBuilderCreateTest, RefusesUnknownModesAndMissingParts) {
  VirtualEventLoop loop;
  FakeLink link;
  DefaultStreamFactory factory;
  auto platform = std::make_shared<FakePlatform>(&loop, 1);
  auto network = std::make_shared<FakeNetwork>(&link, NetworkAddress(uint64_t{9}));
  EXPECT_EQ(SessionBuilderInterface::Create(platform, network, &factory, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, static_cast<SessionBuilderInterface::BuilderMode>(3)),
            nullptr);
  EXPECT_EQ(SessionBuilderInterface::Create(platform, network, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, SessionBuilderInterface::kSingleConnection),
            nullptr);
  EXPECT_EQ(SessionBuilderInterface::Create(platform, nullptr, &factory, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, SessionBuilderInterface::kSingleConnection),
            nullptr);
}

}  // namespace
}  // namespace quaro::kvt::test
