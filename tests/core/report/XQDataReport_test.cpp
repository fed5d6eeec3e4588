// The reporter: the rate rule, stamping, the start and stop commands, sampling draws, and the
// strategy fetch against a loopback HTTP server with its "reportConfig.json" record.
#include "foundation/XQDataReport.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/XQAtomicFile.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQHttpRequestMonitor.h"
#include "foundation/XQTaskQueue.h"
#include "foundation/XQTimeUtil.h"
#include "tests/core/report/ReportFakes.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

// Replaces the process-wide request monitor with |monitor|, as a starting session manager does.
void setRequestMonitor(std::shared_ptr<XQHttpRequestMonitorInterface> monitor) {
  // Stored atomically because requests on other threads may load the pointer meanwhile. Passing
  // null takes the monitor away again.
  std::atomic_store(&XQHttpRequest::gHttpRequestMonitorPtr, std::move(monitor));
}

// |text| as the inside of a JSON string (it holds no backslash or control character).
std::string escapeQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Puts a backslash before each double quote, so {"a":1} becomes {\"a\":1} and can stand inside
    // a JSON string.
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The accessChannel field goes in holding a host name; the reporter replaces it with the channel
// the configuration gives for that host.
XQRequestReport::Operation oneEvent(const std::string& channel = "") {
  XQRequestReport::Operation operation;
  XQRequestReport::SubRequestServerApi event;
  event.accessChannel = channel;
  operation.subRequests.push_back(event);
  return operation;
}

class XQDataReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reporter reads the test's own time, so rate windows and record ages follow from the
    // numbers a test sets and not from how fast it runs.
    XQDataReportPeer::setClock(*report, [this] { return now.load(); });
    // Gives each test an empty folder of its own, so no stored strategy record exists unless the
    // test writes one.
    config->work = work.path().string();
    report->setConfigManage(config, service);
  }
  std::string localFile() {
    std::string text;
    XQAtomicFile::read(work.file("reportConfig.json"), text);
    return text;
  }
  // Moves the clock to the given millisecond and then sends one operation with a single event.
  void reportAt(int64_t ms) {
    now = ms;
    auto operation = oneEvent();
    report->reportOperation(operation);
  }

  // Atomic because reporting threads read it through the clock. Declared before the reporter, so
  // that it is destroyed after the reporter whose clock refers to it.
  std::atomic<int64_t> now{1'700'000'000'000};
  xqtest::TempDir work;
  std::unique_ptr<XQDataReport> report = XQDataReportPeer::make();
  std::shared_ptr<FakeReportConfig> config = std::make_shared<FakeReportConfig>();
  std::shared_ptr<RecordingReportService> service = std::make_shared<RecordingReportService>();
};

TEST_F(XQDataReportTest, TwentiethReportWithinASecondSwitchesReportingOffAfterBeingSent) {
  TestLogCapture log;
  // Spreads twenty reports over 900 ms: the first is at 1000, the second at 1047 and the last at
  // 1900, which is still within one second.
  for (int i = 0; i < 20; ++i) reportAt(1000 + i * 900 / 19);
  EXPECT_EQ(service->operationCount(), 20u);
  EXPECT_FALSE(XQDataReportPeer::enabled(*report));
  // More than a minute later reporting is still off: time alone does not switch it on again.
  reportAt(100000);
  EXPECT_EQ(service->operationCount(), 20u);
  const std::string lines = log.text();
  EXPECT_NE(lines.find("event rate too fast, integration sdk error !"), std::string::npos);
  EXPECT_NE(lines.find("report stop, mEnableServer : 0"), std::string::npos);
}

TEST_F(XQDataReportTest, TwentyReportsSpreadOverMoreThanASecondRestartTheCount) {
  // Nineteen reports at 0 to 18 ms and the twentieth at 1001 put 1001 ms between first and last,
  // just beyond the second that would switch reporting off.
  for (int i = 0; i < 20; ++i) reportAt(i == 19 ? 1001 : i);
  EXPECT_TRUE(XQDataReportPeer::enabled(*report));
  // A new run starts at the 21st report: nineteen more in the same millisecond stay below 20.
  for (int i = 0; i < 19; ++i) reportAt(5000);
  EXPECT_TRUE(XQDataReportPeer::enabled(*report));
  reportAt(5000);
  EXPECT_FALSE(XQDataReportPeer::enabled(*report));
  // Twenty from the first run and twenty from the second; the report that triggers the switch is
  // itself still sent.
  EXPECT_EQ(service->operationCount(), 40u);
}

