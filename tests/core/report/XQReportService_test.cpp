// The report service: records held back until the runtime says whether reporting is on, then
// sent or dropped; the analytics messages and envelopes it makes of session and operation
// records; its registration with the runtime; records offered from several threads while the
// runtime's word arrives; and a session record carried to the runtime's report client.
#include "src/report/XQReportService.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostreldata.pb.h"
#include "ostrelsdkapi.pb.h"
#include "ostrelsdkinit.pb.h"
#include "src/runtime/XQAPClientManager.h"
#include "tests/core/support/APClientManagerTestSupport.h"

namespace tenvik::test {
namespace {

// The runtime as the report service sees it: records its listeners and the envelopes it gets.
class RecordingRuntime : public XQAPClientManagerInterface {
 public:
  // Apart from sendDataReport() and the pair that adds and removes data report listeners, the
  // overrides are stubs that return null or 0 or do nothing.
  std::shared_ptr<protocol::XQEventEngineInterface> getEventEngine() override { return nullptr; }
  protocol::ChatTransport* createKVTTransport(bool, const std::string&) override { return nullptr; }
  protocol::ChatTransport* createTcpTransport(bool, const std::string&) override { return nullptr; }
  void init(const std::string&, XQChatConfigs::AreaCode, const std::string&) override {}
  // Keeps the serialized bytes as they came; envelopes() parses them later. The lock is needed
  // because one test offers records from several threads at once.
  void sendDataReport(const std::string& payload) override {
    std::lock_guard<std::mutex> guard(mutex);
    payloads.push_back(payload);
  }
  void enableDataReport(bool) override {}
  void addListener(XQAPClientListener*) override {}
  void removeListener(XQAPClientListener*) override {}
  // A repeated registration leaves the set unchanged but still raises the counter, so a test can
  // tell "registered twice" from "registered once".
  void addDataReportListener(XQAPClientDataReportListener* listener) override {
    std::lock_guard<std::mutex> guard(mutex);
    listeners.insert(listener);
    ++registrations;
  }
  void removeDataReportListener(XQAPClientDataReportListener* listener) override {
    std::lock_guard<std::mutex> guard(mutex);
    listeners.erase(listener);
  }
  int sendConfRequest() override { return 0; }
  void clear() override {}
  void onNetworkChanged() override {}
  void set(const std::string&, const std::string&, int, int) override {}
  void reportCrashEvent(const std::string&) override {}

  // The operation ids of the step messages sent so far, in order.
  std::vector<std::string> operationIds() {
    std::vector<std::string> ids;
    for (const pb::OstrelSdkApi& step : steps()) ids.push_back(step.operationid());
    return ids;
  }
  // Unwraps two layers: the envelope's id picks out the step messages, then its msg bytes are
  // parsed as one. Envelopes with another id are skipped, so session records never disturb the
  // step counts.
  std::vector<pb::OstrelSdkApi> steps() {
    std::vector<pb::OstrelSdkApi> out;
    for (const pb::OstrelData& envelope : envelopes()) {
      if (envelope.id() != XQReportService::kSdkApiId) continue;
      pb::OstrelSdkApi step;
      EXPECT_TRUE(step.ParseFromString(envelope.msg()));
      out.push_back(step);
    }
    return out;
  }
  std::vector<pb::OstrelSdkInit> sessions() {
    std::vector<pb::OstrelSdkInit> out;
    for (const pb::OstrelData& envelope : envelopes()) {
      if (envelope.id() != XQReportService::kSdkInitId) continue;
      pb::OstrelSdkInit session;
      EXPECT_TRUE(session.ParseFromString(envelope.msg()));
      out.push_back(session);
    }
    return out;
  }
  // The one reader that takes the lock; steps(), sessions() and operationIds() go through it. They
  // must not hold the mutex themselves, since std::mutex is not recursive and a second lock on the
  // same thread would deadlock.
  std::vector<pb::OstrelData> envelopes() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<pb::OstrelData> out;
    for (const std::string& payload : payloads) {
      pb::OstrelData envelope;
      EXPECT_TRUE(envelope.ParseFromString(payload));
      out.push_back(envelope);
    }
    return out;
  }

