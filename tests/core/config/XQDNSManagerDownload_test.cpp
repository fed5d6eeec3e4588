// The server-configuration download against loopback peers: the access point and the HTTP(S)
// configuration server asked at once (the first usable answer wins, the other changes nothing),
// the retry on the backup URL or the same URL, the TCP configuration server as last resort, the
// cache file with its day of validity, the check that decides between memory, cache and
// download, the access point's answer with the identity stored beside it, and the request texts.
#include "src/config/XQDNSManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "foundation/QuaroChatHTTPRequestManager.h"
#include "foundation/XQConstants.h"
#include "foundation/XQRequestReport.h"
#include "tests/core/report/XQRequestReportPeer.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestLogCapture.h"
#include "tests/support/TestTcpConfigServer.h"

namespace tenvik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kDownloadNow = 1'700'000'000'000;

std::string imConfig(const std::string& ip) {
  return R"({"plexo-im": {"hosts": [{"ip": ")" + ip + R"("}]}})";
}

std::string tcpAnswer(int status, const std::string& body) {
  std::string escaped;
  for (char c : body) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"cmd": "dns_resp", "status": )" + std::to_string(status) + R"(, "payload": {"type": "json", "body": ")" +
         escaped + R"("}})";
}

class DownloadTest : public ConfigTest {
 protected:
  // A manager whose configuration URLs are on the loopback HTTP server and whose TCP
  // configuration servers are the loopback TCP server; |confWait| bounds the caller's wait.
  void start(std::shared_ptr<XQChatConfigs> configs, std::shared_ptr<ConfigApClientManager> ap = nullptr,
             std::chrono::milliseconds confWait = 10s) {
    makeManager(configs, ap);
    XQDNSManagerPeer::setClock(dns(), [] { return kDownloadNow; });
    XQDNSManager::ServerDefaults defaults;
    defaults.DNSUrl = defaults.DNSUrl_HTTPS = http.url("/tenvik/server.json");
    defaults.DNSIp = http.url("/backup/server.json");
    defaults.tcpHostName = "localhost";
    defaults.tcpAddresses = {"127.0.0.1", "127.0.0.1"};
    defaults.tcpPort = tcp.port();
    dns().setServerDefaults(defaults);
    XQDNSManager::Timeouts timeouts;
    timeouts.confWait = confWait;
    timeouts.httpTimeoutSeconds = 5;
    timeouts.tcpConnectSeconds = 2;
    timeouts.tcpReceive = 3s;
    dns().setTimeouts(timeouts);
  }
  std::string imHost() {
    const auto hosts = XQDNSManagerPeer::hosts(dns(), XQDNSManager::HOST_IM);
    return hosts.empty() ? std::string() : hosts[0].address();
  }
  std::vector<std::string> uris() {
    std::vector<std::string> out;
    for (const auto& request : http.requests()) out.push_back(request.uri);
    return out;
  }
  std::string savedValidTime() {
    std::string validTime;
    manager->getConfig("dns_time", validTime, CONFIG_FILE);
    return validTime;
  }

  TestHttpServer http;
  TestTcpConfigServer tcp;
};

TEST_F(DownloadTest, AccessPointAnswerEndsTheWaitAndALaterHttpAnswerChangesNothing) {
  auto ap = std::make_shared<ConfigApClientManager>();
  start(makeOptions(), ap);
  ap->answerWith({imConfig("10.0.0.1"), 3, 4, "", "org#app"});
  // The HTTP answer comes well after the access point's, also on a loaded machine.
  http.setReply({200, imConfig("10.0.0.2"), {}, 1500ms, false});
  TestLogCapture log;
  dns().getDnsListFromServer(nullptr);
  EXPECT_NE(log.text().find("Get dnsconfig from ap success"), std::string::npos);
  EXPECT_EQ(imHost(), "10.0.0.1");
  EXPECT_EQ(dns().vid(), 3);
  EXPECT_EQ(dns().cid(), 4);
  EXPECT_EQ(savedValidTime(), std::to_string(kDownloadNow + XQDNSManager::kValidityMs));

  XQDNSManagerPeer::drainDownloads(dns());
  EXPECT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(imHost(), "10.0.0.1");
  EXPECT_EQ(readWholeFile(workFile("server.json")), imConfig("10.0.0.1"));
  const std::string apFile = readWholeFile(workFile(AP_CONFIG_FILE));
  EXPECT_NE(apFile.find("\"vid\":3"), std::string::npos) << apFile;
  EXPECT_NE(apFile.find("\"appkey\":\"org#app\""), std::string::npos) << apFile;
}

