// The protocol client on the chat-transport road: with a kvt server set (the test runtime makes
// no kvt transport), the TCP/TLS chat transport of the race carries the login to the loopback
// chat server; refusals, losses and redirects reach the listeners with their codes, and the
// client can go away while its transports still have work on the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/ChatClient.h"
#include "tests/protocol/ChatClientHarness.h"
#include "tests/protocol/GcmCryptoHandler.h"
#include "tests/protocol/TestApClientManager.h"
#include "tests/support/ChatTestServer.h"
#include "tests/support/LoopbackSockets.h"

namespace tenvik::protocol::test {
namespace {

using tenvik::test::ChatTestServer;

class ChatClientChatTransportTest : public testing::Test {
 protected:
  ChatClientChatTransportTest() {
    ChatTestServer::Options options;
    options.tls = true;
    server_ = std::make_unique<ChatTestServer>(options);
    server_->addUser("alice", "secret-a");
    manager_ = std::make_shared<tenvik::test::TestApClientManager>(server_->keys().certificatePem);
    // The client's transports are deleted on the runtime's loop, so the client goes first.
    client_ = std::make_unique<ChatClient>();
    client_->registerConnectionListener(&events_);
    client_->setPassword(JID("alice"), "secret-a");
    client_->setApClientManager(manager_);
    client_->setKVTServer("127.0.0.1", xq::test::ClosedLoopbackPort(), true, "");
  }
  ~ChatClientChatTransportTest() override { client_.reset(); }

  std::unique_ptr<ChatTestServer> server_;
  std::shared_ptr<tenvik::test::TestApClientManager> manager_;
  EventRecorder events_;
  std::unique_ptr<ChatClient> client_;
};

TEST_F(ChatClientChatTransportTest, LogsInThroughTheTlsChatTransport) {
  ASSERT_TRUE(server_->start());
  std::mutex lock;
  std::string sessionId;
  server_->setLoginScript([&](const ChatTestServer::LoginRequest& request) {
    std::lock_guard guard(lock);
    sessionId = request.record.session_id();
    return std::optional<ChatTestServer::LoginReply>();
  });
  client_->setServer("127.0.0.1", server_->port(), true);

  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) { return s.connects == 1 && s.pongs >= 1; }));
  EXPECT_TRUE(client_->isProvisioned());
  EXPECT_EQ(server_->loginCount("alice"), 1);
  EXPECT_EQ(manager_->kvtRequests, 1);
  EXPECT_EQ(client_->getDomain(), "tcp:127.0.0.1");
  EXPECT_EQ(client_->getPort(), server_->port());
  // The login carries the transport's session id, taken on the loop once the transport won.
  std::unique_lock guard(lock);
  EXPECT_NE(sessionId.find(":127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
      << sessionId;
  guard.unlock();
  EXPECT_EQ(client_->recv(1000), ConnNoError);

  client_->disconnect(ConnectionErrorInfo(ConnLocalDisconnect));
  EXPECT_EQ(client_->recv(1000), ConnNotConnected);
  EXPECT_FALSE(client_->isProvisioned());
  EXPECT_TRUE(events_.snapshot().disconnects.empty());
  EXPECT_EQ(client_->getDomain(), "kvt&tcp failed:127.0.0.1/127.0.0.1");
}

TEST_F(ChatClientChatTransportTest, ARedirectDropsTheTransportsSoTheNextConnectRacesAnew) {
  ASSERT_TRUE(server_->start());
  std::atomic<int> logins{0};
  server_->setLoginScript([&](const ChatTestServer::LoginRequest&) -> std::optional<ChatTestServer::LoginReply> {
    if (logins++ > 0) return std::nullopt;
    ChatTestServer::LoginReply reply;
    reply.errorCode = pb::Status::REDIRECT;
    reply.redirects = {{"127.0.0.1", server_->port()}};
    return reply;
  });
  client_->setServer("127.0.0.1", server_->port(), true);

  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) { return !s.redirects.empty(); }));
  EXPECT_FALSE(client_->isConnected());
  EXPECT_EQ(client_->recv(1000), ConnNotConnected);

  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) { return s.connects == 1; }));
  EXPECT_EQ(manager_->tcpRequests, 2);
  EXPECT_TRUE(events_.snapshot().disconnects.empty());  // a redirect is no disconnect
}

