// REST requests against the loopback HTTP/HTTPS server: the request forms on the wire, results
// and negative codes, downloads into their file, progress, the 401 notice and the failure
// monitor, and request logs that never carry a credential.
#include "foundation/XQHttpRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "foundation/QuaroChatHTTPRequestManager.h"
#include "foundation/XQApiClientInterface.h"
#include "foundation/XQHttpRequestMonitor.h"
#include "foundation/XQJsonString.h"
#include "foundation/XQLog.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

// Replaces the process-wide request monitor with |monitor|, as a starting session manager does.
void setRequestMonitor(std::shared_ptr<XQHttpRequestMonitorInterface> monitor) {
  std::atomic_store(&XQHttpRequest::gHttpRequestMonitorPtr, std::move(monitor));
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const XQVector<std::string> kNoHeaders;

// A loopback HTTP peer that reads one request's header block and then closes the connection,
// leaving the body unread: the sender's next writes meet a closed socket.
class EarlyClosingPeer {
 public:
  EarlyClosingPeer() {
    mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(mListener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(mListener, 4), 0);
    EXPECT_EQ(::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] {
      const int peer = ::accept(mListener, nullptr, nullptr);
      if (peer < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      ::close(peer);
    });
  }
  ~EarlyClosingPeer() {
    ::shutdown(mListener, SHUT_RDWR);
    mThread.join();
    ::close(mListener);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }

 private:
  int mListener = -1;
  uint16_t mPort = 0;
  std::thread mThread;
};

std::string readDownloadedFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Everything that happened after a request, in order: notices to the API client and results
// handed to the monitor.
struct Events {
  std::mutex mutex;
  std::vector<std::string> list;
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(event);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(list, {});
  }
};

class RecordingMonitor : public XQHttpRequestMonitorInterface {
 public:
  explicit RecordingMonitor(Events& events) : mEvents(events) {}
  void addHttpRequestResult(long result) override { mEvents.add("monitor " + std::to_string(result)); }
  void addListener(XQHttpErrorListener*) override {}
  void removeListener(XQHttpErrorListener*) override {}
  void clearListeners() override {}

 private:
  Events& mEvents;
};

class RecordingApiClient : public XQApiClientInterface {
 public:
  explicit RecordingApiClient(Events& events) : mEvents(events) {}
  std::string version() override { return "9.9.9"; }
  void notifyTokenExpired(const std::optional<std::string>& response) override {
    mEvents.add("token expired " + response.value_or("(none)"));
  }

 private:
  Events& mEvents;
};

class XQHttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mSavedLimits = XQHttpRequest::limits();
    // A request ends by its reply, however loaded the machine: the tests of the wait limit
    // itself shorten it.
    setWaits(kReplyWait);
    mSavedSettings = QuaroChatHTTPRequestManager::sharedManager().settings();
    auto settings = mSavedSettings;
    settings.temporaryFolder = folder("tmp");
    settings.certificateFolder = folder("pinned");
    QuaroChatHTTPRequestManager::sharedManager().setSettings(settings);
    XQApiClientInterface::setShared(&mApiClient);
    setRequestMonitor(std::make_shared<RecordingMonitor>(mEvents));
  }
  void TearDown() override {
    setRequestMonitor(nullptr);
    XQApiClientInterface::setShared(nullptr);
    QuaroChatHTTPRequestManager::sharedManager().setSettings(mSavedSettings);
    XQHttpRequest::setLimits(mSavedLimits);
    std::error_code ignored;
    fs::remove_all(mRoot, ignored);
  }
  std::string folder(const std::string& name) {
    fs::create_directories(mRoot / name);
    return (mRoot / name).string();
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = (mRoot / name).string();
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(writeTestFile(path, content));
    return path;
  }
  static XQVector<std::string> headers(std::initializer_list<std::string> lines) { return XQVector<std::string>(lines); }
  // The wait limit of the REST and file requests: kReplyWait, or kShortWait for a reply that
  // comes 4 s late to outlast.
  static constexpr std::chrono::milliseconds kReplyWait = 60s;
  static constexpr std::chrono::milliseconds kShortWait = 1500ms;
  static void setWaits(std::chrono::milliseconds wait) {
    XQHttpRequest::Limits limits = XQHttpRequest::limits();
    limits.jsonWait = wait;
    limits.fileWait = wait;
    XQHttpRequest::setLimits(limits);
  }

  fs::path mRoot = fs::temp_directory_path() / ("xq_http_request_" + std::to_string(::getpid()));
  Events mEvents;
  RecordingApiClient mApiClient{mEvents};
  XQHttpRequest::Limits mSavedLimits;
  QuaroChatHTTPRequestManager::Settings mSavedSettings;
};

TEST_F(XQHttpRequestTest, EmptyUrlOrMissingFileFailsAtOnceWithoutReport) {
  TestLogCapture log;
  std::string response = "untouched";
  XQMap<std::string, XQAttributeValue> body;
  EXPECT_EQ(XQHttpRequest("", kNoHeaders, body, 5).perform(response), -1);
  EXPECT_EQ(XQHttpRequest("", kNoHeaders, file("f", "x"), 5).upload(response), -1);
  EXPECT_EQ(XQHttpRequest("http://127.0.0.1:1/", kNoHeaders, (mRoot / "none").string(), 5).upload(response), -1);
  EXPECT_EQ(XQHttpRequest("http://127.0.0.1:1/", kNoHeaders, folder("dir"), 5).upload(response), -1) << "not a readable file";
  EXPECT_EQ(XQHttpRequest("", kNoHeaders, file("f", "x"), 5).download(nullptr), -1);
  EXPECT_EQ(XQHttpRequest("http://127.0.0.1:1/", kNoHeaders, std::string(), 5).download(nullptr), -1);
  std::string part = "p";
  EXPECT_EQ(XQHttpRequest("", kNoHeaders, body, 5).upload_in_parts(0, 1, part, 1, response, nullptr), -1);
  EXPECT_EQ(XQHttpRequest("", kNoHeaders, body, 5).uploadCrashDump("u", "i", "r", file("d", "x"), "dmp", response), -1);
  EXPECT_EQ(XQHttpRequest("http://127.0.0.1:1/", kNoHeaders, body, 5)
                .uploadCrashDump("u", "i", "r", (mRoot / "none").string(), "dmp", response),
            -1);
  EXPECT_EQ(response, "untouched");
  EXPECT_TRUE(mEvents.take().empty());
  EXPECT_EQ(log.text().find("Rest Error"), std::string::npos);
}

