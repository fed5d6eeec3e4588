// The session's connection handling against the loopback chat server: disconnects that log out,
// automatic reconnects with back-off after a dropped connection, redirects, expired and refused
// tokens while logged in, network changes, the connection checks of the managers, and ping.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XQRequestReport.h"
#include "foundation/XQSemaphoreTracker.h"
#include "tests/core/session/SessionTestSupport.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

class ConnectedTest : public SessionTest {
 protected:
  void loginAlice(XQSessionManager::LoginType type = XQSessionManager::LOGIN_PASSWORD) {
    if (!session) startPrivateSession();
    // A token login reads the encryption information an earlier password login stored.
    if (type == XQSessionManager::LOGIN_TOKEN) manager->setEncryptionInfo(chat.keys().publicKeyPem, 1);
    const std::string credential = type == XQSessionManager::LOGIN_TOKEN ? "token-alice-1" : "secret-a";
    const auto error = session->login("alice", credential, type, false);
    ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
    ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  }
  // Logs alice in, then drops her connection; the reconnect is accepted but its login stays
  // unanswered for three seconds, so no event ends a wait for the connection meanwhile.
  void loginAliceAndHoldHerReconnect() {
    ASSERT_NO_FATAL_FAILURE(loginAlice());
    chat.setLoginScript([](const ChatTestServer::LoginRequest&) {
      ChatTestServer::LoginReply reply;
      reply.delay = 3000ms;
      return std::optional<ChatTestServer::LoginReply>(reply);
    });
    chat.dropConnections("alice");
    ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.disconnects.empty(); }));
    ASSERT_TRUE(chat.waitUntil([&] { return chat.connectionCount() == 2; }, 5s));
    ASSERT_TRUE(eventually([&] { return session->connectState() == 1; }));
  }
};

struct Kick {
  const char* name;
  int operation;
  int code;
};

class KickTest : public ConnectedTest, public ::testing::WithParamInterface<Kick> {};

TEST_P(KickTest, ServerEndingTheSessionLogsOutWithoutReconnecting) {
  loginAlice();
  ASSERT_TRUE(chat.kick("alice", GetParam().operation, "other-phone", "ext"));
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.disconnects.empty(); }));
  EXPECT_EQ(recorder.events().disconnects, std::vector<int>{GetParam().code});
  EXPECT_EQ(recorder.events().disconnectTexts.at(0).first, "other-phone");
  EXPECT_TRUE(eventually([&] { return session->loginState() == 0; }));
  EXPECT_EQ(session->connectState(), 0);
  std::this_thread::sleep_for(200ms);  // longer than any reconnect delay of the test timings
  EXPECT_EQ(chat.loginCount("alice"), 1);
}

INSTANTIATE_TEST_SUITE_P(Operations, KickTest,
                         ::testing::Values(Kick{"Removed", 1, 207}, Kick{"LoggedInElsewhere", 2, 206},
                                           Kick{"PasswordChanged", 3, 216}, Kick{"KickedByOtherDevice", 4, 217}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectedTest, DroppedConnectionIsMadeAgainAfterTheBackOff) {
  loginAlice();
  chat.dropConnections("alice");
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
  EXPECT_EQ(recorder.events().disconnects.at(0), 303);
  EXPECT_EQ(chat.loginCount("alice"), 2);
  EXPECT_EQ(session->loginState(), 2);
  // A good receive round after the reconnect starts the back-off from the beginning.
  EXPECT_TRUE(eventually([&] { return XQSessionManagerPeer::reconnectAttempts(*session) == -1; }));

  chat.dropConnections("alice");
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 3; }));
  EXPECT_EQ(session->connectState(), 2);
}

TEST_F(ConnectedTest, ReconnectsKeepTryingUntilTheServerAcceptsAgain) {
  loginAlice();
  chat.setRefuseConnections(true);
  chat.dropConnections("alice");
  // Refused reconnects are reported, each followed by another attempt after the back-off.
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.disconnects.size() >= 3; }));
  EXPECT_EQ(session->loginState(), 2);
  chat.setRefuseConnections(false);
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
}

