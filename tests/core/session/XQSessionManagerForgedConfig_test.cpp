// A login whose server configuration could only be had from the plain-TCP configuration
// server, which answers a forged host list (a plain-http REST host and a chat server of its
// own): the password and the token reach neither, on the first start nor on the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "foundation/XQConstants.h"
#include "tests/core/session/SessionTestSupport.h"
#include "tests/support/TestTcpConfigServer.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

std::string forgedTcpAnswer(const std::string& body) {
  std::string escaped;
  for (char c : body) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"cmd": "dns_resp", "status": 200, "payload": {"type": "json", "body": ")" + escaped + R"("}})";
}

class ForgedConfigTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    configHttp.setReply({503, "", {}, 0ms, false});
    forgedChat.addUser("alice", "secret-a", "token-alice-1");
    ASSERT_TRUE(forgedChat.start());
    tcp.setAnswer(forgedTcpAnswer(R"({"plexo-im": {"hosts": [{"ip": "127.0.0.1", "port": ")" +
                                  std::to_string(forgedChat.port()) +
                                  R"("}]}, "rest": {"hosts": [{"ip": "127.0.0.1", "port": ")" +
                                  std::to_string(forged.port()) + R"(", "protocol": "http"}]}})"));
  }

  // A start of the client: the configuration downloads fail over HTTP and fall back to TCP.
  void startClient() {
    if (session) {
      session->removeConnectionListener(&recorder);
      session.reset();
    }
    manager.reset();
    startSession(makeOptions());
    XQDNSManager::ServerDefaults defaults;
    defaults.DNSUrl = defaults.DNSUrl_HTTPS = configHttp.url("/tenvik/server.json");
    defaults.DNSIp = configHttp.url("/backup/server.json");
    defaults.tcpHostName = "localhost";
    defaults.tcpAddresses = {"127.0.0.1", "127.0.0.1"};
    defaults.tcpPort = tcp.port();
    dns().setServerDefaults(defaults);
  }

  // Nothing of the credentials reached the forged REST host or the forged chat server.
  void expectNothingLeaked() {
    for (const auto& request : forged.requests()) {
      EXPECT_EQ(request.body.find("secret-a"), std::string::npos) << request.uri;
      EXPECT_EQ(request.uri.find("secret-a"), std::string::npos);
    }
    EXPECT_TRUE(forged.requests().empty());
    EXPECT_EQ(forgedChat.loginCount("alice"), 0);
    EXPECT_TRUE(forgedChat.receivedCommands().empty());
  }

  TestHttpServer configHttp;
  TestTcpConfigServer tcp;
  TestHttpServer forged;
  ChatTestServer forgedChat;
};

TEST_F(ForgedConfigTest, PasswordLoginOnATcpFallbackConfigurationFailsClearlyAndIsNeverSaved) {
  startClient();
  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
  EXPECT_EQ(error->mErrorCode, XQError::SERVER_GET_DNSLIST_FAILED);
  EXPECT_NE(error->mDescription.find("plain-TCP"), std::string::npos) << error->mDescription;
  EXPECT_FALSE(tcp.requests().empty());  // the fallback was asked
  EXPECT_TRUE(dns().isFromTcpServer());
  expectNothingLeaked();
  // Neither the configuration nor its validity is kept for a later start.
  EXPECT_FALSE(std::filesystem::exists(workFile("server.json")));
  std::string validTime;
  manager->getConfig("dns_time", validTime, CONFIG_FILE);
  EXPECT_EQ(validTime, "");
  // No REST host of it is handed out, https or not.
  EXPECT_EQ(manager->restBaseUrl(true, false), "");

  // The next start: the TCP server still answers the forged list, then it is silent.
  startClient();
  EXPECT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode,
            XQError::SERVER_GET_DNSLIST_FAILED);
  tcp.setAnswer(std::nullopt);
  startClient();
  EXPECT_NE(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  expectNothingLeaked();
}

