#pragma once
// Shared pieces of the session tests: test access to the session, a recorder of the connection
// listener's calls, and a fixture that runs a session against the loopback chat server and a
// loopback REST server (token, encryption information, accounts). By default the session runs
// as a private deployment (fixed chat and REST servers, no configuration download) with every
// time limit shortened; payloads are encrypted with the client's cipher adapter, whose session
// key the REST server's public key wraps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/QuaroChatHTTPRequestManager.h"
#include "src/config/XQConfigManager.h"
#include "src/session/XQCryptoAdapter.h"
#include "src/session/XQSessionManager.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/ChatTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {

class XQSessionManagerPeer {
 public:
  static int reconnectAttempts(XQSessionManager& session) { return session.mReconnectAttempts; }
  static void setReconnectAttempts(XQSessionManager& session, int attempts) { session.mReconnectAttempts = attempts; }
  static int delayedTime(XQSessionManager& session) { return session.getDelayedTime(); }
  static std::string userName(XQSessionManager& session) { return session.userName(); }
  static void fetchDNS(XQSessionManager& session) { session.fetchDNSFromServer(); }
  // Moves the last recorded configuration fetch |seconds| into the past.
  static void ageDnsFetch(XQSessionManager& session, int64_t seconds) { session.mLastDnsFetch -= seconds; }
  static bool receiving(XQSessionManager& session) { return session.mReceiving; }
  static void setLoginState(XQSessionManager& session, int state) { session.setLoginState(state); }
  static void setConnectState(XQSessionManager& session, int state) { session.setConnectState(state); }
  static bool postConnectionTask(XQSessionManager& session, std::function<void()> task) {
    return session.postConnectionTask(std::move(task));
  }
  // Holds the lock connects are queued under while the returned lock lives: a thread that asks
  // for a connect meanwhile (a login's, or the self-test's) waits there.
  static std::unique_lock<std::mutex> holdConnectRequests(XQSessionManager& session) {
    return std::unique_lock<std::mutex>(session.mQueueMutex);
  }
  // Whether a login wait on |user| (a login's or the self-test's) is registered.
  static bool loginWaitRegistered(XQSessionManager& session, const std::string& user) {
    return session.mLoginWaits->isWaiting(user);
  }
  // The user logs out and the next one logs in, as the session counts logins; the connection
  // stays, so the next user's events still arrive on it. The next login's events come in rounds
  // of receiving begun after its login, as they would on its own connection: off the receiving
  // thread, the round running now is awaited (on it, see awaitReceiveRound).
  static void nextLogin(XQSessionManager& session) {
    session.mLoginGeneration += 2;
    if (!XQLoginAtReceipt::receivedUnder(&session)) awaitReceiveRound(session);
  }
  // Waits (up to 10 s) until the receive round running now has ended: what arrives afterwards is
  // received in a round of its own. A round still running then fails the test.
  static void awaitReceiveRound(XQSessionManager& session) {
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    if (session.postConnectionTask([ended] { ended->set_value(); }) &&
        done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the session's receive round did not end within 10 s";
    }
  }
};

