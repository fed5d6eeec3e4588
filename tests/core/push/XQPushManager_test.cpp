// The push manager against loopback REST hosts (priority 1 and a backup of priority 2): the
// configuration read and its cache, the updates and their bodies, the silent-mode, language and
// template requests with their replies, the status handling of each request form, and the
// download of every conversation's silent mode with its sync time stamp.
#include "src/push/XQPushManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "tests/core/support/RestHostsTestSupport.h"
#include "tests/core/session/SessionTestSupport.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPushNow = 1'700'000'000'000;
// The user "u x" and the device "Phone 1" both hold a space on purpose: the URIs compared below
// then also prove the percent-encoding, and the resource shows that the device name is put in
// lower case.
constexpr char kUserPath[] = "/org/app/users/u%20x";
constexpr char kResource[] = "resource=phone%201";

// Records every remind value the manager hands to messaging; the store refuses the rows of the
// ids in |refused|.
class RemindRecorder : public XQConversationRemindUpdater {
 public:
  // The call is recorded before the refusal is decided, so |calls| also lists the ids that were
  // refused; tests that retry after a refusal clear it first. The lock is needed because some
  // tests run the push manager on a second thread.
  bool updateConversationRemindType(const std::string& id, unsigned remindType) override {
    std::lock_guard<std::mutex> guard(mutex);
    calls.emplace_back(id, remindType);
    return refused.count(id) == 0;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, unsigned>> calls;
  // Tests change this set directly, without the lock, which is sound as long as no manager call is
  // running on another thread at that moment.
  std::set<std::string> refused;
};

// Sets up a logged-in user with a real store on disk and a push manager that talks to the loopback
// hosts. The manager gets the address of |reminds|, so the recorder has to outlive it; TearDown
// and the order of the members both see to that.
class PushManagerTest : public RestHostsTest {
 protected:
  // The order matters: the configuration manager has to exist and hold the login before the
  // session and the store are built on it, and the store has to be open before the token is saved.
  // The push manager comes last because it takes all of them.
  void SetUp() override {
    makeManager(makeOptions());
    options->deviceUuid = "uuid-1";
    logInOnHosts("u x", kPushNow);
    manager->setDeviceResource("Phone 1");
    answerOnHosts();
    session = std::make_shared<XQSessionManager>(manager);
    // State 2 is the one in which requests go out; with 0 or 1 the manager's calls end in 201, as
    // the tests below show.
    XQSessionManagerPeer::setLoginState(*session, 2);
    database = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    database->setConfigManager(manager);
    ASSERT_TRUE(database->open("u x", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    ASSERT_TRUE(database->saveToken("u x", "T0", kPushNow));  // the user's profile row
    push = std::make_unique<XQPushManager>(manager, session, &reminds, database);
    push->setRequestTimeout(5);
  }
  // The push manager goes first, while the store and the recorder it uses are still whole; after
  // that the store is cut off from the configuration manager.
  void TearDown() override {
    push.reset();
    database->setConfigManager(nullptr);
  }


  std::shared_ptr<XQSessionManager> session;
  std::shared_ptr<XQDatabase> database;
  RemindRecorder reminds;
  std::unique_ptr<XQPushManager> push;
  // -1 marks an error that no call has written. Tests set it back before a call so that a 0 is
  // known to come from that call and not from the one before.
  XQError error{-1};
};

constexpr char kConfigReply[] =
    R"({"entities": [{"nickname": "Ann", "notification_display_style": 1, "notification_no_disturbing": true,
        "notification_no_disturbing_start": 22, "notification_no_disturbing_end": 7}]})";

// ---- configuration ------------------------------------------------------------------------------

TEST_F(PushManagerTest, ReadSendsTheUserRequestAndCachesTheConfiguration) {
  // Scripted replies are used in order and the last one is repeated, so a single reply can answer
  // several requests. A case that lists one 401 therefore gets 401 on its second attempt too.
  script({reply(200, kConfigReply)});
  const auto configs = push->getUserConfigsFromServer(error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_TRUE(configs);
  EXPECT_EQ(configs->getDisplayName(), "Ann");
  EXPECT_EQ(configs->getNoDisturbingStartHour(), 22);
  // This compares pointers: the cache has to hold the very object the read returned, not an equal
  // one.
  EXPECT_EQ(push->getPushConfigs(), configs);
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].uri, kUserPath);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer T0");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");

  // Ending the manager's use empties the cache, so a later user does not see this configuration.
  // The login-change test further down relies on it.
  push->onDestroy();
  EXPECT_FALSE(push->getPushConfigs());
}

// One row of a status table: the statuses the main host answers with, the last one repeating, then
// the expected error code and the number of requests seen by each host. Requests for a new token
// are not among those that calls() returns, so "401 then 200" counts 2 and not 3.
struct StatusCase {
  const char* name;
  bool withBackup;
  std::vector<int> primaryStatuses;
  int code;
  size_t primaryCalls;
  size_t backupCalls;
};

