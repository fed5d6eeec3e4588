// The protocol client end to end against the loopback chat server over plain TCP and TLS:
// logins, the login status table, backup server, redirects, time-outs, tracked sends, routing,
// and two clients exchanging messages online and through the offline queue.
#include "protocol/ChatClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocol/ChatClientHarness.h"
#include "tests/protocol/GcmCryptoHandler.h"
#include "tests/support/ChatTestServer.h"
#include "tests/support/LoopbackSockets.h"

namespace tenvik::protocol::test {
namespace {

using tenvik::test::ChatTestServer;


// One user's client with its recorder and runner.
struct User {
  User(const std::string& name, const std::string& password, const ChatTestServer& server,
       bool tls = false) {
    client.registerConnectionListener(&events);
    client.registerChatHandler(&events);
    client.setCryptoHandler(&crypto);
    client.setPassword(JID(name), password);
    client.setServer(tls ? "localhost" : "127.0.0.1", server.port(), tls);
    client.setTrustedCertificates(server.keys().certificatePem);
  }
  ~User() { runner.stop(); }

  GcmCryptoHandler crypto;
  EventRecorder events;
  ChatClient client;
  ClientRunner runner{client};
};

class ChatClientTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.addUser("alice", "secret-a", "token-a");
    server_.addUser("bob", "secret-b", "token-b");
    ASSERT_TRUE(server_.start());
  }

  bool connected(EventRecorder& events, int count = 1) {
    return events.waitFor([count](const auto& s) { return s.connects >= count; });
  }

  ChatTestServer server_;
};

// --- Logins: password and token, payload encryption on and off, TCP and TLS. ---

struct LoginCase {
  const char* name;
  bool token;
  bool encrypt;
  bool tls;
  bool loggedIn;  // false: the client must refuse to send the credentials
};

class ChatClientLoginTest : public testing::TestWithParam<LoginCase> {};