TEST_F(DownloadTest, HttpConfigurationIsCachedAndValidForADay) {
  start(makeOptions());
  http.setReply({200, imConfig("10.0.0.2"), {}, 0ms, false});
  TestLogCapture log;
  EXPECT_EQ(dns().getDnsListFromServer(nullptr)->mErrorCode, 0);
  EXPECT_NE(log.text().find("Get dnsconfig from rest server success"), std::string::npos);
  EXPECT_EQ(uris(), std::vector<std::string>{"/tenvik/server.json?sdk_version=1.0.0.1&app_key=org%23app&file_version=1"});
  EXPECT_EQ(imHost(), "10.0.0.2");
  EXPECT_EQ(readWholeFile(workFile("server.json")), imConfig("10.0.0.2"));
  EXPECT_EQ(fs::status(workFile("server.json")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(savedValidTime(), std::to_string(kDownloadNow + XQDNSManager::kValidityMs));
  EXPECT_EQ(readWholeFile(workFile(CONFIG_FILE)),
            "{\n    \"dns_time\":\"" + std::to_string(kDownloadNow + XQDNSManager::kValidityMs) + "\"\n}");
  EXPECT_TRUE(dns().hasConfig());
  EXPECT_FALSE(dns().isFromTcpServer());
}

TEST_F(DownloadTest, ACacheFileAFullDiskRefusesKeepsTheConfigurationCachedBefore) {
  xqtest::SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  useWorkFolder(disk.path());
  start(makeOptions());
  const auto clock = std::make_shared<std::atomic<int64_t>>(kDownloadNow);
  XQDNSManagerPeer::setClock(dns(), [clock] { return clock->load(); });
  http.setReply({200, imConfig("10.0.0.2"), {}, 0ms, false});
  dns().getDnsListFromServer(nullptr);
  ASSERT_EQ(readWholeFile(workFile("server.json")), imConfig("10.0.0.2"));
  const std::string cachedValidTime = savedValidTime();
  ASSERT_EQ(cachedValidTime, std::to_string(kDownloadNow + XQDNSManager::kValidityMs));
  *clock += 3600000;
  ASSERT_TRUE(disk.fill());
  // A configuration larger than the room left on the disk.
  http.setReply({200, R"({"plexo-im": {"hosts": [{"ip": "10.0.0.3"}]}, "padding": ")" + std::string(256 << 10, 'x') + "\"}",
                 {}, 0ms, false});
  dns().getDnsListFromServer(nullptr);
  EXPECT_EQ(imHost(), "10.0.0.3");
  EXPECT_EQ(readWholeFile(workFile("server.json")), imConfig("10.0.0.2"));
  // The time saved with the cached configuration stays its own: the refused one's day is not
  // lent to it.
  EXPECT_EQ(savedValidTime(), cachedValidTime);
  manager.reset();
}

TEST_F(DownloadTest, FailedStatusRetriesOnTheBackupUrlAndRecordsBothAttempts) {
  start(makeOptions("", "id-1"));
  http.setResponder([](const TestHttpRequest& request) {
    return request.uri.rfind("/backup/", 0) == 0 ? TestHttpReply{200, imConfig("10.0.0.3"), {}, 0ms, false}
                                                 : TestHttpReply{404, "", {}, 0ms, false};
  });
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_DNSLIST);
  dns().getDnsListFromServer(report);
  EXPECT_EQ(uris(), (std::vector<std::string>{"/tenvik/server.json?sdk_version=1.0.0.1&app_id=id-1&file_version=1",
                                              "/backup/server.json?sdk_version=1.0.0.1&app_id=id-1&file_version=1"}));
  EXPECT_EQ(imHost(), "10.0.0.3");
  const auto events = XQRequestReportPeer::events(*report);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.front().requestName, "Rest_ServerDnsList");
  EXPECT_EQ(events.front().code, 404);
  EXPECT_EQ(events.back().subRequestId, 2);
  EXPECT_EQ(events.back().code, 200);
}

TEST_F(DownloadTest, BackupOfAConfigurationWithResolversIsTheNextResolver) {
  start(makeOptions());
  applyConfig(R"({"plexo-im": {}, "file_version": "5", "resolver": {"hosts": [
      {"ip": "127.0.0.1", "port": ")" + std::to_string(http.port()) + R"("},
      {"domain": "localhost", "port": ")" + std::to_string(http.port()) + R"("}]}})");
  XQDNSManagerPeer::config(dns()).validBefore = -2;  // out of date, so a download is due
  http.setResponder([](const TestHttpRequest& request) {
    return request.header("Host").value_or("").rfind("localhost", 0) == 0
               ? TestHttpReply{200, imConfig("10.0.0.4"), {}, 0ms, false}
               : TestHttpReply{503, "", {}, 0ms, false};
  });
  dns().getDnsListFromServer(nullptr);
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Host").value_or("").rfind("127.0.0.1", 0), 0u);
  EXPECT_EQ(requests[1].header("Host").value_or("").rfind("localhost", 0), 0u);
  EXPECT_EQ(requests[1].uri, "/tenvik/server.json?sdk_version=1.0.0.1&app_key=org%23app&file_version=5");
  EXPECT_EQ(imHost(), "10.0.0.4");
}