TEST_F(XQHttpRequestTest, BodyMembersAreSentByTheirKind) {
  TestHttpServer server;
  XQMap<std::string, XQAttributeValue> body;
  body.insert({"s", XQAttributeValue(std::string("text"))});
  body.insert({"ll", XQAttributeValue(-9000000000LL)});
  body.insert({"i", XQAttributeValue(-7)});
  body.insert({"u", XQAttributeValue(4000000000u)});
  body.insert({"f", XQAttributeValue(1.5f)});
  body.insert({"d", XQAttributeValue(0.25)});
  body.insert({"b", XQAttributeValue(true)});
  body.insert({"ja", XQAttributeValue(XQJsonString("[1,{\"k\":null}]"))});
  body.insert({"js", XQAttributeValue(XQJsonString("\"lone\""))});
  body.insert({"jbad", XQAttributeValue(XQJsonString("{not json"))});
  body.insert({"v", XQAttributeValue(std::vector<std::string>{"x", "y"})});
  body.insert({"ull", XQAttributeValue(5ULL)});
  body.insert({"c", XQAttributeValue('c')});
  body.insert({"none", XQAttributeValue()});
  XQHttpRequest request(server.url("/json"), headers({"Content-Type:application/json"}), body, 5);
  std::string response;
  EXPECT_EQ(request.perform(response), 200);
  EXPECT_EQ(request.httpMethod(), "POST");

  const auto received = server.requests().at(0);
  EXPECT_EQ(received.method, "POST");
  rapidjson::Document sent, expected;
  sent.Parse(received.body.c_str());
  expected.Parse(R"({"s":"text","ll":-9000000000,"i":-7,"u":4000000000,"f":1.5,"d":0.25,"b":true,
                     "ja":[1,{"k":null}],"js":"lone","v":["x","y"]})");
  ASSERT_FALSE(sent.HasParseError()) << received.body;
  EXPECT_TRUE(sent == expected) << received.body;
}

TEST_F(XQHttpRequestTest, MethodFollowsBodyUnlessGiven) {
  TestHttpServer server;
  std::string response;
  XQMap<std::string, XQAttributeValue> none, one;
  one.insert({"k", XQAttributeValue(1)});

  XQHttpRequest get(server.url("/a"), kNoHeaders, none, 5);
  EXPECT_EQ(get.perform(response), 200);
  EXPECT_EQ(get.httpMethod(), "GET");
  XQHttpRequest remove(server.url("/b"), kNoHeaders, one, 5);
  EXPECT_EQ(remove.performWithMethod(response, "DELETE"), 200);
  EXPECT_EQ(remove.httpMethod(), "DELETE");

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].body, "");
  EXPECT_EQ(received[1].method, "DELETE");
  EXPECT_EQ(received[1].body, "{\"k\":1}");
}

TEST_F(XQHttpRequestTest, BodyTextTakesThePlaceOfTheParameters) {
  struct Case {
    const char* bodyText;
    const char* method;  // as given; empty lets the body decide
    const char* sentMethod;
    const char* sentBody;
    bool withParameter = true;  // the request also holds the parameter "k": 1
    bool exact = false;         // the body must arrive byte for byte
  };
  TestHttpServer server;
  XQMap<std::string, XQAttributeValue> one;
  one.insert({"k", XQAttributeValue(1)});
  const Case cases[] = {
      {"", "", "POST", R"({"k":1})"},
      // Beside parameters, an object text is still the whole body: the parameter "k" is not sent.
      {R"({"a":[true]})", "", "POST", R"({"a":[true]})", true, true},
      {"a=1&b=%20 ", "PUT", "PUT", "a=1&b=%20 "},
      {"[1,2]", "POST", "POST", "[1,2]"},
      {"{not json", "PUT", "PUT", "{not json"},
      // Alone, a JSON text goes out as the caller wrote it.
      {R"({ "b" : 1.50,  "a" : "\u00e9" })", "PUT", "PUT", R"({ "b" : 1.50,  "a" : "\u00e9" })", false, true},
  };
  const XQMap<std::string, XQAttributeValue> none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bodyText);
    XQHttpRequest request(server.url("/t"), kNoHeaders, c.withParameter ? one : none, 5);
    request.setBodyText(c.bodyText);
    std::string response;
    EXPECT_EQ(request.performWithMethod(response, c.method), 200);
    const auto received = server.requests().back();
    EXPECT_EQ(received.method, c.sentMethod);
    rapidjson::Document sent, expected;
    sent.Parse(received.body.c_str());
    expected.Parse(c.sentBody);
    if (c.exact || expected.HasParseError()) {
      EXPECT_EQ(received.body, c.sentBody);
    } else {
      EXPECT_TRUE(sent == expected) << received.body;
    }
  }
}

TEST_F(XQHttpRequestTest, HeaderLinesBecomeFieldsAsWritten) {
  TestHttpServer server;
  std::string response;
  XQMap<std::string, XQAttributeValue> none;
  XQHttpRequest request(server.url("/h"),
                        headers({"X-A:first", "no colon here", "X-A:second", "Authorization:", ":anonymous", "X-B:b:c"}),
                        none, 5);
  EXPECT_EQ(request.perform(response), 200);
  const auto received = server.requests().at(0);
  EXPECT_EQ(received.header("X-A").value_or(""), "second");
  EXPECT_EQ(received.header("X-B").value_or(""), "b:c");
  EXPECT_FALSE(received.header("Authorization"));
}

