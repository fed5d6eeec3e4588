// The runtime's side of analytics: when the report client exists and how it is set up, what the
// data-report listeners are told, analytics payloads as report packets, and the crash records
// of earlier runs reported as crash events with their dumps uploaded to a loopback HTTP server;
// the record file goes only when nothing of it would be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XQLog.h"
#include "foundation/XQUtil.h"
#include "ostrelcrashevent.pb.h"
#include "ostreldata.pb.h"
#include "src/report/XQCrashMonitor.h"
#include "src/runtime/DataReportCallback.h"
#include "src/runtime/XQAPClientManager.h"
#include "tests/core/support/APClientManagerTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestLogCapture.h"
#include "transport/access_point/tenvik_conf_response.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Option = RecordingDataReportListener::Option;

// Shared set-up for the report tests. The runtime gets a factory that makes recording report
// clients, so a test reads what the runtime did from `record` and what it announced from
// `listener`. The constructor only wires these up; nothing runs until a test calls start() or
// init().
class ReportsTest : public ::testing::Test {
 protected:
  ReportsTest() {
    manager.setDeployment(deployment);
    manager.setReportClientFactory(recordingFactory(record));
    manager.addDataReportListener(&listener);
  }
  // The runtime is cleared while the listener is still registered, so the listener is taken out
  // only once the loop has stopped.
  ~ReportsTest() override {
    manager.clear();
    manager.removeDataReportListener(&listener);
  }

  // Runs the runtime for "org#app" with |appId|, |vid| and |cid| known, once its start-up has
  // stopped logging.
  void start(const std::string& appId = "the-id", int vid = 42, int cid = 7) {
    // The deployment is handed over a second time because a derived fixture or a test may have
    // changed it since the constructor did so: CrashReportTest fills in its upload URL after this
    // class's constructor has run.
    manager.setDeployment(deployment);
    manager.init("org#app", XQChatConfigs::AREA_NA, appId);
    manager.set("org#app", appId, vid, cid);
    // The loop is drained first and the address attempts after it, so that a log capture begun
    // after start() isn't mixed with start-up lines.
    XQAPClientManagerPeer::drainLoop(manager);
    XQAPClientManagerPeer::drainAttempts(manager);
  }
  // Switching reports and sending payloads are carried out by the loop thread, so tests call this
  // before they check the outcome of either.
  void drain() { XQAPClientManagerPeer::drainLoop(manager); }

  // The members above `manager` are declared first so that they are destroyed after it; the
  // runtime holds a plain pointer to the listener.
  XQAPClientManager::Deployment deployment = emptyDeployment();
  std::shared_ptr<ReportClientRecord> record = std::make_shared<ReportClientRecord>();
  RecordingDataReportListener listener;
  XQAPClientManager manager{"/tmp", "install-1"};
};

// One set of start values in which either the app id or the vid is missing while the other is
// valid.
struct MissingCase {
  const char* name;
  const char* appId;
  int vid;
};

class ReportDecisionTest : public ReportsTest, public ::testing::WithParamInterface<MissingCase> {};

