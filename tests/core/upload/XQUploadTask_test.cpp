// One upload in parts against a loopback part-upload server: the whole road (start, parts,
// completion), resume after a failed part, the decision to go in parts, the REST frame (token
// renewal, backup host, no host), replies the server gets wrong, time-outs, and the plan.
#include "src/upload/XQUploadTask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <thread>

#include "foundation/XQRequestReport.h"
#include "src/session/XQSessionManager.h"
#include "src/upload/XQUploadManager.h"
#include "tests/core/report/XQRequestReportPeer.h"
#include "tests/core/upload/PartUploadTestSupport.h"
#include "tests/support/TestLogCapture.h"
#include "tests/support/ThreadStarvation.h"

namespace tenvik::test {

class XQUploadTaskPeer {
 public:
  static XQUploadTaskContext& context(XQUploadTask& task) { return *task.mContext; }
};

namespace {

using namespace std::chrono_literals;

TestHttpReply status(int code, const std::string& body = "{}") { return TestHttpReply{code, body, {}, {}, false}; }

std::vector<std::string> eventNames(XQRequestReport& report) {
  std::vector<std::string> names;
  for (const auto& event : XQRequestReportPeer::events(report)) {
    names.push_back(event.requestName + "#" + std::to_string(event.subRequestId));
  }
  return names;
}

// What one upload hands to its callbacks, and on which threads.
struct Observed {
  std::vector<int> progress;
  std::vector<std::string> completions;
  std::set<std::thread::id> threads;
};

class UploadTaskTest : public PartUploadTest {
 protected:
  void SetUp() override {
    PartUploadTest::SetUp();
    uploads = std::make_unique<XQUploadManager>(manager, database);
    XQUploadTask::Timeouts timeouts;
    timeouts.requestSeconds = 5;
    timeouts.passWait = 20ms;
    uploads->SetTaskTimeouts(timeouts);
  }
  void TearDown() override {
    uploads.reset();
    PartUploadTest::TearDown();
  }

  // Uploads |path| through the manager, recording the callbacks into |observed|.
  int upload(const std::string& path, Observed& observed, const XQUploadTaskExtInfo* ext = nullptr) {
    auto complete = std::make_shared<XQUploadTask::CompleteCallback>([&](std::string& secret, std::string& remote) {
      observed.completions.push_back(secret + " " + remote);
      observed.threads.insert(std::this_thread::get_id());
    });
    auto progress = std::make_shared<XQUploadTask::ProgressCallback>([&](int percent) {
      observed.progress.push_back(percent);
      observed.threads.insert(std::this_thread::get_id());
    });
    return uploads->AddUploadTask(path, XQUploadTypeMessageAttachment, ext, complete, progress, report);
  }