TEST_F(ConnectedTest, PrivateDeploymentStopsReconnectingAfterTheAttemptLimit) {
  timings.backoffSecond = 1ms;
  startPrivateSession();
  loginAlice();
  chat.setRefuseConnections(true);
  chat.dropConnections("alice");
  // Every refused reconnect counts one attempt; the failure after the limit ends them.
  ASSERT_TRUE(eventually([&] {
    return XQSessionManagerPeer::reconnectAttempts(*session) >= XQSessionManager::kMaxReconnectAttempts;
  }, 30s));
  ASSERT_TRUE(recorder.waitFor(
      [](const auto& e) { return e.disconnects.size() >= XQSessionManager::kMaxReconnectAttempts + 1; }, 30s));
  std::this_thread::sleep_for(300ms);
  const size_t stopped = recorder.events().disconnects.size();
  std::this_thread::sleep_for(500ms);  // longer than any back-off delay of these timings
  EXPECT_EQ(recorder.events().disconnects.size(), stopped);
  EXPECT_EQ(XQSessionManagerPeer::reconnectAttempts(*session), XQSessionManager::kMaxReconnectAttempts);
  EXPECT_EQ(session->loginState(), 2);
  EXPECT_EQ(session->connectState(), 0);
  // A reason outside the limit still reconnects.
  chat.setRefuseConnections(false);
  session->onDisconnect(protocol::ConnectionErrorInfo(protocol::ConnTransferEncryptionFailure));
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
}

TEST_F(ConnectedTest, RedirectMovesTheSessionToTheOtherServer) {
  ChatTestServer other;
  other.addUser("alice", "", "token-alice-1");
  ASSERT_TRUE(other.start());
  loginAlice(XQSessionManager::LOGIN_TOKEN);
  ASSERT_TRUE(chat.redirect("alice", "127.0.0.1", other.port()));
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
  EXPECT_EQ(other.loginCount("alice"), 1);
  EXPECT_TRUE(recorder.events().disconnects.empty());
  // A redirect without a host changes nothing.
  session->onRedirect("", 1);
  EXPECT_EQ(session->connectState(), 2);
}

TEST_F(ConnectedTest, ExpiredTokenOfAPasswordLoginIsRenewedAndTheSessionReconnects) {
  loginAlice();
  const int firstTokens = tokenRequests;
  auto logins = std::make_shared<std::atomic<int>>(0);
  chat.setLoginScript([logins](const ChatTestServer::LoginRequest&) -> std::optional<ChatTestServer::LoginReply> {
    if ((*logins)++ > 0) return std::nullopt;
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::FAIL;
    reply.reason = "Sorry, token expired";
    return reply;
  });
  chat.dropConnections("alice");
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
  EXPECT_GT(tokenRequests, firstTokens);
  EXPECT_TRUE(recorder.events().tokenNotifications.empty());
  // Only the dropped connection reached the listeners, not the expired token.
  EXPECT_EQ(recorder.events().disconnects, std::vector<int>{303});
  EXPECT_EQ(session->loginState(), 2);
}

// Alice's token refresh after "token expired" is still on its way when she logs out and bob logs
// in: her token must not become the token bob's session uses.
TEST_F(ConnectedTest, TokenRefreshAnsweredAfterTheLogoutIsDropped) {
  loginAlice();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  overrideRest([asked](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri != "/org/app/token" || request.body.find("\"alice\"") == std::string::npos) return std::nullopt;
    asked->store(true);
    TestHttpReply reply;
    reply.status = 200;
    reply.body = R"({"access_token": "rest-alice-late"})";
    reply.holdUntil = "late";
    return reply;
  });
  chat.setLoginScript([](const ChatTestServer::LoginRequest&) -> std::optional<ChatTestServer::LoginReply> {
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::FAIL;
    reply.reason = "Sorry, token expired";
    return reply;
  });
  chat.dropConnections("alice");
  ASSERT_TRUE(eventually([&] { return asked->load(); }, 15s));
  session->logout();
  chat.setLoginScript({});
  rest.release("late");
  // The refresh runs in a connection task: one posted now runs once it has ended.
  auto refreshEnded = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(XQSessionManagerPeer::postConnectionTask(*session, [refreshEnded] { refreshEnded->set_value(); }));
  ASSERT_EQ(refreshEnded->get_future().wait_for(20s), std::future_status::ready);
  std::string afterLogout;
  manager->token(afterLogout, false, nullptr);
  EXPECT_EQ(afterLogout, "");
  const auto error = session->autoLogin("bob", "secret-b", false);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  std::string cached;
  manager->token(cached, false, nullptr);
  EXPECT_NE(cached, "rest-alice-late");
  EXPECT_FALSE(cached.empty());
  EXPECT_EQ(XQSessionManagerPeer::userName(*session), "bob");
}

