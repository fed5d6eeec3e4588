// A session over plain TCP with payload encryption, with a relay between it and the loopback
// chat server that injects login answers of its own. Before the login none of them changes the
// key: the login fails with a clear error or goes on under the key the REST service gives over
// HTTPS. After the login none changes the key exchange or logs the user out (each costs one
// reconnect under a fresh session key), and no renewed token they name is ever used.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>

#include "foundation/QuaroChatHTTPRequestManager.h"
#include "tests/core/session/SessionTestSupport.h"
#include "tests/support/ChatRelay.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// The login answer |answer| in a frame as anyone on the path can write it: never encrypted.
std::string plainProvisionFrame(const pb::Provision& answer) {
  pb::Plexo envelope;
  envelope.set_version(pb::Plexo::PLEXO_V1);
  envelope.set_command(pb::Plexo::PROVISION);
  envelope.set_payload(answer.SerializeAsString());
  const std::string body = envelope.SerializeAsString();
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame + body;
}

// A login answer frame with |status|, |encryptKey| and |reason|, never encrypted.
std::string injectedLoginAnswer(int status, const std::string& encryptKey, const std::string& reason = {}) {
  pb::Provision answer;
  answer.mutable_status()->set_error_code(static_cast<pb::Status::ErrorCode>(status));
  if (!reason.empty()) answer.mutable_status()->set_reason(reason);
  if (!encryptKey.empty()) answer.set_encrypt_key(encryptKey);
  return plainProvisionFrame(answer);
}

// The login frames in one client stream.
std::vector<pb::Plexo> loginFramesOf(const std::string& stream) {
  std::vector<pb::Plexo> frames;
  size_t offset = 0;
  while (stream.size() - offset >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + offset);
    const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
    if (stream.size() - offset - 4 < length) break;
    pb::Plexo envelope;
    if (envelope.ParseFromArray(stream.data() + offset + 4, static_cast<int>(length)) &&
        envelope.command() == pb::Plexo::PROVISION) {
      frames.push_back(envelope);
    }
    offset += 4 + length;
  }
  return frames;
}

class InjectionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    relay = std::make_unique<ChatRelay>("127.0.0.1", chat.port());
    ASSERT_TRUE(relay->start());
    auto options = privateOptions();
    options->privateConfigs->chatPort = relay->port();
    startSession(options);
    const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
    ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
    ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  }

  // Everything the client sent through the relay, for secrets in the clear.
  std::string allClientBytes() const {
    std::string all;
    for (const auto& stream : relay->clientStreams()) all += stream;
    return all;
  }

  std::unique_ptr<ChatRelay> relay;
};

TEST_F(InjectionTest, InjectedEncryptEnableMidSessionLeaksNoKeyAndTheSessionCarriesOn) {
  xq::test::CertificateSpec spec;
  spec.common_name = "injector";
  spec.rsa_key = true;
  const xq::test::TestCertificate injector = xq::test::SelfSigned(spec);
  for (int status : {pb::Status::ENCRYPT_ENABLE, pb::Status::DECRYPT_FAILURE}) {
    const int connects = recorder.events().connects;
    ASSERT_TRUE(relay->waitUntil([&] { return relay->openCount() == 1; }, 5s));
    ASSERT_EQ(relay->injectToClients(
                  injectedLoginAnswer(status, ChatTestServer::publicKeyOf(injector.key_pem))), 1);
    // One disconnect, then a login anew: the session never stops.
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) { return e.connects == connects + 1; }));
    EXPECT_EQ(session->loginState(), 2);
  }
  EXPECT_EQ(recorder.events().disconnects.size(), 2u);
  EXPECT_EQ(chat.loginCount("alice"), 3);

  // No login frame carries a session key the injector could unwrap; each one the server's key
  // opens, and no session key is used twice.
  std::set<std::string> sessionKeys;
  int logins = 0;
  for (const auto& stream : relay->clientStreams()) {
    for (const auto& frame : loginFramesOf(stream)) {
      ++logins;
      ASSERT_FALSE(frame.encrypt_key().empty());
      EXPECT_FALSE(ChatTestServer::unwrapSessionKey(injector.key_pem, frame.encrypt_key()));
      const auto key = ChatTestServer::unwrapSessionKey(chat.keys().privateKeyPem, frame.encrypt_key());
      ASSERT_TRUE(key);
      EXPECT_TRUE(sessionKeys.insert(*key).second);
    }
  }
  EXPECT_EQ(logins, 3);
  const std::string sent = allClientBytes();
  EXPECT_EQ(sent.find("rest-alice"), std::string::npos);  // the REST token of the login
  EXPECT_EQ(sent.find("secret-a"), std::string::npos);
  // The session still works: a ping is answered.
  EXPECT_TRUE(session->sendPing(true, 3000));
}

