// The proxy controller: on a virtual clock over a recording transport helper (configurations,
// starting, readiness, stops, interruptions, network changes, what it writes into transport
// configurations), and through the real transport helper against loopback proxies (cloud TCP
// proxy plain and over TLS, HTTP CONNECT proxy, cloud UDP proxy) relaying to loopback echo peers,
// some of them answering as hostile proxies do.
#include "transport/transport/proxy_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeAccessPointClient.h"
#include "tests/support/FakeSock5Client.h"
#include "tests/support/FakeTransportHelper.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/LoopbackHttpConnectProxy.h"
#include "tests/support/LoopbackTcpCloudProxy.h"
#include "tests/support/LoopbackUdpCloudProxy.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/TcpEchoServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TransportEventRecorder.h"
#include "tests/support/UdpEdgePeer.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "tests/transport/proxy/proxy_test_support.h"
#include "transport/proxy/proxy_selector_observer.h"
#include "transport/proxy/tcp_proxy_protocol.h"
#include "transport/transport/network_transport_helper.h"
#include "transport/utils/crypto/root_certificates.h"

namespace quaro::transport::test {

// Checks how a proxy configuration becomes a running proxy and how transports are then routed. A
// configuration gives the controller a manager, the creation of a transport starts it, and an
// accepted login makes the proxy ready, after which its client is written into transport
// configurations. The first fixture plays the proxy by hand through in-memory connections and
// virtual time. The second runs the real helper on a libevent loop against loopback servers, so
// helper and transport calls go through Run or Call, while the test thread does the waiting.
// Configuration must come before the first transport.
class ProxyControllerPeer {
 public:
  static IProxyManager* Manager(ProxyController& controller) { return controller.manager_.get(); }
  static bool Started(const ProxyController& controller) { return controller.started_; }
};

namespace {

using xq::test::MemoryTransportRecord;

// Keeps the helper's signals in order of arrival. It has to be destroyed before the helper whose
// signals it is connected to, which the fixture gets by declaring it after the helper.
class SignalRecorder : public has_slots<thread::st> {
 public:
  explicit SignalRecorder(INetworkTransportHelper& helper) {
    helper.SignalProxyChanged.connect(this, &SignalRecorder::OnProxyChanged);
    helper.SignalConnectionChanged.connect(this, &SignalRecorder::OnConnectionChanged);
  }
  void OnProxyChanged(int previous, int type, const std::string& server, const std::string& wan) {
    proxy_changes.push_back(std::to_string(previous) + "->" + std::to_string(type) + " " + server + " " + wan);
  }
  // In these tests reason 11 goes with a proxy becoming ready and reason 2 with a running proxy
  // being interrupted.
  void OnConnectionChanged(int reason) { connection_changes.push_back(reason); }
  std::vector<std::string> proxy_changes;
  std::vector<int> connection_changes;
};

// Serves for more than cloud TCP proxies: the tests also pass type 3 for the cloud UDP proxy, 13
// and 16 for proxies looked up by domain, and 17 for an HTTP proxy. These configuration types are
// not the numbers GetProxyType returns.
ProxyConfiguration CloudTcp(int type = 12, const std::string& server = "10.9.0.1", uint16_t port = 443) {
  ProxyConfiguration config;
  config.type = type;
  config.servers = {server};
  config.port = port;
  return config;
}

class ProxyControllerTest : public ::testing::Test {
 protected:
  ProxyControllerTest() {
    // Each TCP transport the controller asks for adds a record, so the size of connections_ counts
    // connection attempts. The test shares the record with the transport and can still read its
    // destroyed flag once the transport is gone.
    helper_.tcp_hook = [this](INetworkTransportObserver* observer, bool, CryptoConfig) -> INetworkTransport* {
      connections_.push_back(std::make_shared<MemoryTransportRecord>());
      return new xq::test::MemoryTransport(connections_.back(), observer, kTransportTcp);
    };
    // Created after the hook is installed, so that no connection can be requested without it.
    controller_ = std::make_unique<ProxyController>(&helper_);
  }

  // Each call makes a new client, but all of them report into the one shared record.
  ProxyController::ApClientPtr Client() {
    return ProxyController::ApClientPtr(new xq::test::FakeAccessPointClient(ap_record_));
  }
  // Starts the proxy and brings the cloud TCP proxy of the last selection up.
  void StartAndJoin() {
    controller_->OnTransportCreating();
    ASSERT_FALSE(connections_.empty());
    // The connection has to be up before the answer is delivered, because the login request goes
    // out on connecting and the join answer replies to it.
    connections_.back()->Connected(true);
    proxy::protocol::PJoinRes join;
    // An address in the join answer does not become the controller's public address; a test below
    // checks that getRealWanIp does not return this one.
    join.detail[1] = "203.0.113.9";
    connections_.back()->Deliver(PackedBytes(join));
  }
  // Starts from a default configuration, so whatever differs from the defaults was written by the
  // controller. Client type 0 stands for UDP and 1 for TCP.
  NetworkTransportConfiguration Configured(int client_type) {
    NetworkTransportConfiguration config;
    config.client_type = client_type;
    controller_->ConfigureProxy(&config);
    return config;
  }