  std::shared_ptr<XQRequestReport> report =
      std::make_shared<XQRequestReport>(XQReportEvent::REST_UPLOAD_FILE_IN_PARTS);
  std::unique_ptr<XQUploadManager> uploads;
};

TEST_F(UploadTaskTest, SendsEveryPartAndJoinsThemOnTheCallersThread) {
  const std::string path = makeFile("movie.mp4", 3500);
  server.partDelay = 80ms;  // long enough for the supervisor to look at the progress
  Observed observed;
  EXPECT_EQ(upload(path, observed), 1);

  EXPECT_EQ(server.upload("up-1").joined, readWholeFile(path));
  EXPECT_EQ(observed.completions,
            std::vector<std::string>{"secret-up-1 https://files.example/org/app/chatfiles/up-1-file"});
  EXPECT_EQ(observed.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  ASSERT_FALSE(observed.progress.empty());
  for (size_t i = 1; i < observed.progress.size(); ++i) EXPECT_GT(observed.progress[i], observed.progress[i - 1]);
  EXPECT_GT(observed.progress.front(), 0);
  EXPECT_LE(observed.progress.back(), 100);

  const auto log = server.log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log.front(), "POST /");
  EXPECT_EQ(std::set<std::string>(log.begin() + 1, log.end() - 1),
            (std::set<std::string>{"PUT /up-1 #1", "PUT /up-1 #2", "PUT /up-1 #3", "PUT /up-1 #4"}));
  EXPECT_EQ(log.back(), "POST /up-1");
  for (const auto& request : primary.requests()) {
    EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer tok") << request.method << " " << request.uri;
    if (request.method == "PUT") {
      EXPECT_EQ(request.header("restrict-access").value_or(""), "true");
    }
  }
  EXPECT_EQ(server.upload("up-1").completeHeaders.at("restrict-access"), "true");
  EXPECT_EQ(server.upload("up-1").completeHeaders.count("thumbnail-width"), 0u);
  EXPECT_EQ(database->getUploadInfoByFilePath(path), nullptr);  // dropped once joined
  EXPECT_EQ(options->uploadPartLowerLimit, 1000);
  const auto names = eventNames(*report);
  EXPECT_EQ(names.front(), "Rest_InitUploadTaskInParts#1");
  EXPECT_EQ(std::count(names.begin(), names.end(), "Rest_UploadPart#1"), 4);
  EXPECT_EQ(names.back(), "Rest_CompleteUploadPart#1");
}

// Parts that end before a pass's wait runs out still move the progress: with a wait far longer
// than any part takes, the host hears it grow to 100.
TEST_F(UploadTaskTest, ProgressIsToldWhenEveryPartEndsBeforeAPassWaitRunsOut) {
  XQUploadTask::Timeouts timeouts;
  timeouts.requestSeconds = 5;
  timeouts.passWait = 60s;
  uploads->SetTaskTimeouts(timeouts);
  const std::string path = makeFile("quick.bin", 3500);
  Observed observed;
  EXPECT_EQ(upload(path, observed), 1);
  EXPECT_EQ(server.upload("up-1").joined, readWholeFile(path));
  ASSERT_FALSE(observed.progress.empty());
  for (size_t i = 1; i < observed.progress.size(); ++i) EXPECT_GT(observed.progress[i], observed.progress[i - 1]);
  EXPECT_EQ(observed.progress.back(), 100);
}

TEST_F(UploadTaskTest, FailedPartEndsTheUploadAndTheNextSendResumesWithTheMissingParts) {
  const std::string path = makeFile("resume.bin", 3500);
  server.failParts = {{3, 400}};  // "server data already removed": the part stops at once
  Observed first;
  EXPECT_EQ(upload(path, first), -1);
  EXPECT_TRUE(first.completions.empty());
  const auto record = database->getUploadInfoByFilePath(path);
  ASSERT_NE(record, nullptr);  // kept for the resume
  EXPECT_EQ(record->uuid, "up-1");
  EXPECT_EQ(server.log().back().rfind("PUT", 0), 0u);  // no completion request
  std::set<std::string> missing;
  const auto held = server.upload("up-1").parts;
  for (int number = 1; number <= 4; ++number) {
    if (held.count(number) == 0) missing.insert("PUT /up-1 #" + std::to_string(number));
  }
  ASSERT_TRUE(missing.count("PUT /up-1 #3"));

  const size_t before = server.log().size();
  server.partDelay = 80ms;
  Observed second;
  EXPECT_EQ(upload(path, second), 1);
  const auto log = server.log();
  const std::vector<std::string> resumed(log.begin() + static_cast<long>(before), log.end());
  ASSERT_EQ(resumed.size(), missing.size() + 2);
  EXPECT_EQ(resumed.front(), "GET /up-1/parts");
  EXPECT_EQ(std::set<std::string>(resumed.begin() + 1, resumed.end() - 1), missing);
  EXPECT_EQ(resumed.back(), "POST /up-1");
  EXPECT_EQ(server.upload("up-1").joined, readWholeFile(path));
  ASSERT_FALSE(second.progress.empty());
  // The parts the server held count from the first report on.
  EXPECT_GE(second.progress.front(), 25 * (4 - static_cast<int>(missing.size())));
  EXPECT_EQ(database->getUploadInfoByFilePath(path), nullptr);
}

// In a child process: an upload whose part worker cannot start fails (no part holds its slot
// waiting for a task that never runs), and once threads start again the next upload of the file
// completes. Exits 0 when it went so, 1 when not, 2 when thread starts could not be made to fail.
TEST_F(UploadTaskTest, AnUploadWhosePartWorkerCannotStartFailsAndTheNextOneCompletes) {
  if (!xqtest::kThreadStartsCanBeStarved) GTEST_SKIP() << "thread starts cannot be starved under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = makeFile("starved.bin", 3500);
  EXPECT_EXIT(
      {
        Observed starved;
        Observed later;
        if (!xqtest::starveThreadStarts()) _exit(2);
        int first = 0;
        try {
          first = upload(path, starved);
        } catch (...) {
        }
        xqtest::endThreadStarvation();
        const int second = upload(path, later);
        _exit(first == -1 && starved.completions.empty() && second == 1 &&
                      server.upload("up-1").joined == readWholeFile(path)
                  ? 0
                  : 1);
      },
      testing::ExitedWithCode(0), "");
}

// In a child process: a start reply whose part size is 1 byte asks for one part state per byte of
// a 1 GiB file, more than the process may map. The upload fails, and the task takes the next
// upload (of sane parts) to its end. Exits 0 when it went so, 1 when not, 2 without a cap.
TEST_F(UploadTaskTest, APlanTooLargeForMemoryFailsAndTheTaskTakesTheNextUpload) {
  if (!xqtest::kThreadStartsCanBeStarved) GTEST_SKIP() << "address space caps are meaningless under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string huge = workFile("huge.bin");
  writeWholeFile(huge, "x");
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 30);  // sparse
  const std::string small = makeFile("small.bin", 2600);
  EXPECT_EXIT(
      {
        if (!xqtest::capAddressSpace(std::size_t{1} << 30)) _exit(2);
        server.partLowerLimit = 1;
        server.fileUpperLimit = std::int64_t{1} << 40;
        Observed tooMany;
        const int first = upload(huge, tooMany);
        server.partLowerLimit = 1000;
        server.nextUuid = "up-2";
        Observed later;
        const int second = upload(small, later);
        xqtest::endThreadStarvation();
        _exit(first == -1 && tooMany.completions.empty() && second == 1 &&
                      server.upload("up-2").joined == readWholeFile(small)
                  ? 0
                  : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The parts the server holds belong to the file as it was: a file whose size no longer fits them
// (its time stamp left older than the upload) is aborted on the server and sent whole anew.
TEST_F(UploadTaskTest, AFileWhoseSizeNoLongerFitsTheHeldPartsStartsOver) {
  const std::string path = makeFile("grown.bin", 3500);
  server.failParts = {{3, 400}};
  Observed failed;
  ASSERT_EQ(upload(path, failed), -1);
  ASSERT_NE(database->getUploadInfoByFilePath(path), nullptr);
  server.hold("up-1", {{1, std::string(1000, 'a')}, {4, std::string(500, 'd')}});  // the last part is short

  std::string bytes(4500, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 26);
  writeWholeFile(path, bytes);
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  server.nextUuid = "up-2";
  const size_t before = server.log().size();
  Observed again;
  EXPECT_EQ(upload(path, again), 1);
  const auto log = server.log();
  const std::vector<std::string> sent(log.begin() + static_cast<long>(before), log.end());
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], "GET /up-1/parts");
  EXPECT_EQ(sent[1], "DELETE /up-1");
  EXPECT_EQ(sent[2], "POST /");
  EXPECT_EQ(server.upload("up-2").joined, bytes);
  EXPECT_EQ(database->getUploadInfoByFilePath(path), nullptr);
}

TEST_F(UploadTaskTest, PartReplyNamingAnotherSizeFailsTheUpload) {
  server.mismatchPartSize = true;
  Observed observed;
  EXPECT_EQ(upload(makeFile("m.bin", 2600), observed), -1);
  EXPECT_TRUE(observed.completions.empty());
}

TEST_F(UploadTaskTest, CompletionAnswered413FailsAndKeepsTheRecord) {
  const std::string path = makeFile("big.bin", 2600);
  server.completeStatus = 413;
  Observed observed;
  EXPECT_EQ(upload(path, observed), -1);
  EXPECT_NE(database->getUploadInfoByFilePath(path), nullptr);
  EXPECT_EQ(server.log().back(), "POST /up-1");  // a stop status: no second attempt
  EXPECT_EQ(eventNames(*report).back(), "Rest_CompleteUploadPart#1");
}

// An upload whose user logs out while its start request is under way stops there: the reply is
// not stored in the store of the user who logged in meanwhile, and no part or join goes out with
// that user's token; the upload fails (it does not go the normal way either).
TEST_F(UploadTaskTest, UploadWhoseLoginEndsStopsAndWritesNothingForTheNextUser) {
  auto session = std::make_shared<XQSessionManager>(manager);
  uploads = std::make_unique<XQUploadManager>(manager, database, [session] { return session->loginGeneration(); });
  XQUploadTask::Timeouts timeouts;
  timeouts.requestSeconds = 5;
  timeouts.passWait = 20ms;
  uploads->SetTaskTimeouts(timeouts);
  const std::string path = makeFile("movie.mp4", 3500);
  server.completeStatus = 500;  // a join that went out would keep the record where it was written
  server.override = [](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.method != "POST" || request.uri != PartUploadServer::kBase) return std::nullopt;
    TestHttpReply reply{200, R"({"entities":[{"uuid":"up-1","part_lower_limit":1000,"file_upper_limit":1073741824}]})",
                        {{"Content-Type", "application/json"}}, {}, false};
    reply.holdUntil = "start";
    return reply;
  };
  Observed observed;
  int result = 0;
  std::thread sender([&] { result = upload(path, observed); });
  if (!primary.waitForHeld("start", 1, 10s)) {
    primary.release("start");
    sender.join();
    FAIL() << "the start request never came";
  }
  // "u" logs out, "v" logs in.
  session->onDestroy();
  database->close();
  manager->loginInfo().loginUser() = "v";
  XQConfigManagerPeer::setToken(*manager, "tok-of-v", XQTimeUtil::intTimestamp());
  ASSERT_TRUE(database->open("v", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  primary.release("start");
  sender.join();
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(observed.completions.empty());
  EXPECT_EQ(server.log(), std::vector<std::string>{"POST " + std::string(PartUploadServer::kBase)});
  EXPECT_EQ(database->getUploadInfoByFilePath(path), nullptr);
}

// An upload the server finds small enough for the normal way, whose user logs out while the
// abort of the opened upload is under way, fails: the normal way would send the file with the
// next user's token.
TEST_F(UploadTaskTest, UploadSentTheNormalWayFailsWhenItsLoginEndsAtTheAbort) {
  auto session = std::make_shared<XQSessionManager>(manager);
  uploads = std::make_unique<XQUploadManager>(manager, database, [session] { return session->loginGeneration(); });
  XQUploadTask::Timeouts timeouts;
  timeouts.requestSeconds = 5;
  timeouts.passWait = 20ms;
  uploads->SetTaskTimeouts(timeouts);
  const std::string path = makeFile("small.bin", 3500);
  server.override = [](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.method == "POST" && request.uri == PartUploadServer::kBase) {
      return TestHttpReply{200,
                           R"({"entities":[{"uuid":"up-1","part_lower_limit":1048576,"file_upper_limit":1073741824}]})",
                           {{"Content-Type", "application/json"}}, {}, false};
    }
    if (request.method != "DELETE") return std::nullopt;
    TestHttpReply reply = status(200);
    reply.holdUntil = "abort";
    return reply;
  };
  Observed observed;
  int result = 0;
  std::thread sender([&] { result = upload(path, observed); });
  if (!primary.waitForHeld("abort", 1, 10s)) {
    primary.release("abort");
    sender.join();
    FAIL() << "the abort request never came";
  }
  session->onDestroy();
  primary.release("abort");
  sender.join();
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(observed.completions.empty());
}

TEST_F(UploadTaskTest, PartThatTimesOutTriesTheBackupHostOnceThenFails) {
  XQHttpRequest::Limits limits = XQHttpRequest::limits();
  limits.fileWait = 300ms;
  XQHttpRequest::setLimits(limits);
  const std::string path = makeFile("slow.bin", 1600);  // 2 parts, one part task per pass
  server.partDelay = 30s;
  Observed observed;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(upload(path, observed), -1);
  // Well before the replies: the waits ended it, as a loaded machine still shows.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(database->getUploadInfoByFilePath(path), nullptr);
  // Each part that went out timed out once and failed once more at the backup host.
  const auto names = eventNames(*report);
  const auto firsts = std::count(names.begin(), names.end(), "Rest_UploadPart#1");
  EXPECT_GE(firsts, 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Rest_UploadPart#2"), firsts);
  EXPECT_EQ(static_cast<long>(backup.requests().size()), firsts);
}

TEST_F(UploadTaskTest, ListWithNoPartsSendsEveryPartAgain) {
  const std::string path = makeFile("again.bin", 2600);
  database->insertUploadInfo(std::make_shared<XQUploadInfo>(path, "old", 1000, 1 << 30, XQTimeUtil::intTimestamp()));
  server.override = [](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.method == "GET") return status(200, R"({"entities":[]})");
    return std::nullopt;
  };
  Observed observed;
  EXPECT_EQ(upload(path, observed), 1);
  const auto log = server.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.rfind("PUT /old", 0) == 0; }),
            3);
}