TEST_F(XQHttpRequestTest, FailedReplyKeepsTextAndTakesErrorDescription) {
  TestHttpServer server;
  const std::string reply = R"({"error":"not found","error_description":"no such user"})";
  server.setReply({404, reply, {}, 0ms, false});
  XQMap<std::string, XQAttributeValue> none;
  XQHttpRequest request(server.url("/u"), kNoHeaders, none, 5);
  std::string response;
  EXPECT_EQ(request.perform(response), 404);
  EXPECT_EQ(response, reply);
  EXPECT_EQ(request.getErrorDesc(), "no such user");
  EXPECT_EQ(mEvents.take(), std::vector<std::string>{"monitor 404"});
}

TEST_F(XQHttpRequestTest, UnauthorizedReplyTellsApiClientBeforeMonitor) {
  TestHttpServer server;
  server.setReply({401, R"({"error_description":"token has expired"})", {}, 0ms, false});
  XQMap<std::string, XQAttributeValue> none;
  std::string response;
  EXPECT_EQ(XQHttpRequest(server.url("/me"), kNoHeaders, none, 5).perform(response), 401);
  EXPECT_EQ(mEvents.take(),
            (std::vector<std::string>{"token expired {\"error_description\":\"token has expired\"}", "monitor 401"}));
}

struct FailureCase {
  const char* name;
  long code;
  bool descriptionIsTimeout;
};

class XQHttpRequestFailureTest : public XQHttpRequestTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(XQHttpRequestFailureTest, MapsToNegativeCode) {
  const std::string name = GetParam().name;
  std::unique_ptr<TestHttpServer> server;
  std::string url;
  long timeout = 30;
  static xq::test::TestCa ca("Request Test Root CA");
  if (name == "RefusedConnection") {
    server = std::make_unique<TestHttpServer>();
    url = server->url("/x");
    server.reset();  // nobody listens on the port any more
  } else if (name == "WaitLimit") {
    server = std::make_unique<TestHttpServer>();
    server->setReply({200, "late", {}, 4000ms, false});
    url = server->url("/slow");
    setWaits(kShortWait);
  } else if (name == "PlatformTimeout") {
    server = std::make_unique<TestHttpServer>();
    server->setReply({200, "late", {}, 4000ms, false});
    url = server->url("/slow");
    timeout = 1;  // the platform's own time-out ends it, well inside the wait limit
  } else if (name == "UntrustedCertificate") {
    xq::test::CertificateSpec localhost;
    localhost.common_name = "localhost";
    localhost.dns_names = {"localhost"};
    server = std::make_unique<TestHttpServer>(xq::test::SelfSigned(localhost));
    url = server->url("/tls", "localhost");
  } else if (name == "WrongHostName") {
    server = std::make_unique<TestHttpServer>(ca.WrongName());
    url = server->url("/tls", "localhost");
  } else if (name == "MalformedUrl") {
    url = "http://[::1/";
  } else if (name == "DroppedConnection") {
    server = std::make_unique<TestHttpServer>();
    server->setReply({200, "", {}, 0ms, true});
    url = server->url("/drop");
  }
  XQMap<std::string, XQAttributeValue> none;
  XQHttpRequest request(url, kNoHeaders, none, timeout);
  std::string response;
  EXPECT_EQ(request.perform(response), GetParam().code);
  if (GetParam().descriptionIsTimeout) {
    EXPECT_EQ(request.getErrorDesc(), "timeout");
  } else {
    EXPECT_FALSE(request.getErrorDesc().empty());
    EXPECT_NE(request.getErrorDesc(), "timeout");
  }
  EXPECT_EQ(mEvents.take(), std::vector<std::string>{"monitor " + std::to_string(GetParam().code)});
}

INSTANTIATE_TEST_SUITE_P(Failures, XQHttpRequestFailureTest,
                         ::testing::Values(FailureCase{"RefusedConnection", -3, false},
                                           FailureCase{"DroppedConnection", -3, false},
                                           FailureCase{"WaitLimit", -4, true},
                                           FailureCase{"PlatformTimeout", -4, false},
                                           FailureCase{"UntrustedCertificate", -5, false},
                                           FailureCase{"WrongHostName", -5, false},
                                           FailureCase{"MalformedUrl", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XQHttpRequestCodes, EveryLibcurlErrorMapsToANegativeCode) {
  for (long code = 1; code < CURL_LAST; ++code) {
    const long mapped = translateCurlErrorCode(code);
    EXPECT_TRUE(mapped <= -1 && mapped >= -6) << code;
  }
  EXPECT_EQ(translateCurlErrorCode(CURLE_OPERATION_TIMEDOUT), -4);
  EXPECT_EQ(translateCurlErrorCode(CURLE_COULDNT_CONNECT), -3);
  EXPECT_EQ(translateCurlErrorCode(CURLE_COULDNT_RESOLVE_HOST), -5);
  EXPECT_EQ(translateCurlErrorCode(CURLE_PEER_FAILED_VERIFICATION), -5);
  EXPECT_EQ(translateCurlErrorCode(CURLE_URL_MALFORMAT), -1);
  EXPECT_EQ(translateCurlErrorCode(CURLE_BAD_CONTENT_ENCODING), -6);
  EXPECT_EQ(translateCurlErrorCode(CURLE_ABORTED_BY_CALLBACK), -2);
}

TEST_F(XQHttpRequestTest, UploadSendsFileWithRestrictAccessAndReportsProgress) {
  TestHttpServer server;
  server.setReply({200, R"({"uuid":"u1"})", {}, 0ms, false});
  const std::string content(300000, 'q');
  XQHttpRequest request(server.url("/files"), headers({"restrict-access:false", "Authorization:Bearer T0KEN"}),
                        file("a/photo.jpg", content), "photo.jpg", 5);
  std::vector<std::pair<double, double>> progress;
  std::string response;
  EXPECT_EQ(request.upload(response, [&](double total, double done) { progress.emplace_back(total, done); }), 200);
  EXPECT_EQ(response, R"({"uuid":"u1"})");
  EXPECT_EQ(request.httpMethod(), "POST");
  const auto received = server.requests().at(0);
  EXPECT_EQ(received.header("restrict-access").value_or(""), "true");
  EXPECT_EQ(received.header("Authorization").value_or(""), "Bearer T0KEN");
  const auto parts = received.parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename.value_or(""), "photo.jpg");
  EXPECT_EQ(parts[0].contentType, "image/jpeg");
  EXPECT_EQ(parts[0].data, content);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, static_cast<double>(received.body.size()));
  EXPECT_EQ(progress.back().second, static_cast<double>(received.body.size()));
}

