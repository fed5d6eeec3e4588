// The presence manager against loopback REST hosts (the requests, their statuses and the reading
// of the replies) and its notifications, read directly and delivered by the loopback chat server
// to a logged-in session.
#include "src/presence/XQPresenceManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <tuple>

#include "tests/core/support/RestHostsTestSupport.h"
#include "tests/core/session/SessionTestSupport.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000'000;

// Every batch of presences a listener hears, awaitable.
class PresenceRecorder : public XQPresenceManagerListener {
 public:
  // Runs on the session's callback thread while the test waits on its own, hence the lock. One
  // call adds one batch, however many records it carries.
  void onPresenceUpdated(const std::vector<std::shared_ptr<XQPresence>>& presences) override {
    std::lock_guard<std::mutex> guard(mutex);
    batches.push_back(presences);
    changed.notify_all();
  }
  // Waits for at least this many batches and gives up with false after ten seconds. Batches that
  // arrived before the call count too, so there is no race with an early delivery. It cannot show
  // that no further batch follows; pair it with drain and count for that.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return batches.size() >= count; });
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return batches.size();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::shared_ptr<XQPresence>>> batches;
};

// Returns once every task posted to |thread| before the call has run.
void drain(XQTaskQueue::XQTaskQueueThread& thread) {
  // The task refers to this local promise, so the function must not return before the task has
  // run; the wait below ensures that.
  std::promise<void> done;
  thread.executeTask([&] { done.set_value(); });
  done.get_future().wait();
}

class PresenceManagerTest : public RestHostsTest {
 protected:
  void SetUp() override {
    makeManager(makeOptions());
    logInOnHosts("me", kNow);
    // The space and the capital are deliberate input: the publish request is expected to carry
    // this name as phone%201.
    manager->setDeviceResource("Phone 1");
    answerOnHosts();
    session = std::make_shared<XQSessionManager>(manager);
    // Sets the login state by hand, with no chat login. With state 2 the operations send their
    // requests; ChecksComeBeforeAnyRequest sets 0 and gets error 201 instead.
    XQSessionManagerPeer::setLoginState(*session, 2);
    presence = std::make_shared<XQPresenceManager>(manager, session);
    presence->setRequestTimeout(5);
  }
  void TearDown() override { presence.reset(); }

  std::shared_ptr<XQSessionManager> session;
  std::shared_ptr<XQPresenceManager> presence;
  // Output list shared by the calls of one test. It keeps its contents between calls, which the
  // reply tests use to tell a replaced list from an untouched one.
  std::vector<std::shared_ptr<XQPresence>> presences;
};

TEST_F(PresenceManagerTest, OperationsSendTheirRequests) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<XQError>()> run;
    std::string method;
    std::string uri;
    std::string body;
  };
  std::vector<std::string> members;
  // Some values are picked to expose conversions. 2147483648 is one more than a signed 32-bit
  // integer holds and 3000000000 is also beyond it, so a narrowed number would show in the URI.
  // The names "b","a" must keep their order, and the quote in b"c must arrive escaped.
  const std::vector<Case> cases = {
      {"publish", [&] { return presence->publishPresence(3, ""); }, "POST", "/org/app/users/me/presence/phone%201/3",
       R"({"ext":""})"},
      {"subscribe", [&] { return presence->subscribePresences({"b", "a"}, presences, 2147483648LL); }, "POST",
       "/org/app/users/me/presence/2147483648", R"({"usernames":["b","a"]})"},
      {"unsubscribe", [&] { return presence->unsubscribePresences({"a", "b\"c"}); }, "DELETE",
       "/org/app/users/me/presence", R"(["a","b\"c"])"},
      {"sublist", [&] { return presence->fetchSubscribedMembers(members, 2, 20); }, "GET",
       "/org/app/users/me/presence/sublist?pageNum=2&pageSize=20", ""},
      {"sublist of large pages", [&] { return presence->fetchSubscribedMembers(members, 3000000000u, 20); }, "GET",
       "/org/app/users/me/presence/sublist?pageNum=3000000000&pageSize=20", ""},
      {"states", [&] { return presence->fetchPresenceStatus({"a"}, presences); }, "POST", "/org/app/users/me/presence",
       R"({"usernames":["a"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRequests();
    // One body serves two checks: the request is recorded whatever the reply says, and the
    // returned code then shows which operations insist on JSON.
    script({reply(200, "not json but 2xx")});
    const auto error = c.run();
    const auto sent = calls(primary);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].uri, c.uri);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer T0");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // A reply that is not JSON passes for publish and unsubscribe only.
    const bool passes = std::string(c.name) == "publish" || std::string(c.name) == "unsubscribe";
    EXPECT_EQ(error->mErrorCode, passes ? 0 : 1);
  }
}

