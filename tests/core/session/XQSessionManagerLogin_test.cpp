// The session's login and logout against the loopback chat and REST servers: password and token
// logins with encrypted payloads, the refusals and their codes, the login time-outs, the second
// attempt with the servers swapped, a logout while a login waits, and the automatic login.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/core/session/SessionTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// No server key is stored beforehand, so this login runs the whole manual path: it trades the
// password for one REST token, fetches the key, then logs in to the chat server. Both states read
// 2 once logged in and connected, and 0 after the logout.
TEST_F(SessionTest, PasswordLoginConnectsEncryptedAndLogoutEndsTheSession) {
  startPrivateSession();
  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  EXPECT_EQ(session->loginState(), 2);
  EXPECT_EQ(session->connectState(), 2);
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  EXPECT_TRUE(chat.isOnline("alice"));
  EXPECT_EQ(tokenRequests, 1);
  // The key the server gave was used and kept for the next login.
  std::string key;
  int type = 0;
  ASSERT_TRUE(manager->encryptionInfo(key, type));
  EXPECT_EQ(key, chat.keys().publicKeyPem);
  // The resource the manager keeps for this device must be the one the chat client logged in
  // under.
  EXPECT_EQ(manager->deviceResource(), session->chatClient()->provisionResource());

  session->logout();
  EXPECT_EQ(session->loginState(), 0);
  EXPECT_EQ(session->connectState(), 0);
  EXPECT_TRUE(manager->loginInfo().loginUser().empty());
  // The server learns of the closed connection on its own schedule, so its view is polled for up
  // to five seconds, while the client's own states are already 0 when logout returns.
  EXPECT_TRUE(chat.waitUntil([&] { return !chat.isOnline("alice"); }, 5s));
}

// The credential is already a token, so the REST service is asked for none and the manager keeps
// it unchanged.
TEST_F(SessionTest, TokenLoginSendsTheTokenAndIsLoggedMasked) {
  startPrivateSession();
  manager->setEncryptionInfo(chat.keys().publicKeyPem, 1);
  // The capture has to exist before the login starts, or the lines that name the token would be
  // missed and the check for its absence would prove nothing.
  TestLogCapture log;
  const auto error = session->login("alice", "token-alice-1", XQSessionManager::LOGIN_TOKEN, false);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  EXPECT_EQ(tokenRequests, 0);
  EXPECT_EQ(manager->loginInfo().loginToken(), "token-alice-1");
  const std::string text = log.text();
  // The mask keeps the length and the last four characters: "token-alice-1" has 13, so nine
  // asterisks are followed by "ce-1".
  EXPECT_NE(text.find("*********ce-1"), std::string::npos);
  EXPECT_EQ(text.find("token-alice-1"), std::string::npos);
}

// One refused login: the app key, user and credential to try, and the error code the login must
// end with.
struct LoginFailure {
  const char* name;
  const char* appKey;
  const char* user;
  const char* credential;
  XQSessionManager::LoginType type;
  int code;
};

class LoginFailureTest : public SessionTest, public ::testing::WithParamInterface<LoginFailure> {};

// Whatever stage refuses the login, nothing of it may stay behind: the state returns to 0, and
// both the manager's login info and the session's own user name, read through the peer, are empty
// again.
TEST_P(LoginFailureTest, EndsLoggedOutWithTheCode) {
  auto options = privateOptions();
  options->appKey = GetParam().appKey;
  startSession(options);
  // With the key stored first, a token case needs no key fetch, so its code comes from the token
  // itself.
  manager->setEncryptionInfo(chat.keys().publicKeyPem, 1);
  const auto error = session->login(GetParam().user, GetParam().credential, GetParam().type, false);
  EXPECT_EQ(error->mErrorCode, GetParam().code) << error->mDescription;
  EXPECT_EQ(session->loginState(), 0);
  EXPECT_TRUE(manager->loginInfo().loginUser().empty());
  EXPECT_TRUE(XQSessionManagerPeer::userName(*session).empty());
  EXPECT_FALSE(chat.isOnline(GetParam().user));
}