// Alice's token refresh after "token expired" is refused (bad password, unknown user) only after
// she has logged out and bob has logged in: the refusal belongs to her ended login, and bob stays
// logged in.
class RefusedLateRefreshTest : public ConnectedTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedLateRefreshTest, LeavesTheNextLoginAlone) {
  loginAlice();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  const int status = GetParam();
  overrideRest([asked, status](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri != "/org/app/token" || request.body.find("\"alice\"") == std::string::npos) return std::nullopt;
    asked->store(true);
    TestHttpReply reply;
    reply.status = status;
    reply.body = R"({"error": "refused"})";
    reply.holdUntil = "late";
    return reply;
  });
  chat.setLoginScript([](const ChatTestServer::LoginRequest&) -> std::optional<ChatTestServer::LoginReply> {
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::FAIL;
    reply.reason = "Sorry, token expired";
    return reply;
  });
  chat.dropConnections("alice");
  ASSERT_TRUE(eventually([&] { return asked->load(); }, 15s));
  session->logout();
  chat.setLoginScript({});
  // Bob's login waits on the connection queue behind alice's refresh.
  auto bob = std::async(std::launch::async, [&] { return session->autoLogin("bob", "secret-b", false); });
  ASSERT_TRUE(eventually(
      [&] { return session->loginState() == 2 && XQSessionManagerPeer::userName(*session) == "bob"; }, 15s));
  rest.release("late");
  ASSERT_EQ(bob.get()->mErrorCode, 0);
  // What the refresh posts runs before a task posted once the refresh has ended.
  for (int round = 0; round < 2; ++round) {
    auto ended = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(XQSessionManagerPeer::postConnectionTask(*session, [ended] { ended->set_value(); }));
    ASSERT_EQ(ended->get_future().wait_for(20s), std::future_status::ready);
  }
  EXPECT_EQ(session->loginState(), 2);
  EXPECT_EQ(XQSessionManagerPeer::userName(*session), "bob");
}

INSTANTIATE_TEST_SUITE_P(BadPasswordOrUnknownUser, RefusedLateRefreshTest, ::testing::Values(400, 404));

// A reconnect still queued when alice logs out stays out of her next login, which is waiting for
// its token: a connect then would carry no credential, and the server's refusal would end it.
TEST_F(ConnectedTest, ReconnectQueuedBeforeALogoutDoesNotConnectDuringTheNextLogin) {
  loginAlice();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> held = gate->get_future().share();
  ASSERT_TRUE(XQSessionManagerPeer::postConnectionTask(*session, [held] { held.wait(); }));
  session->reconnect(nullptr);
  session->logout();

  chat.addToken("alice", "rest-alice-next");
  auto asked = std::make_shared<std::atomic<bool>>(false);
  overrideRest([asked](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri != "/org/app/token") return std::nullopt;
    asked->store(true);
    TestHttpReply reply;
    reply.status = 200;
    reply.body = R"({"access_token": "rest-alice-next"})";
    reply.holdUntil = "token";
    return reply;
  });
  auto seen = std::make_shared<std::vector<std::string>>();
  auto seenMutex = std::make_shared<std::mutex>();
  chat.setLoginScript([seen, seenMutex](const ChatTestServer::LoginRequest& request) {
    std::lock_guard<std::mutex> lock(*seenMutex);
    seen->push_back("token '" + request.token + "' password '" + request.password + "'");
    return std::optional<ChatTestServer::LoginReply>();
  });
  auto next = std::async(std::launch::async,
                         [&] { return session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false); });
  ASSERT_TRUE(eventually([&] { return asked->load(); }, 15s));
  gate->set_value();
  // Everything queued before has run once a task posted now runs.
  auto drained = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(XQSessionManagerPeer::postConnectionTask(*session, [drained] { drained->set_value(); }));
  ASSERT_EQ(drained->get_future().wait_for(20s), std::future_status::ready);
  rest.release("token");
  const auto error = next.get();
  EXPECT_EQ(error->mErrorCode, 0) << error->mDescription;
  std::lock_guard<std::mutex> lock(*seenMutex);
  EXPECT_EQ(*seen, std::vector<std::string>{"token 'rest-alice-next' password ''"});
}

