// The chat transports the access-point client manager makes for the protocol client: a login
// through its TLS chat transport to the loopback chat server, the server certificate and name
// that the transport verifies before it counts as connected, and a client that goes away after
// the runtime was cleared.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/ChatClient.h"
#include "protocol/ChatTransport.h"
#include "src/runtime/XQAPClientManager.h"
#include "tests/core/support/APClientManagerTestSupport.h"
#include "tests/protocol/ChatClientHarness.h"
#include "tests/support/ChatTestServer.h"
#include "tests/support/LoopbackKvtServer.h"
#include "tests/support/LoopbackSockets.h"
#include "transport/utils/crypto/root_certificates.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;
using protocol::ConnectionErrorInfo;
using protocol::JID;
using protocol::test::EventRecorder;

class ChatTransportTest : public ::testing::Test {
 protected:
  // The deployment is set before init, so the runtime never starts with its built-in one.
  ChatTransportTest() {
    runtime->setDeployment(emptyDeployment());
    runtime->init("org#app", XQChatConfigs::AREA_NA, "");
  }
  // The root certificate is set through a free function, so it belongs to the process and not to
  // the runtime. It is written again only after the runtime has been cleared.
  ~ChatTransportTest() override {
    runtime->clear();
    quaro::utils::crypto::internal::SetOnPremisesRootCA("");
  }

  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value; a
  // failed start is recorded and the server is still returned.
  std::unique_ptr<ChatTestServer> startServer(bool tls) {
    ChatTestServer::Options options;
    options.tls = tls;
    auto server = std::make_unique<ChatTestServer>(options);
    server->addUser("alice", "secret-a");
    EXPECT_TRUE(server->start());
    return server;
  }

  std::shared_ptr<XQAPClientManager> runtime = std::make_shared<XQAPClientManager>("/tmp", "install-1");
};

TEST_F(ChatTransportTest, TheProtocolClientLogsInThroughTheRuntimesTlsChatTransport) {
  std::unique_ptr<ChatTestServer> server = startServer(true);
  // The server's own certificate is installed as the root before connecting, since the TLS
  // transport has to verify it during the handshake.
  ASSERT_TRUE(quaro::utils::crypto::internal::SetOnPremisesRootCA(server->keys().certificatePem));
  EventRecorder events;
  // Declared after the server and the recorder, so it is destroyed before them; the client holds
  // the recorder by plain pointer.
  auto client = std::make_unique<protocol::ChatClient>();
  client->registerConnectionListener(&events);
  client->setPassword(JID("alice"), "secret-a");
  client->setApClientManager(runtime);
  // A kvt server puts the client on the chat-transport road; there is no kvt transport yet, so
  // the TLS transport wins the race.
  client->setKVTServer("127.0.0.1", xq::test::ClosedLoopbackPort(), true, "");
  client->setServer("127.0.0.1", server->port(), true);

  ASSERT_TRUE(client->connect(false, 10));
  // Waiting for a pong as well as the connect shows that the connection still carries traffic
  // after the login.
  ASSERT_TRUE(events.waitFor([](const auto& s) { return s.connects == 1 && s.pongs >= 1; }));
  EXPECT_TRUE(client->isProvisioned());
  EXPECT_EQ(server->loginCount("alice"), 1);
  EXPECT_EQ(client->getDomain(), "tcp:127.0.0.1");
  client->disconnect(ConnectionErrorInfo(protocol::ConnLocalDisconnect));
  EXPECT_FALSE(client->isProvisioned());
  // A disconnect asked for locally takes away the provisioned state but isn't reported to the
  // listener as a lost connection.
  EXPECT_TRUE(events.snapshot().disconnects.empty());
}

