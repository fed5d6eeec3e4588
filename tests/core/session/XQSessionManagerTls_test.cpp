// The chat login over TLS: a chain verified against the trust anchors and the dialled name still
// needs a certificate judge that vouches for it (with none installed the login fails closed); the
// installed judge has the last word. A renewed token of a login answer is taken.
#include <gtest/gtest.h>

#include "tests/core/session/SessionTestSupport.h"

namespace tenvik::test {
namespace {

class FixedJudge : public XQConnectionCallbackListener {
 public:
  explicit FixedJudge(bool answer) : mAnswer(answer) {}
  bool onVerifyServerCert(const std::vector<std::string>& certificates, const std::string&) override {
    ++calls;
    return mAnswer && !certificates.empty();
  }
  std::atomic<int> calls{0};

 private:
  bool mAnswer;
};

class TlsLoginTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ChatTestServer::Options options;
    options.tls = true;
    tlsChat = std::make_unique<ChatTestServer>(options);
    tlsChat->addUser("alice", "", "token-alice-1");
    ASSERT_TRUE(tlsChat->start());
    auto configs = privateOptions();
    configs->privateConfigs->chatPort = tlsChat->port();
    configs->privateConfigs->enableTLSConnection = true;
    startSession(configs);
    session->chatClient()->setTrustedCertificates(tlsChat->keys().certificatePem);
  }
  int login() { return session->login("alice", "token-alice-1", XQSessionManager::LOGIN_TOKEN, false)->mErrorCode; }

  // Logs in with the server pushing |authToken| as its renewed token, which must not be taken:
  // the login goes on as with no token, the login's token stays the one in use and no listener
  // hears it.
  void expectPushedTokenNotTaken(const std::string& authToken) {
    tlsChat->setLoginScript([authToken](const ChatTestServer::LoginRequest& request)
                                -> std::optional<ChatTestServer::LoginReply> {
      if (request.token.empty()) return std::nullopt;
      ChatTestServer::LoginReply reply;
      reply.authToken = authToken;
      return reply;
    });
    FixedJudge accept(true);
    session->addConnectionCallbackListener(&accept);
    EXPECT_EQ(login(), 0);
    ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects >= 1; }));
    EXPECT_TRUE(recorder.events().tokens.empty());
    EXPECT_EQ(manager->loginInfo().loginToken(), "token-alice-1");
    session->removeConnectionCallbackListener(&accept);
  }

  std::unique_ptr<ChatTestServer> tlsChat;
};

TEST_F(TlsLoginTest, VerifiedChainIsRefusedWithoutAnInstalledJudge) {
  EXPECT_NE(login(), 0);
  EXPECT_EQ(tlsChat->loginCount("alice"), 0);
}

TEST_F(TlsLoginTest, InstalledJudgeDecides) {
  FixedJudge refuse(false);
  session->addConnectionCallbackListener(&refuse);
  EXPECT_NE(login(), 0);
  EXPECT_GT(refuse.calls.load(), 0);
  EXPECT_EQ(tlsChat->loginCount("alice"), 0);
  session->removeConnectionCallbackListener(&refuse);

  FixedJudge accept(true);
  session->addConnectionCallbackListener(&accept);
  EXPECT_EQ(login(), 0);
  EXPECT_GT(accept.calls.load(), 0);
  session->removeConnectionCallbackListener(&accept);
}

// Under TLS the login answer is the server's: its renewed token is saved and announced. (Without
// TLS it is not used at all: see the injection tests.)
TEST_F(TlsLoginTest, PushedTokenIsSavedAndAnnounced) {
  tlsChat->setLoginScript([](const ChatTestServer::LoginRequest& request) -> std::optional<ChatTestServer::LoginReply> {
    if (request.token.empty()) return std::nullopt;
    ChatTestServer::LoginReply reply;
    reply.authToken = R"({"token": "pushed-token", "expires_in": 1700000000000})";
    return reply;
  });
  FixedJudge accept(true);
  session->addConnectionCallbackListener(&accept);
  EXPECT_EQ(login(), 0);
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.tokens.empty(); }));
  EXPECT_EQ(recorder.events().tokens.at(0), std::make_pair(std::string("pushed-token"), 1700000000000LL));
  EXPECT_EQ(manager->loginInfo().loginToken(), "pushed-token");
  session->removeConnectionCallbackListener(&accept);
}

// A token whose escapes decode to bytes that are no text (a lone surrogate) is not taken.
TEST_F(TlsLoginTest, PushedTokenThatIsNotTextIsNotTaken) {
  expectPushedTokenNotTaken(R"({"token": "t\udc00k", "expires_in": 1700000000000})");
}

// Nor is one holding a zero byte: read up to it, it would be a token the server never issued.
TEST_F(TlsLoginTest, PushedTokenHoldingAZeroByteIsNotTaken) {
  expectPushedTokenNotTaken(R"({"token": "tok\u0000tail", "expires_in": 1700000000000})");
}

// The listener rounds of a login still queued when it ends (a slow listener holds the callback
// thread) are that login's: the token the server gave it and its connection event never reach
// the listeners of the login after it.
TEST_F(TlsLoginTest, RoundsOfAnEndedLoginAreNotToldToTheNextLogin) {
  tlsChat->addUser("bob", "", "token-bob-1");
  tlsChat->setLoginScript([](const ChatTestServer::LoginRequest& request) -> std::optional<ChatTestServer::LoginReply> {
    if (request.user != "alice") return std::nullopt;
    ChatTestServer::LoginReply reply;
    reply.authToken = R"({"token": "token-of-alice", "expires_in": 1700000000000})";
    return reply;
  });
  FixedJudge accept(true);
  session->addConnectionCallbackListener(&accept);
  {
    HeldWorker held(session->callbackThread());
    ASSERT_EQ(login(), 0);
    ASSERT_TRUE(held.waitQueued(2));  // alice's token and her connection
    session->logout();
    ASSERT_EQ(session->login("bob", "token-bob-1", XQSessionManager::LOGIN_TOKEN, false)->mErrorCode, 0);
  }
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects >= 1; }));
  const auto events = recorder.events();
  EXPECT_TRUE(events.tokens.empty()) << "bob's listeners heard " << events.tokens.at(0).first;
  EXPECT_EQ(events.connects, 1);
  session->removeConnectionCallbackListener(&accept);
}

// A redirect the server sends over TLS names no transport security: the session goes on at the
// other server over TLS and logs in there. (Plain, no payload key of a TLS deployment would let
// the credentials go out, and the login would end with 306.)
TEST_F(TlsLoginTest, ARedirectedTlsSessionLogsInAtTheOtherServer) {
  ChatTestServer::Options options;
  options.tls = true;
  ChatTestServer other(options);
  other.addUser("alice", "", "token-alice-1");
  ASSERT_TRUE(other.start());
  FixedJudge accept(true);
  session->addConnectionCallbackListener(&accept);
  ASSERT_EQ(login(), 0);
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects >= 1; }));
  ASSERT_TRUE(tlsChat->redirect("alice", "127.0.0.1", other.port()));
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.connects >= 2; }));
  EXPECT_EQ(other.loginCount("alice"), 1);
  EXPECT_EQ(recorder.events().disconnects, std::vector<int>{});
  EXPECT_EQ(session->loginState(), 2);
  session->removeConnectionCallbackListener(&accept);
}

}  // namespace
}  // namespace tenvik::test