// A vid of 0 counts as not known. Both cases end in the same log line, so the case with "the-id"
// and vid 0 also logs that the appId is empty. No listener is told and no client is made.
TEST_P(ReportDecisionTest, WaitsForTheAppIdAndTheVid) {
  start(GetParam().appId, GetParam().vid);
  TestLogCapture log;
  manager.enableDataReport(true);
  drain();
  EXPECT_NE(log.text().find("appId is empty,enable data report later"), std::string::npos);
  EXPECT_TRUE(listener.optionsNow().empty());
  EXPECT_EQ(record->madeCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Missing, ReportDecisionTest,
                         ::testing::Values(MissingCase{"AppId", "", 42}, MissingCase{"Vid", "the-id", 0}),
                         [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

TEST_F(ReportsTest, TheReportClientIsMadeOnTheLoopWithTheRuntimesSettings) {
  start();
  manager.enableDataReport(true);
  drain();
  // An option holds the data-report switch, the vid and the crash-report switch. Here data reports
  // went to 1 for vid 42, and -1 marks the crash switch as not part of this decision.
  EXPECT_EQ(listener.optionsNow(), (std::vector<Option>{{1, 42, -1}}));
  // The client is made on the loop thread while the test reads the record from its own, hence the
  // lock. It is taken after drain(), when the making is done.
  std::lock_guard<std::mutex> guard(record->mutex);
  ASSERT_EQ(record->made, 1);
  // The client must be made on the loop thread, which is named "ap", and not on the thread that
  // called enableDataReport().
  EXPECT_EQ(record->threads.front(), "ap");
  const XQReportClientConfig& config = record->contexts[0].config;
  EXPECT_NE(record->contexts[0].transportFactory, nullptr);
  EXPECT_EQ(config.transportType, 1);
  EXPECT_EQ(config.deactivationIntervalMs, 120000u);
  EXPECT_EQ(config.batchResendIntervalMs, 10000u);
  EXPECT_EQ(config.maxPayloadBytes, 1300u);
  EXPECT_EQ(config.cacheLimitPackets, 1000u);
  EXPECT_EQ(config.allocationTimeoutMs, 300000u);
  EXPECT_EQ(config.slicePackets, 100u);
  // The internal vid stays 0 although the runtime's vid is 42; that vid travels in each report
  // packet instead. The token is the app id given to start().
  EXPECT_EQ(config.internalVid, 0u);
  EXPECT_EQ(config.token, "the-id");
  EXPECT_TRUE(record->callbackSet);
  EXPECT_EQ(record->edgeSnis, std::vector<std::string>{"edge.localhost"});
  ASSERT_EQ(record->allocators.size(), 1u);
  EXPECT_NE(record->allocators[0].accessPointManager, nullptr);
  // The area name follows the AREA_NA that start() passes to init().
  EXPECT_EQ(record->allocators[0].areaName, "NA");
  EXPECT_EQ(record->allocators[0].edgeDomain, "");
}

TEST_F(ReportsTest, AfterTheBackupCertificateNameReportEdgesAreCheckedWithTheBackupEdgeName) {
  start();
  // The failure is delivered on the loop thread. Code 8 is the name mismatch that moves the
  // runtime to its backup certificate name; the address serves only as an example.
  XQAPClientManagerPeer::onLoop(manager, [&] {
    manager.OnCertVerifyFailed(quaro::commons::ip::to_address("10.0.0.1", 443), 8);
  });
  // The switch has to be complete before reports are enabled, because the test expects the client
  // to be given the backup edge name alone, with no primary name before it.
  drain();
  manager.enableDataReport(true);
  drain();
  std::lock_guard<std::mutex> guard(record->mutex);
  EXPECT_EQ(record->edgeSnis, std::vector<std::string>{"edge.backup.localhost"});
}

TEST_F(ReportsTest, SwitchingOnTwiceChangesNothingAndOffDropsTheClient) {
  start();
  manager.enableDataReport(true);
  // The second call follows before the loop is drained, so it must be recognised as a repeat even
  // when the first may still be waiting. One announcement and one client are expected for the two
  // calls.
  manager.enableDataReport(true);
  drain();
  EXPECT_EQ(listener.optionsNow().size(), 1u);
  EXPECT_EQ(record->madeCount(), 1);
  manager.enableDataReport(false);
  drain();
  // Switching off is announced as well, with 0 in the first place and the same vid, and the client
  // is destroyed rather than kept for the next switch-on.
  EXPECT_EQ(listener.optionsNow(), (std::vector<Option>{{1, 42, -1}, {0, 42, -1}}));
  EXPECT_EQ(record->destroyedCount(), 1);
  std::lock_guard<std::mutex> guard(record->mutex);
  // The last recorded thread is looked at after the client is gone: dropping it must not move the
  // work off the loop thread.
  EXPECT_EQ(record->threads.back(), "ap");
}

TEST_F(ReportsTest, PayloadsGoOutAsReportPacketsOnlyWhileAClientExists) {
  start();
  // This payload is sent while no client exists. It is dropped and not queued, which the single
  // packet found further down confirms.
  manager.sendDataReport("early");
  drain();
  EXPECT_TRUE(record->takenPackets().empty());
  manager.enableDataReport(true);
  // There is no drain between switching on and sending. The loop handles the two in the order of
  // the calls, so the client exists by the time "abc" is sent.
  manager.sendDataReport("abc");
  drain();
  const auto packets = record->takenPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].type, 6);
  EXPECT_EQ(packets[0].flag, 20);
  // The vid and the value come from start(): 42 is the vid and 7 the cid.
  EXPECT_EQ(packets[0].vid, 42u);
  EXPECT_EQ(packets[0].value, 7u);
  EXPECT_EQ(packets[0].payload, "abc");
}

// A decision asked for before the access point has named the vid is not taken; the vid that
// arrives later does not take it either, and switching on again stays a no-op.
TEST_F(ReportsTest, ADecisionWithoutTheVidIsNotTakenLater) {
  // The test calls init() directly instead of start(), because start() would also set the vid.
  // Here the vid may come only from the response below.
  manager.init("org#app", XQChatConfigs::AREA_NA, "");
  manager.enableDataReport(true);
  EXPECT_TRUE(listener.optionsNow().empty());
  manager.sendConfRequest();
  drain();
  quaro::access_point::protocol::TenvikConfResponse answer(32);
  // The values are text and match the defaults of start(): 42 as the vid, "the-id" as the app id
  // and 7 as the cid.
  answer.detail = {{1, "42"}, {2, "the-id"}, {3, "7"}};
  quaro::commons::packer out;
  answer.pack(out);
  quaro::access_point::AccessPointGenericResponse response;
  response.uri = 32;
  response.payload.assign(reinterpret_cast<const char*>(out.data()), out.length());
  // The response is handed in on the loop thread, and the following drain covers whatever work it
  // queues there.
  XQAPClientManagerPeer::onLoop(manager, [&] {
    bool stop = true;
    manager.OnPacket(response, &stop);
  });
  drain();
  EXPECT_TRUE(listener.optionsNow().empty());
  EXPECT_EQ(record->madeCount(), 0);
  manager.enableDataReport(true);
  drain();
  EXPECT_TRUE(listener.optionsNow().empty());
  // Switched off and on again, the decision is taken with the vid now known.
  manager.enableDataReport(false);
  manager.enableDataReport(true);
  drain();
  // Switching off is announced although no client ever existed, so 0 comes before 1. Just one
  // client is made, by the final switch-on.
  EXPECT_EQ(listener.optionsNow(), (std::vector<Option>{{0, 42, -1}, {1, 42, -1}}));
  EXPECT_EQ(record->madeCount(), 1);
}

TEST_F(ReportsTest, ClearReleasesTheReportClientAndSwitchesDataReportsOff) {
  start();
  manager.enableDataReport(true);
  drain();
  // No drain follows: by the time clear() returns, the client must already be destroyed and the
  // switch back at 0.
  manager.clear();
  EXPECT_EQ(record->destroyedCount(), 1);
  EXPECT_EQ(XQAPClientManagerPeer::state(manager).dataReport, 0);
}

// The callback is exercised by itself, without a runtime. The first line carries the number of
// edges, 1 here, and the second the address with its port followed by 1 for a successful connect.
TEST(DataReportCallbackTest, EachEventIsOneLineThatNamesTheEdgeAsItIs) {
  TestLogCapture log;
  DataReportCallback callback;
  callback.OnNodeAllocated({quaro::commons::ip::to_address("10.1.2.3", 8130)});
  callback.OnRemoteConnect(true, quaro::commons::ip::to_address("10.1.2.3", 8130));
  callback.OnPacketRecved(7);
  const std::string text = log.text();
  EXPECT_NE(text.find("DataReport OnNodeAllocated:1"), std::string::npos) << text;
  EXPECT_NE(text.find("DataReport OnRemoteConnect:10.1.2.3:8130 1"), std::string::npos) << text;
  EXPECT_NE(text.find("DataReport OnPacketRecved:7"), std::string::npos) << text;
}

// ---- Crash records -------------------------------------------------------------------------------

// A record line as the crash monitor writes it, with |dumpPath| as field 2.
std::string crashLine(const std::string& dumpPath) {
  return "1a0|libchat.so|" + dumpPath +
         "|3|1234|1000|2000|0|service-9|install-9|2|3|1700000000123|1.0.0.1|alice|did-9\n";
}

// Adds to the report fixture a folder for records and dumps, a folder for the SDK log and a local
// HTTP server that receives the uploads. Tests write their files, choose the server's answers,
// call start() and then reportCrashEvent() on the folder.
class CrashReportTest : public ReportsTest {
 protected:
  // The SDK logger is one instance for the whole process, so its path is remembered here and put
  // back by the destructor; otherwise later tests would log into a deleted folder.
  CrashReportTest() : mSavedLogPath(XQLog::getInstance(XQLog::kSdkLog)->logPath()) {
    XQLog::getInstance(XQLog::kSdkLog)->setLogPath(logs.path().string());
    XQLog::info() << "a line of the SDK log";
    // The flush puts the line on disk, so a log file with content exists before any report runs.
    XQLog::getInstance(XQLog::kSdkLog)->flush();
    // This changes only the fixture's copy of the deployment. The runtime learns the URL when
    // start() hands the deployment over again.
    deployment.crashUploadUrl = http.url("/upload/api/upload_offline");
  }
  ~CrashReportTest() override {
    XQLog::getInstance(XQLog::kSdkLog)->setLogPath(mSavedLogPath);
    XQLog::getInstance(XQLog::kSdkLog)->flush();
  }

  // Replaces the whole record file. The stream closes on return, so the text is complete before
  // the runtime reads it.
  void writeRecords(const std::string& text) {
    std::ofstream out(crash.file("crash_records.csv"));
    out << text;
  }
  void writeDump(const std::string& name) {
    std::ofstream out(crash.file(name));
    out << "MDMP dump bytes";
  }
  // Answers the uploads with |statuses| in turn (the last one again after that).
  void answerUploads(std::vector<int> statuses) {
    // The counter is shared because the responder outlives this call and runs for each request the
    // server receives.
    auto count = std::make_shared<std::atomic<size_t>>(0);
    http.setResponder([statuses, count](const TestHttpRequest&) {
      // With {500, 200} the first request gets index 0 and so 500, the second index 1 and so 200,
      // and a third min(2, 1) = 1, again 200. The list must not be empty, or size() - 1 would wrap
      // around.
      const size_t index = std::min(count->fetch_add(1), statuses.size() - 1);
      return TestHttpReply{statuses[index], "{}", {}, 0ms, false};
    });
  }
  // Unpacks each sent packet in two steps: the payload is an envelope, and the envelope's message
  // is the crash event. It also checks the envelope id, so a packet of another kind among them
  // fails the test.
  std::vector<pb::ChatCrashEvent> reportedEvents() {
    std::vector<pb::ChatCrashEvent> events;
    for (const XQReportPacket& packet : record->takenPackets()) {
      pb::OstrelData envelope;
      EXPECT_TRUE(envelope.ParseFromString(packet.payload));
      EXPECT_EQ(envelope.id(), 10223);
      pb::ChatCrashEvent event;
      EXPECT_TRUE(event.ParseFromString(envelope.msg()));
      events.push_back(event);
    }
    return events;
  }

  xqtest::TempDir crash;
  xqtest::TempDir logs;
  TestHttpServer http;

 private:
  std::string mSavedLogPath;
};

TEST_F(CrashReportTest, EveryUsableRecordBecomesACrashEventAndItsDumpIsUploaded) {
  // The first line has 15 fields, one short of the 16 needed, and is skipped without stopping the
  // lines after it. The second is complete but names no dump.
  writeRecords("too|few|fields|3|4|5|6|7|8|9|10|11|12|13|14\n" + crashLine("") +
               crashLine("/elsewhere/abc.def.dmp"));
  writeDump("abc.dmp");
  answerUploads({200});
  start();
  manager.reportCrashEvent(crash.path().string());

  // This time the crash switch, in the last place, is 1, and the data-report switch is the -1 that
  // was not decided.
  EXPECT_EQ(listener.optionsNow(), (std::vector<Option>{{-1, 42, 1}}));
  const std::vector<pb::ChatCrashEvent> events = reportedEvents();
  ASSERT_EQ(events.size(), 2u);
  // A record without a dump still yields an event, marked as having no dump file and with an empty
  // crash id.
  EXPECT_EQ(events[0].isdumpfile(), 0);
  EXPECT_EQ(events[0].lstcrashuid(), "");
  const pb::ChatCrashEvent& event = events[1];
  EXPECT_TRUE(event.IsInitialized());
  // The vid is that of the running runtime, since the record has none; the app key further down
  // comes from there too. The device id is the record's "install-9" and not this manager's
  // "install-1".
  EXPECT_EQ(event.vid(), 42);
  EXPECT_EQ(event.sdkserviceid(), "service-9");
  // Field 14, the user, fills both the uid and the account.
  EXPECT_EQ(event.uid(), "alice");
  EXPECT_EQ(event.account(), "alice");
  EXPECT_GE(event.elapse(), 0);
  EXPECT_EQ(event.crashver(), 1);
  EXPECT_EQ(event.dmptype(), 1);
  EXPECT_EQ(event.lstlts(), 1700000000123);
  EXPECT_EQ(event.lstcrashaddr(), 1234);
  EXPECT_EQ(event.lstldbegin(), 1000);
  EXPECT_EQ(event.lstldend(), 2000);
  EXPECT_EQ(event.lstsdkver(), "1.0.0.1");
  EXPECT_EQ(event.lstnetwork(), 3);
  EXPECT_EQ(event.lstcrashuid(), "abc");
  EXPECT_EQ(event.isdumpfile(), 1);
  EXPECT_EQ(event.os(), 2);
  EXPECT_EQ(event.deviceid(), "install-9");
  EXPECT_EQ(event.appkey(), "org#app");
  EXPECT_EQ(event.modulename(), "libchat.so");
  EXPECT_EQ(event.modulebuildno(), 1737364753);
  EXPECT_EQ(event.did(), "did-9");
  EXPECT_EQ(event.cpuarch(), XQUtil::getCPUArch());

  const auto requests = http.requests();
  // Two events but one request: the record without a dump causes no upload.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].uri, "/upload/api/upload_offline");
  std::map<std::string, TestHttpPart> parts;
  // The parts are indexed by name so that their order in the body does not matter. A missing part
  // reads as an empty one and fails its comparison instead of ending the test.
  for (const TestHttpPart& part : requests[0].parts()) parts[part.name] = part;
  EXPECT_EQ(parts["installId"].data, "install-9");
  EXPECT_EQ(parts["requestId"].data, "abc");
  EXPECT_EQ(parts["collectType"].data, "dmp");
  EXPECT_EQ(parts["lstCrashUid"].data, "abc");
  EXPECT_EQ(parts["log"].filename, std::optional<std::string>("abc.zip"));
  // Zip archives begin with the letters "PK", so this shows that the dump was packed and not sent
  // raw.
  EXPECT_EQ(parts["log"].data.substr(0, 2), "PK");

  // The dump and the record file go because all of it was delivered, and neither the archive nor a
  // log copy may stay behind in the folder.
  for (const char* gone : {"abc.zip", "abc.log", "abc.dmp", "crash_records.csv"}) {
    EXPECT_FALSE(fs::exists(crash.file(gone))) << gone;
  }
}

// The server's answers in order, the number of requests expected and whether the dump counts as
// delivered in the end.
struct UploadCase {
  const char* name;
  std::vector<int> statuses;
  size_t attempts;
  bool uploaded;
};

class CrashUploadTest : public CrashReportTest, public ::testing::WithParamInterface<UploadCase> {};

// A failed upload is tried once more, so {500, 200} takes two requests and succeeds, while {500,
// 500} takes two and gives up. After a 401 there is no second try, although a 200 would have been
// waiting.
TEST_P(CrashUploadTest, UploadsAtMostTwiceAndKeepsTheRecordsUnlessEveryDumpWentOut) {
  const UploadCase& c = GetParam();
  writeRecords(crashLine(crash.file("abc.dmp")));
  writeDump("abc.dmp");
  answerUploads(c.statuses);
  start();
  TestLogCapture log;
  manager.reportCrashEvent(crash.path().string());
  EXPECT_EQ(http.requests().size(), c.attempts);
  // The dump and its record stay or go together, so a failed upload leaves both in place for a
  // later start.
  EXPECT_EQ(fs::exists(crash.file("crash_records.csv")), !c.uploaded);
  EXPECT_EQ(fs::exists(crash.file("abc.dmp")), !c.uploaded);
  // The first answer is looked for because it is logged in each case, whether or not a second
  // request follows.
  EXPECT_NE(log.text().find("XQAPClientManager::uploadCrashDump() return code: " + std::to_string(c.statuses.front())),
            std::string::npos);
  // The event is reported whatever became of the dump.
  EXPECT_EQ(reportedEvents().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, CrashUploadTest,
                         ::testing::Values(UploadCase{"Accepted", {200}, 1, true},
                                           UploadCase{"FailedThenAccepted", {500, 200}, 2, true},
                                           UploadCase{"FailedTwice", {500, 500}, 2, false},
                                           UploadCase{"Unauthorized", {401, 200}, 1, false}),
                         [](const ::testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

// Without a vid no report client can exist: the events would be dropped, so the records stay to
// be reported at the next start, while the dumps still go out.
TEST_F(CrashReportTest, RecordsStayWhenTheirEventsCannotBeReported) {
  writeRecords(crashLine(crash.file("abc.dmp")));
  writeDump("abc.dmp");
  answerUploads({200});
  // The app id is known and only the vid is 0. That is enough for the report to run and upload,
  // whereas an empty app id stops it before anything is sent.
  start("the-id", 0);
  manager.reportCrashEvent(crash.path().string());
  EXPECT_EQ(http.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(crash.file("abc.dmp")));
  EXPECT_TRUE(fs::exists(crash.file("crash_records.csv")));
  EXPECT_TRUE(record->takenPackets().empty());
}

// Records asked for before the app id is known stay in their file: learning the app id later
// reports nothing, and the next start, which knows it, reports them.
TEST_F(CrashReportTest, RecordsAskedForBeforeTheAppIdIsKnownWaitForALaterStart) {
  writeRecords(crashLine(crash.file("abc.dmp")));
  writeDump("abc.dmp");
  answerUploads({200});
  start("");
  manager.reportCrashEvent(crash.path().string());
  // Supplying the app id on its own must not revive the earlier request, hence the drain before
  // checking that nothing was sent.
  manager.set("org#app", "the-id", 42, 7);
  drain();
  EXPECT_TRUE(http.requests().empty());
  EXPECT_TRUE(fs::exists(crash.file("crash_records.csv")));
  EXPECT_TRUE(reportedEvents().empty());
  // This second call plays the part of the next start. The earlier one, which stopped for want of
  // an app id, must not keep it from running.
  manager.reportCrashEvent(crash.path().string());
  EXPECT_FALSE(fs::exists(crash.file("crash_records.csv")));
  EXPECT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(reportedEvents().size(), 1u);
}

// The loop may stop taking tasks while a report waits for it to take the crash events (the
// runtime is being cleared): the report then ends at once, and the records stay for the next
// start since their events were never handed over.
struct DroppedCase {
  const char* name;
  bool queued;  // the loop drops the events' task from its queue, else it refuses to queue it
};

class CrashReportDroppedTest : public CrashReportTest, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(CrashReportDroppedTest, TheReportEndsAndTheRecordsStay) {
  // The record names no dump, so no upload is involved and the file can stay only because its
  // event was not handed over.
  writeRecords(crashLine(""));
  start();
  XQEventEngine* loop = XQAPClientManagerPeer::engine(manager).get();
  if (GetParam().queued) {
    // The loop is held until the report has handed its events over, then stops taking tasks.
    auto handedOver = std::make_shared<LogLineWaiter>("sendDataReport");
    // While this task occupies the loop, the report's own task can only queue up behind it. Taking
    // the queue away from inside the task then drops that waiting task unrun, which is the case
    // under test.
    loop->addTask([loop, handedOver] {
      handedOver->wait(60s);
      loop->unregisterTaskQueue();
    });
  } else {
    loop->unregisterTaskQueue();
  }
  // The report runs on its own thread and signals through the promise, because join() has no time
  // limit and would hang the test if the report never returned.
  std::promise<void> returned;
  std::thread reporter([&] {
    manager.reportCrashEvent(crash.path().string());
    returned.set_value();
  });
  if (returned.get_future().wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "reportCrashEvent still waits for a task the loop dropped";
    // _Exit does not flush the standard streams, so the failure message is written out by hand
    // first.
    std::fflush(stdout);
    std::_Exit(1);  // the reporter never returns: nothing else can end this run
  }
  reporter.join();
  EXPECT_TRUE(fs::exists(crash.file("crash_records.csv")));
  EXPECT_TRUE(record->takenPackets().empty());
}

INSTANTIATE_TEST_SUITE_P(Loop, CrashReportDroppedTest,
                         ::testing::Values(DroppedCase{"DropsTheQueuedTask", true},
                                           DroppedCase{"RefusesTheTask", false}),
                         [](const ::testing::TestParamInfo<DroppedCase>& info) { return std::string(info.param.name); });

struct StopCase {
  const char* name;
  const char* appId;
  bool recordFile;
  const char* logLine;
};

class CrashReportStopTest : public CrashReportTest, public ::testing::WithParamInterface<StopCase> {};

// The report gives up before doing any work, each time with a log line that names the reason. The
// record file is neither removed nor created: it exists afterwards exactly when the case wrote it.
TEST_P(CrashReportStopTest, NothingIsReportedOrUploaded) {
  if (GetParam().recordFile) {
    writeRecords(crashLine(crash.file("abc.dmp")));
    writeDump("abc.dmp");
  }
  start(GetParam().appId);
  TestLogCapture log;
  manager.reportCrashEvent(crash.path().string());
  EXPECT_NE(log.text().find(GetParam().logLine), std::string::npos);
  EXPECT_TRUE(http.requests().empty());
  EXPECT_EQ(fs::exists(crash.file("crash_records.csv")), GetParam().recordFile);
  // The request is remembered as switched on even though this run stopped early.
  EXPECT_EQ(XQAPClientManagerPeer::state(manager).crashReport, 1);
}

INSTANTIATE_TEST_SUITE_P(Stops, CrashReportStopTest,
                         ::testing::Values(StopCase{"NoAppId", "", true, "reportCrashEvent stop,appId is empty"},
                                           StopCase{"NoRecordFile", "the-id", false,
                                                    "reportCrashEvent stop,no crash file"}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A crash record written by the crash monitor whose texts hold what parts its fields ("|") or
// ends it (a line end), or the escape character itself: the next start reads every field back
// as written, uploads the dump and removes both.
struct RecordTextCase {
  const char* name;
  const char* workFolder;  // holds the dump's folder "crash_dir"
  const char* user;
};

class CrashRecordTextTest : public CrashReportTest, public ::testing::WithParamInterface<RecordTextCase> {};

// Goes the whole way round: the crash monitor's callback writes the record, and the runtime reads
// it back and reports it. The work folder becomes part of the dump path, so its special characters
// land in field 2 of the record.
TEST_P(CrashRecordTextTest, ReadsBackAsWrittenAndItsDumpIsUploaded) {
  const RecordTextCase& c = GetParam();
  const fs::path folder = crash.path() / c.workFolder / "crash_dir";
  fs::create_directories(folder);
  const std::string dump = (folder / "abc.dmp").string();
  // The temporary stream closes at the end of this statement, so the dump is complete on disk
  // before the callback and the upload need it.
  std::ofstream(dump) << "MDMP dump bytes";
  // These values are static and outlive a test, so each case sets all the ones it checks later
  // instead of relying on what an earlier case left.
  XQCrashMonitor::g_ServiceId = "service|9";
  XQCrashMonitor::g_DeviceId = "install-9";
  XQCrashMonitor::g_Did = "did\\9";
  XQCrashMonitor::g_SDKVersion = "1.0.0.1";
  XQCrashMonitor::g_OsType = 2;
  XQCrashMonitor::g_Net = 3;
  XQCrashMonitor::g_UId = c.user;
  // The structure points into `dump`, which therefore has to stay alive and unchanged until the
  // callback has returned.
  const xdump_info_t info{0x1a0, "lib|chat.so", dump.c_str(), 3, 1234, 1000, 2000, 0};
  // The callback is called directly, without a real crash. It writes the record file next to the
  // dump, which is why the folder and not the fixture's root goes to reportCrashEvent().
  xdump_cb(&info);
  ASSERT_TRUE(fs::exists(folder / "crash_records.csv"));
  answerUploads({200});
  start();
  manager.reportCrashEvent(folder.string());

  const std::vector<pb::ChatCrashEvent> events = reportedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].lstcrashuid(), "abc");
  EXPECT_EQ(events[0].modulename(), "lib|chat.so");
  EXPECT_EQ(events[0].lstcrashaddr(), 1234);
  EXPECT_EQ(events[0].lstldend(), 2000);
  EXPECT_EQ(events[0].sdkserviceid(), "service|9");
  EXPECT_EQ(events[0].deviceid(), "install-9");
  EXPECT_EQ(events[0].os(), 2);
  EXPECT_EQ(events[0].lstnetwork(), 3);
  EXPECT_EQ(events[0].lstsdkver(), "1.0.0.1");
  // The comparison is exact, so the line feed and carriage return in a user name have to survive,
  // and must not split the record into several lines.
  EXPECT_EQ(events[0].uid(), c.user);
  EXPECT_EQ(events[0].did(), "did\\9");
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u) << "the dump was not uploaded";
  std::map<std::string, TestHttpPart> parts;
  for (const TestHttpPart& part : requests[0].parts()) parts[part.name] = part;
  EXPECT_EQ(parts["lstCrashUid"].data, "abc");
  EXPECT_EQ(parts["installId"].data, "install-9");
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_FALSE(fs::exists(folder / "crash_records.csv"));
}

// The last case holds text that already looks escaped. In the file system and the record's source
// values it is a literal backslash followed by "x7c" or "x0a", and it must come back as those
// characters, not turned into "|" or a line feed.
INSTANTIATE_TEST_SUITE_P(
    Texts, CrashRecordTextTest,
    ::testing::Values(RecordTextCase{"SeparatorInTheWorkFolder", "work|1", "alice"},
                      RecordTextCase{"SeparatorInTheUserName", "work", "al|ice"},
                      RecordTextCase{"LineEndsInTheUserName", "work", "al\nice\r"},
                      RecordTextCase{"EscapeFormsWrittenAsText", "work\\x7c", "a\\\\b\\x0a"}),
    [](const ::testing::TestParamInfo<RecordTextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tenvik::test
