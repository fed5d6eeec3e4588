// Deleting history on the server through the chat manager against a scripted loopback REST
// server: the request forms, the answers that end the call or lead to a second request, and
// the local removal that follows only an accepted deletion.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

#include "foundation/XQStringUtil.h"
#include "src/config/XQConfigManager.h"
#include "tests/core/chat/ChatManagerTestSupport.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// Fixture for the deletion tests. The scripted handler fills the request list while the tests read
// it, so both sides take the same mutex.
class ServerDeleteTest : public ChatManagerTest {
 protected:
  // Received messages |ids| from |from| (bob unless named), stored in alice's conversation with him.
  void receive(const std::vector<uint64_t>& ids, const std::string& from = "bob") {
    // The vector of unique_ptr owns the messages and the second one only points at them. Both stay
    // alive until the callback thread has been drained, so the pointers hold for the whole
    // handling.
    std::vector<std::unique_ptr<protocol::Message>> items;
    std::vector<protocol::Message*> pointers;
    for (uint64_t id : ids) {
      items.push_back(fromPeer(from, id, "text"));
      pointers.push_back(items.back().get());
    }
    chatManager->handleMessageList(pointers, false, "");
    drain(*session->callbackThread());
  }
  // Answers the roaming deletions with |replies| in turn (the last one repeats), recording them.
  void answerDeletions(std::vector<TestHttpReply> replies) {
    // The script is captured by value because the handler runs long after this call has returned.
    // Other requests get nullopt and are not recorded, so the counts in the tests cover roaming
    // deletions only.
    overrideRest([this, replies](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
      if (request.uri.find("/sdk/message/roaming/") == std::string::npos) return std::nullopt;
      std::lock_guard<std::mutex> guard(seenMutex);
      seen.push_back(request);
      // The request is recorded first, so the first one sees size 1 and takes index 0. With two
      // replies a third request gives min(3, 2) - 1 = 1, the last reply again. The script must
      // hold at least one reply, or the subtraction wraps around.
      return replies[std::min(seen.size(), replies.size()) - 1];
    });
  }
  // Returns a copy, so a test can inspect it without holding the lock.
  std::vector<TestHttpRequest> requests() {
    std::lock_guard<std::mutex> guard(seenMutex);
    return seen;
  }

  std::mutex seenMutex;
  std::vector<TestHttpRequest> seen;
};

TEST_F(ServerDeleteTest, ChecksComeBeforeAnyRequest) {
  // Without a login even well-formed arguments give 201, for both the id form and the time form.
  EXPECT_EQ(chatManager->removeMessagesFromServer("bob", 0, std::vector<std::string>{"1"})->mErrorCode, 201);
  EXPECT_EQ(chatManager->removeMessagesFromServer("bob", 0, 5LL)->mErrorCode, 201);
  login();
  // The script would accept anything, so a call that slipped past its checks would show up as code
  // 0 and as a recorded request.
  answerDeletions({reply(200, R"({"requestStatusCode":"ok"})")});
  EXPECT_EQ(chatManager->removeMessagesFromServer("bob", 0, std::vector<std::string>{})->mErrorCode, 110);
  EXPECT_EQ(chatManager->removeMessagesFromServer("", 0, std::vector<std::string>{"1"})->mErrorCode, 110);
  // Conversation types 0 and 1 are the ones used with success in these tests; 3 and 7 are refused
  // with 107, while an empty id list, an empty conversation id and a zero time give 110.
  EXPECT_EQ(chatManager->removeMessagesFromServer("bob", 3, std::vector<std::string>{"1"})->mErrorCode, 107);
  EXPECT_EQ(chatManager->removeMessagesFromServer("bob", 0, 0LL)->mErrorCode, 110);
  EXPECT_EQ(chatManager->removeMessagesFromServer("bob", 7, 5LL)->mErrorCode, 107);
  EXPECT_TRUE(requests().empty());
}