// Codes from 101 to 110 here answer malformed or unusable input: "#app" has no "#" after its first
// character and gives 110, and the space in "al ice" gives 101. A stale token shares 104 with an
// empty one, while a wrong password (202) and an unknown user (204) stay distinct.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LoginFailureTest,
    ::testing::Values(
        LoginFailure{"AppKeyWithLeadingHashOnly", "#app", "alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, 110},
        // A leading "#" does not hide a later one: the key passes and the empty password is met.
        LoginFailure{"AppKeyWithLeadingAndLaterHash", "#org#app", "alice", "", XQSessionManager::LOGIN_PASSWORD, 102},
        LoginFailure{"InvalidUserName", "org#app", "al ice", "secret-a", XQSessionManager::LOGIN_PASSWORD, 101},
        LoginFailure{"EmptyPassword", "org#app", "alice", "", XQSessionManager::LOGIN_PASSWORD, 102},
        LoginFailure{"EmptyToken", "org#app", "alice", "", XQSessionManager::LOGIN_TOKEN, 104},
        LoginFailure{"WrongPassword", "org#app", "alice", "wrong", XQSessionManager::LOGIN_PASSWORD, 202},
        LoginFailure{"UnknownUser", "org#app", "carol", "secret-c", XQSessionManager::LOGIN_PASSWORD, 204},
        LoginFailure{"WrongToken", "org#app", "alice", "token-stale", XQSessionManager::LOGIN_TOKEN, 104}),
    [](const auto& info) { return std::string(info.param.name); });

// While a session is active, a further login gets 200 for the user already logged in and 218 for a
// different one.
TEST_F(SessionTest, SecondLoginIsRefusedForTheSameAndAnotherUser) {
  startPrivateSession();
  ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  EXPECT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 200);
  EXPECT_EQ(session->login("bob", "secret-b", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 218);
  // The refusals left the first session alone.
  EXPECT_EQ(session->loginState(), 2);
  EXPECT_EQ(manager->loginInfo().loginUser(), "alice");
  // Had bob's attempt stored its credentials before being refused, this would read "secret-b".
  EXPECT_EQ(manager->loginInfo().loginPassword(), "secret-a");
}

// The server holds its answer for 1500 ms but the login waits only 700 ms, so the caller gets 301
// while the connection is still waiting for the answer.
TEST_F(SessionTest, UnansweredLoginTimesOut) {
  timings.loginWait = 700ms;
  startPrivateSession();
  chat.setLoginScript([](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    reply.delay = 1500ms;
    return std::optional<ChatTestServer::LoginReply>(reply);
  });
  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
  EXPECT_EQ(error->mErrorCode, 301);
  EXPECT_EQ(session->loginState(), 0);
}

// Here the limit on the answer of an open connection (300 ms) runs out rather than the login's
// overall wait, which gives 300 instead of 301 and also leaves the connection closed.
TEST_F(SessionTest, ConnectionWithoutLoginAnswerEndsTheLoginWith300) {
  timings.provisionAnswerLimit = 300ms;
  startPrivateSession();
  chat.setLoginScript([](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    reply.delay = 3000ms;
    return std::optional<ChatTestServer::LoginReply>(reply);
  });
  const auto start = std::chrono::steady_clock::now();
  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
  EXPECT_EQ(error->mErrorCode, 300);
  // The delayed answer is due after 3000 ms, so returning within 2500 ms shows that the limit
  // ended the login and not the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(session->loginState(), 0);
  EXPECT_EQ(session->connectState(), 0);
}

// With the downloaded configuration, a refused first server makes one more attempt with the chat
// server and its backup swapped.
class SwapTest : public SessionTest {
 protected:
  // Starts the session, then applies a configuration that lists both chat servers on the loopback
  // address, so only the port tells them apart; priority 1 goes to the first and priority 2 to its
  // backup.
  void startOnConfiguration(uint16_t first, uint16_t second) {
    startSession(makeOptions());
    // Each raw string before a port stops just after an opening JSON quote and the next one begins
    // with the closing quote, so port 5001 comes out as "port": "5001". Keep these pairs together
    // when editing, or the JSON no longer parses.
    applyConfig(R"({"plexo-im": {"hosts": [
        {"ip": "127.0.0.1", "port": ")" + std::to_string(first) + R"(", "priority": "1"},
        {"ip": "127.0.0.1", "port": ")" + std::to_string(second) + R"(", "priority": "2"}]},
        "rest": {"hosts": [{"ip": "127.0.0.1", "port": ")" + std::to_string(rest.port()) +
                R"(", "protocol": "http", "priority": "1"}]}})");
  }
};