// ---- The decision ------------------------------------------------------------------------------

struct DecisionCase {
  const char* name;
  int64_t fileSize;
  bool firstCheck;
  std::optional<int64_t> recordAgeMs;  // a stored record of uuid "old" this old
  int listStatus;                      // answer of the list request (200 lists nothing)
  int startStatus;
  int64_t serverPartLimit;
  int64_t serverUpperLimit;
  int expected;
  std::vector<std::string> log;
  const char* storedUuid;  // the record in the store afterwards ("" none)
};

class UploadDecisionTest : public PartUploadTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(UploadDecisionTest, ChoosesPartsOrTheNormalWay) {
  const DecisionCase& c = GetParam();
  const std::string path = workFile("decide.bin");
  { std::ofstream create(path); }
  std::filesystem::resize_file(path, static_cast<uintmax_t>(c.fileSize));
  if (c.recordAgeMs) {
    database->insertUploadInfo(
        std::make_shared<XQUploadInfo>(path, "old", 1000, 1 << 30, XQTimeUtil::intTimestamp() - *c.recordAgeMs));
    // The file is older than its record: it was not written after its upload opened.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::milliseconds(*c.recordAgeMs + 1000));
  }
  server.partLowerLimit = c.serverPartLimit;
  server.fileUpperLimit = c.serverUpperLimit;
  server.override = [&c](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.method == "GET" && c.listStatus != 200) return status(c.listStatus);
    if (request.method == "POST" && c.startStatus != 200) return status(c.startStatus);
    return std::nullopt;
  };
  XQUploadTask task(1, manager, database);
  task.SetFirstCheckForUploadInParts(c.firstCheck);
  std::shared_ptr<XQUploadInfo> record;
  std::vector<XQPartInfo> parts;
  EXPECT_EQ(task.CanUploadInParts(path, record, parts, nullptr), c.expected);

  std::vector<std::string> log = server.log();
  for (auto& line : log) line = line.substr(0, line.find(' ', line.find(' ') + 1));
  EXPECT_EQ(log, c.log);
  const auto stored = database->getUploadInfoByFilePath(path);
  EXPECT_EQ(stored ? stored->uuid : "", c.storedUuid);
}