TEST_F(PresenceManagerTest, ChecksComeBeforeAnyRequest) {
  EXPECT_EQ(presence->subscribePresences({}, presences, 10)->mDescription, "presence param is nil");
  EXPECT_EQ(presence->unsubscribePresences({})->mErrorCode, 1);
  EXPECT_EQ(presence->fetchPresenceStatus({}, presences)->mErrorCode, 1);
  XQSessionManagerPeer::setLoginState(*session, 0);
  EXPECT_EQ(presence->publishPresence(1, "x")->mErrorCode, 201);
  std::vector<std::string> members;
  EXPECT_EQ(presence->fetchSubscribedMembers(members, 1, 1)->mDescription, "User is not logged in");
  // Both conditions fail here, an empty list and no login. The result is 1 and not 201, so the
  // argument is checked before the login.
  EXPECT_EQ(presence->fetchPresenceStatus({}, presences)->mErrorCode, 1);
  EXPECT_TRUE(calls(primary).empty());
}

TEST_F(PresenceManagerTest, StatusesDecideAttemptsAndCodes) {
  struct Case {
    const char* name;
    // Replies are handed out in order and the last one repeats: "401 twice" scripts a single 401,
    // yet two calls are expected to receive it.
    std::vector<TestHttpReply> replies;
    int code;
    size_t primaryCalls;
  };
  // A 401 or a 504 is tried once more, the other failures are not. In "504 then 200" the second
  // reply is an object without "result":"ok", so the outcome is 303 as in "result not ok". For a
  // 400 the result text picks the code: the self-subscription message gives 1101, the other text
  // 1100.
  const std::vector<Case> cases = {
      {"401 then 200", {reply(401), reply(200, R"({"result": "ok"})")}, 0, 2},
      {"401 twice", {reply(401)}, 202, 2},
      {"504 twice", {reply(504)}, 300, 2},
      {"504 then 200", {reply(504), reply(200, "{}")}, 303, 2},
      {"400", {reply(400, R"({"result": "too long"})")}, 1100, 1},
      {"400 self", {reply(400, R"({"result": "you can't sub yourself!"})")}, 1101, 1},
      {"403", {reply(403)}, 303, 1},
      {"404", {reply(404)}, 204, 1},
      {"402", {reply(402)}, 1, 1},
      {"500", {reply(500)}, 1, 1},
      {"result not ok", {reply(200, R"({"result": "fail"})")}, 303, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRequests();
    script(c.replies);
    const auto error = presence->publishPresence(1, "d");
    EXPECT_EQ(error->mErrorCode, c.code);
    EXPECT_EQ(calls(primary).size(), c.primaryCalls);
    // Even after a 504 the second attempt goes to the same host, not to the backup.
    EXPECT_TRUE(calls(backup).empty());
  }
  // The second attempt after a 401 carries the refreshed token.
  clearRequests();
  script({reply(401), reply(200)});
  presence->publishPresence(1, "d");
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer T1");
  // An unsubscribe reply object without "ok" is a general error.
  script({reply(200, R"({"result": "fail"})")});
  // The same body makes publishPresence return 303, so the two operations map a refused result
  // differently.
  EXPECT_EQ(presence->unsubscribePresences({"a"})->mErrorCode, 1);
}

TEST_F(PresenceManagerTest, RepliesAreReadIntoPresenceRecords) {
  script({reply(200, R"({"result": [
      {"uid": "a", "last_time": 100, "expiry": 200, "ext": "busy", "status": {"ios": "2", "web": 7, "pc": "x"}},
      {"uid": "b"}, {"uid": 5, "last_time": 1}, "x",
      {"uid": "c", "last_time": 1.5}]})")});
  // A leftover record, to prove that a reply with a result list replaces the caller's records
  // instead of adding to them.
  presences.push_back(std::make_shared<XQPresence>("stale"));
  auto error = presence->subscribePresences({"a"}, presences, 60);
  EXPECT_EQ(error->mErrorCode, 0);
  // Of the five entries two remain. "b" has no last_time, the third has a uid that is not a
  // string, and "x" is not an object.
  ASSERT_EQ(presences.size(), 2u);
  EXPECT_EQ(presences[0]->publisher(), "a");
  EXPECT_EQ(presences[0]->lastTime(), 100);
  EXPECT_EQ(presences[0]->expiry(), 200);
  EXPECT_EQ(presences[0]->ext(), "busy");
  // Only string states are kept: "2" becomes 2, the bare number 7 is dropped with its key, and
  // "x", which is no number, is kept as 0.
  EXPECT_EQ(presences[0]->getStatusList(), (std::map<std::string, int>{{"ios", 2}, {"pc", 0}}));
  EXPECT_EQ(presences[1]->publisher(), "c");
  EXPECT_EQ(presences[1]->lastTime(), 1);

  script({reply(200, "{}")});
  EXPECT_EQ(presence->fetchPresenceStatus({"a"}, presences)->mErrorCode, 0);
  // A reply without a result list succeeds but leaves the caller's records alone, while the empty
  // list scripted next clears them.
  EXPECT_EQ(presences.size(), 2u);  // untouched
  script({reply(200, R"({"result": []})")});
  EXPECT_EQ(presence->fetchPresenceStatus({"a"}, presences)->mErrorCode, 0);
  EXPECT_TRUE(presences.empty());

  std::vector<std::string> members{"kept"};
  script({reply(200, R"({"result": {"sublist": [{"uid": "x"}, {"uid": 3}, "y", {"uid": "z"}]}})")});
  EXPECT_EQ(presence->fetchSubscribedMembers(members, 1, 10)->mErrorCode, 0);
  // Unlike the presence records, members are appended: "kept" stays in front. The numeric uid and
  // the bare string "y" are skipped.
  EXPECT_EQ(members, (std::vector<std::string>{"kept", "x", "z"}));
}

// A number beyond the 64 bits a record holds keeps its record, held at the nearer end of the range.
TEST_F(PresenceManagerTest, NumbersBeyondTheRecordAreHeldAtItsLimits) {
  PresenceRecorder recorder;
  presence->addListener(&recorder);
  presence->onReceivePresence(R"({"type":"presence","data":{"event":"update","values":[
      {"uid":"a","last_time":18446744073709551615,"expiry":1e300},
      {"uid":"b","last_time":-1e300,"expiry":-9223372036854775808},
      {"uid":"c","last_time":9223372036854775807,"expiry":12.9}]}})");
  ASSERT_TRUE(recorder.waitFor(1));
  // The manager was given the address of a local object, so the recorder is unregistered before it
  // goes out of scope.
  presence->removeListener(&recorder);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // For "a", 18446744073709551615 and 1e300 both end at the maximum. For "b", -1e300 is raised to
  // the minimum and the other value is exactly the minimum. For "c", the exact maximum survives
  // without rounding and 12.9 loses its fraction.
  const std::vector<std::tuple<std::string, int64_t, int64_t>> expected{
      {"a", kMax, kMax}, {"b", kMin, kMin}, {"c", kMax, 12}};
  std::vector<std::tuple<std::string, int64_t, int64_t>> heard;
  for (const auto& record : recorder.batches[0]) heard.emplace_back(record->publisher(), record->lastTime(), record->expiry());
  EXPECT_EQ(heard, expected);
}

TEST_F(PresenceManagerTest, NotificationsReachEveryListenerOnTheCallbackThread) {
  PresenceRecorder first;
  PresenceRecorder second;
  const std::string update =
      R"({"type":"presence","data":{"event":"update","values":[{"uid":"a","last_time":5}]}})";
  presence->onReceivePresence(update);  // no listener: nothing posted
  presence->addListener(&first);
  // Added a second time on purpose: the count of 1 below shows that a listener registered twice
  // hears an update once.
  presence->addListener(&first);
  presence->addListener(&second);
  presence->addListener(nullptr);
  // Six payloads that must produce nothing, then one valid update. With the valid one last, its
  // arrival followed by a drain leaves time for a wrongly accepted payload to show up as an extra
  // batch.
  for (const std::string& payload :
       {std::string("nope"), std::string(R"({"data": 1})"), std::string(R"({"data": {}})"),
        std::string(R"({"data": {"event": "delete", "values": [{"uid":"a","last_time":5}]}})"),
        std::string(R"({"data": {"event": "update", "values": []}})"),
        std::string(R"({"data": {"event": "update"}})"), update}) {
    presence->onReceivePresence(payload);
  }
  ASSERT_TRUE(first.waitFor(1));
  ASSERT_TRUE(second.waitFor(1));
  // waitFor is satisfied by the first batch, so the queue is emptied before the exact counts are
  // compared.
  drain(*session->callbackThread());
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 1u);
  EXPECT_EQ(first.batches[0][0]->publisher(), "a");

  presence->removeListener(&first);
  // Removing a listener that is no longer registered must be harmless.
  presence->removeListener(&first);
  presence->onReceivePresence(update);
  // The wait is on the second listener because the first should hear nothing; the drain then gives
  // a stray delivery to the first its chance before the count.
  ASSERT_TRUE(second.waitFor(2));
  drain(*session->callbackThread());
  EXPECT_EQ(first.count(), 1u);
  presence->clearListeners();
}