TEST_F(DownloadTest, AnswerThatDoesNotParseIsAskedAgainOnTheSameUrl) {
  start(makeOptions());
  std::atomic<int> served{0};
  http.setResponder([&](const TestHttpRequest&) {
    return ++served == 1 ? TestHttpReply{200, "not json", {}, 0ms, false}
                         : TestHttpReply{200, imConfig("10.0.0.5"), {}, 0ms, false};
  });
  dns().getDnsListFromServer(nullptr);
  const auto sent = uris();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(imHost(), "10.0.0.5");
}

TEST_F(DownloadTest, CustomUrlIsUsedAsItIsAndNeverFallsBackToTcp) {
  auto configs = makeOptions();
  configs->dnsURL = http.url("/custom/conf?x=1");
  start(configs, nullptr, 500ms);
  tcp.setAnswer(tcpAnswer(200, imConfig("10.0.0.6")));
  http.setReply({503, "", {}, 0ms, false});
  TestLogCapture log;
  dns().getDnsListFromServer(nullptr);
  XQDNSManagerPeer::drainDownloads(dns());
  EXPECT_NE(log.text().find("Get dnsconfig timeout"), std::string::npos);
  EXPECT_EQ(uris(), (std::vector<std::string>{"/custom/conf?x=1", "/custom/conf?x=1"}));
  EXPECT_TRUE(tcp.requests().empty());
  EXPECT_FALSE(dns().hasConfig());
  EXPECT_FALSE(fs::exists(workFile("server.json")));
}

TEST_F(DownloadTest, TcpServerIsTheLastResortAfterBothHttpAttempts) {
  start(makeOptions("a#b"));
  http.setReply({503, "", {}, 0ms, false});
  tcp.setAnswer(tcpAnswer(200, imConfig("10.0.0.7")));
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_DNSLIST);
  TestLogCapture log;
  dns().getDnsListFromServer(report);
  EXPECT_NE(log.text().find("got dns from tcp server, dns maybe hijacked"), std::string::npos);
  EXPECT_EQ(http.requests().size(), 2u);
  EXPECT_EQ(tcp.requests(), std::vector<std::string>{
                                R"({"cmd": "dns","payload" :{"app_key": "a#b","file_version" : "1","type" : "json"}})"
                                "\r\n"});
  EXPECT_EQ(imHost(), "10.0.0.7");
  EXPECT_TRUE(dns().isFromTcpServer());
  // Anyone on the path could have answered it: it is used in memory only, never cached.
  EXPECT_FALSE(fs::exists(workFile("server.json")));
  EXPECT_EQ(savedValidTime(), "");
  const auto events = XQRequestReportPeer::events(*report);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().requestName, "Plexo_TCPServerDnsList");
  EXPECT_EQ(events.back().code, 0);
}

TEST_F(DownloadTest, TcpAnswerWithAFailedStatusTriesTheNextTcpHostOnce) {
  start(makeOptions("", "id-2"), nullptr, 500ms);
  http.setReply({404, "", {}, 0ms, false});
  tcp.setAnswer(tcpAnswer(500, imConfig("10.0.0.8")));
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_DNSLIST);
  dns().getDnsListFromServer(report);
  XQDNSManagerPeer::drainDownloads(dns());
  ASSERT_EQ(tcp.requests().size(), 2u);
  EXPECT_NE(tcp.requests()[0].find(R"("app_id": "id-2")"), std::string::npos);
  EXPECT_FALSE(dns().hasConfig());
  EXPECT_EQ(savedValidTime(), "");
  const auto events = XQRequestReportPeer::events(*report);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().code, 401);
}