TEST_F(XQDataReportTest, StartCommandAfterTheRuleKeepsCountingFromTheEarlierRun) {
  // All twenty fall in the same millisecond, so the rule applies at the twentieth.
  for (int i = 0; i < 20; ++i) reportAt(0);
  ASSERT_FALSE(XQDataReportPeer::enabled(*report));
  for (int i = 0; i < 5; ++i) reportAt(10);  // off: neither sent nor counted
  report->setEnableServer(true);
  for (int i = 0; i < 20; ++i) reportAt(2000);  // the 40th is measured from time 0
  // Had the start command cleared the count, these twenty reports within one millisecond would
  // have switched reporting off. Measured from time 0 they span 2000 ms, so it stays on.
  EXPECT_TRUE(XQDataReportPeer::enabled(*report));
  EXPECT_EQ(service->operationCount(), 40u);
}

TEST_F(XQDataReportTest, ConcurrentReportersPassExactlyTwentyBeforeTheSwitch) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 10; ++i) {
        auto operation = oneEvent();
        report->reportOperation(operation);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight threads make 80 attempts at one fixed time. Exactly twenty get through only if checking
  // the switch, counting and switching off happen as one step under the reporter's lock.
  EXPECT_EQ(service->operationCount(), 20u);
  EXPECT_FALSE(XQDataReportPeer::enabled(*report));
}

TEST_F(XQDataReportTest, StampsUserNetworkServiceAndChannel) {
  config->channels["api.example.com"] = "main-channel";
  report->setUid("bob");
  report->setUid("");  // keeps bob
  report->setNetworkType(3);
  auto operation = oneEvent("api.example.com");
  // Two events in one operation, to show that the channel is looked up for each event and not once
  // for the operation.
  operation.subRequests.push_back(operation.subRequests.front());
  operation.subRequests.back().accessChannel = "other.example.com";
  report->reportOperation(operation);
  // The reporter stamps the caller's own operation, so the result can be read here as well as in
  // what the service received.
  for (const auto& event : operation.subRequests) {
    EXPECT_EQ(event.uid, "bob");
    EXPECT_EQ(event.net, 3);
    EXPECT_EQ(event.sdkServiceId, "service-1");
    EXPECT_EQ(event.sdkProduct, 1);
    EXPECT_EQ(event.appkey, "app#key");
  }
  EXPECT_EQ(operation.subRequests.front().accessChannel, "main-channel");
  // A host the configuration does not know loses its name and gets an empty channel.
  EXPECT_EQ(operation.subRequests.back().accessChannel, "");
  EXPECT_EQ(service->operations.at(0).subRequests.front().accessChannel, "main-channel");
}

TEST_F(XQDataReportTest, WithoutServerConfigurationEventsKeepTheirHostAndGetNoAppKey) {
  // getUrlChannel now returns no value, which the reporter must tell apart from the empty channel
  // of an unknown host: the host, port included, stays as it was.
  config->hasDnsManager = false;
  TestLogCapture log;
  auto operation = oneEvent("api.example.com:443");
  report->reportOperation(operation);
  EXPECT_EQ(operation.subRequests.front().accessChannel, "api.example.com:443");
  EXPECT_EQ(operation.subRequests.front().appkey, "");
  EXPECT_NE(log.text().find("mConfigManager or mConfigManager->getDnsManager() is nullptr"), std::string::npos);
}

TEST_F(XQDataReportTest, SessionRecordCarriesTheStartOptions) {
  report->reportSdkSession();
  ASSERT_EQ(service->sessions.size(), 1u);
  const auto& session = service->sessions[0];
  EXPECT_EQ(session.appkey, "app#key");
  EXPECT_EQ(session.sdkVersion, "4.1.0");
  EXPECT_EQ(session.sdkProduct, 1);
  EXPECT_EQ(session.os, -1);  // OS type 5, an application's own
  EXPECT_EQ(session.deviceId, "install-1");
  EXPECT_EQ(session.did, "did-1");
  // The session time is taken from the reporter's clock, in milliseconds.
  EXPECT_EQ(session.lts, now.load());
}