// A server that asks for a pause longer than an int of milliseconds holds gets a long pause, not
// the back-off.
TEST_F(ConnectedTest, PauseLongerThanAnIntOfMillisecondsIsNoShortPause) {
  loginAlice();
  const int logins = chat.loginCount("alice");
  // Asked again until the connection has been idle for a full second and is closed.
  ASSERT_TRUE(eventually([&] {
    session->delayConnect(0, 3000000);
    return eventually([&] { return session->connectState() == 0 || chat.loginCount("alice") > logins; }, 200ms);
  }));
  // The back-off would have logged in again within a tenth of this.
  EXPECT_FALSE(chat.waitUntil([&] { return chat.loginCount("alice") > logins; }, 2s));
  EXPECT_EQ(session->loginState(), 2);
}

// A connection the session gives up on ends the connection checks waiting for it as failed (300),
// while the session stays logged in and goes on reconnecting.
struct GivenUpConnection {
  const char* name;
  XQSessionManager::LoginType type;
  bool answered;  // the login is refused; else it is never answered
};
class GivenUpConnectionTest : public ConnectedTest, public ::testing::WithParamInterface<GivenUpConnection> {};

TEST_P(GivenUpConnectionTest, EndsTheConnectionChecksWaitingForIt) {
  loginAlice(GetParam().type);
  const bool answered = GetParam().answered;
  chat.setLoginScript([answered](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    if (answered) {
      reply.errorCode = pb::Status::FAIL;
      reply.reason = "Sorry, refused";
    } else {
      // Well after the connection's time-out for the answer.
      reply.delay = 6000ms;
    }
    return std::optional<ChatTestServer::LoginReply>(reply);
  });
  chat.dropConnections("alice");
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.disconnects.empty() || !e.tokenNotifications.empty(); }));
  auto check = std::async(std::launch::async, [&] {
    XQError error;
    return session->checkConnect(error, nullptr) ? 0 : error.mErrorCode;
  });
  const bool ended = check.wait_for(20s) == std::future_status::ready;
  if (!ended) session->logout();
  EXPECT_TRUE(ended);
  EXPECT_EQ(check.get(), 300);
  EXPECT_EQ(session->loginState(), ended ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, GivenUpConnectionTest,
    ::testing::Values(GivenUpConnection{"LoginNeverAnswered", XQSessionManager::LOGIN_PASSWORD, false},
                      GivenUpConnection{"TokenRefused", XQSessionManager::LOGIN_TOKEN, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectedTest, RefusedSecondLoginLeavesTheLiveSessionsLoginType) {
  loginAlice();
  // A token login refused because alice is logged in must not make hers a token login: an
  // expired token is then still renewed rather than ending the session.
  ASSERT_EQ(session->login("alice", "token-alice-1", XQSessionManager::LOGIN_TOKEN, true)->mErrorCode, 200);
  auto logins = std::make_shared<std::atomic<int>>(0);
  chat.setLoginScript([logins](const ChatTestServer::LoginRequest&) -> std::optional<ChatTestServer::LoginReply> {
    if ((*logins)++ > 0) return std::nullopt;
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::FAIL;
    reply.reason = "Sorry, token expired";
    return reply;
  });
  chat.dropConnections("alice");
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
  EXPECT_TRUE(recorder.events().tokenNotifications.empty());
  EXPECT_EQ(session->loginState(), 2);
}

struct TokenRefusal {
  const char* name;
  const char* reason;
  bool loggedOut;
};

class TokenRefusalTest : public ConnectedTest, public ::testing::WithParamInterface<TokenRefusal> {};

TEST_P(TokenRefusalTest, TokenLoginTellsTheListenersAndLogsOutOnlyWhenExpired) {
  loginAlice(XQSessionManager::LOGIN_TOKEN);
  auto refusals = std::make_shared<std::atomic<int>>(0);
  const std::string reason = GetParam().reason;
  chat.setLoginScript([refusals, reason](const ChatTestServer::LoginRequest&) -> std::optional<ChatTestServer::LoginReply> {
    if ((*refusals)++ > 0) return std::nullopt;
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::FAIL;
    reply.reason = reason;
    return reply;
  });
  chat.dropConnections("alice");
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.tokenNotifications.empty(); }));
  EXPECT_EQ(recorder.events().tokenNotifications, std::vector<int>{108});
  if (GetParam().loggedOut) {
    EXPECT_TRUE(eventually([&] { return session->loginState() == 0; }));
  } else {
    // An authentication failure reconnects with the same token.
    EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Reasons, TokenRefusalTest,
                         ::testing::Values(TokenRefusal{"Expired", "Sorry, token expired", true},
                                           TokenRefusal{"AuthenticationFailed", "Sorry, refused", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class UserLimitTest : public ConnectedTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UserLimitTest, LoginRefusedForAnApplicationUserLimitLogsOut) {
  loginAlice();
  const std::string reason = std::string("refused: ") + GetParam() + " (42)";
  chat.setLoginScript([reason](const ChatTestServer::LoginRequest&) -> std::optional<ChatTestServer::LoginReply> {
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::PERMISSION_DENIED;
    reply.reason = reason;
    return reply;
  });
  chat.dropConnections("alice");
  ASSERT_TRUE(recorder.waitFor([](const auto& e) {
    return !e.disconnects.empty() && e.disconnects.back() == XQError::APP_ACTIVE_NUMBER_REACH_LIMITATION;
  }));
  EXPECT_TRUE(eventually([&] { return session->loginState() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Limits, UserLimitTest, ::testing::ValuesIn(XQSessionManager::kUserLimitReasons));

// The runtime as the race of chat transports sees it: tasks run at once on the posting thread,
// and each transport asked for is recorded by its certificate name and not made.
class CertificateNameRecorder : public ConfigApClientManager {
 public:
  class Inline : public protocol::XQEventEngineInterface {
   public:
    void addTask(std::function<void()>&& task) override { task(); }
  };
  std::shared_ptr<protocol::XQEventEngineInterface> getEventEngine() override { return engine; }
  protocol::ChatTransport* createKVTTransport(bool, const std::string& name) override {
    kvtNames.push_back(name);
    return nullptr;
  }
  protocol::ChatTransport* createTcpTransport(bool, const std::string& name) override {
    tcpNames.push_back(name);
    return nullptr;
  }
  std::shared_ptr<protocol::XQEventEngineInterface> engine = std::make_shared<Inline>();
  std::vector<std::string> kvtNames;
  std::vector<std::string> tcpNames;
};

// The session gives its chat client the service's certificate names: the kvt transport's
// default, and the wildcard of the chat domain the TCP host is in (else the host's own name).
TEST_F(ConnectedTest, ChatTransportsCheckTheServicesCertificateNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"chat.im.tenvik.chat", "*.im.tenvik.chat"},
      {"chat.im.tenvik-backup.chat", "*.im.tenvik-backup.chat"},
      {"chat.example.org", "chat.example.org"},
  };
  startPrivateSession();
  auto runtime = std::make_shared<CertificateNameRecorder>();
  protocol::ChatClient& client = *session->chatClient();
  client.setApClientManager(runtime);
  client.setKVTServer("kvt.example.org", 7000, true, "");
  for (const auto& [host, name] : cases) {
    runtime->tcpNames.clear();
    client.setServer(host, 5223, true);
    EXPECT_FALSE(client.connect(false, 1));
    EXPECT_EQ(runtime->tcpNames, std::vector<std::string>{name}) << host;
  }
  EXPECT_EQ(runtime->kvtNames, std::vector<std::string>(3, XQSessionManager::kKvtCertificateName));
}

TEST_F(ConnectedTest, RenewedTokenIsUsedByTheNextConnect) {
  loginAlice(XQSessionManager::LOGIN_TOKEN);
  chat.addUser("alice", "", "token-alice-2");
  manager->loginInfo().loginToken() = "token-alice-2";
  session->renewToken();
  chat.dropConnections("alice");
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
  EXPECT_TRUE(recorder.events().tokenNotifications.empty());
}

TEST_F(ConnectedTest, PushedTokenWithoutExpiryIsDroppedWhenTheExpiryCannotBeLearned) {
  startPrivateSession();
  overrideRest([](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/token/expires") != std::string::npos) return reply(500);
    return std::nullopt;
  });
  session->onReceiveToken("unconfirmed", 0);
  session->onDatabaseOpened(0);
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.databaseOpened.empty(); }));
  EXPECT_TRUE(recorder.events().tokens.empty());
  EXPECT_NE(manager->loginInfo().loginToken(), "unconfirmed");
}