const int64_t kThreshold = 7864320;  // 1.5 times the default part size
const int64_t kYoung = XQUploadTask::kUploadInfoExpireMs - 10000;
const int64_t kOld = XQUploadTask::kUploadInfoExpireMs;

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadDecisionTest,
    ::testing::Values(
        DecisionCase{"AtThresholdGoesNormal", kThreshold, false, {}, 200, 200, 5242880, 1 << 30, 0, {}, ""},
        DecisionCase{"AboveThresholdOpens", kThreshold + 1, false, {}, 200, 200, 5242880, 1 << 30, 1, {"POST /"}, "up-1"},
        DecisionCase{"FirstCheckOpensAndAbortsASmallFile", 3000, true, {}, 200, 200, 5242880, 1 << 30, 0,
                     {"POST /", "DELETE /up-1"}, ""},
        DecisionCase{"BeyondTheUpperLimit", 3000, true, {}, 200, 200, 1000, 2000, 405, {"POST /", "DELETE /up-1"}, ""},
        DecisionCase{"FailedStartGoesNormal", 3000, true, {}, 200, 500, 1000, 1 << 30, 0,
                     {"POST /org/app/sdk/chatfiles/part-upload"}, ""},
        DecisionCase{"YoungRecordResumes", 3000, false, kYoung, 200, 200, 1000, 1 << 30, 1, {"GET /old/parts"}, "old"},
        DecisionCase{"OldRecordStartsAnewAndStaysStored", kThreshold + 1, false, kOld, 200, 200, 5242880, 1 << 30, 1,
                     {"POST /"}, "old"},
        DecisionCase{"DroppedUploadStartsAnew", 3000, false, kYoung, 400, 200, 1000, 1 << 30, 1,
                     {"GET /org/app/sdk/chatfiles/part-upload/old/parts", "POST /"}, "up-1"},
        DecisionCase{"FailedListFails", 3000, false, kYoung, 500, 200, 1000, 1 << 30, -1,
                     {"GET /org/app/sdk/chatfiles/part-upload/old/parts"}, "old"}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// ---- The REST frame ----------------------------------------------------------------------------

TEST_F(UploadTaskTest, FirstUnauthorizedAnswerRenewsTheTokenAndRepeats) {
  int deletes = 0;
  server.override = [&deletes](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri == "/org/app/token") return status(200, R"({"access_token":"tok2"})");
    if (request.method == "DELETE") return status(++deletes == 1 ? 401 : 200);
    return std::nullopt;
  };
  XQUploadTask task(1, manager, database);
  EXPECT_EQ(task.Rest_AbortUploadPart("/f", "u9", report), 0);
  // The token request records its own step in between.
  EXPECT_EQ(eventNames(*report), (std::vector<std::string>{"Rest_AbortUploadPart#1", "User_fetchToken#1",
                                                           "Rest_AbortUploadPart#2"}));
  std::vector<std::string> authorizations;
  for (const auto& request : primary.requests()) {
    if (request.method == "DELETE") authorizations.push_back(request.header("Authorization").value_or(""));
  }
  EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer tok", "Bearer tok2"}));
}

