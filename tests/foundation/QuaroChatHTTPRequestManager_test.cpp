// The platform HTTP client against the loopback HTTP/HTTPS server: what each request form puts
// on the wire, downloads into temporary files, progress, and which certificates are trusted.
#include "foundation/QuaroChatHTTPRequestManager.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <regex>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Manager = QuaroChatHTTPRequestManager;

// The wait limit handed to perform. It is longer than the request timeouts of 1 and 5 seconds used
// below, so a stalled request of that kind ends through its own timeout first. The tests of the
// wait limit itself pass 300ms instead.
constexpr auto kWait = 10s;

using xqtest::readFile;

// The manager is one shared object for the whole process, so a changed setting would reach the
// tests that run later. The fixture therefore saves the settings, points the temporary folder at
// its own scratch folder and puts the saved settings back at the end.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = manager().settings();
    // Starts from a copy of the current settings so that only the temporary folder differs.
    Manager::Settings settings = saved_;
    settings.temporaryFolder = scratch_.path().string();
    manager().setSettings(settings);
  }
  // Runs before scratch_ is destroyed, so the shared manager no longer names the scratch folder
  // when the fixture's members go away.
  void TearDown() override { manager().setSettings(saved_); }
  static Manager& manager() { return Manager::sharedManager(); }

  xqtest::TempDir scratch_;
  Manager::Settings saved_;
};

TEST_F(ManagerTest, JsonRequestSendsCompactBodyAndHeadersAsGiven) {
  TestHttpServer server;
  // The fields are the status, the body and, as the last two, the delay before the reply and
  // whether the connection is dropped.
  server.setReply({201, "{\"ok\":true}", {}, 0ms, false});
  rapidjson::Document parameters(rapidjson::kObjectType);
  parameters.AddMember("name", "a b", parameters.GetAllocator());
  parameters.AddMember("n", 3, parameters.GetAllocator());
  auto request = manager().httpRequestWithURL(server.url("/v1/x?q=1"), "POST",
                                              {{"Content-Type", "application/json"}, {"X-Id", "7"}}, parameters, 5);
  ASSERT_TRUE(request);
  QuaroChatHTTPResponse response = request->perform(kWait);
  EXPECT_EQ(response.statusCode, 201);
  EXPECT_EQ(response.text.value_or(""), "{\"ok\":true}");
  // A status other than 200 is not an error in this sense: error stays empty as long as a reply
  // arrives, and the caller has to look at statusCode.
  EXPECT_FALSE(response.error);

  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].uri, "/v1/x?q=1");
  // Members go out in the order they were added and without blanks, so the body can be compared as
  // text.
  EXPECT_EQ(received[0].body, "{\"name\":\"a b\",\"n\":3}");
  EXPECT_EQ(received[0].header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(received[0].header("X-Id").value_or(""), "7");
  // rfind with position 0 can match only at the start, which makes this a prefix test; whatever
  // follows the prefix is left open.
  EXPECT_EQ(received[0].header("User-Agent").value_or("").rfind("Tenvik-SDK(iOS)", 0), 0u);
  // libcurl can add an Expect field to requests with larger bodies on its own; none may show up
  // here.
  EXPECT_FALSE(received[0].header("Expect"));
}

// A body goes out with the caller's fields only: without a "Content-Type" line of the caller the
// request names no media type at all.
struct UnlabelledBodyCase {
  const char* name;
  const char* method;
  bool json;  // parameters instead of a body text
  // For the json rows this has to be compact JSON, since it is parsed, written again by the
  // manager and then compared with the received body as text.
  const char* body;
};

class UnlabelledBodyTest : public ManagerTest, public ::testing::WithParamInterface<UnlabelledBodyCase> {};

