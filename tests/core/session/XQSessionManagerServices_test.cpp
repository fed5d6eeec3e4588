// The session's remaining services against the loopback servers: account creation over REST with
// its error mapping, the service self-test, presence statistics, the offline-sync events, and the
// server-configuration refetch with its minimum interval, and the failure monitor a session
// leaves when it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQHttpRequestMonitor.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "protocol/MessageBodyContent.h"
#include "protocol/StatisticsBody.h"
#include "tests/core/session/SessionTestSupport.h"

namespace tenvik {

class XQHttpRequestMonitorPeer {
 public:
  static bool lists(const XQHttpRequestMonitor& monitor, const XQHttpErrorListener* listener) {
    return monitor.mListeners.contains(const_cast<XQHttpErrorListener*>(listener));
  }
};

}  // namespace tenvik

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

struct AccountCase {
  const char* name;
  int status;
  const char* body;
  int code;
  std::optional<std::string> description;
  size_t requests;
};

class CreateAccountTest : public SessionTest, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(CreateAccountTest, MapsTheServiceAnswer) {
  startPrivateSession();
  auto requests = std::make_shared<std::vector<TestHttpRequest>>();
  const AccountCase param = GetParam();
  overrideRest([requests, param](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri != "/org/app/users") return std::nullopt;
    requests->push_back(request);
    return reply(param.status, param.body);
  });
  const auto error = session->createAccount("  NewUser ", "pw");
  EXPECT_EQ(error->mErrorCode, param.code);
  if (param.description) {
    EXPECT_EQ(error->mDescription, *param.description);
  }
  std::lock_guard<std::mutex> lock(restMutex);
  // Only an unmapped failure is tried again on the backup channel (here the same fixed server).
  ASSERT_EQ(requests->size(), param.requests);
  EXPECT_EQ(requests->at(0).method, "POST");
  EXPECT_EQ(requests->at(0).body, R"({"password":"pw","username":"newuser"})");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CreateAccountTest,
    ::testing::Values(AccountCase{"Created", 200, R"({"entities": []})", 0, std::nullopt, 1},
                      AccountCase{"RateLimited", 429, R"({"error": "x", "error_description": "slow down"})", 4,
                                  "slow down", 1},
                      // The service's texts are read whole, an escaped zero byte included.
                      AccountCase{"RateLimitedWithAZeroByte", 429,
                                  R"({"error": "x", "error_description": "slow\u0000down"})", 4,
                                  std::string("slow\0down", 9), 1},
                      AccountCase{"NameTooLong", 400, R"({"error": "x", "error_description": "USERNAME_TOO_LONG"})",
                                  105, "USERNAME_TOO_LONG", 1},
                      AccountCase{"IllegalArgument", 400, R"({"error": "illegal_argument"})", 205, std::nullopt, 1},
                      AccountCase{"OtherErrorBeginningAsIllegalArgument", 400,
                                  R"({"error": "illegal_argument\u0000x"})", 208, std::nullopt, 2},
                      AccountCase{"Duplicate", 400, R"({"error": "duplicate_unique_property_exists"})", 203,
                                  std::nullopt, 1},
                      AccountCase{"ServerError", 500, "oops", 208, std::nullopt, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, AccountNameIsCheckedBeforeAnyRequest) {
  startPrivateSession();
  EXPECT_EQ(session->createAccount("bad name!", "pw")->mErrorCode, 101);
  EXPECT_TRUE(rest.requests().empty());
}

TEST_F(SessionTest, SelfTestChecksCredentialsTokenAndLogin) {
  auto options = privateOptions();
  options->appKey = "#";
  startSession(options);
  EXPECT_EQ(session->check("alice", "pw", XQChatConfigs::CHECK_APPKEY_AND_CREDENTIALS)->mErrorCode, 100);
  options->appKey = "#org#app";
  EXPECT_EQ(session->check("alice", "pw", XQChatConfigs::CHECK_APPKEY_AND_CREDENTIALS)->mErrorCode, 0);
  options->appKey = "org#app";
  EXPECT_EQ(session->check("", "pw", XQChatConfigs::CHECK_APPKEY_AND_CREDENTIALS)->mErrorCode, 101);
  EXPECT_EQ(session->check("alice", "", XQChatConfigs::CHECK_APPKEY_AND_CREDENTIALS)->mErrorCode, 102);
  EXPECT_EQ(session->check("alice", "pw", XQChatConfigs::CHECK_APPKEY_AND_CREDENTIALS)->mErrorCode, 0);
  EXPECT_EQ(session->check("alice", "wrong", XQChatConfigs::CHECK_REST_TOKEN)->mErrorCode, 202);
  EXPECT_EQ(session->check("alice", "secret-a", XQChatConfigs::CHECK_REST_TOKEN)->mErrorCode, 0);
  EXPECT_EQ(session->chatClient()->getEncryptPublicKey(), chat.keys().publicKeyPem);

  chat.addUser("alice", "secret-a");
  EXPECT_EQ(session->check("alice", "secret-a", XQChatConfigs::CHECK_LOGIN)->mErrorCode, 0);
  EXPECT_EQ(session->loginState(), 2);
  EXPECT_TRUE(chat.isOnline("alice"));
  session->logout();
  EXPECT_EQ(session->loginState(), 0);
}

TEST_F(SessionTest, SelfTestLoginRefusedEndsCancelled) {
  startPrivateSession();
  manager->setEncryptionInfo(chat.keys().publicKeyPem, 1);
  session->chatClient()->setEncryptPublicKey(chat.keys().publicKeyPem);
  session->chatClient()->setEncryptType(protocol::ENCRYPT_AES_GCM);
  EXPECT_EQ(session->check("alice", "wrong", XQChatConfigs::CHECK_LOGIN)->mErrorCode, 2);
  EXPECT_EQ(session->loginState(), 0);
}

// The login step of the self-test on a session that is already logged in (the API runs it so,
// with the user's own name and password) answers from the session's connection: it never closes
// it, and a check the server does not let in leaves the session logged in and reconnecting.
TEST_F(SessionTest, SelfTestLoginOnALoggedInSessionLeavesItsConnectionAlone) {
  startPrivateSession();
  ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  chat.setRefuseConnections(true);
  EXPECT_EQ(session->check("alice", "secret-a", XQChatConfigs::CHECK_LOGIN)->mErrorCode, 0);
  EXPECT_EQ(session->loginState(), 2);
  EXPECT_EQ(session->connectState(), 2);
  EXPECT_TRUE(chat.isOnline("alice"));

  // Disconnected, with the server refusing connections: the check reports the failed reconnect.
  chat.dropConnections("alice");
  ASSERT_TRUE(eventually([&] { return session->connectState() != 2; }));
  EXPECT_EQ(session->check("alice", "secret-a", XQChatConfigs::CHECK_LOGIN)->mErrorCode, 2);
  EXPECT_EQ(session->loginState(), 2);
  chat.setRefuseConnections(false);
  EXPECT_TRUE(chat.waitUntil([&] { return chat.isOnline("alice"); }, 10s));
  EXPECT_TRUE(eventually([&] { return session->connectState() == 2; }));
  EXPECT_EQ(session->loginState(), 2);
}

// A check made while a login is still under way answers that login's outcome: it waits for the
// login the server holds, and neither it nor the login is told the user logged out.
TEST_F(SessionTest, SelfTestLoginOnALoggedInSessionStillLoggingInAnswersTheLoginsOutcome) {
  struct Case {
    bool refused;
    int check;
    int loginState;
  };
  startPrivateSession();
  for (const Case& c : {Case{true, 2, 0}, Case{false, 0, 2}}) {
    SCOPED_TRACE(c.refused ? "refused" : "accepted");
    std::atomic<bool> arrived{false};
    chat.setLoginScript([&](const ChatTestServer::LoginRequest&) -> std::optional<ChatTestServer::LoginReply> {
      arrived = true;
      ChatTestServer::LoginReply reply;
      // Held below the client's wait for the login answer.
      reply.delay = 800ms;
      if (c.refused) {
        reply.errorCode = pb::Status::FAIL;
        reply.reason = "Sorry, token or password does not match login info";
      }
      return reply;
    });
    std::atomic<int> loginCode{-1};
    std::thread login([&] {
      loginCode = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode;
    });
    ASSERT_TRUE(eventually([&] { return arrived.load(); }));
    EXPECT_EQ(session->check("alice", "secret-a", XQChatConfigs::CHECK_LOGIN)->mErrorCode, c.check);
    login.join();
    chat.setLoginScript(nullptr);
    EXPECT_EQ(loginCode == 0, !c.refused);
    EXPECT_EQ(session->loginState(), c.loginState);
  }
}

// An automatic login stays logged out until it connects, through its REST steps. A check's login
// step started meanwhile waits for it: it never puts the checked user and password in the login's
// place, so the login asks for its own user's token and logs that user in, and the check answers
// from that login.
TEST_F(SessionTest, SelfTestLoginWaitsForAnAutomaticLoginUnderWay) {
  startPrivateSession();
  std::atomic<bool> keyAsked{false};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The automatic login finds no stored key and fetches it: its key request is held.
  overrideRest([&keyAsked, opened](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri == "/org/app/security" && !keyAsked.exchange(true)) opened.wait();
    return std::nullopt;
  });
  std::atomic<int> loginCode{-1};
  std::thread login([&] { loginCode = session->autoLogin("alice", "secret-a", false)->mErrorCode; });
  ASSERT_TRUE(eventually([&] { return keyAsked.load(); }));
  ASSERT_EQ(session->loginState(), 0);
  std::atomic<int> checkCode{-1};
  std::thread check([&] { checkCode = session->check("bob", "secret-b", XQChatConfigs::CHECK_LOGIN)->mErrorCode; });
  // Time for a check that does not wait to write over the login.
  eventually([&] { return XQSessionManagerPeer::userName(*session) == "bob"; }, 1s);
  gate.set_value();
  login.join();
  check.join();
  overrideRest(nullptr);

  EXPECT_EQ(loginCode, 0);
  EXPECT_EQ(checkCode, 0);
  EXPECT_EQ(XQSessionManagerPeer::userName(*session), "alice");
  EXPECT_EQ(manager->loginInfo().loginUser(), "alice");
  EXPECT_EQ(session->loginState(), 2);
  EXPECT_TRUE(chat.waitUntil([&] { return chat.isOnline("alice"); }, 10s));
  EXPECT_FALSE(chat.isOnline("bob"));
  for (const auto& request : rest.requests()) {
    EXPECT_EQ(request.body.find(R"("username":"bob")"), std::string::npos) << request.uri;
  }
}