TEST_F(XQHttpRequestTest, DownloadLandsInItsFileAndReportsProgress) {
  TestHttpServer server;
  const std::string payload(250000, 'd');
  server.setReply({206, payload, {}, 0ms, false});
  const std::string target = (mRoot / "new/deeper/file.bin").string();
  XQHttpRequest request(server.url("/f"), kNoHeaders, target, 5);
  std::vector<std::pair<double, double>> progress;
  EXPECT_EQ(request.download([&](double total, double done) { progress.emplace_back(total, done); }), 200);
  EXPECT_EQ(readDownloadedFile(target), payload);
  EXPECT_EQ(request.httpMethod(), "GET");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<double, double>(250000, 250000)));
  EXPECT_TRUE(fs::is_empty(mRoot / "tmp"));
  EXPECT_EQ(mEvents.take(), std::vector<std::string>{"monitor 200"});
}

TEST_F(XQHttpRequestTest, FailedDownloadLeavesTargetAsItWas) {
  TestHttpServer server;
  const std::string target = file("kept.bin", "old content");
  struct {
    TestHttpReply reply;
    long code;
    const char* description;
  } cases[] = {
      {{500, R"({"error_description":"storage down"})", {}, 0ms, false}, 500, "storage down"},
      {{200, std::string(100000, 'p'), {}, 0ms, true}, -3, nullptr},  // cut off mid-body
      {{200, "late", {}, 4000ms, false}, -4, "timeout"},
  };
  for (const auto& c : cases) {
    server.setReply(c.reply);
    setWaits(c.code == -4 ? kShortWait : kReplyWait);
    XQHttpRequest request(server.url("/f"), kNoHeaders, target, 30);
    EXPECT_EQ(request.download(nullptr), c.code);
    if (c.description) {
      EXPECT_EQ(request.getErrorDesc(), c.description);
    }
    EXPECT_EQ(readDownloadedFile(target), "old content");
    EXPECT_TRUE(fs::is_empty(mRoot / "tmp")) << "no partial file is left behind";
  }
  setWaits(kReplyWait);
  const std::string fresh = (mRoot / "fresh.bin").string();
  server.setReply({200, std::string(100000, 'p'), {}, 0ms, true});
  EXPECT_EQ(XQHttpRequest(server.url("/f"), kNoHeaders, fresh, 30).download(nullptr), -3);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(XQHttpRequestTest, PeerClosingMidUploadFailsTheRequestAndNotTheProcess) {
  // Far more than the socket buffers hold, so the sender still writes after the peer is gone.
  const std::string path = file("big.bin", std::string(32 << 20, 'b'));
  EarlyClosingPeer peer;
  // The test runner ignores broken pipes; here a broken pipe does what it does in a host that
  // keeps the default action, and would end the process.
  struct DefaultBrokenPipe {
    DefaultBrokenPipe() { mSaved = std::signal(SIGPIPE, SIG_DFL); }
    ~DefaultBrokenPipe() { std::signal(SIGPIPE, mSaved); }
    void (*mSaved)(int);
  } defaultBrokenPipe;
  std::string response;
  EXPECT_LT(XQHttpRequest(peer.url("/files"), kNoHeaders, path, 30).upload(response), 0);
}

TEST_F(XQHttpRequestTest, FailedMoveIntoPlaceNamesItsCause) {
  TestLogCapture log;
  TestHttpServer server;
  server.setReply({200, "body", {}, 0ms, false});
  // The target's folder cannot be made: a plain file holds its name.
  file("plain", "a file, not a folder");
  XQHttpRequest request(server.url("/f"), kNoHeaders, (mRoot / "plain/target.bin").string(), 30);
  EXPECT_EQ(request.download(nullptr), -2);
  const std::string cause = std::strerror(ENOTDIR);
  EXPECT_NE(request.getErrorDesc().find(cause), std::string::npos) << request.getErrorDesc();
  EXPECT_NE(log.text().find("error:Move file failed: " + request.getErrorDesc()), std::string::npos) << log.text();
  EXPECT_TRUE(fs::is_empty(mRoot / "tmp")) << "the received body is not left behind";
}

TEST_F(XQHttpRequestTest, PartUploadSendsOnlyThePartLength) {
  TestHttpServer server;
  XQMap<std::string, XQAttributeValue> none;
  XQHttpRequest request(server.url("/parts/9"), headers({"X-Upload:1"}), none, 10);
  std::string data = "0123456789";
  std::string response;
  EXPECT_EQ(request.upload_in_parts(0, 3, data, 4, response, nullptr), 200);
  EXPECT_EQ(request.httpMethod(), "PUT");
  const auto received = server.requests().at(0);
  EXPECT_EQ(received.method, "PUT");
  EXPECT_EQ(received.header("restrict-access").value_or(""), "true");
  const auto parts = received.parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "part_number");
  EXPECT_EQ(parts[0].data, "3");
  EXPECT_EQ(parts[1].name, "part_file");
  EXPECT_EQ(parts[1].data, "0123");
}