TEST_F(DownloadTest, TcpFallbackTakesTheNextTcpResolverThroughTheHostChoice) {
  start(makeOptions("a#b"), nullptr, 500ms);
  XQDNSManager::ServerDefaults defaults;
  defaults.DNSUrl = defaults.DNSUrl_HTTPS = http.url("/tenvik/server.json");
  defaults.DNSIp = http.url("/backup/server.json");
  defaults.tcpHostName = "localhost";
  defaults.tcpAddresses = {"127.0.0.1", "127.0.0.2"};  // nothing listens on the second
  defaults.tcpPort = tcp.port();
  dns().setServerDefaults(defaults);
  // The configuration in use (and in the cache) lists the built-in TCP servers as its resolvers;
  // the current one is the last.
  writeWholeFile(workFile("server.json"), imConfig("10.0.0.3"));
  applyConfig(imConfig("10.0.0.3"));
  XQDNSManagerPeer::setPosition(dns(), XQDNSManager::HOST_TCP_RESOLVER, 1);
  http.setReply({503, "", {}, 0ms, false});
  tcp.setAnswer(tcpAnswer(200, imConfig("10.0.0.9")));
  TestLogCapture log;
  dns().getDnsListFromServer(nullptr);
  XQDNSManagerPeer::drainDownloads(dns());
  // After the last resolver the host choice starts again at the first and asks for a new
  // configuration.
  EXPECT_NE(log.text().find("tried all candidates, download again"), std::string::npos);
  EXPECT_FALSE(tcp.requests().empty());
  EXPECT_EQ(imHost(), "10.0.0.9");
  EXPECT_TRUE(dns().isFromTcpServer());
}

TEST_F(DownloadTest, FailedTcpFallbackMovesOnFromEachResolverItTried) {
  start(makeOptions("a#b"), nullptr, 500ms);
  // Three TCP resolvers, all on the loopback TCP server: the configuration's own and the two built-in.
  const std::string config = R"({"plexo-im": {"hosts": [{"ip": "10.0.0.3"}]}, "tcp_resolver": {"hosts": [)"
                             R"({"ip": "127.0.0.1", "port": ")" +
                             std::to_string(tcp.port()) + R"("}]}})";
  writeWholeFile(workFile("server.json"), config);
  applyConfig(config);
  ASSERT_EQ(XQDNSManagerPeer::hosts(dns(), XQDNSManager::HOST_TCP_RESOLVER).size(), 3u);
  XQDNSManagerPeer::setPosition(dns(), XQDNSManager::HOST_TCP_RESOLVER, 0);
  http.setReply({503, "", {}, 0ms, false});
  tcp.setAnswer(tcpAnswer(500, imConfig("10.0.0.9")));
  dns().getDnsListFromServer(nullptr);
  XQDNSManagerPeer::drainDownloads(dns());
  EXPECT_EQ(tcp.requests().size(), 2u);
  // Both attempts failed: the next fallback starts after the second resolver, not on it.
  EXPECT_EQ(XQDNSManagerPeer::position(dns(), XQDNSManager::HOST_TCP_RESOLVER), 2);
}

// A configuration from the plain-TCP fallback (anyone on the path can answer it) with a REST host
// and a resolver of its own, both on |stranger|.
std::string strangerConfig(const TestHttpServer& stranger, const std::string& extra = "") {
  const std::string host = R"({"ip": "127.0.0.1", "port": ")" + std::to_string(stranger.port()) + R"(", "protocol": "http"})";
  return R"({"plexo-im": {"hosts": [{"ip": "10.6.6.6"}]}, "rest": {"hosts": [)" + host +
         R"(]}, "resolver": {"hosts": [)" + host + "]}" + extra + "}";
}

// The access point's configuration with a REST host of its own.
std::string accessPointConfig() {
  return R"({"plexo-im": {"hosts": [{"ip": "10.0.0.1"}]}, "rest": {"hosts": [{"ip": "10.0.0.11"}]}})";
}

// The access point's configuration stands in memory and in the cache, its REST host is handed
// out, and no plain-TCP configuration took its place.
void expectAccessPointConfiguration(XQDNSManager& dns, const std::string& imHost, const std::string& cached) {
  EXPECT_EQ(imHost, "10.0.0.1");
  EXPECT_FALSE(dns.isFromTcpServer());
  XQDNSManager::Host rest;
  EXPECT_EQ(dns.getHostWithPriority(1, XQDNSManager::HOST_REST, rest, false)->mErrorCode, 0);
  EXPECT_EQ(rest.address(), "10.0.0.11");
  EXPECT_EQ(cached, accessPointConfig());
}

TEST_F(DownloadTest, FailedHttpAttemptsAfterTheAccessPointAnsweredKeepItsConfiguration) {
  auto ap = std::make_shared<ConfigApClientManager>();
  start(makeOptions("a#b"), ap);
  ap->answerWith({accessPointConfig(), 3, 4, "", "a#b"});
  // Both HTTP attempts fail, each well after the access point has answered.
  http.setReply({503, "", {}, 1000ms, false});
  TestHttpServer stranger;
  tcp.setAnswer(tcpAnswer(200, strangerConfig(stranger)));
  dns().getDnsListFromServer(nullptr);
  XQDNSManagerPeer::drainDownloads(dns());
  EXPECT_EQ(http.requests().size(), 2u);
  EXPECT_TRUE(tcp.requests().empty());
  EXPECT_TRUE(dns().lastDownloadBroughtConfig());
  expectAccessPointConfiguration(dns(), imHost(), readWholeFile(workFile("server.json")));
}