TEST_F(ChatClientChatTransportTest, ALostConnectionReachesTheListeners) {
  ASSERT_TRUE(server_->start());
  client_->setServer("127.0.0.1", server_->port(), true);
  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) { return s.connects == 1; }));

  server_->dropConnections("alice");
  ASSERT_TRUE(events_.waitForDisconnect(ConnStreamClosed));
  EXPECT_EQ(events_.snapshot().disconnects.size(), 1u);
  EXPECT_FALSE(client_->isConnected());
  EXPECT_FALSE(client_->isProvisioned());
  EXPECT_EQ(client_->recv(1000), ConnNotConnected);
  // The next connect races anew and logs in again.
  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) { return s.connects == 2; }));
  EXPECT_EQ(manager_->tcpRequests, 2);
}

// Records, for every message that reaches the chat handlers, whether the client was logged in.
class LoginStateAtArrival : public ChatHandler {
 public:
  explicit LoginStateAtArrival(const ChatClient& client) : client_(client) {}
  void handleMessageList(const std::vector<Message*>& messages, bool, std::string) override {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < messages.size(); ++i) provisioned_.push_back(client_.isProvisioned());
  }
  std::vector<bool> provisioned() const {
    std::lock_guard guard(lock_);
    return provisioned_;
  }

 private:
  const ChatClient& client_;
  mutable std::mutex lock_;
  std::vector<bool> provisioned_;
};

std::string framed(const pb::Plexo& envelope) {
  const std::string bytes = envelope.SerializeAsString();
  const auto n = static_cast<uint32_t>(bytes.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         bytes;
}

std::string undecryptableSync() {
  pb::Plexo envelope;
  envelope.set_command(pb::Plexo::SYNC);
  envelope.set_payload("bm90IGEgY2lwaGVyIHRleHQ=");
  envelope.set_tag("0123456789abcdef");
  envelope.set_iv("0123456789abcdef0123456789abcdef");
  return framed(envelope);
}

struct UnreadableFrameCase {
  const char* name;
  std::string bytes;
  ConnectionError code;
};

class ChatClientUnreadableFrameTest : public ChatClientChatTransportTest,
                                      public testing::WithParamInterface<UnreadableFrameCase> {
 protected:
  // The client goes before the handlers it calls.
  ~ChatClientUnreadableFrameTest() override { client_.reset(); }

  GcmCryptoHandler crypto_;
  LoginStateAtArrival arrivals_{*client_};
};

// A frame the client cannot read ends the connection it came on: the transport is closed, so
// the server sees the device go and nothing more reaches the handlers, and the next connect
// logs in at once on a fresh transport.
TEST_P(ChatClientUnreadableFrameTest, ClosesTheTransportItCameOn) {
  const UnreadableFrameCase& c = GetParam();
  ASSERT_TRUE(server_->start());
  // Handlers are called in registration order: the login state is taken before the recorder,
  // whose events the test waits on, sees the message.
  client_->registerChatHandler(&arrivals_);
  client_->registerChatHandler(&events_);
  client_->setCryptoHandler(&crypto_);
  client_->setEncryptType(ENCRYPT_AES_GCM);
  client_->setEncryptPublicKey(server_->keys().publicKeyPem);
  client_->setServer("127.0.0.1", server_->port(), true);
  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) { return s.connects == 1; }));

  ASSERT_TRUE(server_->sendRaw("alice", c.bytes));
  ASSERT_TRUE(events_.waitForDisconnect(c.code));
  EXPECT_FALSE(client_->isConnected());
  EXPECT_TRUE(server_->waitUntil([&] { return !server_->isOnline("alice"); }, kEventTimeout));

  // Sent while the client is away: it arrives with the next login's queue pull.
  server_->deliver("alice", textMessage(JID("bob"), JID("alice"), "while away")->pb());
  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) {
    return s.connects == 2 && std::find(s.texts.begin(), s.texts.end(), "while away") != s.texts.end();
  }));
  EXPECT_EQ(manager_->tcpRequests, 2);
  const std::vector<bool> arrivals = arrivals_.provisioned();
  EXPECT_FALSE(arrivals.empty());
  for (bool provisioned : arrivals) EXPECT_TRUE(provisioned);
  const auto snapshot = events_.snapshot();
  ASSERT_EQ(snapshot.disconnects.size(), 1u);
  EXPECT_EQ(snapshot.disconnects.front().code, c.code);
  EXPECT_EQ(server_->loginCount("alice"), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ChatClientUnreadableFrameTest,
    testing::Values(UnreadableFrameCase{"EmptyEnvelope", std::string(4, '\0'), ConnIoError},
                    UnreadableFrameCase{"Undecryptable", undecryptableSync(), ConnTransferEncryptionFailure}),
    [](const auto& info) { return std::string(info.param.name); });