TEST(XQDataReportOsTest, MapsOsTypesToReportCodes) {
  auto report = XQDataReportPeer::make();
  // Pairs of OS type and report code. Types outside the known range, here 7 and -1, give -1 just
  // as type 5 does.
  const std::pair<int, int> cases[] = {{0, 2}, {1, 1}, {2, 6}, {3, 8}, {4, 5}, {5, -1}, {6, 10}, {7, -1}, {-1, -1}};
  for (const auto& [type, code] : cases) EXPECT_EQ(report->OsMapping(type), code) << type;
}

TEST_F(XQDataReportTest, StartCommandRaisesRatesOnce) {
  const std::pair<int, int> cases[] = {{3000, 13000}, {10000, 20000}};
  for (const auto& [rate, raised] : cases) {
    // The command adds 10000 to each rate: 3000 becomes 13000, 10000 becomes 20000 and the
    // statistic rate 1.0 becomes 10001.0. The second command finds raised rates and must leave
    // them alone.
    XQDataReportPeer::setRates(*report, rate, 1.0, 2.0);
    report->setEnableServer(true);
    report->setEnableServer(true);
    EXPECT_EQ(XQDataReportPeer::uidRate(*report), raised);
    EXPECT_DOUBLE_EQ(XQDataReportPeer::statisticRate(*report), 10001.0);
    EXPECT_TRUE(XQDataReportPeer::accountSampled(*report));
  }
  report->setEnableServer(false);
  EXPECT_FALSE(XQDataReportPeer::enabled(*report));
}

TEST_F(XQDataReportTest, DrawsPassUpToTheirRate) {
  int draw = 0;
  // Ignores the range it is asked for and captures by reference, so that changing the variable
  // fixes the next draw.
  XQDataReportPeer::setRandom(*report, [&draw](int) { return draw; });
  // Rates run from 0 to 10 and draws up to 2147483647, and a draw passes up to rate / 10 of that
  // range. For rate 5 the limit is 1073741823.5, so 1073741823 passes and 1073741824 does not.
  // Rate 0 still lets the draw 0 through.
  const struct {
    double rate;
    int draw;
    bool passes;
  } cases[] = {{10.0, 2147483646, true}, {0.0, 0, true}, {0.0, 1, false}, {5.0, 1073741823, true},
               {5.0, 1073741824, false}};
  for (const auto& c : cases) {
    XQDataReportPeer::setRates(*report, 0, c.rate, c.rate);
    draw = c.draw;
    EXPECT_EQ(report->statictisEventSampling(), c.passes) << c.rate << " " << c.draw;
    EXPECT_EQ(report->exceptionalEventSampling(), c.passes) << c.rate << " " << c.draw;
  }
}

TEST_F(XQDataReportTest, AccountSamplingFollowsTheUidRate) {
  report->setUid("carol");
  // 10000 takes in every account and 0 none. The event rates stand at 10.0, which the highest
  // draws pass too, so the account rate alone decides the outcome.
  XQDataReportPeer::setRates(*report, 10000, 10.0, 10.0);
  report->accountSampling();
  EXPECT_TRUE(XQDataReportPeer::accountSampled(*report));
  EXPECT_TRUE(report->eventStateInterceptor(false));
  EXPECT_TRUE(report->eventStateInterceptor(true));
  XQDataReportPeer::setRates(*report, 0, 10.0, 10.0);
  report->accountSampling();
  EXPECT_FALSE(XQDataReportPeer::accountSampled(*report));
  EXPECT_FALSE(report->eventStateInterceptor(false));
  // A negative rate from the server reads as a large unsigned one.
  XQDataReportPeer::setRates(*report, -1, 10.0, 10.0);
  report->accountSampling();
  // Read as an unsigned 32-bit number, -1 is 4294967295, far above the 10000 that already takes in
  // every account.
  EXPECT_TRUE(XQDataReportPeer::accountSampled(*report));
}