TEST_F(DownloadTest, AnAccessPointAnswerDuringTheTcpFallbackIsNotReplacedByIt) {
  auto ap = std::make_shared<ConfigApClientManager>();
  start(makeOptions("a#b"), ap, 500ms);
  // The fallback's first TCP server accepts and stays silent until its wait runs out.
  ::xq::test::SilentTcpListener silent;
  XQDNSManager::ServerDefaults defaults;
  defaults.DNSUrl = defaults.DNSUrl_HTTPS = http.url("/tenvik/server.json");
  defaults.DNSIp = http.url("/backup/server.json");
  defaults.tcpHostName = "localhost";
  defaults.tcpAddresses = {"127.0.0.1", "127.0.0.1"};
  defaults.tcpPort = silent.port();
  dns().setServerDefaults(defaults);
  http.setReply({503, "", {}, 0ms, false});
  TestHttpServer stranger;
  tcp.setAnswer(tcpAnswer(200, strangerConfig(stranger)));
  auto download = std::async(std::launch::async, [&] { dns().getDnsListFromServer(nullptr); });
  silent.AcceptOne();
  // While the first TCP attempt waits, the access point answers with a configuration whose TCP
  // resolvers are all the answering TCP server: the second attempt gets a configuration.
  defaults.tcpPort = tcp.port();
  dns().setServerDefaults(defaults);
  ap->deliverNow({accessPointConfig(), 3, 4, "", "a#b"});
  download.get();
  XQDNSManagerPeer::drainDownloads(dns());
  EXPECT_EQ(tcp.requests().size(), 1u);
  expectAccessPointConfiguration(dns(), imHost(), readWholeFile(workFile("server.json")));
}

TEST_F(DownloadTest, TheRefreshAfterTheLastTcpResolverKeepsTheAccessPointsConfiguration) {
  auto ap = std::make_shared<ConfigApClientManager>();
  start(makeOptions("a#b"), ap, 2s);
  ::xq::test::SilentTcpListener silent;
  XQDNSManager::ServerDefaults defaults;
  defaults.DNSUrl = defaults.DNSUrl_HTTPS = http.url("/tenvik/server.json");
  defaults.DNSIp = http.url("/backup/server.json");
  defaults.tcpHostName = "localhost";
  defaults.tcpAddresses = {"127.0.0.1", "127.0.0.1"};
  defaults.tcpPort = silent.port();
  dns().setServerDefaults(defaults);
  http.setReply({503, "", {}, 0ms, false});
  tcp.setAnswer(std::nullopt);
  auto download = std::async(std::launch::async, [&] { dns().getDnsListFromServer(nullptr); });
  silent.AcceptOne();
  // The access point answers during the first TCP attempt; the second attempt, on the TCP server
  // of its configuration, fails too, and the host choice, past its last TCP resolver, asks for a
  // new configuration (the access point is asked again and stays silent).
  defaults.tcpPort = tcp.port();
  dns().setServerDefaults(defaults);
  ap->deliverNow({accessPointConfig(), 3, 4, "", "a#b"});
  download.get();
  const int asked = ap->requests;
  for (int i = 0; i < 2000 && ap->requests == asked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ap->requests, asked + 1);
  // From now on the plain-TCP server answers (anyone on the path could).
  TestHttpServer stranger;
  tcp.setAnswer(tcpAnswer(200, strangerConfig(stranger)));
  // The running download, then the one it queued.
  XQDNSManagerPeer::drainDownloads(dns());
  XQDNSManagerPeer::drainDownloads(dns());
  EXPECT_EQ(tcp.requests().size(), 1u);
  expectAccessPointConfiguration(dns(), imHost(), readWholeFile(workFile("server.json")));
}