TEST_F(UploadTaskTest, SecondFailureComesFromTheBackupHostAndEndsTheRequest) {
  server.override = [](const TestHttpRequest&) -> std::optional<TestHttpReply> { return status(500); };
  backup.setReply(status(502));
  XQUploadTask task(1, manager, database);
  EXPECT_EQ(task.Rest_CompleteUploadPart("u9", report), 502);
  EXPECT_EQ(primary.requests().size(), 1u);
  ASSERT_EQ(backup.requests().size(), 1u);
  EXPECT_EQ(backup.requests()[0].uri, "/org/app/sdk/chatfiles/part-upload/u9");
  EXPECT_EQ(eventNames(*report), (std::vector<std::string>{"Rest_CompleteUploadPart#1", "Rest_CompleteUploadPart#2"}));
}

// A failure with no backup host to try (serving stopped meanwhile) ends the request with no
// detail code; the backup host's failure after it ends it with 303.
TEST_F(UploadTaskTest, DetailCodeComesOnlyFromTheBackupHostsFailure) {
  struct Case {
    const char* name;
    bool servingStops;  // when the first answer comes: no backup host can be had then
    int result;
    int detail;
    size_t requests;
  };
  const Case cases[] = {{"no backup host", true, 500, 0, 1}, {"backup host failed too", false, 503, 303, 2}};
  const XQLog::XQLogLevel saved = XQLog::getInstance(XQLog::kSdkLog)->getLogLevel();
  XQLog::getInstance(XQLog::kSdkLog)->setLogLevel(XQLog::XQLOG_LEVEL_ALL);
  for (const Case& c : cases) {
    dns().setServingConfig(XQDNSManager::XQServingConfig());
    server.override = [this, &c](const TestHttpRequest&) -> std::optional<TestHttpReply> {
      if (c.servingStops) {
        XQDNSManager::XQServingConfig stopped;
        stopped.servingType = 2;
        dns().setServingConfig(stopped);
      }
      return status(500);
    };
    const size_t before = primary.requests().size() + backup.requests().size();
    TestLogCapture log;
    XQUploadTask task(1, manager, database);
    EXPECT_EQ(task.Rest_AbortUploadPart("/f", "u9", report), c.result) << c.name;
    EXPECT_EQ(primary.requests().size() + backup.requests().size() - before, c.requests) << c.name;
    const std::string done = "Rest_AbortUploadPart done for uuid: u9; with ret:" + std::to_string(c.result) +
                             "; detail:" + XQError::defaultDescription(c.detail);
    bool found = false;
    for (const auto& line : log.take()) found = found || line.find(done) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": " << done;
  }
  dns().setServingConfig(XQDNSManager::XQServingConfig());
  XQLog::getInstance(XQLog::kSdkLog)->setLogLevel(saved);
}

