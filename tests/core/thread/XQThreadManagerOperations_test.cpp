// The thread operations against loopback REST hosts: the requests as they arrive (method, path
// with its resource query and encoded names, headers, body), argument and session checks, the
// reply checks of each operation, the error mapping with its second attempt after a 401, and the
// two thread caches.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/XQTimeUtil.h"
#include "tests/core/thread/ThreadTestSupport.h"

namespace tenvik::test {
namespace {

// A printf format: %d takes the service code and %s the description. The description goes in
// unescaped, so a quote or backslash in it would break the JSON.
constexpr char kError[] = R"({"error": "e", "error_code": %d, "error_description": "%s"})";

// Builds the JSON body of a refused request. errorReply(1) gives error_code 1 and the description
// "why". snprintf cuts the text at 255 characters, so a long description would lose the closing
// quote and brace and no longer parse.
std::string errorReply(int serviceCode, const std::string& description = "why") {
  char text[256];
  std::snprintf(text, sizeof(text), kError, serviceCode, description.c_str());
  return text;
}

TEST_F(ThreadRestTest, CreatePostsTheThreadAndReturnsItsLiveRecord) {
  script({reply(200, R"({"data": {"thread_id": "t1"}})")});
  // The reply carries only thread_id, so the creation time has to come from the local clock.
  // Reading that clock on both sides of the call gives the range the record's time must fall in.
  const int64_t before = XQTimeUtil::intTimestamp();
  auto thread = threads->createThread("topic", "m1", "g1", error);
  const int64_t after = XQTimeUtil::intTimestamp();
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->threadId(), "t1");
  EXPECT_EQ(thread->threadName(), "topic");
  EXPECT_EQ(thread->threadMessageId(), "m1");
  EXPECT_EQ(thread->parentId(), "g1");
  EXPECT_EQ(thread->owner(), "u");
  EXPECT_EQ(thread->membersCount(), 1);
  EXPECT_GE(thread->createTimestamp(), before);
  EXPECT_LE(thread->createTimestamp(), after);
  // The lookup must return the very same object, which works while the local pointer keeps the
  // record alive. Creating a thread does not add it to the joined threads.
  EXPECT_EQ(threads->getThreadWithThreadId("t1", error), thread);
  EXPECT_TRUE(XQThreadManagerPeer::myThreads(*threads).empty());

  const auto sent = only();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.uri, std::string("/org/app/thread?") + kResource);
  EXPECT_EQ(sent.header("Authorization"), "Bearer T0");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The body is compared as text, so the order of the keys and the missing spaces count as well as
  // the values. The owner is the login user, not an argument.
  EXPECT_EQ(sent.body, R"({"group_id":"g1","msg_id":"m1","name":"topic","owner":"u"})");
}

TEST_F(ThreadRestTest, EmptyArgumentsAndMissingLoginFailBeforeAnyRequest) {
  // Each entry leaves exactly one required argument empty while the session is still logged in, so
  // the 205 can only come from the argument check. The lambdas return nothing, so the calls that
  // should give a null thread check that themselves.
  const std::vector<std::pair<const char*, std::function<void(XQError&)>>> checks = {
      {"create without name", [&](XQError& e) { EXPECT_EQ(threads->createThread("", "m", "g", e), nullptr); }},
      {"create without message", [&](XQError& e) { EXPECT_EQ(threads->createThread("n", "", "g", e), nullptr); }},
      {"create without group", [&](XQError& e) { EXPECT_EQ(threads->createThread("n", "m", "", e), nullptr); }},
      {"join", [&](XQError& e) { EXPECT_EQ(threads->joinThread("", e), nullptr); }},
      {"leave", [&](XQError& e) { threads->leaveThread("", e); }},
      {"destroy", [&](XQError& e) { threads->destroyThread("", e); }},
      {"remove member", [&](XQError& e) { threads->removeThreadMember("t1", "", e); }},
      {"rename without id", [&](XQError& e) { threads->changeThreadSubject("", "n", e); }},
      {"rename without name", [&](XQError& e) { threads->changeThreadSubject("t1", "", e); }},
  };
  for (const auto& [name, call] : checks) {
    SCOPED_TRACE(name);
    XQError e;
    call(e);
    EXPECT_EQ(e.mErrorCode, 205);
    EXPECT_EQ(e.mDescription, "Invalid parameter");
  }
  // Here both arguments are valid and only the error passed in is already set. The call does not
  // go ahead and does not keep the 1: it replaces it with 205.
  XQError carried(1);
  threads->removeThreadMember("t1", "v", carried);
  EXPECT_EQ(carried.mErrorCode, 205);

  // With complete arguments and the login state at 0, the session check answers 201 instead of
  // 205. The two checks at the end cover every call of this test: none of them reached the host or
  // removed a conversation.
  XQSessionManagerPeer::setLoginState(*session, 0);
  XQError e;
  EXPECT_EQ(threads->createThread("n", "m", "g", e), nullptr);
  EXPECT_EQ(e.mErrorCode, 201);
  EXPECT_TRUE(calls(primary).empty());
  EXPECT_TRUE(chat.takeRemovals().empty());
}