  std::mutex mutex;
  std::vector<std::string> payloads;
  // The pointers serve only as identities and are never dereferenced here.
  std::set<XQAPClientDataReportListener*> listeners;
  // Counts calls to addDataReportListener() and is not lowered on removal.
  int registrations = 0;
};

// All steps share the operation's id and are numbered from 1. As each step becomes its own
// message, operation("a", 2) shows up as "a", "a" in operationIds().
XQRequestReport::Operation operation(const std::string& id, int steps = 1) {
  XQRequestReport::Operation op;
  for (int i = 0; i < steps; ++i) {
    XQRequestReport::SubRequestServerApi step;
    step.operationId = id;
    step.subRequestId = i + 1;
    op.subRequests.push_back(step);
  }
  return op;
}

// Only the service id varies, so tests can tell records apart by it; the fixed values are the ones
// checked field by field in the session test.
XQDataReportInterface::XQSysProperty session(const std::string& serviceId) {
  XQDataReportInterface::XQSysProperty property;
  property.appkey = "org#app";
  property.sdkServiceId = serviceId;
  property.sdkVersion = "1.0.0.1";
  property.os = 10;
  property.net = 3;
  property.did = "did-1";
  property.deviceId = "install-1";
  property.lts = 1700000000000;
  return property;
}

class ReportServiceTest : public ::testing::Test {
 protected:
  // Declared before the service so that it is destroyed after it: the service's destructor removes
  // its listener from the runtime.
  std::shared_ptr<RecordingRuntime> runtime = std::make_shared<RecordingRuntime>();
  std::unique_ptr<XQReportService> service = std::make_unique<XQReportService>(runtime);
};

TEST_F(ReportServiceTest, OperationsHeldBackGoOutInOrderWithTheVidOfTheOption) {
  service->sendReportItem(operation("a", 2));
  service->sendReportItem(operation("b"));
  service->sendReportItem(operation("c"));
  EXPECT_TRUE(runtime->payloads.empty());
  // The first argument switches data reports on, the second is the vid stamped on the messages,
  // and the third is the other switch, which is enough to release a session record but not
  // operations.
  service->onOstrelReceiveOption(1, 123, 0);
  EXPECT_EQ(runtime->operationIds(), (std::vector<std::string>{"a", "a", "b", "c"}));
  for (const pb::OstrelSdkApi& step : runtime->steps()) EXPECT_EQ(step.vid(), 123);
  // From now on records go out at once.
  service->sendReportItem(operation("d"));
  EXPECT_EQ(runtime->operationIds().back(), "d");
}

TEST_F(ReportServiceTest, AtMost51OperationsWaitAndTheOldestAreDroppedFirst) {
  // 60 operations are offered and 51 may wait, so the oldest 60 - 51 = 9, ids 0 to 8, are dropped
  // and "9" is the first to go out. With one step each, the number of messages equals the number
  // of operations.
  for (int i = 0; i < 60; ++i) service->sendReportItem(operation(std::to_string(i)));
  service->onOstrelReceiveOption(1, 1, 0);
  const std::vector<std::string> ids = runtime->operationIds();
  ASSERT_EQ(ids.size(), XQReportService::kMaxPendingOperations);
  EXPECT_EQ(ids.front(), "9");
  EXPECT_EQ(ids.back(), "59");
}

TEST_F(ReportServiceTest, ASessionRecordGoesOutWithEitherSwitchWhileOperationsWaitForDataReports) {
  service->sendReportItem(session("s1"));
  service->sendReportItem(operation("a"));
  // Data reports are off but the other switch is on: the session record goes out, while the
  // operation is kept rather than dropped. Dropping needs both switches off.
  service->onOstrelReceiveOption(0, 5, 1);
  const std::vector<pb::OstrelSdkInit> sessions = runtime->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const pb::OstrelSdkInit& sent = sessions[0];
  EXPECT_TRUE(sent.IsInitialized());
  EXPECT_EQ(sent.lts(), 1700000000000);
  // The vid comes from the option and the sdkproduct below from the service; neither is set in the
  // record that was offered.
  EXPECT_EQ(sent.vid(), 5);
  EXPECT_EQ(sent.appkey(), "org#app");
  EXPECT_EQ(sent.sdkserviceid(), "s1");
  EXPECT_EQ(sent.os(), 10);
  EXPECT_EQ(sent.sdkversion(), "1.0.0.1");
  EXPECT_EQ(sent.sdkproduct(), 1);
  EXPECT_EQ(sent.deviceid(), "install-1");
  EXPECT_EQ(sent.did(), "did-1");
  EXPECT_EQ(sent.net(), 3);
  EXPECT_TRUE(runtime->steps().empty());
  // Operations stay held back until data reports are switched on.
  service->onOstrelReceiveOption(1, 5, 1);
  EXPECT_EQ(runtime->operationIds(), std::vector<std::string>{"a"});
}

TEST_F(ReportServiceTest, EachOptionSendsOneHeldBackSessionRecord) {
  service->sendReportItem(session("s1"));
  service->sendReportItem(session("s2"));
  // Two session records wait, but one option releases just the older, "s1". The second option then
  // releases "s2", and since sessions() returns everything sent so far, the count grows to 2.
  service->onOstrelReceiveOption(-1, 5, 1);
  ASSERT_EQ(runtime->sessions().size(), 1u);
  EXPECT_EQ(runtime->sessions()[0].sdkserviceid(), "s1");
  service->onOstrelReceiveOption(1, 5, 1);
  ASSERT_EQ(runtime->sessions().size(), 2u);
  EXPECT_EQ(runtime->sessions()[1].sdkserviceid(), "s2");
}

TEST_F(ReportServiceTest, BothSwitchesOffDropRecordsAndAVidOf0KeepsTheLastOne) {
  service->onOstrelReceiveOption(1, 7, 0);
  // Both switches are off, so the two records offered next are discarded, not held. The vid of 0
  // does not overwrite the 7 from the call before.
  service->onOstrelReceiveOption(0, 0, 0);
  service->sendReportItem(operation("dropped"));
  service->sendReportItem(session("dropped"));
  EXPECT_TRUE(runtime->payloads.empty());
  service->onOstrelReceiveOption(1, 0, 0);
  service->sendReportItem(operation("sent"));
  // Exactly one message after switching back on shows that "dropped" was not merely waiting. It
  // carries vid 7 although the last two options both gave 0.
  ASSERT_EQ(runtime->steps().size(), 1u);
  EXPECT_EQ(runtime->steps()[0].operationid(), "sent");
  EXPECT_EQ(runtime->steps()[0].vid(), 7);
}

TEST_F(ReportServiceTest, EveryStepBecomesOneMessageWithTheStepsValues) {
  // A negative vid is passed on unchanged; 0 is the value that leaves the earlier vid in place.
  service->onOstrelReceiveOption(1, -2, 0);
  XQRequestReport::SubRequestServerApi step;
  step.appkey = "org#app";
  step.sdkServiceId = "service-1";
  step.uid = "alice";
  step.net = 3;
  step.operationId = "op-1";
  step.operationName = "USER_LOGIN";
  step.operationType = "OPERATION";
  step.requestId = "req-1";
  step.subRequestId = 2;
  step.requestName = "operationEnd";
  step.lts = 1700000000001;
  step.requestElapse = 250;
  step.code = 300;
  step.codeDesc = "Server is unreachable";
  step.requestUrl = "https://rest.example/org/app/token";
  step.requestMethod = "POST";
  step.accessChannel = "rest";
  step.msgId = "m-1";
  // This flag and the next get opposite values, so mixing them up in the conversion would show.
  step.isSuccess = 0;
  step.isLastApi = 1;
  XQRequestReport::Operation op;
  op.subRequests = {step};
  service->sendReportItem(op);
  // An operation without steps yields no message, which is why the count below stays at 1.
  service->sendReportItem(XQRequestReport::Operation());

  const std::vector<pb::OstrelSdkApi> steps = runtime->steps();
  ASSERT_EQ(steps.size(), 1u);
  const pb::OstrelSdkApi& sent = steps[0];
  EXPECT_TRUE(sent.IsInitialized());
  EXPECT_EQ(sent.lts(), 1700000000001);
  EXPECT_EQ(sent.vid(), -2);
  EXPECT_EQ(sent.uid(), "alice");
  EXPECT_EQ(sent.sdkserviceid(), "service-1");
  EXPECT_EQ(sent.operationid(), "op-1");
  EXPECT_EQ(sent.operationname(), "USER_LOGIN");
  EXPECT_EQ(sent.operationtype(), "OPERATION");
  EXPECT_EQ(sent.requestid(), "req-1");
  // The step holds this as a number, but the message carries it as text.
  EXPECT_EQ(sent.subrequestid(), "2");
  EXPECT_EQ(sent.net(), 3);
  EXPECT_EQ(sent.requestmethod(), "POST");
  EXPECT_EQ(sent.requesturl(), "https://rest.example/org/app/token");
  EXPECT_EQ(sent.requestname(), "operationEnd");
  EXPECT_EQ(sent.requestelapse(), 250);
  EXPECT_EQ(sent.msgid(), "m-1");
  EXPECT_EQ(sent.accesschannel(), "rest");
  EXPECT_EQ(sent.issuccess(), 0);
  EXPECT_EQ(sent.sdkproduct(), 1);
  EXPECT_EQ(sent.islastapi(), 1);
  EXPECT_EQ(sent.code(), 300);
  EXPECT_EQ(sent.codedesc(), "Server is unreachable");
  EXPECT_EQ(sent.appkey(), "org#app");
}

TEST_F(ReportServiceTest, RegistersWithTheRuntimeForItsLifeAndWorksWithoutOne) {
  EXPECT_EQ(runtime->listeners.count(service.get()), 1u);
  service->init();
  // The constructor registers once and init() registers again, giving 2 calls but a single entry
  // in the set, so the one removal on destruction empties it.
  EXPECT_EQ(runtime->registrations, 2);
  service.reset();
  EXPECT_TRUE(runtime->listeners.empty());

  // Without a runtime there is nothing to register with or send to. Nothing is asserted; the test
  // passes if construction, the option and both kinds of record get through without crashing.
  XQReportService alone(nullptr);
  alone.init();
  alone.onOstrelReceiveOption(1, 1, 1);
  alone.sendReportItem(operation("a"));
  alone.sendReportItem(session("s"));
}

TEST_F(ReportServiceTest, RecordsOfferedWhileTheOptionArrivesAreSentExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;  // fewer than may wait, so none is dropped
  std::vector<std::thread> offering;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The ids t * 100 +
    // i fall in separate ranges, 0 to 9, 100 to 109 and so on, so no two operations share one.
    offering.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) service->sendReportItem(operation(std::to_string(t * 100 + i)));
    });
  }
  // Arrives while the threads may still be offering, so some records can be held back first and
  // others sent at once. Order is therefore not checked: 40 messages show that none was lost, and
  // 40 distinct ids that none was sent twice.
  service->onOstrelReceiveOption(1, 9, 0);
  for (std::thread& thread : offering) thread.join();
  const std::vector<std::string> ids = runtime->operationIds();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// ---- Over the runtime --------------------------------------------------------------------------------

