// The server-configuration manager: how a configuration text becomes host lists, buckets,
// channels and switches; how hosts are chosen, rotated and shuffled; the private servers of the
// options; and the access-point address file with the application identity stored beside it.
#include "src/config/XQDNSManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "foundation/XQConstants.h"
#include "foundation/XQEncryptUtils.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using Host = XQDNSManager::Host;

// Joins each host to "address:port" so that tests can compare whole lists in order. A port of -1
// means none was given and is left out, while 0 would still show as ":0".
std::vector<std::string> addresses(const std::vector<Host>& hosts) {
  std::vector<std::string> out;
  for (const Host& host : hosts) out.push_back(host.address() + (host.port == -1 ? "" : ":" + std::to_string(host.port)));
  return out;
}

// Base for the parsing and host-choice tests. Each test gets a new manager and access-point
// double, so recorded calls and positions start afresh.
class DnsParseTest : public ConfigTest {
 protected:
  void SetUp() override { makeManager(makeOptions(), ap); }
  // Parses straight into the manager's own configuration object, so what the lookups return
  // afterwards comes from this text. Several calls in one test act on the same object, which is
  // how the tests show what a second parse resets. The result is the bare error code, with 0 for
  // success.
  int parse(const std::string& json) {
    return dns().parseDnsServer(XQDNSManagerPeer::config(dns()), json, false)->mErrorCode;
  }
  std::vector<std::string> list(int type) { return addresses(XQDNSManagerPeer::hosts(dns(), type)); }

  // Built with the fixture, before SetUp runs, because SetUp hands it to the manager. The tests
  // keep this pointer to script answers and read back the calls made.
  std::shared_ptr<ConfigApClientManager> ap = std::make_shared<ConfigApClientManager>();
};

TEST_F(DnsParseTest, MinimalConfigurationGivesOneChatHostAndTheDefaults) {
  ASSERT_EQ(parse(R"({"plexo-im": {"hosts": [{"ip": "10.0.0.1", "port": "443"}]}})"), 0);
  EXPECT_EQ(list(XQDNSManager::HOST_IM), std::vector<std::string>{"10.0.0.1:443"});
  EXPECT_TRUE(list(XQDNSManager::HOST_REST).empty());
  EXPECT_TRUE(list(XQDNSManager::HOST_MONITOR).empty());
  EXPECT_TRUE(list(XQDNSManager::HOST_RESOLVER).empty());
  // The TCP resolver list is not empty even though the text names no resolver: two local entries
  // are added to it. They carry both a domain and an ip.
  const auto tcp = XQDNSManagerPeer::hosts(dns(), XQDNSManager::HOST_TCP_RESOLVER);
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].domain, "localhost");
  EXPECT_EQ(tcp[0].ip, "127.0.0.1");
  EXPECT_EQ(tcp[0].port, 1);
  const auto serving = dns().servingConfig();
  EXPECT_EQ(serving.servingType, 0);
  EXPECT_EQ(serving.idleSeconds, 180);
  EXPECT_EQ(serving.delaySeconds, 180);
  EXPECT_TRUE(dns().isUploadInPartsEnabled());
  // The manager answers "1" while the configuration object itself holds an empty version, so the
  // two getters are not interchangeable when the text has no "file_version".
  EXPECT_EQ(dns().getFileVersion(), "1");
  EXPECT_EQ(XQDNSManagerPeer::config(dns()).getFileVersion(), "");
}

TEST_F(DnsParseTest, CacheFileIsParsedShuffledAndPacked) {
  // No cache file has been written at this point, so the load fails with 400. The same call
  // succeeds once server.json exists.
  EXPECT_EQ(dns().getDnsListFromLocal()->mErrorCode, 400);
  // A single host keeps the expected list fixed, since the shuffle that follows a load from the
  // cache cannot reorder one entry.
  writeWholeFile(workFile("server.json"), R"({"plexo-im": {"hosts": [{"ip": "10.0.0.1"}]}})");
  EXPECT_EQ(dns().getDnsListFromLocal()->mErrorCode, 0);
  EXPECT_EQ(list(XQDNSManager::HOST_IM), std::vector<std::string>{"10.0.0.1"});
  const std::string packed = workFile("server.gz");
  // On success the returned value is the target path that was passed in, and the size check then
  // makes sure something was written there.
  EXPECT_EQ(dns().compress2GZfile(packed), packed);
  EXPECT_GT(std::filesystem::file_size(packed), 0u);
}