// One row per operation: how to call it, the request it must send, the reply it gets, and whether
// success also removes the conversation. The manager is a parameter of run, so the rows need not
// capture the fixture.
struct OperationCase {
  const char* name;
  std::function<void(XQThreadManager&, XQError&)> run;
  const char* method;
  const char* path;  // after "/org/app", before the resource query
  const char* body;
  const char* reply;
  bool removesConversation;
};

TEST_F(ThreadRestTest, OperationsSendTheirRequestsWithEncodedNames) {
  // The ids are chosen to need encoding. The slash in "t/1" would otherwise split the path into
  // two segments, and ".." would name the parent segment, so they must arrive as t%2F1 and %2E%2E.
  const std::vector<OperationCase> cases = {
      {"leave", [](XQThreadManager& m, XQError& e) { m.leaveThread("t/1", e); }, "DELETE",
       "/thread/t%2F1/user/u/quit?", "", R"({"data": {"status": "ok"}})", true},
      {"destroy", [](XQThreadManager& m, XQError& e) { m.destroyThread("t/1", e); }, "DELETE", "/thread/t%2F1?", "",
       R"({"data": {"status": "ok"}})", true},
      {"remove member", [](XQThreadManager& m, XQError& e) { m.removeThreadMember("t/1", "..", e); }, "DELETE",
       "/thread/t%2F1/users/%2E%2E?", "", R"({"data": {"result": true}})", false},
      {"rename", [](XQThreadManager& m, XQError& e) { m.changeThreadSubject("t/1", "new", e); }, "PUT",
       "/thread/t%2F1?", R"({"name":"new"})", R"({"data": {"name": "new"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({reply(200, c.reply)});
    XQError e;
    c.run(*threads, e);
    EXPECT_EQ(e.mErrorCode, 0);
    const auto sent = only();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.uri, std::string("/org/app") + c.path + kResource);
    EXPECT_EQ(sent.body, c.body);
    // Taking the removals in each pass also empties the record, so a removal made by "leave"
    // cannot be counted for a later row.
    const auto removals = chat.takeRemovals();
    if (c.removesConversation) {
      // The chat side gets the thread id as the caller gave it, "t/1"; the encoded form belongs to
      // the URL alone. Removing a member or renaming leaves the conversation in place.
      EXPECT_EQ(removals, (std::vector<FakeThreadChat::Removal>{{"t/1", true, true}}));
    } else {
      EXPECT_TRUE(removals.empty());
    }
  }
}

