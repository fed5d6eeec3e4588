// The automatic fallback: its options, when it applies the fallback configuration, when it
// returns to the direct one, and the UDP connection test it runs while on the cloud TCP proxy.
#include "transport/transport/auto_fallback_manager.h"

#include <gtest/gtest.h>

#include "tests/support/FakeAccessPointClient.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/TransportEventRecorder.h"
#include "tests/support/UdpEdgePeer.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/transport/network_transport_helper.h"

namespace quaro::transport::test {

// Shows the tests state that the manager's public calls don't reveal. It depends on the manager
// granting this class access to its members.
class AutoFallbackManagerPeer {
 public:
  static const AutoFallbackConfig& Config(AutoFallbackManager& m) { return m.config_; }
  static bool TimerRunning(AutoFallbackManager& m) { return m.fallback_timer_ != nullptr; }
  // The manager keeps ownership: the pointer dangles once a stop or a pong has dropped the test.
  static UdpConnectionTest* ConnectionTest(AutoFallbackManager& m) { return m.connection_test_.get(); }
};

namespace {

using xq::test::FakeAccessPointClient;
using xq::test::LibeventTransportDelegate;

// Stands in for whatever applies a proxy and notes the type of each configuration it is handed.
// The access-point client passed along is not kept, so it is destroyed when the call ends.
class RecordingExecutor : public IAutoFallbackExecutor {
 public:
  void SetProxy(const ProxyConfiguration& config,
                std::unique_ptr<access_point::IAccessPointClient, commons::DestroyDeleter>) override {
    proxy_types.push_back(config.type);
  }
  std::vector<int> proxy_types;
};

struct OptionCase {
  const char* json;
  int patient_time;
  bool never_backwards;
};

// Builds and tears down the manager on the delegate's loop, and the tests likewise touch it inside
// Run, so the manager's state is used from one place.
class AutoFallbackManagerTest : public ::testing::Test {
 protected:
  AutoFallbackManagerTest() {
    delegate_->Run([this] {
      helper_ = std::make_unique<NetworkTransportHelper>(delegate_);
      manager_ = std::make_unique<AutoFallbackManager>(helper_.get());
      manager_->SetExecutor(&executor_);
    });
  }
  // The manager holds a raw pointer to the helper and must go first.
  ~AutoFallbackManagerTest() override {
    delegate_->Run([this] {
      manager_.reset();
      helper_.reset();
    });
  }

  AutoFallbackConfiguration Config(int type, const std::string& json) {
    AutoFallbackConfiguration config;
    config.type = type;
    config.json = json;
    return config;
  }