// The read makes two attempts at most. A 401, 404 or 504 is tried again on the same host, while a
// 500 moves to the backup if there is one. A 200 whose body can't be parsed is final after one
// request, though it ends in the same 209 as the 500.
TEST_F(PushManagerTest, ReadStatusesDecideAttemptsHostsAndCodes) {
  const std::vector<StatusCase> cases = {
      {"401 then 200", true, {401, 200}, 0, 2, 0},
      {"401 twice", true, {401}, 202, 2, 0},
      {"404 twice", true, {404}, 204, 2, 0},
      {"504 stays on the host", true, {504}, 300, 2, 0},
      {"500 switches host", true, {500}, 209, 1, 1},
      {"500 with a single host", false, {500}, 209, 2, 0},
      {"reply not JSON", true, {200}, 209, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useHosts(c.withBackup);
    clearRequests();
    std::vector<TestHttpReply> replies;
    // The case is picked out by its name, so renaming the row would quietly give it a valid body
    // and change what it tests.
    const bool notJson = std::string(c.name) == "reply not JSON";
    // Error statuses also carry a good configuration body, so a failure can only come from the
    // status.
    for (int status : c.primaryStatuses) replies.push_back(reply(status, notJson ? "nope" : kConfigReply));
    script(replies);
    error = XQError(-1);
    const auto configs = push->getUserConfigsFromServer(error);
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_EQ(configs != nullptr, c.code == 0);
    // A failed read has to empty the cache as well. The row "401 twice" proves it, because the
    // successful row before it has just filled the cache.
    EXPECT_EQ(push->getPushConfigs(), configs);
    EXPECT_EQ(calls(primary).size(), c.primaryCalls);
    EXPECT_EQ(calls(backup).size(), c.backupCalls);
  }
  // After a 401 the second attempt carries the new token.
  useHosts(true);
  clearRequests();
  script({reply(401), reply(200, kConfigReply)});
  push->getUserConfigsFromServer(error);
  ASSERT_EQ(calls(primary).size(), 2u);
  EXPECT_EQ(calls(primary)[1].header("Authorization"), "Bearer T1");
}

// An update is a PUT followed by a GET: the PUT's reply "{}" holds no configuration, so the cache
// can only be filled by the read. Bodies are compared as exact text, which makes the order of the
// keys and the escaping part of the check.
TEST_F(PushManagerTest, UpdatesSendTheirBodiesAndReadTheConfigurationAgain) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string body;
  };
  // The rows to watch are the ones that leave something out. Switching off drops the hours 1 and 5
  // it was given, and equal hours 8 and 8 send the mode without a start or end. An empty user id
  // is dropped from the list, but a list holding nothing else is still sent, with an empty object.
  const std::vector<Case> cases = {
      {"nickname", [&] { push->updatePushNickName("N é", error); },
       R"({"device_id":"uuid-1","nickname":"N é"})"},
      {"style", [&] { push->updatePushDisplayStyle(1, error); },
       R"({"device_id":"uuid-1","notification_display_style":1})"},
      {"off", [&] { push->updatePushNoDisturbing(0, XQPushConfigs::NO_DISTURB_OFF, 1, 5, error); },
       R"({"device_id":"uuid-1","notification_display_style":0,"notification_no_disturbing":0})"},
      {"hours", [&] { push->updatePushNoDisturbing(1, XQPushConfigs::NO_DISTURB_HOURS, 22, 7, error); },
       R"({"device_id":"uuid-1","notification_display_style":1,"notification_no_disturbing":1,)"
       R"("notification_no_disturbing_end":7,"notification_no_disturbing_start":22})"},
      {"equal hours", [&] { push->updatePushNoDisturbing(1, XQPushConfigs::NO_DISTURB_HOURS, 8, 8, error); },
       R"({"device_id":"uuid-1","notification_display_style":1,"notification_no_disturbing":1})"},
      {"bind", [&] { push->bindUserDeviceToken("tok", "fcm", error); },
       R"({"device_id":"uuid-1","device_token":"tok","notifier_name":"fcm"})"},
      {"unbind", [&] { push->unBindUserDeviceToken("fcm", error); },
       R"({"device_id":"uuid-1","device_token":"","notifier_name":"fcm"})"},
      {"groups", [&] { push->ignoreGroupsPush({"g1", "g2"}, true, error); },
       R"({"device_id":"uuid-1","notification_ignore_g1":true,"notification_ignore_g2":true})"},
      {"users", [&] { push->ignoreUsersPush({"u1", "", "u\"2"}, false, error); },
       R"({"notification_ignore_users":{"u1":false,"u\"2":false},"device_id":"uuid-1"})"},
      {"only empty users", [&] { push->ignoreUsersPush({""}, true, error); },
       R"({"notification_ignore_users":{},"device_id":"uuid-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRequests();
    // The first reply answers the PUT and the second the GET that follows it.
    script({reply(200, "{}"), reply(200, kConfigReply)});
    error = XQError(-1);
    c.run();
    EXPECT_EQ(error.mErrorCode, 0);
    const auto sent = calls(primary);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].uri, kUserPath);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[1].method, "GET");
    ASSERT_TRUE(push->getPushConfigs());
  }
}

// Covers the ways an update ends without a fresh configuration, and what then happens to the
// cached one: a refused PUT leaves it, a failed read after a good PUT clears it.
TEST_F(PushManagerTest, UpdateFailuresAndEmptyRequests) {
  // 404 ends at once and keeps the cache.
  script({reply(200, kConfigReply)});
  const auto cached = push->getUserConfigsFromServer(error);
  clearRequests();
  script({reply(404)});
  push->updatePushNickName("n", error);
  EXPECT_EQ(error.mErrorCode, 204);
  // The PUT isn't repeated after a 404, unlike the configuration read, which makes a second
  // attempt.
  EXPECT_EQ(calls(primary).size(), 1u);
  EXPECT_EQ(push->getPushConfigs(), cached);

  // The read that follows a good update decides the outcome.
  clearRequests();
  script({reply(200, "{}"), reply(404)}, {reply(404)});
  push->updatePushDisplayStyle(0, error);
  EXPECT_EQ(error.mErrorCode, 204);
  // The change itself was accepted, but the cached configuration is older than it, so the cache
  // ends up empty instead of showing the old values.
  EXPECT_FALSE(push->getPushConfigs());

  // Empty lists send nothing and leave the error alone; so does a null configuration.
  clearRequests();
  error = XQError(-1);
  push->ignoreUsersPush({}, true, error);
  push->ignoreGroupsPush({}, true, error);
  push->updateUserConfigsWithoutIgnoredGroupIds(nullptr, error);
  EXPECT_EQ(error.mErrorCode, -1);

  // Logged out: 201 without a request.
  XQSessionManagerPeer::setLoginState(*session, 0);
  push->bindUserDeviceToken("t", "n", error);
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_FALSE(push->getUserConfigsFromServer(error));
  EXPECT_EQ(error.mErrorCode, 201);
  // The requests were last cleared before the empty lists, so this also proves that those calls
  // sent nothing.
  EXPECT_TRUE(calls(primary).empty());
}