TEST_F(ChatTransportTest, AClientGoesAwayWithoutWaitingOnceTheRuntimeWasCleared) {
  std::unique_ptr<ChatTestServer> server = startServer(true);
  ASSERT_TRUE(quaro::utils::crypto::internal::SetOnPremisesRootCA(server->keys().certificatePem));
  EventRecorder events;
  auto client = std::make_unique<protocol::ChatClient>();
  client->registerConnectionListener(&events);
  client->setPassword(JID("alice"), "secret-a");
  client->setApClientManager(runtime);
  client->setKVTServer("127.0.0.1", xq::test::ClosedLoopbackPort(), true, "");
  client->setServer("127.0.0.1", server->port(), true);
  ASSERT_TRUE(client->connect(false, 10));
  ASSERT_TRUE(events.waitFor([](const auto& s) { return s.connects == 1; }));

  // The runtime is cleared while the client is still connected through one of its transports, so
  // the client's destruction can't count on the runtime's loop to do its part.
  runtime->clear();
  // Destroying the client on another thread lets the test put a limit on it. The future returned
  // by std::async waits for its task when destroyed, so the recorder and server, declared earlier,
  // stay alive until the reset has finished.
  auto gone = std::async(std::launch::async, [&] { client.reset(); });
  EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
}

// Reports the outcome of one chat transport's connection.
class ConnectOutcome : public protocol::ChatTransportCallback {
 public:
  // Received bytes play no part in the outcome; the full length is returned without looking at the
  // data.
  size_t onData(protocol::ChatTransport*, const char*, size_t length) override { return length; }
  void onConnected(protocol::ChatTransport*, bool ok) override { settle(ok); }
  void onError(protocol::ChatTransport*, int) override { settle(false); }

  // Returns an empty optional when nothing was reported within ten seconds. That equals neither
  // true nor false, so a case that expects a refusal fails unless the refusal is really reported.
  std::optional<bool> wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, 10s, [&] { return outcome_.has_value(); });
    return outcome_;
  }

 private:
  // Called from the transport's callbacks while the test thread waits, hence the mutex. Only the
  // first report is kept: an error that follows a successful connect doesn't turn the result into
  // a failure.
  void settle(bool ok) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!outcome_) outcome_ = ok;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> outcome_;
};

// The certificate name is what the transport demands of the server, not what it dials; the test
// dials the loopback address in every case.
struct VerifyCase {
  const char* name;
  bool tls;
  bool trustServer;
  const char* certificateName;
  bool connects;
};

class ChatTransportVerificationTest : public ChatTransportTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(ChatTransportVerificationTest, ConnectsOnlyToAServerThatProvesTheName) {
  const VerifyCase& c = GetParam();
  std::unique_ptr<ChatTestServer> server = startServer(c.tls);
  if (c.trustServer) {
    ASSERT_TRUE(quaro::utils::crypto::internal::SetOnPremisesRootCA(server->keys().certificatePem));
  }
  // Must outlive the transport, which keeps a plain pointer to it; the transport is deleted at the
  // end of the test body, before this goes out of scope.
  ConnectOutcome outcome;
  // Creating, observing and connecting happen in one task on the runtime's loop. The observer is
  // set before connect, so no early result can be missed.
  protocol::ChatTransport* transport = XQAPClientManagerPeer::onLoop(*runtime, [&] {
    protocol::ChatTransport* made = runtime->createTcpTransport(c.tls, c.certificateName);
    if (made != nullptr) {
      made->setObserver(&outcome);
      made->connect("127.0.0.1", server->port(), 10, "");
    }
    return made;
  });
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(outcome.wait(), std::optional<bool>(c.connects));
  // The transport belongs to the loop it was made on, so it is deleted there as well.
  XQAPClientManagerPeer::onLoop(*runtime, [&] { delete transport; });
}