  // The order of the members matters: the controller comes last and is destroyed first, while the
  // helper, the platform and the records it uses still exist.
  std::shared_ptr<xq::test::VirtualTransportDelegate> delegate_ = std::make_shared<xq::test::VirtualTransportDelegate>();
  xq::test::FakeTransportHelper helper_{delegate_};
  SignalRecorder signals_{helper_};
  std::shared_ptr<xq::test::FakeAccessPointClient::Record> ap_record_ =
      std::make_shared<xq::test::FakeAccessPointClient::Record>();
  std::vector<std::shared_ptr<MemoryTransportRecord>> connections_;
  std::unique_ptr<ProxyController> controller_;
};

// The helper and the platform hold the controller only as a registered observer, so its destructor
// has to remove both entries; otherwise the next transport or network event would call into a
// destroyed object.
TEST_F(ProxyControllerTest, RegistersWithTheHelperAndThePlatformForItsLife) {
  EXPECT_EQ(helper_.creating_observer, controller_.get());
  EXPECT_EQ(delegate_->events().handler_count(), 1u);
  controller_.reset();
  EXPECT_EQ(helper_.creating_observer, nullptr);
  EXPECT_EQ(delegate_->events().handler_count(), 0u);
}

TEST_F(ProxyControllerTest, CloudTcpProxyStartsOnTransportCreationAndIsAnnouncedWhenReady) {
  ProxyConfiguration config = CloudTcp();
  // The requirement is written even before the proxy has started. With no client beside it, the
  // factory refuses the transport, so nothing goes out directly in the meantime.
  config.requireProxy = true;
  controller_->SetProxyConfiguration(config, Client());
  NetworkTransportConfiguration before = Configured(0);
  EXPECT_TRUE(before.proxy_required);
  EXPECT_EQ(before.tcp_proxy, nullptr);
  EXPECT_EQ(before.proxy_type, 4) << "not started: nothing more is written";

  StartAndJoin();
  const auto join = ReadAs<proxy::protocol::PJoinReq>(connections_[0]->sent.at(0));
  EXPECT_EQ(join.sid, "test-uuid");
  EXPECT_EQ(join.detail.at(1), "test-app");
  // Two numberings meet here: configuration type 12 is reported as proxy type 3 by the controller
  // and its signals, while transport configurations receive the 12.
  EXPECT_EQ(controller_->GetProxyType(), 3);
  EXPECT_TRUE(controller_->IsTcpProxy());
  // The public address is the one the proxy-server selection reported (none for configured servers).
  EXPECT_EQ(controller_->getRealWanIp(), "");
  EXPECT_EQ(signals_.proxy_changes.back(), "0->3 10.9.0.1:443 ");
  EXPECT_EQ(signals_.connection_changes.back(), 11);
  EXPECT_TRUE(delegate_->log()->Contains("[pc] proxy changed from 0 -> 3, server: 10.******.1:443"));
  EXPECT_EQ(helper_.udp_proxy, nullptr);

  // One client connection carries both kinds of traffic, so the UDP and the TCP configuration
  // receive the same pointer, and neither is marked direct.
  const NetworkTransportConfiguration udp = Configured(0);
  EXPECT_NE(udp.tcp_proxy, nullptr);
  EXPECT_EQ(udp.proxy_type, 12);
  EXPECT_FALSE(udp.direct);
  const NetworkTransportConfiguration tcp = Configured(1);
  EXPECT_EQ(tcp.tcp_proxy, udp.tcp_proxy);
  EXPECT_FALSE(tcp.direct);
}

TEST_F(ProxyControllerTest, EqualConfigurationKeepsTheRunningProxy) {
  controller_->SetProxyConfiguration(CloudTcp(), Client());
  StartAndJoin();
  IProxyManager* manager = ProxyControllerPeer::Manager(*controller_);
  ProxyConfiguration same = CloudTcp();
  // The access point settings do not count when configurations are compared. If they did, this
  // difference would replace the manager and drop a proxy that is in use.
  same.apConfig.tlsTcpProxyAp.domainList = {"differs.example"};
  // Taken before the call, so that the check below sees only the client handed in with the
  // repeated configuration.
  const size_t cleaned = delegate_->cleaned_up().size();
  controller_->SetProxyConfiguration(same, Client());
  EXPECT_EQ(ProxyControllerPeer::Manager(*controller_), manager);
  EXPECT_TRUE(ProxyControllerPeer::Started(*controller_));
  EXPECT_EQ(controller_->GetProxyType(), 3);
  EXPECT_EQ(delegate_->cleaned_up().size(), cleaned + 1) << "the new client goes back to the platform";
}

// SetProxyConfiguration replaces whatever is there, while SetProxy acts only where no proxy or the
// automatic type 16 is configured. The steps go from type 13, which stays, to no proxy, then to
// 16, and from there to 15.
TEST_F(ProxyControllerTest, FallbackReplacesOnlyTheDirectOrAutomaticConfiguration) {
  controller_->SetProxyConfiguration(CloudTcp(13, "ap.example"), Client());
  IProxyManager* chosen = ProxyControllerPeer::Manager(*controller_);
  ProxyConfiguration automatic = CloudTcp(16, "ap.example");
  controller_->SetProxy(automatic, Client());
  EXPECT_EQ(ProxyControllerPeer::Manager(*controller_), chosen) << "a proxy the user chose stays";

  controller_->SetProxyConfiguration(ProxyConfiguration{}, Client());
  // A default configuration means direct connections and leaves the controller without a manager,
  // so code that uses the manager has to allow for null.
  EXPECT_EQ(ProxyControllerPeer::Manager(*controller_), nullptr);
  controller_->SetProxy(automatic, Client());
  ASSERT_NE(ProxyControllerPeer::Manager(*controller_), nullptr);
  // The manager's own type tells the steps apart: 5 for configuration type 16, and 4 for type 15
  // after the replacement.
  EXPECT_EQ(ProxyControllerPeer::Manager(*controller_)->TransportType(), 5);
  controller_->SetProxy(CloudTcp(15), Client());
  EXPECT_EQ(ProxyControllerPeer::Manager(*controller_)->TransportType(), 4) << "type 16 may be replaced";
}

TEST_F(ProxyControllerTest, ReadinessWithoutServerChangesNoTypeButStoresTheClient) {
  controller_->SetProxyConfiguration(CloudTcp(13, "ap.example"), Client());
  IProxyManager* manager = ProxyControllerPeer::Manager(*controller_);
  ASSERT_EQ(manager->TransportType(), 4);
  // Counts are taken after the configuration is set, because only what the readiness event adds
  // matters here.
  const size_t proxy_changes = signals_.proxy_changes.size();
  const size_t lines = delegate_->log()->lines().size();
  auto client = std::make_shared<ProxyClientTcp>(nullptr, &helper_);
  // The event is raised by hand with the controller's own manager, which has selected no server
  // yet. The manager pointer is what makes the controller accept it.
  controller_->OnTcpProxyReady(manager, client);
  // The type can be 0 while a TCP proxy client is stored, so neither GetProxyType nor IsTcpProxy
  // can be derived from the other.
  EXPECT_EQ(controller_->GetProxyType(), 0);
  EXPECT_EQ(signals_.proxy_changes.size(), proxy_changes);
  EXPECT_EQ(delegate_->log()->lines().size(), lines);
  EXPECT_TRUE(controller_->IsTcpProxy());
  EXPECT_EQ(signals_.connection_changes.back(), 11);
  // Events of a manager that is not the controller's are ignored.
  controller_->OnTcpProxyReady(nullptr, nullptr);
  EXPECT_TRUE(controller_->IsTcpProxy());
}

TEST_F(ProxyControllerTest, AutomaticProxyThatNeverBecameReadyIsNotReset) {
  controller_->SetProxyConfiguration(CloudTcp(16, "ap.example"), Client());
  controller_->OnTransportCreating();
  const size_t changes = signals_.connection_changes.size();
  // Stopping clears the started flag, but the reset and its signal depend on a type other than 0,
  // and this proxy never got that far.
  controller_->OnProxyStopped();
  EXPECT_FALSE(ProxyControllerPeer::Started(*controller_));
  EXPECT_EQ(signals_.connection_changes.size(), changes) << "no reset while the type is still 0";
}

// A network change keeps the automatic proxy's client until another server is selected; when it
// joins meanwhile it is held without a server (type still 0). A new configuration replaces the
// manager without a reset signal, and that client goes with it.
TEST_F(ProxyControllerTest, AutomaticClientReadyWithoutServerGoesWithItsManager) {
  controller_->SetProxyConfiguration(CloudTcp(16, "ap.example"), Client());
  controller_->OnTransportCreating();
  // The manager also receives the result of the server selection. The cast lets the test deliver
  // that result itself, without any access point lookup.
  auto* selection = dynamic_cast<IProxySelectorObserver*>(ProxyControllerPeer::Manager(*controller_));
  ASSERT_NE(selection, nullptr);
  selection->OnProxyServerSelected(&kServer, "", "ticket", 7);
  ASSERT_EQ(connections_.size(), 1u);
  connections_[0]->Connected(true);
  // The order is the point: the connection is up but the login is unanswered when the network
  // changes. The selected server is forgotten while the client stays, so the answer that follows
  // makes a client ready that has no server.
  delegate_->events().RaiseNetworkChanged(true, 1, 1);
  connections_[0]->Deliver(PackedBytes(proxy::protocol::PJoinRes{}));
  ASSERT_TRUE(controller_->IsTcpProxy());
  ASSERT_EQ(controller_->GetProxyType(), 0);

  const size_t changes = signals_.connection_changes.size();
  // Type 16 may be replaced by SetProxy, and the other domain makes the configuration a different
  // one, so a new manager takes over instead of the old one being kept.
  controller_->SetProxy(CloudTcp(16, "other.example"), Client());
  EXPECT_EQ(signals_.connection_changes.size(), changes) << "still no reset while the type is 0";
  EXPECT_FALSE(controller_->IsTcpProxy());
  EXPECT_TRUE(connections_[0]->destroyed);
  controller_->OnTransportCreating();
  EXPECT_EQ(Configured(1).tcp_proxy, nullptr) << "nothing routed through the old manager's proxy";
  // Were the client still there, its connection's end would reach the destroyed manager.
  if (!connections_[0]->destroyed) connections_[0]->Fail(1);
}

TEST_F(ProxyControllerTest, IdleStopResetsTheProxyAndTheNextTransportStartsItAgain) {
  controller_->SetProxyConfiguration(CloudTcp(), Client());
  StartAndJoin();
  // Unlike the automatic proxy that never became ready, this one has type 3, so the stop performs
  // a full reset: it is announced, the client is dropped and its connection destroyed.
  controller_->OnProxyStopped();
  EXPECT_EQ(controller_->GetProxyType(), 0);
  EXPECT_FALSE(controller_->IsTcpProxy());
  EXPECT_EQ(signals_.proxy_changes.back(), "3->0  ");
  EXPECT_TRUE(connections_[0]->destroyed);
  controller_->OnTransportCreating();
  // The configuration and its manager survive the stop, so the next transport opens a second
  // connection without a new SetProxyConfiguration call.
  EXPECT_EQ(connections_.size(), 2u);
}

TEST_F(ProxyControllerTest, HttpProxyTypesRouteTcpThroughTheHttpProxy) {
  ProxyConfiguration config = CloudTcp(17, "ap.example");
  config.normalProxy = {"10.1.1.1", 3128, "user", "pass"};
  controller_->SetProxyConfiguration(config, Client());
  controller_->OnTransportCreating();
  // For TCP, direct means around the cloud client, not around the HTTP proxy: the proxy's address
  // still travels in normal_proxy. UDP receives the same address but is not marked direct, as a
  // CONNECT tunnel carries only TCP streams.
  const NetworkTransportConfiguration tcp = Configured(1);
  EXPECT_TRUE(tcp.direct) << "bypass even without a TCP proxy client";
  EXPECT_EQ(tcp.tcp_proxy, nullptr);
  EXPECT_EQ(tcp.proxy_type, 17);
  EXPECT_EQ(tcp.normal_proxy, config.normalProxy);
  const NetworkTransportConfiguration udp = Configured(0);
  EXPECT_FALSE(udp.direct);
  EXPECT_EQ(udp.normal_proxy, config.normalProxy);
}

TEST_F(ProxyControllerTest, InterruptionAndNetworkChangeReachTheHelperAndTheManager) {
  controller_->SetProxyConfiguration(CloudTcp(), Client());
  StartAndJoin();
  // The configured server needs no lookup, so the manager selects it again within this call and a
  // second connection exists as soon as the call returns.
  delegate_->events().RaiseNetworkChanged(true, 1, 1);
  EXPECT_EQ(controller_->getRealWanIp(), "");
  EXPECT_EQ(signals_.connection_changes.back(), 2) << "the restart interrupts the proxy";
  EXPECT_EQ(connections_.size(), 2u) << "the specific proxy server was selected again";
}

// The platform handler stays registered while no proxy is configured, so a network event can
// arrive with no manager to pass it to.
TEST_F(ProxyControllerTest, NetworkChangeWithoutManagerDoesNothing) {
  controller_->SetProxyConfiguration(ProxyConfiguration{}, Client());
  const size_t changes = signals_.connection_changes.size();
  delegate_->events().RaiseNetworkChanged(true, 1, 1);
  EXPECT_EQ(signals_.connection_changes.size(), changes);
}

TEST_F(ProxyControllerTest, CleanContextDropsEverything) {
  controller_->SetProxyConfiguration(CloudTcp(), Client());
  StartAndJoin();
  // Goes further than an idle stop: the manager goes too, so later transports find nothing to
  // start. The change back to type 0 is still announced.
  controller_->CleanCtx();
  EXPECT_EQ(ProxyControllerPeer::Manager(*controller_), nullptr);
  EXPECT_EQ(controller_->GetProxyType(), 0);
  EXPECT_EQ(signals_.proxy_changes.back(), "3->0  ");
  const NetworkTransportConfiguration config = Configured(1);
  EXPECT_FALSE(config.proxy_required);
  EXPECT_EQ(config.tcp_proxy, nullptr);
}

// The parameter is the auto-stop interval in milliseconds, with 0 switching the automatic stop
// off.
class ProxyControllerIdleTest : public ProxyControllerTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ProxyControllerIdleTest, AutoStopIntervalReachesTheManager) {
  const uint32_t interval = GetParam();
  // The default is deliberately not set, so that case covers the controller's built-in value. The
  // other value is set before a manager exists and has to be handed on when one is made.
  if (interval != ProxyController::kDefaultAutoStopIntervalMs) controller_->SetAutoStopInterval(interval);
  controller_->SetProxyConfiguration(CloudTcp(), Client());
  StartAndJoin();
  // 12 s of an idle proxy that answers every ping.
  for (int step = 0; step < 120; ++step) {
    // Advances in steps of 100 ms, 120 times, so a ping is answered soon after it is sent. A
    // single jump of 12 s could end the proxy for missing pongs, which would look like an idle
    // stop.
    delegate_->AdvanceBy(100);
    const std::string& last = connections_[0]->sent.back();
    if (UriOf(last) == proxy::protocol::PPing::kUri) {
      proxy::protocol::PPong pong;
      // The pong carries the timestamp of the ping it answers.
      pong.ts = ReadAs<proxy::protocol::PPing>(last).ts;
      connections_[0]->Deliver(PackedBytes(pong));
    }
  }
  const bool stopped = controller_->GetProxyType() == 0;
  // With the default interval the proxy must have stopped within the 12 s; with 0 it must still be
  // up.
  EXPECT_EQ(stopped, interval != 0);
}

INSTANTIATE_TEST_SUITE_P(Intervals, ProxyControllerIdleTest,
                         ::testing::Values(ProxyController::kDefaultAutoStopIntervalMs, 0u));

// ---- Through the transport helper against loopback proxies -------------------------------------

class ProxyLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate_->Run([this] { helper_ = std::make_unique<NetworkTransportHelper>(delegate_); });
  }
  // Transports go before the helper, since those carried by a proxy depend on the client that the
  // helper's controller holds. One Run keeps the order and puts it all on the loop.
  void TearDown() override {
    delegate_->Run([this] {
      for (INetworkTransport* transport : transports_) transport->Destroy();
      helper_.reset();
    });
    // The root is a process-wide setting that some tests replace with their own CA, so it must not
    // carry over into the next test.
    utils::crypto::internal::SetOnPremisesRootCA("");
  }

  void Configure(const ProxyConfiguration& config) {
    delegate_->Run([&] { helper_->SetProxyConfiguration(config); });
  }
  // Makes a UDP transport (which starts the proxy) and waits until the proxy reports |type|.
  bool StartAndWaitFor(int type) {
    delegate_->Run([&] {
      INetworkTransport* starter = helper_->CreateUdpTransport(&starter_, false, nullptr, true);
      // Only the act of creating a transport matters, so it is destroyed without connecting. No
      // transport may come back at all, hence the null check.
      if (starter != nullptr) starter->Destroy();
    });
    // The condition is evaluated on the loop, where the helper lives, while the test thread waits.
    return xq::test::TransportEventRecorder::WaitOnLoop(*delegate_, [&] { return helper_->GetProxyType() == type; });
  }
  // An observer that outlives the transports: they are destroyed in TearDown, after the peers of
  // the test body have gone and may have reported that to them.
  xq::test::TransportEventRecorder& NewObserver() {
    // Observers are held through pointers, so the returned reference, and the address a transport
    // keeps, stay valid when the vector grows.
    return *observers_.emplace_back(std::make_unique<xq::test::TransportEventRecorder>());
  }
  // Returns a transport that TearDown destroys. A test that destroys one itself has to take it out
  // of transports_ first or it would be destroyed twice. A refused request gives null and is not
  // recorded.
  INetworkTransport* Make(bool tcp, xq::test::TransportEventRecorder* observer) {
    return delegate_->Call([&] {
      INetworkTransport* transport = tcp ? helper_->CreateTcpTransport(observer, false, CryptoConfig{})
                                         : helper_->CreateUdpTransport(observer, false, nullptr, true);
      if (transport != nullptr) transports_.push_back(transport);
      return transport;
    });
  }
  // Connects |transport| to |remote|, sends |bytes| and waits for them to come back.
  void EchoThrough(INetworkTransport* transport, xq::test::TransportEventRecorder& observer,
                   const commons::ip::sockaddr_t& remote, const std::string& bytes) {
    // A failed ASSERT leaves only this helper, not the calling test, which then continues with its
    // own checks.
    ASSERT_NE(transport, nullptr);
    // True means only that the attempt has begun; the recorded connect event tells whether it
    // succeeded.
    ASSERT_TRUE(delegate_->Call([&] { return transport->Connect(remote, commons::ip::sockaddr_t{}); }));
    ASSERT_TRUE(observer.WaitForConnect());
    ASSERT_EQ(observer.connects, std::vector<bool>{true});
    EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer(bytes.data(), bytes.size()); }), 0);
    // Waits for a number of bytes rather than one event, as a stream may return them in several
    // pieces.
    ASSERT_TRUE(observer.WaitForReceived(bytes.size()));
    EXPECT_EQ(observer.received, bytes);
  }

  std::shared_ptr<xq::test::LibeventTransportDelegate> delegate_ =
      std::make_shared<xq::test::LibeventTransportDelegate>();
  std::unique_ptr<NetworkTransportHelper> helper_;
  xq::test::TransportEventRecorder starter_;
  // Declared after the platform, which therefore outlives the recorders; the transports reporting
  // to them are already gone after TearDown.
  std::vector<std::unique_ptr<xq::test::TransportEventRecorder>> observers_;
  std::vector<INetworkTransport*> transports_;
  xq::test::TcpEchoServer echo_;
};

