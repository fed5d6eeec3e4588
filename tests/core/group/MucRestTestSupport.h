#pragma once
// The fixture of the group and chat-room REST client tests: a configuration manager whose REST
// hosts are two loopback servers (priority 1 and a backup of priority 2), a cached token
// "Bearer tok", the logged-in user "alice", and one client for groups and one for chat rooms
// whose listed objects come from an in-memory creator. The servers answer "/org/app/token" with
// the renewed token "tok2" and every other request with what the test scripts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQRequestReport.h"
#include "src/group/XQMucManager.h"
#include "tests/core/report/XQRequestReportPeer.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

// Keeps one object per id, as the group and chat-room managers do.
class MemoryMucCreator : public XQMucCreator {
 public:
  std::shared_ptr<XQGroup> createGroupWithId(const std::string& groupId) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto& group = groups[groupId];
    if (!group) group = std::make_shared<XQGroup>(groupId);
    return group;
  }
  std::shared_ptr<XQChatroom> createChatroomWithId(const std::string& chatroomId) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto& room = rooms[chatroomId];
    if (!room) room = std::make_shared<XQChatroom>(chatroomId);
    return room;
  }

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<XQGroup>> groups;
  std::map<std::string, std::shared_ptr<XQChatroom>> rooms;
};

inline TestHttpReply httpReply(int status, const std::string& body = std::string()) {
  return TestHttpReply{status, body, {}, std::chrono::milliseconds(0), false};
}

class MucRestTest : public ConfigTest {
 protected:
  static constexpr int64_t kNow = 1'700'000'000'000;

  void SetUp() override { start(true); }

  // Configures the REST hosts (none without |withHosts|) and makes both clients.
  void start(bool withHosts) {
    makeManager(makeOptions());
    std::string hosts;
    if (withHosts) {
      hosts = R"({"ip": "127.0.0.1", "port": ")" + std::to_string(primary.port()) +
              R"(", "protocol": "http", "priority": "1"})";
      hosts += R"(, {"ip": "127.0.0.1", "port": ")" + std::to_string(backup.port()) +
               R"(", "protocol": "http", "priority": "2"})";
    }
    applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [)" + hosts + "]}}");
    XQConfigManagerPeer::setClock(*manager, [] { return kNow; });
    XQConfigManager::RestTimeouts timeouts;
    timeouts.token = timeouts.encryptionInfo = timeouts.tokenExpiry = timeouts.devices = 5;
    manager->setRestTimeouts(timeouts);
    manager->loginInfo().loginUser() = "alice";
    manager->loginInfo().loginPassword() = "pw";
    XQConfigManagerPeer::setToken(*manager, "tok", kNow);
    groups = std::make_unique<XQMucManager>(manager, false, &creator);
    rooms = std::make_unique<XQMucManager>(manager, true, &creator);
    XQMucManager::Timeouts limits;
    limits.shortRequest = limits.longRequest = limits.transfer = 5;
    groups->setTimeouts(limits);
    rooms->setTimeouts(limits);
    answer(primary, httpReply(200));
    answer(backup, httpReply(200));
  }

  // Answers the token path of |server| with "tok2" and everything else with |reply|.
  static void answer(TestHttpServer& server, const TestHttpReply& reply) {
    server.setResponder([reply](const TestHttpRequest& request) {
      if (request.uri == "/org/app/token") return httpReply(200, R"({"access_token": "tok2"})");
      return reply;
    });
  }
  // Answers |replies| in turn on the primary server (the last one repeats), tokens as above.
  void answerInTurn(std::vector<TestHttpReply> replies) {
    auto next = std::make_shared<size_t>(0);
    primary.setResponder([replies, next](const TestHttpRequest& request) {
      if (request.uri == "/org/app/token") return httpReply(200, R"({"access_token": "tok2"})");
      const TestHttpReply reply = replies[std::min(*next, replies.size() - 1)];
      ++*next;
      return reply;
    });
  }

  // The requests |server| received other than token requests.
  static std::vector<TestHttpRequest> calls(const TestHttpServer& server) {
    std::vector<TestHttpRequest> out;
    for (auto& request : server.requests()) {
      if (request.uri != "/org/app/token") out.push_back(request);
    }
    return out;
  }
  static size_t tokenRequests(const TestHttpServer& server) {
    size_t count = 0;
    for (auto& request : server.requests()) count += request.uri == "/org/app/token" ? 1 : 0;
    return count;
  }
  // The only request |server| received besides tokens.
  static TestHttpRequest only(const TestHttpServer& server) {
    const auto all = calls(server);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? TestHttpRequest{} : all.front();
  }
  // "name#attempt:status:text" of every REST event of |report|.
  static std::vector<std::string> events(XQRequestReport& report) {
    std::vector<std::string> out;
    for (const auto& event : XQRequestReportPeer::events(report)) {
      out.push_back(event.requestName + "#" + std::to_string(event.subRequestId) + ":" +
                    std::to_string(event.code) + ":" + event.codeDesc);
    }
    return out;
  }

  XQMucManager& client(bool chatroom) { return chatroom ? *rooms : *groups; }

  TestHttpServer primary;
  TestHttpServer backup;
  MemoryMucCreator creator;
  std::unique_ptr<XQMucManager> groups;
  std::unique_ptr<XQMucManager> rooms;
  XQGroup group{"g1"};
  XQChatroom room{"r1"};
};

}  // namespace tenvik::test
