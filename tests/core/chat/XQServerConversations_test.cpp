// The server conversation lists against loopback REST hosts (priority 1 and a backup of priority
// 2): the requests of the four forms, the entries they turn into local conversations with pins,
// marks and latest messages, what they store, and their answers to refusals and server errors.
#include "src/chat/XQServerConversations.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <functional>
#include <vector>

#include "foundation/XQStringUtil.h"
#include "src/chat/XQServerConversationChatManagerInterface.h"
#include "src/session/XQSessionLoginStateInterface.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"
#include "tests/core/store/FailingVfs.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;
using Fetcher = XQServerConversations;

// Login state as the fetcher sees it. It starts as logged in, and a test assigns state to make
// later calls meet another login state without going through a real session.
class FakeSession : public XQSessionLoginStateInterface {
 public:
  int loginState() override { return state; }
  int state = LOGGED_IN;
};

// Stands in for the chat manager that carries out the local half of a deletion. Removals are
// recorded and passed on to the real conversation manager, so a test can check both the call and
// its effect. Deleting everything is merely counted and leaves the store as it is.
class FakeChatManager : public XQServerConversationChatManagerInterface {
 public:
  void removeConversation(const std::string& conversationId, bool isRemoveMessages, bool isThread) override {
    // The suffix puts the flag into the recorded text: "room1" means the messages were to be kept,
    // "room1 with messages" that they were to go too.
    removed.push_back(conversationId + (isRemoveMessages ? " with messages" : ""));
    if (conversations) conversations->removeConversation(conversationId, isRemoveMessages, isThread);
  }
  void deleteAllMessagesAndConversationsInLocal(XQError&) override { ++localDeletions; }

  // Set by the fixture's SetUp and dropped in TearDown. While it is null, a removal is recorded
  // but changes nothing.
  std::shared_ptr<XQConversationManager> conversations;
  std::vector<std::string> removed;
  int localDeletions = 0;
};

// Builds the body of a list answer. The entries are JSON objects already joined by commas. The
// extra text lands after the closing bracket but still inside data, so it has to bring its own
// leading comma: no entries and an extra of ,"cursor":"b" give
// {"data":{"channel_infos":[],"cursor":"b"}}.
std::string listReply(const std::string& entries, const std::string& extra = std::string()) {
  return R"({"data":{"channel_infos":[)" + entries + "]" + extra + "}}";
}

// Runs the real fetcher, database and conversation manager for the user alice against two loopback
// servers. Just the session and the chat manager are fakes. Tests set a server's reply, call the
// fetcher, then look at the returned error, the requests the servers recorded and the local state.
class ServerConversationTest : public ConfigTest {
 protected:
  void SetUp() override {
    makeManager(makeOptions());
    // Both hosts share one address and differ by port, so the priorities alone decide which is
    // asked first. The servers are fixture members and exist before SetUp runs, which is why their
    // ports can be written into the configuration here.
    applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [
        {"ip": "127.0.0.1", "port": ")" + std::to_string(primary.port()) + R"(", "protocol": "http", "priority": "1"},
        {"ip": "127.0.0.1", "port": ")" + std::to_string(backup.port()) + R"(", "protocol": "http", "priority": "2"}]}})");
    manager->loginInfo().loginUser() = "alice";
    manager->loginInfo().loginPassword() = "pw";
    // The token is stamped with the present time so that it counts as fresh. Requests then carry
    // "Bearer tok" straight away, and the tests can count requests without a token request in
    // between.
    XQConfigManagerPeer::setToken(*manager, "tok", XQTimeUtil::intTimestamp());
    database = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    database->setConfigManager(manager);
    ASSERT_TRUE(database->open("alice", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    conversations = std::make_shared<XQConversationManager>(nullptr, database);
    chatManager.conversations = conversations;
    // The session and the chat manager are handed over as plain pointers to fixture members, so
    // the fetcher must not outlive the fixture. TearDown destroys it explicitly.
    fetcher = std::make_unique<Fetcher>(
        Fetcher::Services{manager, database, conversations, &session, nullptr, &chatManager});
    fetcher->setRequestTimeout(5s);
    // Until a test sets its own replies both hosts fail, so a request the test did not plan for
    // ends in an error instead of passing as a success.
    primary.setReply(reply(500, "{}"));
    backup.setReply(reply(500, "{}"));
  }
  // Releases users before what they use: first the chat manager's share of the conversations, then
  // the fetcher, then the conversation manager. The database is still alive at the end and lets go
  // of the config manager.
  void TearDown() override {
    chatManager.conversations.reset();
    fetcher.reset();
    conversations.reset();
    database->setConfigManager(nullptr);
  }

  TestHttpServer primary;
  TestHttpServer backup;
  FakeSession session;
  FakeChatManager chatManager;
  std::shared_ptr<XQDatabase> database;
  std::shared_ptr<XQConversationManager> conversations;
  std::unique_ptr<Fetcher> fetcher;
  XQError error;
};

// Answers token requests with a fresh token and the others with |answers| in turn, the last one
// again once they run out.
void answerInTurn(TestHttpServer& server, std::vector<TestHttpReply> answers) {
  // The count sits behind a shared pointer because an atomic cannot be copied, and because copies
  // of the lambda must go on counting together. It also lets the lambda, whose captures are const,
  // advance the count.
  auto answered = std::make_shared<std::atomic<size_t>>(0);
  server.setResponder([answers = std::move(answers), answered](const TestHttpRequest& request) {
    if (request.uri == "/org/app/token") return reply(200, R"({"access_token":"fresh"})");
    // With two answers, requests 0, 1 and 2 get answers 0, 1 and 1. The list must hold at least
    // one answer, since size() - 1 would wrap around for an empty one and the index would run past
    // the end.
    return answers[std::min(answered->fetch_add(1), answers.size() - 1)];
  });
}

