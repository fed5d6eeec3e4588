// The user-attribute calls against loopback REST hosts (priority 1 and a backup of priority 2):
// the requests as they arrive (method, path, headers, body), the reading of good, failed and
// malformed replies, the token renewal after a 401, the switch to the backup host, and the form
// text of an update.
#include "src/user/XQUserInfoManager.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/core/support/RestHostsTestSupport.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000'000;
// The last segment is the user id that SetUp logs in with, so this path and the "u" given to
// logInOnHosts have to change together.
constexpr char kUpdatePath[] = "/org/app/metadata/user/u";
constexpr char kFetchPath[] = "/org/app/metadata/user/get";

// Both calls report through result and error, which the fixture owns. The tests run one call
// through update or fetch and then compare these two fields with what arrived at the hosts.
class UserInfoTest : public RestHostsTest {
 protected:
  void SetUp() override {
    makeManager(makeOptions());
    logInOnHosts("u", kNow);
    answerOnHosts();
    userInfo = std::make_unique<XQUserInfoManager>(manager);
    userInfo->setRequestTimeout(5);
  }


  void update(const std::string& attributes) { userInfo->updateOwnUserInfo(attributes, result, error); }
  void fetch(const std::vector<std::string>& ids = {"a", "b"},
             const std::vector<std::string>& properties = {"nickname", "gender"}) {
    userInfo->fetchUsersPropertyByType(ids, properties, result, error);
  }

  std::unique_ptr<XQUserInfoManager> userInfo;
  // The start values of result and error are ones the calls under test are not expected to
  // produce, so a test can tell "left alone" from "written". A failed call must leave "untouched"
  // in place, while error has to move away from -1 even on success, where it becomes 0.
  std::string result = "untouched";
  XQError error{-1};
};

TEST_F(UserInfoTest, UpdateSendsTheAttributesAsAFormAndReturnsTheData) {
  script({reply(200, R"({"data": {"nickname": "Ann B", "gender": 2}, "timestamp": 5})")});
  update(R"({"nickname": "Ann B", "sign": "a/b", "gender": 2, "ext": {"x": 1}})");
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(error.mDescription, "No error");
  // The text is the data member alone, written again in compact form: the blanks of the reply are
  // gone and its timestamp is dropped.
  EXPECT_EQ(result, R"({"nickname":"Ann B","gender":2})");

  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].uri, kUpdatePath);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded;charset=utf-8");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer T0");
  // Each pair ends in a blank and "&" joins the pairs, which gives the odd " &" and the blank at
  // the end. Inside a value the blank becomes %20 and the slash %2F. The nested object "ext" is
  // left out because it is neither a string nor a number.
  EXPECT_EQ(sent[0].body, "nickname=Ann%20B &sign=a%2Fb &gender=2 ");
  EXPECT_TRUE(calls(backup).empty());
}

TEST_F(UserInfoTest, FetchPostsTargetsAndPropertiesAsJson) {
  script({reply(200, R"({"data": {"a": {"nickname": "x"}}})")});
  fetch();
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(result, R"({"a":{"nickname":"x"}})");
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].uri, kFetchPath);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer T0");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Compared as text, so the member order counts: properties come before targets, although fetch
  // passes the ids first.
  EXPECT_EQ(sent[0].body, R"({"properties":["nickname","gender"],"targets":["a","b"]})");
}

TEST_F(UserInfoTest, EmptyArgumentsAreRefusedWithoutARequest) {
  update("");
  EXPECT_EQ(error.mErrorCode, 205);
  // Reset before the next call, otherwise the 205 of the previous call would satisfy the check
  // even if this call wrote nothing.
  error = XQError(-1);
  fetch({}, {"nickname"});
  EXPECT_EQ(error.mErrorCode, 205);
  error = XQError(-1);
  fetch({"a"}, {});
  EXPECT_EQ(error.mErrorCode, 205);
  EXPECT_EQ(error.mDescription, "Invalid parameter");
  // The raw request list is used because calls() leaves out token requests. Here not even one of
  // those may have been sent.
  EXPECT_TRUE(primary.requests().empty());
  EXPECT_EQ(result, "untouched");
}

