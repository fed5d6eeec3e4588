// The contact manager's contact list against loopback REST hosts (priority 1 and a backup of
// priority 2) and a real store: the cache and the store, the download under the roster version,
// the download with remarks (whole and by page), remarks, and the user's other sessions.
#include "src/contact/XQContactManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "foundation/XQLog.h"
#include "foundation/XQLogCallbackInterface.h"
#include "tests/core/contact/ContactTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

constexpr char kRosters[] = "/org/app/users/me/rosters/?version=";

TEST_F(ContactManagerTest, AllContactsReadsTheStoreOnceThenTheCache) {
  database->saveContact(std::make_shared<XQContact>("a", "ra"));
  database->saveContact(std::make_shared<XQContact>("b", ""));
  EXPECT_EQ(contacts->allContacts(error), (std::vector<std::string>{"a", "b"}));
  database->deleteContact("a");
  EXPECT_EQ(contacts->allContacts(error), (std::vector<std::string>{"a", "b"}));  // the cache
  contacts->onDestroy();
  EXPECT_EQ(contacts->allContacts(error), (std::vector<std::string>{"b"}));

  std::string name = "b";
  const auto stored = contacts->fetchContactFromLocal(name, error);
  ASSERT_TRUE(stored);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(contacts->fetchAllContactsFromLocal(error).size(), 1u);

  XQSessionManagerPeer::setLoginState(*session, 0);
  error = XQError(-1);
  EXPECT_TRUE(contacts->allContacts(error).empty());
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_FALSE(contacts->fetchContactFromLocal(name, error));
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_TRUE(contacts->getContactsFromServer(error).empty());
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_TRUE(calls(primary).empty());
}

TEST_F(ContactManagerTest, DownloadReplacesTheListAndAnUnchangedVersionAnswersFromTheCache) {
  script({reply(200, R"({"data": {"version": "v1"}, "entities": [{"username": "a", "remark": "ra"},
          {"username": "b"}, {"username": ""}, "x", {"username": "a"}]})")});
  database->saveContact(std::make_shared<XQContact>("old", ""));
  EXPECT_EQ(contacts->getContactsFromServer(error), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(error.mErrorCode, 0);
  auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].uri, std::string(kRosters) + "&needReturnRemark=true");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer T0");
  EXPECT_EQ(database->getRosterVersion(), "v1");
  EXPECT_EQ(contacts->allContacts(error), (std::vector<std::string>{"a", "b"}));
  std::string a = "a";
  ASSERT_TRUE(database->getContact(a));
  EXPECT_EQ(database->getContact(a)->getRemark(), "ra");
  EXPECT_EQ(database->loadContacts().size(), 2u);  // "old" is gone

  // The same version again: nothing is read or written.
  clearRequests();
  script({reply(200, R"({"data": {"version": "v1"}, "entities": [{"username": "z"}]})")});
  database->saveContact("c");
  EXPECT_EQ(contacts->getContactsFromServer(error), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(calls(primary)[0].uri, std::string(kRosters) + "v1&needReturnRemark=true");
  EXPECT_EQ(database->loadContacts().size(), 3u);

  // A new version without entities empties the list.
  script({reply(200, R"({"data": {"version": "v2"}})")});
  EXPECT_TRUE(contacts->getContactsFromServer(error).empty());
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(database->getRosterVersion(), "v2");
  EXPECT_TRUE(database->loadContacts().empty());
  EXPECT_TRUE(contacts->allContacts(error).empty());
}

