// The protocol client's chat-transport road on the runtime's own event loop and platform: the
// TLS chat transport made over XQTransportDelegateImpl carries the login to the loopback chat
// server, a lost connection reaches the listeners, and the client can go away while its
// transports have work on the loop, or after the loop has stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "protocol/ChatClient.h"
#include "protocol/XQAPClientManagerInterface.h"
#include "protocol/XQTcpChatTransport.h"
#include "src/runtime/XQTransportDelegateImpl.h"
#include "tests/core/runtime/EventEngineLoop.h"
#include "tests/protocol/ChatClientHarness.h"
#include "tests/support/ChatTestServer.h"
#include "tests/support/LoopbackSockets.h"
#include "transport/transport/network_transport_helper.h"

namespace tenvik::test {
namespace {

using protocol::ConnectionErrorInfo;
using protocol::JID;
using protocol::test::EventRecorder;

// The runtime's side of the protocol client as the access-point client manager builds it: the
// event loop on "ap", the platform delegate and the transport helper made on the loop, and TCP
// chat transports whose TLS trusts |rootPem| and checks the server's name.
class RuntimeApClientManager : public protocol::XQAPClientManagerInterface {
 public:
  explicit RuntimeApClientManager(std::string rootPem) : rootPem_(std::move(rootPem)) {
    loop_.call([this] {
      delegate_ = std::make_shared<XQTransportDelegateImpl>(loop_.engine(), "org#app", "GLOBAL", "install");
      helper_ = std::make_unique<quaro::transport::NetworkTransportHelper>(delegate_);
    });
  }
  ~RuntimeApClientManager() override {
    if (!stopped_) {
      loop_.call([this] { helper_.reset(); });
    }
    helper_.reset();
    loop_.stop();
  }

  std::shared_ptr<protocol::XQEventEngineInterface> getEventEngine() override { return loop_.engine(); }
  protocol::ChatTransport* createKVTTransport(bool, const std::string&) override { return nullptr; }
  protocol::ChatTransport* createTcpTransport(bool enableCrypto, const std::string& certificateDomain) override {
    ++tcpRequests;
    auto chat = std::make_unique<protocol::XQTcpChatTransport>();
    quaro::transport::CryptoConfig crypto;
    crypto.enable_crypto = enableCrypto;
    crypto.verify_domain = certificateDomain;
    crypto.root_certs.push_back(rootPem_);
    quaro::transport::NetworkTransportPtr transport(helper_->CreateTcpTransport(chat.get(), false, crypto));
    if (!transport) return nullptr;
    chat->setTransport(std::move(transport));
    return chat.release();
  }

  // Stops the loop as the runtime's shutdown does.
  void stopLoop() {
    stopped_ = true;
    loop_.stop();
  }

  std::atomic<int> tcpRequests{0};

 private:
  std::string rootPem_;
  EventEngineLoop loop_;
  std::shared_ptr<XQTransportDelegateImpl> delegate_;
  std::unique_ptr<quaro::transport::NetworkTransportHelper> helper_;
  bool stopped_ = false;
};

class XQEventEngineChatClientTest : public ::testing::Test {
 protected:
  XQEventEngineChatClientTest() {
    ChatTestServer::Options options;
    options.tls = true;
    server_ = std::make_unique<ChatTestServer>(options);
    server_->addUser("alice", "secret-a");
    manager_ = std::make_shared<RuntimeApClientManager>(server_->keys().certificatePem);
    client_ = makeClient(events_);
  }
  ~XQEventEngineChatClientTest() override { client_.reset(); }

  std::unique_ptr<protocol::ChatClient> makeClient(EventRecorder& events) {
    auto client = std::make_unique<protocol::ChatClient>();
    client->registerConnectionListener(&events);
    client->setPassword(JID("alice"), "secret-a");
    client->setApClientManager(manager_);
    // A kvt server puts the client on the chat-transport road; this runtime makes no kvt transport.
    client->setKVTServer("127.0.0.1", xq::test::ClosedLoopbackPort(), true, "");
    return client;
  }

  std::unique_ptr<ChatTestServer> server_;
  std::shared_ptr<RuntimeApClientManager> manager_;
  EventRecorder events_;
  std::unique_ptr<protocol::ChatClient> client_;
};

TEST_F(XQEventEngineChatClientTest, LogsInThroughTheTlsChatTransportAndDisconnects) {
  ASSERT_TRUE(server_->start());
  client_->setServer("127.0.0.1", server_->port(), true);
  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) { return s.connects == 1 && s.pongs >= 1; }));
  EXPECT_TRUE(client_->isProvisioned());
  EXPECT_EQ(server_->loginCount("alice"), 1);
  EXPECT_EQ(client_->getDomain(), "tcp:127.0.0.1");
  client_->disconnect(ConnectionErrorInfo(protocol::ConnLocalDisconnect));
  EXPECT_FALSE(client_->isProvisioned());
  EXPECT_TRUE(events_.snapshot().disconnects.empty());
}

TEST_F(XQEventEngineChatClientTest, ALostConnectionReachesTheListenersAndTheNextConnectLogsInAgain) {
  ASSERT_TRUE(server_->start());
  client_->setServer("127.0.0.1", server_->port(), true);
  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) { return s.connects == 1; }));
  server_->dropConnections("alice");
  ASSERT_TRUE(events_.waitForDisconnect(protocol::ConnStreamClosed));
  EXPECT_EQ(events_.snapshot().disconnects.size(), 1u);
  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) { return s.connects == 2; }));
  EXPECT_EQ(manager_->tcpRequests, 2);
}

TEST_F(XQEventEngineChatClientTest, ARefusedRaceReachesTheListeners) {
  client_->setServer("127.0.0.1", xq::test::ClosedLoopbackPort(), true);
  EXPECT_FALSE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitForDisconnect(protocol::ConnConnectionRefused));
  EXPECT_EQ(events_.snapshot().disconnects.size(), 1u);
}

TEST_F(XQEventEngineChatClientTest, GoesAwaySafelyWhileTheServerHangsUp) {
  ASSERT_TRUE(server_->start());
  for (int round = 0; round < 5; ++round) {
    EventRecorder events;
    auto client = makeClient(events);
    client->setServer("127.0.0.1", server_->port(), true);
    ASSERT_TRUE(client->connect(false, 10));
    ASSERT_TRUE(events.waitFor([](const auto& s) { return s.connects == 1; }));
    server_->dropConnections("alice");
    client.reset();
  }
}

// The client waits for its transports to go on the loop; a stopped loop must not keep it waiting.
TEST_F(XQEventEngineChatClientTest, GoesAwayWithoutWaitingOnceTheLoopHasStopped) {
  ASSERT_TRUE(server_->start());
  client_->setServer("127.0.0.1", server_->port(), true);
  ASSERT_TRUE(client_->connect(false, 10));
  ASSERT_TRUE(events_.waitFor([](const auto& s) { return s.connects == 1; }));
  manager_->stopLoop();
  auto gone = std::async(std::launch::async, [this] { client_.reset(); });
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tenvik::test
