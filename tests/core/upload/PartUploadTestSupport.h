#pragma once
// A loopback server of the part-upload REST interface for the upload tests, on top of the test
// HTTP server: it opens uploads, keeps the parts it receives, lists them, joins them and drops
// uploads, and can be told to fail chosen parts, delay parts or answer a request its own way.
// Also the fixture that points a configuration manager and an open store at it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQTimeUtil.h"
#include "src/store/XQDatabase.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

class PartUploadServer {
 public:
  static constexpr char kBase[] = "/org/app/sdk/chatfiles/part-upload";

  struct Upload {
    std::map<int, std::string> parts;
    bool completed = false;
    bool aborted = false;
    std::string joined;
    std::map<std::string, std::string> completeHeaders;
  };

  explicit PartUploadServer(TestHttpServer& http) : mHttp(http) {
    mHttp.setResponder([this](const TestHttpRequest& request) { return answer(request); });
  }
  ~PartUploadServer() {
    mHttp.setResponder([](const TestHttpRequest&) { return TestHttpReply{500, "", {}, {}, false}; });
  }

  // Knobs; set before the upload starts.
  int64_t partLowerLimit = 1000;
  int64_t fileUpperLimit = 1 << 30;
  std::string nextUuid = "up-1";
  std::map<int, int> failParts;                   // part number -> status answered (once)
  std::chrono::milliseconds partDelay{0};         // delay of every part reply
  bool mismatchPartSize = false;                  // part replies name another size
  int completeStatus = 200;
  // Answers a request instead of the server's own logic when it returns a reply.
  std::function<std::optional<TestHttpReply>(const TestHttpRequest&)> override;

  Upload upload(const std::string& uuid) {
    std::lock_guard<std::mutex> guard(mMutex);
    return mUploads[uuid];
  }
  // The requests as "METHOD path" with the base cut off, in arrival order; part requests as
  // "PUT /uuid #n".
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mLog;
  }
  // Makes the server hold |parts| of |uuid| already, as if an earlier attempt had sent them.
  void hold(const std::string& uuid, const std::map<int, std::string>& parts) {
    std::lock_guard<std::mutex> guard(mMutex);
    for (const auto& [number, bytes] : parts) mUploads[uuid].parts[number] = bytes;
  }

 private:
  static TestHttpReply json(int status, const std::string& body, std::chrono::milliseconds delay = {}) {
    return TestHttpReply{status, body, {{"Content-Type", "application/json"}}, delay, false};
  }

  TestHttpReply answer(const TestHttpRequest& request) {
    if (override) {
      if (auto reply = override(request)) {
        record(request.method + " " + request.uri);
        return *reply;
      }
    }
    const std::string base = kBase;
    if (request.uri.compare(0, base.size(), base) != 0) return json(404, "{}");
    const std::string rest = request.uri.substr(base.size());
    std::lock_guard<std::mutex> guard(mMutex);
    if (request.method == "POST" && rest.empty()) {
      mLog.push_back("POST /");
      mUploads[nextUuid];
      return json(200, R"({"entities":[{"uuid":")" + nextUuid + R"(","part_lower_limit":)" +
                           std::to_string(partLowerLimit) + R"(,"file_upper_limit":)" +
                           std::to_string(fileUpperLimit) + "}]}");
    }
    const std::string uuid = rest.substr(1, rest.find('/', 1) == std::string::npos ? std::string::npos : rest.find('/', 1) - 1);
    if (request.method == "PUT") {
      int number = 0;
      std::string bytes;
      for (const TestHttpPart& part : request.parts()) {
        if (part.name == "part_number") number = std::stoi(part.data);
        if (part.name == "part_file") bytes = part.data;
      }
      mLog.push_back("PUT /" + uuid + " #" + std::to_string(number));
      const auto failing = failParts.find(number);
      if (failing != failParts.end()) {
        const int status = failing->second;
        failParts.erase(failing);
        return json(status, R"({"error_description":"part refused"})");
      }
      mUploads[uuid].parts[number] = bytes;
      const int64_t size = static_cast<int64_t>(bytes.size()) + (mismatchPartSize ? 1 : 0);
      return json(200,
                  R"({"entities":[{"part_number":)" + std::to_string(number) + R"(,"part_size":)" +
                      std::to_string(size) + "}]}",
                  partDelay);
    }
    if (request.method == "GET") {
      mLog.push_back("GET /" + uuid + "/parts");
      std::string list;
      for (const auto& [number, bytes] : mUploads[uuid].parts) {
        if (!list.empty()) list += ",";
        list += R"({"part_number":)" + std::to_string(number) + R"(,"part_size":)" + std::to_string(bytes.size()) + "}";
      }
      return json(200, R"({"entities":[[)" + list + "]]}");
    }
    if (request.method == "POST") {
      mLog.push_back("POST /" + uuid);
      if (completeStatus != 200) return json(completeStatus, R"({"error_description":"refused"})");
      Upload& upload = mUploads[uuid];
      upload.completed = true;
      upload.joined.clear();
      for (const auto& [number, bytes] : upload.parts) upload.joined += bytes;
      for (const char* name : {"restrict-access", "thumbnail-width", "thumbnail-height"}) {
        if (auto value = request.header(name)) upload.completeHeaders[name] = *value;
      }
      return json(200, R"({"uri":"https://files.example/org/app/chatfiles/tmp/)" + uuid +
                           R"(-file","entities":[{"share-secret":"secret-)" + uuid + R"("}]})");
    }
    if (request.method == "DELETE") {
      mLog.push_back("DELETE /" + uuid);
      mUploads[uuid].aborted = true;
      return json(200, "{}");
    }
    return json(405, "{}");
  }

  void record(const std::string& line) {
    std::lock_guard<std::mutex> guard(mMutex);
    mLog.push_back(line);
  }

  TestHttpServer& mHttp;
  std::mutex mMutex;
  std::map<std::string, Upload> mUploads;
  std::vector<std::string> mLog;
};