// An update still queued on the callback thread when the login ends reaches no listener.
TEST_F(PresenceManagerTest, AQueuedUpdateOfAnEndedLoginIsDropped) {
  PresenceRecorder recorder;
  presence->addListener(&recorder);
  {
    // Keeps the callback thread busy so that the update stays queued while the login changes.
    HeldWorker held(session->callbackThread());
    presence->onReceivePresence(R"({"type":"presence","data":{"event":"update","values":[{"uid":"a","last_time":5}]}})");
    // Confirms that the update is in the queue before the login ends; otherwise the test could
    // pass without a queued update to drop.
    ASSERT_TRUE(held.waitQueued(1));
    XQSessionManagerPeer::nextLogin(*session);
  }
  EXPECT_EQ(recorder.count(), 0u);
  presence->clearListeners();
}

// A presence notice that the loopback chat server delivers to a logged-in session.
class PresenceSessionTest : public SessionTest {};

TEST_F(PresenceSessionTest, NoticesOfTheChatServerReachTheListeners) {
  startPrivateSession();
  auto presence = std::make_shared<XQPresenceManager>(manager, session);
  PresenceRecorder recorder;
  // Registered before the login, so that no notice can arrive while there is no listener.
  presence->addListener(&recorder);
  ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  pb::Meta meta;
  // Unlike the tests above, which call onReceivePresence themselves, this one sends the payload
  // inside a NOTIFY message, so the session has to pass it on to the presence manager.
  meta.set_ns(pb::Meta::NOTIFY);
  meta.mutable_from()->set_name("presence-service");
  meta.set_payload(
      R"({"type":"presence","data":{"event":"update","values":[{"uid":"bob","last_time":9,"status":{"web":"1"}}]}})");
  chat.deliver("alice", meta);
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_EQ(recorder.batches[0][0]->publisher(), "bob");
  EXPECT_EQ(recorder.batches[0][0]->getStatusList().at("web"), 1);
  session->logout();
  // The recorder is declared after the manager and would be destroyed first, so the manager is
  // released while its listener still exists.
  presence.reset();
}

}  // namespace
}  // namespace tenvik::test