TEST_F(ThreadRestTest, JoinReturnsTheRecordOfTheReplyWithoutCachingIt) {
  // The record sits under data.detail, and the unknown member "other" must not disturb the
  // reading. The created value 1700000000001 does not fit in 32 bits, so a narrower read would
  // show up in the timestamp check.
  script({reply(200, R"({"data": {"status": "ok", "detail": {"id": "t1", "name": "n", "owner": "o",
             "groupId": "g", "msgId": "m", "created": 1700000000001, "affiliations_count": 3, "other": 1}}})")});
  auto thread = threads->joinThread("t1", error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->threadId(), "t1");
  EXPECT_EQ(thread->threadName(), "n");
  EXPECT_EQ(thread->owner(), "o");
  EXPECT_EQ(thread->parentId(), "g");
  EXPECT_EQ(thread->threadMessageId(), "m");
  EXPECT_EQ(thread->createTimestamp(), 1700000000001);
  EXPECT_EQ(thread->membersCount(), 3);
  // The joined record is still held by the local pointer, so a null result means it was never put
  // in the cache, not that it has expired.
  EXPECT_EQ(threads->getThreadWithThreadId("t1", error), nullptr);
  const auto sent = only();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.uri, std::string("/org/app/thread/t1/user/u/join?") + kResource);

  // A status other than "ok" is a success without a record.
  script({reply(200, R"({"data": {"status": "full", "detail": {"id": "t1"}}})")});
  EXPECT_EQ(threads->joinThread("t1", error), nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
}

TEST_F(ThreadRestTest, WithoutResourceThePathKeepsItsBareQuestionMark) {
  // An empty resource removes only the text after the question mark. The "?" belongs to the path,
  // which lets later query parts be appended in the same way in both cases.
  manager->setDeviceResource("");
  script({reply(200, R"({"data": {"status": "ok"}})")});
  threads->destroyThread("t1", error);
  EXPECT_EQ(only().uri, "/org/app/thread/t1?");
}

struct ReplyCase {
  XQThreadManager::ThreadOperationType type;
  const char* reply;
  int code;
};

TEST(ThreadReplyTest, EachOperationChecksItsOwnReplyMember) {
  using T = XQThreadManager;
  // Create and remove member answer 303 when their member is missing or has the wrong type.
  // Destroy without a status and rename with a numeric name answer 603 instead, as does a readable
  // refusal such as "no" or false. THREAD_JOIN gets 303 even for status "ok", since this reader
  // does not accept a join reply.
  const ReplyCase cases[] = {
      {T::THREAD_CREATE, R"({"data": {"thread_id": "t9"}})", 0},
      {T::THREAD_CREATE, R"({"data": {"thread_id": 9}})", 303},
      {T::THREAD_CREATE, R"({"data": "t9"})", 303},
      {T::THREAD_CREATE, R"({"thread_id": "t9"})", 303},
      {T::THREAD_CREATE, "not json", 303},
      {T::THREAD_LEAVE, R"({"data": {"status": "ok"}})", 0},
      {T::THREAD_LEAVE, R"({"data": {"status": "no"}})", 603},
      {T::THREAD_DESTROY, R"({"data": {}})", 603},
      {T::THREAD_REMOVE_MEMBER, R"({"data": {"result": true}})", 0},
      {T::THREAD_REMOVE_MEMBER, R"({"data": {"result": false}})", 603},
      {T::THREAD_REMOVE_MEMBER, R"({"data": {"result": "true"}})", 303},
      {T::THREAD_REMOVE_MEMBER, R"({"data": {}})", 303},
      {T::THREAD_CHANGE_SUBJECT, R"({"data": {"name": "x"}})", 0},
      {T::THREAD_CHANGE_SUBJECT, R"({"data": {"name": 1}})", 603},
      {T::THREAD_JOIN, R"({"data": {"status": "ok"}})", 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.reply);
    std::string id;
    EXPECT_EQ(T::processGeneralResponse(c.reply, id, c.type), c.code);
    // Only a successful create fills the id, so it is compared for that row alone.
    if (c.code == 0 && c.type == T::THREAD_CREATE) {
      EXPECT_EQ(id, "t9");
    }
  }
}

