// The reaction calls against loopback REST hosts (priority 1 and the backup channel of priority
// 2, which every reaction request must reach): the requests as they arrive (method, path, query,
// headers, body), argument checks, good, failed and malformed replies, the repeats after
// transient network errors, a login change during a request, and the local rewrite of a stored
// message's reactions, also on a full disk.
#include "src/reaction/XQReactionManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "src/message/XQMessageEncoder.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/core/support/FullStoreSupport.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// The fixture pins the manager's clock to this value and hands the same value over with token T0,
// so whether the token still counts never depends on the real time of the run.
constexpr int64_t kReactionNow = 1'700'000'000'000;
// Requests for this path are answered outside the script and left out of calls(), so a token fetch
// neither uses up a scripted reply nor changes a request count.
constexpr char kTokenPath[] = "/org/app/token";
constexpr char kReactionUserPath[] = "/org/app/reaction/user/u";
// Enough for a change to succeed, but not for a read: with this body the list and detail calls end
// in 303, because they also need "data".
constexpr char kOk[] = R"({"requestStatusCode": "ok"})";

// Messaging as far as reactions need it: a fixed set of stored messages.
class FakeChatManager : public XQReactionChatManagerInterface {
 public:
  // Hands out the same object the test holds, so a rewrite by the manager shows in the test's own
  // pointer. An unknown id gives null, which stands for a message that is not stored locally.
  std::shared_ptr<XQMessage> getMessage(const std::string& messageId) override {
    const auto found = messages.find(messageId);
    return found == messages.end() ? nullptr : found->second;
  }
  // Does nothing, because the tests here look for a refused write in the XQError that the caller
  // receives.
  void withholdRefusedUpdate(const std::string&) override {}
  std::map<std::string, std::shared_ptr<XQMessage>> messages;
};

// Fixture with two loopback hosts: the backup answers from a script, while the primary is there to
// catch requests that go to the wrong host. The reaction calls run on the test's thread and the
// replies are made on a server thread, so the script, its position and the hook are shared under
// the mutex.
class ReactionTest : public ConfigTest {
 protected:
  void SetUp() override {
    makeManager(makeOptions());
    // Builds one host entry, with port and priority as JSON strings: port 8080 and priority 2 give
    // "port": "8080" and "priority": "2". The ports are known only once the servers exist, so the
    // configuration cannot be a constant.
    const auto host = [](const TestHttpServer& server, int priority) {
      return R"({"ip": "127.0.0.1", "port": ")" + std::to_string(server.port()) +
             R"(", "protocol": "http", "priority": ")" + std::to_string(priority) + R"("})";
    };
    applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [)" + host(primary, 1) + ", " + host(backup, 2) + "]}}");
    XQConfigManagerPeer::setClock(*manager, [] { return kReactionNow; });
    // Sets a token directly, so that requests can carry "Bearer T0". A token fetched from the host
    // would be T1 and would fail the header checks.
    XQConfigManagerPeer::setToken(*manager, "T0", kReactionNow);
    manager->loginInfo().loginUser() = "u";
    manager->loginInfo().loginPassword() = "pw";
    backup.setResponder([this](const TestHttpRequest& request) {
      if (request.uri == kTokenPath) return reply(200, R"({"access_token": "T1"})");
      std::lock_guard<std::mutex> guard(mutex);
      // Runs while the client still waits for its reply, which lets a test change state in the
      // middle of a request. The mutex is held here, so the hook must not call script(), which
      // would lock it again.
      if (onRequest) onRequest();
      // Serves the replies in order and then stays on the last: with two replies the indexes are
      // 0, 1, 1, 1. The script must hold at least one reply, since size() - 1 would wrap around
      // for an empty one.
      return replies[std::min(served++, replies.size() - 1)];
    });
    // A request that strays to the primary host gets an error, so it cannot pass for a success.
    primary.setReply(reply(500));
    // Built without a session and without a store, so changes touch only the message objects in
    // the fake. The test that needs a store makes a manager of its own.
    reactions = std::make_unique<XQReactionManager>(manager, nullptr, &chat, nullptr);
    reactions->setRequestTimeout(5);
  }

  // The backup host answers with |scripted| in turn, from the first (the last one repeats).
  void script(std::vector<TestHttpReply> scripted) {
    std::lock_guard<std::mutex> guard(mutex);
    replies = std::move(scripted);
    // Only the position in the script starts over. The requests the servers have recorded stay, so
    // counts taken from calls() add up over the whole test.
    served = 0;
  }
  std::vector<TestHttpRequest> calls() const {
    std::vector<TestHttpRequest> out;
    for (const auto& request : backup.requests()) {
      if (request.uri != kTokenPath) out.push_back(request);
    }
    return out;
  }
  // The one request the backup host received.
  TestHttpRequest only() const {
    // Counts from the start of the test, so this helper fits only before a second request is sent;
    // later checks use calls().back(). The expectations do not stop the function, hence the empty
    // request below instead of a read past the end.
    const auto sent = calls();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(primary.requests().empty());
    return sent.empty() ? TestHttpRequest{} : sent[0];
  }

  // The script outlives the servers: a server's thread may still answer from it (a request the
  // client gave up on) until the server is gone.
  std::mutex mutex;
  // A test that sets no script gets a plain success for every reaction request.
  std::vector<TestHttpReply> replies{reply(200, kOk)};
  size_t served = 0;
  std::function<void()> onRequest;
  TestHttpServer primary;
  TestHttpServer backup;
  FakeChatManager chat;
  // Declared after the fake whose address it is given, so it is destroyed before it.
  std::unique_ptr<XQReactionManager> reactions;
  // Starts at -1, so a 0 after a call shows that the call itself reported success.
  XQError error{-1};
};