  std::shared_ptr<LibeventTransportDelegate> delegate_ = std::make_shared<LibeventTransportDelegate>();
  std::unique_ptr<NetworkTransportHelper> helper_;
  std::unique_ptr<AutoFallbackManager> manager_;
  // Declared after manager_, so by member order it would be destroyed before it. The destructor
  // body therefore resets the manager while this is still alive.
  RecordingExecutor executor_;
};

class AutoFallbackOptionsTest : public AutoFallbackManagerTest, public ::testing::WithParamInterface<OptionCase> {};

// Goes through SetConfig alone, which reads the options without the proxy changes the other tests
// look at.
TEST_P(AutoFallbackOptionsTest, ReadsOptions) {
  const OptionCase& c = GetParam();
  delegate_->Run([&] {
    manager_->SetConfig(1, c.json);
    EXPECT_EQ(AutoFallbackManagerPeer::Config(*manager_).patient_time, c.patient_time);
    EXPECT_EQ(AutoFallbackManagerPeer::Config(*manager_).never_backwards, c.never_backwards);
  });
}

// Missing, unreadable and zero patient times give the default 2000. Both 20000000 and -5 come out
// as 18000000, and 300 is kept as it is. never_backwards stays false unless the JSON sets it.
INSTANTIATE_TEST_SUITE_P(Options, AutoFallbackOptionsTest,
                         ::testing::Values(OptionCase{"", 2000, false}, OptionCase{"not json", 2000, false},
                                           OptionCase{"{}", 2000, false},
                                           OptionCase{R"({"patient_time": 20000000})", 18000000, false},
                                           OptionCase{R"({"patient_time": -5})", 18000000, false},
                                           OptionCase{R"({"patient_time": 0})", 2000, false},
                                           OptionCase{R"({"patient_time": 300, "never_backwards": true})", 300, true}));

// The short patient time lets the timer fire several times. Three entries prove that it repeats:
// one from the initial stop and at least two fallbacks.
TEST_F(AutoFallbackManagerTest, AppliesFallbackUntilADatagramArrives) {
  delegate_->Run([&] { manager_->SetAutoFallback(Config(1, R"({"patient_time": 20})")); });
  ASSERT_TRUE(xq::test::TransportEventRecorder::WaitOnLoop(
      *delegate_, [&] { return executor_.proxy_types.size() >= 3; }));
  // The checks run on the loop, so the timer can't add entries between them. More than three may
  // already be there, hence only the first two are compared.
  delegate_->Run([&] {
    // Stop first (direct, 4), then the fallback (16) every patient time.
    EXPECT_EQ(executor_.proxy_types[0], 4);
    EXPECT_EQ(executor_.proxy_types[1], 16);
    executor_.proxy_types.clear();
    // Two datagrams, one return to direct: the first stops the timer and applies type 4, and the
    // second finds nothing left to do.
    manager_->OnUdpDataReceived();
    manager_->OnUdpDataReceived();
    EXPECT_EQ(executor_.proxy_types, std::vector<int>{4});
    EXPECT_FALSE(AutoFallbackManagerPeer::TimerRunning(*manager_));
    // The same configuration again restarts nothing.
    executor_.proxy_types.clear();
    // Without this rule, setting an unchanged configuration would push a connection that already
    // works back towards the fallback.
    manager_->SetAutoFallback(Config(1, R"({"patient_time": 20})"));
    EXPECT_TRUE(executor_.proxy_types.empty());
    EXPECT_FALSE(AutoFallbackManagerPeer::TimerRunning(*manager_));
  });
}

// Normally a datagram brings type 4 back, as in the test above. With never_backwards set and the
// cloud TCP proxy (10005) in use, it must change nothing.
TEST_F(AutoFallbackManagerTest, StaysOnTheProxyWhenNeverBackwardsInTcpProxyMode) {
  delegate_->Run([&] {
    manager_->SetAutoFallback(Config(2, R"({"never_backwards": true})"));
    helper_->SignalProxyChanged.emit(0, 10005, "", "");
    // Drops what the setup itself recorded, so that anything seen below comes from the datagram.
    executor_.proxy_types.clear();
    manager_->OnUdpDataReceived();
    EXPECT_TRUE(executor_.proxy_types.empty());
  });
}

// With type 0 the configuration on offer remains the direct one (4), even though a patient time is
// given.
TEST_F(AutoFallbackManagerTest, TypeZeroNeverStartsTheTimer) {
  delegate_->Run([&] {
    manager_->SetAutoFallback(Config(0, R"({"patient_time": 10})"));
    EXPECT_FALSE(AutoFallbackManagerPeer::TimerRunning(*manager_));
    EXPECT_EQ(manager_->GetProxyConfig().type, 4);
  });
}

// The fallback's flag is the configuration's one bool: type 1 requires the proxy, type 2 does not.
TEST_F(AutoFallbackManagerTest, FallbackConfigurationIsTheAutomaticTlsProxyRequiredOnlyForTypeOne) {
  delegate_->Run([&] {
    manager_->SetAutoFallback(Config(1, R"({"patient_time": 10})"));
    EXPECT_EQ(manager_->GetProxyConfig().type, 16);
    EXPECT_TRUE(manager_->GetProxyConfig().requireProxy);
    EXPECT_EQ(manager_->GetProxyConfig().env, 0);
    // A different type is a changed configuration, so it replaces the first one in place, with no
    // stop in between.
    manager_->SetAutoFallback(Config(2, R"({"patient_time": 10})"));
    EXPECT_EQ(manager_->GetProxyConfig().type, 16);
    EXPECT_FALSE(manager_->GetProxyConfig().requireProxy);
    EXPECT_EQ(manager_->GetProxyConfig().env, 0);
  });
}

// Makes the delegate's access-point clients, each with a record of its own. The transport
// helper runs a fallback manager of its own, which starts its own connection test on the same
// proxy change: a test's client is found by the observer it was given.
class ClientFactory {
 public:
  void Install(LibeventTransportDelegate& delegate) {
    // The lambda takes its own share of the list, so the factory stays usable even if it outlives
    // this object.
    delegate.set_ap_factory([records = records_] {
      records->push_back(std::make_shared<FakeAccessPointClient::Record>());
      return new FakeAccessPointClient(records->back());
    });
  }
  // The record of the client that answers to |test|; null when there is none.
  FakeAccessPointClient::Record* ClientOf(UdpConnectionTest* test) const {
    for (const auto& record : *records_) {
      // The record stores a pointer to the callback base, so the test is cast to that base before
      // comparing; with several bases the two addresses can differ. The null check keeps a null
      // |test| from matching a record that has no observer.
      if (test != nullptr && record->observer == static_cast<access_point::IAccessPointClientCallback*>(test)) {
        return record.get();
      }
    }
    return nullptr;
  }