TEST_F(InjectionTest, InjectedFailureMidSessionCostsOneReconnectNotALogout) {
  for (const char* reason : {"", "Sorry, token or password does not match login info", "Sorry, user not found"}) {
    const int connects = recorder.events().connects;
    ASSERT_TRUE(relay->waitUntil([&] { return relay->openCount() == 1; }, 5s));
    ASSERT_EQ(relay->injectToClients(injectedLoginAnswer(pb::Status::FAIL, {}, reason)), 1);
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) { return e.connects == connects + 1; })) << reason;
    EXPECT_EQ(session->loginState(), 2);
  }
  for (int status : {pb::Status::UNAUTHORIZED, pb::Status::RESOURCE_CHANGED, pb::Status::IM_FORBIDDEN}) {
    const int connects = recorder.events().connects;
    ASSERT_TRUE(relay->waitUntil([&] { return relay->openCount() == 1; }, 5s));
    ASSERT_EQ(relay->injectToClients(injectedLoginAnswer(status, {})), 1);
    ASSERT_TRUE(recorder.waitFor([&](const auto& e) { return e.connects == connects + 1; })) << status;
    EXPECT_EQ(session->loginState(), 2);
  }
  // Every disconnect was an ordinary one that reconnects, none a logout code.
  for (int code : recorder.events().disconnects) EXPECT_EQ(code, recorder.events().disconnects.front());
  EXPECT_EQ(recorder.events().disconnects.size(), 6u);
  EXPECT_EQ(chat.loginCount("alice"), 7);
}

// ---- Login answers injected before the first answer of the server ----

// A hostile answer to the first login frame, written by the relay before the server's own.
struct PreLoginCase {
  const char* name;
  int status;
  bool injectorKey;  // the answer names the injector's key (else the server's own)
  bool httpsRest;    // the REST service, and so the encryption information, is on HTTPS
  const char* failure;  // the login's error text, or null when the login succeeds
};

class PreLoginInjectionTest : public SessionTest, public ::testing::WithParamInterface<PreLoginCase> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    relay = std::make_unique<ChatRelay>("127.0.0.1", chat.port());
    ASSERT_TRUE(relay->start());
  }

  std::unique_ptr<ChatRelay> relay;
};

// The injected pre-login answer decrypts nothing the client sends: no login frame carries a
// session key the injector's key unwraps, and nothing secret goes out in the clear. The login
// either fails with a clear error, changing no stored key, or succeeds under the key the
// REST service gives over HTTPS (or under the key it already held, when the answer only repeats
// it).
TEST_P(PreLoginInjectionTest, InjectedKeyChangeIsNeverTaken) {
  const PreLoginCase& c = GetParam();
  xq::test::CertificateSpec spec;
  spec.common_name = "injector";
  spec.rsa_key = true;
  const xq::test::TestCertificate injector = xq::test::SelfSigned(spec);
  std::string answerKey;
  if (c.status != pb::Status::ENCRYPT_DISABLE) {
    answerKey = c.injectorKey ? ChatTestServer::publicKeyOf(injector.key_pem) : chat.keys().publicKeyPem;
  }
  std::atomic<bool> injected{false};
  relay->setFrameHook([&](int, ChatRelay::Direction direction, std::string& frame) {
    pb::Plexo envelope;
    if (direction == ChatRelay::Direction::kToServer && envelope.ParseFromString(frame.substr(4)) &&
        envelope.command() == pb::Plexo::PROVISION && !injected.exchange(true)) {
      // Where the login must fail, its first frame never reaches the server, so the injected
      // answer is the only one the client gets (the server's, racing ahead, would let it in).
      relay->injectToClients(injectedLoginAnswer(c.status, answerKey));
      if (c.failure) return ChatRelay::Action::kDrop;
    }
    return ChatRelay::Action::kForward;
  });
  auto options = privateOptions();
  options->privateConfigs->chatPort = relay->port();
  if (c.httpsRest) options->privateConfigs->restServer = secureRestUrl();
  startSession(options);

  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
  EXPECT_TRUE(injected);
  if (c.failure) {
    EXPECT_EQ(error->mErrorCode, XQError::SERVER_DECRYPTION_FAILED);
    EXPECT_NE(error->mDescription.find(c.failure), std::string::npos) << error->mDescription;
    EXPECT_EQ(session->loginState(), 0);
  } else {
    ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
    EXPECT_EQ(session->loginState(), 2);
    EXPECT_TRUE(session->sendPing(true, 3000));
  }

  int logins = 0;
  for (const auto& stream : relay->clientStreams()) {
    for (const auto& frame : loginFramesOf(stream)) {
      ++logins;
      ASSERT_FALSE(frame.encrypt_key().empty());
      EXPECT_FALSE(ChatTestServer::unwrapSessionKey(injector.key_pem, frame.encrypt_key()));
      EXPECT_TRUE(ChatTestServer::unwrapSessionKey(chat.keys().privateKeyPem, frame.encrypt_key()));
    }
  }
  EXPECT_GE(logins, 1);
  std::string sent;
  for (const auto& stream : relay->clientStreams()) sent += stream;
  EXPECT_EQ(sent.find("secret-a"), std::string::npos);
  EXPECT_EQ(sent.find("rest-alice"), std::string::npos);
  // Only the server's key is held or kept for the next login.
  EXPECT_EQ(session->chatClient()->getEncryptPublicKey(), chat.keys().publicKeyPem);
  std::string storedKey;
  int storedType = 0;
  manager->encryptionInfo(storedKey, storedType);
  EXPECT_EQ(storedKey, chat.keys().publicKeyPem);
}

