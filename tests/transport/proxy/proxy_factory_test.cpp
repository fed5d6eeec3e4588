// The proxy factory: which configurations make which manager, how a selector is primed from a
// configuration and its defaults, and the transport type each manager reports.
#include "transport/proxy/proxy_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeAccessPointClient.h"
#include "tests/support/FakeSock5Client.h"
#include "tests/support/FakeTransportHelper.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "tests/transport/proxy/proxy_test_support.h"

namespace quaro::transport::test {
namespace {

// Tests ProxyFactory in two steps. The priming functions are called directly with a
// RecordingSelector, whose record shows which servers, domains and ports a configuration and its
// defaults turned into. CreateProxyManager is then run for a table of types and environments, and
// TransportType() tells which manager came out, while a null result means the configuration was
// refused. The observer ignores its reports, because these tests look at what is created and never
// start a proxy.
class NullProxyManagerObserver : public IProxyManagerObserver {
 public:
  void OnTcpProxyReady(IProxyManager*, std::shared_ptr<ProxyClientTcp>) override {}
  void OnUdpProxyReady(IProxyManager*, std::shared_ptr<Sock5ClientInterface>) override {}
  void OnProxyStopped() override {}
};

// Gives names to ask but no ports, so whether priming succeeds depends on the port in the
// configuration alone.
ApDefaultConfig DomainsWithoutPorts() {
  ApDefaultConfig defaults;
  defaults.domainList = {"ap.example"};
  defaults.tlsDomainList = {"tls.ap.example"};
  return defaults;
}

// The servers here are used directly as addresses, so each must be a literal IP, and the one
// configured port applies to them. A port of 0, the value when none is set, is refused.
TEST(ProxyFactoryPrimingTest, ProxyServersNeedAPortAndAValidAddress) {
  ProxyConfiguration config;
  config.type = 12;
  config.servers = {"10.0.0.1", "proxy.example"};
  RecordingSelector selector;
  EXPECT_FALSE(ProxyFactory::SetSpecificProxyServers(config, &selector)) << "port 0";
  config.port = 443;
  EXPECT_TRUE(ProxyFactory::SetSpecificProxyServers(config, &selector));
  ASSERT_EQ(selector.record->proxy_servers.size(), 1u);
  EXPECT_EQ(commons::ip::to_string(selector.record->proxy_servers[0]), "10.0.0.1:443");
  // With the host name alone no valid address remains, so the same call now fails although the
  // port is set.
  config.servers = {"proxy.example"};
  EXPECT_FALSE(ProxyFactory::SetSpecificProxyServers(config, &selector));
  EXPECT_FALSE(ProxyFactory::SetSpecificProxyServers(config, nullptr));
}

TEST(ProxyFactoryPrimingTest, DomainsNeedAPortFromTheConfigurationOrTheDefaults) {
  ProxyConfiguration config;
  config.type = 1;
  RecordingSelector selector;
  // No port is set in either place, so there is nothing to connect to even though domains are
  // known.
  EXPECT_FALSE(ProxyFactory::InitializeApDomains(config, &selector, DomainsWithoutPorts()));
  config.port = 8443;
  EXPECT_TRUE(ProxyFactory::InitializeApDomains(config, &selector, DomainsWithoutPorts()));
  EXPECT_EQ(selector.record->domains, std::vector<std::string>{"ap.example"});
  EXPECT_EQ(selector.record->tls_domains, std::vector<std::string>{"tls.ap.example"});
  // The single configured port fills the plain, kvt and TLS lists alike.
  EXPECT_EQ(selector.record->ports, std::vector<uint16_t>{8443});
  EXPECT_EQ(selector.record->kvt_ports, std::vector<uint16_t>{8443});
  EXPECT_EQ(selector.record->tls_ports, std::vector<uint16_t>{8443});
  // The port is still 8443 here, but without configured servers or defaults there is neither a
  // domain nor an address to query.
  EXPECT_FALSE(ProxyFactory::InitializeApDomains(config, &selector, ApDefaultConfig{})) << "nothing to ask";
}

// When the configuration names servers, they serve as both the plain and the TLS domains. No port
// is configured, so the default lists are used, and a port in the TLS list alone is enough for
// success.
TEST(ProxyFactoryPrimingTest, ConfiguredServersAreTheDomainsAndDefaultPortsServe) {
  ProxyConfiguration config;
  config.servers = {"my.ap.example"};
  ApDefaultConfig defaults;
  defaults.defaultIpList = {"10.1.1.1"};
  defaults.tlsDefaultPorts = {443};
  RecordingSelector selector;
  EXPECT_TRUE(ProxyFactory::InitializeApDomains(config, &selector, defaults));
  EXPECT_EQ(selector.record->domains, config.servers);
  EXPECT_EQ(selector.record->tls_domains, config.servers);
  EXPECT_EQ(selector.record->default_ips, defaults.defaultIpList);
  EXPECT_EQ(selector.record->tls_ports, std::vector<uint16_t>{443});
}

// The configured port 9000 belongs to the specific access points and is recorded apart as
// specific_ap_port. It must not leak into the general lists, which keep 1080 and 8443 from the
// defaults.
TEST(ProxyFactoryPrimingTest, SpecificAccessPointsTakeTheDefaultPortListsEvenWithAPort) {
  ProxyConfiguration config;
  config.type = 2;
  config.servers = {"10.2.2.2"};
  config.port = 9000;
  ApDefaultConfig defaults;
  defaults.defaultPorts = {1080};
  defaults.kvtDefaultPorts = {8443};
  RecordingSelector selector;
  EXPECT_TRUE(ProxyFactory::SetSpecificApIps(config, &selector, defaults));
  EXPECT_EQ(selector.record->ports, std::vector<uint16_t>{1080});
  EXPECT_EQ(selector.record->kvt_ports, std::vector<uint16_t>{8443});
  EXPECT_EQ(selector.record->specific_aps, config.servers);
  EXPECT_EQ(selector.record->specific_ap_port, 9000);
  // With the port back at 0 and no default ports, a specific address alone does not suffice.
  config.port = 0;
  EXPECT_FALSE(ProxyFactory::SetSpecificApIps(config, &selector, ApDefaultConfig{}));
}

struct ManagerCase {
  const char* name;
  int type;
  int env;
  int expected_transport_type;  // 0: no manager
};

class ProxyFactoryManagerTest : public ::testing::TestWithParam<ManagerCase> {
 protected:
  // Must stay above helper_, whose initializer takes it; members are initialized in the order of
  // their declaration.
  std::shared_ptr<xq::test::VirtualTransportDelegate> delegate_ = std::make_shared<xq::test::VirtualTransportDelegate>();
  xq::test::FakeTransportHelper helper_{delegate_};
  NullProxyManagerObserver observer_;
};

TEST_P(ProxyFactoryManagerTest, TypeChoosesTheManager) {
  const ManagerCase& c = GetParam();
  ProxyConfiguration config;
  config.type = c.type;
  config.env = c.env;
  // A literal address together with a port meets the needs of every type in the table, so a
  // missing manager can be put down to the type and not to a bad configuration.
  config.servers = {"10.0.0.1"};
  config.port = 443;
  delegate_->set_sock5_factory([](const std::string& host, uint16_t port) {
    return std::make_shared<xq::test::FakeSock5Client>(host, port);
  });
  // The record outlives the fake client, which makes it possible to see the client's destruction
  // after the factory has taken it over.
  auto record = std::make_shared<xq::test::FakeAccessPointClient::Record>();
  std::unique_ptr<IProxyManager> manager = ProxyFactory::CreateProxyManager(
      &helper_, ProxyFactory::ApClientPtr(new xq::test::FakeAccessPointClient(record)), config, &observer_);
  // Ownership of the access-point client passes to the factory with the call. When no manager is
  // made, the client must still be destroyed once and reported to the platform, or it would leak
  // on each refused configuration.
  if (c.expected_transport_type == 0) {
    EXPECT_EQ(manager, nullptr);
    EXPECT_EQ(record->destroyed, 1) << "the access-point client is released";
    EXPECT_EQ(delegate_->cleaned_up().size(), 1u) << "and handed back to the platform";
    return;
  }
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->TransportType(), c.expected_transport_type);
}

// Several types share one manager kind: 1, 2 and 3 all report 1. For the TLS, automatic and HTTPS
// rows an environment other than 0 adds 10000, so type 19 gives 9 in environment 0 and 10009 in
// environment 2. The TCP row with environment 1 still reports 3.
INSTANTIATE_TEST_SUITE_P(
    Types, ProxyFactoryManagerTest,
    ::testing::Values(ManagerCase{"Relay", 0, 0, 2}, ManagerCase{"CloudUdp", 1, 0, 1},
                      ManagerCase{"CloudUdpByAccessPoint", 2, 0, 1}, ManagerCase{"CloudUdpServers", 3, 0, 1},
                      ManagerCase{"NoProxy", 4, 0, 0}, ManagerCase{"Unsupported5", 5, 0, 0},
                      ManagerCase{"Unsupported18", 18, 0, 0}, ManagerCase{"CloudTcp", 10, 0, 3},
                      ManagerCase{"CloudTcpServers", 12, 1, 3}, ManagerCase{"CloudTls", 13, 0, 4},
                      ManagerCase{"CloudTlsOtherEnv", 15, 1, 10004}, ManagerCase{"Automatic", 16, 0, 5},
                      ManagerCase{"AutomaticOtherEnv", 16, 1, 10005}, ManagerCase{"Http", 17, 0, 6},
                      ManagerCase{"Https", 19, 0, 9}, ManagerCase{"HttpsOtherEnv", 19, 2, 10009}),
    [](const ::testing::TestParamInfo<ManagerCase>& info) { return std::string(info.param.name); });

// The relay is reached directly, so it works with a null access-point client. It does need a
// literal IP, which rules out relay.example, and a relay client from the platform, which is why
// the same good configuration fails once the factory function is taken away.
TEST(ProxyFactoryTest, RelayNeedsAnAddressAndAPlatformClient) {
  auto delegate = std::make_shared<xq::test::VirtualTransportDelegate>();
  xq::test::FakeTransportHelper helper(delegate);
  NullProxyManagerObserver observer;
  ProxyConfiguration config;
  config.type = 0;
  config.servers = {"relay.example"};
  config.port = 1080;
  delegate->set_sock5_factory([](const std::string& host, uint16_t port) {
    return std::make_shared<xq::test::FakeSock5Client>(host, port);
  });
  EXPECT_EQ(ProxyFactory::CreateProxyManager(&helper, nullptr, config, &observer), nullptr);
  config.servers = {"10.5.5.5"};
  EXPECT_NE(ProxyFactory::CreateProxyManager(&helper, nullptr, config, &observer), nullptr);
  delegate->set_sock5_factory(nullptr);
  EXPECT_EQ(ProxyFactory::CreateProxyManager(&helper, nullptr, config, &observer), nullptr);
  EXPECT_EQ(ProxyFactory::CreateProxyManager(&helper, nullptr, config, nullptr), nullptr);
}

}  // namespace
}  // namespace quaro::transport::test
