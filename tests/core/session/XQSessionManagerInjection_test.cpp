// A logged-in session over plain TCP with payload encryption, with a relay between it and the
// loopback chat server that injects login answers of its own: none of them changes the key
// exchange or logs the user out; each costs one reconnect under a fresh session key.
#include <gtest/gtest.h>

#include <set>

#include "tests/core/session/SessionTestSupport.h"
#include "tests/support/ChatRelay.h"
#include "tests/support/TestCertificates.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// A login answer frame as anyone on the path can write it: never encrypted.
std::string injectedLoginAnswer(int status, const std::string& encryptKey, const std::string& reason = {}) {
  pb::Provision answer;
  answer.mutable_status()->set_error_code(static_cast<pb::Status::ErrorCode>(status));
  if (!reason.empty()) answer.mutable_status()->set_reason(reason);
  if (!encryptKey.empty()) answer.set_encrypt_key(encryptKey);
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

TEST_F(InjectionTest, RenewedTokenWithStatusOkIsStillTakenMidSession) {
  pb::Provision answer;
  answer.mutable_status()->set_error_code(pb::Status::OK);
  answer.set_auth_token(R"({"token":"renewed","expires_in":1700000000000})");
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
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return !e.tokens.empty(); }));
  EXPECT_EQ(recorder.events().tokens.at(0).first, "renewed");
  EXPECT_TRUE(recorder.events().disconnects.empty());
  EXPECT_EQ(recorder.events().connects, 1);
}

}  // namespace
}  // namespace tenvik::test