TEST_F(DnsParseTest, TextThatIsNotAConfigurationChangesNothing) {
  ASSERT_EQ(parse(R"({"plexo-im": {"hosts": [{"ip": "10.0.0.1"}]}, "file_version": "7"})"), 0);
  // The last text is valid JSON but has no "plexo-im" member, which is what marks a configuration.
  // It is refused with the same 303 as an empty text, a non-JSON text or an array.
  for (const char* text : {"", "not json", "[1]", R"({"rest": {"hosts": []}})"}) {
    const auto error = dns().parseDnsServer(XQDNSManagerPeer::config(dns()), text, false);
    EXPECT_EQ(error->mErrorCode, 303) << text;
    EXPECT_EQ(error->mDescription, "Unknown server error");
  }
  // A refused text must leave the earlier state whole: the host and version "7" from the first
  // parse are both still there, so the check comes before anything is reset.
  EXPECT_EQ(list(XQDNSManager::HOST_IM), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(XQDNSManagerPeer::config(dns()).getFileVersion(), "7");
}

// The value is spliced into the JSON as it stands, so a text value has to bring its own quotes:
// true is a JSON boolean and "true" a JSON string. The vector holds the calls the access point
// should have received, in order, and is empty when it should not be told.
struct DataReportCase {
  const char* value;
  bool enabled;
  std::vector<bool> apCalls;
};

class DataReportSwitchTest : public DnsParseTest, public ::testing::WithParamInterface<DataReportCase> {};

// A boolean sets the switch in the configuration without a call to the access point, whereas a
// text sets it and passes the result on, even when the result is false.
TEST_P(DataReportSwitchTest, TextValuesAlsoReachTheAccessPoint) {
  ASSERT_EQ(parse(std::string(R"({"plexo-im": {}, "enableDataReport": )") + GetParam().value + "}"), 0);
  EXPECT_EQ(XQDNSManagerPeer::config(dns()).isDataReportEnabled(), GetParam().enabled);
  EXPECT_EQ(ap->dataReportCalls, GetParam().apCalls);
}

INSTANTIATE_TEST_SUITE_P(Values, DataReportSwitchTest,
                         ::testing::Values(DataReportCase{"true", true, {}},
                                           DataReportCase{R"("true")", true, {true}},
                                           DataReportCase{R"("yes")", false, {false}},
                                           DataReportCase{R"("true\u0000x")", false, {false}},
                                           DataReportCase{"1", false, {}}));

// "True" with a capital does not switch anything on. The second parse leaves out
// "uploadinparts_enable" and the switch is on again, so each accepted text starts from the
// defaults and does not inherit the "false" before it.
TEST_F(DnsParseTest, SwitchesCompareTheirTextExactly) {
  ASSERT_EQ(parse(R"({"plexo-im": {}, "gcm_enabled": "True", "uploadinparts_enable": "false"})"), 0);
  EXPECT_FALSE(XQDNSManagerPeer::gcmEnabled(dns()));
  EXPECT_FALSE(dns().isUploadInPartsEnabled());
  ASSERT_EQ(parse(R"({"plexo-im": {}, "gcm_enabled": "true"})"), 0);
  EXPECT_TRUE(XQDNSManagerPeer::gcmEnabled(dns()));
  EXPECT_TRUE(dns().isUploadInPartsEnabled());
}

// One host with the given protocol is put in the named list, and kept tells whether it survives
// the two https options.
struct FilterCase {
  const char* list;
  const char* protocol;
  bool httpsOnly;
  bool httpsAllowed;
  bool kept;
};

class HostFilterTest : public DnsParseTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(HostFilterTest, DropsHostsTheOptionsRuleOutByExactProtocol) {
  // The options must be set before the parse, because hosts are dropped while the lists are being
  // filled and not when a host is looked up.
  options->usingHttpsOnly = GetParam().httpsOnly;
  options->enableHttps = GetParam().httpsAllowed;
  ASSERT_EQ(parse(std::string(R"({"plexo-im": {}, ")") + GetParam().list + R"(": {"hosts": [{"domain": "h", "protocol": ")" +
                  GetParam().protocol + R"("}]}})"),
            0);
  const int type = std::string(GetParam().list) == "rest"       ? XQDNSManager::HOST_REST
                   : std::string(GetParam().list) == "resolver" ? XQDNSManager::HOST_RESOLVER
                                                                : XQDNSManager::HOST_MONITOR;
  EXPECT_EQ(list(type).size(), GetParam().kept ? 1u : 0u);
}

// Only the exact lower-case spelling is filtered. With https required, "http" is dropped but
// "HTTP" stays; with https disallowed, "https" is dropped but "HTTPS" stays. Lookups that need
// https compare the lower-cased protocol instead, so the two steps can judge the same host
// differently.
INSTANTIATE_TEST_SUITE_P(Protocols, HostFilterTest,
                         ::testing::Values(FilterCase{"resolver", "http", true, true, false},
                                           FilterCase{"resolver", "http", false, true, true},
                                           FilterCase{"rest", "HTTP", true, true, true},
                                           FilterCase{"rest", "https", false, false, false},
                                           FilterCase{"rest", "HTTPS", false, false, true},
                                           FilterCase{"mserver-im", "http", true, true, false}));

TEST_F(DnsParseTest, ResolversAreAlsoTcpResolversOnTheTcpPortUnlessTheUrlIsCustom) {
  const std::string json = R"({"plexo-im": {},
    "tcp_resolver": {"hosts": [{"ip": "10.1.1.1", "port": "2021", "channel": "t"}]},
    "resolver": {"hosts": [{"domain": "r.example", "port": "8080", "protocol": "https", "priority": "0"}]}})";
  ASSERT_EQ(parse(json), 0);
  EXPECT_EQ(list(XQDNSManager::HOST_RESOLVER), std::vector<std::string>{"r.example:8080"});
  // The order matters here: first the host from "tcp_resolver", then the copy of the resolver with
  // its port 8080 replaced by 1, then the two local entries. The resolver list and its bucket keep
  // 8080, so the copy must not alter the original.
  EXPECT_EQ(list(XQDNSManager::HOST_TCP_RESOLVER),
            (std::vector<std::string>{"10.1.1.1:2021", "r.example:1", "127.0.0.1:1", "127.0.0.1:1"}));
  EXPECT_EQ(addresses(XQDNSManagerPeer::bucket(dns(), XQDNSManager::HOST_RESOLVER, 0)),
            std::vector<std::string>{"r.example:8080"});
  EXPECT_EQ(dns().getUrlChannel("10.1.1.1:2021"), "t");

  options->dnsURL = "https://custom.example/conf";
  ASSERT_EQ(parse(json), 0);
  EXPECT_EQ(list(XQDNSManager::HOST_RESOLVER), std::vector<std::string>{"r.example:8080"});
  EXPECT_TRUE(list(XQDNSManager::HOST_TCP_RESOLVER).empty());
}

