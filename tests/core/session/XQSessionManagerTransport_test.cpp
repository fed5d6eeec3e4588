// The session over the network runtime's chat transports: with a kvt server in the server
// configuration the protocol client races the runtime's transports (here the TLS one wins, as
// there is no kvt transport), and the session waits for the login answer on its connection
// queue instead of running the receive loop.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tenvik::test