// The strategy fetch against a real HTTP server on loopback.
TEST_F(XQDataReportTest, StoredStrategyRecordStaysWholeWhenTheDiskFillsUp) {
  xqtest::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  config->work = disk.path();
  // A reporter made after the work folder has moved to the small disk, so that it has known no
  // other folder.
  auto onDisk = XQDataReportPeer::make();
  onDisk->setConfigManage(config, service);
  XQDataReport::StrategyConfig stored;
  stored.samplingTime = 1'700'000'000;
  stored.samplingInterval = 3600;
  stored.strategyConfig = R"({"enableServer":true})";
  onDisk->setLocalConfig(stored);
  std::string before;
  XQAtomicFile::read(disk.file("reportConfig.json"), before);
  // Makes sure that the first record was really stored; otherwise the final comparison could pass
  // with two empty texts.
  ASSERT_NE(before.find("enableServer"), std::string::npos);

  ASSERT_TRUE(disk.fill());
  // Larger than any room the old record's blocks could give back.
  XQDataReport::StrategyConfig larger = stored;
  larger.strategyConfig = R"({"pad":")" + std::string(64 * 1024, 'x') + R"("})";
  onDisk->setLocalConfig(larger);
  disk.free();

  std::string after;
  XQAtomicFile::read(disk.file("reportConfig.json"), after);
  // Equal bytes rule out both a shortened old record and a partly written new one.
  EXPECT_EQ(after, before);
}

class StrategyFetchTest : public XQDataReportTest {
 protected:
  void SetUp() override {
    XQDataReportTest::SetUp();
    // Set after the reporter already has the configuration. That works because the reporter asks
    // the configuration for the host when it needs it.
    config->monitor = server.url("");
    report->setFetchTimeout(std::chrono::seconds(5));
  }
  TestHttpServer server;
};