// Each host enters the full list in file order, and a host with a usable priority also enters the
// bucket of that number. The two views are kept side by side, so a change to one has to be matched
// in the other.
TEST_F(DnsParseTest, PrioritiesFillBucketsInFileOrder) {
  ASSERT_EQ(parse(R"({"plexo-im": {"hosts": [
      {"ip": "a", "priority": "1"}, {"ip": "b", "priority": "0"}, {"ip": "c", "priority": "1"},
      {"ip": "d", "priority": "-1"}, {"ip": "e"}, {"ip": "f", "priority": 1}]}})"),
            0);
  EXPECT_EQ(list(XQDNSManager::HOST_IM), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // Three hosts belong to no bucket: d because its priority is negative, e because it has none,
  // and f because its priority is a JSON number and not a text. Priority "0" does count and makes
  // bucket 0.
  EXPECT_EQ(XQDNSManagerPeer::bucketKeys(dns(), XQDNSManager::HOST_IM), (std::vector<int>{0, 1}));
  EXPECT_EQ(addresses(XQDNSManagerPeer::bucket(dns(), XQDNSManager::HOST_IM, 0)), std::vector<std::string>{"b"});
  EXPECT_EQ(addresses(XQDNSManagerPeer::bucket(dns(), XQDNSManager::HOST_IM, 1)),
            (std::vector<std::string>{"a", "c"}));
}

TEST_F(DnsParseTest, KvtHostsAreReadOnlyWhenEnabled) {
  // Enabling the feature without a "plexo-kvt" member is not an error; the list is simply empty.
  ASSERT_EQ(parse(R"({"plexo-im": {}, "enableKVT": "true"})"), 0);
  EXPECT_TRUE(list(XQDNSManager::HOST_KVT).empty());
  ASSERT_EQ(parse(R"({"plexo-im": {}, "enableKVT": "true", "plexo-kvt": {"hosts": [
      {"ip": "10.0.0.5", "encrypt": "true"}, 7, {"domain": "k.example", "port": "9000", "ip": 3}]}})"),
            0);
  const auto kvt = XQDNSManagerPeer::hosts(dns(), XQDNSManager::HOST_KVT);
  // The bare 7 is not an object and is skipped, which leaves two of the three entries.
  ASSERT_EQ(kvt.size(), 2u);
  // A missing port reads as 0 in this list, unlike the chat hosts, where it reads as -1.
  EXPECT_EQ(kvt[0].port, 0);
  EXPECT_TRUE(kvt[0].tls);
  // The ip is a number and reads as absent, so the address falls back to the domain.
  EXPECT_EQ(kvt[1].address(), "k.example");
  EXPECT_EQ(kvt[1].port, 9000);
  EXPECT_FALSE(kvt[1].tls);
  ASSERT_EQ(parse(R"({"plexo-im": {}, "enableKVT": "yes", "plexo-kvt": {"hosts": [{"ip": "x"}]}})"), 0);
  EXPECT_TRUE(list(XQDNSManager::HOST_KVT).empty());
}

TEST_F(DnsParseTest, MembersOfAnotherJsonTypeReadAsAbsent) {
  ASSERT_EQ(parse(R"({"plexo-im": {"hosts": [{"ip": "a", "port": 443}, "x", {"domain": 5}]},
                      "rest": {"hosts": {"ip": "b"}}, "deploy_name": 3, "file_version": 4})"),
            0);
  const auto im = XQDNSManagerPeer::hosts(dns(), XQDNSManager::HOST_IM);
  // Of the three entries, the text "x" is dropped, but {"domain": 5} still makes a host, one with
  // an empty address. Lookups therefore have to check the address themselves and cannot rely on
  // the parser to remove such hosts.
  ASSERT_EQ(im.size(), 2u);
  // The port 443 is a JSON number here, so it counts as not given. Ports are read from texts.
  EXPECT_EQ(im[0].port, -1);
  EXPECT_EQ(im[1].address(), "");
  EXPECT_TRUE(list(XQDNSManager::HOST_REST).empty());
}

TEST_F(DnsParseTest, TheFirstChannelOfAnAddressStays) {
  // "rest" is read before "plexo-im", whatever the order in the text.
  ASSERT_EQ(parse(R"({"plexo-im": {"hosts": [{"ip": "h", "port": "1", "channel": "second"}]},
                      "rest": {"hosts": [{"ip": "h", "port": "1", "channel": "first"},
                                         {"ip": "h", "port": "1", "channel": "third"}]}})"),
            0);
  // All three hosts share the key "h:1". The one read first sets its channel, and neither "third"
  // nor the later "second" overwrites it.
  EXPECT_EQ(dns().getUrlChannel("h:1"), "first");
  // The port is part of the key, so the bare address finds nothing and gives an empty text.
  EXPECT_EQ(dns().getUrlChannel("h"), "");
}