TEST_P(UnlabelledBodyTest, CarriesNoContentType) {
  TestHttpServer server;
  const UnlabelledBodyCase& c = GetParam();
  std::unique_ptr<QuaroChatHTTPRequest> request;
  if (c.json) {
    rapidjson::Document parameters;
    parameters.Parse(c.body);
    request = manager().httpRequestWithURL(server.url("/b"), c.method, {{"X-Id", "7"}}, parameters, 5);
  } else {
    // The explicit std::string picks the overload that sends the text as it stands, while the
    // branch above passes a document to be serialised.
    request = manager().httpRequestWithURL(server.url("/b"), c.method, {{"X-Id", "7"}}, std::string(c.body), 5);
  }
  ASSERT_TRUE(request);
  EXPECT_EQ(request->perform(kWait).statusCode, 200);
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, c.method);
  EXPECT_EQ(received[0].body, c.body);
  EXPECT_EQ(received[0].header("X-Id").value_or(""), "7");
  // libcurl labels a POST body as application/x-www-form-urlencoded unless that field is removed,
  // so its absence has to be brought about by the manager. The dereference in the message is
  // evaluated only when the check fails, and then the field has a value.
  EXPECT_FALSE(received[0].header("Content-Type")) << *received[0].header("Content-Type");
}

INSTANTIATE_TEST_SUITE_P(Requests, UnlabelledBodyTest,
                         ::testing::Values(UnlabelledBodyCase{"JsonPost", "POST", true, "{\"a\":1}"},
                                           UnlabelledBodyCase{"BodyPost", "POST", false, "{\"k\":1}"},
                                           UnlabelledBodyCase{"BodyPut", "PUT", false, "k=1"},
                                           UnlabelledBodyCase{"EmptyPost", "POST", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, RequestNotAnsweredWith200IsLoggedAsMaskedCurlLine) {
  TestLogCapture log;
  TestHttpServer server;
  const Manager::HeaderFields headers = {{"Authorization", "Bearer SECRET"}, {"X-A", "1"}};
  const std::string body = R"({"password":"PW","n":1})";
  // perform blocks until the exchange has ended, so the log is read after the request's line has
  // been written.
  auto send = [&](const std::string& url) {
    manager().httpRequestWithURL(url, "POST", headers, body, 5)->perform(kWait);
    return log.text();
  };
  server.setReply({200, "", {}, 0ms, false});
  EXPECT_EQ(send(server.url("/ok")).find("curl:"), std::string::npos);
  // 201 is in the list because the rule is "not 200" and not "failed": a successful reply with
  // another status is logged as well.
  for (int status : {201, 404}) {
    server.setReply({status, "", {}, 0ms, false});
    // Masking replaces the value of Authorization and of the password member but keeps the names,
    // and the other field and member stay readable, so the line still shows the shape of the
    // request.
    EXPECT_NE(send(server.url("/s")).find("curl: curl -v -X POST '" + server.url("/s") +
                                          "' -H 'Authorization: ***' -H 'X-A: 1' -d '{\"password\":\"***\",\"n\":1}'"),
              std::string::npos);
  }
  // With the connection dropped there is no usable reply, and the request is logged like one with
  // a status other than 200.
  server.setReply({200, "", {}, 0ms, true});
  EXPECT_NE(send(server.url("/dropped")).find("curl: curl -v -X POST"), std::string::npos);
}

TEST_F(ManagerTest, HeaderFieldWithLineBreakIsNotSent) {
  TestHttpServer server;
  rapidjson::Document empty(rapidjson::kObjectType);
  auto response = manager()
                      .httpRequestWithURL(server.url("/h"), "", {{"X-Bad", "a\r\nX-Injected: 1"}, {"X-Good", "b"}},
                                          empty, 5)
                      ->perform(kWait);
  EXPECT_EQ(response.statusCode, 200);
  const auto received = server.requests().at(0);
  // The field with the line break is left out as a whole, not shortened or escaped, and the
  // request still goes out with the remaining field.
  EXPECT_FALSE(received.header("X-Bad"));
  EXPECT_FALSE(received.header("X-Injected"));
  EXPECT_EQ(received.header("X-Good").value_or(""), "b");
}

TEST_F(ManagerTest, MethodDefaultsToGetWithoutBody) {
  TestHttpServer server;
  // An object without members stands for "no parameters": nothing is sent, not even "{}".
  rapidjson::Document empty(rapidjson::kObjectType);
  auto response = manager().httpRequestWithURL(server.url("/a"), "", {}, empty, 5)->perform(kWait);
  EXPECT_EQ(response.statusCode, 200);
  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].body, "");
}