TEST_F(UserInfoTest, AttributesThatAreNotJsonStillSendAnEmptyForm) {
  script({reply(200, R"({"data": {}})")});
  // Text that does not parse gives an empty form but does not stop the request. Only an empty
  // argument is refused beforehand, as the test above shows.
  update("not json");
  EXPECT_EQ(error.mErrorCode, 0);
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].body, "");
}

// One row of the reply table: the replies scripted for each host, then the expected outcome. The
// two call counts come from calls(), so a token renewal between two attempts is not counted: a 401
// followed by data is 2 calls on the primary host, not 3.
struct UserInfoReplyCase {
  const char* label;
  bool isFetch;
  std::vector<TestHttpReply> onPrimary;
  std::vector<TestHttpReply> onBackup;
  int code;
  std::string result;     // "untouched" when the result text must stay as it was
  size_t primaryCalls;
  size_t backupCalls;
};

class UserInfoReplyTest : public UserInfoTest, public ::testing::WithParamInterface<UserInfoReplyCase> {};

TEST_P(UserInfoReplyTest, MapsTheReplyToTheCode) {
  const UserInfoReplyCase& c = GetParam();
  script(c.onPrimary, c.onBackup);
  if (c.isFetch) {
    fetch();
  } else {
    update(R"({"nickname": "n"})");
  }
  EXPECT_EQ(error.mErrorCode, c.code);
  // The description is the default text of the code in every row, including those where the server
  // sent its own error number without a text.
  EXPECT_EQ(error.mDescription, XQError::defaultDescription(c.code));
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(calls(primary).size(), c.primaryCalls);
  const auto onBackup = calls(backup);
  EXPECT_EQ(onBackup.size(), c.backupCalls);
  // Rows that stop at the primary host have no backup call, so the first element may be read only
  // after this check.
  if (!onBackup.empty()) {
    EXPECT_EQ(onBackup[0].uri, c.isFetch ? kFetchPath : kUpdatePath);
  }
}

const TestHttpReply kData = reply(200, R"({"data": {"k": "v"}})");
// The status is never seen: the final true makes the server drop the connection, which the caller
// meets as a transport failure instead of a reply.
const TestHttpReply kDropped{200, "", {}, 0ms, true};