TEST_F(UploadTaskTest, WithoutARestHostOrForAnotherUploadTypeNothingIsSent) {
  XQUploadTask other(1, manager, database);
  other.SetUploadType(static_cast<XQUploadType>(2));
  std::vector<XQPartInfo> parts;
  std::string bytes = "abc";
  EXPECT_EQ(other.Rest_FetchUploadedParts("/f", "u9", parts, report), -1);
  EXPECT_EQ(other.Rest_UploadPart(1, "u9", 1, bytes, 3, report), -1);
  EXPECT_EQ(other.GetUploadBaseUrl(false), "");

  applyConfig(R"({"plexo-im": {}})");
  XQUploadTask hostless(1, manager, database);
  std::shared_ptr<XQUploadInfo> record;
  EXPECT_EQ(hostless.Rest_InitUploadTaskInParts("/f", record, report), -1);
  EXPECT_EQ(hostless.Rest_AbortUploadPart("/f", "u9", report), -1);
  EXPECT_TRUE(primary.requests().empty());
  EXPECT_TRUE(eventNames(*report).empty());
}

TEST_F(UploadTaskTest, ThumbnailSizeOfAnImageGoesWithTheCompletion) {
  XQUploadTaskExtInfo image;
  image.kind = 1;
  image.thumbnailWidth = 120.7;
  image.thumbnailHeight = 80.2;
  Observed observed;
  ASSERT_EQ(upload(makeFile("a.jpg", 2600), observed, &image), 1);
  server.nextUuid = "up-2";
  ASSERT_EQ(upload(makeFile("b.jpg", 2600), observed, nullptr), 1);  // keeps the facts it had
  for (const char* uuid : {"up-1", "up-2"}) {
    const auto headers = server.upload(uuid).completeHeaders;
    EXPECT_EQ(headers.at("thumbnail-width"), "120") << uuid;
    EXPECT_EQ(headers.at("thumbnail-height"), "80") << uuid;
  }
}