// The requests of |server| other than token requests.
std::vector<TestHttpRequest> restRequests(const TestHttpServer& server) {
  // Arrival order is kept, so back() is the latest request. A token renewal does not shift the
  // counts or positions that tests rely on.
  std::vector<TestHttpRequest> found;
  for (const auto& request : server.requests()) {
    if (request.uri != "/org/app/token") found.push_back(request);
  }
  return found;
}

TEST_F(ServerConversationTest, EachFormSendsItsPathAndQueryWithTheToken) {
  struct Case {
    const char* name;
    std::function<void(Fetcher&, XQError&)> call;
    std::string uri;
  };
  // Page number 0 drops the whole query, whatever the size. The cursor "a b&limit=1" must arrive
  // as a%20b%26limit%3D1; unescaped, its ampersand would start a second limit parameter.
  const std::vector<Case> cases = {
      {"whole list", [](Fetcher& f, XQError& e) { f.getConversationsFromServer(e); }, "/org/app/users/alice/user_channels"},
      {"page", [](Fetcher& f, XQError& e) { f.getConversationsFromServerWithPage(e, 2, 20); },
       "/org/app/users/alice/user_channels/page?pageNum=2&pageSize=20"},
      {"page 0", [](Fetcher& f, XQError& e) { f.getConversationsFromServerWithPage(e, 0, 5); },
       "/org/app/users/alice/user_channels/page"},
      {"page 0 of size 0", [](Fetcher& f, XQError& e) { f.getConversationsFromServerWithPage(e, 0, 0); },
       "/org/app/users/alice/user_channels/page"},
      {"cursor, pinned only, cursor escaped",
       [](Fetcher& f, XQError& e) { f.getConversationsFromServer(true, "a b&limit=1", 10, e); },
       "/org/app/sdk/user/alice/user_channels/list?cursor=a%20b%26limit%3D1&sort=desc&limit=10&need_mark=true"
       "&is_top=true"},
      {"mark filter",
       [](Fetcher& f, XQError& e) {
         // The filter's first two values are the mark and the page size: 3 and 7 show up as
         // mark=mark_3 and limit=7.
         f.getConversationsFromServer("c1", std::make_shared<XQConversationFilter>(3, 7, true), e);
       },
       "/org/app/sdk/user/alice/user_channels/mark/search?mark=mark_3&cursor=c1&limit=7&need_mark=true"},
  };
  // One answer serves all the forms: an empty list that also has the cursor the paged forms read.
  // Each call can thus succeed without creating conversations.
  primary.setReply(reply(200, listReply("", R"(,"cursor":"")")));
  for (const Case& c : cases) {
    const size_t before = primary.requests().size();
    XQError e;
    c.call(*fetcher, e);
    EXPECT_EQ(e.mErrorCode, 0) << c.name;
    const auto requests = primary.requests();
    // Exactly one new request means no second attempt and no token request. It is an assertion
    // because the checks below take the last request to be this case's own.
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().method, "GET") << c.name;
    EXPECT_EQ(requests.back().uri, c.uri) << c.name;
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer tok") << c.name;
    EXPECT_TRUE(requests.back().body.empty()) << c.name;
  }
}

// Each call here must give up before anything goes out, which the final check on the primary host
// confirms for all of them together.
TEST_F(ServerConversationTest, RefusesWithoutLoginOrWithABadFilterAndSendsNothing) {
  // The three unusable filters are a negative mark, a page size of 0 and no filter at all. The
  // filter is judged while the user is still logged in, so the code can't come from the login
  // check.
  fetcher->getConversationsFromServer("", std::make_shared<XQConversationFilter>(-1, 5, false), error);
  EXPECT_EQ(error.mErrorCode, XQError::INVALID_PARAM);
  fetcher->getConversationsFromServer("", std::make_shared<XQConversationFilter>(1, 0, false), error);
  EXPECT_EQ(error.mErrorCode, XQError::INVALID_PARAM);
  fetcher->getConversationsFromServer("", nullptr, error);
  EXPECT_EQ(error.mErrorCode, XQError::INVALID_PARAM);
  // A login still in progress is not enough: the state has to be logged in before a list is asked
  // for.
  session.state = XQSessionLoginStateInterface::LOGGING_IN;
  fetcher->getConversationsFromServer(error);
  EXPECT_EQ(error.mErrorCode, XQError::USER_NOT_LOGIN);
  fetcher->getConversationsFromServer(false, "", 5, error);
  EXPECT_EQ(error.mErrorCode, XQError::USER_NOT_LOGIN);
  EXPECT_TRUE(primary.requests().empty());
}

