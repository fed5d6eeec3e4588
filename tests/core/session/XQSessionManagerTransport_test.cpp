// The session over the network runtime's chat transports: with a kvt server in the server
// configuration the protocol client races the runtime's transports (here the TLS one wins, as
// there is no kvt transport), and the session waits for the login answer on its connection
// queue instead of running the receive loop.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/runtime/XQAPClientManager.h"
#include "tests/core/support/APClientManagerTestSupport.h"
#include "tests/core/session/SessionTestSupport.h"
#include "tests/support/LoopbackSockets.h"
#include "transport/utils/crypto/root_certificates.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

class TransportSessionTest : public SessionTest {
 protected:
  ~TransportSessionTest() override {
    if (session) {
      session->removeConnectionListener(&recorder);
      session->logout();
      session.reset();
    }
    manager.reset();
    runtime->clear();
    quaro::utils::crypto::internal::SetOnPremisesRootCA("");
  }

  std::shared_ptr<XQAPClientManager> runtime = std::make_shared<XQAPClientManager>("/tmp", "install-1");
};

TEST_F(TransportSessionTest, TokenLoginGoesThroughTheRuntimesChatTransportAndReconnects) {
  ChatTestServer::Options options;
  options.tls = true;
  ChatTestServer tlsChat(options);
  tlsChat.addUser("alice", "", "token-alice-1");
  ASSERT_TRUE(tlsChat.start());
  ASSERT_TRUE(quaro::utils::crypto::internal::SetOnPremisesRootCA(tlsChat.keys().certificatePem));
  runtime->setDeployment(emptyDeployment());
  runtime->init("org#app", XQChatConfigs::AREA_NA, "");

  makeManager(makeOptions(), runtime);
  session = std::make_shared<XQSessionManager>(manager);
  session->setTimings(timings);
  session->addConnectionListener(&recorder);
  applyConfig(R"({"enableKVT": "true", "plexo-im": {},
      "plexo-kvt": {"hosts": [{"ip": "127.0.0.1", "port": ")" + std::to_string(xq::test::ClosedLoopbackPort()) + R"("}]},
      "plexo-im-tls": {"hosts": [{"ip": "127.0.0.1", "port": ")" + std::to_string(tlsChat.port()) +
              R"(", "priority": "1"}]}})");

  const auto error = session->login("alice", "token-alice-1", XQSessionManager::LOGIN_TOKEN, true);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  EXPECT_TRUE(session->chatClient()->usesChatTransports());
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  EXPECT_EQ(session->connectState(), 2);

  tlsChat.dropConnections("alice");
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }, 20s));
  EXPECT_EQ(tlsChat.loginCount("alice"), 2);
  session->logout();
  EXPECT_EQ(session->connectState(), 0);
}

// A runtime that lends a loop and notes the certificate names the protocol client asks its chat
// transports to verify; it makes no transport, so a race ends with its time-out.
class NameRecordingRuntime : public ConfigApClientManager {
 public:
  std::shared_ptr<protocol::XQEventEngineInterface> getEventEngine() override { return mEngine; }
  protocol::ChatTransport* createKVTTransport(bool, const std::string& name) override {
    note("kvt " + name);
    return nullptr;
  }
  protocol::ChatTransport* createTcpTransport(bool, const std::string& name) override {
    note("tcp " + name);
    return nullptr;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mNames;
  }

 private:
  class Engine : public protocol::XQEventEngineInterface {
   public:
    void addTask(std::function<void()>&& task) override { mLoop->addTask(std::move(task)); }

   private:
    std::shared_ptr<XQTaskQueue> mLoop = XQTaskQueue::create(1, "ap");
  };
  void note(const std::string& line) {
    std::lock_guard<std::mutex> guard(mMutex);
    mNames.push_back(line);
  }
  std::mutex mMutex;
  std::vector<std::string> mNames;
  std::shared_ptr<Engine> mEngine = std::make_shared<Engine>();
};

TEST_F(SessionTest, ChatTransportsVerifyTheServicesCertificateNames) {
  auto runtime = std::make_shared<NameRecordingRuntime>();
  makeManager(makeOptions(), runtime);
  session = std::make_shared<XQSessionManager>(manager);
  protocol::ChatClient& client = *session->chatClient();
  // A kvt server named by address only, and a chat server in the backup chat domain.
  client.setKVTServer("127.0.0.1", xq::test::ClosedLoopbackPort(), true, "");
  client.setServer("chat-7.im.tenvik-backup.chat", 443, true);
  EXPECT_FALSE(client.connect(false, 1));
  ASSERT_TRUE(eventually([&] { return runtime->names().size() == 2; }));
  auto names = runtime->names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kvt *.kvt.tenvik.chat", "tcp *.im.tenvik-backup.chat"}));
}

}  // namespace
}  // namespace tenvik::test
