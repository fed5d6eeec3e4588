// The access-point client manager's runtime: the built-in access points of each service area,
// the loop thread "ap" that init starts once and clear stops, the stored and resolved
// access-point addresses it hands to the access point, and the switch to the backup certificate
// name after a name mismatch.
#include "src/runtime/XQAPClientManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tests/core/support/APClientManagerTestSupport.h"
#include "tests/support/TestLogCapture.h"
#include "transport/commons/ip.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;
namespace ap = quaro::access_point;

// The expected result for one area code: how many built-in addresses of each kind it has, and its
// name. Area -1 stands for the global area.
struct AreaCase {
  const char* name;
  int area;
  size_t kvtAddresses;
  size_t tlsAddresses;
  const char* areaName;
};

class AreaTableTest : public ::testing::TestWithParam<AreaCase> {};

// Checks the built-in deployment itself, so a change to its address tables has to be matched in
// the cases below. Each entry must be a literal IPv4 address, as host names belong in the separate
// domain lists.
TEST_P(AreaTableTest, BuiltInAccessPointsFollowTheArea) {
  const AreaCase& c = GetParam();
  const XQAPClientManager::Deployment& deployment = XQAPClientManager::defaultDeployment();
  std::vector<std::string> kvt;
  std::vector<std::string> tls;
  XQAPClientManager::getPredefineIPList(c.area, deployment.kvtAddresses, kvt);
  XQAPClientManager::getPredefineIPList(c.area, deployment.tlsAddresses, tls);
  EXPECT_EQ(kvt.size(), c.kvtAddresses);
  EXPECT_EQ(tls.size(), c.tlsAddresses);
  EXPECT_EQ(XQAPClientManager::getAreaName(c.area), c.areaName);
  for (const auto& address : kvt) EXPECT_TRUE(quaro::commons::ip::is_ipv4(address)) << address;
  for (const auto& address : tls) EXPECT_TRUE(quaro::commons::ip::is_ipv4(address)) << address;
}

// The global counts are not sums: that area takes one address from each area that has some, so
// India's empty TLS list adds nothing to the 5. The unknown code 64 yields no addresses but still
// gets the name GLOBAL.
INSTANTIATE_TEST_SUITE_P(Areas, AreaTableTest,
                         ::testing::Values(AreaCase{"Global", -1, 6, 5, "GLOBAL"}, AreaCase{"China", 1, 3, 2, "CN"},
                                           AreaCase{"NorthAmerica", 2, 2, 2, "NA"}, AreaCase{"India", 32, 2, 0, "IN"},
                                           AreaCase{"Unknown", 64, 0, 0, "GLOBAL"}),
                         [](const ::testing::TestParamInfo<AreaCase>& info) { return std::string(info.param.name); });

TEST(AreaTable, GlobalAreaDrawsOneAddressFromEveryAreaInCodeOrder) {
  // The table is written out of order on purpose. Area 1 comes before area 8 in the result, and
  // area 4 has no addresses and is passed over, so three areas give two addresses.
  const XQAPClientManager::AreaTable table = {{8, {"10.8.0.1", "10.8.0.2"}}, {1, {"10.1.0.1"}}, {4, {}}};
  std::vector<std::string> global;
  XQAPClientManager::getPredefineIPList(-1, table, global);
  ASSERT_EQ(global.size(), 2u);
  EXPECT_EQ(global[0], "10.1.0.1");
  // Which address of an area is drawn is not fixed, so either of the two is accepted.
  EXPECT_TRUE(global[1] == "10.8.0.1" || global[1] == "10.8.0.2") << global[1];
  // A specific area, unlike the global one, gets its whole list in the order it was written.
  std::vector<std::string> one;
  XQAPClientManager::getPredefineIPList(8, table, one);
  EXPECT_EQ(one, (std::vector<std::string>{"10.8.0.1", "10.8.0.2"}));
}

TEST(AreaTable, DomainListsHaveAnEntryForEveryArea) {
  const XQAPClientManager::Deployment& deployment = XQAPClientManager::defaultDeployment();
  // Each pair is an area code and the number of host names expected for it. The global area has an
  // entry of its own here, and at() throws for an area that has none, which fails the test.
  const std::vector<std::pair<int, size_t>> kvt = {{1, 1}, {2, 4}, {4, 4}, {8, 4}, {16, 3}, {32, 3}, {-1, 5}};
  const std::vector<std::pair<int, size_t>> tls = {{1, 1}, {2, 2}, {4, 2}, {8, 2}, {16, 2}, {32, 2}, {-1, 5}};
  for (const auto& [area, count] : kvt) EXPECT_EQ(deployment.kvtDomains.at(area).size(), count) << area;
  for (const auto& [area, count] : tls) EXPECT_EQ(deployment.tlsDomains.at(area).size(), count) << area;
}

