// REST requests of alice refused 401 whose token renewal is overtaken by the host's logout and
// bob's login: the request is not repeated, so nothing of alice's goes out once her login ended,
// whether the repeat would carry bob's token or a renewal dropped with her login. And answers that
// arrive once her login ended are not read, whoever logged in next.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "src/chat/XQChatManager.h"
#include "src/chat/XQServerConversations.h"
#include "src/chat/XQServerHistoryFetcher.h"
#include "src/contact/XQContactManager.h"
#include "src/presence/XQPresenceManager.h"
#include "src/push/XQPushManager.h"
#include "src/session/XQSessionLoginStateInterface.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"
#include "src/user/XQUserInfoManager.h"
#include "tests/core/session/SessionTestSupport.h"
#include "tests/core/support/RestHostsTestSupport.h"

namespace tenvik::test {
namespace {

// Every token this test file sets is stamped with this one instant, so the tokens of alice and of
// the next login differ in text and not in time.
constexpr int64_t kRetryNow = 1'700'000'000'000;
constexpr char kRetryStoreKey[] = "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7";

// Answers LOGGED_IN at all times, even after the responder has logged alice out. The two fetchers
// that are given it therefore cannot learn of the login change from this state.
class RetryLoggedInSession : public XQSessionLoginStateInterface {
 public:
  int loginState() override { return LOGGED_IN; }
};

// Builds the REST-calling managers on one configuration manager, one session and one database, so
// that a login change made through the manager is seen by all of them. The cases are plain
// functions that take the fixture and call one manager each.
class RestRetryLoginChangeTest : public RestHostsTest {
 protected:
  // The order follows the dependencies: the configuration manager and alice's login come first,
  // then the session and the open database, then the objects that are constructed from them.
  void SetUp() override {
    makeManager(makeOptions());
    logInOnHosts("alice", kRetryNow);
    session = std::make_shared<XQSessionManager>(manager);
    XQSessionManagerPeer::setLoginState(*session, 2);
    database = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    database->setConfigManager(manager);
    ASSERT_TRUE(database->open("alice", kRetryStoreKey, false));
    conversations = std::make_shared<XQConversationManager>(nullptr, database);
    history = std::make_unique<XQServerHistoryFetcher>(
        XQServerHistoryFetcher::Services{manager, database, conversations, nullptr, nullptr, &loggedIn, nullptr});
    // The request timeouts are a few seconds, so a call that never gets its answer ends with an
    // error and does not hang the run.
    history->setRequestTimeout(std::chrono::seconds(5));
    serverConversations = std::make_unique<XQServerConversations>(
        XQServerConversations::Services{manager, database, conversations, &loggedIn, nullptr, nullptr});
    serverConversations->setRequestTimeout(std::chrono::seconds(5));
    contacts = std::make_unique<XQContactManager>(session->chatClient(), manager, database, nullptr, session);
    contacts->setRequestTimeout(5);
    push = std::make_unique<XQPushManager>(manager, session, nullptr, database);
    push->setRequestTimeout(5);
    userInfo = std::make_unique<XQUserInfoManager>(manager);
    userInfo->setRequestTimeout(5);
    presence = std::make_unique<XQPresenceManager>(manager, session);
    presence->setRequestTimeout(5);
    chat = std::make_unique<XQChatManager>(manager, session, database);
  }
  // Releases the managers in the reverse order of SetUp. The session and the database stay usable
  // until the objects built on them are gone, and only then is the login state put back and the
  // database detached from the configuration manager.
  void TearDown() override {
    chat.reset();
    presence.reset();
    userInfo.reset();
    push.reset();
    contacts.reset();
    serverConversations.reset();
    history.reset();
    conversations.reset();
    XQSessionManagerPeer::setLoginState(*session, 0);
    database->setConfigManager(nullptr);
  }