TEST_F(ManagerTest, DeleteCarriesItsBody) {
  TestHttpServer server;
  // libcurl sends no body with a plain custom method, so the body of a DELETE has to be attached
  // by the manager on purpose.
  auto response = manager().httpRequestWithURL(server.url("/d"), "DELETE", {}, std::string("{\"k\":1}"), 5)
                      ->perform(kWait);
  EXPECT_EQ(response.statusCode, 200);
  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "DELETE");
  EXPECT_EQ(received[0].body, "{\"k\":1}");
}

TEST_F(ManagerTest, UploadFormArrivesByteExact) {
  TestHttpServer server;
  const std::string path = scratch_.file("photo.JPG");
  // The 14 bytes hold a NUL, a line break and two dashes, the same start as a form delimiter. The
  // length is given because the literal would otherwise be cut at its first byte.
  const std::string content("\x00\x01jpeg\r\n--data", 14);
  ASSERT_TRUE(writeTestFile(path, content));
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto request = manager().httpUploadRequestWithURL(server.url("/up"), path, "photo.JPG", {{"restrict-access", "true"}},
                                                    5, [&](int64_t total, int64_t done) {
                                                      progress.emplace_back(total, done);
                                                    });
  ASSERT_TRUE(request);
  EXPECT_EQ(request->perform(kWait).statusCode, 200);

  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  const auto& r = received[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("restrict-access").value_or(""), "true");
  std::smatch match;
  // Kept in a named string because match holds iterators into it, which have to stay valid until
  // the boundary is copied out below.
  const std::string type = r.header("Content-Type").value_or("");
  // The boundary is different for each request, so it is taken from the header and then used to
  // build the expected body.
  ASSERT_TRUE(std::regex_match(type, match, std::regex("multipart/form-data; boundary=(Boundary\\+[0-9A-F]{16})")));
  const std::string b = match[1];
  // The media type image/jpeg comes from the extension ".JPG", so upper case must not matter.
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.JPG\"\r\n" +
                        "Content-Type: image/jpeg\r\n\r\n" + content + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size()));
  // header() gives back a single value and would hide a second Content-Length, so the raw list is
  // counted.
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "Content-Length"; }), 1);
  ASSERT_FALSE(progress.empty());
  const int64_t size = static_cast<int64_t>(r.body.size());
  // Progress counts the whole request body, form lines included, so the final total is the body's
  // size and not the 14 bytes of the file.
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>(size, size)));
}

TEST_F(ManagerTest, UploadWithoutFileNameHasNoFilenameAttribute) {
  TestHttpServer server;
  const std::string path = scratch_.file("clip.mov");
  ASSERT_TRUE(writeTestFile(path, "movie"));
  ASSERT_EQ(manager().httpUploadRequestWithURL(server.url("/up"), path, "", {}, 5, nullptr)->perform(kWait).statusCode,
            200);
  auto parts = server.requests().at(0).parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  // An empty name leaves the attribute out altogether instead of sending filename="". The media
  // type then falls back to image/png, even though the path ends in ".mov".
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[0].contentType, "image/png");
  EXPECT_EQ(parts[0].data, "movie");
}