// The report goes to a path without the user's name, and its body is the caller's text as given.
// After a 401 the same body has to be sent again, which is why the second request is the one whose
// body is checked.
TEST_F(PushManagerTest, ReportPushActionPostsTheCallersJson) {
  script({reply(401), reply(200)});
  push->reportPushAction(R"({"a":1})", error);
  EXPECT_EQ(error.mErrorCode, 0);
  auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].uri, "/org/app/push/report");
  EXPECT_EQ(sent[1].body, R"({"a":1})");

  useHosts(false);
  clearRequests();
  script({reply(500)});
  push->reportPushAction("{}", error);
  // This form has its own code for a 500: 6, where the configuration read gives 209 after the same
  // two attempts.
  EXPECT_EQ(error.mErrorCode, 6);
  EXPECT_EQ(calls(primary).size(), 2u);
}

// ---- silent modes ---------------------------------------------------------------------------------

std::shared_ptr<XQSilentModeParam> param(int type, int duration = 0, std::shared_ptr<XQSilentModeTime> start = nullptr,
                                         std::shared_ptr<XQSilentModeTime> end = nullptr) {
  auto p = std::make_shared<XQSilentModeParam>();
  p->paramType = type;
  p->silentModeDuration = duration;
  p->silentModeStartTime = std::move(start);
  p->silentModeEndTime = std::move(end);
  return p;
}
std::shared_ptr<XQSilentModeTime> at(int h, int m) { return std::make_shared<XQSilentModeTime>(h, m); }

// Settings are checked before a request is built, and a bad one gives 205 with nothing sent. The
// duration is multiplied by 60,000: 10080 becomes 604800000 and is the largest value taken, so
// 10081 is refused. Interval times are padded to two digits, 7:05 becoming "07:05", and an
// interval from 0:00 to 0:00 is sent as an empty text.
TEST_F(PushManagerTest, SilentModeRequestsCarryTheirSettings) {
  struct Case {
    const char* name;
    std::shared_ptr<XQSilentModeParam> param;
    std::string body;  // empty: refused with 205 and no request
  };
  const std::vector<Case> cases = {
      {"default remind type", param(0), R"({"type":"ALL"})"},
      {"duration", param(1, 10080), R"({"ignoreDuration":604800000})"},
      {"duration too long", param(1, 10081), ""},
      {"negative duration (the limit is an upper one only)", param(1, -1), R"({"ignoreDuration":-60000})"},
      {"midnight interval", param(2, 0, at(0, 0), at(0, 0)), R"({"ignoreInterval":""})"},
      {"interval", param(2, 0, at(22, 30), at(7, 5)), R"({"ignoreInterval":"22:30-07:05"})"},
      {"hour 25", param(2, 0, at(25, 0), at(7, 5)), ""},
      {"no end", param(2, 0, at(1, 0)), ""},
      {"unknown type", param(9), ""},
      {"null", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRequests();
    // The reply says NONE whatever was asked, so the item checked below is known to be filled from
    // the reply and not from the setting passed in.
    script({reply(200, R"({"data": {"type": "NONE"}})")});
    error = XQError(-1);
    const auto item = push->setSilentModeForAll(c.param, error);
    const auto sent = calls(primary);
    if (c.body.empty()) {
      EXPECT_EQ(error.mErrorCode, 205);
      EXPECT_FALSE(item);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->remindType, XQPushConfigs::NONE);
    // The user's own silent mode is addressed like a one-to-one conversation whose id is the
    // user's name, so that name appears twice in the URI and once more as the item's id.
    EXPECT_EQ(item->conversationId, "u x");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].uri, std::string(kUserPath) + "/notification/user/u%20x?&" + kResource);
    EXPECT_EQ(sent[0].body, c.body);
  }
  // A conversation keeps "DEFAULT".
  clearRequests();
  // The same setting as in the first row above, where it was sent as "ALL": for the whole user the
  // default has nothing to fall back on in these requests, and only a conversation sends it by its
  // own name.
  push->setSilentModeForConversation("c", XQConversation::CHAT, param(0), error);
  ASSERT_EQ(calls(primary).size(), 1u);
  EXPECT_EQ(calls(primary)[0].body, R"({"type":"DEFAULT"})");
}

// A call made while another thread is changing the login names the user as the change leaves
// it, never a name set halfway.
TEST_F(PushManagerTest, UserSilentModeNamesTheUserAsALoginChangeLeavesIt) {
  script({reply(200, R"({"data": {"type": "NONE"}})")});
  std::shared_ptr<XQSilentModeItem> item;
  // Declared outside the block because the join has to come after the login is released; joining
  // inside would wait for a call that is itself waiting for the login.
  std::thread call;
  {
    auto changing = XQConfigManagerPeer::holdLogin(*manager);
    manager->loginInfo().loginUser() = "halfway";
    call = std::thread([&] { item = push->setSilentModeForAll(param(0), error); });
    // Time for the call to read the login, were it not to wait.
    primary.waitForRequests(1, 500ms);
    manager->loginInfo().loginUser() = "u x";
  }
  call.join();
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->conversationId, "u x");
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].uri, std::string(kUserPath) + "/notification/user/u%20x?&" + kResource);
}