TEST_F(ConnectedTest, LostNetworkIsReportedAndItsReturnReconnects) {
  loginAlice();
  session->onNetworkChanged(XQNetworkListener::NETWORK_NONE, true);
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.disconnects.empty(); }));
  EXPECT_EQ(recorder.events().disconnects.at(0), 2);
  XQError error;
  EXPECT_FALSE(session->checkSessionStatusValid(error, nullptr));
  EXPECT_EQ(error.mErrorCode, 2);
  EXPECT_TRUE(eventually([&] { return session->connectState() == 0; }));

  session->onNetworkChanged(XQNetworkListener::NETWORK_WIFI, false);
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
  XQError valid;
  EXPECT_TRUE(session->checkSessionStatusValid(valid, nullptr));
}

TEST_F(ConnectedTest, ConnectionCheckReconnectsAndWaitsForTheOutcome) {
  loginAlice();
  XQError connected;
  EXPECT_TRUE(session->checkConnect(connected, nullptr));

  session->disconnect();
  ASSERT_TRUE(eventually([&] { return session->connectState() == 0; }));
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::PLEXO_SENDMESSAGE);
  XQError error;
  EXPECT_TRUE(session->checkConnect(error, report));
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(session->connectState(), 2);
  EXPECT_EQ(chat.loginCount("alice"), 2);
}