 private:
  std::shared_ptr<std::vector<std::shared_ptr<FakeAccessPointClient::Record>>> records_ =
      std::make_shared<std::vector<std::shared_ptr<FakeAccessPointClient::Record>>>();
};

// never_backwards and delegate_makes_clients are conditions beside the proxy type; each of them
// alone can keep the connection test from starting.
struct ProxyChangeCase {
  const char* name;
  int proxy_type;
  bool never_backwards;
  bool delegate_makes_clients;
  bool starts_test;
};

class ProxyChangeTest : public AutoFallbackManagerTest, public ::testing::WithParamInterface<ProxyChangeCase> {};

// Looks at the three moments in a connection test's life that depend on proxy changes: the start,
// a later change to another kind, and the stop.
TEST_P(ProxyChangeTest, StartsAConnectionTestOnlyForTheCloudTcpProxy) {
  const ProxyChangeCase& c = GetParam();
  ClientFactory clients;
  delegate_->Run([&] {
    // The factory must be in place before the signal, since a connection test that starts needs
    // its client at once.
    if (c.delegate_makes_clients) clients.Install(*delegate_);
    // The long patient time keeps the fallback timer from firing while the test runs.
    manager_->SetAutoFallback(Config(1, c.never_backwards ? R"({"patient_time": 60000, "never_backwards": true})"
                                                          : R"({"patient_time": 60000})"));
    helper_->SignalProxyChanged.emit(0, c.proxy_type, "", "");
    UdpConnectionTest* test = AutoFallbackManagerPeer::ConnectionTest(*manager_);
    EXPECT_EQ(test != nullptr, c.starts_test);
    if (test != nullptr) {
      ASSERT_NE(clients.ClientOf(test), nullptr);
      // Starting the test sends exactly one request to the access point.
      EXPECT_EQ(clients.ClientOf(test)->requests.size(), 1u);
    }
    // Another proxy kind leaves a running test alone; a stop drops it.
    helper_->SignalProxyChanged.emit(0, 16, "", "");
    // Comparing with the earlier pointer also covers the rows where no test started: null must
    // stay null.
    EXPECT_EQ(AutoFallbackManagerPeer::ConnectionTest(*manager_), test);
    manager_->OnStopAutoFallback();
    EXPECT_EQ(AutoFallbackManagerPeer::ConnectionTest(*manager_), nullptr);
    delegate_->set_ap_factory(nullptr);
  });
}

// Proxy types 10005 and 5 both count as the cloud TCP proxy. Each of the three negative rows
// changes one thing from the first row: the proxy type, never_backwards or the client factory.
INSTANTIATE_TEST_SUITE_P(Changes, ProxyChangeTest,
                         ::testing::Values(ProxyChangeCase{"CloudTcpProxy", 10005, false, true, true},
                                           ProxyChangeCase{"CloudTcpProxyOldKind", 5, false, true, true},
                                           ProxyChangeCase{"OtherProxy", 16, false, true, false},
                                           ProxyChangeCase{"NeverBackwards", 10005, true, true, false},
                                           ProxyChangeCase{"NoAccessPointClient", 10005, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows the whole path: the proxy change starts the test, the access point's answer names an
// edge, the edge's pong comes back, and the manager drops the test and returns to direct.
TEST_F(AutoFallbackManagerTest, ThePongOfTheConnectionTestEndsItAndReturnsToDirect) {
  // The peer takes the port that the connection test pings, so the test can't go on if that port
  // could not be opened.
  xq::test::UdpEdgePeer edge(UdpConnectionTest::kEdgePort, true);
  ASSERT_TRUE(edge.ok());
  ClientFactory clients;
  delegate_->Run([&] {
    clients.Install(*delegate_);
    manager_->SetAutoFallback(Config(1, R"({"patient_time": 60000})"));
    helper_->SignalProxyChanged.emit(0, 10005, "", "");
    FakeAccessPointClient::Record* client = clients.ClientOf(AutoFallbackManagerPeer::ConnectionTest(*manager_));
    // An ASSERT inside a lambda leaves the lambda alone, not the test. The body would go on to the
    // wait below, which then fails because no answer was delivered.
    ASSERT_NE(client, nullptr);
    executor_.proxy_types.clear();

    access_point::protocol::UniLbsResponse lbs;
    lbs.servers.push_back({edge.ip_bytes(), 7000});
    commons::packer out;
    lbs.pack(out);
    access_point::AccessPointGenericResponse response;
    // The service id and uri mark the payload as an LBS response, the answer the connection test
    // is waiting for.
    response.serviceId = 1;
    response.uri = access_point::protocol::UniLbsResponse::kUri;
    // Assigned with an explicit length because packed bytes may contain zeros, which would cut a C
    // string short.
    response.payload.assign(reinterpret_cast<const char*>(out.data()), out.length());
    bool stop = true;
    client->observer->OnPacket(response, &stop);
  });
  // The pong reaches the test and then, in the same turn of the loop, the link visitor.
  ASSERT_TRUE(delegate_->log()->WaitForLine("[uct] received pong in autofallback tcp mode."));
  // The log line appears before the manager has been told. Work given to the loop runs after the
  // current turn, so by then the test has been dropped and the proxy changed.
  delegate_->Run([&] {
    EXPECT_EQ(AutoFallbackManagerPeer::ConnectionTest(*manager_), nullptr);
    EXPECT_EQ(executor_.proxy_types, std::vector<int>{4});
    EXPECT_FALSE(AutoFallbackManagerPeer::TimerRunning(*manager_));
    delegate_->set_ap_factory(nullptr);
  });
}

}  // namespace
}  // namespace quaro::transport::test
