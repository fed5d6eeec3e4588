// The loopback chat service reads what a client sends with care: a number it cannot read, a
// JSON body of another shape than asked for or nested past any reason, gets an answer (400 for
// bad input), never the end of the service that every host shares. The requests go to the
// service's REST dispatcher as its REST server hands them over.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/api/ApiTestHelpers.h"
#include "tests/support/LoopbackChatService.h"

namespace quarochat::test {
namespace {

struct UnreadableInput {
  std::string name;
  std::string method;
  std::string uri;  // under the application's path "/org/app"
  std::string body;
  int status;
};

void PrintTo(const UnreadableInput& input, std::ostream* out) { *out << input.name; }

// A JSON body nested a million arrays deep.
std::string deeplyNested() { return std::string(1'000'000, '['); }

class LoopbackChatServiceInputTest : public ::testing::TestWithParam<UnreadableInput> {
 protected:
  tenvik::test::LoopbackChatService service;
};

TEST_P(LoopbackChatServiceInputTest, IsAnsweredAndTheServiceLivesOn) {
  const UnreadableInput& input = GetParam();
  service.addUser("alice", "alice-password");
  tenvik::test::TestHttpRequest request;
  request.method = input.method;
  request.uri = "/org/app" + input.uri;
  request.body = input.body;
  request.headers.emplace_back("Authorization", "Bearer " + service.issueToken("alice"));
  EXPECT_EQ(service.dispatch(request).status, input.status);

  // The same service answers the next request as ever.
  tenvik::test::TestHttpRequest registration{"POST", "/org/app/users", {}, R"({"username":"bob","password":"pw"})"};
  EXPECT_EQ(service.dispatch(registration).status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, LoopbackChatServiceInputTest,
    ::testing::Values(
        UnreadableInput{"history after the last page", "POST", "/users/alice/messageroaming",
                        R"({"queue":"bob@tenvik.chat","start":"undefined","pull_number":10})", 200},
        UnreadableInput{"conversation cursor of letters", "GET", "/sdk/user/alice/user_channels/list?cursor=abc", "",
                        400},
        UnreadableInput{"conversation page past 64 bits", "GET",
                        "/users/alice/user_channels/page?pageNum=99999999999999999999&pageSize=2", "", 400},
        UnreadableInput{"history deletion time of words", "DELETE",
                        "/sdk/message/roaming/chat/user/alice/time?userId=bob&delTime=yesterday", "", 400},
        UnreadableInput{"receipt page size of words", "GET", "/chatgroups/team/acks/900?limit=ten", "", 400},
        UnreadableInput{"group page size of words", "GET", "/chatgroups/user/alice?pagesize=ten", "", 400},
        UnreadableInput{"public group cursor of letters", "GET", "/publicchatgroups?cursor=next", "", 400},
        UnreadableInput{"room page size of words", "GET", "/chatrooms?pagesize=many", "", 400},
        UnreadableInput{"presence expiry of words", "POST", "/users/alice/presence/soon", R"({"usernames":["bob"]})",
                        400},
        UnreadableInput{"presence status of words", "POST", "/users/alice/presence/desktop/online", "{}", 400},
        UnreadableInput{"contact request nested a million deep", "POST", "/users/alice/contacts/apply",
                        deeplyNested(), 400}),
    RowName());

}  // namespace
}  // namespace quarochat::test
