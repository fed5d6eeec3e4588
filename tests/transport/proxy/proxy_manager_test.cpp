// The proxy managers on a virtual clock with a recording selector and in-memory proxy
// connections: selection, readiness, the idle stop, disconnects and restarts, and the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeSock5Client.h"
#include "tests/support/FakeTransportHelper.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "tests/transport/proxy/proxy_test_support.h"
#include "transport/proxy/proxy_manager_tcp.h"
#include "transport/proxy/proxy_manager_udp.h"
#include "transport/proxy/proxy_manager_udp_relay.h"
#include "transport/proxy/tcp_proxy_protocol.h"
#include "transport/proxy/udp_proxy_protocol.h"

namespace quaro::transport::test {
namespace {

using xq::test::MemoryTransportRecord;

// Records what the managers report, for tests that play the part of the selector and the server. A
// test makes a manager with MakeTcp or MakeUdp, calls StartProxy, hands over a server with Select,
// and completes the login with JoinTcp or LoginUdp; the manager then reports ready here. One
// object is both observer and visitor, so the events of both interfaces share one list and their
// order can be checked. The client is kept as a weak pointer, so recording it does not prolong its
// life.
class RecordingManagerObserver : public IProxyManagerObserver, public IProxyManagerVisitor {
 public:
  void OnTcpProxyReady(IProxyManager*, std::shared_ptr<ProxyClientTcp> client) override {
    events.push_back(client ? "tcp ready" : "tcp ready without client");
    tcp_client = client;
  }
  void OnUdpProxyReady(IProxyManager*, std::shared_ptr<Sock5ClientInterface> client) override {
    events.push_back(client ? "udp ready" : "udp ready without client");
  }
  void OnProxyStopped() override {
    events.push_back("stopped");
    // Lets a test act from inside the report, as an owner that stops the manager on hearing it
    // would.
    if (on_stopped) on_stopped();
  }
  void OnProxyInterrupted(IProxyManager*) override { events.push_back("interrupted"); }
  size_t Count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
  std::vector<std::string> events;
  std::function<void()> on_stopped;
  std::weak_ptr<ProxyClientTcp> tcp_client;
};

class ProxyManagerTest : public ::testing::Test {
 protected:
  // TCP and UDP connections go into the same list in order of creation, so connections_.back() is
  // the connection of the latest client whichever manager made it.
  ProxyManagerTest() {
    helper_.tcp_hook = [this](INetworkTransportObserver* observer, bool, CryptoConfig crypto) -> INetworkTransport* {
      cryptos_.push_back(crypto);
      connections_.push_back(std::make_shared<MemoryTransportRecord>());
      return new xq::test::MemoryTransport(connections_.back(), observer, kTransportTcp);
    };
    helper_.udp_hook = [this](INetworkTransportObserver* observer, bool, std::shared_ptr<Sock5ClientInterface>,
                              bool) -> INetworkTransport* {
      connections_.push_back(std::make_shared<MemoryTransportRecord>());
      return new xq::test::MemoryTransport(connections_.back(), observer, kTransportUdp);
    };
    request_.installId = "install";
    request_.appId = "app";
    request_.uuid = "uuid-1";
  }