// The same status can mean different things to the two calls. 400 ends a fetch with 900 but sends
// an update to the backup host; 403 ends an update with 901 but sends a fetch there. 5xx and a
// dropped connection also go to the backup, and 300 is reported when that fails as well. A second
// 401 after the renewal ends with 202 and does not try the backup. A nonzero "error" wins over a
// "data" object in the same reply.
INSTANTIATE_TEST_SUITE_P(
    Replies, UserInfoReplyTest,
    ::testing::Values(
        UserInfoReplyCase{"ServerErrorCode", false, {reply(200, R"({"error": 1100})")}, {}, 1100, "untouched", 1, 0},
        UserInfoReplyCase{"ServerCodeWithoutText", true, {reply(200, R"({"error": 1300, "data": {}})")}, {}, 1300,
                  "untouched", 1, 0},
        // A negative server code still reports a failure.
        UserInfoReplyCase{"NegativeServerCode", true, {reply(201, R"({"error": -3})")}, {}, 1, "untouched", 1, 0},
        UserInfoReplyCase{"DataNotObject", false, {reply(200, R"({"data": []})")}, {}, 1, "untouched", 1, 0},
        UserInfoReplyCase{"NotJson", true, {reply(200, "<html>")}, {}, 1, "untouched", 1, 0},
        UserInfoReplyCase{"JsonArray", true, {reply(200, "[1, 2]")}, {}, 1, "untouched", 1, 0},
        UserInfoReplyCase{"EmptyBody", false, {reply(204)}, {}, 1, "untouched", 1, 0},
        UserInfoReplyCase{"NotFound", false, {reply(404)}, {}, 204, "untouched", 1, 0},
        UserInfoReplyCase{"TooManyRequests", true, {reply(429)}, {}, 4, "untouched", 1, 0},
        UserInfoReplyCase{"FetchBadRequest", true, {reply(400)}, {}, 900, "untouched", 1, 0},
        UserInfoReplyCase{"UpdateTooLong", false, {reply(403)}, {}, 901, "untouched", 1, 0},
        UserInfoReplyCase{"FetchForbiddenGoesToBackup", true, {reply(403)}, {kData}, 0, R"({"k":"v"})", 1, 1},
        UserInfoReplyCase{"UpdateBadRequestGoesToBackup", false, {reply(400)}, {reply(404)}, 204, "untouched", 1, 1},
        UserInfoReplyCase{"ServerErrorTwice", false, {reply(503)}, {reply(500)}, 300, "untouched", 1, 1},
        UserInfoReplyCase{"DroppedConnectionThenBackup", true, {kDropped}, {kData}, 0, R"({"k":"v"})", 1, 1},
        UserInfoReplyCase{"UnauthorizedTwice", true, {reply(401)}, {}, 202, "untouched", 2, 0},
        UserInfoReplyCase{"UnauthorizedThenData", false, {reply(401), kData}, {}, 0, R"({"k":"v"})", 2, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UserInfoTest, UnauthorizedRequestIsRepeatedWithAFreshToken) {
  script({reply(401), kData});
  update(R"({"nickname": "n"})");
  EXPECT_EQ(error.mErrorCode, 0);
  // Read through requests() instead of calls(), because the token request between the two attempts
  // is part of what is checked: PUT with T0, token renewal, PUT with T1.
  const auto all = primary.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].header("Authorization"), "Bearer T0");
  EXPECT_EQ(all[1].uri, kRestTokenPath);
  EXPECT_EQ(all[2].header("Authorization"), "Bearer T1");
  // The repeated request must carry the form and its media type again, not just the new token.
  EXPECT_EQ(all[2].header("Content-Type"), "application/x-www-form-urlencoded;charset=utf-8");
  EXPECT_EQ(all[2].body, "nickname=n ");
}

// With a single REST host the configuration offers that host as the backup too.
TEST_F(UserInfoTest, WithOneRestHostTheRetryGoesToItAgain) {
  useHosts(false);
  for (const bool isFetch : {true, false}) {
    // Each status is one that makes its call try again: 403 for a fetch, 500 for an update. A 403
    // for the update would end with 901 after a single request.
    script({reply(isFetch ? 403 : 500)});
    error = XQError(-1);
    if (isFetch) {
      fetch();
    } else {
      update(R"({"nickname": "n"})");
    }
    EXPECT_EQ(error.mErrorCode, 300);
    EXPECT_EQ(error.mDescription, "Server is unreachable");
  }
  const auto sent = calls(primary);
  // The list grows over both rounds of the loop: entries 0 and 1 are the fetch and its retry, 2
  // and 3 the update and its retry.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].uri, kFetchPath);
  EXPECT_EQ(sent[3].uri, kUpdatePath);
  EXPECT_TRUE(backup.requests().empty());
}

TEST(UserInfoFormTest, WritesStringsAndNumbersOnly) {
  struct Case {
    const char* attributes;
    const char* form;
  };
  for (const Case& c : {
           Case{R"({"sign": "a b/c", "ext": {"x": 1}, "gender": 1})", "sign=a%20b%2Fc &gender=1 "},
           Case{R"({"nickname": "\u00e9~-._"})", "nickname=%C3%A9~-._ "},
           Case{R"({"a": null, "b": [1], "c": true, "d": ""})", "d= "},
           Case{R"({"big": 4294967296, "neg": -7, "frac": 1.5})", "big=4294967296 &neg=-7 &frac=1.5 "},
           Case{R"({"x": "a&b=c"})", "x=a%26b%3Dc "},
           Case{"[1, 2]", ""},
           Case{"\"text\"", ""},
           Case{"{", ""},
       }) {
    EXPECT_EQ(XQUserInfoManager::formText(c.attributes), c.form) << c.attributes;
  }
}

}  // namespace
}  // namespace tenvik::test