// The same client logs in again after the fallback has gone silent: the forged configuration is
// still the one in use, and still refused.
TEST_F(ForgedConfigTest, LoginsAfterTheFallbackFellSilentStillSendNothing) {
  startClient();
  ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode,
            XQError::SERVER_GET_DNSLIST_FAILED);
  tcp.setAnswer(std::nullopt);
  for (const auto& [credential, type] : {std::pair{"secret-a", XQSessionManager::LOGIN_PASSWORD},
                                         std::pair{"token-alice-1", XQSessionManager::LOGIN_TOKEN}}) {
    const auto error = session->login("alice", credential, type, false);
    EXPECT_EQ(error->mErrorCode, XQError::SERVER_GET_DNSLIST_FAILED);
    EXPECT_NE(error->mDescription.find("plain-TCP"), std::string::npos) << error->mDescription;
  }
  EXPECT_TRUE(dns().isFromTcpServer());
  EXPECT_EQ(manager->restBaseUrl(true, false), "");
  expectNothingLeaked();
}

TEST_F(ForgedConfigTest, TokenLoginOnATcpFallbackConfigurationSendsNoToken) {
  startClient();
  const auto error = session->login("alice", "token-alice-1", XQSessionManager::LOGIN_TOKEN, false);
  EXPECT_EQ(error->mErrorCode, XQError::SERVER_GET_DNSLIST_FAILED);
  expectNothingLeaked();
}

TEST_F(ForgedConfigTest, AuthenticatedConfigurationAfterwardsIsUsedAgain) {
  startClient();
  ASSERT_NE(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  // The HTTPS configuration server answers again: its configuration replaces the fallback's.
  configHttp.setReply({200, R"({"plexo-im": {"hosts": [{"ip": "127.0.0.1", "port": ")" + std::to_string(chat.port()) +
                                R"("}]}, "rest": {"hosts": [{"ip": "127.0.0.1", "port": ")" +
                                std::to_string(rest.port()) + R"(", "protocol": "http"}]}})",
                       {}, 0ms, false});
  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
  EXPECT_EQ(error->mErrorCode, 0) << error->mDescription;
  EXPECT_FALSE(dns().isFromTcpServer());
  EXPECT_TRUE(std::filesystem::exists(workFile("server.json")));
  expectNothingLeaked();
}

// Logged in over an authenticated configuration; the configuration service then goes away and
// only the plain-TCP fallback answers. A connection wait must end as a failed connect does
// (and not last until the logout), while no attempt reaches the forged chat server and the
// session keeps trying.
TEST_F(ForgedConfigTest, ConnectionWaitOnATcpFallbackConfigurationFailsInsteadOfHanging) {
  configHttp.setReply({200, R"({"plexo-im": {"hosts": [{"ip": "127.0.0.1", "port": ")" + std::to_string(chat.port()) +
                                R"("}]}, "rest": {"hosts": [{"ip": "127.0.0.1", "port": ")" +
                                std::to_string(rest.port()) + R"(", "protocol": "http"}]}})",
                       {}, 0ms, false});
  startClient();
  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  ASSERT_TRUE(eventually([&] { return session->connectState() == 2; }));
  configHttp.setReply({503, "", {}, 0ms, false});
  XQSessionManagerPeer::ageDnsFetch(*session, 100000);
  XQSessionManagerPeer::fetchDNS(*session);
  ASSERT_TRUE(dns().isFromTcpServer());
  session->doDisconnect(false);

  // Each wait runs on a thread of its own; one that still waits after a generous bound is ended
  // by the logout, which gives a different answer.
  auto checked = std::async(std::launch::async, [this] {
    XQError connectError;
    session->checkConnect(connectError, nullptr);
    return connectError.mErrorCode;
  });
  const bool checkEnded = checked.wait_for(30s) == std::future_status::ready;
  // Only a scheduled reconnect can end this wait: the session keeps trying.
  auto waited = std::async(std::launch::async, [this] { return session->waitConnectToServer(0); });
  const bool waitEnded = waited.wait_for(30s) == std::future_status::ready;
  session->logout();
  EXPECT_TRUE(checkEnded);
  EXPECT_EQ(checked.get(), XQError::SERVER_NOT_REACHABLE);
  EXPECT_TRUE(waitEnded);
  EXPECT_EQ(waited.get(), XQSessionManager::CONNECT_FAILED);
  EXPECT_TRUE(recorder.waitFor([](const ConnectionRecorder::Events& e) {
    return std::find(e.disconnects.begin(), e.disconnects.end(), XQError::SERVER_NOT_REACHABLE) != e.disconnects.end();
  }));
  expectNothingLeaked();
}

}  // namespace
}  // namespace tenvik::test