TEST_F(ProxyLoopbackTest, TcpAndUdpTransportsTravelThroughTheCloudTcpProxy) {
  xq::test::LoopbackTcpCloudProxy proxy;
  ASSERT_TRUE(proxy.ok());
  xq::test::UdpEdgePeer udp_echo(40123, true);
  ASSERT_TRUE(udp_echo.ok());
  Configure(CloudTcp(12, "127.0.0.1", proxy.port()));
  ASSERT_TRUE(StartAndWaitFor(3));

  xq::test::TransportEventRecorder& tcp_observer = NewObserver();
  INetworkTransport* tcp = Make(true, &tcp_observer);
  EchoThrough(tcp, tcp_observer, commons::ip::to_address("127.0.0.1", echo_.port()), "stream through the proxy");
  // The type proves the route. The echo server is reachable on loopback anyway, so the returned
  // bytes alone would not rule out a direct connection.
  EXPECT_EQ(delegate_->Call([&] { return tcp->Type(); }), kTransportTcpTcpProxy);

  xq::test::TransportEventRecorder& udp_observer = NewObserver();
  INetworkTransport* udp = Make(false, &udp_observer);
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(delegate_->Call([&] { return udp->Type(); }), kTransportUdpTcpProxy);
  EchoThrough(udp, udp_observer, commons::ip::to_address(udp_echo.ip(), 40123), "datagram");

  const auto record = proxy.record();
  // Both transports share one login, and each asks for a channel of its own: one join and two
  // allocations.
  ASSERT_EQ(record.joins.size(), 1u);
  EXPECT_EQ(record.joins[0].detail.at(1), "test-app");
  EXPECT_EQ(record.allocations.size(), 2u);
}