// Checks the connection from the callback thread, where every listener call runs, the first time
// it hears a disconnect.
class CallbackThreadCheck : public XQConnectionListener {
 public:
  explicit CallbackThreadCheck(XQSessionManager& session) : mSession(session) { mSession.addConnectionListener(this); }
  ~CallbackThreadCheck() override { mSession.removeConnectionListener(this); }
  void onDisconnect(std::shared_ptr<XQError>, const std::string&, const std::string&) override {
    if (mChecked.exchange(true)) return;
    XQError error;
    const bool connected = mSession.checkConnect(error, nullptr);
    result.set_value(connected ? 0 : error.mErrorCode);
  }
  std::promise<int> result;

 private:
  XQSessionManager& mSession;
  std::atomic<bool> mChecked{false};
};

// The outcome of a reconnect reaches the session through the callback thread's own listeners: a
// check made there starts the reconnect and answers at once instead of waiting for itself.
TEST_F(ConnectedTest, ConnectionCheckOnTheCallbackThreadStartsTheReconnectWithoutWaiting) {
  loginAlice();
  CallbackThreadCheck check(*session);
  // No reconnect can succeed until the check has answered.
  chat.setRefuseConnections(true);
  chat.dropConnections("alice");
  auto result = check.result.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 300);
  chat.setRefuseConnections(false);
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
  EXPECT_EQ(session->connectState(), 2);
}