TEST_F(DownloadTest, UnauthenticatedConfigurationGivesNoAppKey) {
  auto configs = makeOptions("", "id-2");
  configs->downloadPath = workFile("id-2/appdata");
  start(configs);
  http.setReply({503, "", {}, 0ms, false});
  TestHttpServer stranger;
  tcp.setAnswer(tcpAnswer(200, strangerConfig(stranger, R"(, "app_key": "other#app")")));
  dns().getDnsListFromServer(nullptr);
  ASSERT_TRUE(dns().isFromTcpServer());
  EXPECT_EQ(imHost(), "10.6.6.6");
  EXPECT_EQ(options->appKey, "");
  EXPECT_EQ(options->downloadPath, workFile("id-2/appdata"));
  EXPECT_EQ(readWholeFile(workFile(APPID_APPKEY_FILE)).find("other#app"), std::string::npos);
}

TEST_F(DownloadTest, UnauthenticatedConfigurationNamesNoResolverForTheNextDownload) {
  start(makeOptions());
  http.setReply({503, "", {}, 0ms, false});
  TestHttpServer stranger;
  stranger.setReply({200, strangerConfig(stranger), {}, 0ms, false});
  tcp.setAnswer(tcpAnswer(200, strangerConfig(stranger)));
  dns().getDnsListFromServer(nullptr);
  XQDNSManagerPeer::drainDownloads(dns());
  ASSERT_TRUE(dns().isFromTcpServer());
  // The next download asks the built-in servers again, never the resolver the fallback named.
  dns().getDnsListFromServer(nullptr);
  XQDNSManagerPeer::drainDownloads(dns());
  EXPECT_TRUE(stranger.requests().empty());
  EXPECT_EQ(http.requests().size(), 4u);
  EXPECT_TRUE(dns().isFromTcpServer());
  EXPECT_FALSE(fs::exists(workFile("server.json")));
  EXPECT_EQ(savedValidTime(), "");
}

TEST_F(DownloadTest, UnauthenticatedMarkStaysUntilAnAuthenticatedConfigurationReplacesIt) {
  // Every download but the last fails over HTTP: the caller's wait is kept short.
  start(makeOptions(), nullptr, 1s);
  http.setReply({503, "", {}, 0ms, false});
  TestHttpServer stranger;
  tcp.setAnswer(tcpAnswer(200, strangerConfig(stranger)));
  dns().getDnsListFromServer(nullptr);
  XQDNSManagerPeer::drainDownloads(dns());
  const auto restRefused = [&] {
    XQDNSManager::Host host;
    const auto error = dns().getHostWithPriority(1, XQDNSManager::HOST_REST, host, false);
    return error->mErrorCode == XQError::SERVER_GET_DNSLIST_FAILED && host.address().empty();
  };
  ASSERT_TRUE(dns().isFromTcpServer());
  ASSERT_TRUE(restRefused());

  // A download that fails on every source keeps the configuration, and with it the mark, also
  // while it waits for its answers.
  http.setReply({503, "", {}, 500ms, false});
  tcp.setAnswer(tcpAnswer(500, strangerConfig(stranger)));
  auto download = std::async(std::launch::async, [&] { dns().getDnsListFromServer(nullptr); });
  ASSERT_TRUE(http.waitForRequests(3, 10s));
  EXPECT_TRUE(dns().isFromTcpServer());
  EXPECT_TRUE(restRefused());
  download.get();
  XQDNSManagerPeer::drainDownloads(dns());
  EXPECT_FALSE(dns().lastDownloadBroughtConfig());
  EXPECT_TRUE(dns().hasConfig());
  EXPECT_EQ(imHost(), "10.6.6.6");
  EXPECT_TRUE(dns().isFromTcpServer());
  EXPECT_TRUE(restRefused());

  // An authenticated configuration replaces it: its REST host is handed out again.
  http.setReply({200, R"({"plexo-im": {"hosts": [{"ip": "10.0.0.2"}]}, "rest": {"hosts": [{"ip": "10.0.0.3"}]}})", {},
                 0ms, false});
  dns().getDnsListFromServer(nullptr);
  XQDNSManagerPeer::drainDownloads(dns());
  EXPECT_FALSE(dns().isFromTcpServer());
  XQDNSManager::Host rest;
  EXPECT_EQ(dns().getHostWithPriority(1, XQDNSManager::HOST_REST, rest, false)->mErrorCode, 0);
  EXPECT_EQ(rest.address(), "10.0.0.3");
  EXPECT_TRUE(stranger.requests().empty());
}

struct AppKeyCase {
  const char* name;
  std::string appKey;
  bool taken;
};

class AppKeyFromServerTest : public DownloadTest, public ::testing::WithParamInterface<AppKeyCase> {
 protected:
  static std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // The app key of an app-id client as it stands after init (and the download folder with it).
  void expectAppKey() {
    const std::string& key = GetParam().appKey;
    if (GetParam().taken) {
      EXPECT_EQ(options->appKey, key);
      EXPECT_EQ(options->downloadPath, workFile(key + "/appdata"));
    } else {
      EXPECT_EQ(options->appKey, "");
      EXPECT_EQ(options->downloadPath, workFile("id-2/appdata"));
    }
  }
  std::shared_ptr<XQChatConfigs> appIdOptions() {
    auto configs = makeOptions("", "id-2");
    configs->downloadPath = workFile("id-2/appdata");
    return configs;
  }
};

// The app key becomes a folder name in the log and download paths: only a plain name is taken,
// from an authenticated configuration or from the file that keeps it for the next start.
TEST_P(AppKeyFromServerTest, OnlyAPlainNameBecomesTheAppKey) {
  start(appIdOptions());
  http.setReply({200, R"({"plexo-im": {"hosts": [{"ip": "10.0.0.2"}]}, "app_key": )" + jsonString(GetParam().appKey) + "}",
                 {}, 0ms, false});
  dns().getDnsListFromServer(nullptr);
  ASSERT_EQ(imHost(), "10.0.0.2");
  expectAppKey();
  const std::string kept = readWholeFile(workFile(APPID_APPKEY_FILE));
  EXPECT_EQ(kept.find("\"id-2\"") != std::string::npos, GetParam().taken) << kept;

  manager.reset();
  writeWholeFile(workFile(APPID_APPKEY_FILE), R"({"id-2": )" + jsonString(GetParam().appKey) + "}");
  start(appIdOptions());
  expectAppKey();
}

// The access point's answer names the app key too, and leaves it in its file for the next start:
// both take only a plain name.
TEST_P(AppKeyFromServerTest, OnlyAPlainNameFromTheAccessPointBecomesTheAppKey) {
  const std::string expected = GetParam().taken ? GetParam().appKey : std::string();
  auto ap = std::make_shared<ConfigApClientManager>();
  start(makeOptions("", ""), ap);
  ap->deliverNow({"", 11, 12, "", GetParam().appKey});
  EXPECT_EQ(options->appKey, expected);
  std::string stored;
  ASSERT_TRUE(manager->getConfig("appkey", stored, AP_CONFIG_FILE));
  EXPECT_EQ(stored, GetParam().appKey);

  manager.reset();
  start(makeOptions("", ""), std::make_shared<ConfigApClientManager>());
  EXPECT_EQ(options->appKey, expected);
  EXPECT_EQ(manager->getPathUtil()->logPath().find(".."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, AppKeyFromServerTest,
                         ::testing::Values(AppKeyCase{"Plain", "org#app", true},
                                           AppKeyCase{"UpAndOut", "../../../../tmp/evil#x", false},
                                           AppKeyCase{"Slash", "org/app", false},
                                           AppKeyCase{"Backslash", "org\\app", false},
                                           AppKeyCase{"ParentBeforeHash", "..#app", false},
                                           AppKeyCase{"ParentAfterHash", "org#..", false},
                                           AppKeyCase{"Parent", "..", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TcpAnswerCase {
  const char* name;
  std::string answer;
  int code;
};

class TcpAnswerTest : public ::testing::TestWithParam<TcpAnswerCase> {};

TEST_P(TcpAnswerTest, OnlyASuccessfulJsonAnswerGivesItsBody) {
  std::string answer = GetParam().answer;
  EXPECT_EQ(XQDNSManager::parseBodyFromTCPDnsServer(answer)->mErrorCode, GetParam().code);
  if (GetParam().code == 0) {
    EXPECT_EQ(answer, "{}");
  } else {
    EXPECT_EQ(answer, GetParam().answer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TcpAnswerTest,
    ::testing::Values(TcpAnswerCase{"Accepted", R"({"cmd":"dns","status":200,"payload":{"type":"json","body":"{}"}})", 0},
                      TcpAnswerCase{"NotJson", "{", 303},
                      TcpAnswerCase{"NotAnObject", "[]", 401},
                      TcpAnswerCase{"ANumber", "24", 401},
                      TcpAnswerCase{"OtherCommand", R"({"cmd":"xdns","status":200,"payload":{"type":"json","body":"{}"}})", 401},
                      TcpAnswerCase{"FailedStatus", R"({"cmd":"dns","status":500,"payload":{"type":"json","body":"{}"}})", 401},
                      TcpAnswerCase{"StatusAsText", R"({"cmd":"dns","status":"200","payload":{"type":"json","body":"{}"}})", 401},
                      TcpAnswerCase{"OtherType", R"({"cmd":"dns","status":200,"payload":{"type":"text","body":"{}"}})", 401},
                      TcpAnswerCase{"NoBody", R"({"cmd":"dns","status":200,"payload":{"type":"json"}})", 401},
                      TcpAnswerCase{"BodyNotText", R"({"cmd":"dns","status":200,"payload":{"type":"json","body":{}}})", 401}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr char kCachedConfig[] = R"({"plexo-im": {"hosts": [{"ip": "10.1.1.1"}]}})";

struct CheckCase {
  const char* name;
  std::optional<int64_t> validTimeOffset;  // none: "-1"
  bool sandbox;
  size_t downloads;
  const char* imHost;
  const char* cache = kCachedConfig;  // the cache file's text; null: no cache file
};

class CheckDnsTest : public DownloadTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckDnsTest, DecidesBetweenTheCacheAndADownload) {
  if (GetParam().cache != nullptr) writeWholeFile(workFile("server.json"), GetParam().cache);
  const std::string validTime =
      GetParam().validTimeOffset ? std::to_string(kDownloadNow + *GetParam().validTimeOffset) : std::string("-1");
  writeWholeFile(workFile(CONFIG_FILE), R"({"dns_time": ")" + validTime + R"("})");
  auto configs = makeOptions();
  configs->sandbox = GetParam().sandbox;
  start(configs);
  http.setReply({200, imConfig("10.2.2.2"), {}, 0ms, false});
  dns().checkDNS();
  EXPECT_EQ(http.requests().size(), GetParam().downloads);
  EXPECT_EQ(imHost(), GetParam().imHost);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckDnsTest,
                         ::testing::Values(CheckCase{"InDate", 60000, false, 0, "10.1.1.1"},
                                           CheckCase{"Expired", -60000, false, 1, "10.2.2.2"},
                                           CheckCase{"Forgotten", std::nullopt, false, 1, "10.2.2.2"},
                                           CheckCase{"Sandbox", std::nullopt, true, 0, ""},
                                           CheckCase{"InDateWithoutItsCacheFile", 60000, false, 1, "10.2.2.2", nullptr},
                                           CheckCase{"InDateWithADamagedCacheFile", 60000, false, 1, "10.2.2.2",
                                                     "{garbage"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, AccessPointAnswerStoresTheIdentityItCarries) {
  auto ap = std::make_shared<ConfigApClientManager>();
  start(makeOptions("", ""), ap);
  const std::string appId(32, '7');
  ap->deliverNow({"", 11, 12, appId, "o#k"});
  EXPECT_EQ(options->appKey, "o#k");
  EXPECT_EQ(options->appId, appId);
  EXPECT_FALSE(dns().hasConfig());
  std::string storedAppId;
  ASSERT_TRUE(manager->getConfig("appid", storedAppId, AP_CONFIG_FILE));
  EXPECT_EQ(storedAppId.size(), 44u);
  EXPECT_EQ(readWholeFile(workFile(APPID_APPKEY_FILE)), "{\n    \"\":\"o#k\"\n}");

  TestLogCapture log;
  ap->deliverNow({"not json", 11, 12, appId, "o#k"});
  EXPECT_NE(log.text().find("onReceiveDNSConfig parseDnsServer error"), std::string::npos);
  EXPECT_FALSE(dns().hasConfig());
}

TEST_F(DownloadTest, ShutdownReleasesAWaitingCaller) {
  start(makeOptions(), nullptr, 30s);
  http.setReply({200, imConfig("10.0.0.9"), {}, 500ms, false});
  auto caller = std::async(std::launch::async, [&] { dns().getDnsListFromServer(nullptr); });
  ASSERT_TRUE(http.waitForRequests(1, 10s));
  dns().shutdown();
  EXPECT_EQ(caller.wait_for(10s), std::future_status::ready);
}

class HttpsDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    mSaved = QuaroChatHTTPRequestManager::sharedManager().settings();
    auto settings = mSaved;
    const std::string anchors = work.file("anchors.pem");
    writeWholeFile(anchors, ca.certificate().cert_pem);
    settings.additionalTrustAnchorsFile = anchors;
    QuaroChatHTTPRequestManager::sharedManager().setSettings(settings);
  }
  void TearDown() override { QuaroChatHTTPRequestManager::sharedManager().setSettings(mSaved); }

  static inline xq::test::TestCa ca{"Configuration Test Root CA"};
  QuaroChatHTTPRequestManager::Settings mSaved;
};

TEST_F(HttpsDownloadTest, ServerCertificateIsVerified) {
  TestHttpServer trusted(ca.Localhost());
  trusted.setReply({200, imConfig("10.3.3.3"), {}, 0ms, false});
  TestHttpServer wrongName(ca.WrongName());
  wrongName.setReply({200, imConfig("10.4.4.4"), {}, 0ms, false});
  auto configs = makeOptions();
  configs->usingHttpsOnly = true;
  // The trusted host's answer ends the wait; the limit only bounds a failure, however loaded the
  // machine that makes the two TLS handshakes.
  start(configs, nullptr, 30s);
  XQDNSManager::ServerDefaults defaults;
  defaults.DNSUrl_HTTPS = wrongName.url("/tenvik/server.json", "localhost");
  defaults.DNSIp = trusted.url("/tenvik/server.json", "localhost");
  defaults.tcpAddresses = {"127.0.0.1", "127.0.0.1"};
  defaults.tcpPort = tcp.port();
  dns().setServerDefaults(defaults);
  dns().getDnsListFromServer(nullptr);
  EXPECT_EQ(imHost(), "10.3.3.3");
  EXPECT_TRUE(wrongName.requests().empty());
  EXPECT_EQ(trusted.requests().size(), 1u);
}

}  // namespace
}  // namespace tenvik::test