// A hang-up on the loop and the client's destruction race each other: whichever comes first,
// nothing reaches a client that is going away.
TEST_F(ChatClientChatTransportTest, GoesAwaySafelyWhileTheServerHangsUp) {
  ASSERT_TRUE(server_->start());
  for (int round = 0; round < 5; ++round) {
    auto client = std::make_unique<ChatClient>();
    EventRecorder events;
    client->registerConnectionListener(&events);
    client->setPassword(JID("alice"), "secret-a");
    client->setApClientManager(manager_);
    client->setKVTServer("127.0.0.1", xq::test::ClosedLoopbackPort(), true, "");
    client->setServer("127.0.0.1", server_->port(), true);
    ASSERT_TRUE(client->connect(false, 10));
    ASSERT_TRUE(events.waitFor([](const auto& s) { return s.connects == 1; }));
    server_->dropConnections("alice");
    client.reset();
  }
}

TEST_F(ChatClientChatTransportTest, ReportsARefusedRaceToTheListeners) {
  client_->setServer("127.0.0.1", xq::test::ClosedLoopbackPort(), true);
  EXPECT_FALSE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitForDisconnect(ConnConnectionRefused));
  EXPECT_EQ(events_.snapshot().disconnects.size(), 1u);
  EXPECT_EQ(client_->recv(1000), ConnNotConnected);
}

TEST_F(ChatClientChatTransportTest, ATlsHandshakeThatNeverEndsTimesOut) {
  xq::test::SilentTcpListener listener;
  client_->setServer("127.0.0.1", listener.port(), true);
  EXPECT_FALSE(client_->connect(false, 1));
  ASSERT_TRUE(events_.waitForDisconnect(ConnConnectTimeout));
  EXPECT_EQ(events_.snapshot().disconnects.size(), 1u);
  EXPECT_FALSE(client_->isConnected());
}

TEST_F(ChatClientChatTransportTest, ALocalDisconnectCancelsARunningConnect) {
  xq::test::SilentTcpListener listener;
  client_->setServer("127.0.0.1", listener.port(), true);
  std::atomic<bool> connected{true};
  std::thread connecting([&] { connected = client_->connect(false, 30); });
  listener.AcceptOne();  // the race is under way and its connect waits
  client_->disconnect(ConnectionErrorInfo(ConnLocalDisconnect));
  connecting.join();
  EXPECT_FALSE(connected);
  ASSERT_TRUE(events_.waitForDisconnect(ConnConnectionRefused));
  EXPECT_EQ(events_.snapshot().disconnects.size(), 1u);  // the local disconnect itself is silent
}

}  // namespace
}  // namespace tenvik::protocol::test