TEST_P(ChatClientLoginTest, LogsInOnlyWhenTheCredentialsAreProtected) {
  const LoginCase& c = GetParam();
  ChatTestServer::Options options;
  options.tls = c.tls;
  ChatTestServer server(options);
  server.addUser("alice", "secret-a", "token-a");
  ASSERT_TRUE(server.start());
  User alice("alice", "secret-a", server, c.tls);
  if (c.token) alice.client.setJid(JID("alice"), "token-a");
  if (c.token) alice.client.setPassword(JID("alice"), "");
  if (c.encrypt) {
    alice.client.setEncryptType(ENCRYPT_AES_GCM);
    alice.client.setEncryptPublicKey(server.keys().publicKeyPem);
  }
  alice.runner.start();
  if (c.loggedIn) {
    ASSERT_TRUE(alice.events.waitFor([](const auto& s) { return s.connects == 1 && s.pongs >= 1; }));
    EXPECT_TRUE(alice.client.isProvisioned());
    EXPECT_EQ(server.loginCount("alice"), 1);
  } else {
    ASSERT_TRUE(alice.events.waitForDisconnect(ConnTransferEncryptionFailure));
    EXPECT_FALSE(alice.events.snapshot().disconnects.back().reason.empty());
    server.waitUntil([&] { return server.connectionCount() > 0; }, kEventTimeout);
    for (int command : server.receivedCommands()) EXPECT_NE(command, pb::Plexo::PROVISION);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logins, ChatClientLoginTest,
    testing::Values(LoginCase{"PasswordPlainTcp", false, false, false, false},
                    LoginCase{"TokenPlainTcp", true, false, false, false},
                    LoginCase{"PasswordEncryptedTcp", false, true, false, true},
                    LoginCase{"TokenEncryptedTcp", true, true, false, true},
                    LoginCase{"PasswordPlainTls", false, false, true, true},
                    LoginCase{"TokenPlainTls", true, false, true, true},
                    LoginCase{"PasswordEncryptedTls", false, true, true, true},
                    LoginCase{"TokenEncryptedTls", true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct NegotiationCase {
  const char* name;
  bool tls;
  bool source;       // a key source that gives the server's key
  bool loggedIn;
};

class ChatClientNegotiationTest : public testing::TestWithParam<NegotiationCase> {};

// The client encrypts from the first frame without the server's key: the server cannot read it
// and answers DECRYPT_FAILURE with its key. Under TLS that answer is the server's; without TLS
// only the key source's key may be taken, and without one the login ends with a reason.
TEST_P(ChatClientNegotiationTest, TakesTheAskedForKeyOnlyFromAnAuthenticatedSource) {
  const NegotiationCase& c = GetParam();
  ChatTestServer::Options options;
  options.requireEncryption = true;
  options.tls = c.tls;
  ChatTestServer server(options);
  server.addUser("alice", "secret-a");
  ASSERT_TRUE(server.start());
  User alice("alice", "secret-a", server, c.tls);
  FixedKeySource source(server.keys().publicKeyPem);
  if (c.source) alice.client.setEncryptionKeySource(&source);
  alice.client.setEncryptType(ENCRYPT_AES_GCM);
  alice.runner.start();
  if (c.loggedIn) {
    ASSERT_TRUE(alice.events.waitFor([](const auto& s) { return s.connects == 1; }));
    EXPECT_EQ(alice.client.getEncryptPublicKey(), server.keys().publicKeyPem);
    EXPECT_EQ(source.asked, c.tls ? 0 : 1);
  } else {
    ASSERT_TRUE(alice.events.waitForDisconnect(ConnTransferEncryptionFailure));
    EXPECT_NE(alice.events.snapshot().disconnects.back().reason.find("no authenticated channel"), std::string::npos);
    EXPECT_TRUE(alice.client.getEncryptPublicKey().empty());
    EXPECT_EQ(server.loginCount("alice"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Negotiation, ChatClientNegotiationTest,
                         testing::Values(NegotiationCase{"PlainTcpWithKeySource", false, true, true},
                                         NegotiationCase{"PlainTcpWithoutKeySource", false, false, false},
                                         NegotiationCase{"Tls", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatClientTest, RefusesTheEncryptionDowngradeOverPlainTcp) {
  server_.setLoginScript([](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::ENCRYPT_DISABLE;
    return std::optional(reply);
  });
  User alice("alice", "secret-a", server_);
  alice.client.setEncryptType(ENCRYPT_AES_GCM);
  alice.client.setEncryptPublicKey(server_.keys().publicKeyPem);
  alice.runner.start();
  ASSERT_TRUE(alice.events.waitForDisconnect(ConnTransferEncryptionFailure));
  int logins = 0;
  for (int command : server_.receivedCommands()) logins += command == pb::Plexo::PROVISION;
  EXPECT_EQ(logins, 1);  // the encrypted one; nothing went out in the clear
}

TEST_F(ChatClientTest, DropsPayloadEncryptionOnRequestInsideTls) {
  ChatTestServer::Options options;
  options.tls = true;
  ChatTestServer server(options);
  server.addUser("alice", "secret-a");
  std::atomic<int> logins{0};
  server.setLoginScript([&](const ChatTestServer::LoginRequest&) -> std::optional<ChatTestServer::LoginReply> {
    if (logins++ > 0) return std::nullopt;
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::ENCRYPT_DISABLE;
    return reply;
  });
  ASSERT_TRUE(server.start());
  User alice("alice", "secret-a", server, true);
  alice.client.setEncryptType(ENCRYPT_AES_GCM);
  alice.client.setEncryptPublicKey(server.keys().publicKeyPem);
  alice.runner.start();
  ASSERT_TRUE(connected(alice.events));
  EXPECT_EQ(alice.client.getEncryptType(), ENCRYPT_NONE);
}

// The answer that uses up the negotiation retries still sets the encryption of later connections.
TEST_F(ChatClientTest, KeepsTheLastNegotiationAnswersSettingsWhenRetriesRunOut) {
  ChatTestServer::Options options;
  options.tls = true;
  ChatTestServer server(options);
  server.addUser("alice", "secret-a");
  std::atomic<int> logins{0};
  server.setLoginScript([&](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    reply.errorCode = logins++ < 2 ? pb::Status::ENCRYPT_ENABLE : pb::Status::ENCRYPT_DISABLE;
    return std::optional(reply);
  });
  ASSERT_TRUE(server.start());
  User alice("alice", "secret-a", server, true);
  alice.runner.start();
  ASSERT_TRUE(alice.events.waitForDisconnect(ConnTransferEncryptionFailure));
  EXPECT_EQ(logins.load(), 3);
  EXPECT_EQ(alice.client.getEncryptType(), ENCRYPT_NONE);
  EXPECT_TRUE(alice.client.getEncryptPublicKey().empty());
}

class ChatClientRenewedTokenTest : public testing::TestWithParam<bool> {};

// Under TLS the renewed token of a login answer is handed on; without TLS the answer is
// unauthenticated, so only the news of a renewal goes to the listeners, never its token.
TEST_P(ChatClientRenewedTokenTest, HandsOnTheLoginAnswersTokenOnlyUnderTls) {
  const bool tls = GetParam();
  ChatTestServer::Options options;
  options.tls = tls;
  ChatTestServer server(options);
  server.addUser("alice", "secret-a");
  server.setLoginScript([](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    reply.authToken = R"({"token":"renewed","expires_in":3600})";
    return std::optional(reply);
  });
  ASSERT_TRUE(server.start());
  User alice("alice", "secret-a", server, tls);
  alice.client.setEncryptType(ENCRYPT_AES_GCM);
  alice.client.setEncryptPublicKey(server.keys().publicKeyPem);
  alice.runner.start();
  ASSERT_TRUE(alice.events.waitFor([](const auto& s) { return s.connects == 1 && s.pongs >= 1; }));
  const auto events = alice.events.snapshot();
  if (tls) {
    EXPECT_EQ(events.tokens, std::vector<std::string>{"renewed"});
    EXPECT_EQ(events.unauthenticatedTokens, 0);
  } else {
    EXPECT_TRUE(events.tokens.empty());
    EXPECT_EQ(events.unauthenticatedTokens, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ChatClientRenewedTokenTest, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Tls" : "PlainTcp"); });

// --- Every login status and its disconnect reason. ---

struct StatusCase {
  const char* name;
  int status;
  const char* reason;
  bool omitStatus;
  ConnectionError expected;
};

class ChatClientStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(ChatClientStatusTest, MapsTheLoginStatusToItsDisconnectReason) {
  const StatusCase& c = GetParam();
  ChatTestServer::Options options;
  options.tls = true;
  ChatTestServer server(options);
  server.setLoginScript([&c](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    reply.errorCode = c.status;
    reply.reason = c.reason;
    reply.omitStatus = c.omitStatus;
    return std::optional(reply);
  });
  ASSERT_TRUE(server.start());
  User alice("alice", "secret-a", server, true);
  alice.client.setUserLimitReasons({"monthly active users limit"});
  alice.runner.start();
  ASSERT_TRUE(alice.events.waitForDisconnect(c.expected));
  EXPECT_EQ(alice.events.snapshot().connects, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ChatClientStatusTest,
    testing::Values(
        StatusCase{"NoStatus", 0, "", true, ConnNoStatus},
        StatusCase{"FailPlain", pb::Status::FAIL, "nope", false, ConnAuthenticationFailed},
        StatusCase{"RegisterLimit", pb::Status::FAIL, "x Sorry, user register limit",
                   false, ConnAutoRegisterUserReachServerLimit},
        StatusCase{"RegisterRateLimit", pb::Status::FAIL, "Sorry, user register rate limit",
                   false, ConnAutoRegisterUserReachServerLimit},
        StatusCase{"TokenExpired", pb::Status::FAIL, "oh: Sorry, token expired, again", false,
                   ConnTokenExpired},
        StatusCase{"InvalidToken", pb::Status::FAIL,
                   "Sorry, token or password does not match login info", false, ConnInvalidToken},
        StatusCase{"UserNotFound", pb::Status::FAIL, "Sorry, user not found", false,
                   ConnUserNotFound},
        StatusCase{"Unauthorized", pb::Status::UNAUTHORIZED, "", false, ConnAuthenticationFailed},
        StatusCase{"WrongParameter", pb::Status::WRONG_PARAMETER, "", false, ConnWrongParam},
        StatusCase{"UserLimit", pb::Status::PERMISSION_DENIED, "the monthly active users limit",
                   false, ConnAppActiveNumbersLimit},
        StatusCase{"BindAnotherDevice", pb::Status::BIND_ANOTHER_DEVICE, "", false,
                   ConnUserBindAnotherDevice},
        StatusCase{"Forbidden", pb::Status::IM_FORBIDDEN, "", false, ConnUserForbidden},
        StatusCase{"TooManyDevices", pb::Status::TOO_MANY_DEVICES, "", false,
                   ConnUserLoginTooManyDevices},
        StatusCase{"EncryptionRetriesUsedUp", pb::Status::ENCRYPT_ENABLE, "", false,
                   ConnTransferEncryptionFailure},
        StatusCase{"DecryptRetriesUsedUp", pb::Status::DECRYPT_FAILURE, "", false,
                   ConnTransferEncryptionFailure},
        StatusCase{"ResourceChanged", pb::Status::RESOURCE_CHANGED, "", false,
                   ConnUserDeviceResourceChanged},
        StatusCase{"OtherStatus", pb::Status::NO_ROUTE, "", false, ConnAuthenticationFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts the records the client received, from its log lines.
class ReceivedLines : public LogHandler {
 public:
  void handleLog(LogLevel, LogArea, const std::string& text) override {
    if (text.rfind("RECV:", 0) != 0) return;
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventTimeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST_F(ChatClientTest, IgnoresPermissionDeniedWithAnUnrelatedReason) {
  server_.setLoginScript([](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::PERMISSION_DENIED;
    reply.reason = "something else";
    return std::optional(reply);
  });
  User alice("alice", "secret-a", server_);
  ReceivedLines received;
  alice.client.logSink().registerLogHandler(LOG_DEBUG, LOG_AREA_CLIENT, &received);
  alice.client.setEncryptType(ENCRYPT_AES_GCM);
  alice.client.setEncryptPublicKey(server_.keys().publicKeyPem);
  alice.runner.start();
  ASSERT_TRUE(received.waitFor(1));
  const auto snapshot = alice.events.snapshot();
  EXPECT_EQ(snapshot.connects, 0);
  EXPECT_TRUE(snapshot.disconnects.empty());
  EXPECT_TRUE(alice.client.isConnected());
  alice.runner.stop();
  alice.client.logSink().removeLogHandler(&received);
}

// Ends the connection from inside the first login answer's notification, as a logout that meets
// the answer does.
class EndsTheConnectionOnTheFirstAnswer : public ConnectionListener {
 public:
  explicit EndsTheConnectionOnTheFirstAnswer(ChatClient& client) : client_(client) {}
  void onConnect(const std::string&) override {
    if (!ended_.exchange(true)) client_.disconnect(ConnectionErrorInfo(ConnLocalDisconnect));
  }

 private:
  ChatClient& client_;
  std::atomic<bool> ended_{false};
};

// A connection that ends while its login answer is being handled leaves nothing of that answer
// behind: the next connection's answer is a login the listeners hear of.
TEST_F(ChatClientTest, TheNextConnectionsLoginAnswerIsHeardAfterOneEndedDuringItsAnswer) {
  User alice("alice", "secret-a", server_);
  alice.client.setEncryptType(ENCRYPT_AES_GCM);
  alice.client.setEncryptPublicKey(server_.keys().publicKeyPem);
  EndsTheConnectionOnTheFirstAnswer ender(alice.client);
  alice.client.registerConnectionListener(&ender);
  alice.runner.start();
  ASSERT_TRUE(connected(alice.events));
  alice.runner.join();
  alice.runner.start();
  EXPECT_TRUE(connected(alice.events, 2));
  alice.runner.stop();
  alice.client.removeConnectionListener(&ender);
}

// --- Servers: backup, redirect, time-out. ---

TEST_F(ChatClientTest, UsesTheBackupServerWhenThePrimaryRefuses) {
  User alice("alice", "secret-a", server_);
  alice.client.setEncryptType(ENCRYPT_AES_GCM);
  alice.client.setEncryptPublicKey(server_.keys().publicKeyPem);
  alice.client.setServer("127.0.0.1", xq::test::ClosedLoopbackPort(), false);
  alice.client.setBackupServer("127.0.0.1", server_.port(), false);
  alice.runner.start();
  ASSERT_TRUE(connected(alice.events));
  EXPECT_EQ(alice.client.getPort(), server_.port());
  EXPECT_EQ(alice.client.getDomain(), "127.0.0.1");
}

TEST_F(ChatClientTest, ReportsRefusedWhenNoServerAnswers) {
  User alice("alice", "secret-a", server_);
  alice.client.setServer("127.0.0.1", xq::test::ClosedLoopbackPort(), false);
  alice.runner.start();
  EXPECT_TRUE(alice.events.waitForDisconnect(ConnConnectionRefused));
}

TEST_F(ChatClientTest, ASilentTlsServerIsRefusedWhenTheHandshakeRunsOutOfTime) {
  xq::test::SilentTcpListener silent;
  User alice("alice", "secret-a", server_);
  alice.client.setServer("localhost", silent.port(), true);
  const auto start = std::chrono::steady_clock::now();
  alice.runner.start(1);
  // The socket connected: a handshake that fails, also for want of time, is a refusal.
  ASSERT_TRUE(alice.events.waitForDisconnect(ConnConnectionRefused));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// A listener that, inside the connection-lost notification, waits for the server certificate
// of a connect on another thread to reach it, and judges that certificate itself.
class NotificationThatWaitsForTheJudge : public ConnectionListener {
 public:
  void onDisconnect(const ConnectionErrorInfo&) override {
    std::unique_lock lock(mutex_);
    inside_ = true;
    changed_.notify_all();
    judgedMeanwhile_ = changed_.wait_for(lock, std::chrono::seconds(10), [this] { return judged_; });
  }
  bool onVerifyServerCert(const std::vector<std::string>&) override {
    std::lock_guard lock(mutex_);
    judged_ = true;
    changed_.notify_all();
    return true;
  }
  bool waitInside() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventTimeout, [this] { return inside_; });
  }
  bool judgedMeanwhile() {
    std::lock_guard lock(mutex_);
    return judgedMeanwhile_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool judged_ = false;
  bool judgedMeanwhile_ = false;
};

// A connect's certificate check does not wait for a notification running on another thread: that
// notification's listener may end the connection, which waits for the connect.
TEST_F(ChatClientTest, JudgesTheServerCertificateWhileAnotherThreadIsInsideANotification) {
  ChatTestServer::Options options;
  options.tls = true;
  ChatTestServer server(options);
  server.addUser("alice", "secret-a");
  ASSERT_TRUE(server.start());
  NotificationThatWaitsForTheJudge judge;
  User alice("alice", "secret-a", server, true);
  alice.events.setAcceptCertificates(false);  // the chain goes on to the judge
  alice.client.registerConnectionListener(&judge);
  std::thread notifier([&] { alice.client.disconnect(ConnectionErrorInfo(ConnIoError)); });
  EXPECT_TRUE(judge.waitInside());
  alice.runner.start();
  notifier.join();
  EXPECT_TRUE(judge.judgedMeanwhile());
  EXPECT_TRUE(connected(alice.events));
  alice.runner.stop();
  alice.client.removeConnectionListener(&judge);
}

// Listeners that remove another listener from inside their calls, on two threads at once: neither
// removal waits for the other thread's call, which waits in turn for it.
class RemovesAnotherWhileBothAreInside : public ConnectionListener {
 public:
  RemovesAnotherWhileBothAreInside(ChatClient& client, ConnectionListener& other) : client_(client), other_(other) {}
  bool onVerifyServerCert(const std::vector<std::string>&) override {
    ++inside_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inside_.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    client_.removeConnectionListener(&other_);
    return false;
  }

 private:
  ChatClient& client_;
  ConnectionListener& other_;
  std::atomic<int> inside_{0};
};

TEST(ChatClientListenersTest, RemovalsFromInsideCallsOnTwoThreadsDoNotWaitForEachOther) {
  ChatClient client;
  ConnectionListener other;
  RemovesAnotherWhileBothAreInside remover(client, other);
  client.registerConnectionListener(&remover);
  client.registerConnectionListener(&other);
  auto first = std::async(std::launch::async, [&] { return client.handleVerifyServerCert({}); });
  auto second = std::async(std::launch::async, [&] { return client.handleVerifyServerCert({}); });
  const bool ended = first.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                     second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) {
    ADD_FAILURE() << "both removals wait for each other";
    std::_Exit(1);  // the threads can never end
  }
  client.removeConnectionListener(&remover);
}

std::string framedEnvelope(const std::string& bytes) {
  const auto n = static_cast<uint32_t>(bytes.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         bytes;
}

// Frames that arrive in the same read behind an unreadable one belong to the connection that
// frame ends: a login answer among them must not log the client in again.
TEST(ChatClientParseFailureTest, HandlesNothingBufferedBehindAnUnreadableFrame) {
  pb::Provision answer;
  answer.mutable_status()->set_error_code(pb::Status::OK);
  answer.set_resource("r1");
  pb::Plexo envelope;
  envelope.set_command(pb::Plexo::PROVISION);
  envelope.set_payload(answer.SerializeAsString());
  const std::string loginAnswer = framedEnvelope(envelope.SerializeAsString());

  ChatClient client;
  EventRecorder events;
  client.registerConnectionListener(&events);
  client.handleReceivedData(nullptr, framedEnvelope("") + loginAnswer);
  auto snapshot = events.snapshot();
  ASSERT_EQ(snapshot.disconnects.size(), 1u);
  EXPECT_EQ(snapshot.disconnects.front().code, ConnIoError);
  EXPECT_EQ(snapshot.connects, 0);
  EXPECT_FALSE(client.isProvisioned());

  // Later bytes of the given-up connection are dropped too; a new connection reads again.
  client.handleReceivedData(nullptr, loginAnswer);
  EXPECT_EQ(events.snapshot().connects, 0);
  client.handleConnect(nullptr);
  client.handleReceivedData(nullptr, loginAnswer);
  EXPECT_EQ(events.snapshot().connects, 1);
  EXPECT_TRUE(client.isProvisioned());
}

TEST(ChatClientParseFailureTest, HandlesNothingBufferedBehindAFrameThatDisconnects) {
  auto loginAnswer = [](pb::Status::ErrorCode code) {
    pb::Provision answer;
    answer.mutable_status()->set_error_code(code);
    answer.mutable_status()->set_reason("Sorry, token expired");
    answer.set_resource("r1");
    pb::Plexo envelope;
    envelope.set_command(pb::Plexo::PROVISION);
    envelope.set_payload(answer.SerializeAsString());
    return framedEnvelope(envelope.SerializeAsString());
  };
  ChatClient client;
  EventRecorder events;
  client.registerConnectionListener(&events);
  // A refused login and, read with it, an accepting one: the refusal ends the connection.
  client.handleReceivedData(nullptr, loginAnswer(pb::Status::FAIL) + loginAnswer(pb::Status::OK));
  auto snapshot = events.snapshot();
  ASSERT_EQ(snapshot.disconnects.size(), 1u);
  EXPECT_EQ(snapshot.disconnects.front().code, ConnTokenExpired);
  EXPECT_EQ(snapshot.connects, 0);
  EXPECT_FALSE(client.isProvisioned());

  // A new connection reads again.
  client.handleConnect(nullptr);
  client.handleReceivedData(nullptr, loginAnswer(pb::Status::OK));
  EXPECT_EQ(events.snapshot().connects, 1);
  EXPECT_TRUE(client.isProvisioned());
  client.removeConnectionListener(&events);
}

TEST_F(ChatClientTest, FollowsARedirectOfTheLoginAnswer) {
  ChatTestServer target;
  target.addUser("alice", "secret-a");
  ASSERT_TRUE(target.start());
  server_.setLoginScript([&](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::REDIRECT;
    reply.redirects = {{"127.0.0.1", target.port()}};
    return std::optional(reply);
  });
  User alice("alice", "secret-a", server_);
  alice.client.setEncryptType(ENCRYPT_AES_GCM);
  alice.client.setEncryptPublicKey(server_.keys().publicKeyPem);
  alice.runner.start();
  ASSERT_TRUE(alice.events.waitFor([](const auto& s) { return !s.redirects.empty(); }));
  const auto [host, port] = alice.events.snapshot().redirects.front();
  EXPECT_EQ(port, target.port());
  EXPECT_TRUE(alice.events.snapshot().disconnects.empty());  // a redirect is no disconnect

  // The session's part: drop the connection and dial the offered server.
  alice.runner.stop();
  alice.client.setServer(host, port, false);
  alice.runner.start();
  ASSERT_TRUE(connected(alice.events));
  EXPECT_EQ(target.loginCount("alice"), 1);
}

TEST_F(ChatClientTest, PongsThenRedirectsOnAnUnreadRedirect) {
  User alice("alice", "secret-a", server_);
  alice.client.setEncryptType(ENCRYPT_AES_GCM);
  alice.client.setEncryptPublicKey(server_.keys().publicKeyPem);
  alice.runner.start();
  ASSERT_TRUE(alice.events.waitFor([](const auto& s) { return s.pongs == 1; }));
  ASSERT_TRUE(server_.redirect("alice", "other.example", 5223));
  ASSERT_TRUE(alice.events.waitFor([](const auto& s) { return !s.redirects.empty(); }));
  const auto snapshot = alice.events.snapshot();
  EXPECT_EQ(snapshot.pongs, 2);
  EXPECT_EQ(snapshot.redirects.front(), std::make_pair(std::string("other.example"), 5223));
}

// --- Traffic. ---

class RecordingTrack : public SyncTrackHandler {
 public:
  void handleSync(const SyncDL& download) override { record(download, -1); }
  void handleSync(const SyncDL& download, int tag) override { record(download, tag); }
  bool waitForAnswers(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventTimeout, [&] { return answers.size() >= count; });
  }
  struct Answer {
    uint64_t metaId;
    uint64_t serverId;
    int tag;
  };
  std::vector<Answer> answers;

 private:
  void record(const SyncDL& download, int tag) {
    std::lock_guard lock(mutex_);
    answers.push_back({download.metaId(), download.serverId(), tag});
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
};

class LoggedInTest : public ChatClientTest {
 protected:
  void SetUp() override {
    ChatClientTest::SetUp();
    alice_ = login("alice", "secret-a");
  }
  std::unique_ptr<User> login(const std::string& name, const std::string& password) {
    auto user = std::make_unique<User>(name, password, server_);
    user->client.setEncryptType(ENCRYPT_AES_GCM);
    user->client.setEncryptPublicKey(server_.keys().publicKeyPem);
    user->runner.start();
    EXPECT_TRUE(user->events.waitFor([](const auto& s) { return s.connects >= 1 && s.pongs >= 1; }));
    return user;
  }
  // Declared before the client: answers to tracked sends may still come until the client ends.
  RecordingTrack track_;
  std::unique_ptr<User> alice_;
};

TEST_F(LoggedInTest, AnswersATrackedSendWithTheServerId) {
  auto first = textMessage(JID("alice"), JID("bob"), "one");
  auto second = textMessage(JID("alice"), JID("bob"), "two");
  alice_->client.send(*first, &track_, 7, true);
  alice_->client.send(*second, &track_, -1, true);
  ASSERT_TRUE(track_.waitForAnswers(2));
  std::map<uint64_t, RecordingTrack::Answer> byId;
  for (const auto& answer : track_.answers) byId[answer.metaId] = answer;
  EXPECT_EQ(byId.at(first->metaId()).tag, 7);
  EXPECT_EQ(byId.at(second->metaId()).tag, -1);
  EXPECT_GE(byId.at(first->metaId()).serverId, 1000u);
  EXPECT_NE(byId.at(first->metaId()).serverId, byId.at(second->metaId()).serverId);
}

// Records what the client reports to the message statistics.
class RecordingSizeCollector : public MessageSizeCollector {
 public:
  void setMsgSize(const std::string& msgId, const std::string& frame, bool onlyKnown) override {
    std::lock_guard lock(mutex_);
    calls.push_back({msgId, frame, onlyKnown});
  }
  struct Call {
    std::string msgId;
    std::string frame;
    bool onlyKnown;
  };
  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex_);
    return calls;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls;
};

// A tracked send reports its whole encoded frame (length prefix included) under the meta id;
// a history request is no message and reports nothing.
TEST_F(LoggedInTest, ReportsTheEncodedSizeOfEveryTrackedSend) {
  RecordingSizeCollector collector;
  alice_->client.setMessageSizeCollector(&collector);
  auto message = textMessage(JID("alice"), JID("bob"), "counted");
  alice_->client.send(*message, &track_, -1, true);
  auto history = textMessage(JID("alice"), JID("bob"), "");
  alice_->client.send(*history, 0, 0, &track_, 20, false, -1, true);
  alice_->client.setMessageSizeCollector(nullptr);
  const auto calls = collector.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].msgId, std::to_string(message->metaId()));
  EXPECT_TRUE(calls[0].onlyKnown);
  ASSERT_GT(calls[0].frame.size(), 4u);
  const auto* prefix = reinterpret_cast<const unsigned char*>(calls[0].frame.data());
  const size_t announced = (size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3];
  EXPECT_EQ(announced + 4, calls[0].frame.size());
}

// A chat handler whose store cannot keep what a download brought: while the download is handed
// to it, it sends a message (as a host answers what it receives) and then withholds the download.
class WithholdingHandler : public ChatHandler {
 public:
  void handleMessageList(const std::vector<Message*>&, bool, std::string) override {
    auto reply = textMessage(JID("bob"), JID("alice"), "sent while the download was handed over");
    replyId = reply->metaId();
    client.load()->send(*reply, nullptr, -1, true);
    client.load()->withholdDownload();
  }
  std::atomic<ChatClient*> client{nullptr};
  std::atomic<uint64_t> replyId{0};
};

// Nothing sent while a withheld download was handed over reaches the server: a frame then could
// confirm what the store refused. The connection ends instead.
TEST_F(LoggedInTest, FramesSentDuringAWithheldDownloadNeverReachTheServer) {
  WithholdingHandler withholding;  // outlives bob's client
  auto bob = login("bob", "secret-b");
  withholding.client = &bob->client;
  bob->client.registerChatHandler(&withholding);
  alice_->client.send(*textMessage(JID("alice"), JID("bob"), "not kept"), nullptr, -1, true);
  ASSERT_TRUE(bob->events.waitFor([](const auto& s) { return !s.disconnects.empty(); }));
  ASSERT_TRUE(server_.waitUntil([&] { return !server_.isOnline("bob"); }, kEventTimeout));
  ASSERT_NE(withholding.replyId.load(), 0u);
  for (const pb::Meta& upload : server_.uploads()) EXPECT_NE(upload.id(), withholding.replyId.load());
}

// Sends a message from the line the client logs between the end of a withheld download and the
// end of its connection: another thread of a host may send at that moment.
class SendAsTheWithheldDownloadEnds : public LogHandler {
 public:
  void handleLog(LogLevel, LogArea, const std::string& text) override {
    if (text.find("download withheld, disconnecting") == std::string::npos || sentId.load() != 0) return;
    auto message = textMessage(JID("bob"), JID("alice"), "sent as the withheld download ended");
    sentId = message->metaId();
    client.load()->send(*message, nullptr, -1, true);
  }
  std::atomic<ChatClient*> client{nullptr};
  std::atomic<uint64_t> sentId{0};
};

// Nor does a frame sent after the handlers are done but before the connection ended.
TEST_F(LoggedInTest, FramesSentAsAWithheldDownloadEndsNeverReachTheServer) {
  WithholdingHandler withholding;  // both outlive bob's client
  SendAsTheWithheldDownloadEnds sender;
  auto bob = login("bob", "secret-b");
  withholding.client = &bob->client;
  sender.client = &bob->client;
  bob->client.registerChatHandler(&withholding);
  bob->client.logSink().registerLogHandler(LOG_DEBUG, LOG_AREA_CLIENT, &sender);
  alice_->client.send(*textMessage(JID("alice"), JID("bob"), "not kept"), nullptr, -1, true);
  ASSERT_TRUE(bob->events.waitFor([](const auto& s) { return !s.disconnects.empty(); }));
  ASSERT_TRUE(server_.waitUntil([&] { return !server_.isOnline("bob"); }, kEventTimeout));
  bob->client.logSink().removeLogHandler(&sender);
  ASSERT_NE(sender.sentId.load(), 0u);
  for (const pb::Meta& upload : server_.uploads()) EXPECT_NE(upload.id(), sender.sentId.load());
}

TEST_F(LoggedInTest, TwoClientsExchangeMessagesBothWays) {
  auto bob = login("bob", "secret-b");
  alice_->client.send(*textMessage(JID("alice"), JID("bob"), "hello bob"), nullptr, -1, true);
  ASSERT_TRUE(bob->events.waitFor([](const auto& s) { return s.texts.size() == 1; }));
  bob->client.send(*textMessage(JID("bob"), JID("alice"), "hi alice"), nullptr, -1, true);
  ASSERT_TRUE(alice_->events.waitFor([](const auto& s) { return s.texts.size() == 1; }));
  EXPECT_EQ(bob->events.snapshot().texts.front(), "hello bob");
  EXPECT_EQ(alice_->events.snapshot().texts.front(), "hi alice");
}

TEST_F(LoggedInTest, DeliversTheOfflineQueuePageByPageAfterReconnecting) {
  auto bob = login("bob", "secret-b");
  bob->runner.stop();
  constexpr int kCount = 45;  // three pages of the server's 20
  for (int i = 0; i < kCount; ++i) {
    alice_->client.send(*textMessage(JID("alice"), JID("bob"), "m" + std::to_string(i)), nullptr,
                        -1, true);
  }
  ASSERT_TRUE(server_.waitUntil([&] { return server_.queuedCount("bob") == kCount; }, kEventTimeout));

  bob->runner.start();
  ASSERT_TRUE(bob->events.waitFor(
      [](const auto& s) { return s.texts.size() == kCount && s.syncFinishes == 1; }));
  const auto snapshot = bob->events.snapshot();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(snapshot.texts[i], "m" + std::to_string(i));
  EXPECT_EQ(snapshot.syncStarts, 1);
  EXPECT_EQ(snapshot.batchSizes, (std::vector<size_t>{20, 20, 5}));
  // Later traffic does not start or finish the offline sync again.
  alice_->client.send(*textMessage(JID("alice"), JID("bob"), "online"), nullptr, -1, true);
  ASSERT_TRUE(bob->events.waitFor([](const auto& s) { return s.texts.size() == kCount + 1; }));
  EXPECT_EQ(bob->events.snapshot().syncFinishes, 1);
}

// A listener that ends its client's connection from the first pong after the offline sync, as a
// session does when it gives up on a connection from inside a connection event.
class HangUpAfterSync : public ConnectionListener {
 public:
  explicit HangUpAfterSync(ChatClient& client) : client_(client) {}
  void onOfflineMessageSyncFinish() override { synced_ = true; }
  void onPong() override {
    if (!synced_ || hungUp_.exchange(true)) return;
    client_.disconnect(ConnectionErrorInfo(ConnIoError));
  }

 private:
  ChatClient& client_;
  std::atomic<bool> synced_{false};
  std::atomic<bool> hungUp_{false};
};

// The end of the offline sync and a disconnect from a listener take the client's queue and
// listener locks; they must take them in one order (a thread sanitizer build reports a lock
// order that could deadlock).
TEST_F(LoggedInTest, AListenerMayDisconnectFromItsCallbackAfterTheOfflineSync) {
  auto bob = login("bob", "secret-b");
  HangUpAfterSync hangUp(bob->client);
  bob->client.registerConnectionListener(&hangUp);
  bob->runner.stop();
  alice_->client.send(*textMessage(JID("alice"), JID("bob"), "while away"), nullptr, -1, true);
  ASSERT_TRUE(server_.waitUntil([&] { return server_.queuedCount("bob") == 1; }, kEventTimeout));

  bob->runner.start();
  ASSERT_TRUE(bob->events.waitFor([](const auto& s) { return s.syncFinishes == 1; }));
  bob->client.sendPing();
  EXPECT_TRUE(bob->events.waitForDisconnect(ConnIoError));
  bob->runner.stop();
  bob->client.removeConnectionListener(&hangUp);
}

TEST_F(LoggedInTest, DisconnectsWithTheKickOfAnotherDevice) {
  ASSERT_TRUE(server_.kick("alice", 2, "tablet", "signed in elsewhere"));
  ASSERT_TRUE(alice_->events.waitForDisconnect(ConnUserLoginAnotherDevice));
  const ConnectionErrorInfo info = alice_->events.snapshot().disconnects.back();
  EXPECT_EQ(info.info, "tablet");
  EXPECT_EQ(info.reason, "signed in elsewhere");
  EXPECT_FALSE(alice_->client.isProvisioned());
}

TEST_F(LoggedInTest, ReportsTheServerClosingTheConnection) {
  server_.dropConnections("alice");
  EXPECT_TRUE(alice_->events.waitForDisconnect(ConnStreamClosed));
}

TEST_F(LoggedInTest, PingIsAnsweredWithAPong) {
  const int before = alice_->events.snapshot().pongs;
  alice_->client.sendPing();
  EXPECT_TRUE(alice_->events.waitFor([before](const auto& s) { return s.pongs == before + 1; }));
}

// A logout clears the login record's credentials on its own thread while a connection that has
// just come up builds its login frame from the same record: neither may see the other half done.
TEST(ChatClientLoginRecordTest, LogoutClearingTheCredentialsDuringALoginFrameIsSafe) {
  ChatClient client;
  const JID alice("alice", "org#app", "d", "r");
  std::atomic<bool> stop{false};
  std::thread logout([&] {
    while (!stop) {
      client.setPassword(alice, std::string(200, 'p'));
      client.setJid(alice, std::string(300, 't'));
      client.cleanLoginInfo();
    }
  });
  for (int i = 0; i < 20000; ++i) client.handleConnect(nullptr);
  stop = true;
  logout.join();
  client.cleanLoginInfo();
  std::string token = "unread";
  client.updateProvision([&](Provision& record) { token = record.auth_token(); });
  EXPECT_TRUE(token.empty());
}

}  // namespace
}  // namespace tenvik::protocol::test