// Fields missing from the reply are fine and leave the defaults, so "{}" gives an item with code
// 0. A field of the wrong kind or an interval that is not two valid times gives 303 and no item:
// "08-20" lacks the minutes, and "08:00-20:61" has a minute out of range.
TEST_F(PushManagerTest, SilentModeRepliesAreReadOrRefused) {
  struct Case {
    const char* body;
    int code;
    int startHours = 0;
    int endHours = 0;
  };
  const std::vector<Case> cases = {
      {R"({})", 0},
      {R"({"data": {"ignoreInterval": "08:00-20:00", "ignoreDuration": 5}})", 0, 8, 20},
      {R"({"data": {"ignoreInterval": "08:00"}})", 303},
      {R"({"data": {"ignoreInterval": "08-20"}})", 303},
      {R"({"data": {"ignoreInterval": "25:00-20:00"}})", 303},
      {R"({"data": {"ignoreInterval": "08:00-20:61"}})", 303},
      {R"({"data": {"type": 3}})", 303},
      {R"({"data": {"ignoreDuration": "5"}})", 303},
      {R"({"data": []})", 303},
      {R"([1])", 303},
      {"not json", 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script({reply(200, c.body)});
    error = XQError(-1);
    const auto item = push->getSilentModeForAll(error);
    EXPECT_EQ(error.mErrorCode, c.code);
    ASSERT_EQ(item != nullptr, c.code == 0);
    if (!item) continue;
    // None of the rows that succeed carries a type, so this checks the default.
    EXPECT_EQ(item->remindType, XQPushConfigs::ALL);
    EXPECT_EQ(item->conversationType, 0);
    EXPECT_EQ(item->silentModeStartTime->hours, c.startHours);
    EXPECT_EQ(item->silentModeEndTime->hours, c.endHours);
  }
  // Only a reply to a change ("put" in any case) moves the sync time stamp.
  script({reply(200, R"({"timestamp": 77, "action": "get"})")});
  push->getSilentModeForAll(error);
  EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "");
  script({reply(200, R"({"timestamp": 88, "action": "PuT"})")});
  push->getSilentModeForAll(error);
  EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "88");
}

// The kind of conversation selects the path segment, "chatgroup" for a group and "user" for a
// chat. The slash in the id has to become %2F, or the id would split into two segments.
TEST_F(PushManagerTest, ConversationSilentModeUsesTheKindsPathAndUpdatesTheConversation) {
  script({reply(200, R"({"data": {"type": "NONE"}})")});
  const auto item = push->setSilentModeForConversation("g/1 x", XQConversation::GROUPCHAT, param(0), error);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->conversationId, "g/1 x");
  EXPECT_EQ(item->conversationType, XQConversation::GROUPCHAT);
  ASSERT_EQ(calls(primary).size(), 1u);
  EXPECT_EQ(calls(primary)[0].uri, std::string(kUserPath) + "/notification/chatgroup/g%2F1%20x?&" + kResource);
  script({reply(200, R"({"data": {"type": "AT"}})")});
  push->getSilentModeForConversation("c1", XQConversation::CHAT, error);
  EXPECT_EQ(calls(primary).back().method, "GET");
  EXPECT_EQ(calls(primary).back().uri, std::string(kUserPath) + "/notification/user/c1?&" + kResource);
  // A read updates the conversation just as a change does. The ids are handed over unencoded, and
  // the values are those of the reply: NONE is 2, AT is 1 and ALL is 0.
  EXPECT_EQ(reminds.calls, (std::vector<std::pair<std::string, unsigned>>{{"g/1 x", 2}, {"c1", 1}}));

  clearRequests();
  push->setSilentModeForConversation("", XQConversation::CHAT, param(0), error);
  EXPECT_EQ(error.mErrorCode, 205);
  EXPECT_TRUE(calls(primary).empty());
}

// A dot needs no encoding by the usual URI rules, so an ordinary encoder would leave these ids as
// they are. A segment of ".." could then be resolved to its parent, turning
// "/notification/user/.." into "/notification/" and naming no conversation at all.
TEST_F(PushManagerTest, ConversationIdOfDotsStaysInsideItsPathSegment) {
  for (const char* id : {"..", "."}) {
    clearRequests();
    script({reply(200, R"({"data": {"type": "NONE"}})")});
    push->setSilentModeForConversation(id, XQConversation::CHAT, param(0), error);
    ASSERT_EQ(calls(primary).size(), 1u) << id;
    const std::string encoded = std::string(id) == ".." ? "%2E%2E" : "%2E";
    EXPECT_EQ(calls(primary)[0].uri, std::string(kUserPath) + "/notification/user/" + encoded + "?&" + kResource);
  }
}