TEST_F(ProxyLoopbackTest, CloudTcpProxyOverTlsChecksTheProxyCertificate) {
  xq::test::TestCa ca;
  // Must be in place before the proxy starts, because the certificate is checked while the
  // connection to the proxy is being set up.
  ASSERT_TRUE(utils::crypto::internal::SetOnPremisesRootCA(ca.certificate().cert_pem));
  const xq::test::TestCertificate certificate = ca.Localhost();
  xq::test::LoopbackTcpCloudProxy proxy({true, certificate.cert_pem, certificate.key_pem});
  ASSERT_TRUE(proxy.ok());
  Configure(CloudTcp(15, "127.0.0.1", proxy.port()));
  ASSERT_TRUE(StartAndWaitFor(4));
  xq::test::TransportEventRecorder& observer = NewObserver();
  EchoThrough(Make(true, &observer), observer, commons::ip::to_address("127.0.0.1", echo_.port()), "tls to the proxy");
}

// How a TLS cloud proxy fails to prove it is the server dialled (127.0.0.1).
enum class BadProxyCertificate { kSelfSigned, kWrongName, kUnknownRoot };

// Each parameter is one kind of bad certificate, run against the same loopback fixture.
class ProxyLoopbackRefusalTest : public ProxyLoopbackTest,
                                 public ::testing::WithParamInterface<BadProxyCertificate> {};