TEST(ThreadReplyTest, DetailReplyNeedsAThreadWithAnId) {
  std::shared_ptr<XQThreadEvent> thread;
  // With the last argument false, the thread is read straight from data. A name of the wrong type
  // leaves the field empty and does not fail the reply; only the id is required.
  EXPECT_EQ(XQThreadManager::processDetailResponse(R"({"data": {"id": "t1", "name": 5}})", thread, false), 0);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->threadName(), "") << "a member of another type is skipped";
  for (const char* reply : {R"({"data": {"id": ""}})", R"({"data": {"name": "n"}})", R"({"data": []})", "[]"}) {
    SCOPED_TRACE(reply);
    // Reset before the call, so that the null check below shows the failed read produced no thread
    // and is not looking at the one from the previous step.
    thread.reset();
    EXPECT_EQ(XQThreadManager::processDetailResponse(reply, thread, false), 303);
    EXPECT_EQ(thread, nullptr);
  }
  // With true, the thread is expected in a detail object, so a reply with status "ok" but no
  // detail is 303.
  EXPECT_EQ(XQThreadManager::processDetailResponse(R"({"data": {"status": "ok"}})", thread, true), 303);
}

// One row of the error mapping. An empty description means the text is not compared, and attempts
// counts the rename requests expected on the primary host.
struct ErrorCase {
  const char* name;
  std::vector<TestHttpReply> replies;
  int code;
  const char* description;
  size_t attempts;
};

TEST_F(ThreadRestTest, FailedRequestsMapToCodesAndRetryOnlyAfterAnExpiredToken) {
  // Both the HTTP status and the service code decide. A 401 with code 1 counts as an expired token
  // and is tried again, while a 401 with 40001, or with code 7 and the no-permission text, is 210
  // at once. "token expired twice" scripts a single 401 that answers both attempts and ends in
  // 202.
  const std::vector<ErrorCase> cases = {
      {"permission refused", {reply(401, errorReply(40001, "no"))}, 210, "no", 1},
      {"token expired once", {reply(401, errorReply(1)), reply(200, R"({"data": {"name": "n"}})")}, 0, "", 2},
      {"token expired twice", {reply(401, errorReply(1))}, 202, "why", 2},
      {"401 without JSON", {reply(401, "denied")}, 303, "", 1},
      {"thread exists", {reply(403, errorReply(40003, "dup"))}, 1401, "dup", 1},
      {"disabled", {reply(403, errorReply(40000))}, 305, "why", 1},
      {"limit", {reply(400, errorReply(400014))}, 4, "why", 1},
      {"unsupported", {reply(400, errorReply(40009))}, 111, "why", 1},
      {"no thread", {reply(404, errorReply(400011, "gone"))}, 1400, "gone", 1},
      {"busy", {reply(503, errorReply(0))}, 302, "why", 1},
      {"no permission text",
       {reply(401, errorReply(7, "you have no permission to do this!"))}, 210,
       "you have no permission to do this!", 1},
      {"code not an integer", {reply(403, R"({"error": "e", "error_code": "40003"})")}, 303, "", 1},
      {"server error without JSON", {reply(500, "")}, 303, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.replies);
    XQError e;
    threads->changeThreadSubject("t1", "n", e);
    EXPECT_EQ(e.mErrorCode, c.code);
    if (*c.description) {
      EXPECT_EQ(e.mDescription, c.description);
    }
    const auto sent = calls(primary);
    EXPECT_EQ(sent.size(), c.attempts);
    EXPECT_TRUE(calls(backup).empty());
    if (c.attempts == 2) {
      EXPECT_EQ(sent[1].header("Authorization"), "Bearer T1") << "the second attempt takes the new token";
    }
    // Without this the next row would count the requests of this one as its own attempts.
    clearRequests();
    // A retry leaves T1 as the current token. If it stayed, "token expired twice" would already
    // start with T1 and its check of the second header would prove nothing.
    XQConfigManagerPeer::setToken(*manager, "T0", kNow);
  }
}