// Trust and name are both needed: the second row passes with another name that the certificate
// covers, the third fails on trust alone and the fourth on the name alone. The plain TCP row
// connects without any trusted root, as it has no certificate to check.
INSTANTIATE_TEST_SUITE_P(
    Servers, ChatTransportVerificationTest,
    ::testing::Values(VerifyCase{"TrustedAndNamed", true, true, "127.0.0.1", true},
                      VerifyCase{"TrustedByHostName", true, true, "localhost", true},
                      VerifyCase{"Untrusted", true, false, "127.0.0.1", false},
                      VerifyCase{"AnotherName", true, true, "wrong.example", false},
                      VerifyCase{"PlainTcp", false, false, "127.0.0.1", true}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

// Checks creation and deletion without a connect, so a transport that was never used must also be
// deletable on the loop.
TEST_F(ChatTransportTest, KvtChatTransportWrapsTheTransportLibrarysKvtTransport) {
  protocol::ChatTransport* chat =
      XQAPClientManagerPeer::onLoop(*runtime, [&] { return runtime->createKVTTransport(true, "localhost"); });
  ASSERT_NE(chat, nullptr);
  XQAPClientManagerPeer::onLoop(*runtime, [&] {
    delete chat;
    return 0;
  });
}

// What the loopback kvt server proves itself with.
enum class KvtProof { kNamed, kAnotherName, kNothing };

struct KvtCase {
  const char* name;
  bool cryptoFlag;  // the server's crypto flag handed to the runtime
  KvtProof proof;
  bool connects;
};

class KvtChatTransportVerificationTest : public ChatTransportTest, public ::testing::WithParamInterface<KvtCase> {
 protected:
  // Runs before the base destructor, so the server goes away on its own loop while the runtime
  // still exists; the runtime is cleared afterwards.
  ~KvtChatTransportVerificationTest() override {
    serverLoop->Run([this] { server.reset(); });
  }

  // The order of these members matters: the trusted root is built from the authority, and
  // destruction runs in reverse, so the authority is still there when the root is withdrawn.
  xq::test::TestCa ca{"Kvt Chat Test Root"};
  xq::test::ScopedTrustedRoot trusted{ca};
  std::shared_ptr<xq::test::LibeventTransportDelegate> serverLoop = std::make_shared<xq::test::LibeventTransportDelegate>();
  std::unique_ptr<xq::test::LoopbackKvtServer> server;
};

// The kvt chat server is reached encrypted whatever its crypto flag says, and must prove the
// certificate name: a server that proves another name, or none (a plain session), is refused.
TEST_P(KvtChatTransportVerificationTest, ConnectsEncryptedOnlyToAServerThatProvesTheName) {
  const KvtCase& c = GetParam();
  xq::test::LoopbackKvtServer::Options options;
  // With kNothing the chain and key stay empty, and the server offers a plain session.
  if (c.proof != KvtProof::kNothing) {
    xq::test::CertificateSpec spec;
    // The common name and the only DNS name are the same, so a wrong name can't be accepted
    // through the other field.
    spec.common_name = c.proof == KvtProof::kNamed ? "chat.example" : "wrong.example";
    spec.dns_names = {spec.common_name};
    const xq::test::TestCertificate leaf = ca.Issue(spec);
    options.chain = {leaf.cert_pem, ca.certificate().cert_pem};
    options.key_pem = leaf.key_pem;
  }
  // The server is created on its own loop and its port is read there too, since the loop may
  // already be working on it.
  serverLoop->Run([&] { server = std::make_unique<xq::test::LoopbackKvtServer>(serverLoop, options); });
  const uint16_t port = serverLoop->Call([&] { return server->port(); });
  ASSERT_NE(port, 0);
  ConnectOutcome outcome;
  protocol::ChatTransport* transport = XQAPClientManagerPeer::onLoop(*runtime, [&] {
    // The demanded name is fixed while the crypto flag and the server's proof vary, so the outcome
    // depends on those two alone.
    protocol::ChatTransport* made = runtime->createKVTTransport(c.cryptoFlag, "chat.example");
    if (made != nullptr) {
      made->setObserver(&outcome);
      made->connect("127.0.0.1", port, 10, "");
    }
    return made;
  });
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(outcome.wait(), std::optional<bool>(c.connects));
  XQAPClientManagerPeer::onLoop(*runtime, [&] {
    delete transport;
    return 0;
  });
}

// Both flag values are paired with the right and the wrong name and give the same result each
// time. The plain session is tried with the flag off, the setting under which it might otherwise
// have been let through.
INSTANTIATE_TEST_SUITE_P(
    Servers, KvtChatTransportVerificationTest,
    ::testing::Values(KvtCase{"NamedWithCryptoOn", true, KvtProof::kNamed, true},
                      KvtCase{"NamedWithCryptoOff", false, KvtProof::kNamed, true},
                      KvtCase{"AnotherNameWithCryptoOn", true, KvtProof::kAnotherName, false},
                      KvtCase{"AnotherNameWithCryptoOff", false, KvtProof::kAnotherName, false},
                      KvtCase{"NoProofWithCryptoOff", false, KvtProof::kNothing, false}),
    [](const ::testing::TestParamInfo<KvtCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tenvik::test