// Asks for many conversations in one request, with the ids of a kind joined by commas that are
// sent as %2C. In the reply, groups are read before users, and each entry read is handed to
// messaging at once, which is why a failure part of the way through still returns the earlier
// entries.
TEST_F(PushManagerTest, SeveralConversationsBuildTheQueryAndReadBothKinds) {
  script({reply(200, R"({"data": {"group": {"g1": {"type": "NONE"}, "g2": 5},
                                   "user": {"u1": {"type": "ALL", "ignoreDuration": 9}}}})")});
  auto items = push->getSilentModeForConversations({{"user", "u1,u2"}, {"group", "g1"}}, error);
  EXPECT_EQ(error.mErrorCode, 0);
  // The entry "g2" is the number 5 and not an object: it is passed over without an error. This
  // differs from an object with a bad field, which ends the reading with 303 further down.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items["g1"]->conversationType, 1);
  // The reply's ignoreDuration lands in the expiry time as it is, without the multiplication that
  // a duration gets when it is sent.
  EXPECT_EQ(items["u1"]->expireTimestamp, 9);
  EXPECT_EQ(calls(primary).back().uri,
            std::string(kUserPath) + "/notification?user=u1%2Cu2&group=g1&" + kResource);
  EXPECT_EQ(reminds.calls, (std::vector<std::pair<std::string, unsigned>>{{"g1", 2}, {"u1", 0}}));

  // The key "groups" is taken as well and is sent as "group".
  push->getSilentModeForConversations({{"groups", "g1"}}, error);
  EXPECT_EQ(calls(primary).back().uri, std::string(kUserPath) + "/notification?group=g1&" + kResource);

  // A bad entry ends the reading with what was read; "user" of the wrong kind keeps the groups.
  script({reply(200, R"({"data": {"group": {"g1": {}, "g2": {"type": 1}}}})")});
  items = push->getSilentModeForConversations({{"group", "g1,g2"}}, error);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_EQ(items.size(), 1u);
  script({reply(200, R"({"data": {"group": {"g1": {}}, "user": []}})")});
  items = push->getSilentModeForConversations({{"group", "g1"}}, error);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_EQ(items.size(), 1u);

  // A remind type the store refuses ends the reading with what was stored before it.
  reminds.refused = {"g2"};
  script({reply(200, R"({"data": {"group": {"g1": {}, "g2": {"type": "NONE"}, "g3": {}}}})")});
  items = push->getSilentModeForConversations({{"group", "g1,g2,g3"}}, error);
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  // "g1" was stored before the refusal, "g2" is the refused one, and "g3" comes after it and is
  // not reached.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.count("g1"), 1u);
  reminds.refused.clear();

  // Earlier requests are still on record here, so the check is that their number does not grow.
  const size_t before = calls(primary).size();
  push->getSilentModeForConversations({}, error);
  EXPECT_EQ(error.mErrorCode, 205);
  // An unknown kind and an empty id list leave nothing to ask for, which counts as an empty
  // request.
  push->getSilentModeForConversations({{"other", "x"}, {"user", ""}}, error);
  EXPECT_EQ(error.mErrorCode, 205);
  EXPECT_EQ(calls(primary).size(), before);
}

TEST_F(PushManagerTest, LanguageAndTemplate) {
  script({reply(200)});
  push->setPreferredNotificationLanguage("zh-CN", error);
  push->setPushTemplate("t1", error);
  EXPECT_EQ(error.mErrorCode, 0);
  auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].uri, std::string(kUserPath) + "/notification/language?&" + kResource);
  EXPECT_EQ(sent[0].body, R"({"translationLanguage":"zh-CN"})");
  EXPECT_EQ(sent[1].uri, std::string(kUserPath) + "/notification/template?&" + kResource);
  EXPECT_EQ(sent[1].body, R"({"templateName":"t1"})");

  // Each body serves both reads, so it carries the language and the template name together. An
  // absent key gives an empty text with code 0, while a value of the wrong kind gives 303; the
  // code is what tells the two empty results apart.
  const std::vector<std::tuple<const char*, int, std::string>> cases = {
      {R"({"data": {"language": "en", "templateName": "t"}})", 0, "en"},
      {R"({"data": {}})", 0, ""},
      {R"({"data": {"language": 5, "templateName": 5}})", 303, ""},
      {R"({"data": "x"})", 303, ""},
      {"x", 303, ""},
  };
  for (const auto& [body, code, language] : cases) {
    SCOPED_TRACE(body);
    script({reply(200, body)});
    EXPECT_EQ(push->getPreferredNotificationLanguage(error), language);
    EXPECT_EQ(error.mErrorCode, code);
    EXPECT_EQ(push->getPushTemplate(error), language.empty() ? "" : "t");
    EXPECT_EQ(error.mErrorCode, code);
  }
  EXPECT_EQ(calls(primary).back().method, "GET");
}