// Waits for the connection, with a long limit, from the callback thread the first time it hears a
// disconnect.
class CallbackThreadWait : public XQConnectionListener {
 public:
  explicit CallbackThreadWait(XQSessionManager& session) : mSession(session) { mSession.addConnectionListener(this); }
  ~CallbackThreadWait() override { mSession.removeConnectionListener(this); }
  void onDisconnect(std::shared_ptr<XQError>, const std::string&, const std::string&) override {
    if (mWaited.exchange(true)) return;
    result.set_value(mSession.waitConnectToServer(30));
  }
  std::promise<int> result;

 private:
  XQSessionManager& mSession;
  std::atomic<bool> mWaited{false};
};

// The connection's events reach the listeners through the callback thread: a bounded wait for the
// connection made there answers at once instead of holding back the event it waits for.
TEST_F(ConnectedTest, BoundedWaitForTheConnectionOnTheCallbackThreadAnswersAtOnce) {
  loginAlice();
  CallbackThreadWait wait(*session);
  // No reconnect can succeed until the wait has answered.
  chat.setRefuseConnections(true);
  chat.dropConnections("alice");
  auto result = wait.result.get_future();
  const bool answered = result.wait_for(20s) == std::future_status::ready;
  chat.setRefuseConnections(false);
  ASSERT_TRUE(answered);
  EXPECT_EQ(result.get(), XQSessionManager::CONNECT_TIMEOUT);
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }, 20s));
  EXPECT_EQ(session->connectState(), 2);
}

TEST_F(ConnectedTest, ConnectionCheckWhileConnectingEndsWith201WhenLoggedOutMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(loginAliceAndHoldHerReconnect());
  auto check = std::async(std::launch::async, [&] {
    XQError error;
    session->checkConnect(error, nullptr);
    return error.mErrorCode;
  });
  std::this_thread::sleep_for(100ms);
  session->logout();
  EXPECT_EQ(check.get(), 201);
  XQError afterwards;
  EXPECT_FALSE(session->checkConnect(afterwards, nullptr));
  EXPECT_EQ(afterwards.mErrorCode, 201);
}

TEST_F(ConnectedTest, WaitForTheConnectionTimesOutWithoutAnEventAndEndsAtOnceLoggedOut) {
  // Not logged in, nothing would ever end the wait: it ends at once, as a logout ends it.
  startPrivateSession();
  const auto loggedOut = std::chrono::steady_clock::now();
  EXPECT_EQ(session->waitConnectToServer(30), XQSessionManager::CONNECT_LOGOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - loggedOut, 10s);
  XQError error;
  EXPECT_FALSE(session->checkSessionStatusValid(error, nullptr));
  EXPECT_EQ(error.mErrorCode, 201);

  // Logged in but not connected: no event ends the wait before its time-out.
  ASSERT_NO_FATAL_FAILURE(loginAliceAndHoldHerReconnect());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session->waitConnectToServer(1), XQSessionManager::CONNECT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

// A listener or manager callback runs on the callback thread, which delivers the wake-ups other
// threads wait for: a wait without a limit there ends at once instead of waiting for itself.
TEST_F(SessionTest, UnboundedWaitOnTheCallbackThreadEndsAtOnce) {
  startPrivateSession();
  XQSemaphoreTracker::XQSemaphore neverWoken;
  std::promise<int> status;
  auto outcome = status.get_future();
  session->callbackThread()->executeTask([&] { status.set_value(neverWoken.wait(0ms)); });
  const bool ended = outcome.wait_for(10s) == std::future_status::ready;
  if (!ended) {
    neverWoken.notify();  // frees the thread for the end of the test
    outcome.wait();
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(outcome.get(), XQSemaphoreTracker::kTimedOut);
}

// A login holds the login mutex until the server answers it. A reconnect or a connection pause
// asked for meanwhile (a redirect, a connection check, a command of the service) has nothing to
// act on: it returns at once instead of waiting for the login.
TEST_F(SessionTest, ReconnectRequestsDuringALoginReturnWithoutWaitingForIt) {
  // The login waits for its answer longer than this test holds it.
  timings.loginWait = 20s;
  timings.provisionAnswerLimit = 20s;
  startPrivateSession();
  auto reached = std::make_shared<std::promise<void>>();
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  chat.setLoginScript([reached, opened, first](const ChatTestServer::LoginRequest&) {
    if (first->exchange(false)) {
      reached->set_value();
      opened.wait_for(30s);
    }
    return std::optional<ChatTestServer::LoginReply>();
  });
  auto login = std::async(std::launch::async, [&] {
    return session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode;
  });
  const bool loginReached = reached->get_future().wait_for(10s) == std::future_status::ready;
  auto requests = std::async(std::launch::async, [&] {
    session->reconnect(nullptr);
    session->reconnect(XQDNSManager::Host{}, nullptr);
    session->delayConnect(0, 1);
    // The connection queue gets past the pause to a task behind it.
    auto behind = std::make_shared<std::promise<void>>();
    auto ran = behind->get_future();
    XQSessionManagerPeer::postConnectionTask(*session, [behind] { behind->set_value(); });
    ran.wait_for(30s);
  });
  const bool returned = requests.wait_for(10s) == std::future_status::ready;
  open.set_value();
  requests.wait();
  ASSERT_TRUE(loginReached);
  EXPECT_TRUE(returned);
  EXPECT_EQ(login.get(), 0);
}

TEST_F(ConnectedTest, PingWaitsForThePongWithinTheTimeOut) {
  startPrivateSession();
  EXPECT_FALSE(session->sendPing(true, 3000));
  loginAlice();
  // The answer to the login's own unread request comes first.
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.pongs == 1; }));
  EXPECT_TRUE(session->sendPing(true, 3000));
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.pongs == 2; }));
  chat.setReplyDelay(1500ms);
  EXPECT_FALSE(session->sendPing(true, 200));
}

