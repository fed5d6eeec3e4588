// Room attributes against the loopback REST server: the requests of set, read and remove, the
// per-key failures turned into codes, and the server's error replies with their second attempts.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "tests/core/chatroom/ChatroomTestSupport.h"

namespace tenvik::test {
namespace {

constexpr char kSetPath[] = "PUT /org/app/metadata/chatroom/r1/user/alice";
constexpr char kRemovePath[] = "DELETE /org/app/metadata/chatroom/r1/user/alice";

// One server reply and what a set call must make of it: the text returned, the error code, and the
// number of requests seen, which shows whether the call was tried again.
struct ReplyCase {
  const char* name;
  int status;
  const char* body;
  const char* result;
  int code;
  size_t requests;
};

class AttributeReplyTest : public ChatroomTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(AttributeReplyTest, SetMapsTheReply) {
  const ReplyCase& c = GetParam();
  answerRest(kSetPath, reply(c.status, c.body));
  XQError error;
  // Each case sends this same request. The outcome follows from the reply alone, so the keys in a
  // reply need not match the key sent.
  const std::string result =
      rooms->addChatRoomMetaData("r1", R"({"metaData": {"k": "v"}, "autoDelete": "DELETE"})", error, false);
  EXPECT_EQ(result, c.result);
  // Failed statuses are mapped by their body too: error_code 60011 given as a number becomes 702,
  // while the same digits given as text are not accepted and end as 303.
  EXPECT_EQ(error.mErrorCode, c.code);
  // Only the 401 case expects two requests. The set call does not repeat a 500 or a 503, unlike
  // the remove call tested further down.
  EXPECT_EQ(restCalls().size(), c.requests);
}

// With errorKeys present, the outcome depends on how many keys failed and whether others
// succeeded. A single failure with no success gives its own code and "{}", as in 112 for the key
// that is too long. If some keys succeeded, the code is 7 and the text lists the failures, as in
// {"c":4}. If two failed and none succeeded, the text lists both, {"a":110,"b":303}, and the
// call's code is 110, that of "a". Empty or absent errorKeys means success with an empty text.
INSTANTIATE_TEST_SUITE_P(
    Replies, AttributeReplyTest,
    ::testing::Values(
        ReplyCase{"OneKeyTooLong", 200,
                  R"({"data": {"successKeys": [], "errorKeys": {"k": "key k is exceeding maximum limit 128"}}})", "{}",
                  112, 1},
        ReplyCase{"SomeKeysDone", 200,
                  R"({"data": {"successKeys": ["a", "b"], "errorKeys": {"c":
                      "total size of chatroom metadata for this app exceeds the user defined limit"}}})",
                  R"({"c":4})", 7, 1},
        ReplyCase{"NoKeyDone", 200,
                  R"({"data": {"successKeys": [], "errorKeys": {"a": "x is not Legal", "b": "strange"}}})",
                  R"({"a":110,"b":303})", 110, 1},
        ReplyCase{"AllDone", 200, R"({"data": {"successKeys": ["a", "b"], "errorKeys": {}}})", "", 0, 1},
        ReplyCase{"WithoutErrorKeys", 200, R"({"data": {"successKeys": ["a"]}})", "", 0, 1},
        ReplyCase{"NotPartOfYou", 200, R"({"data": {"errorKeys": {"a": "a is not part of you"}}})", "{}", 703, 1},
        ReplyCase{"DescriptionNotText", 200, R"({"data": {"errorKeys": {"a": 5}}})", "{}", 303, 1},
        ReplyCase{"NotJson", 200, "<html>", "", 303, 1},
        ReplyCase{"NotAMember", 400, R"({"error": "x", "error_code": 60011})", "", 702, 1},
        ReplyCase{"CodeGivenAsText", 400, R"({"error": "x", "error_code": "60011"})", "", 303, 1},
        ReplyCase{"Busy", 503, R"({"error": "x", "error_code": 1})", "", 302, 1},
        ReplyCase{"PlainFailure", 500, "oops", "", 303, 1},
        ReplyCase{"TokenRefusedTwice", 401, R"({"error": "x", "error_code": 1})", "", 202, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatroomTest, SetSendsTheCallersTextToTheForcedPath) {
  // The slash in room id "r/1" must arrive as %2F, and the last argument, true, adds the "/forced"
  // end. A request to any other path would miss this answer.
  answerRest("PUT /org/app/metadata/chatroom/r%2F1/user/alice/forced",
             reply(200, R"({"data": {"successKeys": ["k"], "errorKeys": {}}})"));
  XQError error;
  EXPECT_EQ(rooms->addChatRoomMetaData("r/1", R"({"metaData":{"k":"v"}})", error, true), "");
  EXPECT_EQ(error.mErrorCode, 0);
  const auto calls = restCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  // The caller's JSON goes out character for character, with nothing added around it.
  EXPECT_EQ(calls[0].body, R"({"metaData":{"k":"v"}})");
  EXPECT_EQ(calls[0].header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(calls[0].header("Authorization").value_or("").rfind("Bearer ", 0), 0u);
}

TEST_F(ChatroomTest, AttributeCallsCheckLoginAndArguments) {
  XQError error;
  // These two calls run while alice is logged in, so 110 can only come from the empty text and the
  // empty key list.
  EXPECT_EQ(rooms->addChatRoomMetaData("r1", "", error, false), "");
  EXPECT_EQ(error.mErrorCode, 110);
  EXPECT_EQ(rooms->removeChatRoomMetaFromSever("r1", {}, error, false), "");
  EXPECT_EQ(error.mErrorCode, 110);
  session->logout();
  rooms->addChatRoomMetaData("r1", "{}", error, false);
  EXPECT_EQ(error.mErrorCode, 201);
  // An empty key list is no argument error for a read, as it is for a remove: it asks for the
  // attributes without naming any.
  rooms->fetchChatRoomMetaFromSever("r1", {}, error);
  EXPECT_EQ(error.mErrorCode, 201);
  rooms->removeChatRoomMetaFromSever("r1", {"k"}, error, false);
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_TRUE(restCalls().empty());
}

TEST_F(ChatroomTest, ReadReturnsTheDataObject) {
  answerRest("POST /org/app/metadata/chatroom/r1", reply(200, R"({"data": {"b": "2", "a": "1"}})"));
  XQError error;
  // The data object is returned as text in the order the server sent it, "b" before "a", not
  // sorted.
  EXPECT_EQ(rooms->fetchChatRoomMetaFromSever("r1", {}, error), R"({"b":"2","a":"1"})");
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(rooms->fetchChatRoomMetaFromSever("r1", {"a", "b"}, error), R"({"b":"2","a":"1"})");
  const auto calls = restCalls();
  ASSERT_EQ(calls.size(), 2u);
  // With no keys given, the body leaves the "keys" field out altogether instead of sending an
  // empty array.
  EXPECT_EQ(calls[0].body.find("keys"), std::string::npos);
  EXPECT_EQ(calls[1].body, R"({"keys":["a","b"]})");

  // A 200 reply without "data" is a failure with 303, so a caller can tell it from a room that has
  // no attributes.
  answerRest("POST /org/app/metadata/chatroom/r1", reply(200, R"({"other": 1})"));
  EXPECT_EQ(rooms->fetchChatRoomMetaFromSever("r1", {}, error), "");
  EXPECT_EQ(error.mErrorCode, 303);
  answerRest("POST /org/app/metadata/chatroom/r1", reply(404, R"({"error": "x", "error_code": 1})"));
  rooms->fetchChatRoomMetaFromSever("r1", {}, error);
  EXPECT_EQ(error.mErrorCode, 705);
}

// A read answered with "data" that is not an object fails alike whether it comes first or after
// a 401 that renewed the token; it is never told as a read of no attributes.
TEST_F(ChatroomTest, ReadWhoseDataIsNotAnObjectFailsOnEitherAttempt) {
  constexpr char kReadPath[] = "POST /org/app/metadata/chatroom/r1";
  struct Case {
    const char* name;
    std::vector<TestHttpReply> answers;
  };
  const std::vector<Case> cases = {
      {"first attempt", {reply(200, R"({"data": ["k"]})")}},
      {"after a renewed token", {reply(401, R"({"error": "x", "error_code": 1})"), reply(200, R"({"data": ["k"]})")}},
      {"text after a renewed token", {reply(401, R"({"error": "x", "error_code": 1})"), reply(200, R"({"data": "k"})")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's call list grows over the whole test, so each case counts from where the last
    // one ended.
    const size_t before = restCalls().size();
    // The answers are used up one per request: the 401 goes to the first attempt and the malformed
    // data to the second.
    answerRestInTurn(kReadPath, c.answers);
    XQError error;
    EXPECT_EQ(rooms->fetchChatRoomMetaFromSever("r1", {"k"}, error), "");
    EXPECT_EQ(error.mErrorCode, 303);
    // One answer means one request and two answers mean two, so malformed data is not itself a
    // reason to try again.
    EXPECT_EQ(restCalls().size() - before, c.answers.size());
  }
}

TEST_F(ChatroomTest, RemoveTriesASecondTimeAfterAnyFailure) {
  answerRest(kRemovePath, reply(404, R"({"error": "x", "error_code": 1})"));
  XQError error;
  EXPECT_EQ(rooms->removeChatRoomMetaFromSever("r1", {"k"}, error, false), "");
  EXPECT_EQ(error.mErrorCode, 705);
  const auto calls = restCalls();
  // Even a 404, which a repeat is unlikely to cure, leads to a second attempt. The code given to
  // the caller is still the one for the 404.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"keys":["k"]})");

  // Here the request itself succeeds and the failure belongs to the key, so the code 110 is
  // derived from the key's description and not from the status.
  answerRest(kRemovePath, reply(200, R"({"data": {"successKeys": [], "errorKeys": {"k": "k is not exist"}}})"));
  rooms->removeChatRoomMetaFromSever("r1", {"k"}, error, false);
  EXPECT_EQ(error.mErrorCode, 110);
}

// A 401 on the second attempt of a remove cannot be followed by a third: the call fails with
// 202 instead of ending as a success with nothing removed.
TEST_F(ChatroomTest, RemoveRefusedWithA401OnItsLastAttemptFails) {
  // The 500 uses up the first attempt, so the 401 meets a call that has none left.
  answerRestInTurn(kRemovePath, {reply(500, R"({"error": "x", "error_code": 1})"),
                                 reply(401, R"({"error": "x", "error_code": 1})")});
  XQError error;
  EXPECT_EQ(rooms->removeChatRoomMetaFromSever("r1", {"k"}, error, false), "");
  EXPECT_EQ(error.mErrorCode, 202);
  EXPECT_EQ(restCalls().size(), 2u);
}

// The room id and the user name stay one path segment each, whatever they hold.
TEST_F(ChatroomTest, RoomIdAndUserStayInsideTheirPathSegments) {
  struct Case {
    const char* name;
    std::function<void(XQError&)> call;
    std::string uri;
  };
  // Each call carries a character that would change the URL if sent raw: "?" would start the
  // query, "#" a fragment, and ".." would climb one level. The dots of ".." are encoded only when
  // they make up the whole segment; inside "al/../ice" encoding the slashes is enough.
  const std::vector<Case> cases = {
      {"set", [&](XQError& e) { rooms->addChatRoomMetaData("r?1", R"({"metaData":{"k":"v"}})", e, false); },
       "/org/app/metadata/chatroom/r%3F1/user/al%2F..%2Fice"},
      {"read", [&](XQError& e) { rooms->fetchChatRoomMetaFromSever("..", {"k"}, e); }, "/org/app/metadata/chatroom/%2E%2E"},
      {"remove", [&](XQError& e) { rooms->removeChatRoomMetaFromSever("r#1", {"k"}, e, true); },
       "/org/app/metadata/chatroom/r%231/user/al%2F..%2Fice/forced"},
  };
  // The name is changed in the login data without a new login, so the session stays valid while
  // the paths are built from the odd name.
  manager->loginInfo().loginUser() = "al/../ice";
  for (const Case& c : cases) {
    const size_t before = restCalls().size();
    XQError error;
    c.call(error);
    const auto calls = restCalls();
    // No answers are set up for these paths, so a call may fail and be repeated. The check
    // therefore asks for at least one new request and looks at the first.
    ASSERT_GT(calls.size(), before) << c.name;
    const std::string& uri = calls[before].uri;
    // The query is cut off, as only the path matters here.
    EXPECT_EQ(uri.substr(0, uri.find('?')), c.uri) << c.name;
  }
  manager->loginInfo().loginUser() = "alice";
}

TEST_F(ChatroomTest, DeviceResourceIsSentEncoded) {
  // The space, "&" and "=" are the point of this name: sent raw, "&x=2" would become a query
  // parameter of its own.
  manager->setDeviceResource("phone 1&x=2");
  answerRest(kSetPath, reply(200, R"({"data": {"successKeys": ["k"], "errorKeys": {}}})"));
  XQError error;
  rooms->addChatRoomMetaData("r1", R"({"metaData":{"k":"v"}})", error, false);
  EXPECT_EQ(error.mErrorCode, 0);
  const auto calls = restCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uri, "/org/app/metadata/chatroom/r1/user/alice?&resource=phone%201%26x%3D2");
}

// Alice's remove is refused while she is logged in, and the refusal arrives only after her
// logout and bob's login: no second attempt goes out under bob's token.
TEST_F(ChatroomTest, RemoveAnsweredAfterTheLoginEndedIsNotTriedAgain) {
  // A 500 is a failure that remove would normally answer with a second attempt, so a single
  // request at the end shows that the ended login stopped it.
  TestHttpReply held = reply(500, R"({"error": "x", "error_code": 1})");
  held.holdUntil = "remove";
  answerRest(kRemovePath, held);
  XQError error(-1);
  std::thread caller([&] { rooms->removeChatRoomMetaFromSever("r1", {"k"}, error, false); });
  // Makes sure that alice's request has reached the server before her login ends.
  ASSERT_TRUE(rest.waitForHeld("remove", 1, std::chrono::seconds(10)));
  rooms->onDestroy();
  session->logout();
  ASSERT_EQ(session->login("bob", "secret-b", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  rooms->onInit();
  // Released only once bob is logged in and the manager is running again, when a second attempt
  // would have a valid token to go out with.
  rest.release("remove");
  caller.join();
  EXPECT_EQ(error.mErrorCode, 205);
  EXPECT_EQ(restCalls().size(), 1u) << "no attempt under bob's login";
}

}  // namespace
}  // namespace tenvik::test