TEST_F(ServerConversationTest, EntriesBecomeConversationsWithPinsMarksAndTheirLatestMessage) {
  // The quotes are escaped because the payload is itself JSON text carried as a string inside the
  // entry. The raw literal keeps the backslashes, and parsing the entry takes them off.
  const std::string payload =
      R"({\"from\":\"bob\",\"to\":\"alice\",\"type\":\"chat\",\"bodies\":[{\"type\":\"txt\",\"msg\":\"hi\"}]})";
  // Three entries: a group with good and bad mark names, a chat with a complete latest message,
  // and a chat whose message has no id. Their is_top values are true, 1 and "true", to show which
  // of them pins.
  const std::string entries =
      R"({"channel_id":"org#app_G1@conference.tenvik.chat","is_top":true,"update_top_status_time":1700,)"
      R"("marks":["mark_0","mark_3","mark_40","mark_",7,"mark_99","mark_x"]},)"
      R"({"channel_id":"org#app_bob@tenvik.chat","is_top":1,"unread_num":5,)"
      R"("meta":{"id":"m1","timestamp":5000,"payload":")" + payload + R"("}},)"
      R"({"channel_id":"org#app_carol@tenvik.chat","is_top":"true","meta":{"payload":")" + payload + R"("}})";
  primary.setReply(reply(200, listReply(entries, R"(,"cursor":"next")")));

  // The second round gets the same answer again. By then m1 is stored and the conversations are
  // known, so the results must come out unchanged and the message must not count as unread twice.
  for (int round = 0; round < 2; ++round) {
    const auto page = fetcher->getConversationsFromServer(false, "", 10, error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(page.cursor, "next");
    ASSERT_EQ(page.result.size(), 3u);
    const auto& group = page.result[0];
    // The id is what stands between "org#app_" and the at sign, in lower case: G1 becomes g1. The
    // conference domain makes it a group chat.
    EXPECT_EQ(group->conversationId(), "g1");
    EXPECT_EQ(group->conversationType(), XQConversation::GROUPCHAT);
    EXPECT_TRUE(group->isPinned());
    EXPECT_EQ(group->pinnedTime(), 1700);
    // Marks 0, 3 and 40 give 1 + 8 + 2^40. The nameless mark_, the bare number 7, mark_99 and
    // mark_x add nothing and do not spoil the entry. The shift needs a 64-bit one, as an int has
    // no bit 40.
    EXPECT_EQ(group->markValue(), (int64_t{1} << 40) | 0b1001) << "only well-formed names of marks 0..63 count";
    EXPECT_TRUE(group->hasMark(40));
    // Mark 40 taken modulo 32 would be mark 8, so this catches a mark set being shifted in 32
    // bits.
    EXPECT_FALSE(group->hasMark(8));

    const auto& bob = page.result[1];
    EXPECT_EQ(bob->conversationType(), XQConversation::CHAT);
    EXPECT_FALSE(bob->isPinned()) << "only JSON true pins";
    ASSERT_NE(bob->latestMessage(), nullptr);
    EXPECT_EQ(bob->latestMessage()->msgId(), "m1");
    EXPECT_EQ(bob->latestMessage()->timestamp(), 5000);
    // The payload runs from bob to alice, the logged-in user, which makes it a received message
    // and so one that can raise the unread count.
    EXPECT_EQ(bob->latestMessage()->msgDirection(), XQMessage::RECEIVE);
    EXPECT_EQ(bob->unreadMessagesCount(), 1) << "round " << round << ": one new unread message, not five";

    EXPECT_FALSE(page.result[2]->isPinned());
    EXPECT_EQ(page.result[2]->latestMessage(), nullptr) << "a message without an id is not stored";
  }
  // Being the latest message of an entry is enough to get into the message store; the tested calls
  // fetch no messages separately.
  EXPECT_TRUE(database->isMessageAlreadyExist("m1", false));

  // An entry without marks clears the marks the conversation had.
  primary.setReply(reply(200, listReply(R"({"channel_id":"org#app_G1@conference.tenvik.chat"})")));
  fetcher->getConversationsFromServer(error);
  EXPECT_EQ(error.mErrorCode, 0);
  // The earlier rounds left three marks on g1, so a value of 0 shows that the list replaces the
  // mark set and does not merge into it.
  EXPECT_EQ(conversations->getExistConversation("g1", XQConversation::GROUPCHAT)->markValue(), 0);
}

// An entry's latest message comes from the payload its sending client wrote: one it names as a
// message of another conversation is neither stored nor the entry's latest message, and is logged.
TEST_F(ServerConversationTest, ALatestMessageWhosePayloadNamesAnotherConversationIsLeftOut) {
  // The taken messages run between alice and bob in either direction, and m13 shows that letter
  // case does not matter. The refused ones name carol on one side, including m16, where bob takes
  // part but alice does not.
  struct Case {
    const char* id;
    const char* from;
    const char* to;
    bool taken;
  } cases[] = {
      {"m11", "bob", "alice", true},   {"m12", "alice", "bob", true},    {"m13", "Bob", "ALICE", true},
      {"m14", "carol", "alice", false}, {"m15", "alice", "carol", false}, {"m16", "carol", "bob", false},
  };
  // Raised before each use, so m11 gets 6001 and m16 gets 6006. Every message is newer than those
  // before it, so its age can't be what keeps it from becoming the latest.
  int64_t time = 6000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string payload = R"({\"from\":\")" + std::string(c.from) + R"(\",\"to\":\")" + c.to +
                                R"(\",\"type\":\"chat\",\"bodies\":[{\"type\":\"txt\",\"msg\":\"hi\"}]})";
    primary.setReply(reply(200, listReply(R"({"channel_id":"org#app_bob@tenvik.chat","meta":{"id":")" +
                                          std::string(c.id) + R"(","timestamp":)" + std::to_string(++time) +
                                          R"(,"payload":")" + payload + R"("}})")));
    // Created anew for each case, so the check below reads what was logged during this one fetch.
    TestLogCapture log;
    const auto page = fetcher->getConversationsFromServer(false, "", 10, error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(page.result.size(), 1u);
    EXPECT_EQ(database->isMessageAlreadyExist(c.id, false), c.taken);
    const auto latest = page.result[0]->latestMessage();
    // In the refused cases bob still has a latest message, m13 from the third case, so the id must
    // be compared; testing for null alone would not tell the two outcomes apart.
    EXPECT_EQ(latest != nullptr && latest->msgId() == c.id, c.taken);
    EXPECT_EQ(log.text().find("latest message " + std::string(c.id) + " of conversation bob names conversation") !=
                  std::string::npos,
              !c.taken);
  }
}

// The middle entry has nothing between the prefix and the at sign, so no conversation id can be
// taken from it. Reading stops there: dave is returned, erin is never reached, and the error is
// reported along with the partial page.
TEST_F(ServerConversationTest, AnUnusableEntryEndsTheListButKeepsWhatCameBefore) {
  primary.setReply(reply(200, listReply(R"({"channel_id":"org#app_dave@tenvik.chat"},)"
                                        R"({"channel_id":"org#app_@tenvik.chat"},)"
                                        R"({"channel_id":"org#app_erin@tenvik.chat"})",
                                        R"(,"cursor":"c9")")));
  const auto page = fetcher->getConversationsFromServer(false, "", 10, error);
  EXPECT_EQ(error.mErrorCode, XQError::INVALID_CONVERSATION);
  ASSERT_EQ(page.result.size(), 1u);
  EXPECT_EQ(page.result[0]->conversationId(), "dave");
  // Unlike a page that failed as a whole, this one keeps the server's cursor, so a caller gets
  // both the error and the place to go on from.
  EXPECT_EQ(page.cursor, "c9");
  // Erin must be missing from the local conversations too, not just from the result.
  EXPECT_EQ(conversations->getExistConversation("erin", XQConversation::CHAT), nullptr);
}

TEST_F(ServerConversationTest, ServerFailuresMapToCodesAndAttempts) {
  struct Case {
    const char* name;
    bool cursorForm;
    TestHttpReply primaryReply;
    TestHttpReply backupReply;
    int code;
    std::string text;
    size_t primaryRequests;
    size_t backupRequests;
  };
  // The same status can mean different things to the two forms: a 404 makes the whole list try the
  // primary once more, while the cursor form stops with the server's text. A 500 goes on to the
  // backup if its body parses as JSON, even as an array, but ends the call at once if it does not.
  const std::vector<Case> cases = {
      {"whole list 404 is tried again", false, reply(404, "{}"), reply(500), XQError::USER_NOT_FOUND, "", 2, 0},
      {"cursor 404", true, reply(404, R"({"error_description":"gone"})"), reply(500), XQError::INVALID_URL, "gone",
       1, 0},
      {"whole list sync off", false, reply(403, R"({"error_description":"channel sync not open"})"), reply(500),
       XQError::CHANNEL_SYNC_NOT_OPEN, "", 1, 0},
      {"cursor forbidden", true, reply(403, R"({"error_code":15002,"error_description":"no"})"), reply(500),
       XQError::OPERATION_UNSUPPORTED, "no", 1, 0},
      {"cursor reply not JSON", true, reply(500, "<html>"), reply(500), XQError::SERVER_UNKNOWN_ERROR, "", 1, 0},
      {"cursor reply JSON but no object moves to the backup", true, reply(500, "[1]"),
       reply(503, R"({"error_description":"down"})"), XQError::SERVER_UNKNOWN_ERROR, "down", 1, 1},
      {"cursor 500 moves to the backup", true, reply(500, R"({"error_description":"busy"})"),
       reply(200, listReply("", R"(,"cursor":"b")")), 0, "", 1, 1},
      {"whole list 500 twice", false, reply(500, "{}"), reply(502, "{}"), XQError::SERVER_UNKNOWN_ERROR, "", 1, 1},
      {"success without channel_infos", true, reply(200, R"({"data":{}})"), reply(500),
       XQError::SERVER_UNKNOWN_ERROR, "", 1, 0},
  };
  for (const Case& c : cases) {
    // The servers keep their requests across cases, so each case compares the growth of the counts
    // and not the totals.
    const size_t primaryBefore = primary.requests().size();
    const size_t backupBefore = backup.requests().size();
    primary.setReply(c.primaryReply);
    backup.setReply(c.backupReply);
    XQError e;
    if (c.cursorForm) {
      const auto page = fetcher->getConversationsFromServer(false, "", 10, e);
      if (c.code != 0) {
        EXPECT_EQ(page.cursor, "") << c.name;
      }
    } else {
      fetcher->getConversationsFromServer(e);
    }
    EXPECT_EQ(e.mErrorCode, c.code) << c.name;
    // An empty text leaves the description unchecked. Where both hosts were asked, the expected
    // text comes from the last answer: "down" is the backup's.
    if (!c.text.empty()) {
      EXPECT_EQ(e.mDescription, c.text) << c.name;
    }
    EXPECT_EQ(primary.requests().size() - primaryBefore, c.primaryRequests) << c.name;
    EXPECT_EQ(backup.requests().size() - backupBefore, c.backupRequests) << c.name;
  }
}

// The login ends while the request runs: another user logs in, or the same user logs out and in
// again. The answer belongs to the login that ended and stores nothing.
TEST_F(ServerConversationTest, ALoginChangeDuringTheRequestStoresNothing) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* entry;  // the one conversation the answer lists
  };
  const std::vector<Case> cases = {
      {"another user", [this] { manager->loginInfo().loginUser() = "mallory"; }, "frank"},
      {"the same user again",
       [this] {
         // Name and password end up the same as before, so comparing the user name before and
         // after the request would miss this change. It has to be noticed that the login itself is
         // a new one.
         manager->clearLoginInfo();
         manager->setLogin("alice", "pw", false);
       },
       "frida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the case before left behind, such as mallory as the user, and sets the token
    // again for the new login before the request is sent.
    manager->setLogin("alice", "pw", false);
    XQConfigManagerPeer::setToken(*manager, "tok", XQTimeUtil::intTimestamp());
    const std::string entry = c.entry;
    // The login changes inside the responder: after the request has gone out and before its answer
    // arrives, with no need for timing or a second test thread.
    primary.setResponder([&c, entry](const TestHttpRequest&) {
      c.change();
      return reply(200, listReply(R"({"channel_id":"org#app_)" + entry + R"(@tenvik.chat"})"));
    });
    XQError failure;
    const auto list = fetcher->getConversationsFromServer(failure);
    EXPECT_EQ(failure.mErrorCode, XQError::USER_ILLEGAL_ARGUMENT);
    EXPECT_TRUE(list.empty());
    // The entry must not even reach the cache. Each case lists its own name, so a conversation
    // left by one could not be mistaken for the other's.
    EXPECT_EQ(conversations->getExistConversation(entry, XQConversation::CHAT), nullptr);
  }
}

// The fixture with its store on a disk that fills up when told (installed before the store opens).
struct ConversationsDisk {
  FailingVfs disk;
};
// The disk is the first base, so it is built before the fixture and its database and destroyed
// after them. The database can therefore open and close its file while the disk still exists.
class ServerConversationFullDiskTest : public ConversationsDisk, public ServerConversationTest {};

TEST_F(ServerConversationFullDiskTest, AWholeListTheStoreRefusesIsAFailure) {
  primary.setReply(reply(200, listReply(R"({"channel_id":"org#app_grace@tenvik.chat"})")));
  // SetUp has already created the store, so the failure hits the list's own writes. The disk is
  // healed before the checks, which read the store again.
  disk.failAfter(0);
  const auto list = fetcher->getConversationsFromServer(error);
  disk.heal();
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  EXPECT_NE(error.mDescription.find("conversation page: the local store refused the write"), std::string::npos)
      << error.mDescription;
  EXPECT_TRUE(list.empty());
  // The entry's conversation is cached as it is read; the store holds no row of it.
  const auto grace = conversations->getExistConversation("grace", XQConversation::CHAT);
  ASSERT_NE(grace, nullptr);
  EXPECT_FALSE(database->loadConversationInfo(grace, false));
}

// The store refuses an entry's latest message (its row and unread count) while the conversation
// row itself is already stored: the list is a failure, and is stored once the disk has room.
TEST_F(ServerConversationFullDiskTest, AListWhoseLatestMessageTheStoreRefusesIsAFailure) {
  // Creating the conversation while the disk still works puts its row in place, so the refusal
  // below concerns the message and not the row.
  ASSERT_NE(conversations->conversationWithType("grace", XQConversation::CHAT, true, true, false), nullptr);
  const std::string payload =
      R"({\"from\":\"grace\",\"to\":\"alice\",\"type\":\"chat\",\"bodies\":[{\"type\":\"txt\",\"msg\":\"hi\"}]})";
  struct Case {
    const char* name;
    const char* id;
    std::function<size_t(XQError&)> fetch;
  };
  // The two forms need different message ids: the first case ends with m77 stored, so reusing it
  // would break the second case's check that the failed fetch stored nothing.
  const Case cases[] = {
      {"whole list", "m77", [&](XQError& e) { return fetcher->getConversationsFromServer(e).size(); }},
      {"numbered page", "m78",
       [&](XQError& e) { return fetcher->getConversationsFromServerWithPage(e, 1, 10).size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary.setReply(reply(200, listReply(R"({"channel_id":"org#app_grace@tenvik.chat","unread_num":1,"meta":{"id":")" +
                                          std::string(c.id) + R"(","timestamp":5000,"payload":")" + payload +
                                          R"("}})")));
    XQError failure;
    disk.failAfter(0);
    // The conversation itself is fine, yet the result must be empty: a list that could not be
    // stored in full is not handed out in part.
    EXPECT_EQ(c.fetch(failure), 0u);
    disk.heal();
    EXPECT_EQ(failure.mErrorCode, XQError::DATABASE_ERROR);
    EXPECT_NE(failure.mDescription.find("conversation page: the local store refused the write"), std::string::npos)
        << failure.mDescription;
    EXPECT_FALSE(database->isMessageAlreadyExist(c.id, false));
    XQError again;
    // The same answer is fetched again with the disk healed. This shows that the failed attempt
    // left no trace, in the cache for example, that would make the message look already handled.
    EXPECT_EQ(c.fetch(again), 1u);
    EXPECT_EQ(again.mErrorCode, XQError::EM_NO_ERROR);
    EXPECT_TRUE(database->isMessageAlreadyExist(c.id, false));
  }
}

TEST_F(ServerConversationFullDiskTest, ACursorPageWhosePinOrMarksTheStoreRefusesIsAFailure) {
  // The row exists before the disk fails, with neither pin nor mark, so the pin and the mark set
  // are what is left to write.
  const auto grace = conversations->conversationWithType("grace", XQConversation::CHAT, true, true, false);
  ASSERT_NE(grace, nullptr);
  const std::string entry =
      R"({"channel_id":"org#app_grace@tenvik.chat","is_top":true,"update_top_status_time":1700,"marks":["mark_3"]})";
  const auto filter = std::make_shared<XQConversationFilter>(3, 10, true);
  struct Case {
    const char* name;
    std::function<Fetcher::Page(XQError&)> fetch;
  };
  const Case cases[] = {
      {"cursor page", [&](XQError& e) { return fetcher->getConversationsFromServer(false, "", 10, e); }},
      {"mark filter page", [&](XQError& e) { return fetcher->getConversationsFromServer("", filter, e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary.setReply(reply(200, listReply(entry, R"(,"cursor":"next")")));
    XQError failure;
    disk.failAfter(0);
    const auto page = c.fetch(failure);
    disk.heal();
    EXPECT_EQ(failure.mErrorCode, XQError::DATABASE_ERROR);
    EXPECT_NE(failure.mDescription.find("conversation page: the local store refused the write"), std::string::npos)
        << failure.mDescription;
    EXPECT_TRUE(page.result.empty());
    // Without a cursor a caller can't go on to the next page and lose this one; asking again
    // starts from the same place.
    EXPECT_EQ(page.cursor, "");
    // Reads the table itself, because the cached conversation could show a pin or mark that never
    // reached the disk. Both columns must still hold their first value, 0.
    EXPECT_EQ(query(*XQDatabasePeer::connection(*database), "SELECT istop, mark FROM conversation WHERE id = 'grace'"),
              (Rows{{"0", "0"}}));
  }
  // With room on the disk the same page is stored and answered.
  primary.setReply(reply(200, listReply(entry, R"(,"cursor":"next")")));
  const auto page = fetcher->getConversationsFromServer(false, "", 10, error);
  EXPECT_EQ(error.mErrorCode, XQError::EM_NO_ERROR);
  EXPECT_EQ(page.result.size(), 1u);
  // The pin is stored as 1, and mark 3 as its bit, 1 << 3 = 8.
  EXPECT_EQ(query(*XQDatabasePeer::connection(*database), "SELECT istop, mark FROM conversation WHERE id = 'grace'"),
            (Rows{{"1", "8"}}));
}

}  // namespace
}  // namespace tenvik::test

namespace tenvik::test {
namespace {

// Adds what the tests of changes need: a chat and a chat room known locally, since a change to an
// unknown conversation is refused before any request. The tests hold on to both objects to watch
// pins and marks change in them.
class ConversationChangeTest : public ServerConversationTest {
 protected:
  void SetUp() override {
    ServerConversationTest::SetUp();
    bob = conversations->conversationWithType("bob", XQConversation::CHAT, true, true, false);
    room = conversations->conversationWithType("room1", XQConversation::CHATROOM, true, true, false);
    ASSERT_TRUE(bob && room);
    // Change requests name the client resource in their query in escaped form, so the expected
    // addresses are built from the escaped text.
    resource = XQStringUtil::urlEncode(manager->clientResource());
  }
  std::shared_ptr<XQConversation> bob;
  std::shared_ptr<XQConversation> room;
  std::string resource;
};

// Pinning and unpinning share one path and differ in method and in where the target goes. The time
// in the server's reply is what drives the local change: 1234 becomes the pinned time.
TEST_F(ConversationChangeTest, PinSendsTypeAndIdInTheBodyUnpinInTheQuery) {
  primary.setReply(reply(200, R"({"data":{"update_top_status_time":1234}})"));
  fetcher->pinConversation("room1", true, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(room->isPinned());
  EXPECT_EQ(room->pinnedTime(), 1234);

  primary.setReply(reply(200, R"({"data":{}})"));
  fetcher->pinConversation("room1", false, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(room->isPinned()) << "a reply without the time leaves the local pin as it was";

  const auto requests = restRequests(primary);
  ASSERT_EQ(requests.size(), 2u);
  const std::string path = "/org/app/sdk/user/alice/user_channel/top?resource=" + resource;
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].uri, path);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  // Parsed, not compared as text, so the order of the members does not matter here.
  rapidjson::Document body;
  body.Parse(requests[0].body.c_str());
  ASSERT_TRUE(body.IsObject()) << requests[0].body;
  // A chat room goes out under the group type, spelled groupChat in pin and delete requests but
  // groupchat in the targets of a mark request.
  EXPECT_STREQ(body["type"].GetString(), "groupChat");
  EXPECT_STREQ(body["to"].GetString(), "room1");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].uri, path + "&type=groupChat&to=room1");
  EXPECT_TRUE(requests[1].body.empty());
}

TEST_F(ConversationChangeTest, UnknownConversationsAndBadMarksSendNothing) {
  fetcher->pinConversation("nobody", true, error);
  EXPECT_EQ(error.mErrorCode, XQError::INVALID_CONVERSATION);
  // One unknown id refuses the whole call. Bob is known and comes first in the list, yet his mark
  // set must still be 0 at the end.
  fetcher->markConversation({"bob", "nobody"}, 1, true, error);
  EXPECT_EQ(error.mErrorCode, XQError::INVALID_CONVERSATION);
  // The nearest values on either side of the valid marks 0 to 63.
  for (int outside : {-1, 64}) {
    fetcher->markConversation({"bob"}, outside, true, error);
    EXPECT_EQ(error.mErrorCode, XQError::INVALID_PARAM) << outside;
  }
  // Bob exists, but not under this type value, and the answer is the one for an invalid
  // conversation.
  EXPECT_EQ(fetcher->deleteServerConversation("bob", static_cast<XQConversation::XQConversationType>(5), true)
                ->mErrorCode,
            XQError::INVALID_CONVERSATION);
  session.state = XQSessionLoginStateInterface::LOGGED_OUT;
  fetcher->pinConversation("bob", true, error);
  EXPECT_EQ(error.mErrorCode, XQError::USER_NOT_LOGIN);
  fetcher->deleteAllMessagesAndConversations(true, error);
  EXPECT_EQ(error.mErrorCode, XQError::USER_NOT_LOGIN);
  EXPECT_TRUE(primary.requests().empty());
  EXPECT_EQ(bob->markValue(), 0);
  // Refusing for lack of a login comes before the local half as well, so nothing is deleted on
  // either side.
  EXPECT_EQ(chatManager.localDeletions, 0);
}

TEST_F(ConversationChangeTest, MarkingSendsTheMarkAndTargetsAndChangesOnlyThatBit) {
  // Starts with mark 1 set so that a neighbour can be watched: adding mark 3 gives 2 + 8 = 10, and
  // taking it off again gives 2.
  bob->setMarkValue(0b0010);
  primary.setReply(reply(200, R"({"data":{"ignore":["room1"]}})"));
  fetcher->markConversation({"bob", "room1"}, 3, true, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(bob->markValue(), 0b1010);
  EXPECT_EQ(room->markValue(), 0b1000) << "ignored by the server, changed here all the same";

  // For marks the status alone decides: a 200 whose body is not JSON still counts as success,
  // whereas a pin with such a reply fails.
  primary.setReply(reply(200, "not json"));
  fetcher->markConversation({"bob"}, 3, false, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(bob->markValue(), 0b0010);

  const auto requests = restRequests(primary);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].uri, "/org/app/sdk/user/alice/user_channels/mark?resource=" + resource);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Compared as exact text, so the order of members and of targets is fixed here; the targets
  // follow the order of the ids in the call.
  EXPECT_EQ(requests[0].body,
            R"({"mark":"mark_3","targets":[{"type":"chat","to":"bob"},{"type":"groupchat","to":"room1"}]})");
  EXPECT_EQ(requests[1].method, "DELETE");

  // The mark sets were stored: a fresh cache reads them back.
  conversations->clearCachedConversations();
  // The old object bob is still held by the fixture and would show the value from memory, so the
  // check has to use the object read anew.
  const auto reloaded = conversations->conversationWithType("bob", XQConversation::CHAT, true, false, false);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->markValue(), 0b0010);
}

TEST_F(ConversationChangeTest, MarksAboveThirtyOneKeepTheirOwnBitInTheStore) {
  primary.setReply(reply(200, "{}"));
  fetcher->markConversation({"bob"}, 40, true, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(bob->hasMark(40));
  EXPECT_FALSE(bob->hasMark(8));
  conversations->clearCachedConversations();
  const auto reloaded = conversations->conversationWithType("bob", XQConversation::CHAT, true, false, false);
  ASSERT_NE(reloaded, nullptr);
  // Expects 2^40, a value that needs a 64-bit path all the way into the column and back.
  EXPECT_EQ(reloaded->markValue(), int64_t{1} << 40);
}

TEST_F(ConversationChangeTest, DeletingOneConversationSendsItsTypeAndFlagThenRemovesItLocally) {
  primary.setReply(reply(200, "{}"));
  auto result = fetcher->deleteConversationFromServer("room1", XQConversation::CHATROOM, false);
  EXPECT_EQ(result->mErrorCode, 0);
  // The recorded name has no suffix, so the messages were to be kept, in line with the false
  // passed in the call.
  EXPECT_EQ(chatManager.removed, std::vector<std::string>{"room1"});
  // Gone from the real conversation manager, because the fake passes the removal on.
  EXPECT_EQ(conversations->getExistConversation("room1", XQConversation::CHATROOM), nullptr);

  const auto requests = restRequests(primary);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].uri, "/org/app/user/alice/user_channel?resource=" + resource);
  rapidjson::Document body;
  body.Parse(requests[0].body.c_str());
  ASSERT_TRUE(body.IsObject()) << requests[0].body;
  EXPECT_STREQ(body["channel"].GetString(), "room1");
  EXPECT_STREQ(body["type"].GetString(), "groupChat");
  EXPECT_FALSE(body["delete_roam"].GetBool());

  // The status and the error code together give the result, and the description is the server's
  // own. The count below is still 1, from the room removed above.
  primary.setReply(reply(404, R"({"error_code":91001,"error_description":"no channel"})"));
  result = fetcher->deleteServerConversation("bob", XQConversation::CHAT, true);
  EXPECT_EQ(result->mErrorCode, XQError::INVALID_CONVERSATION);
  EXPECT_EQ(result->mDescription, "no channel");
  EXPECT_EQ(chatManager.removed.size(), 1u) << "a refused deletion leaves the local conversation";
}

// Each case scripts the primary's answers in order and expects a code and the number of requests
// per host. Pins and the deletion of everything differ in what they accept as success and in when
// they turn to the backup.
TEST_F(ConversationChangeTest, ChangeFailuresMapToCodesAndAttempts) {
  struct Case {
    const char* name;
    std::function<int(Fetcher&)> call;
    std::vector<TestHttpReply> primaryReplies;
    TestHttpReply backupReply;
    int code;
    size_t primaryRequests;
    size_t backupRequests;
  };
  const auto pin = [](Fetcher& f) {
    XQError e;
    f.pinConversation("bob", true, e);
    return e.mErrorCode;
  };
  const auto deleteAll = [](Fetcher& f) {
    XQError e;
    f.deleteAllMessagesAndConversations(true, e);
    return e.mErrorCode;
  };
  // A 401 renews the token and sends the request once more; a second 401 ends the call, as the
  // single scripted answer repeats. A pin's 500 goes to the backup only with a JSON body, while
  // the deletion of everything goes there even with "x". That deletion also needs the status text
  // to be exactly "ok" in lower case.
  const std::vector<Case> cases = {
      {"pin limit", pin, {reply(403, R"({"error_code":91002})")}, reply(500), XQError::EXCEED_SERVICE_LIMIT, 1, 0},
      {"pin forbidden", pin, {reply(403, R"({"error_code":15002})")}, reply(500), XQError::OPERATION_UNSUPPORTED, 1,
       0},
      {"pin unknown on the server", pin, {reply(404, R"({"error_code":91001})")}, reply(500),
       XQError::INVALID_CONVERSATION, 1, 0},
      {"pin busy", pin, {reply(406, R"({"error_code":90004})")}, reply(500), XQError::SERVER_BUSY, 1, 0},
      {"pin error not JSON", pin, {reply(500, "oops")}, reply(200, "{}"), XQError::SERVER_UNKNOWN_ERROR, 1, 0},
      {"pin 500 then backup", pin, {reply(500, "{}")}, reply(200, "{}"), 0, 1, 1},
      {"pin error JSON but no object then backup", pin, {reply(500, "[\"x\"]")}, reply(200, "{}"), 0, 1, 1},
      {"pin success not JSON", pin, {reply(200, "oops")}, reply(500), XQError::SERVER_UNKNOWN_ERROR, 1, 0},
      {"pin token renewed", pin, {reply(401, "{}"), reply(200, "{}")}, reply(500), 0, 2, 0},
      {"pin refused twice", pin, {reply(401, "{}")}, reply(500), XQError::USER_AUTHENTICATION_FAILED, 2, 0},
      {"delete all accepted", deleteAll, {reply(200, R"({"requestStatusCode":"ok"})")}, reply(500), 0, 1, 0},
      {"delete all upper-case OK", deleteAll, {reply(200, R"({"requestStatusCode":"OK"})")}, reply(500),
       XQError::SERVER_UNKNOWN_ERROR, 1, 0},
      {"delete all 400", deleteAll, {reply(400, "x")}, reply(500), XQError::SERVICE_NOT_ENABLED, 1, 0},
      {"delete all 500 on both", deleteAll, {reply(500, "x")}, reply(503, "x"), XQError::SERVER_NOT_REACHABLE, 1,
       1},
  };
  for (const Case& c : cases) {
    // Counted without token requests, so a renewed token shows as two requests to the primary: the
    // refused one and its repeat.
    const size_t primaryBefore = restRequests(primary).size();
    const size_t backupBefore = restRequests(backup).size();
    const int deletionsBefore = chatManager.localDeletions;
    answerInTurn(primary, c.primaryReplies);
    backup.setReply(c.backupReply);
    EXPECT_EQ(c.call(*fetcher), c.code) << c.name;
    EXPECT_EQ(restRequests(primary).size() - primaryBefore, c.primaryRequests) << c.name;
    EXPECT_EQ(restRequests(backup).size() - backupBefore, c.backupRequests) << c.name;
    // True for names that start with "delete all". The local deletion must follow a success
    // exactly once and must not happen after any failure.
    if (std::string(c.name).rfind("delete all", 0) == 0) {
      EXPECT_EQ(chatManager.localDeletions - deletionsBefore, c.code == 0 ? 1 : 0) << c.name;
    }
  }
}

// A user name or conversation id from outside stays one path segment or one query value.
TEST_F(ConversationChangeTest, UserAndConversationIdsStayInsideTheirSegmentOrValue) {
  // The id contains an ampersand, an equals sign and a space, which would split the query if sent
  // as they are. It has to exist locally, or the unpin would be refused before sending anything.
  auto odd = conversations->conversationWithType("r&to=x y", XQConversation::CHATROOM, true, true, false);
  ASSERT_TRUE(odd);
  struct Case {
    const char* name;
    std::string user;
    std::function<void(Fetcher&, XQError&)> call;
    std::string uri;
  };
  // A slash in a name becomes %2F and so can't open a new segment. A name of just two dots is
  // escaped as %2E%2E, since as a segment of its own it would mean the parent; in "a/../b" the
  // dots can stay, because the escaped slashes no longer set them apart.
  const std::vector<Case> cases = {
      {"whole list", "a/b c", [](Fetcher& f, XQError& e) { f.getConversationsFromServer(e); },
       "/org/app/users/a%2Fb%20c/user_channels"},
      {"list of a dot-dot user", "..", [](Fetcher& f, XQError& e) { f.getConversationsFromServer(e); },
       "/org/app/users/%2E%2E/user_channels"},
      {"cursor list", "a?b", [](Fetcher& f, XQError& e) { f.getConversationsFromServer(false, "", 5, e); },
       "/org/app/sdk/user/a%3Fb/user_channels/list?cursor=&sort=desc&limit=5&need_mark=true"},
      {"unpin", "a/b", [](Fetcher& f, XQError& e) { f.pinConversation("r&to=x y", false, e); },
       "/org/app/sdk/user/a%2Fb/user_channel/top?resource=" + resource + "&type=groupChat&to=r%26to%3Dx%20y"},
      {"mark", "a#b", [](Fetcher& f, XQError& e) { f.markConversation({"bob"}, 2, true, e); },
       "/org/app/sdk/user/a%23b/user_channels/mark?resource=" + resource},
      {"delete one", "a/../b",
       [](Fetcher& f, XQError& e) { e = *f.deleteConversationFromServer("bob", XQConversation::CHAT, false); },
       "/org/app/user/a%2F..%2Fb/user_channel?resource=" + resource},
  };
  for (const Case& c : cases) {
    // Replaces the name alone. Password and token stay, so the next request goes out directly
    // under the new name.
    manager->loginInfo().loginUser() = c.user;
    // The list forms fail without channel_infos, while unpin and mark are content with an empty
    // data object.
    primary.setReply(reply(200, c.name == std::string("unpin") || c.name == std::string("mark")
                                    ? std::string(R"({"data":{}})")
                                    : listReply("", R"(,"cursor":"")")));
    const size_t before = restRequests(primary).size();
    XQError e;
    c.call(*fetcher, e);
    EXPECT_EQ(e.mErrorCode, 0) << c.name;
    const auto requests = restRequests(primary);
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().uri, c.uri) << c.name;
  }
}

// The flag decides whether the server is asked at all. Without it the call goes straight to the
// local deletion and must succeed with no request sent.
TEST_F(ConversationChangeTest, DeletingEverythingWithoutServerDataStaysLocal) {
  fetcher->deleteAllMessagesAndConversations(false, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(chatManager.localDeletions, 1);
  EXPECT_TRUE(primary.requests().empty());

  primary.setReply(reply(200, R"({"requestStatusCode":"ok"})"));
  fetcher->deleteAllMessagesAndConversations(true, error);
  const auto requests = restRequests(primary);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // With no device resource set the query stays empty, but the question mark is sent all the same.
  EXPECT_EQ(requests[0].uri, "/org/app/sdk/message/roaming/user/alice/delete/all?");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");

  manager->setDeviceResource("Pad 1");
  fetcher->deleteAllMessagesAndConversations(true, error);
  // A device resource is appended after an ampersand, in lower case and escaped: "Pad 1" becomes
  // pad%201.
  EXPECT_EQ(restRequests(primary).back().uri, "/org/app/sdk/message/roaming/user/alice/delete/all?&resource=pad%201");
}

}  // namespace
}  // namespace tenvik::test