TEST_F(DnsParseTest, TlsChatHostsReplaceThePlainOnes) {
  ASSERT_EQ(parse(R"({"plexo-im": {"hosts": [{"ip": "plain", "priority": "1"}]},
                      "plexo-im-tls": {"hosts": [{"ip": "secure", "priority": "1"}]}})"),
            0);
  const auto im = XQDNSManagerPeer::hosts(dns(), XQDNSManager::HOST_IM);
  ASSERT_EQ(im.size(), 1u);
  EXPECT_EQ(im[0].address(), "secure");
  EXPECT_TRUE(im[0].tls);
  // The bucket must be replaced together with the list; otherwise a lookup by priority 1 would
  // still hand out the plain host.
  EXPECT_EQ(addresses(XQDNSManagerPeer::bucket(dns(), XQDNSManager::HOST_IM, 1)), std::vector<std::string>{"secure"});
  EXPECT_TRUE(dns().isEnableTLSConnect());

  // The mere presence of "plexo-im-tls" discards the plain hosts, even when it brings none of its
  // own. The chat list is then empty and TLS counts as off.
  ASSERT_EQ(parse(R"({"plexo-im": {"hosts": [{"ip": "plain"}]}, "plexo-im-tls": {}})"), 0);
  EXPECT_TRUE(list(XQDNSManager::HOST_IM).empty());
  EXPECT_FALSE(dns().isEnableTLSConnect());
  // Moves the end of validity past the present, so that the lookup meets the empty list itself and
  // not an expired configuration.
  XQDNSManagerPeer::config(dns()).validBefore = XQTimeUtil::intTimestamp() + 60000;
  Host host;
  EXPECT_EQ(dns().getCurrentHost(XQDNSManager::HOST_IM, host, false)->mErrorCode, 304);
}

TEST_F(DnsParseTest, ServingAndHeartbeatSettingsAreRead) {
  ASSERT_EQ(parse(R"({"plexo-im": {}, "serving_config": {"serving_type": "1", "idle_seconds": "60", "delay_seconds": 9},
      "heartbeat_time": {"mobile_heartbeat": {"default_interval": "1000", "min_interval": "500"},
                         "wifi_heartbeat": {"max_interval": "9000"}}})"),
            0);
  const auto serving = dns().servingConfig();
  EXPECT_EQ(serving.servingType, 1);
  EXPECT_EQ(serving.idleSeconds, 60);
  // The delay was given as the number 9, not as a text, so the default of 180 stays.
  EXPECT_EQ(serving.delaySeconds, 180);
  auto heartbeat = dns().heartbeatConfig();
  EXPECT_TRUE(heartbeat.valid);
  EXPECT_EQ(heartbeat.mobileDefault, 1000);
  EXPECT_EQ(heartbeat.mobileMin, 500);
  // Values are taken one by one: the mobile maximum is missing from the text and keeps its
  // default, although its two neighbours were read.
  EXPECT_EQ(heartbeat.mobileMax, 270000);
  EXPECT_EQ(heartbeat.wifiDefault, 120000);
  EXPECT_EQ(heartbeat.wifiMax, 9000);

  ASSERT_EQ(parse(R"({"plexo-im": {}, "heartbeat_time": {"mobile_heartbeat": {}}})"), 0);
  heartbeat = dns().heartbeatConfig();
  // An empty group does not make the settings valid. The values from the first parse are gone too:
  // the mobile minimum is back from 500 to 30000, and the serving type from 1 to 0.
  EXPECT_FALSE(heartbeat.valid);
  EXPECT_EQ(heartbeat.mobileMin, 30000);
  EXPECT_EQ(dns().servingConfig().servingType, 0);
}