TEST_P(ProxyLoopbackRefusalTest, CloudTcpProxyOverTlsIsRefusedWithoutAValidCertificateForItsAddress) {
  xq::test::TestCa ca;
  ASSERT_TRUE(utils::crypto::internal::SetOnPremisesRootCA(ca.certificate().cert_pem));
  // This CA is never installed as a root. Its certificate names the right address, so only the
  // unknown issuer can make it fail.
  xq::test::TestCa stranger("Unknown Root");
  xq::test::CertificateSpec self_signed;
  self_signed.common_name = "localhost";
  self_signed.dns_names = {"localhost"};
  // The self-signed certificate names the dialled address too, so a refusal comes from the missing
  // trusted issuer and not from the name. In the wrong-name case it is the other way round.
  self_signed.ip_addresses = {"127.0.0.1"};
  const xq::test::TestCertificate certificate = GetParam() == BadProxyCertificate::kSelfSigned
                                                    ? xq::test::SelfSigned(self_signed)
                                                : GetParam() == BadProxyCertificate::kWrongName ? ca.WrongName()
                                                                                                : stranger.Localhost();
  xq::test::LoopbackTcpCloudProxy proxy({true, certificate.cert_pem, certificate.key_pem});
  ASSERT_TRUE(proxy.ok());
  Configure(CloudTcp(15, "127.0.0.1", proxy.port()));
  // Starts the proxy without StartAndWaitFor, since type 4 is never expected here; the log line
  // below marks the end of the attempt instead.
  delegate_->Run([&] {
    INetworkTransport* starter = helper_->CreateUdpTransport(&starter_, false, nullptr, true);
    if (starter != nullptr) starter->Destroy();
  });
  ASSERT_TRUE(delegate_->log()->WaitForLine("tcptls handshake failure with "));
  // The login must not be sent before the handshake has passed, so the proxy may not have seen a
  // single join.
  EXPECT_TRUE(proxy.record().joins.empty());
  EXPECT_NE(delegate_->Call([&] { return helper_->GetProxyType(); }), 4);
}