TEST_F(ReactionTest, AddPostsTheReactionAsJsonToTheBackupHost) {
  reactions->addReaction("m1", "a b&c", error);
  EXPECT_EQ(error.mErrorCode, 0);
  const auto sent = only();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.uri, kReactionUserPath);
  EXPECT_EQ(sent.header("Authorization"), "Bearer T0");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // In the JSON body the space and the ampersand stay as they are, unlike in the query of a
  // removal. The text is compared whole, so the order of the keys counts too.
  EXPECT_EQ(sent.body, R"({"message":"a b&c","msgId":"m1"})");
}

TEST_F(ReactionTest, RemoveAndDetailEncodeOutsideValuesInTheQuery) {
  reactions->removeReaction("m&1", "a b/=", error);
  EXPECT_EQ(error.mErrorCode, 0);
  auto sent = only();
  EXPECT_EQ(sent.method, "DELETE");
  // An ampersand left as it is would end the msgId value and begin another parameter. Here "m&1"
  // becomes m%261, and the space, slash and equals sign become %20, %2F and %3D.
  EXPECT_EQ(sent.uri, std::string(kReactionUserPath) + "?msgId=m%261&message=a%20b%2F%3D");
  EXPECT_EQ(sent.body, "");

  script({reply(200, R"({"requestStatusCode": "ok", "data": {"reaction": "a b/=", "count": 3,
                         "userList": ["x", "y"], "cursor": "c2"}})")});
  // Holds an old value to show that a good reply overwrites it with the server's cursor.
  std::string next = "old";
  auto reaction = reactions->getReactionDetail("m1", "a b/=", "c 1", 20, next, error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_NE(reaction, nullptr);
  EXPECT_EQ(reaction->reaction(), "a b/=");
  EXPECT_EQ(reaction->count(), 3);
  EXPECT_EQ(reaction->userList(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(next, "c2");
  sent = calls().back();
  EXPECT_EQ(sent.method, "GET");
  // The cursor in the query is the one passed as an argument ("c 1"), not the old content of the
  // output string.
  EXPECT_EQ(sent.uri, std::string(kReactionUserPath) + "/detail?msgId=m1&message=a%20b%2F%3D&cursor=c%201&limit=20");
  EXPECT_EQ(sent.header("Authorization"), "Bearer T0");
}

TEST_F(ReactionTest, ListQueriesIdsTypeAndGroupAndReadsEachMessage) {
  // Mixes good and bad elements to show that a bad one costs only itself: the reaction without
  // count and users is dropped beside its good neighbour, while the message whose list is text and
  // the bare number are skipped. That leaves m1 and m3.
  script({reply(200, R"({"requestStatusCode": "ok", "data": [
      {"msgId": "m1", "reactionList": [{"reaction": "r", "count": 2, "userList": ["u", "v"], "state": true},
                                       {"reaction": "bad"}]},
      {"msgId": "m2", "reactionList": "not a list"},
      {"msgId": "m3", "reactionList": []},
      {"msgId": "m3", "reactionList": [{"reaction": "s", "count": 1, "userList": ["v"]}]},
      7]})")});
  auto result = reactions->getReactionList({"m1", "m&2", "m3"}, "groupchat", "g 1", error);
  EXPECT_EQ(error.mErrorCode, 0);
  auto sent = only();
  EXPECT_EQ(sent.method, "GET");
  // Each id is encoded by itself and the commas between them are not, so the ampersand in "m&2"
  // turns into %26 while the list still splits into three ids.
  EXPECT_EQ(sent.uri, std::string(kReactionUserPath) + "?msgIdList=m1,m%262,m3&msgType=groupchat&groupId=g%201");
  ASSERT_EQ(result.size(), 2u);
  ASSERT_EQ(result["m1"].size(), 1u);
  EXPECT_EQ(result["m1"][0]->reaction(), "r");
  EXPECT_TRUE(result["m1"][0]->state());
  ASSERT_EQ(result["m3"].size(), 1u);  // the later element of an id wins
  EXPECT_EQ(result["m3"][0]->reaction(), "s");

  reactions->getReactionList({"m1"}, "chat", "", error);
  // With an empty group id in a single chat, the groupId parameter is left out altogether.
  EXPECT_EQ(calls().back().uri, std::string(kReactionUserPath) + "?msgIdList=m1&msgType=chat");
  reactions->getReactionList({"", "b"}, "chat", "", error);  // an empty id keeps its place
  EXPECT_EQ(calls().back().uri, std::string(kReactionUserPath) + "?msgIdList=,b&msgType=chat");
}

TEST_F(ReactionTest, BadArgumentsAreRefusedWithoutARequest) {
  struct Case {
    std::function<void()> call;
    const char* description;
  };
  std::string next;
  // Some rows break two rules at once and so fix the order of the checks: with both texts empty
  // the message id is reported, and with no type and no ids the type is.
  const std::vector<Case> cases = {
      {[&] { reactions->addReaction("", "r", error); }, "'messageId' can not be null"},
      {[&] { reactions->addReaction("m", "", error); }, "'reaction' can not be null"},
      {[&] { reactions->removeReaction("", "", error); }, "'messageId' can not be null"},
      {[&] { reactions->removeReaction("m", "", error); }, "'reaction' can not be null"},
      {[&] { reactions->getReactionDetail("", "r", "", 5, next, error); }, "'messageId' can not be null"},
      {[&] { reactions->getReactionDetail("m", "", "", 5, next, error); }, "'reaction' can not be null"},
      {[&] { reactions->getReactionDetail("m", "r", "", 0, next, error); }, "'pageSize' must large then 0"},
      {[&] { reactions->getReactionList({}, "", "g", error); }, "'messageType' can not be null"},
      {[&] { reactions->getReactionList({"m"}, "groupchat", "", error); }, "'groupId' can not be null"},
      {[&] { reactions->getReactionList({}, "chat", "", error); }, "'messageIdList' can not be null"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that a call which reports nothing cannot pass on the code left by
    // the one before it.
    error = XQError(-1);
    c.call();
    EXPECT_EQ(error.mErrorCode, 110) << c.description;
    EXPECT_EQ(error.mDescription, c.description);
  }
  // Reads requests() and not calls(), so even a token request would be noticed.
  EXPECT_TRUE(backup.requests().empty());
}

struct ReactionReplyCase {
  const char* label;
  TestHttpReply answer;
  int code;
  std::string description;  // empty: the code's default text
};

class ReactionReplyTest : public ReactionTest, public ::testing::WithParamInterface<ReactionReplyCase> {};

TEST_P(ReactionReplyTest, EveryOperationMapsTheFailureToTheCode) {
  const ReactionReplyCase& c = GetParam();
  // The single reply repeats, so all four operations, and any repeated attempts, meet the same
  // failure.
  script({c.answer});
  const std::string expected = c.description.empty() ? XQError::defaultDescription(c.code) : c.description;
  std::string next = "keep";
  // Each entry tells whether the operation returned nothing usable. The two changes have no result
  // besides the error, so they simply return true.
  const std::vector<std::function<bool()>> operations = {
      [&] { reactions->addReaction("m1", "r", error); return true; },
      [&] { reactions->removeReaction("m1", "r", error); return true; },
      [&] { return reactions->getReactionList({"m1"}, "chat", "", error).empty(); },
      [&] { return reactions->getReactionDetail("m1", "r", "", 5, next, error) == nullptr; },
  };
  for (size_t i = 0; i < operations.size(); ++i) {
    error = XQError(-1);
    EXPECT_TRUE(operations[i]()) << i;
    EXPECT_EQ(error.mErrorCode, c.code) << i;
    EXPECT_EQ(error.mDescription, expected) << i;
  }
  // A failed detail call must leave the caller's cursor alone, so that the same page can be asked
  // for again.
  EXPECT_EQ(next, "keep");
  EXPECT_TRUE(primary.requests().empty());
}

// The text serves both as the server's description and as the expected one, so these cases also
// check that the server's wording reaches the caller. It goes into the JSON unescaped and must
// therefore hold no quotes or backslashes.
ReactionReplyCase serverText(const char* label, const std::string& text, int code) {
  return ReactionReplyCase{label, reply(400, R"({"error_description": ")" + text + R"("})"), code, text};
}

// For 404 the description is ignored: the server says "x", yet the caller gets code 1 with its
// default text. Where no description can be read, the status matters: 400 gives 1 and 500 gives
// 303. The labels become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReactionReplyTest,
    ::testing::Values(
        ReactionReplyCase{"NotFound", reply(404, R"({"error_description": "x"})"), 1, ""},
        ReactionReplyCase{"Unavailable", reply(503), 302, ""}, ReactionReplyCase{"GatewayTimeout", reply(504), 301, ""},
        ReactionReplyCase{"ConnectionDropped", TestHttpReply{200, "", {}, 0ms, true}, 300, ""},
        ReactionReplyCase{"ErrorNotJson", reply(400, "<html>"), 1, ""},
        ReactionReplyCase{"NoDescription", reply(500, R"({"error": "x"})"), 303, ""},
        ReactionReplyCase{"DescriptionNotText", reply(500, R"({"error_description": 5})"), 303, ""},
        serverText("NoPermission", "oh: you have no permission to do this.", 1),
        serverText("GroupAuthorization", "group_authorization failed", 1),
        serverText("QuantityLimit", "The quantity has exceeded the limit!", 1300),
        serverText("AlreadyOperated", "the user is already operation this message", 1301),
        serverText("NotInGroup", "The user not in this group!", 602),
        serverText("Illegal", "the user operation is illegal!", 1302),
        serverText("NotOpen", "this appKey is not open reaction service!", 505),
        serverText("NoGroupId", "groupId can not be null!", 600),
        serverText("LimitExceeded", "Limit exceeds the maximum quantity limit", 110),
        serverText("TooManyIds", "msgIdList exceeds the maximum number limit", 110),
        serverText("Creating", "this message is creating reaction, please try again.", 302),
        // Only whole texts count for these; a longer one is an unknown server error.
        serverText("OtherText", "The user not in this group!!", 303),
        ReactionReplyCase{"StatusNotOk", reply(200, R"({"requestStatusCode": "no", "data": {}})"), 303, ""},
        ReactionReplyCase{"ReplyNotJson", reply(200, "<html>"), 303, ""}),
    [](const ::testing::TestParamInfo<ReactionReplyCase>& info) { return std::string(info.param.label); });

TEST_F(ReactionTest, ReadsWithoutStatusCodeSucceedEmptyWhileChangesFail) {
  // Carries data but no status code. The change takes this as a failure, while both reads report
  // success with nothing in hand, and the detail call keeps the old cursor.
  script({reply(200, R"({"data": [{"msgId": "m1", "reactionList": []}]})")});
  reactions->addReaction("m1", "r", error);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_TRUE(reactions->getReactionList({"m1"}, "chat", "", error).empty());
  EXPECT_EQ(error.mErrorCode, 0);
  std::string next = "keep";
  EXPECT_EQ(reactions->getReactionDetail("m1", "r", "", 5, next, error), nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(next, "keep");

  // A list reply needs "data"; a detail reply needs an object "data" once the status is there.
  script({reply(200, kOk)});
  reactions->getReactionList({"m1"}, "chat", "", error);
  EXPECT_EQ(error.mErrorCode, 303);
  reactions->getReactionDetail("m1", "r", "", 5, next, error);
  EXPECT_EQ(error.mErrorCode, 303);
  // An object is the wrong shape for a list reply, even an empty one with a good status.
  script({reply(200, R"({"requestStatusCode": "ok", "data": {}})")});
  reactions->getReactionList({"m1"}, "chat", "", error);
  EXPECT_EQ(error.mErrorCode, 303);
}

TEST_F(ReactionTest, TransientErrorsAreRepeatedUpToFourAttempts) {
  // A body that claims a compression it does not have fails decoding (-6) on every attempt.
  const TestHttpReply undecodable = reply(200, "plain", {{"Content-Encoding", "gzip"}});
  script({undecodable});
  reactions->addReaction("m1", "r", error);
  // After the last attempt the decoding error reaches the caller as 300, not as the client's own
  // -6.
  EXPECT_EQ(error.mErrorCode, 300);
  EXPECT_EQ(calls().size(), 4u);

  script({undecodable, undecodable, reply(200, kOk)});
  reactions->addReaction("m1", "r", error);
  EXPECT_EQ(error.mErrorCode, 0);
  // Four requests from the first call and three from the second, which stops at its first good
  // reply.
  EXPECT_EQ(calls().size(), 7u);
}

// The reply of a login that ended while the request ran, whether another user or the same one
// logged in next, changes nothing.
TEST_F(ReactionTest, ALoginChangeDuringTheRequestDiscardsTheReply) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The first change swaps only the user name. The second ends the login and starts another with
  // the same name and password, so comparing names would not notice it.
  const Case cases[] = {
      {"another user", [this] { manager->loginInfo().loginUser() = "w"; }},
      {"the same user again",
       [this] {
         manager->clearLoginInfo();
         manager->setLogin("u", "pw", false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings back user "u" for each case, since the first one leaves "w" logged in.
    manager->setLogin("u", "pw", false);
    chat.messages["m1"] = XQMessage::createReceiveMessage("v", "u", nullptr, XQMessage::SINGLE, "m1");
    {
      // The server thread reads the hook under this mutex, so it is replaced under it as well.
      std::lock_guard<std::mutex> guard(mutex);
      onRequest = c.change;
    }
    reactions->addReaction("m1", "r", error);
    // The host answered with a plain success, so this code comes from the login change alone.
    EXPECT_EQ(error.mErrorCode, 205);
    EXPECT_EQ(error.mDescription, "Invalid parameter");
    EXPECT_TRUE(chat.messages["m1"]->reactionList().empty());
  }
}

TEST_F(ReactionTest, SuccessfulChangesRewriteTheStoredMessage) {
  auto message = XQMessage::createReceiveMessage("v", "u", nullptr, XQMessage::SINGLE, "m1");
  chat.messages["m1"] = message;
  reactions->addReaction("m1", "r", error);
  EXPECT_EQ(error.mErrorCode, 0);
  auto reaction = message->getReaction("r");
  ASSERT_NE(reaction, nullptr);
  // The reply holds no reaction data, so the count, the own state and the user list are worked out
  // locally from the logged-in user "u".
  EXPECT_EQ(reaction->count(), 1);
  EXPECT_TRUE(reaction->state());
  EXPECT_EQ(reaction->userList(), std::vector<std::string>{"u"});

  reactions->removeReaction("m1", "r", error);
  EXPECT_EQ(error.mErrorCode, 0);
  reaction = message->getReaction("r");
  // Accepts both outcomes of removing the last user: the reaction is gone, or it stays with a
  // count of zero and no own state.
  EXPECT_TRUE(reaction == nullptr || (reaction->count() == 0 && !reaction->state()));

  // A message that is not stored locally changes nothing and still succeeds.
  reactions->addReaction("elsewhere", "r", error);
  EXPECT_EQ(error.mErrorCode, 0);
}

// The service took the change, the full disk refuses the message row's rewrite: the caller hears
// of the refusal and the message shows the reactions its row holds, so the change can be made again.
TEST_F(ReactionTest, AChangeWhoseRowTheStoreRefusesIsAStoreFailure) {
  xqtest::SmallDisk disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  auto store = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(disk.path(), "", ""));
  store->setConfigManager(manager);
  ASSERT_TRUE(store->open("u", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  auto message = XQMessage::createReceiveMessage("v", "u", std::make_shared<XQTextMessageBody>("hi"),
                                                 XQMessage::SINGLE, "m1");
  ASSERT_TRUE(store->insertMessage(message, false));
  chat.messages["m1"] = message;
  // Shares the configuration and the fake with the fixture's manager but also has the store, so
  // its changes must reach the message's row.
  XQReactionManager onDisk(manager, nullptr, &chat, store);
  onDisk.setRequestTimeout(5);
  // The reactions the message shows, and those its row holds.
  const auto shown = [&] { return XQMessageEncoder::encodeReactionToJson(*message); };
  // Reads the column straight from the database, so the check does not rely on the message object
  // it is compared with.
  const auto stored = [&] {
    return scalar(*XQDatabasePeer::connection(*store), "SELECT reaction FROM message WHERE msgid = 'm1'");
  };
  onDisk.addReaction("m1", "a", error);
  ASSERT_EQ(error.mErrorCode, 0);
  const std::string before = stored();
  ASSERT_EQ(shown(), before);

  int fills = 0;
  // Comes after the first change, which needs room to be written and gives the row a reaction that
  // the removal below can try to take away.
  ASSERT_TRUE(fillDiskAndStore(disk, *store, fills));
  const std::function<void()> changes[] = {[&] { onDisk.addReaction("m1", "b", error); },
                                           [&] { onDisk.removeReaction("m1", "a", error); }};
  for (const auto& change : changes) {
    error = XQError(-1);
    change();
    // The host accepted both changes, so the error can only come from the local write.
    EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
    EXPECT_NE(error.mDescription.find("the local store refused the write"), std::string::npos) << error.mDescription;
    // The message in memory must fall back as well; otherwise it would show a reaction that its
    // row does not hold.
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(stored(), before);
  }

  disk.free();
  // The same addition that was refused before now succeeds, so the refusal left nothing behind
  // that blocks a second try.
  onDisk.addReaction("m1", "b", error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_NE(stored(), before);
  EXPECT_EQ(stored(), shown());
  // Takes back the link to the configuration manager that was set when the store was made.
  store->setConfigManager(nullptr);
}

}  // namespace
}  // namespace tenvik::test