// A file name may come from a peer (a received attachment saved under the sender's name): its
// line breaks and quotes must not add lines to the part header of a form sent with the token.
TEST_F(ManagerTest, FileNamesCannotBreakOutOfTheirPartHeader) {
  TestHttpServer server;
  const std::string path = scratch_.file("a.txt");
  ASSERT_TRUE(writeTestFile(path, "hello"));
  // Carriage return, line feed and double quote become %0D, %0A and %22. Blanks, colons,
  // semicolons and equals signs stay, because inside the quotes they cannot end the attribute.
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt\r\nX-Injected: yes", "a.txt%0D%0AX-Injected: yes"},
      {"a\nb\rc.txt", "a%0Ab%0Dc.txt"},
      {"say \"hi\".txt\"; name=\"other", "say %22hi%22.txt%22; name=%22other"},
      {"plain name.txt", "plain name.txt"},
  };
  for (const auto& [name, sent] : cases) {
    SCOPED_TRACE(sent);
    ASSERT_EQ(manager().httpUploadRequestWithURL(server.url("/up"), path, name, {}, 5, nullptr)->perform(kWait).statusCode,
              200);
    // One server receives all the cases, so the newest request is at the back of its list.
    const auto parts = server.requests().back().parts();
    ASSERT_EQ(parts.size(), 1u);
    // The part's header block is compared as a whole, so an additional line would fail the test
    // even if the filename itself looked right.
    EXPECT_EQ(parts[0].rawHeaders, "Content-Disposition: form-data; name=\"file\"; filename=\"" + sent +
                                       "\"\r\nContent-Type: image/png");
    EXPECT_EQ(parts[0].data, "hello");
  }

  // The log form names its file after the file itself.
  const std::string log = scratch_.file("dump\r\nX-Injected: \"yes\".zip");
  ASSERT_TRUE(writeTestFile(log, "zip"));
  ASSERT_EQ(manager().uploadLogFileWithInstallId("i", "r", "c", "u", log, server.url("/upload"))->perform(kWait).statusCode,
            200);
  const auto parts = server.requests().back().parts();
  // Four text fields come first, so the file is the part at index 4.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[4].rawHeaders, "Content-Disposition: form-data; name=\"log\"; "
                                 "filename=\"dump%0D%0AX-Injected: %22yes%22.zip\"\r\nContent-Type: application/octet-stream");
  EXPECT_EQ(parts[4].data, "zip");
}

TEST_F(ManagerTest, UploadOfUnreadableFileMakesNoRequest) {
  // The refusal is a null request, returned before anything is sent, so callers have to test the
  // pointer before perform. The second line shows that a folder is refused in the same way as a
  // missing file.
  EXPECT_FALSE(manager().httpUploadRequestWithURL("http://127.0.0.1:1/", scratch_.file("missing"), "", {}, 5, nullptr));
  EXPECT_FALSE(manager().httpUploadRequestWithURL("http://127.0.0.1:1/", scratch_.path().string(), "", {}, 5, nullptr));
}

TEST_F(ManagerTest, PartFormArrivesByteExact) {
  TestHttpServer server;
  // Ten bytes with a NUL in the middle: the length is given so that the part is not cut to "part".
  const std::string data("part\0bytes", 10);
  ASSERT_EQ(manager().httpUploadPartFileWithURL(server.url("/part"), 3, data, {}, 60, nullptr)->perform(kWait).statusCode,
            200);
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  // Takes what follows the fixed prefix as the boundary. Without the header, substr would start
  // past the end of an empty string and throw, which also fails the test.
  const std::string b = r.header("Content-Type").value_or("").substr(std::string("multipart/form-data; boundary=").size());
  // The quotes around application/octet-stream are part of what is sent in this form; the log form
  // below sends the same type without them. The part number is a text field that comes ahead of
  // the data.
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"part_number\"\r\n\r\n3\r\n--" + b +
                        "\r\nContent-Disposition: form-data; name=\"part_file\"; filename=\"blob\"\r\n"
                        "Content-Type: \"application/octet-stream\"\r\n\r\n" +
                        data + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(r.body.size()));
}