 public:  // the cases of the table call the managers
  std::shared_ptr<XQSessionManager> session;
  // Handed to the two fetchers by address, so it has to outlive them. It is declared before them,
  // and TearDown releases them explicitly.
  RetryLoggedInSession loggedIn;
  std::shared_ptr<XQDatabase> database;
  std::shared_ptr<XQConversationManager> conversations;
  std::unique_ptr<XQServerHistoryFetcher> history;
  std::unique_ptr<XQServerConversations> serverConversations;
  std::unique_ptr<XQContactManager> contacts;
  std::unique_ptr<XQPushManager> push;
  std::unique_ptr<XQUserInfoManager> userInfo;
  std::unique_ptr<XQPresenceManager> presence;
  std::unique_ptr<XQChatManager> chat;
};

using RetryCall = std::function<int(RestRetryLoginChangeTest&)>;

// Runs each manager call through the same overtaken renewal: the first request is refused with
// 401, the token request that follows changes the login, and the call must then give up.
TEST_F(RestRetryLoginChangeTest, ARefusedRequestIsNotRepeatedUnderTheNextLoginsToken) {
  // Each entry makes one call and returns its error code, so one loop can check calls whose
  // signatures and result types differ.
  const std::vector<std::pair<const char*, RetryCall>> cases = {
      {"history fetch",
       [](RestRetryLoginChangeTest& t) {
         XQError e;
         t.history->fetchHistoryMessages("bob", XQConversation::CHAT, e, 20, "", nullptr);
         return e.mErrorCode;
       }},
      {"server conversations",
       [](RestRetryLoginChangeTest& t) {
         XQError e;
         t.serverConversations->getConversationsFromServer(false, "", 10, e);
         return e.mErrorCode;
       }},
      {"contacts",
       [](RestRetryLoginChangeTest& t) {
         XQError e;
         t.contacts->getContactsFromServer(e);
         return e.mErrorCode;
       }},
      {"push configuration",
       [](RestRetryLoginChangeTest& t) {
         XQError e;
         t.push->getUserConfigsFromServer(e);
         return e.mErrorCode;
       }},
      {"push silent modes",
       [](RestRetryLoginChangeTest& t) {
         XQError e;
         t.push->getSilentModeForAllConversations(e);
         return e.mErrorCode;
       }},
      {"user info update",
       [](RestRetryLoginChangeTest& t) {
         XQError e;
         std::string result;
         t.userInfo->updateOwnUserInfo(R"({"nickname": "Al"})", result, e);
         return e.mErrorCode;
       }},
      {"user info read",
       [](RestRetryLoginChangeTest& t) {
         XQError e;
         std::string result;
         t.userInfo->fetchUsersPropertyByType({"carol"}, {"nickname"}, result, e);
         return e.mErrorCode;
       }},
      {"presence",
       [](RestRetryLoginChangeTest& t) { return t.presence->publishPresence(1, "away")->mErrorCode; }},
      {"translation languages",
       [](RestRetryLoginChangeTest& t) {
         std::vector<std::tuple<std::string, std::string, std::string>> languages;
         return t.chat->fetchSupportLanguages(languages)->mErrorCode;
       }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // The login changes inside the answer to the token request, while the call under test is still
    // waiting for it. That places the change exactly between the refusal and the possible repeat.
    const auto responder = [this](const TestHttpRequest& request) {
      if (request.uri == kRestTokenPath) {
        // While alice's token is renewed the host logs her out and bob logs in, with a token of
        // his own.
        manager->clearLoginInfo();
        manager->setLogin("bob", "pw-b", false);
        // Bob's token has a text of its own, so a repeat that picked up the current login's token
        // would show as "Bearer TB" in the header check below.
        XQConfigManagerPeer::setToken(*manager, "TB", kRetryNow);
        // The renewal itself succeeds, so a failed token request cannot be the reason why the
        // repeat stays out.
        return reply(200, R"({"access_token": "T1"})");
      }
      return reply(401, R"({"error": "unauthorized", "error_description": "expired"})");
    };
    // Both hosts answer alike, because a repeat could go to either of them; the requests of both
    // are added up below.
    primary.setResponder(responder);
    backup.setResponder(responder);
    // Drops what the previous case and the login reset left behind, so the count covers this case
    // alone.
    clearRequests();
    EXPECT_EQ(call(*this), XQError::USER_ILLEGAL_ARGUMENT);
    auto sent = calls(primary);
    for (const auto& request : calls(backup)) sent.push_back(request);
    // The one request is the first attempt, sent with alice's T0. A repeat under any token would
    // make two, and the header check tells whose token it carried.
    EXPECT_EQ(sent.size(), 1u);
    for (const auto& request : sent) EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer T0");
    // Alice again for the next case.
    manager->clearLoginInfo();
    manager->setLogin("alice", "pw", false);
    // T0 has to be back in place, since the next case expects its first request to carry it.
    XQConfigManagerPeer::setToken(*manager, "T0", kRetryNow);
  }
}

// The answer comes after the host logged alice out and the next user logged in: the caller hears
// 205 and gets nothing of the answer, whose data belong to the login that ended.
TEST_F(RestRetryLoginChangeTest, AnAnswerArrivingAfterTheLoginEndedIsNotRead) {
  // A call paired with an answer that would be good data for it. An empty result then shows that
  // the answer was dropped and not that it could not be parsed.
  struct Case {
    const char* name;
    const char* answer;
    std::function<int(RestRetryLoginChangeTest&)> call;  // the code; fails when anything was read
  };
  const std::vector<Case> cases = {
      {"user info update", R"({"data": {"nickname": "Al"}})",
       [](RestRetryLoginChangeTest& t) {
         XQError e;
         std::string result;
         t.userInfo->updateOwnUserInfo(R"({"nickname": "Al"})", result, e);
         EXPECT_EQ(result, "");
         return e.mErrorCode;
       }},
      {"user info read", R"({"data": {"carol": {"nickname": "C"}}})",
       [](RestRetryLoginChangeTest& t) {
         XQError e;
         std::string result;
         t.userInfo->fetchUsersPropertyByType({"carol"}, {"nickname"}, result, e);
         EXPECT_EQ(result, "");
         return e.mErrorCode;
       }},
      {"presence", R"({"result": [{"uid": "carol", "last_time": 5, "status": {"pc": "1"}}]})",
       [](RestRetryLoginChangeTest& t) {
         std::vector<std::shared_ptr<XQPresence>> presences;
         const int code = t.presence->fetchPresenceStatus({"carol"}, presences)->mErrorCode;
         EXPECT_TRUE(presences.empty());
         return code;
       }},
      {"translation languages", R"([{"code": "fr", "name": "French", "nativeName": "Francais"}])",
       [](RestRetryLoginChangeTest& t) {
         std::vector<std::tuple<std::string, std::string, std::string>> languages;
         const int code = t.chat->fetchSupportLanguages(languages)->mErrorCode;
         EXPECT_TRUE(languages.empty());
         return code;
       }},
  };
  // Alice as the next login is the harder round: the user name is the same before and after, so
  // comparing names would not reveal that the login in which the request was made has ended.
  for (const char* next : {"bob", "alice"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", then " + next);
      const std::string user = next;
      const std::string answer = c.answer;
      // The responder captures copies of the user and the answer, because it stays installed on
      // the server after this round's variables are gone, until the next round replaces it.
      primary.setResponder([this, user, answer](const TestHttpRequest& request) {
        // A token request is answered without touching the login, so the change happens only when
        // the call's own request has arrived.
        if (request.uri == kRestTokenPath) return reply(200, R"({"access_token": "T1"})");
        // While the request is answered the host logs alice out and the next user logs in.
        manager->clearLoginInfo();
        manager->setLogin(user, "pw-" + user, false);
        XQConfigManagerPeer::setToken(*manager, "TN", kRetryNow);
        return reply(200, answer);
      });
      // The server said 200 with valid data, yet the call must answer 205. The check for an empty
      // result sits inside each case's function.
      EXPECT_EQ(c.call(*this), XQError::USER_ILLEGAL_ARGUMENT);
      manager->clearLoginInfo();
      manager->setLogin("alice", "pw", false);
      // Puts alice and T0 back, so the next round again starts from a login that can be ended.
      XQConfigManagerPeer::setToken(*manager, "T0", kRetryNow);
    }
  }
}

}  // namespace
}  // namespace tenvik::test