INSTANTIATE_TEST_SUITE_P(Certificates, ProxyLoopbackRefusalTest,
                         ::testing::Values(BadProxyCertificate::kSelfSigned, BadProxyCertificate::kWrongName,
                                           BadProxyCertificate::kUnknownRoot),
                         [](const ::testing::TestParamInfo<BadProxyCertificate>& info) {
                           // Returns inside the cases without a default, so a compiler that warns
                           // about unhandled enumerators can point out a new one. The return below
                           // covers values outside the enum.
                           switch (info.param) {
                             case BadProxyCertificate::kSelfSigned:
                               return std::string("SelfSigned");
                             case BadProxyCertificate::kWrongName:
                               return std::string("WrongName");
                             case BadProxyCertificate::kUnknownRoot:
                               return std::string("UnknownRoot");
                           }
                           return std::string();
                         });

TEST_F(ProxyLoopbackTest, LostProxyConnectionIsReportedToTheCarriedTransports) {
  xq::test::LoopbackTcpCloudProxy proxy;
  Configure(CloudTcp(12, "127.0.0.1", proxy.port()));
  ASSERT_TRUE(StartAndWaitFor(3));
  xq::test::TransportEventRecorder& observer = NewObserver();
  EchoThrough(Make(true, &observer), observer, commons::ip::to_address("127.0.0.1", echo_.port()), "before");
  // Closes the connection on the proxy's side, so the carried transport has to hear of the loss
  // through its own observer rather than fall silent.
  proxy.DropClients();
  ASSERT_TRUE(observer.WaitFor([&] { return !observer.errors.empty(); }));
  // The manager selects the same proxy again and the new session logs in.
  ASSERT_TRUE(proxy.WaitFor([](const xq::test::LoopbackTcpCloudProxy::Record& r) { return r.joins.size() == 2; }));
}

TEST_F(ProxyLoopbackTest, TransportsMadeAfterTheProxyIsLostFailAtOnceWhileNoNewProxyIsUp) {
  xq::test::LoopbackTcpCloudProxy proxy;
  Configure(CloudTcp(12, "127.0.0.1", proxy.port()));
  ASSERT_TRUE(StartAndWaitFor(3));
  xq::test::TransportEventRecorder& carried = NewObserver();
  EchoThrough(Make(true, &carried), carried, commons::ip::to_address("127.0.0.1", echo_.port()), "before");
  // The proxy is lost and the one selected again refuses the login: no proxy comes up again.
  proxy.set_join_code(1);
  // The refusal code has to be set before the drop: the manager selects the proxy again at once,
  // and its new login could otherwise still be accepted.
  proxy.DropClients();
  ASSERT_TRUE(carried.WaitFor([&] { return !carried.errors.empty(); }));
  // Each refused login selects the proxy again at once: the joins keep coming.
  ASSERT_TRUE(proxy.WaitFor([](const xq::test::LoopbackTcpCloudProxy::Record& r) { return r.joins.size() >= 2; }));
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    xq::test::TransportEventRecorder& observer = NewObserver();
    INetworkTransport* transport = Make(tcp, &observer);
    ASSERT_NE(transport, nullptr);
    // Connect has to fail by itself, without waiting for an event. The echo server is reachable
    // directly, so true could mean that the transport had gone around the configured proxy.
    EXPECT_FALSE(delegate_->Call([&] {
      return transport->Connect(commons::ip::to_address("127.0.0.1", echo_.port()), commons::ip::sockaddr_t{});
    }));
  }
  // The one allocation belongs to the transport connected before the loss; the two refused
  // transports never reached the proxy.
  EXPECT_EQ(proxy.record().allocations.size(), 1u);
}