// Set-up for tests of a running manager. The deployment starts out empty, so a test sees only the
// addresses and host names it adds itself. Tests change `deployment` before calling start(), which
// hands it over again.
class APClientManagerTest : public ::testing::Test {
 protected:
  APClientManagerTest() {
    XQAPClientManager::Timeouts timeouts;
    // A short wait keeps a test from being held up for long by a name that does not resolve.
    timeouts.domainResolution = 500ms;
    manager.setTimeouts(timeouts);
    manager.setDeployment(deployment);
    manager.addListener(&listener);
  }
  ~APClientManagerTest() override {
    // The manager is stopped before its listener is taken away, so the loop is no longer running
    // when the listener goes.
    manager.clear();
    manager.removeListener(&listener);
  }

  // Queued loop work is finished on return, but host-name resolutions may still be running;
  // startQuietly() or the test itself waits for those.
  void start(XQChatConfigs::AreaCode area = XQChatConfigs::AREA_NA) {
    manager.setDeployment(deployment);
    manager.init("org#app", area, "");
    XQAPClientManagerPeer::drainLoop(manager);
  }
  // start(), then waits until the start-up has stopped logging.
  void startQuietly() {
    start();
    // A finished resolution passes its addresses on to the loop, so the loop has to be drained
    // again after the resolutions.
    XQAPClientManagerPeer::drainResolutions(manager);
    XQAPClientManagerPeer::drainLoop(manager);
  }

  // The deployment and the listener are declared before the manager so that they outlive it.
  XQAPClientManager::Deployment deployment = emptyDeployment();
  RecordingApListener listener;
  XQAPClientManager manager{"/tmp", "install-1"};
};

// Without init the calls must come back empty-handed and not block: no engine, no transports and 0
// for the request. clear() has to cope with a runtime that never started, and the fixture's
// destructor calls it once more.
TEST_F(APClientManagerTest, NothingRunsBeforeInit) {
  EXPECT_EQ(manager.getEventEngine(), nullptr);
  EXPECT_EQ(manager.createTcpTransport(true, "localhost"), nullptr);
  EXPECT_EQ(manager.createKVTTransport(true, "localhost"), nullptr);
  EXPECT_EQ(manager.sendConfRequest(), 0);
  manager.onNetworkChanged();
  manager.clear();
  EXPECT_EQ(manager.getEventEngine(), nullptr);
}

TEST_F(APClientManagerTest, SetUpGivesTheTransportLibraryTheEdgeDomain) {
  deployment.edgeDomainSuffix = ".edge.example";
  start();
  EXPECT_EQ(quaro::commons::ip::gen_domain_from_ip("192.0.2.4"), "192-0-2-4.edge.example");
  // The suffix belongs to the transport library and not to the manager, so it is reset here to
  // keep it from reaching later tests.
  quaro::commons::ip::set_edge_domain_suffix("");
}

TEST_F(APClientManagerTest, InitStartsTheLoopOnceOnAThreadNamedAp) {
  start();
  const auto engine = manager.getEventEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(XQAPClientManagerPeer::onLoop(manager, [] { return currentThreadName(); }), "ap");
  // The access point belongs to the loop, so even this check for its existence runs on the loop
  // thread.
  EXPECT_TRUE(XQAPClientManagerPeer::onLoop(manager, [&] { return XQAPClientManagerPeer::accessPoint(manager) != nullptr; }));

  // A second init only replaces the identity.
  manager.init("", XQChatConfigs::AREA_EU, "app-id");
  EXPECT_EQ(manager.getEventEngine(), engine);
  const auto state = XQAPClientManagerPeer::state(manager);
  EXPECT_EQ(state.appKey, "");
  EXPECT_EQ(state.appId, "app-id");
  EXPECT_EQ(state.areaCode, XQChatConfigs::AREA_EU);
}

TEST_F(APClientManagerTest, ClearStopsTheLoopAndALaterInitBuildsANewOne) {
  start();
  const auto first = manager.getEventEngine();
  // This vid and cid are set before clear() and looked up after the second init, which shows that
  // they survive the restart of the loop.
  manager.set("org#app", "", 5, 6);
  manager.clear();
  EXPECT_EQ(manager.getEventEngine(), nullptr);
  // Work handed to the stopped runtime goes nowhere, and nothing waits for it.
  EXPECT_EQ(manager.sendConfRequest(), 0);
  // This call returns nothing to check; the point is that it comes back although no loop is left
  // to carry it out.
  manager.sendDataReport("payload");

  start();
  const auto second = manager.getEventEngine();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(XQAPClientManagerPeer::onLoop(manager, [] { return currentThreadName(); }), "ap");
  const auto state = XQAPClientManagerPeer::state(manager);
  EXPECT_EQ(state.vid, 5);
  EXPECT_EQ(state.cid, 6);
}