  // The manager owns the selector, but the selector writes to the shared selector_ record, which
  // the test can go on reading. The manager gets plain pointers to observer_ and helper_, so it
  // has to be destroyed before the fixture; as a local of the test body it is.
  std::unique_ptr<ProxyManagerTcp> MakeTcp(bool tls) {
    auto manager = std::make_unique<ProxyManagerTcp>(&observer_, tls, std::make_unique<RecordingSelector>(selector_),
                                                     &helper_, 0);
    manager->RegisterProxyVisitor(&observer_);
    return manager;
  }
  std::unique_ptr<ProxyManagerUdp> MakeUdp() {
    auto manager = std::make_unique<ProxyManagerUdp>(&observer_, std::make_unique<RecordingSelector>(selector_), &helper_);
    manager->RegisterProxyVisitor(&observer_);
    return manager;
  }
  // Plays the selector's answer by calling the observer stored in the record. Passing nullptr
  // stands for a selection that found no server.
  void Select(const commons::ip::sockaddr_t* server = &kServer) {
    selector_->observer->OnProxyServerSelected(server, "198.51.100.1", "ticket-9", 12);
  }
  // Connects and logs in the TCP proxy client of the last selection.
  void JoinTcp() {
    connections_.back()->Connected(true);
    // A default-constructed answer counts as success, so no field has to be set.
    proxy::protocol::PJoinRes join;
    connections_.back()->Deliver(PackedBytes(join));
  }
  // Moves the clock |ms| forward in 100 ms steps, answering every ping of the TCP proxy client.
  void AdvanceAnsweringPings(uint64_t ms) {
    while (ms > 0) {
      // Small steps keep each round trip at 100 ms or less, so the keep-alive does not disturb
      // tests about idle time. An advance of 999 ms becomes nine steps of 100 and one of 99.
      const uint64_t step = std::min<uint64_t>(ms, 100);
      delegate_->AdvanceBy(step);
      ms -= step;
      // The size is read again on each pass, so a message sent in reply to a pong is looked at
      // too.
      for (size_t i = answered_; i < connections_.back()->sent.size(); ++i) {
        const std::string& bytes = connections_.back()->sent[i];
        if (UriOf(bytes) != proxy::protocol::PPing::kUri) continue;
        proxy::protocol::PPong pong;
        // The time stamp is copied out before Deliver, which may make the client send; growing the
        // list of sent messages could leave the reference to these bytes dangling.
        pong.ts = ReadAs<proxy::protocol::PPing>(bytes).ts;
        connections_.back()->Deliver(PackedBytes(pong));
      }
      answered_ = connections_.back()->sent.size();
    }
  }
  void LoginUdp() {
    connections_.back()->Connected(true);
    proxy::protocol::PProxyUdpLoginResponse login;
    login.id = 3;
    connections_.back()->Deliver(PackedBytes(login));
  }