// A configuration manager whose REST hosts are two loopback servers (priority 1 and a backup),
// with a valid REST token, and an open store of user "u".
class PartUploadTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    mSavedLimits = XQHttpRequest::limits();
    XQHttpRequest::Limits limits = mSavedLimits;
    limits.jsonWait = std::chrono::seconds(10);
    limits.fileWait = std::chrono::seconds(10);
    limits.partTimeoutInterval = std::chrono::seconds(10);
    XQHttpRequest::setLimits(limits);
    makeManager(makeOptions());
    applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [
        {"ip": "127.0.0.1", "port": ")" + std::to_string(primary.port()) + R"(", "protocol": "http", "priority": "1"},
        {"ip": "127.0.0.1", "port": ")" + std::to_string(backup.port()) + R"(", "protocol": "http", "priority": "2"}]}})");
    manager->loginInfo().loginUser() = "u";
    manager->loginInfo().loginPassword() = "pw";
    XQConfigManagerPeer::setToken(*manager, "tok", XQTimeUtil::intTimestamp());
    backup.setReply(TestHttpReply{503, "", {}, {}, false});
    database = std::make_shared<XQDatabase>(manager->getPathUtil());
    database->setConfigManager(manager);
    ASSERT_TRUE(database->open("u", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  }
  void TearDown() override {
    if (database) database->setConfigManager(nullptr);
    XQHttpRequest::setLimits(mSavedLimits);
  }

  // Writes a file of |size| bytes of a repeating pattern into the work folder and returns its path.
  std::string makeFile(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    const std::string path = workFile(name);
    writeWholeFile(path, bytes);
    return path;
  }

  TestHttpServer primary;
  TestHttpServer backup;
  PartUploadServer server{primary};
  std::shared_ptr<XQDatabase> database;

 private:
  XQHttpRequest::Limits mSavedLimits;
};

}  // namespace tenvik::test
