// The thread queries against loopback REST hosts: the paging query of each list, the header lines,
// the readers of list, member, detail and last-message replies with their cursors, the session and
// argument checks, and what a failed query returns.
#include <gtest/gtest.h>

#include "tests/core/thread/ThreadTestSupport.h"

namespace tenvik::test {
namespace {

// Only the first and last entries have a text id. The object without one and the bare 7 must be
// skipped without failing the page, and "t2" shows that an id alone is enough.
constexpr char kList[] = R"({"entities": [
    {"id": "t1", "name": "one", "groupId": "g1", "msgId": "m1", "owner": "o", "created": 5, "affiliations_count": 2},
    {"name": "no id"},
    7,
    {"id": "t2"}],
  "properties": {"cursor": "next"}})";

// Reduces a page to its ids in order, so one comparison checks which threads were kept and how
// they are sorted.
std::vector<std::string> ids(const std::vector<std::shared_ptr<XQThreadEvent>>& threads) {
  std::vector<std::string> out;
  for (const auto& thread : threads) out.push_back(thread->threadId());
  return out;
}

TEST_F(ThreadRestTest, GroupListSendsThePagingQueryAndReadsEveryThreadWithAnId) {
  script({reply(200, kList)});
  auto page = threads->fetchThreadListOfGroup("", 20, "g1", false, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(ids(page.result), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(page.result[0]->threadName(), "one");
  EXPECT_EQ(page.result[0]->membersCount(), 2);
  EXPECT_EQ(page.cursor, "next");
  const auto sent = only();
  EXPECT_EQ(sent.method, "GET");
  // An empty cursor is still sent as "cursor=" in the lists, unlike in the member query, which
  // leaves it out.
  EXPECT_EQ(sent.uri, std::string("/org/app/threads/chatgroups/g1?") + kResource + "&cursor=&limit=20&message=true");
  EXPECT_EQ(sent.header("Authorization"), "Bearer T0");
  EXPECT_FALSE(sent.header("Content-Type")) << "the lists send the authorization line alone";
  EXPECT_EQ(threads->getThreadWithThreadId("t1", error), nullptr) << "query results are not cached";

  // A limit of 0 drops the whole paging part, including the cursor "c 1" that was given. The true
  // flag adds "/user/u" to the path. With limit 5 below, the same cursor is sent as c%201.
  threads->fetchThreadListOfGroup("c 1", 0, "g/1", true, error);
  EXPECT_EQ(only().uri, std::string("/org/app/threads/chatgroups/g%2F1/user/u?") + kResource);
  threads->fetchThreadListOfGroup("c 1", 5, "g1", true, error);
  EXPECT_EQ(only().uri,
            std::string("/org/app/threads/chatgroups/g1/user/u?") + kResource + "&cursor=c%201&limit=5&message=true");
}

TEST_F(ThreadRestTest, MineJoinedListReadsTheCursorFromProperties) {
  struct Case {
    const char* reply;
    std::vector<std::string> threads;
    const char* cursor;
    int code;
  };
  // Without a text cursor in the reply, an empty or unread list gives back "mine", while a list
  // with a thread and no properties ends with an empty cursor. The cursor is read independently of
  // the list: entities of the wrong type is 303, yet "c2" is still returned.
  const Case cases[] = {
      {R"({"entities": [], "properties": {}})", {}, "mine", 0},
      {R"({"entities": [{"id": "t1"}]})", {"t1"}, "", 0},
      {R"({"entities": [], "properties": {"cursor": 5}})", {}, "mine", 0},
      {R"({"entities": {}, "properties": {"cursor": "c2"}})", {}, "c2", 303},
      {R"({"data": []})", {}, "mine", 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    script({reply(200, c.reply)});
    XQError e;
    auto page = threads->fetchMineJoinedThreadList("mine", 10, e);
    EXPECT_EQ(e.mErrorCode, c.code);
    EXPECT_EQ(ids(page.result), c.threads);
    EXPECT_EQ(page.cursor, c.cursor) << "a list that was not read hands back the caller's cursor";
    EXPECT_EQ(only().uri, std::string("/org/app/threads/user/u?") + kResource + "&cursor=mine&limit=10&message=true");
  }
}

TEST_F(ThreadRestTest, FailedGroupListReturnsAnEmptyPage) {
  // The same reply gives the cursor "c2" in the joined list above. The group list drops it and
  // returns neither threads nor cursor on failure.
  script({reply(200, R"({"entities": {}, "properties": {"cursor": "c2"}})")});
  auto page = threads->fetchThreadListOfGroup("c1", 10, "g1", false, error);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_TRUE(page.result.empty());
  EXPECT_EQ(page.cursor, "");
}

TEST_F(ThreadRestTest, ListsNeedALoginAndAGroup) {
  XQError e;
  // The session is still logged in here, so the 205 comes from the empty group id alone.
  threads->fetchThreadListOfGroup("", 10, "", false, e);
  EXPECT_EQ(e.mErrorCode, 205);
  XQSessionManagerPeer::setLoginState(*session, 0);
  // Both lists go through the same check. Without a login neither gives back the cursor "c",
  // although the joined list does so after an unreadable reply.
  for (int i = 0; i < 2; ++i) {
    XQError out;
    auto page = i == 0 ? threads->fetchThreadListOfGroup("c", 10, "g1", false, out)
                       : threads->fetchMineJoinedThreadList("c", 10, out);
    EXPECT_EQ(out.mErrorCode, 201);
    EXPECT_TRUE(page.result.empty());
    EXPECT_EQ(page.cursor, "");
  }
  EXPECT_TRUE(calls(primary).empty());
}

TEST_F(ThreadRestTest, MembersKeepOnlyTextEntriesAndSendTheCursorOnlyWhenGiven) {
  // The number and the null between the names are skipped, and "a" and "b" keep their order.
  script({reply(200, R"({"data": {"affiliations": ["a", 1, "b", null]}, "properties": {"cursor": "c2"}})")});
  auto page = threads->fetchThreadMembers("t1", "", 10, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(page.result, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page.cursor, "c2");
  auto sent = only();
  EXPECT_EQ(sent.uri, std::string("/org/app/thread/t1/users?") + kResource + "&limit=10");
  EXPECT_FALSE(sent.header("Content-Type"));

  // Here data is present but is not an object, which counts as an empty last page: code 0 and no
  // cursor. Only the next reply, which has no data at all, is a 303, and then the caller's "c1"
  // comes back so the page can be asked for again.
  script({reply(200, R"({"data": "none"})")});
  page = threads->fetchThreadMembers("t1", "c1", 10, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(page.result.empty());
  EXPECT_EQ(page.cursor, "");
  EXPECT_EQ(only().uri, std::string("/org/app/thread/t1/users?") + kResource + "&limit=10&cursor=c1");

  script({reply(200, R"({"members": []})")});
  // As in the lists, a limit of 0 leaves out the cursor too.
  page = threads->fetchThreadMembers("t1", "c1", 0, error);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_EQ(page.cursor, "c1");
  EXPECT_EQ(only().uri, std::string("/org/app/thread/t1/users?") + kResource);

  XQError carried(2);
  page = threads->fetchThreadMembers("t1", "c1", 10, carried);
  EXPECT_EQ(carried.mErrorCode, 2) << "an error already set stops the query";
  EXPECT_TRUE(calls(primary).empty());
}

TEST_F(ThreadRestTest, DetailReadsTheThreadOfTheReply) {
  script({reply(200, R"({"data": {"id": "t1", "name": "n", "created": 9}})")});
  auto thread = threads->getThreadDetail("t1", error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->threadName(), "n");
  EXPECT_EQ(thread->createTimestamp(), 9);
  auto sent = only();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.uri, std::string("/org/app/thread/t1?") + kResource);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");

  script({reply(200, R"({"data": {"name": "n"}})")});
  EXPECT_EQ(threads->getThreadDetail("t1", error), nullptr);
  EXPECT_EQ(error.mErrorCode, 303);
  // The error still holds 303 on entry and is replaced by 205.
  EXPECT_EQ(threads->getThreadDetail("", error), nullptr);
  EXPECT_EQ(error.mErrorCode, 205);
}

// Builds a group text message as the server sends it, with the group as the receiver both outside
// and in the payload. The id and group are inserted unescaped, so they must not contain quotes.
std::string serverMessage(const std::string& id, const std::string& group) {
  return R"({"id": ")" + id + R"(", "timestamp": 1700000000123, "to": ")" + group +
         R"(", "payload": {"from": "alice", "to": ")" + group +
         R"(", "type": "groupchat", "bodies": [{"type": "txt", "msg": "hi"}]}})";
}

TEST_F(ThreadRestTest, LastMessagesAreReadPerThreadAndTheFirstOfAnIdStays) {
  // Only the first entry survives. The second repeats t1, the third has no message, the fourth has
  // a numeric thread id, and the message of t4 has no payload to read. None of them fails the
  // query, so a thread can be missing from the result while the code is 0.
  script({reply(200, R"({"entities": [
      {"thread_id": "t1", "last_message": )" + serverMessage("m1", "g1") + R"(},
      {"thread_id": "t1", "last_message": )" + serverMessage("m9", "g1") + R"(},
      {"thread_id": "t2"},
      {"thread_id": 3, "last_message": )" + serverMessage("m3", "g1") + R"(},
      {"thread_id": "t4", "last_message": {"id": "broken"}}]})")});
  auto messages = threads->getLastMessageAccordingThreads({"t1", "t2", "t4"}, error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.at("t1")->msgId(), "m1");
  EXPECT_EQ(messages.at("t1")->conversationId(), "g1");
  const auto sent = only();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.uri, std::string("/org/app/thread/message?") + kResource);
  EXPECT_EQ(sent.body, R"({"threadIds":["t1","t2","t4"]})");

  script({reply(200, "not json")});
  EXPECT_TRUE(threads->getLastMessageAccordingThreads({"t1"}, error).empty());
  EXPECT_EQ(error.mErrorCode, 0) << "any 2xx reply is a success";

  EXPECT_TRUE(threads->getLastMessageAccordingThreads({}, error).empty());
  EXPECT_EQ(error.mErrorCode, 205);
  // The one request belongs to the "not json" query; the empty list of ids was refused before
  // anything was sent.
  EXPECT_TRUE(calls(primary).size() == 1u);
}

}  // namespace
}  // namespace tenvik::test