TEST_F(ServerDeleteTest, AcceptedDeletionByIdsRemovesTheMessagesLocally) {
  login();
  receive({101, 102, 103});
  answerDeletions({reply(200, R"({"requestStatusCode":"ok"})")});
  const auto error = chatManager->removeMessagesFromServer("bob", 0, std::vector<std::string>{"101", "102"});
  EXPECT_EQ(error->mErrorCode, 0);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  // The whole uri is compared, so parameter order counts too. The resource is escaped here because
  // its value comes from the manager, and the commas between ids stay unescaped.
  EXPECT_EQ(sent[0].uri, "/org/app/sdk/message/roaming/chat/user/alice?userId=bob&resource=" +
                             XQStringUtil::urlEncode(manager->deviceResource()) + "&msgIdList=101,102");
  EXPECT_FALSE(store->isMessageAlreadyExist("101", false));
  EXPECT_FALSE(store->isMessageAlreadyExist("102", false));
  EXPECT_TRUE(store->isMessageAlreadyExist("103", false));
}

// The user name is one path segment; the conversation id and message ids are query values.
TEST_F(ServerDeleteTest, OutsideNamesStayInsideTheirSegmentOrValue) {
  login();
  // Changed only after the login, so that just the deletion requests carry the name with the
  // slash.
  manager->loginInfo().loginUser() = "al/ice";
  answerDeletions({reply(200, R"({"requestStatusCode":"ok"})")});
  // The comma inside the second id must become %2C, while the one separating the ids stays plain.
  // Otherwise "2,3" would read as two ids.
  EXPECT_EQ(chatManager->removeMessagesFromServer("b&x y", 0, std::vector<std::string>{"1&x", "2,3"})->mErrorCode, 0);
  EXPECT_EQ(chatManager->removeMessagesFromServer("g?1", 1, 5LL)->mErrorCode, 0);
  manager->loginInfo().loginUser() = "alice";
  // The device resource (its escaping has tests of its own) is left out.
  const auto withoutResource = [](std::string uri) {
    const size_t at = uri.find("&resource=");
    // Erases from the parameter's own ampersand up to the next one. If the resource comes last,
    // find gives npos and the count reaches to the end of the string.
    if (at != std::string::npos) uri.erase(at, uri.find('&', at + 1) - at);
    return uri;
  };
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(withoutResource(sent[0].uri),
            "/org/app/sdk/message/roaming/chat/user/al%2Fice?userId=b%26x%20y&msgIdList=1%26x,2%2C3");
  EXPECT_EQ(withoutResource(sent[1].uri), "/org/app/sdk/message/roaming/group/user/al%2Fice/time?groupId=g%3F1&delTime=5");
}

TEST_F(ServerDeleteTest, AcceptedDeletionByTimeRemovesOlderMessagesLocally) {
  login();
  receive({201, 202});
  answerDeletions({reply(200, R"({"requestStatusCode":"ok"})")});
  // The cut is 1700000000201. It has to take message 201 and spare 202.
  const long long cut = 1'700'000'000'000 + 201;
  EXPECT_EQ(chatManager->removeMessagesFromServer("bob", 0, cut)->mErrorCode, 0);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].uri.find("/user/alice/time?userId=bob"), std::string::npos);
  EXPECT_NE(requests()[0].uri.find("&delTime=" + std::to_string(cut)), std::string::npos);
  EXPECT_FALSE(store->isMessageAlreadyExist("201", false));
  EXPECT_TRUE(store->isMessageAlreadyExist("202", false));
}