// ---- Replies and paths -------------------------------------------------------------------------

struct PartsReplyCase {
  const char* reply;
  bool usable;
  std::vector<int> numbers;
};

TEST(UploadRepliesTest, ListRepliesAreReadElementByElement) {
  const PartsReplyCase cases[] = {
      {R"({"entities":[[{"part_number":1,"part_size":10},{"part_number":3,"part_size":4}]]})", true, {1, 3}},
      {R"({"entities":[]})", true, {}},
      {R"({"entities":[[]]})", true, {}},
      {R"({"entities":[[{"part_number":1,"part_size":10},{"part_size":4}]]})", false, {1}},
      {R"({"entities":[{"part_number":1}]})", false, {}},
      {R"({"entities":[[{"part_number":1.5,"part_size":10}]]})", false, {}},
      {R"({"entities":{}})", false, {}},
      {R"({"entities":[[{"part_number":"1","part_size":10}]]})", false, {}},
      {"not json", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<XQPartInfo> parts;
    EXPECT_EQ(XQUploadTask::ParseUploadedParts(c.reply, parts), c.usable) << c.reply;
    std::vector<int> numbers;
    for (const auto& part : parts) numbers.push_back(part.partNumber);
    EXPECT_EQ(numbers, c.numbers) << c.reply;
  }
}

TEST(UploadRepliesTest, StartReplyNeedsAnIdAndWholePositiveLimits) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"entities":[{"uuid":"a","part_lower_limit":1000,"file_upper_limit":9000}]})", true},
      {R"({"entities":[{"uuid":"a","part_lower_limit":0,"file_upper_limit":9000}]})", false},
      {R"({"entities":[{"uuid":"a","part_lower_limit":1000.5,"file_upper_limit":9000}]})", false},
      {R"({"entities":[{"part_lower_limit":1000,"file_upper_limit":9000}]})", false},
      {R"({"entities":[]})", false},
  };
  for (const auto& [reply, usable] : cases) {
    std::string uuid;
    int64_t lower = 0;
    int64_t upper = 0;
    EXPECT_EQ(XQUploadTask::ParseInitReply(reply, uuid, lower, upper), usable) << reply;
  }
  std::string uri;
  std::string secret;
  EXPECT_TRUE(XQUploadTask::ParseCompleteReply(R"({"uri":"u","entities":[{"share-secret":"s"}]})", uri, secret));
  EXPECT_FALSE(XQUploadTask::ParseCompleteReply(R"({"entities":[{"share-secret":"s"}]})", uri, secret));
}