// Keeps |worker| busy, as a slow listener would, until release(); the tasks posted meanwhile
// wait behind it.
class HeldWorker {
 public:
  explicit HeldWorker(std::shared_ptr<XQTaskQueue::XQTaskQueueThread> worker) : mWorker(std::move(worker)) {
    std::shared_future<void> gate = mGate.get_future().share();
    mWorker->executeTask([gate] { gate.wait(); });
  }
  ~HeldWorker() { release(); }
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;
  // True once |tasks| tasks wait behind the held one (within a generous limit).
  bool waitQueued(size_t tasks) {
    for (int i = 0; i < 2000; ++i) {
      if (mWorker->taskCount() >= tasks + 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Lets the worker go on and returns once it has run everything queued before.
  void release() {
    if (mReleased) return;
    mReleased = true;
    mGate.set_value();
    std::promise<void> done;
    mWorker->executeTask([&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  std::shared_ptr<XQTaskQueue::XQTaskQueueThread> mWorker;
  std::promise<void> mGate;
  bool mReleased = false;
};

// Every listener call, awaitable.
class ConnectionRecorder : public XQConnectionListener {
 public:
  struct Events {
    int connects = 0;
    std::vector<int> disconnects;
    std::vector<std::pair<std::string, std::string>> disconnectTexts;
    int pongs = 0;
    std::vector<int> tokenNotifications;
    std::vector<std::pair<std::string, long long>> tokens;
    std::vector<int> databaseOpened;
    int syncStarts = 0;
    int syncFinishes = 0;
  };

  void onConnect(const std::string&) override { update([](Events& e) { ++e.connects; }); }
  void onDisconnect(std::shared_ptr<XQError> error, const std::string& info, const std::string& reason) override {
    update([&](Events& e) {
      e.disconnects.push_back(error->mErrorCode);
      e.disconnectTexts.emplace_back(info, reason);
    });
  }
  void onPong() override { update([](Events& e) { ++e.pongs; }); }
  void onTokenNotification(std::shared_ptr<XQError> error) override {
    update([&](Events& e) { e.tokenNotifications.push_back(error->mErrorCode); });
  }
  void onReceiveToken(const std::string& token, long long expireTs) override {
    update([&](Events& e) { e.tokens.emplace_back(token, expireTs); });
  }
  void onDatabaseOpened(std::shared_ptr<XQError> error) override {
    update([&](Events& e) { e.databaseOpened.push_back(error->mErrorCode); });
  }
  void onOfflineMessageSyncStart() override { update([](Events& e) { ++e.syncStarts; }); }
  void onOfflineMessageSyncFinish() override { update([](Events& e) { ++e.syncFinishes; }); }

  Events events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }
  bool waitFor(const std::function<bool(const Events&)>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return condition(mEvents); });
  }

 private:
  void update(const std::function<void(Events&)>& change) {
    std::lock_guard<std::mutex> lock(mMutex);
    change(mEvents);
    mChanged.notify_all();
  }

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  Events mEvents;
};

// Waits until |condition| holds, polling every few milliseconds; false after |timeout|. For
// states that no event announces (the session's own integers). The default bound only ends a
// failing wait, so it leaves a loaded machine ample time.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SessionTest : public ConfigTest {
 protected:
  // Users of the REST server: name to password.
  std::map<std::string, std::string> restUsers{{"alice", "secret-a"}, {"bob", "secret-b"}};

  void SetUp() override {
    chat.addUser("alice", "", "token-alice-1");
    chat.addUser("bob", "", "token-bob-1");
    ASSERT_TRUE(chat.start());
    rest.setResponder([this](const TestHttpRequest& request) { return answer(request); });
  }

  void TearDown() override {
    if (session) {
      session->removeConnectionListener(&recorder);
      session->logout();
      session.reset();
    }
    if (restoreHttp) QuaroChatHTTPRequestManager::sharedManager().setSettings(*restoreHttp);
  }

  // Options of a private deployment on the loopback servers.
  std::shared_ptr<XQChatConfigs> privateOptions() {
    auto options = makeOptions();
    options->privateConfigs->enableDnsConfig = false;
    options->privateConfigs->chatServer = "127.0.0.1";
    options->privateConfigs->chatPort = chat.port();
    options->privateConfigs->restServer = "http://127.0.0.1:" + std::to_string(rest.port());
    return options;
  }

  // The session over |options|, with short time limits and the cipher adapter installed.
  void startSession(std::shared_ptr<XQChatConfigs> options) {
    makeManager(options);
    XQConfigManager::RestTimeouts rest;
    rest.token = rest.encryptionInfo = rest.tokenExpiry = rest.devices = 5;
    manager->setRestTimeouts(rest);
    session = std::make_shared<XQSessionManager>(manager);
    session->chatClient()->setCryptoHandler(&crypto);
    session->setTimings(timings);
    session->addConnectionListener(&recorder);
  }
  void startPrivateSession() { startSession(privateOptions()); }

  // The scripted REST service: password tokens, the encryption information, accounts.
  TestHttpReply answer(const TestHttpRequest& request) {
    std::lock_guard<std::mutex> lock(restMutex);
    if (restOverride) {
      if (auto reply = restOverride(request)) return *reply;
    }
    if (request.uri == "/org/app/token") {
      ++tokenRequests;
      for (const auto& [user, password] : restUsers) {
        if (request.body.find("\"username\":\"" + user + "\"") == std::string::npos) continue;
        if (request.body.find("\"password\":\"" + password + "\"") == std::string::npos) {
          return reply(400, R"({"error": "invalid_grant"})");
        }
        const std::string token = "rest-" + user + "-" + std::to_string(tokenRequests);
        // As a real service, an earlier token stays good when another is given out (a renewal
        // still on its way from an earlier login may ask for one while the next login logs in).
        if (restTokenUsers.insert(user).second) {
          chat.addUser(user, "", token);
        } else {
          chat.addToken(user, token);
        }
        return reply(200, R"({"access_token": ")" + token + R"("})");
      }
      return reply(404);
    }
    if (request.uri == "/org/app/security") {
      std::string pem;
      for (char c : chat.keys().publicKeyPem) {
        if (c == '\n') {
          pem += "\\n";
        } else {
          pem += c;
        }
      }
      return reply(200, R"({"data": {"public_key": ")" + pem + R"(", "app_security_enabled": true}})");
    }
    return reply(404);
  }

  // The REST service (answer(), overrides included) on HTTPS for the name "localhost", trusted
  // through an anchor added to the shared HTTP settings until the test ends; its base URL.
  std::string secureRestUrl() {
    static const xq::test::TestCa ca{"Secure REST Test Root CA"};
    secureRest = std::make_unique<TestHttpServer>(ca.Localhost());
    secureRest->setResponder([this](const TestHttpRequest& request) { return answer(request); });
    if (!restoreHttp) restoreHttp = QuaroChatHTTPRequestManager::sharedManager().settings();
    auto settings = *restoreHttp;
    settings.additionalTrustAnchorsFile = workFile("rest-anchors.pem");
    EXPECT_TRUE(writeTestFile(settings.additionalTrustAnchorsFile, ca.certificate().cert_pem));
    QuaroChatHTTPRequestManager::sharedManager().setSettings(settings);
    return secureRest->url("", "localhost");
  }

  // Replaces the answer to requests that |override| answers.
  void overrideRest(std::function<std::optional<TestHttpReply>(const TestHttpRequest&)> override) {
    std::lock_guard<std::mutex> lock(restMutex);
    restOverride = std::move(override);
  }

  static XQSessionManager::Timings shortTimings() {
    XQSessionManager::Timings t;
    t.manualConnectTimeout = std::chrono::seconds(3);
    t.reconnectConnectTimeout = std::chrono::seconds(3);
    t.receiveRound = std::chrono::microseconds(50000);
    t.provisionAnswerLimit = std::chrono::milliseconds(2000);
    t.loginWait = std::chrono::milliseconds(5000);
    t.privateFirstReconnect = std::chrono::milliseconds(20);
    t.backoffSecond = std::chrono::milliseconds(10);
    return t;
  }

  ChatTestServer chat;
  TestHttpServer rest;
  // The REST service on HTTPS once secureRestUrl() made it, and the HTTP settings it replaced.
  std::unique_ptr<TestHttpServer> secureRest;
  std::optional<QuaroChatHTTPRequestManager::Settings> restoreHttp;
  XQCryptoAdapter crypto;
  ConnectionRecorder recorder;
  XQSessionManager::Timings timings = shortTimings();
  std::shared_ptr<XQSessionManager> session;
  std::mutex restMutex;
  int tokenRequests = 0;
  std::set<std::string> restTokenUsers;  // users the REST service gave a token to
  std::function<std::optional<TestHttpReply>(const TestHttpRequest&)> restOverride;
};

}  // namespace tenvik::test