TEST_F(ManagerTest, LogFormCarriesFourFieldsAndTheFileWithoutUserAgent) {
  TestHttpServer server;
  const std::string path = scratch_.file("dump.zip");
  ASSERT_TRUE(writeTestFile(path, "PK\x03\x04zip"));
  auto request = manager().uploadLogFileWithInstallId("inst", "req", "dmp", "uid-1", path, server.url("/upload"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->perform(kWait).statusCode, 200);
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  // The JSON request above carries a User-Agent while this form must not, so a field added for all
  // requests alike would break it.
  EXPECT_FALSE(r.header("User-Agent"));
  const std::string b = r.header("Content-Type").value_or("").substr(std::string("multipart/form-data; boundary=").size());
  std::string expected;
  // The fields are expected in the order of the call's first four arguments. The first pair fixes
  // the element type of the list, which the braced pairs after it take over.
  for (auto [name, value] : {std::pair{"installId", "inst"}, {"requestId", "req"}, {"collectType", "dmp"},
                             {"lstCrashUid", "uid-1"}}) {
    expected += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  expected += "--" + b + "\r\nContent-Disposition: form-data; name=\"log\"; filename=\"dump.zip\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\nPK\x03\x04zip\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, expected);
}

TEST_F(ManagerTest, DownloadWritesSuccessfulBodyToTemporaryFile) {
  TestHttpServer server;
  // Larger than the 16 KiB that libcurl passes on in one write by default, so the file has to be
  // put together from several pieces.
  const std::string payload(200000, 'z');
  server.setReply({206, payload, {}, 0ms, false});
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto response = manager()
                      .httpDownloadRequestWithURL(server.url("/f"), {}, 5,
                                                  [&](int64_t total, int64_t done) { progress.emplace_back(total, done); })
                      ->perform(kWait);
  EXPECT_EQ(response.statusCode, 206);
  // For a successful download, text holds the path of the temporary file and not the body. 206
  // counts as success here, as a partial reply would.
  ASSERT_TRUE(response.text);
  EXPECT_EQ(fs::path(*response.text).parent_path(), scratch_.path());
  EXPECT_EQ(readFile(*response.text), payload);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>(200000, 200000)));
}