TEST_F(APClientManagerTest, BuiltInStoredAndResolvedAddressesReachTheAccessPoint) {
  deployment.tlsAddresses = {{2, {"10.2.0.1", "10.2.0.2"}}, {4, {"10.4.0.1"}}};
  deployment.kvtAddresses = {{2, {"10.2.1.1"}}};
  deployment.tlsDomains = {{2, {"tls.example"}}};
  deployment.kvtDomains = {{2, {"kvt.example"}}};
  listener.storedTls = {"10.9.0.1"};
  listener.storedTlsDomain = "stored-tls.example";
  std::mutex lock;
  std::vector<std::string> asked;
  // The resolver runs off the test's thread, hence the lock. It uses locals of this test by
  // reference, so the resolutions have to be drained before the test ends. The kvt name gets an
  // empty answer, which counts as a failure.
  XQAPClientManagerPeer::setResolver(manager, [&](const std::string& host) {
    std::lock_guard<std::mutex> guard(lock);
    asked.push_back(host);
    return host == "tls.example" ? std::vector<std::string>{"10.7.0.1", "10.7.0.2"} : std::vector<std::string>{};
  });
  // The capture starts before start(), because the start-up lines are what this test reads.
  TestLogCapture log;
  start();
  XQAPClientManagerPeer::drainResolutions(manager);
  XQAPClientManagerPeer::drainLoop(manager);

  {
    std::lock_guard<std::mutex> guard(lock);
    // Names are resolved one after the other, the TLS one first, so the order can be checked
    // exactly.
    EXPECT_EQ(asked, (std::vector<std::string>{"tls.example", "kvt.example"}));
  }
  {
    std::lock_guard<std::mutex> guard(listener.mutex);
    // Only the successful TLS resolution is passed on for saving. The failed kvt one must not be,
    // as it has no addresses to store.
    ASSERT_EQ(listener.saved.size(), 1u);
    EXPECT_TRUE(listener.saved[0].tls);
    EXPECT_EQ(listener.saved[0].ips, (std::vector<std::string>{"10.7.0.1", "10.7.0.2"}));
    EXPECT_EQ(listener.saved[0].domain, "tls.example");
    EXPECT_TRUE(listener.saved[0].resolved);
    EXPECT_EQ(listener.saved[0].thread, "ap");
  }
  // The address table is read on the loop thread that owns it, and a set is returned so that the
  // order of the addresses does not matter.
  const auto addresses = XQAPClientManagerPeer::onLoop(manager, [&] {
    std::set<std::string> tls;
    auto* accessPoint = XQAPClientManagerPeer::accessPoint(manager);
    for (const auto& address : (*accessPoint->addressTable())[ap::kIpStackV4][ap::kTcpTlsServer].Addresses()) {
      tls.insert(address.Address());
    }
    return tls;
  });
  // Two built-in addresses, one stored and two resolved make five; none of the sources replaces
  // another.
  EXPECT_EQ(addresses, (std::set<std::string>{"10.2.0.1", "10.2.0.2", "10.9.0.1", "10.7.0.1", "10.7.0.2"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("embedAPDomain:tls.example"), std::string::npos) << text;
  EXPECT_NE(text.find("[embedAPDomain]gethostbyname failed,domain:kvt.example"), std::string::npos) << text;
  EXPECT_NE(text.find("embedAPDomain failed isTls:0"), std::string::npos) << text;
  EXPECT_EQ(text.find("embedAPDomain failed isTls:1"), std::string::npos) << text;
  // The lines name each address as it is.
  EXPECT_NE(text.find("SetLocalDnsResult ip: 10.9.0.1 isTls:1,domain:stored-tls.example"), std::string::npos) << text;
  EXPECT_NE(text.find("SetDnsResult iplist:10.7.0.2 isTls:1"), std::string::npos) << text;
}

TEST_F(APClientManagerTest, AResolutionSlowerThanItsWaitFailsAndAnAreaWithoutHostNamesTriesNone) {
  deployment.tlsDomains = {{2, {"slow.example"}}};
  // The resolver blocks on this future until the test releases it, so the resolution is certain to
  // outlast its wait whatever the speed of the machine.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  XQAPClientManagerPeer::setResolver(manager, [released](const std::string&) {
    released.wait();
    return std::vector<std::string>{"10.7.0.1"};
  });
  XQAPClientManager::Timeouts timeouts;
  // Replaces the fixture's 500 ms, so that the attempt gives up soon.
  timeouts.domainResolution = 50ms;
  manager.setTimeouts(timeouts);
  TestLogCapture log;
  start();
  // Both attempts end by themselves: the TLS one after its wait, the kvt one at once.
  XQAPClientManagerPeer::drainAttempts(manager);
  // The text is taken before the release, so the failure it shows cannot be mixed with anything
  // the late answer causes.
  const std::string text = log.text();
  // The resolver is let go and waited for, so that no thread is left inside it when the test ends.
  release.set_value();
  XQAPClientManagerPeer::drainResolutions(manager);
  EXPECT_NE(text.find("embedAPDomain:slow.example"), std::string::npos) << text;
  EXPECT_NE(text.find("embedAPDomain failed isTls:1"), std::string::npos) << text;
  // No kvt host name is configured for the area.
  EXPECT_NE(text.find("embedAPDomain failed isTls:0"), std::string::npos) << text;
}