// The silent-mode requests share the 401 and 500 handling of the configuration read but differ on
// 404, which is final after one request here. A 429 is not tried again either.
TEST_F(PushManagerTest, CommonRequestStatuses) {
  const std::vector<StatusCase> cases = {
      {"429", true, {429}, 4, 1, 0},
      {"404", true, {404}, 204, 1, 0},
      {"401 twice", true, {401}, 202, 2, 0},
      {"500 with backup", true, {500}, 209, 1, 1},
      {"500 with a single host", false, {500}, 209, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useHosts(c.withBackup);
    clearRequests();
    // One status is enough, since the rows list a single one and the last reply repeats.
    script({reply(c.primaryStatuses[0])});
    EXPECT_FALSE(push->getSilentModeForAll(error));
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_EQ(calls(primary).size(), c.primaryCalls);
    EXPECT_EQ(calls(backup).size(), c.backupCalls);
  }
}

// ---- download -----------------------------------------------------------------------------------

std::string page(int first, int count, const std::string& tail) {
  std::string entries;
  for (int i = first; i < first + count; ++i) {
    if (!entries.empty()) entries += ",";
    entries += R"({"user": "c)" + std::to_string(i) + R"(", "value": "NONE"})";
  }
  return R"({"data": [)" + entries + "]" + tail + "}";
}

// With no stored time stamp the whole list is fetched by cursor, 100 entries a page. The third
// page has 50, fewer than the limit, so the download stops there although that page still offers a
// cursor. The time stamp of the last page, 3, is stored, and its presence switches later downloads
// to the form that asks for changes since then.
TEST_F(PushManagerTest, FirstDownloadPagesThroughTheListAndLaterOnesAskForChanges) {
  script({reply(200, page(0, 100, R"(, "cursor": "a b", "timestamp": 1)")),
          reply(200, page(100, 100, R"(, "cursor": "c2", "timestamp": 2)")),
          reply(200, page(200, 50, R"(, "cursor": "c3", "timestamp": 3)"))});
  push->getSilentModeForAllConversations(error);
  EXPECT_EQ(error.mErrorCode, 0);
  auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].uri, std::string(kUserPath) + "/notification/mute/type?limit=100&cursor=");
  EXPECT_EQ(sent[1].uri, std::string(kUserPath) + "/notification/mute/type?limit=100&cursor=a%20b");
  EXPECT_EQ(reminds.calls.size(), 250u);
  EXPECT_EQ(reminds.calls[249], (std::pair<std::string, unsigned>{"c249", 2}));
  EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "3");

  reminds.calls.clear();
  // This reply has no time stamp of its own, so the one stored afterwards, 9, is taken from the
  // entry. The unknown value "odd" is handed on as 0, the same as ALL.
  script({reply(200, R"({"data": [{"group": "g1", "value": "AT"}, {"user": "u1", "value": "odd",
                                   "update_timestamp": 9}]})")});
  push->getSilentModeForAllConversations(error);
  EXPECT_EQ(calls(primary).back().uri, std::string(kUserPath) + "/notification/muteIncr/type?limit=100&timestamp=3");
  EXPECT_EQ(reminds.calls, (std::vector<std::pair<std::string, unsigned>>{{"g1", 1}, {"u1", 0}}));
  EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "9");

  // A full page whose cursor does not move the download on is not asked again.
  clearRequests();
  script({reply(200, page(0, 100, R"(, "cursor": "same")"))});
  push->getSilentModeForAllConversations(error);
  EXPECT_EQ(calls(primary).size(), 1u);
}

// Remind types the store refuses are asked for again by the next download: the sync time stamp
// stays as it was, whether the download was the first one or a later one.
TEST_F(PushManagerTest, ADownloadWhoseRemindTypesTheStoreRefusesKeepsItsTimeStamp) {
  const std::string changes = R"({"data": [{"user": "carl", "value": "AT"}, {"user": "bob", "value": "NONE",
                                   "update_timestamp": 50}]})";
  for (const std::string stamp : {"", "7"}) {
    SCOPED_TRACE("stored time stamp '" + stamp + "'");
    database->saveSyncSilentModelLastTimeStamp(stamp);
    const std::string asked =
        std::string(kUserPath) + (stamp.empty() ? "/notification/mute/type?limit=100&cursor="
                                                : "/notification/muteIncr/type?limit=100&timestamp=" + stamp);
    reminds.refused = {"bob"};
    clearRequests();
    script({reply(200, changes)});
    push->getSilentModeForAllConversations(error);
    EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
    EXPECT_NE(error.mDescription.find("the local store refused the write"), std::string::npos) << error.mDescription;
    EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), stamp);

    // Once the store takes them, the same changes come again.
    reminds.refused.clear();
    // Refused calls are recorded too, so the list is emptied to leave the second download's calls
    // alone in it.
    reminds.calls.clear();
    push->getSilentModeForAllConversations(error);
    EXPECT_EQ(error.mErrorCode, 0);
    const auto sent = calls(primary);
    ASSERT_EQ(sent.size(), 2u);
    // The second request has to be the one built from the unchanged stamp; had 50 been stored, it
    // would ask for changes after 50 and "bob" would not come again.
    EXPECT_EQ(sent[1].uri, asked);
    EXPECT_EQ(reminds.calls, (std::vector<std::pair<std::string, unsigned>>{{"carl", 1}, {"bob", 2}}));
    EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "50");
  }
}

// A change's reply moves the sync time stamp past that change: with the conversation's remind type
// refused by the store the stamp stays, and the call fails, so the next download brings it again.
TEST_F(PushManagerTest, AConversationChangeTheStoreRefusesKeepsTheTimeStamp) {
  database->saveSyncSilentModelLastTimeStamp("7");
  script({reply(200, R"({"timestamp": 99, "action": "put", "data": {"type": "NONE"}})")});
  EXPECT_NE(push->setSilentModeForConversation("g1", XQConversation::GROUPCHAT, param(0), error), nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "99");

  reminds.refused = {"g1"};
  script({reply(200, R"({"timestamp": 120, "action": "put", "data": {"type": "AT"}})")});
  EXPECT_EQ(push->setSilentModeForConversation("g1", XQConversation::GROUPCHAT, param(0), error), nullptr);
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "99");
}