TEST_F(XQHttpRequestTest, CrashDumpUploadCarriesFormFieldsAndNoProgress) {
  TestHttpServer server;
  server.setReply({200, "ok", {}, 0ms, false});
  const std::string dump = file("crash/uid-7.zip", "zipped dump");
  XQMap<std::string, XQAttributeValue> none;
  XQHttpRequest request(server.url("/upload/api/upload_offline"), kNoHeaders, none, 300);
  std::string response;
  int progressCalls = 0;
  EXPECT_EQ(request.uploadCrashDump("uid-7", "install-1", "uid-7", dump, "dmp", response,
                                    [&](double, double) { ++progressCalls; }),
            200);
  EXPECT_EQ(response, "ok");
  EXPECT_EQ(progressCalls, 0);
  EXPECT_EQ(request.httpMethod(), "POST");
  const auto parts = server.requests().at(0).parts();
  ASSERT_EQ(parts.size(), 5u);
  const std::pair<std::string, std::string> expected[] = {
      {"installId", "install-1"}, {"requestId", "uid-7"}, {"collectType", "dmp"}, {"lstCrashUid", "uid-7"},
      {"log", "zipped dump"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(parts[i].name, expected[i].first);
    EXPECT_EQ(parts[i].data, expected[i].second);
  }
  EXPECT_EQ(parts[4].filename.value_or(""), "uid-7.zip");
}

TEST_F(XQHttpRequestTest, SixthFailedRequestTellsSessionListener) {
  struct Listener : XQHttpErrorListener {
    void onNeedFetchDNS() override { ++calls; }
    int calls = 0;
  } listener;
  auto monitor = std::make_shared<XQHttpRequestMonitor>();
  monitor->addListener(&listener);
  setRequestMonitor(monitor);
  std::string url;
  {
    TestHttpServer closed;
    url = closed.url("/x");
  }
  XQMap<std::string, XQAttributeValue> none;
  std::string response;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(XQHttpRequest(url, kNoHeaders, none, 5).perform(response), -3);
  EXPECT_EQ(listener.calls, 0);
  EXPECT_EQ(XQHttpRequest(url, kNoHeaders, none, 5).perform(response), -3);
  EXPECT_EQ(listener.calls, 1);
}

// A client that starts replaces the process-wide monitor while the requests of another client
// finish on their own threads: every result still reaches a whole monitor, the old or the new.
TEST_F(XQHttpRequestTest, MonitorReplacedWhileRequestsFinishGetsEveryResult) {
  struct CountingMonitor : XQHttpRequestMonitorInterface {
    explicit CountingMonitor(std::atomic<int>& results) : results(results) {}
    void addHttpRequestResult(long) override { ++results; }
    void addListener(XQHttpErrorListener*) override {}
    void removeListener(XQHttpErrorListener*) override {}
    void clearListeners() override {}
    std::atomic<int>& results;
  };
  std::string url;
  {
    TestHttpServer closed;
    url = closed.url("/x");
  }
  constexpr int kThreads = 2;
  constexpr int kRequests = 30;
  std::atomic<int> results{0};
  std::atomic<int> finished{0};
  setRequestMonitor(std::make_shared<CountingMonitor>(results));
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      XQMap<std::string, XQAttributeValue> none;
      std::string response;
      for (int i = 0; i < kRequests; ++i) XQHttpRequest(url, kNoHeaders, none, 5).perform(response);
      ++finished;
    });
  }
  while (finished.load() < kThreads) {
    setRequestMonitor(std::make_shared<CountingMonitor>(results));
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(results.load(), kThreads * kRequests);
}