TEST_F(DnsParseTest, AppKeyOfTheConfigurationFillsAnOptionsWithoutOne) {
  options->appKey.clear();
  options->appId = "id5";
  ASSERT_EQ(parse(R"({"plexo-im": {}, "app_key": "o#given"})"), 0);
  EXPECT_EQ(options->appKey, "o#given");
  // The adopted key is also written to disk, filed under the application id of the options, so
  // both must be in place when it is stored.
  EXPECT_EQ(readWholeFile(workFile(APPID_APPKEY_FILE)), "{\n    \"id5\":\"o#given\"\n}");
  // Only a missing key is filled in. Once the options hold "o#given", a different key in a later
  // configuration leaves them alone.
  ASSERT_EQ(parse(R"({"plexo-im": {}, "app_key": "o#other"})"), 0);
  EXPECT_EQ(options->appKey, "o#given");
}

// ---- Host choice ---------------------------------------------------------------------------------

class HostChoiceTest : public DnsParseTest {};

TEST_F(HostChoiceTest, NextHostAfterTheLastDownloadsAgainAndStartsOver) {
  applyConfig(R"({"plexo-im": {"hosts": [{"ip": "a"}, {"ip": "b"}, {"ip": "c"}]}})");
  // Position 2 is the last of the three hosts, so moving on would give 3, which is past the end
  // and triggers the new download.
  XQDNSManagerPeer::setPosition(dns(), XQDNSManager::HOST_IM, 2);
  // The answer must be prepared before the lookup, since the access point is asked during that
  // call. Its text replaces the old list, which is why the result is "n1" and the position is 0.
  ap->answerWith({R"({"plexo-im": {"hosts": [{"ip": "n1"}]}})", 1, 2, "", "org#app"});
  ASSERT_EQ(ap->requests, 1);  // the one at construction
  TestLogCapture log;
  Host host;
  ASSERT_EQ(dns().getNextAvailableHost(XQDNSManager::HOST_IM, host, false)->mErrorCode, 0);
  EXPECT_NE(log.text().find("tried all candidates, download again"), std::string::npos);
  // The download asked the access point. Its HTTP task goes on in the background against closed
  // ports and, through the TCP fallback's own host rotation, may already have asked once more.
  EXPECT_GE(ap->requests, 2);
  EXPECT_EQ(host.address(), "n1");
  EXPECT_EQ(XQDNSManagerPeer::position(dns(), XQDNSManager::HOST_IM), 0);
}

TEST_F(HostChoiceTest, NextHostMovesThePosition) {
  applyConfig(R"({"plexo-im": {"hosts": [{"ip": "a"}, {"ip": "b"}, {"ip": "c"}]}})");
  Host host;
  // The position starts at 0, so the step leads to 1 and host "b". The following call for the
  // current host reads the same position without moving it.
  ASSERT_EQ(dns().getNextAvailableHost(XQDNSManager::HOST_IM, host, false)->mErrorCode, 0);
  EXPECT_EQ(host.address(), "b");
  ASSERT_EQ(dns().getCurrentHost(XQDNSManager::HOST_IM, host, false)->mErrorCode, 0);
  EXPECT_EQ(host.address(), "b");
}

TEST_F(HostChoiceTest, BackupPriorityWithoutBucketTakesTheCurrentHostOfASingleHostList) {
  applyConfig(R"({"plexo-im": {"hosts": [{"ip": "only"}]}})");
  Host host;
  // There is no bucket 2, so the choice falls back to the full list. With a single host there is
  // nothing to move on to, and the current one is returned with the position still 0.
  ASSERT_EQ(dns().getHostWithPriority(2, XQDNSManager::HOST_IM, host, false)->mErrorCode, 0);
  EXPECT_EQ(host.address(), "only");
  EXPECT_EQ(XQDNSManagerPeer::position(dns(), XQDNSManager::HOST_IM), 0);

  applyConfig(R"({"plexo-im": {"hosts": [{"ip": "first"}, {"ip": "second"}]}})");
  // With two hosts the same fallback does move on, from "first" to "second". Priority 1 without a
  // bucket then takes the current host, which is "second" because the position was changed by the
  // call before.
  ASSERT_EQ(dns().getHostWithPriority(2, XQDNSManager::HOST_IM, host, false)->mErrorCode, 0);
  EXPECT_EQ(host.address(), "second");
  ASSERT_EQ(dns().getHostWithPriority(1, XQDNSManager::HOST_IM, host, false)->mErrorCode, 0);
  EXPECT_EQ(host.address(), "second");
}

// Repeated calls for the same priority keep returning the first host of the bucket. Rotation works
// on the full list, so callers cannot step through a bucket by asking again.
TEST_F(HostChoiceTest, ABucketIsNeverRotated) {
  applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [{"ip": "A", "priority": "1"}, {"ip": "B", "priority": "1"}]}})");
  for (int i = 0; i < 3; ++i) {
    Host host;
    ASSERT_EQ(dns().getHostWithPriority(1, XQDNSManager::HOST_REST, host, false)->mErrorCode, 0);
    EXPECT_EQ(host.address(), "A");
  }
}

TEST_F(HostChoiceTest, HttpsChoicesCompareTheLowerCasedProtocol) {
  applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [
      {"ip": "plain", "protocol": "http", "priority": "1"},
      {"ip": "upper", "protocol": "HTTPS", "priority": "2"}]}})");
  Host host;
  host.ip = "caller";
  // Bucket 1 holds no https host. The call still answers 0 and leaves the host as the caller
  // passed it in, so the code alone does not tell whether an address was filled in.
  ASSERT_EQ(dns().getHttpsHostWithPriority(host, 1, false)->mErrorCode, 0);
  EXPECT_EQ(host.address(), "caller");
  ASSERT_EQ(dns().getHttpsHostWithPriority(host, 2, false)->mErrorCode, 0);
  EXPECT_EQ(host.address(), "upper");
  Host rest;
  XQDNSManagerPeer::setPosition(dns(), XQDNSManager::HOST_REST, 0);
  // Starting at position 0, the search passes over the http host and stops at index 1. The
  // position stays there, so later lookups in the rest list begin from the https host.
  ASSERT_EQ(dns().getHttpsRestHost(rest, false, false)->mErrorCode, 0);
  EXPECT_EQ(rest.address(), "upper");
  EXPECT_EQ(XQDNSManagerPeer::position(dns(), XQDNSManager::HOST_REST), 1);
}

TEST_F(HostChoiceTest, KvtWithoutHostsIsNotEnabled) {
  applyConfig(R"({"plexo-im": {"hosts": [{"ip": "a"}]}})");
  Host host;
  // A list of this type without hosts means the feature is off and gives 505 from each of the
  // three lookups, not the 304 used for other missing hosts. The unknown type 7 gives 304.
  EXPECT_EQ(dns().getHost(XQDNSManager::HOST_KVT, host, 0)->mErrorCode, 505);
  EXPECT_EQ(dns().getNextAvailableHost(XQDNSManager::HOST_KVT, host, false)->mErrorCode, 505);
  EXPECT_EQ(dns().getHostWithPriority(1, XQDNSManager::HOST_KVT, host, false)->mErrorCode, 505);
  EXPECT_EQ(dns().getHost(7, host, 0)->mErrorCode, 304);
}