// A change's reply moves the sync time stamp past every earlier change: while a remind type the
// store refused waits for the download to bring it again, no later change's reply moves the stamp
// past it, on either road; a download read to its last page lets them move it again.
TEST_F(PushManagerTest, ARefusedRemindTypeKeepsTheTimeStampThroughLaterChanges) {
  const std::string put = R"({"timestamp": 99, "action": "put", "data": {"type": "NONE"}})";
  struct Case {
    const char* name;
    std::function<void()> refuse;
  };
  const std::vector<Case> cases = {
      {"a refused change",
       [&] {
         script({reply(200, put)});
         push->setSilentModeForConversation("g1", XQConversation::GROUPCHAT, param(0), error);
       }},
      {"a refused download",
       [&] {
         script({reply(200, R"({"data": [{"group": "g1", "value": "NONE", "update_timestamp": 50}]})")});
         push->getSilentModeForAllConversations(error);
       }},
      {"a refused read of several conversations",
       [&] {
         script({reply(200, R"({"data": {"group": {"g1": {"type": "NONE"}}}})")});
         EXPECT_TRUE(push->getSilentModeForConversations({{"group", "g1"}}, error).empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row ends with 99 stored, so the starting point has to be set again.
    database->saveSyncSilentModelLastTimeStamp("7");
    reminds.refused = {"g1"};
    c.refuse();
    EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
    reminds.refused.clear();

    script({reply(200, put)});
    ASSERT_NE(push->setSilentModeForConversation("g2", XQConversation::GROUPCHAT, param(0), error), nullptr);
    script({reply(200, put)});
    ASSERT_NE(push->setSilentModeForAll(param(0), error), nullptr);
    EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "7");

    // A download that ends early leaves the changes held; one read to its last page brings them.
    script({reply(500)});
    push->getSilentModeForAllConversations(error);
    script({reply(200, put)});
    push->setSilentModeForConversation("g2", XQConversation::GROUPCHAT, param(0), error);
    EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "7");
    clearRequests();
    script({reply(200, R"({"data": [{"group": "g1", "value": "NONE", "update_timestamp": 60}]})")});
    push->getSilentModeForAllConversations(error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_FALSE(calls(primary).empty());
    // Asking from 7 is what brings the refused change back, since that is the stamp from before
    // the refusal.
    EXPECT_EQ(calls(primary)[0].uri, std::string(kUserPath) + "/notification/muteIncr/type?limit=100&timestamp=7");
    EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "60");
    script({reply(200, put)});
    push->setSilentModeForAll(param(0), error);
    // The same reply that left the stamp alone above now moves it from 60 to 99, which shows that
    // the hold is gone.
    EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "99");
  }
}

// A full page normally means there is more to fetch, so a host that keeps sending full pages could
// keep the download going without end. The rule checked here is that a full page has to name at
// least one conversation not seen before.
TEST_F(PushManagerTest, FullPagesThatBringNothingNewEndTheDownload) {
  struct Case {
    const char* name;
    std::vector<TestHttpReply> pages;
    size_t requests;
    int code;
  };
  // A host that answers every page with the same full list and a fresh cursor.
  std::vector<TestHttpReply> endless;
  for (int n = 1; n <= 20; ++n) endless.push_back(reply(200, page(0, 100, R"(, "cursor": "k)" + std::to_string(n) + "\"")));
  endless.push_back(reply(200, page(0, 5, R"(, "timestamp": 8)")));
  const Case cases[] = {
      {"same conversations on every page", endless, 2, XQError::SERVER_DATA_ILLEGAL},
      {"pages that overlap but bring new ones",
       {reply(200, page(0, 100, R"(, "cursor": "k1")")), reply(200, page(99, 100, R"(, "cursor": "k2")")),
        reply(200, page(150, 10, R"(, "timestamp": 8)"))},
       3,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database->saveSyncSilentModelLastTimeStamp("");
    clearRequests();
    script(c.pages);
    push->getSilentModeForAllConversations(error);
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_EQ(calls(primary).size(), c.requests);
    EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), c.code == 0 ? "8" : "");
  }
}

// A reply has to carry either a list or a time stamp to count as valid; a bare time stamp is
// enough, and an empty object gives 309. The stamp is cleared before each row so that the
// first-time form is used and leftovers of the row before can't pass for a result.
TEST_F(PushManagerTest, DownloadRepliesAndStatuses) {
  const std::vector<std::tuple<const char*, int, std::string>> replies = {
      {R"({"timestamp": 42})", 0, "42"},
      {R"({})", 309, ""},
      {R"({"data": {}})", 309, ""},
      {R"({"data": [], "timestamp": 43})", 0, "43"},
      {"[]", 309, ""},
      {"x", 309, ""},
  };
  for (const auto& [body, code, stored] : replies) {
    SCOPED_TRACE(body);
    database->saveSyncSilentModelLastTimeStamp("");
    script({reply(200, body)});
    push->getSilentModeForAllConversations(error);
    EXPECT_EQ(error.mErrorCode, code);
    EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), stored);
  }
  EXPECT_TRUE(reminds.calls.empty());

  // The codes differ from those of the other requests: here a 400 gives 204, and a 404 gives 308.
  const std::vector<StatusCase> cases = {
      {"400", true, {400}, 204, 1, 0},
      {"404", true, {404}, 308, 1, 0},
      {"429", true, {429}, 4, 1, 0},
      {"401 twice", true, {401}, 202, 2, 0},
      {"401 then 200", true, {401, 200}, 0, 2, 0},
      // The first-time form is built on the main host again, never on the backup.
      {"500 with backup", true, {500}, 209, 2, 0},
      {"500 with a single host", false, {500}, 209, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useHosts(c.withBackup);
    clearRequests();
    database->saveSyncSilentModelLastTimeStamp("");
    std::vector<TestHttpReply> scripted;
    // Failing replies carry a time stamp as well, so the empty stamp checked below proves that
    // their bodies are not used.
    for (int status : c.primaryStatuses) scripted.push_back(reply(status, R"({"timestamp": 5})"));
    script(scripted);
    push->getSilentModeForAllConversations(error);
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_EQ(calls(primary).size(), c.primaryCalls);
    EXPECT_EQ(calls(backup).size(), c.backupCalls);
    EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), c.code == 0 ? "5" : "");
  }
  // The later form moves to the backup host.
  useHosts(true);
  clearRequests();
  // A stored stamp is what selects the later form.
  database->saveSyncSilentModelLastTimeStamp("7");
  script({reply(500, "{}")});
  push->getSilentModeForAllConversations(error);
  EXPECT_EQ(error.mErrorCode, 209);
  EXPECT_EQ(calls(primary).size(), 1u);
  ASSERT_EQ(calls(backup).size(), 1u);
  EXPECT_EQ(calls(backup)[0].uri, std::string(kUserPath) + "/notification/muteIncr/type?limit=100&timestamp=7");

  // State 1 is refused just like state 0.
  XQSessionManagerPeer::setLoginState(*session, 1);
  push->getSilentModeForAllConversations(error);
  EXPECT_EQ(error.mErrorCode, 201);
}