// The contact table holds each name once: a name the reply repeats is stored once, and the names
// after the repeat are stored too.
TEST_F(ContactManagerTest, ANameRepeatedInTheReplyLosesNoNameAfterIt) {
  script({reply(200, R"({"data": {"version": "v1"}, "entities": [{"username": "a"}, {"username": "a"},
          {"username": "b"}]})")});
  EXPECT_EQ(contacts->getContactsFromServer(error), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(database->loadContacts(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ContactManagerTest, UnusableDownloadRepliesChangeNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"not JSON", "nope", "Unknown server error"},
      {"no data", R"({"entities": []})", "Unknown server error"},
      {"no version", R"({"data": {}, "entities": []})", "Unknown server error"},
      {"entities not an array", R"({"data": {"version": "v9"}, "entities": {}})", "Unknown server error"},
      {"entry without a name", R"({"data": {"version": "v9"}, "entities": [{"username": "q"}, {"remark": "r"}]})",
       "getContactsFromServer() entity do not have username or remark"},
  };
  database->saveContact("keep");
  ASSERT_TRUE(database->saveRosterVersion("v0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({reply(200, c.body)});
    EXPECT_TRUE(contacts->getContactsFromServer(error).empty());
    EXPECT_EQ(error.mErrorCode, 303);
    EXPECT_EQ(error.mDescription, c.description);
    EXPECT_EQ(database->getRosterVersion(), "v0");
    EXPECT_EQ(database->loadContacts(), std::vector<std::string>{"keep"});
  }
}

TEST_F(ContactManagerTest, StatusesDecideAttemptsHostsAndCodes) {
  struct Case {
    const char* name;
    std::vector<int> primaryStatuses;
    int code;
    size_t primaryCalls;
    size_t backupCalls;
  };
  const std::vector<Case> cases = {
      {"401 then 200", {401, 200}, 0, 2, 0},
      {"401 twice", {401}, 202, 2, 0},
      {"404", {404}, 204, 1, 0},
      {"500 switches host", {500}, 300, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRequests();
    std::vector<TestHttpReply> replies;
    for (int status : c.primaryStatuses) replies.push_back(reply(status, R"({"data": {"version": "v1"}})"));
    script(replies);
    error = XQError(-1);
    contacts->getContactsFromServer(error);
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_EQ(calls(primary).size(), c.primaryCalls);
    ASSERT_EQ(calls(backup).size(), c.backupCalls);
    if (c.backupCalls) {
      EXPECT_EQ(calls(backup)[0].uri, calls(primary)[0].uri);
    }
  }
  clearRequests();
  script({reply(401), reply(200, R"({"data": {"version": "v1"}})")});
  contacts->getContactsFromServer(error);
  ASSERT_EQ(calls(primary).size(), 2u);
  EXPECT_EQ(calls(primary)[1].header("Authorization"), "Bearer T1");
}

TEST_F(ContactManagerTest, DownloadStopsWhenTheLoggedInUserChanges) {
  primary.setResponder([this](const TestHttpRequest&) {
    manager->loginInfo().loginUser() = "other";
    return reply(200, R"({"data": {"version": "v1"}, "entities": [{"username": "a"}]})");
  });
  EXPECT_TRUE(contacts->getContactsFromServer(error).empty());
  EXPECT_EQ(error.mErrorCode, 205);
  EXPECT_TRUE(database->loadContacts().empty());
}

// Every contact request of "me" answered only after "me" logged out and "bob" logged in: the
// answer fails with 205 and changes nothing of bob's (store, caches, conversations).
TEST_F(ContactManagerTest, AnAnswerAfterTheLoginEndedLeavesTheNextUsersContactsAlone) {
  struct Case {
    const char* name;
    const char* body;
    std::function<void(XQContactManager&, XQError&)> call;
  };
  const std::vector<Case> cases = {
      {"download with remarks", R"({"version": "me-v9", "data": {}, "entities": [{"username": "mine", "remark": "r"}]})",
       [](XQContactManager& m, XQError& e) { m.fetchAllContactsFromServer(e); }},
      {"download by page", R"({"data": {"contacts": [{"username": "mine", "remark": "r"}]}})",
       [](XQContactManager& m, XQError& e) {
         std::string cursor;
         m.fetchAllContactsFromServerByPage(20, cursor, e);
       }},
      {"remark", R"({"status": "ok"})",
       [](XQContactManager& m, XQError& e) {
         std::string user = "carol";
         std::string remark = "my remark";
         m.setContactRemark(user, remark, e);
       }},
      {"removal", R"({"entities": []})", [](XQContactManager& m, XQError& e) { m.deleteContact("carol", e, false); }},
      {"block-list download", R"({"data": ["mine"]})", [](XQContactManager& m, XQError& e) { m.getBlackListFromServer(e); }},
      {"block", R"({"data": {}})", [](XQContactManager& m, XQError& e) { m.saveBlackList({"mine"}, e); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bob = "bob " + std::string(c.name);  // a store of his own for each case
    TestHttpReply held = reply(200, c.body);
    held.holdUntil = c.name;
    script({held});
    error = XQError(-1);
    std::thread caller([&] { c.call(*contacts, error); });
    ASSERT_TRUE(primary.waitForHeld(c.name, 1, 10s));
    // The host's logout and bob's login with his own store.
    contacts->onDestroy();
    database->close();
    XQSessionManagerPeer::nextLogin(*session);
    manager->loginInfo().loginUser() = bob;
    ASSERT_TRUE(database->open(bob, "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    ASSERT_TRUE(database->saveToken(bob, "T0", kContactNow));
    database->saveContact(std::make_shared<XQContact>("carol", "bob's remark"));
    database->saveRosterVersion("bob-v1");
    database->addToBlackList("bobs-block");
    {
      std::lock_guard<std::mutex> guard(removals.mutex);
      removals.calls.clear();
    }
    primary.release(c.name);
    caller.join();
    EXPECT_EQ(error.mErrorCode, 205);
    EXPECT_EQ(database->loadContacts(), std::vector<std::string>{"carol"});
    std::string carol = "carol";
    const auto stored = database->getContact(carol);
    EXPECT_EQ(stored ? stored->getRemark() : "<none>", "bob's remark");
    EXPECT_EQ(database->getRosterVersion(), "bob-v1");
    EXPECT_EQ(database->getBlackList(), std::vector<std::string>{"bobs-block"});
    XQError local;
    EXPECT_EQ(contacts->allContacts(local), std::vector<std::string>{"carol"});
    EXPECT_EQ(contacts->blacklist(local), std::vector<std::string>{"bobs-block"});
    EXPECT_TRUE(removals.taken().empty());
    // Back to "me" for the next case.
    contacts->onDestroy();
    database->close();
    manager->loginInfo().loginUser() = "me";
    ASSERT_TRUE(database->open("me", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  }
}

// The contact downloads of "me" answered only after "me" logged out and logged in again: the
// answer belongs to the login that ended; it fails with 205 and stores and caches nothing.
TEST_F(ContactManagerTest, AnAnswerAfterALogoutAndTheSameUsersNextLoginIsNotTaken) {
  struct Case {
    const char* name;
    const char* body;
    std::function<void(XQContactManager&, XQError&)> call;
  };
  const std::vector<Case> cases = {
      {"contact list", R"({"data": {"version": "old-v9"}, "entities": [{"username": "old"}]})",
       [](XQContactManager& m, XQError& e) { m.getContactsFromServer(e); }},
      {"download with remarks", R"({"version": "old-v9", "data": {}, "entities": [{"username": "old"}]})",
       [](XQContactManager& m, XQError& e) { m.fetchAllContactsFromServer(e); }},
      {"download by page", R"({"data": {"contacts": [{"username": "old"}]}})",
       [](XQContactManager& m, XQError& e) {
         std::string cursor;
         m.fetchAllContactsFromServerByPage(20, cursor, e);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpReply held = reply(200, c.body);
    held.holdUntil = c.name;
    script({held});
    error = XQError(-1);
    std::thread caller([&] { c.call(*contacts, error); });
    ASSERT_TRUE(primary.waitForHeld(c.name, 1, 10s));
    // The host's logout and the next login of "me", who finds his list as the server now has it.
    contacts->onDestroy();
    manager->clearLoginInfo();
    XQSessionManagerPeer::nextLogin(*session);
    logInOnHosts("me", kContactNow);
    std::vector<std::shared_ptr<XQContact>> now{std::make_shared<XQContact>("carol", "")};
    ASSERT_TRUE(database->replaceAllContacts(now));
    ASSERT_TRUE(database->saveRosterVersion("new-v1"));
    primary.release(c.name);
    caller.join();
    EXPECT_EQ(error.mErrorCode, 205);
    EXPECT_EQ(database->loadContacts(), std::vector<std::string>{"carol"});
    EXPECT_EQ(database->getRosterVersion(), "new-v1");
    XQError local;
    EXPECT_EQ(contacts->allContacts(local), std::vector<std::string>{"carol"});
  }
}

// Runs |action| once, on the log's callback thread, when a line holding |text| is logged; done
// is ready once it has run.
struct OnLogLine : XQLogCallbackInterface {
  OnLogLine(std::string text, std::function<void()> action) : text(std::move(text)), action(std::move(action)) {
    XQLog* log = XQLog::getInstance(0);
    savedLevel = log->getLogLevel();
    log->setLogLevel(XQLog::XQLOG_LEVEL_ALL);
    log->addLogCallback(this);
  }
  ~OnLogLine() override {
    XQLog* log = XQLog::getInstance(0);
    log->removeLogCallback(this);
    log->setLogLevel(savedLevel);
  }
  void onLogCallback(const std::string& line) override {
    if (line.find(text) == std::string::npos || seen.exchange(true)) return;
    action();
    ran.set_value();
  }
  std::string text;
  std::function<void()> action;
  std::atomic<bool> seen{false};
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  XQLog::XQLogLevel savedLevel;
};

// "me"'s block-list download whose long answer is being read when "me" logs out (and the next
// user, or "me" again, logs in, then or only after the download). The logout runs on the log's
// own thread once the answer's first line is logged, so it lands while the answer is read or,
// on a slow machine, only after its write; either way the next login finds its own list, in its
// store and from blacklist(), and the download fails with 205 or answers 0.
TEST_F(ContactManagerTest, ABlockListReadAcrossALogoutStaysWithItsLogin) {
  std::string body = R"({"data": [)";
  for (int i = 0; i < 300000; ++i) body += (i ? ",\"old-" : "\"old-") + std::to_string(i) + "\"";
  body += "]}";
  struct Case {
    const char* next;
    bool loginWhileRead;
  };
  for (const Case c : {Case{"bob", false}, Case{"bob", true}, Case{"me", true}}) {
    SCOPED_TRACE(std::string(c.next) + (c.loginWhileRead ? ", logged in while the answer is read" : ""));
    const std::string own = std::string(c.next) + "s-block";
    const auto nextLogin = [&] {
      XQSessionManagerPeer::nextLogin(*session);
      logInOnHosts(c.next, kContactNow);
      ASSERT_TRUE(database->open(c.next, "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
      ASSERT_TRUE(database->saveToken(c.next, "T0", kContactNow));
      ASSERT_TRUE(database->replaceBlackList({own}));
    };
    script({reply(200, body)});
    {
      OnLogLine hook("getBlackListFromServer response: ", [&] {
        manager->clearLoginInfo();
        contacts->onDestroy();
        database->close();
        if (c.loginWhileRead) nextLogin();
      });
      contacts->getBlackListFromServer(error);
      ASSERT_EQ(hook.done.wait_for(30s), std::future_status::ready);
    }
    EXPECT_TRUE(error.mErrorCode == 205 || error.mErrorCode == 0) << error.mErrorCode;
    if (!c.loginWhileRead) nextLogin();
    XQError local;
    const std::vector<std::string> listed = contacts->blacklist(local);
    EXPECT_EQ(listed, std::vector<std::string>{own}) << listed.size() << " names";
    EXPECT_EQ(database->getBlackList(), std::vector<std::string>{own});
    // Back to "me" for the next case.
    contacts->onDestroy();
    database->close();
    XQSessionManagerPeer::nextLogin(*session);
    logInOnHosts("me", kContactNow);
    ASSERT_TRUE(database->open("me", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  }
}

// "me"'s block and unblock whose long answer is being read when "me" logs out and bob logs in.
// The logout runs on the log's own thread once the answer's line is logged, so it lands while
// the answer is read or, on a slow machine, only after its write; either way bob's block list
// stays his own, in his store and from blacklist(), and the call fails with 205 or answers 0.
TEST_F(ContactManagerTest, ABlockOrUnblockAnsweredAcrossALogoutLeavesTheNextLoginsList) {
  std::string body = R"({"data": {}, "entities": [], "pad": [)";
  for (int i = 0; i < 300000; ++i) body += (i ? "," : "") + std::to_string(i);
  body += "]}";
  struct Case {
    const char* logLine;
    std::function<void(XQContactManager&, XQError&)> call;
  };
  const Case cases[] = {
      {"saveBlackList() response: ", [](XQContactManager& m, XQError& e) { m.saveBlackList({"mallory"}, e); }},
      {"removeFromBlackList() response: ", [](XQContactManager& m, XQError& e) { m.removeFromBlackList("carol", e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    ASSERT_TRUE(database->replaceBlackList({"carol"}));
    script({reply(200, body)});
    error = XQError(-1);
    {
      OnLogLine hook(c.logLine, [&] {
        manager->clearLoginInfo();
        contacts->onDestroy();
        database->close();
        XQSessionManagerPeer::nextLogin(*session);
        logInOnHosts("bob", kContactNow);
        ASSERT_TRUE(database->open("bob", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
        ASSERT_TRUE(database->saveToken("bob", "T0", kContactNow));
        ASSERT_TRUE(database->replaceBlackList({"carol"}));
      });
      c.call(*contacts, error);
      ASSERT_EQ(hook.done.wait_for(30s), std::future_status::ready);
    }
    EXPECT_TRUE(error.mErrorCode == 205 || error.mErrorCode == 0) << error.mErrorCode;
    XQError local;
    EXPECT_EQ(contacts->blacklist(local), std::vector<std::string>{"carol"});
    EXPECT_EQ(database->getBlackList(), std::vector<std::string>{"carol"});
    // Back to "me" for the next case.
    contacts->onDestroy();
    database->close();
    XQSessionManagerPeer::nextLogin(*session);
    logInOnHosts("me", kContactNow);
    ASSERT_TRUE(database->open("me", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  }
}

TEST_F(ContactManagerTest, DownloadWithRemarksKeepsTheGoodEntriesOfAFailedReply) {
  script({reply(200, R"({"version": "v3", "data": {}, "entities": [{"username": "a", "remark": "ra"},
          {"username": 7}, {"username": "b", "remark": 5}]})")});
  auto list = contacts->fetchAllContactsFromServer(error);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_EQ(error.mDescription, "fetchAllContactsFromServer() entity do not have username or remark");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->getRemark(), "ra");
  EXPECT_EQ(list[1]->getRemark(), "");
  EXPECT_TRUE(database->loadContacts().empty());
  EXPECT_EQ(calls(primary)[0].uri, "/org/app/users/me/contacts/users/?version=&needReturnRemark=true");

  script({reply(200, R"({"data": {}, "entities": []})")});
  contacts->fetchAllContactsFromServer(error);
  EXPECT_EQ(error.mDescription, "the response do not have version");

  script({reply(200, R"({"version": "v3", "data": {}, "entities": [{"username": "a", "remark": "ra"}]})")});
  list = contacts->fetchAllContactsFromServer(error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(database->getRosterVersion(), "v3");
  EXPECT_EQ(contacts->allContacts(error), std::vector<std::string>{"a"});

  // The same version answers from the store.
  script({reply(200, R"({"version": "v3", "data": {}, "entities": [{"username": "x"}]})")});
  list = contacts->fetchAllContactsFromServer(error);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->getUsername(), "a");
}

TEST_F(ContactManagerTest, PagedDownloadAddsToTheStoreAndCarriesTheCursor) {
  database->saveContact("old");
  script({reply(200, R"({"data": {"cursor": "c2", "contacts": [{"username": "a", "remark": "ra"}, {"username": "a"}]}})")});
  std::string cursor;
  auto page = contacts->fetchAllContactsFromServerByPage(20, cursor, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(page.cursor, "c2");
  EXPECT_EQ(page.result.size(), 2u);
  EXPECT_EQ(database->loadContacts().size(), 2u);  // "old" and "a"
  EXPECT_EQ(calls(primary)[0].uri, "/org/app/users/me/contacts?limit=20&needReturnRemark=true");
  EXPECT_EQ(calls(primary)[0].header("Accept"), "application/json");

  clearRequests();
  cursor = "c 2";
  script({reply(200, R"({"data": {"contacts": []}})")});
  page = contacts->fetchAllContactsFromServerByPage(5, cursor, error);
  EXPECT_EQ(calls(primary)[0].uri, "/org/app/users/me/contacts?limit=5&cursor=c%202&needReturnRemark=true");
  EXPECT_EQ(page.cursor, "");

  struct Case {
    const char* name;
    TestHttpReply answer;
    int code;
  };
  const std::vector<Case> cases = {
      {"too large", reply(400, R"({"error_description": "page size more than max 50"})"), 112},
      {"other 400", reply(400, R"({"error_description": "bad"})"), 300},
      {"no contacts", reply(200, R"({"data": {"cursor": "x"}})"), 303},
      {"data not an object", reply(200, R"({"data": []})"), 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRequests();
    script({c.answer});
    page = contacts->fetchAllContactsFromServerByPage(100, cursor, error);
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_TRUE(page.result.empty());
    EXPECT_TRUE(page.cursor.empty());
    EXPECT_EQ(calls(primary).size(), 1u);
  }
}

// Pages add to the store whatever it holds already: a page that starts with a stored contact
// still stores the rest, and a contact fetched again takes the page's remark.
TEST_F(ContactManagerTest, PagedDownloadStoresEveryContactOfAPageOverStoredOnes) {
  database->saveContact(std::make_shared<XQContact>("a", "old"));
  database->saveContact(std::make_shared<XQContact>("kept", "k"));
  const auto remarks = [&] {
    std::map<std::string, std::string> stored;
    for (const auto& contact : contacts->fetchAllContactsFromLocal(error)) {
      stored[contact->getUsername()] = contact->getRemark();
    }
    return stored;
  };
  std::string cursor;
  script({reply(200, R"({"data": {"cursor": "c2", "contacts": [{"username": "a", "remark": "new"},
                                                                  {"username": "b", "remark": "rb"}]}})")});
  auto page = contacts->fetchAllContactsFromServerByPage(20, cursor, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(page.result.size(), 2u);
  EXPECT_EQ(remarks(), (std::map<std::string, std::string>{{"a", "new"}, {"b", "rb"}, {"kept", "k"}}));

  // The same page fetched again, with one remark changed meanwhile.
  script({reply(200, R"({"data": {"contacts": [{"username": "a", "remark": "new"}, {"username": "b"}]}})")});
  page = contacts->fetchAllContactsFromServerByPage(20, cursor, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(page.result.size(), 2u);
  EXPECT_EQ(remarks(), (std::map<std::string, std::string>{{"a", "new"}, {"b", ""}, {"kept", "k"}}));
}

TEST_F(ContactManagerTest, RemarkIsStoredOnlyAfterTheServerConfirms) {
  std::string user = "a b";
  std::string remark = "R";
  script({reply(200, R"({"status": "ok"})")});
  contacts->setContactRemark(user, remark, error);
  EXPECT_EQ(error.mErrorCode, 0);
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].uri, "/org/app/users/me/contacts/users/a%20b");
  EXPECT_EQ(sent[0].body, R"({"remark":"R"})");
  ASSERT_TRUE(database->getContact(user));
  EXPECT_EQ(database->getContact(user)->getRemark(), "R");

  struct Case {
    const char* name;
    TestHttpReply answer;
    int code;
  };
  const std::vector<Case> cases = {
      {"too long", reply(400, R"({"error_description": "remark length must less than 100"})"), 4},
      {"not a friend", reply(400, R"({"error_description": "please add as a friend first"})"), 221},
      {"other 400", reply(400, R"({"error_description": "x"})"), 303},
      {"status not ok", reply(200, R"({"status": "fail"})"), 303},
  };
  remark = "changed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({c.answer});
    contacts->setContactRemark(user, remark, error);
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_EQ(database->getContact(user)->getRemark(), "R");
  }
}

TEST_F(ContactManagerTest, OtherSessionsListTheOtherDevicesOfTheUser) {
  script({reply(200, R"({"data": [{"res": "mobile"}, {"res": "PAD_1"}, {"res": ""}, {"res": "web"}]})")});
  EXPECT_EQ(contacts->getSelfIdsOnOtherPlatform(error), (std::vector<std::string>{"me/pad_1", "me/web"}));
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(calls(primary)[0].uri, "/org/app/users/me/resources");
}

// A downloaded list the store refuses (a full disk) changes neither the stored list nor the
// stored version: the next download asks from the old version and stores the whole list.
TEST_F(ContactManagerTest, AListTheStoreRefusesKeepsTheStoredListAndItsVersion) {
  script({reply(200, R"({"data": {"version": "v1"}, "entities": [{"username": "a"}, {"username": "b"}]})")});
  contacts->getContactsFromServer(error);
  ASSERT_EQ(error.mErrorCode, 0);
  Connection* db = XQDatabasePeer::connection(*database);
  ASSERT_EQ(db->StepSql("CREATE TRIGGER refused BEFORE INSERT ON contact WHEN NEW.username = 'c' "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            SQLITE_DONE);
  script({reply(200, R"({"data": {"version": "v2"}, "entities": [{"username": "a"}, {"username": "b"}, {"username": "c"}]})")});
  contacts->getContactsFromServer(error);
  EXPECT_EQ(database->getRosterVersion(), "v1");
  EXPECT_EQ(database->loadContacts(), (std::vector<std::string>{"a", "b"}));
  db->StepSql("DROP TRIGGER refused");
  script({reply(200, R"({"data": {"version": "v2"}, "entities": [{"username": "a"}, {"username": "b"}, {"username": "c"}]})")});
  contacts->getContactsFromServer(error);
  EXPECT_EQ(database->getRosterVersion(), "v2");
  EXPECT_EQ(database->loadContacts(), (std::vector<std::string>{"a", "b", "c"}));
}

// A remark or a page the server gave but the store refused (a full disk, or one row of the page)
// is a failure: what is read back stays the stored contacts, and a page is stored whole or not
// at all, so that it is asked for again.
TEST_F(ContactFullDiskTest, ARemarkOrPageTheStoreRefusesIsAFailure) {
  ASSERT_TRUE(database->saveContact(std::make_shared<XQContact>("a", "old")));
  const auto remarks = [&] {
    std::map<std::string, std::string> stored;
    for (const auto& contact : contacts->fetchAllContactsFromLocal(error)) {
      stored[contact->getUsername()] = contact->getRemark();
    }
    return stored;
  };
  const std::map<std::string, std::string> before{{"a", "old"}};
  const char* page = R"({"data": {"cursor": "c2", "contacts": [{"username": "a", "remark": "paged"},
                                                                 {"username": "b"}]}})";
  std::string cursor;
  Connection* db = XQDatabasePeer::connection(*database);
  ASSERT_EQ(db->StepSql("CREATE TRIGGER refused BEFORE INSERT ON contact WHEN NEW.username = 'b' "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            SQLITE_DONE);
  script({reply(200, page)});
  EXPECT_TRUE(contacts->fetchAllContactsFromServerByPage(20, cursor, error).result.empty());
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  EXPECT_EQ(remarks(), before);
  ASSERT_EQ(db->StepSql("DROP TRIGGER refused"), SQLITE_DONE);

  std::string user = "a";
  std::string remark = "new";
  disk.failAfter(0);
  script({reply(200, R"({"status": "ok"})")});
  contacts->setContactRemark(user, remark, error);
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  script({reply(200, page)});
  EXPECT_TRUE(contacts->fetchAllContactsFromServerByPage(20, cursor, error).result.empty());
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  disk.heal();
  EXPECT_EQ(remarks(), before);

  // With room again both are stored.
  script({reply(200, R"({"status": "ok"})")});
  contacts->setContactRemark(user, remark, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(contacts->fetchContactFromLocal(user, error)->getRemark(), "new");
  script({reply(200, page)});
  EXPECT_EQ(contacts->fetchAllContactsFromServerByPage(20, cursor, error).result.size(), 2u);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(remarks(), (std::map<std::string, std::string>{{"a", "paged"}, {"b", ""}}));
}

}  // namespace
}  // namespace tenvik::test
