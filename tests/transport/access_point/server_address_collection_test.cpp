// The candidate servers of one server type: the failure bench, the union of embedded and
// resolved lists with its order, and which servers a selection takes on which ports.
#include "transport/access_point/server_address_collection.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/QuaroLogCapture.h"
#include "transport/access_point/access_point_log.h"
#include "transport/access_point/server_collections.h"

namespace quaro::access_point::test {
namespace {

// Keeps the order the collection holds its addresses in, so a comparison with this result checks
// order as well as membership.
std::vector<std::string> Texts(const ServerAddressCollection& collection) {
  std::vector<std::string> texts;
  for (const ServerAddress& address : collection.Addresses()) texts.push_back(address.Address());
  return texts;
}

// Drops the port and the resolved flag of each selected server and keeps the selection order;
// tests that care about those two read the selection itself.
std::vector<std::string> Selected(const std::vector<ServerAddressCollection::Selection>& selection) {
  std::vector<std::string> texts;
  for (const auto& [address, dns] : selection) texts.push_back(commons::ip::address_to_ip(address));
  return texts;
}

// Sets up the caller's collection in place and hands the same object back. With the single default
// port, the port choice cannot vary between runs.
ServerAddressCollection& Make(ServerAddressCollection& collection, const std::vector<uint16_t>& ports = {1080}) {
  collection.SetServerType("raw-udp");
  collection.SetPortList(ports);
  return collection;
}

TEST(ServerAddressTest, FailuresBenchForGrowingTimes) {
  xq::test::QuaroLogCapture log;
  ServerAddress address("10.0.0.1");
  // Each pair is the time of a failure and the end of the bench it causes. Every failure falls
  // exactly where the bench before it ends, so each one counts. The benches last 2000, 4000, 8000,
  // 16000, 30000, 60000 and again 60000 ms: doubling at first, then held at a minute.
  const std::vector<std::pair<uint64_t, uint64_t>> steps = {
      {0, 2000}, {2000, 6000}, {6000, 14000}, {14000, 30000}, {30000, 60000}, {60000, 120000}, {120000, 180000}};
  for (const auto& [now, until] : steps) {
    address.ReportFailure(now, "raw-udp");
    EXPECT_EQ(address.DisabledUntil(), until) << now;
  }
  // Addresses in log lines are masked.
  EXPECT_TRUE(log.Contains(1, "[ap] raw-udp ip: 10.******.1 failed 1 times, will be disabled for 2000 ms"));
}

TEST(ServerAddressTest, AccessPointLinesFollowTheLogSwitch) {
  xq::test::QuaroLogCapture log;
  ServerAddress address("10.0.0.1");
  SetLogMode(kLogModeOff);
  // The switch silences the line, not the count: this failure is still recorded, which is why the
  // one at 5000, after the first bench has ended at 2000, logs "failed 2 times".
  address.ReportFailure(0, "raw-udp");
  SetLogMode(kLogModeOn);
  EXPECT_TRUE(log.lines().empty());
  address.ReportFailure(5000, "raw-udp");
  EXPECT_EQ(log.Count("failed 2 times"), 1u);
}

TEST(ServerAddressTest, FailureWhileBenchedCountsNothing) {
  ServerAddress address("10.0.0.1");
  address.ReportFailure(0, "raw-udp");
  // At 1000 the first bench still runs until 2000, so this report neither raises the count nor
  // moves the end. The end itself is already usable: 1999 is benched, 2000 is not.
  address.ReportFailure(1000, "raw-udp");
  EXPECT_EQ(address.FailureCount(), 1);
  EXPECT_EQ(address.DisabledUntil(), 2000u);
  EXPECT_FALSE(address.IsAccessable(1999));
  EXPECT_TRUE(address.IsAccessable(2000));
}

TEST(ServerAddressTest, SuccessClearsBenchAndKeepsBestTime) {
  ServerAddress address("10.0.0.1");
  address.ReportFailure(0, "raw-udp");
  address.ReportFailure(2000, "raw-udp");
  // The failures at 0 and 2000 would bench the address until 6000. One success lifts that at once,
  // so even time 0 is accessible, and the slower 120 does not replace the best time of 80.
  address.ReportSuccess(80);
  address.ReportSuccess(120);
  EXPECT_EQ(address.BestTime(), 80);
  EXPECT_EQ(address.FailureCount(), 0);
  EXPECT_TRUE(address.IsAccessable(0));
  // The count restarted with the success, so this is a first failure again: 5000 + 2000 = 7000.
  address.ReportFailure(5000, "raw-udp");
  EXPECT_EQ(address.DisabledUntil(), 7000u);
}

TEST(ServerAddressTest, TagNamesOriginAndBestTime) {
  ServerAddress address("10.0.0.1");
  // 65535 stands as the best time until a success is reported. In the tags below, AddRef(1) adds
  // the PRE origin, AddRef(0) adds DNS, and DelRef(false) takes PRE away again.
  EXPECT_EQ(address.Tag(), "( 65535 ms)");
  address.AddRef(1);
  EXPECT_EQ(address.Tag(), "(PRE 65535 ms)");
  address.AddRef(0);
  address.ReportSuccess(12);
  EXPECT_EQ(address.Tag(), "(DNS+PRE 12 ms)");
  address.DelRef(false);
  EXPECT_EQ(address.Tag(), "(DNS 12 ms)");
}

TEST(ServerAddressCollectionTest, NewEmbeddedListKeepsStateOfAddressesNamedAgain) {
  ServerAddressCollection collection;
  Make(collection);
  collection.SetEmbeddedServers({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  // Port 1 is not in the port list: a report is matched to its server by IP alone.
  collection.ReportFailure(commons::ip::to_address("10.0.0.1", 1), 0);
  collection.SetEmbeddedServers({"10.0.0.3", "10.0.0.1"});
  EXPECT_EQ(Texts(collection), (std::vector<std::string>{"10.0.0.3", "10.0.0.1"}));
  EXPECT_EQ(collection.FindServerByIp("10.0.0.3")->OrderId(), 1);
  EXPECT_EQ(collection.FindServerByIp("10.0.0.1")->OrderId(), 2);
  EXPECT_EQ(collection.FindServerByIp("10.0.0.1")->FailureCount(), 1);
  EXPECT_EQ(collection.FindServerByIp("10.0.0.1")->EmbeddedRefs(), 1);
}

TEST(ServerAddressCollectionTest, AddressDroppedFromEmbeddedListStaysWhileResolved) {
  ServerAddressCollection collection;
  Make(collection);
  collection.SetEmbeddedServers({"10.0.0.1", "10.0.0.2"});
  EXPECT_TRUE(collection.SetDnsServers("ap.example", {"10.0.0.2"}));
  collection.SetEmbeddedServers({"10.0.0.9"});
  EXPECT_EQ(Texts(collection), (std::vector<std::string>{"10.0.0.2", "10.0.0.9"}));
}

TEST(ServerAddressCollectionTest, SameResolvedSetChangesNothing) {
  ServerAddressCollection collection;
  Make(collection);
  EXPECT_TRUE(collection.SetDnsServers("ap.example", {"10.0.0.1", "10.0.0.2"}));
  EXPECT_FALSE(collection.SetDnsServers("ap.example", {"10.0.0.2", "10.0.0.1"}));
  EXPECT_FALSE(collection.SetDnsServers("ap.example", {"10.0.0.2", "10.0.0.1", "10.0.0.2"}));
  EXPECT_TRUE(collection.SetDnsServers("ap.example", {"10.0.0.2"}));
  EXPECT_EQ(Texts(collection), (std::vector<std::string>{"10.0.0.2"}));
}

TEST(ServerAddressCollectionTest, AddressNamedByTwoHostsCountsTwice) {
  ServerAddressCollection collection;
  Make(collection);
  collection.SetDnsServers("a.example", {"10.0.0.1"});
  collection.SetDnsServers("b.example", {"10.0.0.1"});
  EXPECT_EQ(collection.FindServerByIp("10.0.0.1")->DnsRefs(), 2);
  // An empty answer withdraws only the reference of this host. The one from b.example remains, so
  // the address must survive and still count as resolved.
  collection.SetDnsServers("a.example", {});
  ASSERT_NE(collection.FindServerByIp("10.0.0.1"), nullptr);
  EXPECT_TRUE(collection.HasDnsIp());
}

TEST(ServerAddressCollectionTest, ResolvedAddressesSortFirstAndCountAsDns) {
  ServerAddressCollection collection;
  Make(collection);
  collection.SetEmbeddedServers({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  collection.SetDnsServers("ap.example", {"10.0.0.3", "10.0.0.8"});
  EXPECT_EQ(Texts(collection), (std::vector<std::string>{"10.0.0.3", "10.0.0.8", "10.0.0.1", "10.0.0.2"}));
  const auto selection = collection.SelectServers(1, 0);
  ASSERT_EQ(selection.size(), 1u);
  EXPECT_EQ(commons::ip::address_to_ip(selection[0].first), "10.0.0.3");
  // The flag is true for an address that is resolved, even when it is embedded as well.
  EXPECT_TRUE(selection[0].second);
}

TEST(ServerAddressCollectionTest, NoPortsSelectsNothingWithWarning) {
  xq::test::QuaroLogCapture log;
  ServerCollectionMap map;
  ServerCollecions::InitializeServerAddresses(&map);
  // Taken from the initialized table because the warning prints the type name, which the table has
  // already set there.
  ServerAddressCollection& collection = map[kIpStackV4][kKvtCryptoServer];
  collection.SetEmbeddedServers({"10.0.0.1"});
  collection.SetPortList({});
  EXPECT_TRUE(collection.SelectServers(3, 0).empty());
  EXPECT_TRUE(log.Contains(2, "[ap] no ports for this server type: kvt-crypto"));
}

TEST(ServerAddressCollectionTest, WithoutEmbeddedIpOnlyResolvedAddressesEnableSelection) {
  ServerAddressCollection collection;
  Make(collection);
  collection.EnableEmbeddedIp(false);
  collection.SetEmbeddedServers({"10.0.0.1", "10.0.0.2"});
  // With embedded IPs disabled, embedded addresses alone yield nothing. They are not filtered out,
  // though: once one resolved address exists, they fill the remaining places behind it.
  EXPECT_TRUE(collection.SelectServers(3, 0).empty());
  collection.SetDnsServers("ap.example", {"10.0.0.5"});
  EXPECT_EQ(Selected(collection.SelectServers(3, 0)), (std::vector<std::string>{"10.0.0.5", "10.0.0.1", "10.0.0.2"}));
}

TEST(ServerAddressCollectionTest, PreferDnsWaitsForAnAccessibleResolvedAddress) {
  ServerAddressCollection collection;
  Make(collection);
  collection.SetUseDnsServersIfPossible(true);
  collection.SetEmbeddedServers({"10.0.0.1"});
  collection.SetDnsServers("ap.example", {"10.0.0.5"});
  collection.ReportFailure(commons::ip::to_address("10.0.0.5", 1), 0);
  // The failure at 0 benches the resolved address until 2000. At 100 the embedded one is
  // accessible, yet nothing is selected; at 2000 the resolved one is usable again and both are
  // returned.
  EXPECT_TRUE(collection.SelectServers(2, 100).empty());
  EXPECT_EQ(Selected(collection.SelectServers(2, 2000)), (std::vector<std::string>{"10.0.0.5", "10.0.0.1"}));
}

TEST(ServerAddressCollectionTest, SelectionTakesAtMostTheAccessibleAddresses) {
  ServerAddressCollection collection;
  Make(collection);
  collection.SetEmbeddedServers({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  collection.ReportFailure(commons::ip::to_address("10.0.0.2", 1), 0);
  const auto selection = collection.SelectServers(3, 10);
  EXPECT_EQ(Selected(selection), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
  // A selected address remembers the time passed to the selection, here 10.
  EXPECT_EQ(collection.FindServerByIp("10.0.0.1")->SelectedAt(), 10u);
}

// A list may spell an IPv6 server otherwise than the library writes the address a report names.
class ServerSpellingTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerSpellingTest, AFailureBenchesTheServerHoweverTheListSpelledIt) {
  ServerAddressCollection collection;
  Make(collection);
  collection.SetEmbeddedServers({GetParam(), "2001:db8::2"});
  collection.ReportFailure(commons::ip::to_address("2001:db8::1", 1), 0);
  // At time 10 the bench runs until 2000, so only the second server may appear. A comparison of
  // texts would miss the reported address and leave both selectable.
  EXPECT_EQ(Selected(collection.SelectServers(2, 10)), std::vector<std::string>{"2001:db8::2"});
  // A later list in the library's spelling names the same server: it keeps its bench.
  collection.SetEmbeddedServers({"2001:db8::1", "2001:db8::2"});
  // A third entry here would mean that the new spelling had been added as another server.
  EXPECT_EQ(collection.Addresses().size(), 2u);
  EXPECT_EQ(Selected(collection.SelectServers(2, 20)), std::vector<std::string>{"2001:db8::2"});
}

// Upper-case digits, leading zeros and written-out zero groups: three ways to spell 2001:db8::1.
INSTANTIATE_TEST_SUITE_P(Spellings, ServerSpellingTest,
                         ::testing::Values("2001:DB8::1", "2001:0db8::0001", "2001:db8:0:0:0:0:0:1"));

TEST(ServerAddressCollectionTest, ConsecutiveSelectionsUsePortCycleFromRandomStart) {
  ServerAddressCollection collection;
  Make(collection, {1080, 8000, 25000});
  collection.SetEmbeddedServers({"10.0.0.1", "10.0.0.2"});
  const std::vector<uint16_t> cycle = {1080, 8000, 25000};
  std::set<uint16_t> first_ports;
  for (int round = 0; round < 60; ++round) {
    const auto selection = collection.SelectServers(2, 0);
    ASSERT_EQ(selection.size(), 2u);
    const uint16_t first = commons::ip::address_to_port(selection[0].first);
    const uint16_t second = commons::ip::address_to_port(selection[1].first);
    const size_t index = static_cast<size_t>(std::find(cycle.begin(), cycle.end(), first) - cycle.begin());
    ASSERT_LT(index, cycle.size());
    // Within one selection the next server takes the next port of the list, wrapping at the end: a
    // first port of 25000 is followed by 1080.
    EXPECT_EQ(second, cycle[(index + 1) % cycle.size()]);
    first_ports.insert(first);
  }
  // With even draws one given port is missed with probability (2/3)^60, about 2.7e-11, and there
  // are three ports.
  EXPECT_EQ(first_ports.size(), 3u);  // 60 draws miss a port with probability below 1e-10
}

TEST(ServerAddressCollectionTest, WithoutAggressiveSelectionSelectionsRotate) {
  ServerAddressCollection collection;
  Make(collection);
  collection.EnableAggressiveSelection(false);
  collection.SetEmbeddedServers({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  EXPECT_EQ(Selected(collection.SelectServers(1, 0)), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(Selected(collection.SelectServers(1, 0)), std::vector<std::string>{"10.0.0.2"});
  collection.ReportFailure(commons::ip::to_address("10.0.0.3", 1), 0);
  EXPECT_EQ(Selected(collection.SelectServers(1, 0)), std::vector<std::string>{"10.0.0.1"});
  collection.EnableAggressiveSelection(true);
  EXPECT_EQ(Selected(collection.SelectServers(1, 0)), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(Selected(collection.SelectServers(1, 0)), std::vector<std::string>{"10.0.0.1"});
}

TEST(ServerCollectionsTest, InitializedTableHoldsEveryStackAndTypeWithDefaultPorts) {
  ServerCollectionMap map;
  ServerCollecions::InitializeServerAddresses(&map);
  // Empty means without addresses: the collections already exist and have their ports and names. A
  // single address in one of them, as set below, is enough to end it.
  EXPECT_TRUE(ServerCollecions::IsEmptyServerAddresses(&map));
  EXPECT_EQ(map.at(kIpStackV4).at(kRawTcpServer).Ports(), (std::vector<uint16_t>{1080, 8000, 25000}));
  EXPECT_EQ(map.at(kIpStackV6).at(kKvtLongConnectionServer).Ports(), (std::vector<uint16_t>{6443}));
  EXPECT_EQ(map.at(kIpStackV6).at(kTcpTlsServer).ServerTypeName(), "tcp-tls");
  EXPECT_FALSE(map.at(kIpStackV4).at(kTcpTlsServer).PreferDnsServers());
  EXPECT_TRUE(map.at(kIpStackV6).at(kTcpTlsServer).PreferDnsServers());
  std::vector<std::string> order;
  ServerCollecions::ActionOnAllCollections(&map,
                                           [&](ServerAddressCollection* c) { order.push_back(c->ServerTypeName()); });
  EXPECT_EQ(order.size(), 10u);
  EXPECT_EQ(order.front(), "raw-udp");
  map[kIpStackV6][kTcpTlsServer].SetEmbeddedServers({"::1"});
  EXPECT_FALSE(ServerCollecions::IsEmptyServerAddresses(&map));
  EXPECT_TRUE(ServerCollecions::IsEmptyServerAddresses(nullptr));
  // There is nothing to check afterwards; the call passes by returning from a null table.
  ServerCollecions::InitializeServerAddresses(nullptr);
}

}  // namespace
}  // namespace quaro::access_point::test