// ---- a reply that comes after its login ended -----------------------------------------------------

struct EndedLoginCase {
  const char* name;
  std::vector<TestHttpReply> replies;
  size_t held;  // the reply held until the next user is logged in; no request follows it
  std::function<void(XQPushManager&, XQError&)> call;
};

// Every row checks the same outcome: the call ends with 205, and the next user's cache, time stamp
// and conversations stay untouched. The values in the replies, such as the stamp 555, would show
// up in the new user's store if the late reply were still applied.
TEST_F(PushManagerTest, AReplyOfAnEndedLoginLeavesTheNextUsersCacheStoreAndConversationsAlone) {
  const std::vector<EndedLoginCase> cases = {
      {"configuration read", {reply(200, kConfigReply)}, 0, [](XQPushManager& p, XQError& e) { p.getUserConfigsFromServer(e); }},
      {"configuration update", {reply(200, "{}"), reply(200, kConfigReply)}, 0,
       [](XQPushManager& p, XQError& e) { p.updatePushNickName("Ann", e); }},
      {"conversation silent mode", {reply(200, R"({"timestamp": 555, "action": "put", "data": {"type": "NONE"}})")}, 0,
       [](XQPushManager& p, XQError& e) { p.setSilentModeForConversation("g1", XQConversation::GROUPCHAT, param(0), e); }},
      {"download of every silent mode",
       {reply(200, page(0, 100, R"(, "cursor": "c1", "timestamp": 1)")), reply(200, page(100, 5, R"(, "timestamp": 2)"))}, 1,
       [](XQPushManager& p, XQError& e) { p.getSilentModeForAllConversations(e); }},
      // The report's retry after a 401 would go out under the next login's renewed token.
      {"push action report", {reply(401), reply(200)}, 0,
       [](XQPushManager& p, XQError& e) { p.reportPushAction(R"({"id":"1","action":"click"})", e); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearRequests();
    std::vector<TestHttpReply> replies = c.replies;
    replies[c.held].holdUntil = c.name;
    script(replies);
    error = XQError(-1);
    std::thread caller([&] { c.call(*push, error); });
    // Waiting until the host holds the reply makes sure that the request went out under the old
    // login and that its answer is still to come.
    ASSERT_TRUE(primary.waitForHeld(c.name, 1, 10s));
    // The host's logout and the next user's login, with that user's own store.
    push->onDestroy();
    database->close();
    XQSessionManagerPeer::nextLogin(*session);
    // With a store of his own for each row, an empty time stamp can't be confused with one left by
    // an earlier row.
    const std::string bob = "bob " + std::string(c.name);  // a store of his own for each case
    manager->loginInfo().loginUser() = bob;
    ASSERT_TRUE(database->open(bob, "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    ASSERT_TRUE(database->saveToken(bob, "T0", kPushNow));
    {
      // The caller's thread is still running, hence the lock. Clearing removes what the old login
      // rightly handed over, such as the 100 conversations of the first download page, so that
      // anything recorded from here on is a fault.
      std::lock_guard<std::mutex> guard(reminds.mutex);
      reminds.calls.clear();
    }
    primary.release(c.name);
    caller.join();
    EXPECT_EQ(error.mErrorCode, 205);
    EXPECT_FALSE(push->getPushConfigs());
    EXPECT_EQ(database->getSyncSilentModelLastTimeStamp(), "");
    EXPECT_TRUE(reminds.calls.empty());
    // The index of the held reply plus one is the number of requests sent up to that point: the
    // update must not go on to its GET, and the report must not be tried again.
    EXPECT_EQ(calls(primary).size(), c.held + 1);
    // Back to the first user for the next case.
    database->close();
    // The name and the store are put back, while the session keeps its newer login; the next row
    // starts its call under that one.
    manager->loginInfo().loginUser() = "u x";
    ASSERT_TRUE(database->open("u x", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  }
}

// The token renewal before the report's second attempt takes a while: a login that ends meanwhile
// sends nothing more.
TEST_F(PushManagerTest, APushActionReportSendsNothingAfterALoginThatEndedDuringItsTokenRenewal) {
  TestHttpReply renewal = reply(200, R"({"access_token": "T1"})");
  renewal.holdUntil = "renewal";
  // Token requests get the held reply and anything else a 401, so the first attempt always leads
  // into the renewal. The reply is captured by copy, which leaves the responder independent of
  // this function's local variables.
  primary.setResponder([renewal](const TestHttpRequest& request) {
    return request.uri == kRestTokenPath ? renewal : reply(401);
  });
  clearRequests();
  std::thread caller([&] { push->reportPushAction(R"({"id":"1","action":"click"})", error); });
  ASSERT_TRUE(primary.waitForHeld("renewal", 1, 10s));
  XQSessionManagerPeer::nextLogin(*session);
  manager->loginInfo().loginUser() = "bob";
  primary.release("renewal");
  caller.join();
  EXPECT_EQ(error.mErrorCode, 205);
  // The one request is the first attempt. The token request also reached this host but is not
  // counted by calls().
  EXPECT_EQ(calls(primary).size(), 1u);
}

}  // namespace
}  // namespace tenvik::test