// The self-test's own login is still asking for its connect when the host logs out and begins a
// login of its own. The wait of the self-test's login ends (cancelled by the logout), and its
// outcome is its own: the host's login keeps its state, connects and is let in.
TEST_F(SessionTest, SelfTestLoginOutcomeLeavesALoginBegunAfterALogout) {
  startPrivateSession();
  std::atomic<int> checkCode{-1};
  std::atomic<int> loginCode{-1};
  std::jthread check;
  std::jthread login;
  // Released before the threads are joined.
  std::unique_lock<std::mutex> connects = XQSessionManagerPeer::holdConnectRequests(*session);
  check = std::jthread(
      [&] { checkCode = session->check("bob", "secret-b", XQChatConfigs::CHECK_LOGIN)->mErrorCode; });
  ASSERT_TRUE(eventually([&] { return XQSessionManagerPeer::loginWaitRegistered(*session, "bob"); }));
  // The logout runs on a thread of its own: no product thread logs out while holding the queue's
  // lock, and a logout under it would order the session's locks as none of its own calls do.
  std::jthread([&] { session->logout(); }).join();
  login = std::jthread(
      [&] { loginCode = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode; });
  // Released once the host's login waits for its own connect: the protocol client holds that
  // login's credentials by then (the logout cleared the self-test's), so both held connects have
  // them.
  ASSERT_TRUE(eventually([&] {
    return session->loginState() == 1 && XQSessionManagerPeer::loginWaitRegistered(*session, "alice");
  }));
  connects.unlock();
  check.join();
  login.join();

  EXPECT_EQ(checkCode, 2);
  EXPECT_EQ(loginCode, 0);
  EXPECT_EQ(session->loginState(), 2);
  EXPECT_TRUE(chat.waitUntil([&] { return chat.isOnline("alice"); }, 10s));
}