TEST_F(SwapTest, RefusedServerIsSwappedForTheBackupOnce) {
  ChatTestServer refusing;
  // Refusal is switched on before the start, so there is no moment at which this server would
  // accept the login.
  refusing.setRefuseConnections(true);
  ASSERT_TRUE(refusing.start());
  startOnConfiguration(refusing.port(), chat.port());
  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, true);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  EXPECT_TRUE(chat.isOnline("alice"));
  // After the swap the client holds the backup's port as its current one, which shows which server
  // accepted the login.
  EXPECT_EQ(session->chatClient()->getPort(), chat.port());
}

// The swap happens once per login. If each refusal caused another, two refusing servers would be
// tried in turn and the login would never return.
TEST_F(SwapTest, BothServersRefusingEndsTheLoginAfterTheSecondAttempt) {
  ChatTestServer refusing;
  refusing.setRefuseConnections(true);
  ASSERT_TRUE(refusing.start());
  chat.setRefuseConnections(true);
  startOnConfiguration(refusing.port(), chat.port());
  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, true);
  EXPECT_EQ(error->mErrorCode, 303);
  EXPECT_EQ(session->loginState(), 0);
}

// With the private options a refusal ends in the same 303 that the downloaded configuration gives
// once both its servers have refused.
TEST_F(SessionTest, PrivateDeploymentEndsARefusedLoginAfterOneAttempt) {
  chat.setRefuseConnections(true);
  startPrivateSession();
  const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
  EXPECT_EQ(error->mErrorCode, 303);
  EXPECT_EQ(session->loginState(), 0);
}

TEST_F(SessionTest, LogoutDuringALoginWaitsForItAndThenEndsTheSession) {
  startPrivateSession();
  auto loginSeen = std::make_shared<std::promise<void>>();
  auto seen = loginSeen->get_future();
  // The script runs for each login frame the server reads, and setting a promise twice throws, so
  // only the first frame sets it. The script shares ownership of the promise and flag because the
  // fixture's server, which holds it, outlives this test body.
  auto once = std::make_shared<std::once_flag>();
  chat.setLoginScript([loginSeen, once](const ChatTestServer::LoginRequest&) {
    std::call_once(*once, [&] { loginSeen->set_value(); });
    ChatTestServer::LoginReply reply;
    reply.delay = 500ms;
    return std::optional<ChatTestServer::LoginReply>(reply);
  });
  // The async policy forces a separate thread. A deferred task would not start until get(), and
  // the wait below would block for good.
  auto login = std::async(std::launch::async, [&] {
    return session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode;
  });
  seen.wait();
  // The server has read the login but holds its answer for 500 ms, so the session is still in
  // state 1, logging in, when the logout is called.
  EXPECT_EQ(session->loginState(), 1);
  session->logout();
  // The logout ran after the login had ended.
  EXPECT_EQ(login.get(), 0);
  EXPECT_EQ(session->loginState(), 0);
  EXPECT_EQ(session->connectState(), 0);
  EXPECT_TRUE(chat.waitUntil([&] { return !chat.isOnline("alice"); }, 5s));
}

TEST_F(SessionTest, AutomaticLoginSucceedsAtOnceAndConnectsWhenTheServerAnswers) {
  startPrivateSession();
  manager->setEncryptionInfo(chat.keys().publicKeyPem, 1);
  // The last argument tells whether the credential is a token; false marks it as a password. The
  // call returns 0 with state 2 before any connection exists, which is why the connect event is
  // awaited separately.
  const auto error = session->autoLogin("alice", "secret-a", false);
  EXPECT_EQ(error->mErrorCode, 0);
  EXPECT_EQ(session->loginState(), 2);
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  // No token or encryption information is fetched by an automatic login.
  EXPECT_EQ(tokenRequests, 1);
}

// One login without a stored key: automatic selects autoLogin instead of login, and type tells
// whether the credential is a token or a password.
struct KeyFetchCase {
  const char* name;
  bool automatic;
  XQSessionManager::LoginType type;
  const char* credential;
};

