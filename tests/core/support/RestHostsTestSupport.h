#pragma once
// A configuration fixture whose REST hosts are two loopback servers, a main one (priority 1) and
// a backup (priority 2), answering with scripted replies; token requests always get a fresh
// token "T1".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

inline constexpr char kRestTokenPath[] = "/org/app/token";

class RestHostsTest : public ConfigTest {
 protected:
  // Starts answering on both servers; call once the configuration manager is made.
  void answerOnHosts() {
    primary.setResponder([this](const TestHttpRequest& request) { return answer(request, primaryReplies); });
    backup.setResponder([this](const TestHttpRequest& request) { return answer(request, backupReplies); });
  }

  // Makes the loopback servers the REST hosts. Without |withBackup| the single host also serves
  // as the backup, so the second attempt goes to it again.
  void useHosts(bool withBackup) {
    std::string hosts = R"({"ip": "127.0.0.1", "port": ")" + std::to_string(primary.port()) +
                        R"(", "protocol": "http", "priority": "1"})";
    if (withBackup) {
      hosts += R"(, {"ip": "127.0.0.1", "port": ")" + std::to_string(backup.port()) +
               R"(", "protocol": "http", "priority": "2"})";
    }
    applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [)" + hosts + "]}}");
  }

  // Makes both loopback servers the REST hosts and |user| (password "pw") the logged-in user,
  // with a REST token "T0" fresh at |now|, where the configuration manager's clock stands.
  void logInOnHosts(const std::string& user, int64_t now) {
    useHosts(true);
    XQConfigManagerPeer::setClock(*manager, [now] { return now; });
    XQConfigManagerPeer::setToken(*manager, "T0", now);
    manager->loginInfo().loginUser() = user;
    manager->loginInfo().loginPassword() = "pw";
  }

  // The main and backup hosts answer with their replies in turn, from the first (the last one
  // repeats).
  void script(std::vector<TestHttpReply> onPrimary, std::vector<TestHttpReply> onBackup = {reply(500)}) {
    std::lock_guard<std::mutex> guard(mutex);
    primaryReplies = std::move(onPrimary);
    backupReplies = std::move(onBackup);
    primaryServed = backupServed = 0;
  }

  // The requests of |server| since the last clearRequests(), other than token requests.
  std::vector<TestHttpRequest> calls(const TestHttpServer& server) const {
    const auto all = server.requests();
    std::vector<TestHttpRequest> out;
    for (size_t i = &server == &primary ? primaryMark : backupMark; i < all.size(); ++i) {
      if (all[i].uri != kRestTokenPath) out.push_back(all[i]);
    }
    return out;
  }
  void clearRequests() {
    primaryMark = primary.requests().size();
    backupMark = backup.requests().size();
  }

  TestHttpServer primary;
  TestHttpServer backup;

 private:
  TestHttpReply answer(const TestHttpRequest& request, const std::vector<TestHttpReply>& replies) {
    if (request.uri == kRestTokenPath) return reply(200, R"({"access_token": "T1"})");
    std::lock_guard<std::mutex> guard(mutex);
    size_t& served = &replies == &primaryReplies ? primaryServed : backupServed;
    if (replies.empty()) return reply(500);
    return replies[std::min(served++, replies.size() - 1)];
  }

  std::mutex mutex;
  std::vector<TestHttpReply> primaryReplies{reply(500)};
  std::vector<TestHttpReply> backupReplies{reply(500)};
  size_t primaryServed = 0;
  size_t backupServed = 0;
  size_t primaryMark = 0;
  size_t backupMark = 0;
};

}  // namespace tenvik::test