TEST_F(ManagerTest, DownloadErrorReplyIsTextAndLeavesNoFile) {
  TestHttpServer server;
  server.setReply({500, "{\"error_description\":\"boom\"}", {}, 0ms, false});
  auto response = manager().httpDownloadRequestWithURL(server.url("/f"), {}, 5, nullptr)->perform(kWait);
  EXPECT_EQ(response.statusCode, 500);
  // With an error status, text is the body itself, so a caller has to check statusCode before
  // treating it as a path.
  EXPECT_EQ(response.text.value_or(""), "{\"error_description\":\"boom\"}");
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

TEST_F(ManagerTest, DroppedDownloadLeavesNoTemporaryFile) {
  TestHttpServer server;
  // The status is a good one but the connection breaks. The outcome is then an error without text,
  // and whatever had been written must be removed from the temporary folder.
  server.setReply({200, std::string(5000, 'p'), {}, 0ms, true});
  auto response = manager().httpDownloadRequestWithURL(server.url("/f"), {}, 5, nullptr)->perform(kWait);
  EXPECT_TRUE(response.error);
  EXPECT_FALSE(response.text);
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

TEST_F(ManagerTest, WaitLimitCancelsTransfer) {
  TestHttpServer server;
  server.setReply({200, "late", {}, 30000ms, false});
  const auto start = std::chrono::steady_clock::now();
  // The request timeout of 60 seconds and the reply delay of 30 seconds are both far above the
  // 300ms wait, so an early return can come only from the wait limit.
  auto response = manager().httpRequestWithURL(server.url("/slow"), "", {}, std::string(), 60)->perform(300ms);
  EXPECT_TRUE(response.waitExpired);
  // Well before the reply: the wait limit ended it, as a loaded machine still shows.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10000ms);
}

TEST_F(ManagerTest, RequestEndedByWaitLimitIsStillLoggedAsMaskedCurlLine) {
  TestLogCapture log;
  TestHttpServer server;
  server.setReply({200, "late", {}, 3000ms, false});
  auto response = manager()
                      .httpRequestWithURL(server.url("/slow"), "POST", {{"Authorization", "Bearer SECRET"}},
                                          R"({"password":"PW"})", 60)
                      ->perform(300ms);
  ASSERT_TRUE(response.waitExpired);
  // Giving up on the wait must not skip the log line, which has to be there by the time perform
  // returns and be masked like that of a finished request.
  EXPECT_NE(log.text().find("curl: curl -v -X POST '" + server.url("/slow") +
                            "' -H 'Authorization: ***' -d '{\"password\":\"***\"}'"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("SECRET"), std::string::npos);
  EXPECT_EQ(log.text().find("PW"), std::string::npos);
}

TEST_F(ManagerTest, IdleTimeoutIsPlatformError) {
  TestHttpServer server;
  server.setReply({200, "late", {}, 3000ms, false});
  // The three times are ordered on purpose: the timeout of 1 second ends the request before the
  // reply at 3 seconds and well before the wait limit of 10.
  auto response = manager().httpRequestWithURL(server.url("/slow"), "", {}, std::string(), 1)->perform(kWait);
  // The two endings are kept apart: a timeout of the transfer arrives as error with libcurl's
  // code, while waitExpired marks only the limit given to perform.
  EXPECT_FALSE(response.waitExpired);
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->code, CURLE_OPERATION_TIMEDOUT);
}

TEST(QuaroChatHTTPRequestManagerRules, UploadMediaTypes) {
  // The extension may come from either argument: "/a/x" with "a.amr" gives audio/amr through the
  // name, "/a/v.mp4" with "v" gives video/mp4 through the path. If either argument is empty the
  // answer is image/png, even when the other ends in ".jpg", and the same default covers unknown
  // and absent extensions.
  struct Case {
    const char* path;
    const char* name;
    const char* type;
  } cases[] = {
      {"/a/photo.JPG", "photo.JPG", "image/jpeg"}, {"/a/x", "a.amr", "audio/amr"},   {"/a/clip.mov", "c", "image/png"},
      {"/a/v.mp4", "v", "video/mp4"},             {"/a/s.3gp", "s", "audio/3gp"},  {"/a/w.WAV", "w", "audio/wav"},
      {"/a/m.m4e", "m", "video/mpeg4"},           {"/a/j.jpe", "j", "image/jpeg"}, {"", "a.jpg", "image/png"},
      {"/a/a.jpg", "", "image/png"},              {"/a/noext", "noext", "image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Manager::getUploadFileContentTypeWithPath(c.path, c.name), c.type) << c.path << " " << c.name;
  }
}

TEST(QuaroChatHTTPRequestManagerRules, Ipv4HostsAreRecognised) {
  // Leading zeros are allowed as long as a part has at most three digits: "001" passes here, while
  // "0004" is refused below.
  for (const char* host : {"192.168.001.010", "0.0.0.0", "255.255.255.255", "127.0.0.1"}) {
    EXPECT_TRUE(Manager::_isIp(host)) << host;
  }
  // The whole text has to match, so the trailing blank in the last entry is enough to refuse it.
  // IPv6 addresses such as "::1" do not count either.
  for (const char* host : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "localhost", "1.2.3.0004", "", "1..2.3", "::1",
                           "1.2.3.4 "}) {
    EXPECT_FALSE(Manager::_isIp(host)) << host;
  }
}

TEST(QuaroChatHTTPRequestManagerRules, BoundaryIsNewEachTime) {
  const std::string a = Manager::makeBoundary();
  EXPECT_TRUE(std::regex_match(a, std::regex("Boundary\\+[0-9A-F]{16}")));
  EXPECT_NE(a, Manager::makeBoundary());
}

// Certificates: hosts by name are verified against the trust store (here the test root added
// to it) and their name; IPv4 hosts only against the pinned folder.
class TrustTest : public ManagerTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first: it stores the original settings that TearDown puts back.
    // Called after the changes below, it would store the test's own folders instead.
    ManagerTest::SetUp();
    anchors_ = scratch_.file("anchors.pem");
    ASSERT_TRUE(writeTestFile(anchors_, ca_.certificate().cert_pem));
    pinned_ = scratch_.file("pinned");
    fs::create_directories(pinned_);
    Manager::Settings settings = manager().settings();
    settings.additionalTrustAnchorsFile = anchors_;
    settings.certificateFolder = pinned_;
    // A folder of its own, because the scratch folder now also holds the anchors file and the
    // pinned folder.
    settings.temporaryFolder = scratch_.file("tmp");
    fs::create_directories(settings.temporaryFolder);
    manager().setSettings(settings);
  }
  QuaroChatHTTPResponse get(const std::string& url) {
    return manager().httpRequestWithURL(url, "", {}, std::string(), 5)->perform(kWait);
  }

  // Static, so the keys and certificates are generated once for all tests of the class. ca_ has to
  // stay above intermediate_, which it issues during initialisation.
  static inline xq::test::TestCa ca_{"Test Root CA"};
  static inline xq::test::TestCa intermediate_ = ca_.IssueIntermediate("Test Intermediate CA");
  std::string anchors_;
  std::string pinned_;
};