TEST(UploadRepliesTest, RemotePathKeepsHostOrganisationApplicationAndFileId) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example/org/app/tmp/x/file-9", "https://h.example/org/app/chatfiles/file-9"},
      {"https://h.example/org/app/file-9", "https://h.example/org/app/chatfiles/file-9"},
      {"https://h.example/org/app", "https://h.example/org/app"},
      {"h.example/org/app/a/file-9", "http://h.example/org/app/chatfiles/file-9"},
      {"", ""},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(XQUploadTask::RebuildRemotePath(uri), expected) << uri;
}

// ---- The plan ----------------------------------------------------------------------------------

TEST_F(UploadTaskTest, PlanCutsTheFileAndSkipsListedParts) {
  XQUploadTask task(1, manager, database);
  int64_t real = 0;
  int64_t last = 0;
  EXPECT_EQ(task.CalcTotalUploadPartNum(12000000, 5242880, real, last), 3);
  EXPECT_EQ(real, 5242880);
  EXPECT_EQ(last, 1514240);
  EXPECT_EQ(task.CalcTotalUploadPartNum(10485760, 5242880, real, last), 2);
  EXPECT_EQ(last, 5242880);

  const std::string path = makeFile("plan.bin", 3500);
  auto record = std::make_shared<XQUploadInfo>(path, "p", 1000, 1 << 30, 0);
  // A part beyond the plan is skipped and a repeated one counts once.
  ASSERT_TRUE(task.InitUploadTaskContext(path, record, {{1, 1000}, {3, 1000}, {3, 1000}, {9, 1000}}));
  XQUploadTaskContext& context = XQUploadTaskPeer::context(task);
  EXPECT_EQ(context.totalPartNumber, 4);
  EXPECT_EQ(context.threadNumber, 4);
  EXPECT_EQ(context.uploadedPartCount, 2);
  EXPECT_EQ(context.partStates, (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(task.GetUploadablePart(), (std::pair<int, int64_t>{2, 1000}));
  EXPECT_EQ(task.GetUploadablePart(), (std::pair<int, int64_t>{4, 500}));
  EXPECT_EQ(task.GetUploadablePart(), (std::pair<int, int64_t>{0, 0}));
  EXPECT_EQ(task.CalcUploadProgress(), 50);

  EXPECT_FALSE(task.InitUploadTaskContext(path, record, std::vector<XQPartInfo>(5, XQPartInfo{1, 1000})));
  EXPECT_FALSE(task.InitUploadTaskContext(workFile("missing.bin"), record, {}));
  EXPECT_FALSE(task.InitUploadTaskContext(path, std::make_shared<XQUploadInfo>(path, "p", 0, 1 << 30, 0), {}));
  task.ResetUploadContext();
  EXPECT_TRUE(context.partContexts.empty());
}

// A part size of 0, whether the start reply names it or a stored record holds it, makes no plan:
// the file is neither cut (a division by zero) nor reported uploaded without a part sent; it goes
// the normal way.
TEST_F(UploadTaskTest, PartSizeOfZeroMakesNoPlan) {
  server.partLowerLimit = 0;
  for (const bool stored : {false, true}) {
    const std::string path = makeFile(stored ? "stored.bin" : "replied.bin", 2600);
    if (stored) {
      database->insertUploadInfo(std::make_shared<XQUploadInfo>(path, "old", 0, 1 << 30, XQTimeUtil::intTimestamp()));
      // The file is older than its record: it was not written after its upload opened.
      std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    Observed observed;
    EXPECT_EQ(upload(path, observed), 0) << path;
    EXPECT_TRUE(observed.completions.empty()) << path;
  }
  const auto log = server.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.rfind("PUT", 0) == 0; }),
            0);
  EXPECT_FALSE(server.upload("up-1").completed);
  EXPECT_FALSE(server.upload("old").completed);
}

TEST_F(UploadTaskTest, VanishedFileFailsTheResumedUpload) {
  const std::string path = workFile("gone.bin");
  database->insertUploadInfo(std::make_shared<XQUploadInfo>(path, "old", 1000, 1 << 30, XQTimeUtil::intTimestamp()));
  Observed observed;
  EXPECT_EQ(upload(path, observed), -1);
}

}  // namespace
}  // namespace tenvik::test