TEST_F(HostChoiceTest, DisabledServiceRefusesHosts) {
  applyConfig(R"({"plexo-im": {"hosts": [{"ip": "a"}]}, "serving_config": {"serving_type": "2"}})");
  Host host;
  // Serving type 2 refuses the request before the list is used: "a" is available, yet the answer
  // is 305 and the caller's host stays empty.
  EXPECT_EQ(dns().getHost(XQDNSManager::HOST_IM, host, 0)->mErrorCode, 305);
  EXPECT_EQ(dns().getHostWithPriority(1, XQDNSManager::HOST_IM, host, false)->mErrorCode, 305);
  EXPECT_EQ(host.address(), "");
}

TEST_F(HostChoiceTest, HostWithoutAddressIsRefusedAndNotGivenOut) {
  applyConfig(R"({"plexo-im": {"hosts": [{"port": "1"}]}})");
  Host host;
  host.ip = "caller";
  TestLogCapture log;
  EXPECT_EQ(dns().getHost(XQDNSManager::HOST_IM, host, 0)->mErrorCode, 304);
  // An index past the end gives the same 304 as the host without an address at index 0. In both
  // cases the caller's host must not be overwritten.
  EXPECT_EQ(dns().getHost(XQDNSManager::HOST_IM, host, 5)->mErrorCode, 304);
  EXPECT_NE(log.text().find("host in dnsconfig is invalid"), std::string::npos);
  EXPECT_EQ(host.address(), "caller");
}

TEST_F(HostChoiceTest, ClearedConfigurationAnswersNoHostAndForgetsItsValidity) {
  applyConfig(R"({"plexo-im": {"hosts": [{"ip": "a"}]}, "serving_config": {"serving_type": "1"}})");
  dns().clearDnsConfig();
  Host host;
  EXPECT_EQ(dns().getCurrentHost(XQDNSManager::HOST_IM, host, false)->mErrorCode, 304);
  // Clearing does not empty the host list. The lookup above is refused although "a" is still
  // stored, because the clearing took away the validity and not the hosts.
  EXPECT_EQ(XQDNSManagerPeer::hosts(dns(), XQDNSManager::HOST_IM).size(), 1u);
  std::string validTime;
  ASSERT_TRUE(manager->getConfig("dns_time", validTime, CONFIG_FILE));
  // The lost validity is also written to the configuration file, so it outlasts this manager
  // object.
  EXPECT_EQ(validTime, "-1");
  EXPECT_EQ(dns().servingConfig().servingType, 0);
}

TEST_F(HostChoiceTest, ShuffleKeepsEveryHostAndResetsPositions) {
  applyConfig(R"({"plexo-im": {"hosts": [{"ip": "only"}]},
                  "rest": {"hosts": [{"ip": "a", "priority": "1"}, {"ip": "b", "priority": "1"}, {"ip": "c"}]}})");
  // Position 3 lies outside a list of one host. The shuffle must bring it back to 0 even where
  // there is nothing to reorder.
  XQDNSManagerPeer::setPosition(dns(), XQDNSManager::HOST_IM, 3);
  dns().randomOffer();
  EXPECT_EQ(list(XQDNSManager::HOST_IM), std::vector<std::string>{"only"});
  EXPECT_EQ(XQDNSManagerPeer::position(dns(), XQDNSManager::HOST_IM), 0);
  auto rest = list(XQDNSManager::HOST_REST);
  // The order after a shuffle is random, so both sides are compared sorted: the point is that no
  // host is lost or doubled, in the list or in the bucket.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"a", "b", "c"}));
  auto bucket = addresses(XQDNSManagerPeer::bucket(dns(), XQDNSManager::HOST_REST, 1));
  std::sort(bucket.begin(), bucket.end());
  EXPECT_EQ(bucket, (std::vector<std::string>{"a", "b"}));
}

TEST_F(HostChoiceTest, UrlsUseTheAddressProtocolAndPort) {
  Host host;
  host.domain = "d.example";
  EXPECT_EQ(host.toUrl(), "http://d.example");
  host.ip = "10.0.0.9";
  host.port = 80;
  host.protocol = "HTTPS";
  // Once an ip is set it wins over the domain. The protocol is recognised whatever its case but is
  // written as it was given; one that is neither http nor https falls back to http.
  EXPECT_EQ(host.toUrl(), "HTTPS://10.0.0.9:80");
  host.protocol = "ftp";
  EXPECT_EQ(host.getProtocol(), "http");
}

// ---- Private servers -----------------------------------------------------------------------------

class PrivateHostTest : public ConfigTest {
 protected:
  void SetUp() override {
    auto configs = makeOptions();
    // This has to be set before the manager is made, because construction would otherwise already
    // ask the access point, as it does in the other fixtures.
    configs->privateConfigs->enableDnsConfig = false;
    makeManager(configs, ap);
  }
  std::shared_ptr<ConfigApClientManager> ap = std::make_shared<ConfigApClientManager>();
};