// A token step whose key fetch fails leaves the protocol client's key as it was, so the logged-in
// session still reconnects with it.
TEST_F(SessionTest, SelfTestTokenStepKeepsTheKeyWhenItsFetchFails) {
  startPrivateSession();
  ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  const std::string key = session->chatClient()->getEncryptPublicKey();
  const auto type = session->chatClient()->getEncryptType();
  ASSERT_FALSE(key.empty());
  overrideRest([](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri == "/org/app/security") return reply(503, "busy");
    return std::nullopt;
  });
  EXPECT_EQ(session->check("alice", "secret-a", XQChatConfigs::CHECK_REST_TOKEN)->mErrorCode, 0);
  overrideRest(nullptr);
  EXPECT_EQ(session->chatClient()->getEncryptPublicKey(), key);
  EXPECT_EQ(session->chatClient()->getEncryptType(), type);

  chat.dropConnections("alice");
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 2; }));
  EXPECT_EQ(session->loginState(), 2);
}

TEST_F(SessionTest, PresenceGoesToTheServerOnlyWhileConnected) {
  startPrivateSession();
  session->setPresence(5, "before login");
  ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  session->setPresence(42, "office");
  ASSERT_TRUE(chat.waitUntil([&] { return !chat.uploads().empty(); }, 5s));
  const auto uploads = chat.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  protocol::StatisticsBody body(uploads[0].payload());
  EXPECT_EQ(body.operation(), 0);
  EXPECT_EQ(body.chatTime(), 42);
  EXPECT_EQ(body.getLocation(), "office");
}