TEST_F(XQHttpRequestTest, RequestLogsNeverCarryCredentials) {
  TestLogCapture log;
  TestHttpServer server;
  server.setReply({400, R"({"error_description":"bad","access_token":"SERVER-TOKEN"})", {}, 0ms, false});
  XQMap<std::string, XQAttributeValue> login;
  login.insert({"grant_type", XQAttributeValue(std::string("password"))});
  login.insert({"username", XQAttributeValue(std::string("alice"))});
  login.insert({"password", XQAttributeValue(std::string("S3CRET-PASS"))});
  const auto auth = headers({"Authorization:Bearer SECRET-BEARER", "Content-Type:application/json"});
  std::string response;
  EXPECT_EQ(XQHttpRequest(server.url("/token?access_token=URL-TOKEN"), auth, login, 5).perform(response), 400);
  std::string refused;
  {
    TestHttpServer closed;
    refused = closed.url("/x");
  }
  EXPECT_LT(XQHttpRequest(refused, auth, login, 5).perform(response), 0);
  server.setReply({200, "", {}, 0ms, true});
  EXPECT_LT(XQHttpRequest(server.url("/up"), auth, file("up.txt", "x"), 5).upload(response), 0);
  EXPECT_LT(XQHttpRequest(server.url("/down"), auth, (mRoot / "down").string(), 5).download(nullptr), 0);
  EXPECT_LT(XQHttpRequest(server.url("/down?access_token=URL-TOKEN"), auth, (mRoot / "down2").string(), 5)
                .download(nullptr),
            0);
  const std::string text = log.text();
  EXPECT_NE(text.find("curl: curl -v -X POST"), std::string::npos) << text;
  EXPECT_NE(text.find("Rest Error:{"), std::string::npos) << text;
  for (const char* secret : {"SECRET-BEARER", "S3CRET-PASS", "URL-TOKEN", "SERVER-TOKEN"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

TEST_F(XQHttpRequestTest, FileTransfersAreTimed) {
  TestLogCapture log;
  TestHttpServer server;
  server.setReply({200, "body", {}, 0ms, false});
  const std::string target = (mRoot / "timed.bin").string();
  EXPECT_EQ(XQHttpRequest(server.url("/t"), kNoHeaders, target, 5).download(nullptr), 200);
  std::string response;
  const std::string source = file("up.bin", "12345");
  EXPECT_EQ(XQHttpRequest(server.url("/u"), kNoHeaders, source, 5).upload(response), 200);
  const std::string text = log.text();
  EXPECT_NE(text.find("[download file time] download file : " + server.url("/t") + " size : 4 time spent : "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[upload file time] upload file : " + source + " size : 5 time spent : "), std::string::npos)
      << text;
}

// A download offers the encodings the platform inflates, as every request does, unless its
// caller names its own; a compressed answer reaches the file inflated.
TEST_F(XQHttpRequestTest, DownloadsOfferThePlatformsEncodingsUnlessTheCallerNamesOne) {
  struct Case {
    const char* name;
    XQVector<std::string> fields;
    const char* asked;  // a part of the "Accept-Encoding" the host sees
  };
  const std::vector<Case> cases = {
      {"no encoding named", kNoHeaders, "gzip"},
      {"the caller names identity", headers({"Accept-Encoding:identity"}), "identity"},
  };
  TestHttpServer server;
  server.setReply(gzipBombReply(1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = (mRoot / "plain.bin").string();
    XQHttpRequest request(server.url("/f"), c.fields, target, 30);
    ASSERT_EQ(request.download(nullptr), 200) << request.getErrorDesc();
    EXPECT_EQ(readDownloadedFile(target), std::string(1000, '\0'));
    EXPECT_NE(server.requests().back().header("Accept-Encoding").value_or("(none)").find(c.asked), std::string::npos);
    fs::remove(target);
  }
}

// A hostile REST host answers with a gzip bomb or a plain flood: every kind of request fails
// with an error that names the cap, keeps no reply text, and leaves no file behind.
TEST_F(XQHttpRequestTest, RestAnswersPastTheCapFailWithAClearErrorAndKeepNothing) {
  constexpr int64_t kCap = QuaroChatHTTPRequestManager::kDefaultMaximumReplyBytes;
  const std::string capText = "larger than the limit of " + std::to_string(kCap) + " bytes";
  // 64 MiB of zeros is about 64 KiB on the wire.
  const TestHttpReply bomb = gzipBombReply(64 << 20);
  ASSERT_LT(bomb.body.size(), size_t{1} << 20);
  TestHttpReply failedBomb = bomb;
  failedBomb.status = 500;
  struct Case {
    const char* name;
    TestHttpReply answer;
    bool download;
    int64_t downloadCap;  // the caller's cap of a downloaded file; 0: none
    long status;
    std::string description;  // a part of the error description
  };
  const std::vector<Case> cases = {
      {"gzip bomb to a JSON request", bomb, false, 0, -1, capText},
      {"plain flood to a JSON request", reply(200, std::string(kCap + 1, 'a')), false, 0, -1, capText},
      {"gzip bomb as an error reply", failedBomb, false, 0, -1, capText},
      {"gzip bomb as a download's error reply", failedBomb, true, 0, -1, capText},
      {"gzip bomb to a capped download", bomb, true, 1 << 20, -1, "larger than the limit of 1048576 bytes"},
      {"flood to a capped download", reply(200, std::string(300000, 'f')), true, 299999, -1,
       "larger than the limit of 299999 bytes"},
      {"a reply of exactly the cap", reply(200, std::string(kCap, 'a')), false, 0, 200, ""},
      {"a download of exactly its cap", reply(200, std::string(300000, 'f')), true, 300000, 200, ""},
  };
  // Generous time limits: a loaded machine (or a sanitizer build) moves 16 MiB slowly, and the
  // cap, not the clock, must end these requests.
  setWaits(120s);
  TestHttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setReply(c.answer);
    const std::string target = (mRoot / "bomb.bin").string();
    std::string response;
    long status;
    std::string description;
    if (c.download) {
      XQHttpRequest request(server.url("/f"), kNoHeaders, target, 120);
      request.setMaximumDownloadBytes(c.downloadCap);
      status = request.download(nullptr);
      description = request.getErrorDesc();
    } else {
      XQHttpRequest request(server.url("/r"), kNoHeaders, XQMap<std::string, XQAttributeValue>(), 120);
      status = request.perform(response);
      description = request.getErrorDesc();
    }
    EXPECT_EQ(status, c.status) << description;
    EXPECT_NE(description.find(c.description), std::string::npos) << description;
    EXPECT_LE(static_cast<int64_t>(response.size()), kCap);
    if (c.status < 0) {
      EXPECT_TRUE(response.empty());
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_TRUE(fs::is_empty(mRoot / "tmp")) << "no partial file is left behind";
    fs::remove(target);
  }

  // The cap is the client's setting.
  auto settings = QuaroChatHTTPRequestManager::sharedManager().settings();
  settings.maximumReplyBytes = 1000;
  QuaroChatHTTPRequestManager::sharedManager().setSettings(settings);
  for (const auto& [length, status] : {std::pair<size_t, long>{1000, 200}, {1001, -1}}) {
    server.setReply(reply(200, std::string(length, 'x')));
    std::string response;
    EXPECT_EQ(XQHttpRequest(server.url("/s"), kNoHeaders, XQMap<std::string, XQAttributeValue>(), 30).perform(response),
              status)
        << length;
  }
}

// Redirects through real loopback servers: from HTTPS only to HTTPS, with the caller's fields
// (token, secrets) only to the same origin.
class XQHttpRequestRedirectTest : public XQHttpRequestTest {
 protected:
  void SetUp() override {
    XQHttpRequestTest::SetUp();
    auto settings = QuaroChatHTTPRequestManager::sharedManager().settings();
    settings.additionalTrustAnchorsFile = file("anchors.pem", ca().certificate().cert_pem);
    QuaroChatHTTPRequestManager::sharedManager().setSettings(settings);
  }
  static const xq::test::TestCa& ca() {
    static const xq::test::TestCa authority("Redirect Test Root CA");
    return authority;
  }
};

TEST_F(XQHttpRequestRedirectTest, RedirectsStayOnHttpsAndSecretsStayOnTheirHost) {
  TestHttpServer first(ca().Localhost());
  TestHttpServer other(ca().Localhost());
  TestHttpServer plain;
  plain.setReply(reply(200, "from the plain host"));
  const XQVector<std::string> secrets =
      headers({"Authorization:Bearer user-token", "share-secret:file-secret", "X-Custom:1"});
  struct Case {
    const char* name;
    std::string url;          // the first request
    std::string method;       // empty: GET
    TestHttpReply redirect;   // the first host's answer to "/start"
    bool download;
    long status;
    const char* answerOrError;  // the reply text (or downloaded bytes), or a part of the error
    TestHttpServer* target;     // the server the redirect names
    size_t targetRequests;
    bool targetGetsSecrets;
  };
  const std::string otherUrl = other.url("/file", "localhost");
  // The other host sends "/hop" on to its own "/file".
  other.setResponder([&](const TestHttpRequest& request) {
    return request.uri == "/hop" ? redirectTo(otherUrl) : reply(200, "from the other host");
  });
  const std::vector<Case> cases = {
      {"HTTPS to plain HTTP", first.url("/start", "localhost"), "", redirectTo(plain.url("/x", "localhost")), false,
       -5, "must stay on HTTPS", &plain, 0, false},
      {"HTTPS to another HTTPS host", first.url("/start", "localhost"), "", redirectTo(otherUrl), false, 200,
       "from the other host", &other, 1, false},
      {"download to another HTTPS host", first.url("/start", "localhost"), "", redirectTo(otherUrl, 307), true, 200,
       "from the other host", &other, 1, false},
      {"HTTPS to the same host", first.url("/start", "localhost"), "", redirectTo(first.url("/same", "localhost")),
       false, 200, "same host", &first, 2, true},
      // The fields belong to the first host: a hop within the other host does not bring them back.
      {"another host redirecting within itself", first.url("/start", "localhost"), "",
       redirectTo(other.url("/hop", "localhost")), false, 200, "from the other host", &other, 2, false},
      {"POST kept by 307 to another host", first.url("/start", "localhost"), "POST", redirectTo(otherUrl, 307), false,
       -5, "not sent on to another host", &other, 0, false},
      {"POST after 303 on another host", first.url("/start", "localhost"), "POST", redirectTo(otherUrl, 303), false,
       200, "from the other host", &other, 1, false},
      {"a redirect loop", first.url("/start", "localhost"), "", redirectTo(first.url("/start", "localhost")), false,
       -5, "Too many redirects", &first, QuaroChatHTTPRequest::kMaximumRedirects + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.target->requests().size();
    first.setResponder([&](const TestHttpRequest& request) {
      return request.uri == "/start" ? c.redirect : reply(200, "same host");
    });
    const std::string target = (mRoot / "redirected.bin").string();
    std::string response;
    long status;
    std::string error;
    if (c.download) {
      XQHttpRequest request(c.url, secrets, target, 30);
      status = request.download(nullptr);
      error = request.getErrorDesc();
      if (status == 200) response = readDownloadedFile(target);
    } else {
      XQMap<std::string, XQAttributeValue> body;
      if (c.method == "POST") body["k"] = XQAttributeValue(std::string("v"));
      XQHttpRequest request(c.url, secrets, body, 30);
      status = request.performWithMethod(response, c.method);
      error = request.getErrorDesc();
    }
    EXPECT_EQ(status, c.status) << error;
    EXPECT_NE((status == 200 ? response : error).find(c.answerOrError), std::string::npos) << response << error;
    const auto requests = c.target->requests();
    ASSERT_EQ(requests.size() - before, c.targetRequests);
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Authorization").has_value(), c.targetGetsSecrets) << requests[i].uri;
      EXPECT_EQ(requests[i].header("share-secret").has_value(), c.targetGetsSecrets) << requests[i].uri;
      EXPECT_EQ(requests[i].header("X-Custom").has_value(), c.targetGetsSecrets) << requests[i].uri;
    }
    if (c.name == std::string("POST after 303 on another host")) {
      EXPECT_EQ(requests.back().method, "GET");
      EXPECT_TRUE(requests.back().body.empty());
    }
    fs::remove(target);
    EXPECT_TRUE(fs::is_empty(mRoot / "tmp"));
  }
}

// Plain HTTP answers may be followed in the clear (the request went in the clear already), and
// an HTTPS host given as an IPv4 address leads only to connections its pinned certificates
// govern. Each hop's certificates are those of its own host: a pin for an IPv4 address, the
// trust store and the name for a named host.
TEST_F(XQHttpRequestRedirectTest, PlainHttpAndPinnedAddressRedirects) {
  TestHttpServer plain;
  TestHttpServer otherPlain;
  TestHttpServer secure(ca().Localhost());  // names localhost and 127.0.0.1
  const std::string pin = folder("pinned") + "/root.cer";
  const XQVector<std::string> secrets = headers({"Authorization:Bearer user-token", "share-secret:file-secret"});
  struct Case {
    const char* name;
    bool pinned;              // the test root is among the pinned certificates
    std::string url;          // the first request; its server answers "/start" with |location|
    std::string location;
    int redirectStatus;
    std::string method;       // empty: GET
    long status;
    const char* answerOrError;
    TestHttpServer* hopServer;  // the server the followed hop reaches; none when not followed
    bool hopGetsSecrets;
  };
  const std::string plainStart = plain.url("/start");
  const std::string secureStart = secure.url("/start");
  const std::vector<Case> cases = {
      {"plain HTTP within its origin, by name", false, plain.url("/start", "localhost"),
       plain.url("/next", "localhost"), 301, "", 200, "from the plain host", &plain, true},
      {"plain HTTP within its origin, by IPv4 address and a relative location", false, plainStart, "/next", 301, "",
       200, "from the plain host", &plain, true},
      {"POST kept by 307 within its plain origin", false, plainStart, "/next", 307, "POST", 200, "from the plain host",
       &plain, true},
      // Nothing of the caller's goes with it: the other origin gets the platform's fields only.
      {"plain HTTP to another plain origin", false, plainStart, otherPlain.url("/next"), 302, "", 200,
       "from the other plain host", &otherPlain, false},
      {"POST kept by 307 to another plain origin", false, plainStart, otherPlain.url("/next"), 307, "POST", -5,
       "not sent on to another host", nullptr, false},
      // The named host's certificate is checked against the trust store, not the (absent) pins.
      {"plain IPv4 address up to a named HTTPS host", false, plainStart, secure.url("/next", "localhost"), 302, "",
       200, "from the secure host", &secure, false},
      {"pinned address within itself", true, secureStart, "/next", 302, "", 200, "from the secure host", &secure,
       true},
      {"pinned address down to plain HTTP", true, secureStart, plain.url("/next"), 302, "", -5, "must stay on HTTPS",
       nullptr, false},
      {"pinned address to a named host", true, secureStart, secure.url("/next", "localhost"), 302, "", -5,
       "must stay on the pinned certificates", nullptr, false},
      {"named host to a pinned address", true, secure.url("/start", "localhost"), secure.url("/next"), 302, "", 200,
       "from the secure host", &secure, false},
      // The address is held to the pins even when a named host sent the request there.
      {"named host to an address without a pin", false, secure.url("/start", "localhost"), secure.url("/next"), 302,
       "", -5, "", nullptr, false},
  };
  TestHttpServer* const servers[] = {&plain, &otherPlain, &secure};
  const char* const answers[] = {"from the plain host", "from the other plain host", "from the secure host"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < 3; ++i) {
      servers[i]->setResponder([&c, answer = std::string(answers[i])](const TestHttpRequest& request) {
        return request.uri == "/start" ? redirectTo(c.location, c.redirectStatus) : reply(200, answer);
      });
    }
    if (c.pinned) {
      ASSERT_TRUE(writeTestFile(pin, certificateDer(ca().certificate().cert_pem)));
    } else {
      fs::remove(pin);
    }
    size_t before[3];
    for (size_t i = 0; i < 3; ++i) before[i] = servers[i]->requests().size();
    XQMap<std::string, XQAttributeValue> body;
    if (c.method == "POST") body["k"] = XQAttributeValue(std::string("v"));
    XQHttpRequest request(c.url, secrets, body, 30);
    std::string response;
    const long status = request.performWithMethod(response, c.method);
    EXPECT_EQ(status, c.status) << request.getErrorDesc();
    EXPECT_NE((status == 200 ? response : request.getErrorDesc()).find(c.answerOrError), std::string::npos)
        << response << request.getErrorDesc();
    std::vector<TestHttpRequest> hops;
    for (size_t i = 0; i < 3; ++i) {
      const auto all = servers[i]->requests();
      size_t reached = 0;
      for (size_t k = before[i]; k < all.size(); ++k) {
        if (all[k].uri == "/start") continue;
        hops.push_back(all[k]);
        ++reached;
      }
      EXPECT_EQ(reached, servers[i] == c.hopServer ? 1u : 0u) << answers[i];
    }
    for (const TestHttpRequest& hop : hops) {
      EXPECT_EQ(hop.header("Authorization").has_value(), c.hopGetsSecrets);
      EXPECT_EQ(hop.header("share-secret").has_value(), c.hopGetsSecrets);
      EXPECT_EQ(hop.method, c.method.empty() ? "GET" : c.method);
      EXPECT_EQ(hop.body, c.method == "POST" ? std::string("{\"k\":\"v\"}") : std::string());
    }
  }
}

// A chain that went to another host and comes back to the first one: the other host chose the
// path and query of the hop back, so that hop gets none of the caller's fields either.
TEST_F(XQHttpRequestRedirectTest, ChainBackToTheFirstHostAfterAnotherCarriesNoSecrets) {
  TestHttpServer first(ca().Localhost());
  TestHttpServer other(ca().Localhost());
  const std::string backUrl = first.url("/collect?token=chosen-by-other", "localhost");
  other.setReply(redirectTo(backUrl));
  first.setResponder([&](const TestHttpRequest& request) {
    return request.uri == "/start" ? redirectTo(other.url("/bounce", "localhost")) : reply(200, "back home");
  });
  const XQVector<std::string> secrets = headers({"Authorization:Bearer user-token", "share-secret:file-secret"});
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "request");
    const size_t firstBefore = first.requests().size();
    const size_t otherBefore = other.requests().size();
    const std::string target = (mRoot / "back.bin").string();
    std::string response;
    long status;
    if (download) {
      XQHttpRequest request(first.url("/start", "localhost"), secrets, target, 30);
      status = request.download(nullptr);
      if (status == 200) response = readDownloadedFile(target);
    } else {
      XQHttpRequest request(first.url("/start", "localhost"), secrets, XQMap<std::string, XQAttributeValue>(), 30);
      status = request.perform(response);
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(response, "back home");
    const auto firstRequests = first.requests();
    const auto otherRequests = other.requests();
    ASSERT_EQ(firstRequests.size() - firstBefore, 2u);
    ASSERT_EQ(otherRequests.size() - otherBefore, 1u);
    EXPECT_TRUE(firstRequests[firstBefore].header("Authorization").has_value()) << "the first hop is the caller's";
    for (const TestHttpRequest* later : {&otherRequests[otherBefore], &firstRequests[firstBefore + 1]}) {
      EXPECT_FALSE(later->header("Authorization").has_value()) << later->uri;
      EXPECT_FALSE(later->header("share-secret").has_value()) << later->uri;
    }
    fs::remove(target);
  }
}

}  // namespace
}  // namespace tenvik::test