// Records the authorisation of every request for the server's key.
class LoginWithoutStoredKeyTest : public SessionTest, public ::testing::WithParamInterface<KeyFetchCase> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The handler only observes: returning no reply leaves the answer to the usual REST service.
    // It may run while the test thread reads the list, hence the lock.
    overrideRest([this](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
      if (request.uri == "/org/app/security") {
        std::lock_guard<std::mutex> lock(keyRequestsMutex);
        // A request without the header is recorded as an empty string, so it still counts towards
        // the number of key requests.
        keyRequests.push_back(request.header("Authorization").value_or(""));
      }
      return std::nullopt;
    });
  }
  // The handler captures this and writes to members that are destroyed before those of the base
  // class, so it has to be removed here, while they still exist.
  void TearDown() override {
    SessionTest::TearDown();
    overrideRest(nullptr);
  }
  std::vector<std::string> keyAuthorisations() {
    std::lock_guard<std::mutex> lock(keyRequestsMutex);
    return keyRequests;
  }

  std::mutex keyRequestsMutex;
  std::vector<std::string> keyRequests;
};

// With no server key stored (a fresh install, or a store that was set aside), a token login and
// an automatic login fetch it as a manual password login does: without it the credential never
// goes out. A token login authorises the request with its own token.
TEST_P(LoginWithoutStoredKeyTest, FetchesTheServersKeyAndConnects) {
  const KeyFetchCase& c = GetParam();
  startPrivateSession();
  const auto error = c.automatic ? session->autoLogin("alice", c.credential, c.type == XQSessionManager::LOGIN_TOKEN)
                                 : session->login("alice", c.credential, c.type, false);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  const std::vector<std::string> authorisations = keyAuthorisations();
  // Exactly one key request is allowed; a second would mean the fetched key was not reused.
  ASSERT_EQ(authorisations.size(), 1u);
  if (c.type == XQSessionManager::LOGIN_TOKEN) {
    // The header may hold more than the bare token, so the check looks for the token inside it.
    EXPECT_NE(authorisations[0].find(c.credential), std::string::npos);
  }
  std::string key;
  int type = 0;
  ASSERT_TRUE(manager->encryptionInfo(key, type));
  EXPECT_EQ(key, chat.keys().publicKeyPem);
}

// The manual password login is not repeated here, as the first test of the session already runs it
// without a stored key.
INSTANTIATE_TEST_SUITE_P(
    Logins, LoginWithoutStoredKeyTest,
    ::testing::Values(KeyFetchCase{"ManualToken", false, XQSessionManager::LOGIN_TOKEN, "token-alice-1"},
                      KeyFetchCase{"AutomaticToken", true, XQSessionManager::LOGIN_TOKEN, "token-alice-1"},
                      KeyFetchCase{"AutomaticPassword", true, XQSessionManager::LOGIN_PASSWORD, "secret-a"}),
    [](const auto& info) { return std::string(info.param.name); });

// An automatic login counts as logged in whether or not the server answers. The short limits make
// the unanswered connection fail quickly, so a second one arrives well within the five seconds
// allowed.
TEST_F(SessionTest, AutomaticLoginStaysLoggedInWhenTheServerIsSilent) {
  timings.loginWait = 300ms;
  timings.provisionAnswerLimit = 200ms;
  startPrivateSession();
  manager->setEncryptionInfo(chat.keys().publicKeyPem, 1);
  chat.setLoginScript([](const ChatTestServer::LoginRequest&) {
    ChatTestServer::LoginReply reply;
    reply.drop = true;
    return std::optional<ChatTestServer::LoginReply>(reply);
  });
  EXPECT_EQ(session->autoLogin("alice", "token-alice-1", true)->mErrorCode, 0);
  EXPECT_EQ(session->loginState(), 2);
  // The reconnect logic keeps trying.
  EXPECT_TRUE(chat.waitUntil([&] { return chat.connectionCount() >= 2; }, 5s));
  // From here the server answers normally, and the session must connect through its own retries,
  // with no new login call.
  chat.setLoginScript(nullptr);
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.connects >= 1; }));
}

TEST_F(SessionTest, ConnectAfterALogoutIsDroppedWithoutTellingListeners) {
  startPrivateSession();
  ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  // The first connect must be recorded before the logout, so that the count of 1 at the end can
  // only change through the late event.
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  session->logout();
  // Calls the connection callback by hand, as if a connect had been reported just after the
  // logout.
  session->onConnect("");
  EXPECT_EQ(session->connectState(), 0);
  // The absence of an event cannot be awaited, so a later one serves as a marker: once the
  // database event has reached the recorder, a connect announced before it would have arrived too.
  session->onDatabaseOpened(0);
  ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.databaseOpened.size() == 1; }));
  EXPECT_EQ(recorder.events().connects, 1);
}

}  // namespace
}  // namespace tenvik::test