// The verification codes to report in turn, whether the primary name is still in use afterwards
// and how many switches must have been logged.
struct CertCase {
  const char* name;
  std::vector<uint32_t> codes;
  bool primaryAfter;
  int switches;
};

class CertificateFallbackTest : public APClientManagerTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertificateFallbackTest, OnlyANameMismatchSwitchesToTheBackupNameAndOnlyOnce) {
  // Start-up has stopped logging before the capture begins, so the lines counted below come from
  // the reported codes.
  startQuietly();
  TestLogCapture log;
  const auto server = quaro::commons::ip::to_address("10.0.0.1", 443);
  for (uint32_t code : GetParam().codes) {
    XQAPClientManagerPeer::onLoop(manager, [&] { manager.OnCertVerifyFailed(server, code); });
  }
  XQAPClientManagerPeer::drainLoop(manager);
  // The three values are read in one step on the loop thread, so they belong to the same moment.
  const auto [primary, sni, verify] = XQAPClientManagerPeer::onLoop(manager, [&] {
    const auto& config = XQAPClientManagerPeer::accessPoint(manager)->GetTransportConfig();
    return std::make_tuple(XQAPClientManagerPeer::primaryDomain(manager), config.sni, config.tlsVerifyDomain);
  });
  EXPECT_EQ(primary, GetParam().primaryAfter);
  // The name sent to the server and the name checked in its certificate must change together, or
  // the connection would ask for one and verify against the other.
  const std::string expected = primary ? deployment.primaryCertificateName : deployment.backupCertificateName;
  EXPECT_EQ(sni, expected);
  EXPECT_EQ(verify, expected);
  const std::string text = log.text();
  int switches = 0;
  // Counts the log lines, searching on from one character past each hit. The names alone would not
  // reveal a second switch, because it would end at the same backup name.
  for (size_t at = text.find("set backup domain"); at != std::string::npos; at = text.find("set backup domain", at + 1)) {
    ++switches;
  }
  EXPECT_EQ(switches, GetParam().switches);
  EXPECT_NE(text.find("OnCertVerifyFailedip:10.0.0.1:443  code  "), std::string::npos) << text;
}

// Code 7 leaves the primary name in place, and so does code 3, after which a mismatch can still
// switch. Of two mismatches in a row, only the first one switches.
INSTANTIATE_TEST_SUITE_P(Codes, CertificateFallbackTest,
                         ::testing::Values(CertCase{"CertRejected", {7}, true, 0},
                                           CertCase{"NameMismatchTwice", {8, 8}, false, 1},
                                           CertCase{"ExpiredThenMismatch", {3, 8}, false, 1}),
                         [](const ::testing::TestParamInfo<CertCase>& info) { return std::string(info.param.name); });

// The certificate names are in place right after start-up, before any failure has been reported,
// and certificate checking is on from the beginning.
TEST_F(APClientManagerTest, TheAccessPointChecksCertificatesWithThePrimaryNameFromTheStart) {
  start();
  const auto [ignore, sni, verify] = XQAPClientManagerPeer::onLoop(manager, [&] {
    const auto& config = XQAPClientManagerPeer::accessPoint(manager)->GetTransportConfig();
    return std::make_tuple(config.ignoreCertificate, config.sni, config.tlsVerifyDomain);
  });
  EXPECT_FALSE(ignore);
  EXPECT_EQ(sni, "localhost");
  EXPECT_EQ(verify, "localhost");
}

}  // namespace
}  // namespace tenvik::test