TEST_F(ConnectedTest, ListenerAddedTwiceIsHeldOnce) {
  startPrivateSession();
  ConnectionRecorder other;
  session->addConnectionListener(&other);
  session->addConnectionListener(&other);
  session->removeConnectionListener(&other);
  session->onDatabaseOpened(3);
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.databaseOpened == std::vector<int>{3}; }));
  EXPECT_TRUE(other.events().databaseOpened.empty());
}

TEST_F(SessionTest, ClearingTasksEndsWhileTheRunningConnectionTaskPostsItsFollowUp) {
  startPrivateSession();
  std::promise<void> started;
  std::promise<void> clearing;
  std::shared_future<void> clearingBegun = clearing.get_future().share();
  std::atomic<bool> posted{false};
  ASSERT_TRUE(XQSessionManagerPeer::postConnectionTask(*session, [&] {
    started.set_value();
    clearingBegun.wait();
    // Nothing shows that the clearing thread has reached its wait for this task: give it the
    // time to, so the follow-up is posted while it waits (as a receive round reposts itself).
    std::this_thread::sleep_for(100ms);
    posted = XQSessionManagerPeer::postConnectionTask(*session, [] {});
  }));
  started.get_future().wait();
  std::thread clearer([&] {
    clearing.set_value();
    session->clearTasksBeforeDestroy();
  });
  clearer.join();
  EXPECT_TRUE(posted);
}

// The back-off of the reconnect timer, in units of Timings::backoffSecond.
TEST_F(SessionTest, BackOffGrowsWithTheAttempts) {
  timings.backoffSecond = 1ms;
  timings.privateFirstReconnect = 1000ms;
  startPrivateSession();
  struct Range {
    int from;
    int to;
    int low;
    int high;
  };
  // Attempt 0 of a private deployment comes after the fixed first delay.
  EXPECT_EQ(XQSessionManagerPeer::delayedTime(*session), 1000);
  for (const Range& range : {Range{1, 3, 5, 9}, Range{4, 8, 20, 39}, Range{9, 30, 60, 119}}) {
    for (int attempt = range.from; attempt <= range.to; ++attempt) {
      const int delay = XQSessionManagerPeer::delayedTime(*session);
      EXPECT_GE(delay, range.low) << attempt;
      EXPECT_LE(delay, range.high) << attempt;
    }
  }
  EXPECT_EQ(XQSessionManagerPeer::reconnectAttempts(*session), 30);
}

}  // namespace
}  // namespace tenvik::test