TEST_F(PrivateHostTest, ChatAndResolverHostsComeFromThePrivateOptions) {
  EXPECT_EQ(ap->requests, 0);
  // The private options are changed after construction and still take effect, so they are read at
  // each lookup and not copied once at the start.
  options->privateConfigs->chatServer = "chat.local";
  options->privateConfigs->chatPort = 6717;
  options->privateConfigs->enableTLSConnection = true;
  Host host;
  ASSERT_EQ(dns().getCurrentHost(XQDNSManager::HOST_IM, host, true)->mErrorCode, 0);
  EXPECT_EQ(host.address(), "chat.local");
  EXPECT_EQ(host.port, 6717);
  EXPECT_TRUE(host.tls);
  EXPECT_TRUE(dns().isEnableTLSConnect());
  Host resolver;
  resolver.domain = "caller";
  // No private resolver is set yet, so the answer is 304 with no fallback to another source. The
  // monitor type below is refused in the same way.
  EXPECT_EQ(dns().getHostWithPriority(1, XQDNSManager::HOST_RESOLVER, resolver, true)->mErrorCode, 304);
  EXPECT_EQ(dns().getNextAvailableHost(XQDNSManager::HOST_MONITOR, resolver, true)->mErrorCode, 304);
  options->privateConfigs->dnsServer = "10.9.9.9";
  ASSERT_EQ(dns().getHost(XQDNSManager::HOST_RESOLVER, resolver, 0)->mErrorCode, 0);
  EXPECT_EQ(resolver.address(), "10.9.9.9");
}

// Expected split of one rest server text. The last three fields count only when code is 0; a port
// of -1 means the text had none.
struct RestServerCase {
  const char* server;
  int code;
  const char* protocol;
  const char* ip;
  int port;
};

class PrivateRestServerTest : public PrivateHostTest, public ::testing::WithParamInterface<RestServerCase> {};

TEST_P(PrivateRestServerTest, IsSplitIntoProtocolAddressAndPort) {
  options->privateConfigs->restServer = GetParam().server;
  Host host;
  ASSERT_EQ(dns().getPrivateHost(XQDNSManager::HOST_REST, host)->mErrorCode, GetParam().code);
  if (GetParam().code != 0) return;
  EXPECT_EQ(host.protocol, GetParam().protocol);
  EXPECT_EQ(host.ip, GetParam().ip);
  EXPECT_EQ(host.port, GetParam().port);
  // Also checks that the manager's base URL is built from the same private host, followed by the
  // two parts of the application key as a path.
  EXPECT_EQ(manager->restBaseUrl(true, false), host.toUrl() + "/org/app");
}

// A server without a scheme leaves the protocol empty, which the URL then shows as http. Two
// colons after the scheme, as in "a:1:2", cannot be split into address and port and are refused.
INSTANTIATE_TEST_SUITE_P(Servers, PrivateRestServerTest,
                         ::testing::Values(RestServerCase{"https://rest.local:8443", 0, "https", "rest.local", 8443},
                                           RestServerCase{"http://10.0.0.3", 0, "http", "10.0.0.3", -1},
                                           RestServerCase{"rest.local", 0, "", "rest.local", -1},
                                           RestServerCase{"https://a:1:2", 304, "", "", 0},
                                           RestServerCase{"", 304, "", "", 0}));

TEST_F(PrivateHostTest, RestServerIsParsedOnceWhileItStaysInTheCachedUrl) {
  options->privateConfigs->restServer = "https://rest.local:8443";
  Host host;
  ASSERT_EQ(dns().getHttpsRestHost(host, false, true)->mErrorCode, 0);
  EXPECT_EQ(host.toUrl(), "https://rest.local:8443");
  options->privateConfigs->restServer = "rest.local:8443";
  ASSERT_EQ(dns().getHttpsHostWithPriority(host, 1, true)->mErrorCode, 0);
  EXPECT_EQ(host.protocol, "https");
  // This text does not occur in the cached URL, so it is parsed afresh. It has no scheme, and the
  // earlier https and port 8443 must not linger.
  options->privateConfigs->restServer = "other.local";
  ASSERT_EQ(dns().getPrivateHost(XQDNSManager::HOST_REST, host)->mErrorCode, 0);
  EXPECT_EQ(host.toUrl(), "http://other.local");
  options->privateConfigs->restServer = "https://x:1:2";
  // The https lookup reports a server that cannot be split as 1, while getPrivateHost reports such
  // a text as 304.
  EXPECT_EQ(dns().getHttpsRestHost(host, false, true)->mErrorCode, 1);
}

// ---- Access-point address file -------------------------------------------------------------------

class ApAddressFileTest : public ConfigTest {
 protected:
  std::shared_ptr<ConfigApClientManager> ap = std::make_shared<ConfigApClientManager>();
};

TEST_F(ApAddressFileTest, FirstStartAsksTheAccessPoint) {
  makeManager(makeOptions(), ap);
  EXPECT_EQ(ap->requests, 1);
  EXPECT_EQ(ap->listenerCount(), 1u);
  EXPECT_FALSE(ap->identity);
}