INSTANTIATE_TEST_SUITE_P(
    HostileAnswers, PreLoginInjectionTest,
    ::testing::Values(
        PreLoginCase{"EncryptEnableWithHttpRest", pb::Status::ENCRYPT_ENABLE, true, false,
                     "no authenticated channel"},
        PreLoginCase{"DecryptFailureWithHttpRest", pb::Status::DECRYPT_FAILURE, true, false,
                     "no authenticated channel"},
        PreLoginCase{"EncryptDisable", pb::Status::ENCRYPT_DISABLE, false, false, "turn payload encryption off"},
        PreLoginCase{"EncryptEnableWithHttpsRest", pb::Status::ENCRYPT_ENABLE, true, true, nullptr},
        PreLoginCase{"DecryptFailureWithHttpsRest", pb::Status::DECRYPT_FAILURE, true, true, nullptr},
        PreLoginCase{"ServerKeyRepeated", pb::Status::ENCRYPT_ENABLE, false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Renewed tokens in login answers without TLS ----

struct RenewalCase {
  const char* name;
  XQSessionManager::LoginType type;
  const char* tokenJson;
  bool inLoginAnswer;  // carried by the answer to the login (else injected mid-session)
};

class TokenRenewalInjectionTest : public SessionTest, public ::testing::WithParamInterface<RenewalCase> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    relay = std::make_unique<ChatRelay>("127.0.0.1", chat.port());
    ASSERT_TRUE(relay->start());
  }
  std::unique_ptr<ChatRelay> relay;
};

// A login answer without TLS may come from anyone on the path: the token it names never reaches
// a REST request, the store or the listeners. A password login instead gets a fresh token from
// the REST service and announces that one; a token login keeps its own. The session carries on.
TEST_P(TokenRenewalInjectionTest, RenewedTokenOfAnUnauthenticatedAnswerIsNeverUsed) {
  const RenewalCase& c = GetParam();
  const bool password = c.type == XQSessionManager::LOGIN_PASSWORD;
  overrideRest([](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/token/expires") == std::string::npos) return std::nullopt;
    return reply(200, R"({"expire_timestamp": 1800000000000})");
  });
  if (c.inLoginAnswer) {
    const std::string json = c.tokenJson;
    chat.setLoginScript([json](const ChatTestServer::LoginRequest&) {
      ChatTestServer::LoginReply reply;
      reply.authToken = json;
      return std::optional(reply);
    });
  }
  auto options = privateOptions();
  options->privateConfigs->chatPort = relay->port();
  startSession(options);
  if (!password) manager->setEncryptionInfo(chat.keys().publicKeyPem, 1);
  const auto error = session->login("alice", password ? "secret-a" : "token-alice-1", c.type, false);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  if (!c.inLoginAnswer) {
    pb::Provision answer;
    answer.mutable_status()->set_error_code(pb::Status::OK);
    answer.set_auth_token(c.tokenJson);
    answer.set_resource("other-resource");
    pb::Plexo envelope;
    envelope.set_version(pb::Plexo::PLEXO_V1);
    envelope.set_command(pb::Plexo::PROVISION);
    envelope.set_payload(answer.SerializeAsString());
    const std::string body = envelope.SerializeAsString();
    const auto n = static_cast<uint32_t>(body.size());
    ASSERT_EQ(relay->injectToClients(std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                                static_cast<char>(n >> 8), static_cast<char>(n)} +
                                    body),
              1);
  }
  // The pong comes after the renewal was read (frames are handled in order); the token fetch it
  // caused runs on a thread of its own and is awaited below.
  ASSERT_TRUE(session->sendPing(true, 3000));
  if (password) {
    ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.tokens.empty(); }));
    EXPECT_EQ(recorder.events().tokens.back().first, manager->loginInfo().loginToken());
    EXPECT_EQ(recorder.events().tokens.back().first.rfind("rest-alice-", 0), 0u);
    EXPECT_EQ(recorder.events().tokens.back().second, 1800000000000LL);
  } else {
    EXPECT_EQ(manager->loginInfo().loginToken(), "token-alice-1");
  }
  // A REST request of the managers carries the session's token.
  std::string key;
  int type = 0;
  EXPECT_EQ(manager->fetchEncryptionInfo(key, type, nullptr), 0);
  bool authorised = false;
  for (const auto& request : rest.requests()) {
    std::string all = request.uri + request.body;
    for (const auto& [name, value] : request.headers) all += name + ":" + value + "\n";
    EXPECT_EQ(all.find("injected"), std::string::npos) << request.uri;
    authorised |= request.header("Authorization").has_value();
  }
  EXPECT_TRUE(authorised);
  for (const auto& [token, expiry] : recorder.events().tokens) EXPECT_EQ(token.find("injected"), std::string::npos);
  EXPECT_EQ(manager->restToken(false).find("injected"), std::string::npos);
  EXPECT_TRUE(recorder.events().disconnects.empty());
  EXPECT_EQ(session->loginState(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    HostileRenewals, TokenRenewalInjectionTest,
    ::testing::Values(
        RenewalCase{"PasswordLoginMidSession", XQSessionManager::LOGIN_PASSWORD,
                    R"({"token":"injected-token","expires_in":1700000000000})", false},
        RenewalCase{"PasswordLoginMidSessionWithoutExpiry", XQSessionManager::LOGIN_PASSWORD,
                    R"({"token":"injected-token"})", false},
        RenewalCase{"TokenLoginMidSession", XQSessionManager::LOGIN_TOKEN,
                    R"({"token":"injected-token","expires_in":1700000000000})", false},
        RenewalCase{"TokenLoginWithoutExpiry", XQSessionManager::LOGIN_TOKEN, R"({"token":"injected-token"})", false},
        RenewalCase{"PasswordLoginAnswer", XQSessionManager::LOGIN_PASSWORD,
                    R"({"token":"injected-token","expires_in":1700000000000})", true},
        RenewalCase{"TokenLoginAnswer", XQSessionManager::LOGIN_TOKEN, R"({"token":"injected-token"})", true}),
    [](const auto& info) { return std::string(info.param.name); });

class RenewalFloodTest : public SessionTest {};

// Twenty login answers naming renewed tokens, injected at once on a plain connection while the
// REST service takes half a second per token: one token fetch serves them all, and it runs off
// the receiving thread, so a ping behind them is answered without waiting for it.
TEST_F(RenewalFloodTest, InjectedRenewalsCauseOneTokenFetchAndDoNotHoldUpThePong) {
  startPrivateSession();
  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  std::atomic<int> fetches{0};
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/token/expires") != std::string::npos) {
      return reply(200, R"({"expire_timestamp": 1800000000000})");
    }
    if (request.uri != "/org/app/token") return std::nullopt;
    const std::string token = "rest-alice-renewed-" + std::to_string(++fetches);
    chat.addUser("alice", "", token);
    TestHttpReply slow = reply(200, R"({"access_token": ")" + token + R"("})");
    slow.delay = std::chrono::milliseconds(500);
    return slow;
  });

  std::string frames;
  for (int i = 0; i < 20; ++i) {
    pb::Provision answer;
    answer.mutable_status()->set_error_code(pb::Status::OK);
    answer.set_auth_token(R"({"token": "injected-)" + std::to_string(i) + R"(", "expires_in": 1700000000000})");
    frames += plainProvisionFrame(answer);
  }
  ASSERT_TRUE(chat.sendRaw("alice", frames));
  // Twenty fetches one after another on the receiving thread would hold the pong for ten seconds.
  EXPECT_TRUE(session->sendPing(true, 3000));
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.tokens.empty(); }));
  EXPECT_EQ(recorder.events().tokens.back().first, "rest-alice-renewed-1");
  EXPECT_EQ(manager->loginInfo().loginToken(), "rest-alice-renewed-1");
  // The frames all came before the pong: a second fetch would have been asked for by now.
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_TRUE(recorder.events().disconnects.empty());
  EXPECT_EQ(session->loginState(), 2);
}

}  // namespace
}  // namespace tenvik::test