TEST_F(ThreadRestTest, TransientFailuresAskForASecondAttemptOnTheBackupHost) {
  const std::string json = errorReply(1);
  bool retry = false;
  std::string backupUrl;
  std::string description;
  // The platform failure is passed in directly, with no request sent. The retry flag works both
  // ways: false on entry marks a first attempt, and the call sets it to true and fills in the
  // backup base address.
  EXPECT_EQ(threads->processGeneralRESTResponseError(-5, json, retry, backupUrl, description), 300);
  EXPECT_TRUE(retry);
  EXPECT_EQ(backupUrl, manager->restBaseUrl(true, true));
  EXPECT_FALSE(backupUrl.empty());
  std::string url = "http://main/x?";
  int attempt = 0;
  XQThreadManager::checkRetry(retry, XQError::SERVER_NOT_REACHABLE, url, backupUrl, "/thread/t1?", description,
                              attempt);
  EXPECT_EQ(url, backupUrl + "/thread/t1?");
  EXPECT_EQ(description, "");
  EXPECT_EQ(attempt, 1);
  // The flag is still true from the first failure, which marks this one as the second, so it is
  // turned off while the code stays 300.
  EXPECT_EQ(threads->processGeneralRESTResponseError(-5, json, retry, backupUrl, description), 300);
  EXPECT_FALSE(retry) << "the second attempt is the last";

  // The flag has to be cleared by hand, or -6 would be taken for a second attempt. After that it
  // follows the same path as -5.
  retry = false;
  EXPECT_EQ(threads->processGeneralRESTResponseError(-6, json, retry, backupUrl, description), 300);
  EXPECT_TRUE(retry);
  EXPECT_EQ(threads->processGeneralRESTResponseError(-6, json, retry, backupUrl, description), 300);
  EXPECT_FALSE(retry);

  // A platform failure without a JSON reply is not tried again.
  retry = false;
  EXPECT_EQ(threads->processGeneralRESTResponseError(-5, "", retry, backupUrl, description), 303);
  EXPECT_FALSE(retry);
}

TEST_F(ThreadRestTest, OneLiveRecordPerThreadIdWhileAnybodyHoldsIt) {
  auto first = threads->threadWithId("t1", "n", "o", "m", "g", 5, 2);
  // While a record of the id is alive, it is returned unchanged and the other arguments are
  // ignored: the name stays "n" and the time stays 5, not 9.
  auto again = threads->threadWithId("t1", "other", "", "", "", 9, 9);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->threadName(), "n");
  EXPECT_EQ(again->createTimestamp(), 5);
  // Both pointers must go, because the cache itself does not keep a record alive.
  first.reset();
  again.reset();
  EXPECT_EQ(threads->getThreadWithThreadId("t1", error), nullptr);
  EXPECT_EQ(XQThreadManagerPeer::allThreadsSize(*threads), 1u) << "a released entry stays until the next make";
  // The expired entry is replaced by a record built from the new arguments alone, so the name "n"
  // of the old one does not come back.
  auto fresh = threads->threadWithId("t1", "", "o2", "", "", 0, 0);
  EXPECT_EQ(fresh->threadName(), "");
  EXPECT_EQ(fresh->owner(), "o2");
  EXPECT_EQ(threads->getThreadWithThreadId("t1", error), fresh);

  auto unnamed = threads->threadWithId("", "n", "", "", "", 0, 0);
  EXPECT_EQ(XQThreadManagerPeer::allThreadsSize(*threads), 1u) << "an empty id is never cached";

  auto a = threads->threadWithId("a", "first", "", "", "", 0, 0);
  // The twin is made outside the cache to get a second object with the same id. In the joined
  // threads the first record of an id wins, so the twin is dropped.
  auto twin = std::make_shared<XQThreadEvent>();
  twin->setThreadId("a");
  threads->updateMyThreads({a, twin});
  EXPECT_EQ(XQThreadManagerPeer::myThreads(*threads).at("a"), a);
  EXPECT_EQ(threads->joinedThreadById("a"), a);

  // The conversation is removed even when the id is not among the joined threads.
  threads->removeMyThread("missing");
  EXPECT_EQ(chat.takeRemovals(), (std::vector<FakeThreadChat::Removal>{{"missing", true, true}}));

  // The records "a" and "fresh" are still held here, so the lookup that now returns null shows the
  // entries were cleared and had not simply expired.
  threads->onDestroy();
  EXPECT_TRUE(XQThreadManagerPeer::myThreads(*threads).empty());
  EXPECT_EQ(XQThreadManagerPeer::allThreadsSize(*threads), 0u);
  EXPECT_EQ(threads->getThreadWithThreadId("a", error), nullptr);
}