// A transport the lost proxy client refused may outlive that client (its owner keeps it until
// its own time-out): once the controller has let the client go, the transport neither connects
// nor touches the client again, and is destroyed cleanly.
TEST_F(ProxyLoopbackTest, TransportRefusedByALostProxyOutlivesItsClient) {
  xq::test::LoopbackTcpCloudProxy proxy;
  Configure(CloudTcp(12, "127.0.0.1", proxy.port()));
  ASSERT_TRUE(StartAndWaitFor(3));
  xq::test::TransportEventRecorder& carried = NewObserver();
  EchoThrough(Make(true, &carried), carried, commons::ip::to_address("127.0.0.1", echo_.port()), "before");
  proxy.set_join_code(1);
  proxy.DropClients();
  ASSERT_TRUE(carried.WaitFor([&] { return !carried.errors.empty(); }));
  // Each refused login selects the proxy again at once: the joins keep coming.
  ASSERT_TRUE(proxy.WaitFor([](const xq::test::LoopbackTcpCloudProxy::Record& r) { return r.joins.size() >= 2; }));
  const commons::ip::sockaddr_t remote = commons::ip::to_address("127.0.0.1", echo_.port());
  std::vector<INetworkTransport*> refused;
  for (const bool tcp : {true, false}) {
    // Each transport has its own observer, held by the fixture, so it remains valid through the
    // late Connect and Destroy below.
    INetworkTransport* transport = Make(tcp, &NewObserver());
    ASSERT_NE(transport, nullptr);
    EXPECT_FALSE(delegate_->Call([&] { return transport->Connect(remote, commons::ip::sockaddr_t{}); }));
    refused.push_back(transport);
  }
  // The controller drops the proxy, and with it the last hold on the lost client.
  delegate_->Run([&] { helper_->CleanTransportEnv(); });
  // Runs as a separate step after the clean-up, so by now the transports have outlived the
  // controller's hold on the client. Connecting again must find that out without following an old
  // pointer.
  delegate_->Run([&] {
    for (INetworkTransport* transport : refused) {
      EXPECT_FALSE(transport->Connect(remote, commons::ip::sockaddr_t{}));
      transport->Destroy();
      // Make stored the pointer, so the search finds it. Taking it out keeps TearDown from
      // destroying the transport a second time.
      transports_.erase(std::find(transports_.begin(), transports_.end(), transport));
    }
  });
  EXPECT_EQ(proxy.record().allocations.size(), 1u);
}

// A hostile proxy that answers every allocation with one link id: the second channel would ride
// the first one's link (its data to the first, a close of either ending both). It is refused,
// and the first channel keeps its link.
TEST_F(ProxyLoopbackTest, ALinkIdTheProxyGaveAnotherOpenChannelIsRefused) {
  xq::test::LoopbackTcpCloudProxy proxy;
  // Set before the proxy starts, so both allocations, the first channel's and the second's, are
  // answered with link 1.
  proxy.set_link_id(1);
  Configure(CloudTcp(12, "127.0.0.1", proxy.port()));
  ASSERT_TRUE(StartAndWaitFor(3));
  const commons::ip::sockaddr_t remote = commons::ip::to_address("127.0.0.1", echo_.port());
  xq::test::TransportEventRecorder& first_observer = NewObserver();
  INetworkTransport* first = Make(true, &first_observer);
  EchoThrough(first, first_observer, remote, "first");

  xq::test::TransportEventRecorder& second_observer = NewObserver();
  INetworkTransport* second = Make(true, &second_observer);
  ASSERT_NE(second, nullptr);
  // The attempt starts normally, because the clash is known only when the allocation answer
  // arrives; the refusal then comes as a failed connect event.
  ASSERT_TRUE(delegate_->Call([&] { return second->Connect(remote, commons::ip::sockaddr_t{}); }));
  ASSERT_TRUE(second_observer.WaitForConnect());
  // The loop thread may still be writing to the recorder, so its contents are read under its lock.
  EXPECT_EQ(second_observer.Locked([&] { return second_observer.connects; }), std::vector<bool>{false});

  EXPECT_EQ(delegate_->Call([&] { return first->SendBuffer("again", 5); }), 0);
  // Received bytes accumulate over the whole test: five from "first" and five from "again" make
  // the 10 waited for.
  ASSERT_TRUE(first_observer.WaitForReceived(10));
  EXPECT_EQ(first_observer.Locked([&] { return first_observer.received; }), "firstagain");
  // Refusing the second channel must not send a release, since link 1 is the first channel's and
  // releasing it would end that one.
  EXPECT_TRUE(proxy.record().releases.empty());
  EXPECT_TRUE(delegate_->log()->Contains("[tcp-proxy] link: 1 already carries another channel"));
}

// A proxy that answers one login twice: the second answer announces nothing again (to the
// manager it would be a new proxy, and the helper's users would reconnect).
TEST_F(ProxyLoopbackTest, ASecondJoinAnswerToOneLoginAnnouncesNothing) {
  xq::test::LoopbackTcpCloudProxy proxy;
  proxy.set_join_answers(2);
  Configure(CloudTcp(12, "127.0.0.1", proxy.port()));
  std::unique_ptr<SignalRecorder> signals;
  // Connected before the proxy starts, so the first announcement is counted as well, and on the
  // loop, where the signals are raised.
  delegate_->Run([&] { signals = std::make_unique<SignalRecorder>(*helper_); });
  ASSERT_TRUE(StartAndWaitFor(3));
  // The allocation answer follows both join answers on the connection: once the channel is up,
  // the second one was read.
  xq::test::TransportEventRecorder& observer = NewObserver();
  EchoThrough(Make(true, &observer), observer, commons::ip::to_address("127.0.0.1", echo_.port()), "after");
  // Counting and disconnecting happen on the loop, and the recorder goes here because TearDown
  // destroys the helper it is connected to.
  delegate_->Run([&] {
    EXPECT_EQ(std::count(signals->connection_changes.begin(), signals->connection_changes.end(), 11), 1);
    EXPECT_EQ(signals->proxy_changes.size(), 1u);
    signals.reset();
  });
  // One login with two answers: this rules out that the single announcement hides a second
  // session.
  EXPECT_EQ(proxy.record().joins.size(), 1u);
}