TEST_F(SessionTest, OfflineSyncIsAnnouncedToTheListeners) {
  startPrivateSession();
  auto content = std::make_unique<protocol::MessageBodyContent>(protocol::MessageBodyContent::TEXT);
  content->setText("while you were away");
  auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHAT, protocol::JID("bob"),
                                                      protocol::JID("alice"), std::move(content));
  protocol::Message message(protocol::JID("alice"), std::move(body), 0);
  pb::Meta meta = message.pb();
  meta.mutable_from()->set_name("bob");
  chat.deliver("alice", meta);
  ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.syncStarts == 1 && e.syncFinishes == 1; }));
}

// With the configuration downloaded from the service, a refetch is refused within the minimum
// interval after a successful one, and runs again at once after a failed one.
TEST_F(SessionTest, ServerConfigurationIsRefetchedAtMostOncePerInterval) {
  TestHttpServer dnsServer;
  std::atomic<int> status{200};
  const std::string config = R"({"plexo-im": {"hosts": [{"ip": "127.0.0.1", "port": ")" +
                             std::to_string(chat.port()) + R"("}]}})";
  dnsServer.setResponder([&](const TestHttpRequest&) { return reply(status, config); });
  // The configuration comes from an address of the application's own, so a failed download ends
  // with its HTTP attempts. From the built-in addresses it would end in the TCP fallback, which,
  // once its last resolver has failed while a configuration is held, queues another download
  // from the download thread itself: downloads of their own, one per wait, for as long as the
  // service fails, which no count here could tell from the session's.
  auto options = makeOptions();
  options->dnsURL = dnsServer.url("/org/app/server.json");
  startSession(options);
  // Every request of a fetch has been answered once its download has ended (a failed one outlasts
  // the caller's wait).
  auto fetch = [&] {
    XQSessionManagerPeer::fetchDNS(*session);
    XQDNSManagerPeer::drainDownloads(dns());
    return dnsServer.requests().size();
  };

  status = 500;
  const size_t failed = fetch();
  ASSERT_GE(failed, 1u);
  status = 200;
  const size_t succeeded = fetch();
  EXPECT_GT(succeeded, failed);
  EXPECT_EQ(fetch(), succeeded);

  // Once the interval is over, a refetch that fails while the older configuration is still held
  // leaves the next request free to try at once.
  XQSessionManagerPeer::ageDnsFetch(*session, timings.dnsFetchInterval.count() + 1);
  status = 500;
  const size_t refetchFailed = fetch();
  ASSERT_GT(refetchFailed, succeeded);
  status = 200;
  const size_t refetched = fetch();
  EXPECT_GT(refetched, refetchFailed);
  EXPECT_EQ(fetch(), refetched);
}

// Two sessions in one process: the second puts a failure monitor of its own in the process-wide
// pointer, while a request of the first that took the first's monitor before may still report
// to it. The first session leaves that monitor when it ends, so when the request brings the
// sixth failure in a row afterwards, nothing is told to the session that is gone (a use after
// free, which AddressSanitizer shows).
TEST_F(SessionTest, ASessionThatEndsLeavesTheFailureMonitorALaterSessionReplaced) {
  makeManager(privateOptions());
  auto first = std::make_shared<XQSessionManager>(manager);
  // What a request of the first session holds while it runs.
  const std::shared_ptr<XQHttpRequestMonitorInterface> held = std::atomic_load(&XQHttpRequest::gHttpRequestMonitorPtr);
  ASSERT_TRUE(held);
  const auto* heldMonitor = dynamic_cast<const XQHttpRequestMonitor*>(held.get());
  ASSERT_NE(heldMonitor, nullptr);
  const XQHttpErrorListener* firstListener = first.get();
  ASSERT_TRUE(XQHttpRequestMonitorPeer::lists(*heldMonitor, firstListener));
  session = std::make_shared<XQSessionManager>(manager);
  ASSERT_NE(std::atomic_load(&XQHttpRequest::gHttpRequestMonitorPtr), held);
  first.reset();
  // Compared as an address only: the session it named is gone.
  EXPECT_FALSE(XQHttpRequestMonitorPeer::lists(*heldMonitor, firstListener))
      << "the ended session is still told of failures";
  for (int failure = 0; failure < 6; ++failure) held->addHttpRequestResult(-4);
}

}  // namespace
}  // namespace tenvik::test