// A deletion in bob's conversation that names a message of carol's, accepted by the server or made
// on another device, finds no such message of bob's: carol's message stays, her conversation keeps
// it as its latest, and nothing counts as refused.
TEST_F(ServerDeleteTest, AnIdOfAnotherConversationsMessageRemovesNothing) {
  login();
  receive({101});
  receive({301}, "carol");
  answerDeletions({reply(200, R"({"requestStatusCode":"ok"})")});
  EXPECT_EQ(chatManager->removeMessagesFromServer("bob", 0, std::vector<std::string>{"301"})->mErrorCode, 0);
  // Starts as true so that the false expected below can only come from the call itself.
  bool withheld = true;
  // Naming an id that is not in this conversation still counts as success here, whereas the
  // conversation's own removeMessage reports false for the same id.
  EXPECT_TRUE(chatManager->removeMessages("bob", {"301"}, XQConversation::CHAT, withheld));
  EXPECT_FALSE(withheld);
  auto bob = chatManager->conversationManager()->getExistConversation("bob", XQConversation::CHAT);
  ASSERT_NE(bob, nullptr);
  EXPECT_FALSE(bob->removeMessage("301"));
  EXPECT_TRUE(store->isMessageAlreadyExist("301", false));
  EXPECT_TRUE(store->isMessageAlreadyExist("101", false));
  auto carol = chatManager->conversationManager()->getExistConversation("carol", XQConversation::CHAT);
  ASSERT_NE(carol, nullptr);
  ASSERT_NE(carol->latestMessage(), nullptr);
  EXPECT_EQ(carol->latestMessage()->msgId(), "301");
  // Bob's own message goes as before.
  EXPECT_TRUE(bob->removeMessage("101"));
  EXPECT_FALSE(store->isMessageAlreadyExist("101", false));
}

// One row of the answer table. The replies are played in order with the last repeating, so a
// single reply with two expected requests means both got the same answer.
struct AnswerCase {
  const char* name;
  std::vector<std::pair<int, const char*>> replies;
  int code;
  size_t requests;
};

TEST_F(ServerDeleteTest, AnswersMapToCodesAndDecideTheSecondRequest) {
  login();
  // The 400 answers differ only in their description text, which decides between 505, 112 and the
  // general 303. A body that is not JSON, or a 200 without "ok", ends the call after one request.
  const AnswerCase cases[] = {
      {"404 then accepted", {{404, "{}"}, {200, R"({"requestStatusCode":"ok"})"}}, 0, 2},
      {"401 then accepted", {{401, "{}"}, {200, R"({"requestStatusCode":"ok"})"}}, 0, 2},
      {"401 twice", {{401, "{}"}}, 202, 2},
      {"roaming off", {{400, R"({"error_description":"this appKey not open message roaming"})"}}, 505, 2},
      {"list too long", {{400, R"({"error_description":"delete msg list limit can not greater than 50"})"}}, 112, 2},
      {"other refusal", {{400, R"({"error_description":"bad"})"}}, 303, 2},
      {"not JSON", {{500, "oops"}}, 303, 1},
      {"accepted without ok", {{200, R"({"requestStatusCode":"no"})"}}, 303, 1},
      {"server error", {{503, R"({"error_description":"busy"})"}}, 300, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The reply is chosen by the number of recorded requests. Without this reset the second
      // case's first request would count as the third and get the 200 at once, skipping its 401.
      std::lock_guard<std::mutex> guard(seenMutex);
      seen.clear();
    }
    std::vector<TestHttpReply> replies;
    for (const auto& [status, body] : c.replies) replies.push_back(reply(status, body));
    answerDeletions(replies);
    // An accepted case removes the message, so each case delivers it again.
    receive({301});
    const auto error = chatManager->removeMessagesFromServer("bob", 0, std::vector<std::string>{"301"});
    EXPECT_EQ(error->mErrorCode, c.code);
    EXPECT_EQ(requests().size(), c.requests);
    // The message must survive exactly when the code is not 0.
    EXPECT_EQ(store->isMessageAlreadyExist("301", false), c.code != 0);
  }
}

// A connection closed without an answer is a transport failure: 300 with the request's own
// error text, and the second request goes to the backup host.
TEST_F(ServerDeleteTest, TransportFailureGivesThreeHundredAndTriesTheBackupHost) {
  login();
  TestHttpReply dropped = reply(200);
  dropped.drop = true;
  // The one dropped reply repeats, so the second request fails as well and the call ends with the
  // transport error.
  answerDeletions({dropped});
  receive({301});
  const auto error = chatManager->removeMessagesFromServer("bob", 0, std::vector<std::string>{"301"});
  EXPECT_EQ(error->mErrorCode, 300);
  EXPECT_FALSE(error->mDescription.empty());
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_TRUE(store->isMessageAlreadyExist("301", false));
}