TEST_F(TrustTest, NamedHostWithTrustedCertificateIsAccepted) {
  // The second argument of url() puts the name "localhost" into the address. Without it the
  // address uses the IPv4 host, which follows the pinning rules instead.
  TestHttpServer server(ca_.Localhost());
  EXPECT_EQ(get(server.url("/ok", "localhost")).statusCode, 200);
}

TEST_F(TrustTest, NamedHostWithWrongNameOrUntrustedCertificateIsRefused) {
  xq::test::CertificateSpec localhost;
  localhost.common_name = "localhost";
  localhost.dns_names = {"localhost"};
  // Each certificate fails in one respect: the first chains to the added root but names another
  // host, the second has the right name but is signed by itself. Both checks are therefore needed
  // to refuse the pair.
  for (const auto& certificate : {ca_.WrongName(), xq::test::SelfSigned(localhost)}) {
    TestHttpServer server(certificate);
    auto response = get(server.url("/no", "localhost"));
    // 0 stands for "no HTTP reply": the connection ended during the handshake, before a status
    // could arrive.
    EXPECT_EQ(response.statusCode, 0);
    ASSERT_TRUE(response.error);
    EXPECT_TRUE(response.error->code == CURLE_PEER_FAILED_VERIFICATION || response.error->code == CURLE_SSL_CONNECT_ERROR)
        << response.error->localizedDescription;
    // The refusal must come before the request is sent, so that no header or body reaches the
    // server.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(TrustTest, Ipv4HostIsCheckedAgainstPinnedCertificatesOnly) {
  // The certificate names another host: IPv4 hosts are not matched by name.
  TestHttpServer server(intermediate_.WrongName(), intermediate_.certificate().cert_pem);
  // With an empty pinned folder an IPv4 host is refused; there is no fallback to the anchors file,
  // although the chain leads to the root in it.
  EXPECT_TRUE(get(server.url("/none")).error) << "no pinned certificate yet";

  // The files are changed between requests without another setSettings, so the manager has to look
  // at the folder again for later connections.
  ASSERT_TRUE(writeTestFile(pinned_ + "/root.cer", certificateDer(ca_.certificate().cert_pem)));
  EXPECT_EQ(get(server.url("/root")).statusCode, 200);

  // The earlier pin is removed first, so that the next success can be due only to the intermediate
  // certificate.
  fs::remove(pinned_ + "/root.cer");
  ASSERT_TRUE(writeTestFile(pinned_ + "/intermediate.cer", certificateDer(intermediate_.certificate().cert_pem)));
  EXPECT_EQ(get(server.url("/intermediate")).statusCode, 200) << "a non-root pin ends the chain";

  fs::remove(pinned_ + "/intermediate.cer");
  // The content is a valid certificate that would be accepted as root.cer; only the file's
  // extension keeps it from counting. The junk file has the right extension but no certificate in
  // it.
  ASSERT_TRUE(writeTestFile(pinned_ + "/root.pem", certificateDer(ca_.certificate().cert_pem)));
  ASSERT_TRUE(writeTestFile(pinned_ + "/junk.cer", "not a certificate"));
  EXPECT_TRUE(get(server.url("/ignored")).error) << "only DER files named *.cer count";
}

TEST_F(TrustTest, Ipv4HostIsNotTrustedThroughTheSystemStore) {
  // The certificate is the one accepted above under the name "localhost". The only difference is
  // the IPv4 address, and the pinned folder is empty, so neither the matching name nor the known
  // root may help.
  TestHttpServer server(ca_.Localhost());  // names 127.0.0.1, chains to the system-side anchor
  auto response = get(server.url("/ip"));
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.statusCode, 0);
}

}  // namespace
}  // namespace tenvik::test