TEST_F(ThreadRestTest, FailedLeaveKeepsTheThreadAndItsConversation) {
  auto mine = threads->threadWithId("t1", "n", "", "", "", 0, 0);
  threads->insertMyThread(mine);
  // The request itself succeeds with 200, and only the status in the body refuses. That gives 603,
  // and the joined thread must stay until a later leave is answered with "ok".
  script({reply(200, R"({"data": {"status": "denied"}})")});
  threads->leaveThread("t1", error);
  EXPECT_EQ(error.mErrorCode, 603);
  EXPECT_EQ(threads->joinedThreadById("t1"), mine);
  EXPECT_TRUE(chat.takeRemovals().empty());

  script({reply(200, R"({"data": {"status": "ok"}})")});
  threads->leaveThread("t1", error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(threads->joinedThreadById("t1"), nullptr);
}

// A request of "u" refused 401, and while its token is renewed bob logs in: the request is not
// repeated under bob's token.
TEST_F(ThreadRestTest, ARetryAfterTheLoginEndedIsNotSent) {
  // The responder serves two kinds of request: the rename is always refused with 401, and the
  // token request that follows switches the user before handing out T1. The caller therefore finds
  // bob logged in when it decides about the second attempt.
  primary.setResponder([this](const TestHttpRequest& request) {
    if (request.uri == kRestTokenPath) {
      manager->loginInfo().loginUser() = "bob";
      return reply(200, R"({"access_token": "T1"})");
    }
    return reply(401, errorReply(1));
  });
  threads->changeThreadSubject("t1", "n", error);
  EXPECT_EQ(error.mErrorCode, 205);
  const auto sent = calls(primary);
  // The one request is the refused rename under T0. The token request is not part of this count.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer T0");
  manager->loginInfo().loginUser() = "u";
}

// A leave or destroy of "u" answered only after "u" logged out and bob logged in: 205, and bob's
// joined thread of the same id and its conversation stay.
TEST_F(ThreadRestTest, AnAnswerAfterTheLoginEndedLeavesTheNextUsersThreadAlone) {
  const std::vector<std::pair<const char*, std::function<void(XQThreadManager&, XQError&)>>> cases = {
      {"leave", [](XQThreadManager& m, XQError& e) { m.leaveThread("t1", e); }},
      {"destroy", [](XQThreadManager& m, XQError& e) { m.destroyThread("t1", e); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    threads->insertMyThread(threads->threadWithId("t1", "n", "", "", "", 0, 0));
    TestHttpReply held = reply(200, R"({"data": {"status": "ok"}})");
    // The name serves as the key of the held reply: waitForHeld and release below use it to find
    // this reply.
    held.holdUntil = name;
    script({held});
    // Starts from a value no outcome here uses, so the 205 must have been written by this call.
    error = XQError(-1);
    // The operation blocks until its reply arrives, so it needs its own thread while the test
    // changes the login.
    std::thread caller([&] { call(*threads, error); });
    // The login may change only once the request has reached the host; earlier, the call might
    // start under bob's login and test something else.
    ASSERT_TRUE(primary.waitForHeld(name, 1, std::chrono::seconds(10)));
    // The host's logout and bob's login; bob is a member of the same thread.
    threads->onDestroy();
    XQSessionManagerPeer::nextLogin(*session);
    manager->loginInfo().loginUser() = "bob";
    auto bobs = threads->threadWithId("t1", "n", "", "", "", 0, 0);
    threads->insertMyThread(bobs);
    (void)chat.takeRemovals();
    primary.release(name);
    // The caller's thread writes the error, so it must have ended before the error is read.
    caller.join();
    EXPECT_EQ(error.mErrorCode, 205);
    // The ids are equal, so only comparing the pointers shows that bob's own record was left in
    // place.
    EXPECT_EQ(threads->joinedThreadById("t1"), bobs);
    EXPECT_TRUE(chat.takeRemovals().empty());
    // Drops bob's thread and restores "u", so that the destroy case starts from the same state as
    // the leave case.
    threads->onDestroy();
    manager->loginInfo().loginUser() = "u";
  }
}

}  // namespace
}  // namespace tenvik::test