TEST(ReportServiceOverTheRuntime, ASessionRecordReachesTheReportClientOnceReportingIsOn) {
  auto runtime = std::make_shared<XQAPClientManager>("/tmp", "install-1");
  auto record = std::make_shared<ReportClientRecord>();
  runtime->setDeployment(emptyDeployment());
  runtime->setReportClientFactory(recordingFactory(record));
  {
    // The inner scope destroys the service, and with it its registration, before the runtime is
    // cleared.
    XQReportService service(runtime);
    runtime->init("org#app", XQChatConfigs::AREA_NA, "the-id");
    // The 42 is expected as the vid in both the session message and the packet around it, and the
    // 7 as the packet's value.
    runtime->set("org#app", "the-id", 42, 7);
    // Offered before reporting is enabled, so it also passes through the service's holding back.
    service.sendReportItem(session("s1"));
    runtime->enableDataReport(true);
    // The packets are read only after the runtime's loop has been drained, so that work the calls
    // above left on it is finished.
    XQAPClientManagerPeer::drainLoop(*runtime);
    const std::vector<XQReportPacket> packets = record->takenPackets();
    ASSERT_EQ(packets.size(), 1u);
    pb::OstrelData envelope;
    // The packet's payload is the serialized envelope, and the envelope's msg is in turn the
    // serialized session message, so two parses are needed to reach the values.
    ASSERT_TRUE(envelope.ParseFromString(packets[0].payload));
    EXPECT_EQ(envelope.id(), XQReportService::kSdkInitId);
    pb::OstrelSdkInit sent;
    ASSERT_TRUE(sent.ParseFromString(envelope.msg()));
    EXPECT_EQ(sent.sdkserviceid(), "s1");
    EXPECT_EQ(sent.vid(), 42);
    EXPECT_EQ(packets[0].vid, 42u);
    EXPECT_EQ(packets[0].value, 7u);
  }
  runtime->clear();
}

}  // namespace
}  // namespace tenvik::test