TEST_F(StrategyFetchTest, MissingLocalRecordFetchesAppliesAndStoresTheInnerStrategy) {
  const std::string strategy =
      R"({"enableServer":true,"samplingRateOfUid":5000,"samplingRateOfStatisticEvent":0.5,)"
      R"("samplingRateOfExceptionalEvent":1,"samplingInterval":3600,"continuousSamplingDuration":60})";
  TestHttpReply reply;
  // The strategy arrives as a string under "data", so its quotes are escaped once and it has to be
  // parsed a second time.
  reply.body = std::string(R"({"data":)") + "\"" +
               escapeQuotes(strategy) + "\"}";
  server.setReply(reply);

  // The work folder holds no record yet, which makes a fetch due.
  report->getLocalConfig();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].uri, "/api/v1/sdk/config?appkey=app%23key&version=4.1.0");
  EXPECT_TRUE(XQDataReportPeer::enabled(*report));
  EXPECT_EQ(XQDataReportPeer::uidRate(*report), 5000);
  // The server sends shares from 0 to 1 and the reporter keeps ten times that: 0.5 becomes 5.0 and
  // 1 becomes 10.0. The uid rate is kept as sent.
  EXPECT_DOUBLE_EQ(XQDataReportPeer::statisticRate(*report), 5.0);
  EXPECT_DOUBLE_EQ(XQDataReportPeer::exceptionalRate(*report), 10.0);
  EXPECT_FALSE(XQDataReportPeer::needFetch(*report));

  // The record's time is in seconds, here 1700000000. The strategy is stored as escaped text, and
  // its interval and duration are repeated beside it.
  const std::string expected = R"({"samplingTime":)" + std::to_string(now.load() / 1000) +
                               R"(,"strategyConfig":")" + escapeQuotes(strategy) +
                               R"(","samplingInterval":3600,"continuousSamplingDuration":60})";
  EXPECT_EQ(localFile(), expected);

  // The stored record is valid for an hour: the next start applies it without a fetch.
  auto restarted = XQDataReportPeer::make();
  // One minute later, well within the 3600 seconds for which the record holds.
  XQDataReportPeer::setClock(*restarted, [this] { return now.load() + 60'000; });
  restarted->setConfigManage(config, service);
  restarted->getLocalConfig();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(XQDataReportPeer::uidRate(*restarted), 5000);
}

TEST_F(StrategyFetchTest, FailedFetchTriesTwiceThenSwitchesReportingOffAndKeepsTheFile) {
  // A sampling time of 0 makes the record long out of date, so a fetch is due although the file
  // exists.
  ASSERT_TRUE(XQAtomicFile::write(work.file("reportConfig.json"),
                                  R"({"samplingTime":0,"strategyConfig":"","samplingInterval":1})", 0644));
  TestHttpReply reply;
  reply.status = 503;
  reply.body = "busy";
  server.setReply(reply);
  TestLogCapture log;

  report->getLocalConfig();

  // The first attempt and one repeat, no more.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_FALSE(XQDataReportPeer::enabled(*report));
  EXPECT_FALSE(XQDataReportPeer::accountSampled(*report));
  // A failed fetch must not touch the stored record.
  EXPECT_EQ(localFile(), R"({"samplingTime":0,"strategyConfig":"","samplingInterval":1})");
  EXPECT_NE(log.text().find("getConfigInfo appkey : app#key version : 4.1.0 return code : 503  response : busy"),
            std::string::npos);
}

// Counts the monitor's calls for a new download of the server configuration.
class RefetchCounter : public XQHttpErrorListener {
 public:
  void onNeedFetchDNS() override { ++signals; }
  std::atomic<int> signals{0};
};

TEST_F(StrategyFetchTest, FailedFetchesCountTowardTheServerConfigurationRefetch) {
  TestHttpReply reply;
  reply.status = 502;
  reply.body = R"({"error":"bad_gateway","error_description":"monitor down"})";
  server.setReply(reply);
  auto monitor = std::make_shared<XQHttpRequestMonitor>();
  RefetchCounter counter;
  monitor->addListener(&counter);
  setRequestMonitor(monitor);
  TestLogCapture log;

  // Each stale start fetches twice; the sixth failure in a row asks for the server configuration.
  for (int start = 0; start < 3; ++start) report->getLocalConfig();
  // Taken away before the assertions and before the counter goes out of scope, so that no later
  // request can reach a listener that no longer exists.
  setRequestMonitor(nullptr);

  EXPECT_EQ(server.requests().size(), 6u);
  // Three starts with two attempts each give six failures, and together they ask for the refetch
  // once.
  EXPECT_EQ(counter.signals.load(), 1);
  EXPECT_NE(log.text().find("return code : 502  response : " + reply.body + " and error desc: monitor down"),
            std::string::npos)
      << log.text();
}

TEST_F(StrategyFetchTest, QueuedFetchRetriesWhileAFetchIsStillDue) {
  TestHttpReply failure;
  failure.status = 500;
  server.setReply(failure);
  report->getLocalConfig();
  ASSERT_TRUE(XQDataReportPeer::needFetch(*report));
  TestHttpReply success;
  // The strategy stands at the top level here, without a "data" wrapper; both forms are accepted.
  success.body = R"({"enableServer":true,"samplingRateOfUid":10000})";
  server.setReply(success);

  auto queue = XQTaskQueue::create(1, "ReportTestQueue");
  report->setTaskQueue(queue);
  report->fetchConfigInfo();
  std::promise<void> drained;
  queue->addTask([&drained] { drained.set_value(); });  // the queue is serial: the fetch ran before
  // The time limit turns a stuck queue into a failed test instead of one that never ends.
  ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // Two failed attempts from the first start and the one that succeeded in the queue.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(XQDataReportPeer::needFetch(*report));
  EXPECT_TRUE(XQDataReportPeer::enabled(*report));
  // The quotes appear with backslashes because the strategy is stored as text inside the record's
  // string.
  EXPECT_NE(localFile().find(R"(\"samplingRateOfUid\":10000)"), std::string::npos) << localFile();
}

TEST_F(StrategyFetchTest, RecentRecordWithEmptyStrategyStillFetches) {
  // The time is now and the interval a whole day, so age cannot be what triggers the fetch: the
  // empty strategy is.
  const std::string record = R"({"samplingTime":)" + std::to_string(now.load() / 1000) +
                             R"(,"strategyConfig":"","samplingInterval":86400,"continuousSamplingDuration":0})";
  ASSERT_TRUE(XQAtomicFile::write(work.file("reportConfig.json"), record, 0644));
  TestHttpReply reply;
  reply.body = R"({"enableServer":false})";
  server.setReply(reply);
  report->getLocalConfig();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(XQDataReportPeer::enabled(*report));
}

// A strategy text that holds blanks (as the server may write it) is stored inside the record's
// string: the whole record is read back, and the stored strategy applies without a fetch.
TEST_F(StrategyFetchTest, StoredStrategyHoldingBlanksAppliesWithoutAFetch) {
  const std::string record = R"({"samplingTime":)" + std::to_string(now.load() / 1000) +
                             R"(,"strategyConfig":"{\"enableServer\": true, \"samplingRateOfUid\": 5000}")" +
                             R"(,"samplingInterval":3600,"continuousSamplingDuration":0})";
  ASSERT_TRUE(XQAtomicFile::write(work.file("reportConfig.json"), record, 0644));
  TestHttpReply reply;
  // The server would switch reporting off, so finding it on below shows that the stored strategy
  // was the one applied.
  reply.body = R"({"enableServer":false})";
  server.setReply(reply);
  report->getLocalConfig();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(XQDataReportPeer::enabled(*report));
  EXPECT_EQ(XQDataReportPeer::uidRate(*report), 5000);
}

TEST_F(XQDataReportTest, StrategiesOfTheWrongFormSwitchReportingOffWithoutHarm) {
  for (const char* text : {"", "not json", "[1,2]", R"({"enableServer":"yes"})", R"({"data":5})",
                           R"({"enableServer":true,"samplingRateOfUid":"many"})"}) {
    // Switched on again for each text, so that finding it off afterwards is the work of that text.
    report->setEnableServer(true);
    XQDataReportPeer::setRates(*report, 7, 1.0, 1.0);
    report->setConfigContent(text);
    // Only the last text stays on: its switch is a proper boolean, and the rate of the wrong type
    // does not cancel it.
    const bool expectOn = std::string(text).find("many") != std::string::npos;
    EXPECT_EQ(XQDataReportPeer::enabled(*report), expectOn) << text;
  }
}

TEST_F(XQDataReportTest, StartCommandRewritesTheLocalRecordWithTheRaisedRates) {
  // The values are the sampling time, the interval and the strategy; the duration is left out and
  // is stored as 0.
  report->setLocalConfig({100, 3600, R"({"enableServer":false,"samplingRateOfUid":3000,"other":1})"});
  XQDataReportPeer::setRates(*report, 3000, 2.0, 4.0);
  report->setEnableServer(true);
  // The switch changes to true and the uid rate from 3000 to 13000, while the unknown key "other"
  // is kept. The two event rates were raised as well, but the stored strategy did not name them
  // and they are not added.
  EXPECT_EQ(localFile(), R"({"samplingTime":100,"strategyConfig":"{\"enableServer\":true,\"samplingRateOfUid\":13000,)"
                         R"(\"other\":1}","samplingInterval":3600,"continuousSamplingDuration":0})");
}

// Without a work folder the record has no file: it must not be written at the file-system root
// (the test user is root in CI, so a write there would succeed).
TEST(XQDataReportNoWorkFolderTest, RecordIsNotWrittenAtTheFileSystemRoot) {
  const bool before = std::filesystem::exists("/reportConfig.json");  // another program's: left alone
  auto report = XQDataReportPeer::make();
  auto config = std::make_shared<FakeReportConfig>();
  // Joined with a slash and the file name, an empty folder would give a path at the root.
  config->work = "";
  report->setConfigManage(config, std::make_shared<RecordingReportService>());
  report->setLocalConfig({100, 3600, R"({"enableServer":true})"});
  const bool after = std::filesystem::exists("/reportConfig.json");
  std::error_code ignored;
  if (!before) std::filesystem::remove("/reportConfig.json", ignored);  // made only by a failing run
  // If the file was there beforehand, its presence proves nothing, so the check then passes.
  EXPECT_TRUE(before || !after);
}

TEST_F(XQDataReportTest, NoMonitorHostMeansNoFetch) {
  TestLogCapture log;
  report->getLocalConfig();
  // Without a monitor host the URL comes out empty, whatever query is passed in, and the fetch
  // gives up with a note in the log.
  EXPECT_EQ(report->getServiceUrl("&x=1"), "");
  EXPECT_NE(log.text().find("url is invalid"), std::string::npos);
}

}  // namespace
}  // namespace tenvik::test