TEST_F(ServerDeleteTest, RenewedTokenGoesWithTheSecondRequest) {
  login();
  answerDeletions({reply(401, "{}"), reply(200, R"({"requestStatusCode":"ok"})")});
  EXPECT_EQ(chatManager->removeMessagesFromServer("bob", 1, std::vector<std::string>{"1"})->mErrorCode, 0);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].uri.find("/roaming/group/user/alice?groupId=bob"), std::string::npos);
  // The first token was answered with 401, so the second request must carry a different one.
  EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
}

// A deletion of alice's answered only after alice logged out and bob logged in: 205, and bob's
// own conversation with the same peer keeps its messages.
TEST_F(ServerDeleteTest, ADeletionAnsweredAfterTheLoginEndedLeavesTheNextUsersMessagesAlone) {
  // Each entry starts a deletion that would hit the next user's data if applied locally: id 201 is
  // also stored for bob, and the time 1800000000000 lies after both of his messages.
  const std::vector<std::pair<const char*, std::function<std::shared_ptr<XQError>(XQChatManager&)>>> cases = {
      {"by ids", [](XQChatManager& m) { return m.removeMessagesFromServer("carol", 0, std::vector<std::string>{"201"}); }},
      {"by time", [](XQChatManager& m) { return m.removeMessagesFromServer("carol", 0, 1'800'000'000'000LL); }},
      {"conversation", [](XQChatManager& m) { return m.deleteConversationFromServer("carol", XQConversation::CHAT, true); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    login();
    TestHttpReply held = reply(200, R"({"requestStatusCode":"ok"})");
    held.holdUntil = name;
    overrideRest([held](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
      // Lets through everything but the two kinds of deletion request, so the logins below are not
      // held up.
      if (request.uri.find("/sdk/message/roaming/") == std::string::npos &&
          request.uri.find("/user_channel") == std::string::npos) {
        return std::nullopt;
      }
      return held;
    });
    std::shared_ptr<XQError> result;
    // The call blocks until its answer is released, so it needs a thread of its own. The result is
    // read only after the join.
    std::thread caller([&] { result = call(*chatManager); });
    // The request must have reached the server before the logout, or the call could end at its
    // login check instead.
    ASSERT_TRUE(rest.waitForHeld(name, 1, 10s));
    // The host's logout and bob's login with his own store; carol writes to bob.
    chatManager->onDestroy();
    session->logout();
    store->close();
    ASSERT_EQ(session->login("bob", "secret-b", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
    ASSERT_TRUE(store->open("bob", kUuid, false));
    chatManager->onInit();
    std::vector<std::unique_ptr<protocol::Message>> items;
    std::vector<protocol::Message*> pointers;
    for (uint64_t id : {201, 202}) {
      auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHAT, protocol::JID("carol"),
                                                          protocol::JID("bob"), textContent("to bob"));
      items.push_back(std::make_unique<protocol::Message>(protocol::JID("bob", "org#app", "tenvik.chat", ""),
                                                          std::move(body), id));
      items.back()->setFrom(protocol::JID("carol", "org#app", "tenvik.chat", ""));
      // The stamps are 1700000000201 and 1700000000202, both below the time used in the "by time"
      // case.
      items.back()->setTimestamp(1'700'000'000'000 + id);
      pointers.push_back(items.back().get());
    }
    chatManager->handleMessageList(pointers, false, "");
    drain(*session->callbackThread());
    // Confirms that bob's message is stored before the answer is released; otherwise the checks
    // after the join would prove nothing.
    ASSERT_TRUE(store->isMessageAlreadyExist("201", false));
    rest.release(name);
    caller.join();
    ASSERT_TRUE(result);
    // The server did accept the deletion, yet the call reports 205 and not 0.
    EXPECT_EQ(result->mErrorCode, 205);
    EXPECT_TRUE(store->isMessageAlreadyExist("201", false));
    EXPECT_TRUE(store->isMessageAlreadyExist("202", false));
    EXPECT_TRUE(chatManager->getConversation("carol"));
    // Back to alice for the next case.
    chatManager->onDestroy();
    session->logout();
    store->close();
    // Only the store is reopened here; the session logs in again at the top of the next round.
    ASSERT_TRUE(store->open("alice", kUuid, false));
    chatManager->onInit();
  }
}

}  // namespace
}  // namespace tenvik::test