// A proxy that accepts a login and then refuses it: the refusal is not a repeated acceptance.
// The manager lets the session go and selects the proxy again, so a second login comes.
TEST_F(ProxyLoopbackTest, ALoginRefusedAfterItsAcceptanceEndsTheSession) {
  xq::test::LoopbackTcpCloudProxy proxy;
  proxy.set_join_answers(2);
  // The first answer still accepts the login; only the later one carries the refusal code.
  proxy.set_later_join_code(1);
  Configure(CloudTcp(12, "127.0.0.1", proxy.port()));
  // Does not wait for type 3, which may last only until the second answer is read and could be
  // missed. The second login is the lasting sign.
  delegate_->Run([&] {
    INetworkTransport* starter = helper_->CreateUdpTransport(&starter_, false, nullptr, true);
    if (starter != nullptr) starter->Destroy();
  });
  ASSERT_TRUE(proxy.WaitFor([](const xq::test::LoopbackTcpCloudProxy::Record& r) { return r.joins.size() >= 2; }));
}

TEST_F(ProxyLoopbackTest, HttpProxyConfigurationTunnelsTcpTransports) {
  xq::test::LoopbackHttpConnectProxy http_proxy;
  ASSERT_TRUE(http_proxy.ok());
  ProxyConfiguration config = CloudTcp(17, "ap.example");
  config.normalProxy = {"127.0.0.1", http_proxy.port(), "", ""};
  Configure(config);
  // Called to start the proxy; its result is not used, because this configuration reports no cloud
  // proxy type and 0 already holds before the start.
  StartAndWaitFor(0);
  xq::test::TransportEventRecorder& observer = NewObserver();
  INetworkTransport* tcp = Make(true, &observer);
  EchoThrough(tcp, observer, commons::ip::to_address("127.0.0.1", echo_.port()), "through the http proxy");
  ASSERT_EQ(http_proxy.requests().size(), 1u);
  // Comparing the whole text also shows that the tunnel is requested for the echo server's address
  // and port, and that no further headers are sent.
  EXPECT_EQ(http_proxy.requests()[0], "CONNECT 127.0.0.1:" + std::to_string(echo_.port()) + " HTTP/1.1\r\n\r\n");
}

TEST_F(ProxyLoopbackTest, CloudUdpProxyLogsInThroughThePlatformRelayClient) {
  xq::test::LoopbackUdpCloudProxy udp_proxy;
  ASSERT_TRUE(udp_proxy.ok());
  std::shared_ptr<xq::test::FakeSock5Client> socks;
  delegate_->set_sock5_factory([&](const std::string& host, uint16_t port) {
    socks = std::make_shared<xq::test::FakeSock5Client>(host, port, udp_proxy.port());
    return socks;
  });
  Configure(CloudTcp(3, "10.20.30.40", 7000));
  ASSERT_TRUE(StartAndWaitFor(1));
  const auto record = udp_proxy.record();
  ASSERT_EQ(record.logins.size(), 1u);
  EXPECT_EQ(record.logins[0].appId, "test-app");
  // The client is used on the loop, so its fields are read there too, not straight from the test
  // thread.
  EXPECT_EQ(delegate_->Call([&] { return socks->connection_id; }), 7u);
  EXPECT_EQ(delegate_->Call([&] { return socks->wan_ip; }), "198.51.100.20");
  // The address given to the relay client does not become the helper's public address, just as
  // with the TCP proxy's join answer.
  EXPECT_EQ(delegate_->Call([&] { return helper_->getRealWanIp(); }), "");
  ASSERT_TRUE(udp_proxy.WaitFor([](const xq::test::LoopbackUdpCloudProxy::Record& r) { return r.pings >= 1; }));
}

// A UDP proxy server that never answers the login but sends pongs all the while: pongs answer
// pings, which only a logged-in client sends, so they do not hold the login deadline off. The
// client gives up and the manager selects the server again: a new client logs in anew.
TEST_F(ProxyLoopbackTest, PongsBeforeALoginAnswerDoNotKeepTheUdpProxyLoggingIn) {
  xq::test::LoopbackUdpCloudProxy udp_proxy;
  ASSERT_TRUE(udp_proxy.ok());
  // One client sends three logins at most, so more than three at the proxy can only come from a
  // second client, made after the first gave up.
  udp_proxy.set_answer_logins(false);
  udp_proxy.set_unasked_pongs(true);
  // A new relay client is made on each call and none is kept, as the manager will ask for another
  // after the first login fails.
  delegate_->set_sock5_factory([&](const std::string& host, uint16_t port) {
    return std::make_shared<xq::test::FakeSock5Client>(host, port, udp_proxy.port());
  });
  Configure(CloudTcp(3, "10.20.30.40", 7000));
  delegate_->Run([&] {
    INetworkTransport* starter = helper_->CreateUdpTransport(&starter_, false, nullptr, true);
    if (starter != nullptr) starter->Destroy();
  });
  // Three logins 200 ms apart, then the deadline 2,000 ms after the last one.
  ASSERT_TRUE(udp_proxy.WaitFor([](const xq::test::LoopbackUdpCloudProxy::Record& r) { return r.logins.size() > 3; }));
  // Neither the pongs nor the repeated attempts count as a login, so the proxy must not be
  // reported as ready.
  EXPECT_NE(delegate_->Call([&] { return helper_->GetProxyType(); }), 1);
}

}  // namespace
}  // namespace quaro::transport::test