  // delegate_ comes before helper_ because the helper is built from it.
  std::shared_ptr<xq::test::VirtualTransportDelegate> delegate_ = std::make_shared<xq::test::VirtualTransportDelegate>();
  xq::test::FakeTransportHelper helper_{delegate_};
  std::shared_ptr<RecordingSelector::Record> selector_ = std::make_shared<RecordingSelector::Record>();
  RecordingManagerObserver observer_;
  std::vector<std::shared_ptr<MemoryTransportRecord>> connections_;
  std::vector<CryptoConfig> cryptos_;
  ProxyRequest request_;
  // Index of the first message not yet looked at, counted within one connection. A test that goes
  // on to a second connection must set it back to 0 before advancing again, or early pings there
  // are skipped.
  size_t answered_ = 0;
};

TEST_F(ProxyManagerTest, TcpManagerSelectsConnectsAndReportsReady) {
  auto manager = MakeTcp(true);
  manager->StartProxy(request_);
  ASSERT_EQ(selector_->selections.size(), 1u);
  // The request's installId, appId and uuid reach the selector as request id, token and requester
  // id.
  EXPECT_EQ(selector_->selections[0].request_id, "install");
  EXPECT_EQ(selector_->selections[0].token, "app");
  EXPECT_EQ(selector_->selections[0].request_value, 0u);
  EXPECT_EQ(selector_->selections[0].requester_id, "uuid-1");
  EXPECT_FALSE(selector_->selections[0].add_key_506);

  Select(nullptr);  // a selection without server is ignored
  EXPECT_TRUE(connections_.empty());
  Select();
  ASSERT_EQ(connections_.size(), 1u);
  // The TLS flag given to the manager decides whether the connection asks for encryption.
  EXPECT_TRUE(cryptos_[0].enable_crypto);
  EXPECT_EQ(commons::ip::to_string(*manager->SelectedServer()), "10.9.0.1:443");
  EXPECT_EQ(manager->getRealWanIp(), "198.51.100.1");
  // Having a server and a connection is not enough: the manager becomes ready when the join is
  // answered.
  EXPECT_FALSE(manager->IsReady());
  connections_[0]->Connected(true);
  const auto join = ReadAs<proxy::protocol::PJoinReq>(connections_[0]->sent.at(0));
  // The join combines both sources: the uuid and app id come from the request, the ticket from the
  // selection.
  EXPECT_EQ(join.sid, "uuid-1");
  EXPECT_EQ(join.ticket, "ticket-9");
  EXPECT_EQ(join.detail.at(1), "app");
  proxy::protocol::PJoinRes answer;
  connections_[0]->Deliver(PackedBytes(answer));
  EXPECT_TRUE(manager->IsReady());
  EXPECT_EQ(observer_.events, std::vector<std::string>{"tcp ready"});
}

TEST_F(ProxyManagerTest, SelectionBeforeStartIsIgnoredAndTheSwitchDisablesStarting) {
  auto manager = MakeTcp(false);
  // The selector can already reach the manager before StartProxy, but there is no request to log
  // in with yet, so the answer must not open a connection.
  Select();
  EXPECT_TRUE(connections_.empty());
  ProxyManagerTcp::enable = false;
  manager->StartProxy(request_);
  // The switch is static and shared by all TCP managers in the process, so it is put back before
  // the checks; left off, it would stop the proxies of later tests from starting.
  ProxyManagerTcp::enable = true;
  EXPECT_TRUE(selector_->selections.empty());
}

struct IdleCase {
  const char* name;
  uint64_t send_offset_ms;  // after the readiness; checks run every 1000 ms from it
  bool stopped;             // at the check 11000 ms after the readiness
};

class ProxyManagerIdleTest : public ProxyManagerTest, public ::testing::WithParamInterface<IdleCase> {};

// The idle time must exceed the interval, not just reach it. At the check at 11000 ms, a send at
// 999 ms is 10001 ms old and the proxy is reported, while one at 1000 ms is exactly 10000 ms old
// and is not.
TEST_P(ProxyManagerIdleTest, TcpProxyIdleLongerThanTheIntervalIsReportedStopped) {
  const IdleCase& c = GetParam();
  auto manager = MakeTcp(false);
  manager->SetAutoStopIntervalInMs(10000);
  manager->StartProxy(request_);
  Select();
  JoinTcp();
  AdvanceAnsweringPings(c.send_offset_ms);
  auto client = observer_.tcp_client.lock();
  ASSERT_NE(client, nullptr);
  client->SendTcpBuffer(1, "x", 1);
  // Released at once so that the test does not hold the client while the clock runs.
  client.reset();
  AdvanceAnsweringPings(11000 - c.send_offset_ms);
  // Readiness is required only where no stop is expected; for the other case the count below
  // decides.
  EXPECT_TRUE(manager->IsReady() || c.stopped);
  EXPECT_EQ(observer_.Count("stopped"), c.stopped ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyManagerIdleTest,
                         ::testing::Values(IdleCase{"SentTenSecondsAndOneMillisecondAgo", 999, true},
                                           IdleCase{"SentExactlyTenSecondsAgo", 1000, false}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// Without a send there is no last send time to measure from, and readiness takes its place. The
// check at 10000 ms finds exactly the interval and lets it pass; the one at 11000 ms exceeds it.
TEST_F(ProxyManagerTest, FreshProxyCountsItsIdleTimeFromReadiness) {
  auto manager = MakeTcp(false);
  manager->SetAutoStopIntervalInMs(10000);
  manager->StartProxy(request_);
  Select();
  JoinTcp();
  AdvanceAnsweringPings(10000);
  EXPECT_EQ(observer_.Count("stopped"), 0u) << "nothing sent yet, but ready only 10000 ms";
  AdvanceAnsweringPings(1000);
  EXPECT_EQ(observer_.Count("stopped"), 1u);
}

// No interval is set here, which leaves the automatic stop off: a minute without any send brings
// no stop report.
TEST_F(ProxyManagerTest, ZeroIntervalEndsTheCheck) {
  auto manager = MakeTcp(false);
  manager->StartProxy(request_);
  Select();
  JoinTcp();
  EXPECT_EQ(delegate_->live_timers() > 0, true);
  delegate_->AdvanceBy(60000);
  EXPECT_EQ(observer_.Count("stopped"), 0u);
}

TEST_F(ProxyManagerTest, TcpDisconnectSelectsAgainAndTellsTheVisitor) {
  auto manager = MakeTcp(false);
  manager->StartProxy(request_);
  Select();
  // The failure alone triggers the second selection, with no call from the test. Until that
  // selection is answered there is no selected server, and the visitor hears of an interruption,
  // not of a stop.
  connections_[0]->Connected(false);
  EXPECT_EQ(selector_->selections.size(), 2u);
  EXPECT_EQ(manager->SelectedServer(), nullptr);
  EXPECT_EQ(observer_.events, std::vector<std::string>{"interrupted"});
}

// The controller holds the ready client until another proxy is ready; the manager may have moved
// on to a new client (after a restart) or be gone (a new configuration) by the time that client's
// connection ends.
TEST_F(ProxyManagerTest, ClientItReplacedDoesNotDropTheCurrentOne) {
  auto manager = MakeTcp(false);
  manager->StartProxy(request_);
  Select();
  JoinTcp();
  // This strong reference keeps the first client alive across the restart, as the controller's
  // would, so two clients exist at once.
  const std::shared_ptr<ProxyClientTcp> held = observer_.tcp_client.lock();
  ASSERT_NE(held, nullptr);
  manager->RestartProxy();
  const commons::ip::sockaddr_t second = commons::ip::to_address("10.9.0.2", 443);
  Select(&second);
  ASSERT_EQ(connections_.size(), 2u);
  connections_[1]->Connected(true);
  // Counted after the restart has made its own selection, so any later growth could only come from
  // the old client's failure.
  const size_t selections = selector_->selections.size();
  // The replaced client now loses its connection. Its report has to be told apart from one by the
  // current client; otherwise the manager would drop the login in progress and select a third
  // time.
  connections_[0]->Fail(1);
  EXPECT_FALSE(connections_[1]->destroyed) << "the new client keeps logging in";
  EXPECT_EQ(selector_->selections.size(), selections);
  EXPECT_EQ(observer_.Count("interrupted"), 1u) << "only the restart's";
  // Acts on the newest connection, which is the second client's.
  JoinTcp();
  EXPECT_TRUE(manager->IsReady());
}

TEST_F(ProxyManagerTest, ClientThatOutlivesItsManagerTellsItNothing) {
  auto manager = MakeTcp(false);
  manager->StartProxy(request_);
  Select();
  JoinTcp();
  const std::shared_ptr<ProxyClientTcp> held = observer_.tcp_client.lock();
  ASSERT_NE(held, nullptr);
  // The client lives on through held, but its manager is gone, so it must no longer use the
  // pointer it reported to.
  manager.reset();
  connections_[0]->Fail(1);  // reached the destroyed manager before
  EXPECT_FALSE(held->Connected());
}

// A stopped TCP manager closes its connection and is not ready, yet remembers the request.
// RestartProxy therefore needs no new StartProxy: it makes the second selection itself and tells
// the visitor once.
TEST_F(ProxyManagerTest, TcpStopKeepsTheRequestSoARestartSelectsAgain) {
  auto manager = MakeTcp(false);
  manager->StartProxy(request_);
  Select();
  JoinTcp();
  manager->StopProxy();
  EXPECT_EQ(selector_->stops, 1);
  EXPECT_FALSE(manager->IsReady());
  EXPECT_TRUE(connections_[0]->destroyed);
  manager->RestartProxy();
  EXPECT_EQ(selector_->selections.size(), 2u);
  EXPECT_EQ(observer_.Count("interrupted"), 1u);
}

TEST_F(ProxyManagerTest, UdpStopDropsTheRequestSoARestartSelectsNothing) {
  // The UDP manager reaches the selected server through a relay client supplied by the platform,
  // so without this factory function no connection would be opened.
  delegate_->set_sock5_factory([](const std::string& host, uint16_t port) {
    return std::make_shared<xq::test::FakeSock5Client>(host, port, 4000);
  });
  auto manager = MakeUdp();
  manager->StartProxy(request_);
  Select();
  LoginUdp();
  EXPECT_TRUE(manager->IsReady());
  EXPECT_EQ(observer_.events, std::vector<std::string>{"udp ready"});
  manager->StopProxy();
  // The goodbye went out before the client was dropped.
  EXPECT_EQ(UriOf(connections_[0]->sent.back()), proxy::protocol::PProxyUdpQuit::kUri);
  EXPECT_EQ(manager->SelectedServer(), nullptr);
  // In contrast to the TCP manager, StopProxy has cleared the request here. The restart finds
  // nothing to repeat, so the selection count stays at 1 and the visitor is not told of an
  // interruption.
  manager->RestartProxy();
  EXPECT_EQ(selector_->selections.size(), 1u);
  EXPECT_EQ(observer_.Count("interrupted"), 0u);
}

// No factory function is set, so the platform has no relay client to offer. The manager logs this,
// forgets the server it was given, and reports neither ready nor stopped.
TEST_F(ProxyManagerTest, UdpManagerWithoutAPlatformRelayClientStaysNotReady) {
  auto manager = MakeUdp();
  manager->StartProxy(request_);
  Select();
  EXPECT_TRUE(connections_.empty());
  EXPECT_FALSE(manager->IsReady());
  EXPECT_EQ(manager->SelectedServer(), nullptr);
  EXPECT_TRUE(observer_.events.empty());
  EXPECT_TRUE(delegate_->log()->Contains("[proxy-udp] no socks5 client for "));
}

TEST_F(ProxyManagerTest, UdpProxyIdleRelayIsReportedStopped) {
  auto socks = std::make_shared<xq::test::FakeSock5Client>("10.9.0.1", 443, 4000);
  // Hands out the same object each time, so the test can switch its idle flag while the manager is
  // using it.
  delegate_->set_sock5_factory([socks](const std::string&, uint16_t) { return socks; });
  auto manager = MakeUdp();
  manager->SetAutoStopIntervalInMs(10000);
  // Stops the manager from inside its own report, so after reporting, the manager must cope with
  // its client already being gone.
  observer_.on_stopped = [&] { manager->StopProxy(); };
  manager->StartProxy(request_);
  Select();
  LoginUdp();
  delegate_->AdvanceBy(1000);
  EXPECT_EQ(observer_.Count("stopped"), 0u);
  // The UDP manager does not measure idle time itself; at each check it passes the interval to the
  // relay client and goes by the answer.
  EXPECT_EQ(socks->last_idle_question, 10000u);
  socks->idle = true;
  // Only two seconds have passed in all without a pong, too short for the keep-alive to end the
  // session, so the stop comes from the idle answer.
  delegate_->AdvanceBy(1000);
  EXPECT_EQ(observer_.Count("stopped"), 1u);
  EXPECT_FALSE(manager->IsReady());
}

TEST_F(ProxyManagerTest, UdpDisconnectSelectsAgainAndTellsTheVisitor) {
  delegate_->set_sock5_factory([](const std::string& host, uint16_t port) {
    return std::make_shared<xq::test::FakeSock5Client>(host, port, 4000);
  });
  auto manager = MakeUdp();
  manager->StartProxy(request_);
  Select();
  LoginUdp();
  // The connection breaks after a successful login. Unlike StopProxy, a disconnect keeps the
  // request, so the manager can select again on its own.
  connections_[0]->Fail(0);
  EXPECT_EQ(selector_->selections.size(), 2u);
  EXPECT_EQ(observer_.Count("interrupted"), 1u);
  EXPECT_EQ(manager->SelectedServer(), nullptr);
}

// The relay's address is fixed by its relay client, so no selection or login takes place and the
// ready report arrives before StartProxy returns. Callers must be prepared for that. The server is
// shown only between start and stop, although the address is known all along.
TEST_F(ProxyManagerTest, RelayIsReadyInsideStartProxy) {
  auto socks = std::make_shared<xq::test::FakeSock5Client>("10.7.7.7", 1080);
  ProxyManagerUdpRelay manager(&observer_, socks);
  EXPECT_EQ(manager.SelectedServer(), nullptr);
  manager.StartProxy(request_);
  EXPECT_EQ(observer_.events, std::vector<std::string>{"udp ready"});
  EXPECT_TRUE(manager.IsReady());
  EXPECT_EQ(commons::ip::to_string(*manager.SelectedServer()), "10.7.7.7:1080");
  manager.StopProxy();
  EXPECT_FALSE(manager.IsReady());
  EXPECT_EQ(manager.SelectedServer(), nullptr);
}

}  // namespace
}  // namespace quaro::transport::test