TEST_F(ApAddressFileTest, StoredIdentityOfTheSameApplicationIsHandedToTheAccessPoint) {
  writeWholeFile(workFile(AP_CONFIG_FILE), R"({"appkey": "org#app", "vid": 42, "cid": 7})");
  makeManager(makeOptions(), ap);
  // With a stored identity that matches the options, the start needs no request. The identity is
  // handed over instead, and the manager itself knows the vid too.
  EXPECT_EQ(ap->requests, 0);
  ASSERT_TRUE(ap->identity);
  EXPECT_EQ(ap->identity->appKey, "org#app");
  EXPECT_EQ(ap->identity->vid, 42);
  EXPECT_EQ(ap->identity->cid, 7);
  EXPECT_EQ(dns().vid(), 42);
}

TEST_F(ApAddressFileTest, OptionsWithoutIdentityTakeTheStoredOne) {
  const std::string appId(40, 'i');
  writeWholeFile(workFile(AP_CONFIG_FILE),
                 std::string(R"({"appkey": "o#stored", "appid": ")") +
                     XQEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(appId.data()), appId.size(), 0) +
                     R"("})");
  makeManager(makeOptions("", ""), ap);
  EXPECT_EQ(options->appKey, "o#stored");
  // The stored id has 40 characters, of which the first 32 are kept. The options and the identity
  // given to the access point must agree on the shortened form.
  EXPECT_EQ(options->appId, std::string(32, 'i'));
  EXPECT_EQ(ap->requests, 0);
  ASSERT_TRUE(ap->identity);
  EXPECT_EQ(ap->identity->appId, std::string(32, 'i'));
  EXPECT_EQ(readWholeFile(workFile(APPID_APPKEY_FILE)), "{\n    \"\":\"o#stored\"\n}");
}

TEST_F(ApAddressFileTest, RestoredAppKeyKeepsTheOtherAppIdEntries) {
  writeWholeFile(workFile(AP_CONFIG_FILE), R"({"appkey": "o#stored"})");
  writeWholeFile(workFile(APPID_APPKEY_FILE), R"({"other-id": "x#y"})");
  makeManager(makeOptions("", ""), ap);
  EXPECT_EQ(options->appKey, "o#stored");
  // The restored key is merged into the existing file. Writing just the new entry would lose the
  // key of "other-id".
  EXPECT_EQ(readWholeFile(workFile(APPID_APPKEY_FILE)), "{\n    \"\":\"o#stored\",\n    \"other-id\":\"x#y\"\n}");
}

TEST_F(ApAddressFileTest, ShortOrBrokenStoredAppIdIsNotRestored) {
  for (const char* appId : {"c2hvcnQ=", "!!notbase64"}) {
    writeWholeFile(workFile(AP_CONFIG_FILE), std::string(R"({"appid": ")") + appId + R"("})");
    makeManager(makeOptions("", ""), ap);
    EXPECT_EQ(options->appId, "") << appId;
    // Drops the manager before the next round rewrites the address file and makes a new one in the
    // same folder.
    manager.reset();
  }
}

TEST_F(ApAddressFileTest, PlainListsReadBackInOrderWithoutEmptyAddresses) {
  makeManager(makeOptions(), ap);
  // The last argument tells that the list is not a resolved one, so the domain is not stored. The
  // empty address is left out on writing, which gives two encoded entries for three inputs.
  dns().setIpList(false, {"10.0.0.1", "", "2001:db8::1"}, "ignored", false);
  const std::string file = readWholeFile(workFile(AP_CONFIG_FILE));
  EXPECT_NE(file.find(R"("AP_KVT":["MTAuMC4wLjE=","MjAwMTpkYjg6OjE="])"), std::string::npos) << file;
  EXPECT_NE(file.find("\"AP_KVT_TS\":"), std::string::npos);
  EXPECT_EQ(file.find("ignored"), std::string::npos);
  // The old content shows that the list is replaced and not appended to, while the domain is left
  // alone for a list of this kind.
  std::vector<std::string> ips{"stale"};
  std::string domain = "kept";
  dns().getIpList(false, ips, domain, false);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_EQ(domain, "kept");
  std::vector<std::string> tls;
  dns().getIpList(true, tls, domain, false);
  // The TLS list is stored apart from the plain one, so writing one does not make the other
  // appear.
  EXPECT_TRUE(tls.empty());
}

TEST_F(ApAddressFileTest, ResolvedListsAgeOutAfterSevenDays) {
  makeManager(makeOptions(), ap);
  int64_t now = 1'700'000'000'000;
  // The clock reads the local variable by reference, so changing it moves the manager's time. It
  // must be installed before the list is stored, as the time stamp is taken then.
  XQDNSManagerPeer::setClock(dns(), [&] { return now; });
  dns().setIpList(true, {"10.0.0.1"}, "ap.example", true);
  struct Age {
    int64_t ms;
    bool returned;
  };
  // Pins the exact limit: one millisecond before the full validity the list is still returned, and
  // at the full validity it is not. An expired list yields neither addresses nor domain.
  for (const Age age : {Age{XQDNSManager::kApListValidityMs - 1, true}, Age{XQDNSManager::kApListValidityMs, false}}) {
    now = 1'700'000'000'000 + age.ms;
    std::vector<std::string> ips;
    std::string domain;
    dns().getIpList(true, ips, domain, true);
    EXPECT_EQ(!ips.empty(), age.returned) << age.ms;
    EXPECT_EQ(domain, age.returned ? "ap.example" : "") << age.ms;
  }
}

TEST_F(ApAddressFileTest, EntriesThatAreNotBase64AreSkipped) {
  writeWholeFile(workFile(AP_CONFIG_FILE), R"({"appkey": "org#app", "AP_TLS": ["MTAuMC4wLjE=", "%%", "MTAuMC4wLjI="]})");
  makeManager(makeOptions(), ap);
  std::vector<std::string> ips;
  std::string domain;
  // The entry that cannot be decoded is passed over without ending the read, so the address after
  // it is still found. The file has no time stamp for this list, and a read that does not ask for
  // a resolved list works without one.
  dns().getIpList(true, ips, domain, false);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

}  // namespace
}  // namespace tenvik::test
