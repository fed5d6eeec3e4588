// The failure roads of the chat manager that a user meets, one table per road, against the
// loopback chat server and two loopback REST hosts (a main one and a backup of lower priority):
// the download's answers and their codes, the token renewal and the switch to the backup host;
// the server deletion's failures on both hosts; recall and modification left unanswered or cut
// short by a logout; translation with its token renewal, its one repetition and its codes; the
// pinned list's second page and its failures; the service's log upload, pause without
// attributes and configuration refetch words.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/XQStringUtil.h"
#include "src/chat/XQAttachmentLocalPaths.h"
#include "src/chat/XQCombineMessageChatManagerInterface.h"
#include "src/message/XQFileMessageBody.h"
#include "src/options/XQChatConfigs.h"
#include "tests/core/chat/ChatManagerTestSupport.h"
#include "tests/core/report/ReportFakes.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// One scripted answer of a host: status and body; status kDrop closes the connection unanswered.
using Answer = std::pair<int, const char*>;
constexpr int kDrop = 0;

class FailurePathsTest : public ChatManagerTest {
 protected:
  void SetUp() override {
    ChatManagerTest::SetUp();
    backupRest.setResponder([this](const TestHttpRequest& request) { return answerOn(request, false); });
  }

  // After the login: the REST hosts are |rest| (priority 1) and |backupRest| (priority 2), as a
  // server configuration names them.
  void useBackupHost() {
    manager->getChatConfigs()->privateConfigs->enableDnsConfig = true;
    applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [{"ip": "127.0.0.1", "port": ")" + std::to_string(rest.port()) +
                R"(", "protocol": "http", "priority": "1"}, {"ip": "127.0.0.1", "port": ")" +
                std::to_string(backupRest.port()) + R"(", "protocol": "http", "priority": "2"}]}})");
  }

  // Requests whose path holds |marker| are answered from |onMain| and |onBackup| in turn (the
  // last answer repeats); the requests each host saw are recorded.
  void script(const std::string& marker, std::vector<Answer> onMain, std::vector<Answer> onBackup) {
    {
      std::lock_guard<std::mutex> guard(scriptMutex);
      scriptMarker = marker;
      mainAnswers = std::move(onMain);
      backupAnswers = std::move(onBackup);
      mainSeen.clear();
      backupSeen.clear();
    }
    overrideRest([this](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
      if (request.uri.find(scriptMarker) == std::string::npos) return std::nullopt;
      return answerOn(request, true);
    });
  }
  std::vector<TestHttpRequest> seenOn(bool main) {
    std::lock_guard<std::mutex> guard(scriptMutex);
    return main ? mainSeen : backupSeen;
  }

  TestHttpServer backupRest;

 private:
  TestHttpReply answerOn(const TestHttpRequest& request, bool main) {
    std::lock_guard<std::mutex> guard(scriptMutex);
    if (scriptMarker.empty() || request.uri.find(scriptMarker) == std::string::npos) return reply(404);
    auto& seen = main ? mainSeen : backupSeen;
    const auto& answers = main ? mainAnswers : backupAnswers;
    seen.push_back(request);
    if (answers.empty()) return reply(500, "{}");
    const auto& [status, body] = answers[std::min(seen.size(), answers.size()) - 1];
    if (status == kDrop) {
      TestHttpReply cut = reply(200);
      cut.drop = true;
      return cut;
    }
    return reply(status, body);
  }

  std::mutex scriptMutex;
  std::string scriptMarker;
  std::vector<Answer> mainAnswers;
  std::vector<Answer> backupAnswers;
  std::vector<TestHttpRequest> mainSeen;
  std::vector<TestHttpRequest> backupSeen;
};

// ---- Attachment download -------------------------------------------------------------------------

constexpr char kFileBytes[] = "the bytes of the file";

struct DownloadCase {
  const char* name;
  std::vector<Answer> onMain;
  std::vector<Answer> onBackup;
  int code;
  const char* description;  // expected error text; null: not compared
  size_t mainRequests;
  size_t backupRequests;
};

TEST_F(FailurePathsTest, DownloadAnswersMapToCodesRenewTheTokenOrSwitchToTheBackupHost) {
  login();
  useBackupHost();
  const DownloadCase cases[] = {
      {"404 expired", {{404, R"({"error_description":"file 1f2e is expired"})"}}, {}, 407, "file 1f2e is expired", 1, 0},
      {"404 missing", {{404, R"({"error_description":"file may not exists"})"}}, {}, 400, "file may not exists", 1, 0},
      {"404 other", {{404, R"({"error_description":"no such route"})"}}, {}, 403, "no such route", 1, 0},
      {"429", {{429, R"({"error_description":"too many"})"}}, {}, 4, "too many", 1, 0},
      {"429 without a reason", {{429, "{}"}}, {}, 4, "Service limit is exceeded", 1, 0},
      {"401 then the file", {{401, "{}"}, {200, kFileBytes}}, {}, 0, nullptr, 2, 0},
      {"401 twice", {{401, "{}"}}, {}, 403, nullptr, 2, 0},
      {"5xx then the file on the backup", {{503, "{}"}}, {{200, kFileBytes}}, 0, nullptr, 1, 1},
      {"5xx on both hosts", {{500, "{}"}}, {{502, "{}"}}, 403, nullptr, 1, 1},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("/chatfiles/", c.onMain, c.onBackup);
    const std::string uuid = "f" + std::to_string(++serial);
    auto body = std::make_shared<XQFileMessageBody>();
    body->setRemotePath(rest.url("/org/app/chatfiles/" + uuid));
    body->setSecretKey("s3cret");
    body->setDisplayName("report.txt");
    body->setFileLength(static_cast<long long>(sizeof(kFileBytes) - 1));
    auto message = XQMessage::createReceiveMessage("bob", "alice", body, XQMessage::SINGLE, std::to_string(7000 + serial));
    message->setConversationId("bob");
    chatManager->attachmentLocalPaths()->updateMessageLocalPath(message);
    ASSERT_FALSE(body->localPath().empty());
    auto error = std::make_shared<XQError>(0);
    static_cast<XQCombineMessageChatManagerInterface&>(*chatManager).downloadAttachments(message, false, true, error);

    EXPECT_EQ(error->mErrorCode, c.code);
    if (c.description) {
      EXPECT_EQ(error->mDescription, c.description);
    }
    EXPECT_EQ(body->downloadStatus(), c.code == 0 ? XQFileMessageBody::SUCCEEDED : XQFileMessageBody::FAILED);
    EXPECT_EQ(std::filesystem::exists(body->localPath()), c.code == 0);
    if (c.code == 0) {
      std::ifstream in(body->localPath(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kFileBytes);
    }
    const auto main = seenOn(true);
    EXPECT_EQ(main.size(), c.mainRequests);
    EXPECT_EQ(seenOn(false).size(), c.backupRequests);
    // A renewal sends the second request with another token.
    if (main.size() == 2) {
      EXPECT_NE(main[0].header("Authorization"), main[1].header("Authorization"));
    }
    for (const auto& request : main) EXPECT_EQ(request.header("share-secret"), "s3cret");
  }
}

// A download whose place already holds another file saves beside it under a changed name: the body
// names the file saved, whether its caller is told (an asked download) or not (a history page's
// thumbnails), and the other file stays as it was.
TEST_F(FailurePathsTest, AFileSavedBesideAnotherOneIsTheOneTheBodyNames) {
  login();
  script("/chatfiles/", {{200, kFileBytes}}, {});
  const auto contents = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "told" : "not told");
    auto body = std::make_shared<XQFileMessageBody>();
    body->setRemotePath(rest.url("/org/app/chatfiles/same-name"));
    body->setSecretKey("s3cret");
    body->setDisplayName("report.txt");
    body->setFileLength(static_cast<long long>(sizeof(kFileBytes) - 1));
    auto message =
        XQMessage::createReceiveMessage("bob", "alice", body, XQMessage::SINGLE, notify ? "7101" : "7102");
    message->setConversationId("bob");
    chatManager->attachmentLocalPaths()->updateMessageLocalPath(message);
    const std::string older = body->localPath();
    ASSERT_FALSE(older.empty());
    { std::ofstream(older, std::ios::binary) << "an older, different file"; }
    auto error = std::make_shared<XQError>(0);
    static_cast<XQCombineMessageChatManagerInterface&>(*chatManager).downloadAttachments(message, false, notify, error);
    EXPECT_EQ(body->downloadStatus(), XQFileMessageBody::SUCCEEDED);
    EXPECT_NE(body->localPath(), older);
    EXPECT_EQ(contents(body->localPath()), kFileBytes);
    EXPECT_EQ(contents(older), "an older, different file");
    std::filesystem::remove(body->localPath());
    std::filesystem::remove(older);
  }
}

// ---- Server deletion ------------------------------------------------------------------------------

struct DeletionCase {
  const char* name;
  std::vector<Answer> onMain;
  std::vector<Answer> onBackup;
  int code;
  size_t mainRequests;
  size_t backupRequests;
};

TEST_F(FailurePathsTest, ServerDeletionAfterA5xxGoesToTheBackupHost) {
  login();
  useBackupHost();
  const DeletionCase cases[] = {
      {"5xx then accepted on the backup", {{503, "{}"}}, {{200, R"({"requestStatusCode":"ok"})"}}, 0, 1, 1},
      {"5xx on both hosts", {{500, "{}"}}, {{502, "{}"}}, 300, 1, 1},
      {"5xx then not JSON on the backup", {{500, "{}"}}, {{502, "bad gateway"}}, 303, 1, 1},
      {"5xx then 404 on the backup", {{500, "{}"}}, {{404, "{}"}}, 204, 1, 1},
  };
  uint64_t id = 8100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("/sdk/message/roaming/", c.onMain, c.onBackup);
    ++id;
    auto item = fromPeer("bob", id, "text");
    std::vector<protocol::Message*> items{item.get()};
    chatManager->handleMessageList(items, false, "");
    drain(*session->callbackThread());
    ASSERT_TRUE(store->isMessageAlreadyExist(std::to_string(id), false));
    const auto error = chatManager->removeMessagesFromServer("bob", 0, std::vector<std::string>{std::to_string(id)});
    EXPECT_EQ(error->mErrorCode, c.code);
    EXPECT_EQ(seenOn(true).size(), c.mainRequests);
    EXPECT_EQ(seenOn(false).size(), c.backupRequests);
    // The local history follows only an accepted deletion.
    EXPECT_EQ(store->isMessageAlreadyExist(std::to_string(id), false), c.code != 0);
  }
}

// ---- Recall and modification without an answer ---------------------------------------------------

struct UnansweredCase {
  const char* name;
  bool recall;            // a recall, else a modification
  bool logoutMeanwhile;   // the user logs out while the client waits for the answer
  int code;
  size_t transmissions;   // of the recall or the edit
};

TEST_F(FailurePathsTest, UnansweredRecallOrEditFailsAndKeepsTheMessage) {
  login();
  const UnansweredCase cases[] = {
      {"recall unanswered", true, false, 300, 1},
      {"edit unanswered", false, false, 300, 2},
      {"edit cut by logout", false, true, 301, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat.setAnswerScript(nullptr);
    auto message = outgoing("bob", "kept text");
    chatManager->sendMessage(message);
    ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
    ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist(message->msgId(), false); }));

    const int bodyType = c.recall ? protocol::MessageBody::RECALL : protocol::MessageBody::EDIT;
    const size_t before = uploadsOfType(bodyType).size();
    chat.setAnswerScript([bodyType](const std::string&, const pb::Meta& meta, pb::CommSyncDL&) {
      return protocol::Message(meta).messageBody() == nullptr ||
             protocol::Message(meta).messageBody()->type() != bodyType;
    });
    XQChatManager::Timings t;
    t.ackWait = c.logoutMeanwhile ? 10s : 400ms;
    t.connectWaitSeconds = 2;
    t.restTimeoutSeconds = 3;
    chatManager->setTimings(t);

    XQError error;
    if (c.recall) {
      chatManager->recallMessage(message, "", error);
    } else {
      auto edit = std::async(std::launch::async, [&] {
        return chatManager->modifyMessage(message->msgId(), std::make_shared<XQTextMessageBody>("new text"), error);
      });
      if (c.logoutMeanwhile) {
        ASSERT_TRUE(uploadedOfType(bodyType, before + 1));
        // What the client's logout does to its chat manager.
        chatManager->onDestroy();
      }
      ASSERT_EQ(edit.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(edit.get(), nullptr);
    }
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_EQ(uploadsOfType(bodyType).size() - before, c.transmissions);
    auto stored = store->loadMessage(message->msgId(), false);
    ASSERT_NE(stored, nullptr);
    auto text = std::dynamic_pointer_cast<XQTextMessageBody>(stored->bodies().front());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "kept text");
  }
}

// ---- Translation ----------------------------------------------------------------------------------

constexpr char kTranslated[] = R"([{"translations":[{"to":"fr","text":"salut"}]}])";

struct TranslationCase {
  const char* name;
  std::vector<Answer> answers;
  int code;
  std::vector<std::string> steps;  // the report's attempts, "attempt:status"
};

TEST_F(FailurePathsTest, TranslationRenewsTheTokenOrRepeatsOnceAndMapsTheRest) {
  RecordingReporter reporter;
  login();
  chat.deliver("alice", fromPeer("bob", 5101, "hi")->pb());
  ASSERT_TRUE(heard("received 5101"));
  auto message = chatManager->getMessage("5101");
  ASSERT_NE(message, nullptr);
  auto text = std::dynamic_pointer_cast<XQTextMessageBody>(message->bodies().front());
  const std::map<std::string, std::string> earlier{{"de", "hallo"}};
  const TranslationCase cases[] = {
      {"401 then translated", {{401, "{}"}, {200, kTranslated}}, 0, {"1:401", "2:200"}},
      {"401 twice", {{401, "{}"}}, 202, {"1:401", "2:401"}},
      {"cut off then translated", {{kDrop, ""}, {200, kTranslated}}, 0, {"1:-3", "2:200"}},
      {"cut off twice", {{kDrop, ""}}, 300, {"1:-3", "2:-3"}},
      {"400", {{400, "{}"}}, 1110, {"1:400"}},
      {"403", {{403, "{}"}}, 1111, {"1:403"}},
      {"404", {{404, "{}"}}, 1, {"1:404"}},
      {"429", {{429, "{}"}}, 1112, {"1:429"}},
      {"500", {{500, "{}"}}, 1113, {"1:500"}},
      {"not an array", {{200, R"({"translations":[]})"}}, 1, {"1:200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t stepsBefore = reporter.steps("Rest_TranslateText").size();
    text->setTranslations(earlier);
    ASSERT_TRUE(store->updateMessage(message));
    script("/translate", c.answers, {});
    const auto error = chatManager->translateMessage(message, {"fr"});
    EXPECT_EQ(error->mErrorCode, c.code);
    const auto sent = seenOn(true);
    ASSERT_EQ(sent.size(), c.steps.size());
    if (c.answers.front().first == 401) {
      EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
    }
    const auto steps = reporter.steps("Rest_TranslateText");
    EXPECT_EQ(std::vector<std::string>(steps.begin() + static_cast<long>(std::min(stepsBefore, steps.size())), steps.end()),
              c.steps);
    // A failed translation keeps the translations the message had, in memory and in the store.
    const auto expected = c.code == 0 ? std::map<std::string, std::string>{{"fr", "salut"}} : earlier;
    EXPECT_EQ(text->getTranslations(), expected);
    auto stored = std::dynamic_pointer_cast<XQTextMessageBody>(store->loadMessage("5101", false)->bodies().front());
    EXPECT_EQ(stored->getTranslations(), expected);
  }
}

// ---- Pinned messages --------------------------------------------------------------------------------

// A page of the pinned-message list: |count| messages of |peer| to |user| from id |first| on.
// |pinOperator| and |cursor| stand in the JSON text as they are given.
std::string pinnedPage(int first, int count, const std::string& cursor, const std::string& peer = "bob",
                       const std::string& user = "alice", const std::string& pinOperator = "alice") {
  std::string infos;
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(first + i);
    infos += (infos.empty() ? "" : ",") + std::string(R"({"pin_opt_at":1700000000000,"pin_operator":")") +
             pinOperator + R"(",)" +
             R"("message":{"id":")" + id + R"(","timestamp":)" + std::to_string(1'700'000'000'000 + first + i) +
             R"(,"payload":"{\"from\":\")" + peer + R"(\",\"to\":\")" + user + R"(\",\"type\":\"chat\",)" +
             R"(\"bodies\":[{\"type\":\"txt\",\"msg\":\"m)" + id + R"(\"}]}"}})";
  }
  return R"({"data":{"cursor":")" + cursor + R"(","msg_infos":[)" + infos + "]}}";
}

struct PinnedCase {
  const char* name;
  std::vector<std::string> mainPages;   // answered with 200 in turn
  std::vector<Answer> failure;          // answers after the pages (main host)
  std::vector<Answer> onBackup;
  int code;
  size_t messages;       // in the result
  size_t pinnedAfter;    // the conversation's pinned list afterwards
  size_t mainRequests;
  size_t backupRequests;
};

TEST_F(FailurePathsTest, PinnedListFetchesASecondPageOnlyAfterAFullOneAndAFailureKeepsTheOldList) {
  RecordingReporter reporter;
  login();
  useBackupHost();
  auto item = fromPeer("bob", 6001, "hi");
  std::vector<protocol::Message*> items{item.get()};
  chatManager->handleMessageList(items, false, "");
  drain(*session->callbackThread());
  auto conversation = chatManager->getConversation("bob");
  ASSERT_NE(conversation, nullptr);
  const std::string full = pinnedPage(100000, 50, "c2");
  const PinnedCase cases[] = {
      {"one page", {pinnedPage(300000, 2, "")}, {}, {}, 0, 2, 2, 1, 0},
      {"49 with a cursor", {pinnedPage(100000, 49, "c2")}, {}, {}, 0, 49, 49, 1, 0},
      {"two pages", {full, pinnedPage(200000, 3, "c3")}, {}, {}, 0, 53, 53, 2, 0},
      {"second page fails on both hosts", {full}, {{500, "{}"}}, {{503, "{}"}}, 303, 50, 53, 2, 1},
      {"second page not JSON", {full}, {{500, "oops"}}, {}, 303, 50, 53, 2, 0},
      {"second page 401 twice", {full}, {{401, "{}"}}, {}, 202, 50, 53, 3, 0},
      {"second page on the backup", {full}, {{500, "{}"}}, {{200, "PAGE"}}, 0, 51, 51, 2, 1},
  };
  const std::string backupPage = pinnedPage(400000, 1, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Answer> main;
    for (const auto& page : c.mainPages) main.push_back({200, page.c_str()});
    for (const auto& answer : c.failure) main.push_back(answer);
    std::vector<Answer> backup = c.onBackup;
    for (auto& answer : backup) {
      if (std::string(answer.second) == "PAGE") answer.second = backupPage.c_str();
    }
    script("/user_channel/pin?", main, backup);
    const size_t stepsBefore = reporter.steps("Rest_getPinnedMessagesFromServer").size();
    XQError error;
    const auto result = chatManager->getPinnedMessagesFromServer("bob", error);
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_EQ(result.size(), c.messages);
    EXPECT_EQ(conversation->pinnedMessages().size(), c.pinnedAfter);
    const auto sent = seenOn(true);
    EXPECT_EQ(sent.size(), c.mainRequests);
    EXPECT_EQ(seenOn(false).size(), c.backupRequests);
    // Every request is a step of the fetch's report.
    EXPECT_EQ(reporter.steps("Rest_getPinnedMessagesFromServer").size() - stepsBefore,
              c.mainRequests + c.backupRequests);
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent[0].uri.find("&limit=50&cursor=&"), std::string::npos) << sent[0].uri;
    if (sent.size() >= 2) {
      EXPECT_NE(sent[1].uri.find("&cursor=c2"), std::string::npos) << sent[1].uri;
    }
  }
}

TEST_F(FailurePathsTest, PinnedListSendsTheServersCursorEscaped) {
  login();
  auto item = fromPeer("bob", 6003, "hi");
  std::vector<protocol::Message*> items{item.get()};
  chatManager->handleMessageList(items, false, "");
  drain(*session->callbackThread());
  // A cursor that, pasted as it is, would add a parameter of its own.
  const std::string full = pinnedPage(600000, 50, "c 2&limit=1");
  const std::string last = pinnedPage(700000, 1, "");
  script("/user_channel/pin?", {{200, full.c_str()}, {200, last.c_str()}}, {});
  XQError error;
  chatManager->getPinnedMessagesFromServer("bob", error);
  EXPECT_EQ(error.mErrorCode, 0);
  const auto sent = seenOn(true);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].uri.find("/user_channel/pin?to=bob&type=chat&limit=50&cursor=&"), std::string::npos)
      << sent[0].uri;
  EXPECT_NE(sent[1].uri.find("&limit=50&cursor=c%202%26limit%3D1"), std::string::npos) << sent[1].uri;
}

// The server's cursor and pin operator are whole texts, zero bytes included.
TEST_F(FailurePathsTest, PinnedListTakesTheCursorAndOperatorWhole) {
  login();
  auto item = fromPeer("bob", 6004, "hi");
  std::vector<protocol::Message*> items{item.get()};
  chatManager->handleMessageList(items, false, "");
  drain(*session->callbackThread());
  const std::string full = pinnedPage(600000, 50, "c\\u0000d", "bob", "alice", "car\\u0000ol");
  const std::string last = pinnedPage(700000, 1, "");
  script("/user_channel/pin?", {{200, full.c_str()}, {200, last.c_str()}}, {});
  XQError error;
  const auto result = chatManager->getPinnedMessagesFromServer("bob", error);
  EXPECT_EQ(error.mErrorCode, 0);
  const auto sent = seenOn(true);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].uri.find("&limit=50&cursor=c%00d"), std::string::npos) << sent[1].uri;
  ASSERT_FALSE(result.empty());
  bool pinned = false;
  std::string pinOperator;
  int64_t time = 0;
  result.front()->pinnedInfo(pinned, pinOperator, time);
  EXPECT_EQ(pinOperator, std::string("car\0ol", 6));
}

// The conversation is found whatever the case of its id; the request asks for the id as the caller
// wrote it, and the pinned rows replaced are the conversation's own.
TEST_F(FailurePathsTest, PinnedListAsksForTheCallersIdAndReplacesTheConversationsRows) {
  login();
  auto first = fromPeer("bob", 6005, "hi");
  auto second = fromPeer("bob", 6006, "there");
  std::vector<protocol::Message*> items{first.get(), second.get()};
  chatManager->handleMessageList(items, false, "");
  drain(*session->callbackThread());
  ASSERT_TRUE(store->pinMessage("6005", "bob", "alice", 1700000000000));
  ASSERT_TRUE(store->pinMessage("6006", "bob", "alice", 1700000000000));
  const std::string page = pinnedPage(6006, 1, "");
  script("/user_channel/pin?", {{200, page.c_str()}}, {});
  XQError error;
  const auto result = chatManager->getPinnedMessagesFromServer("Bob", error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_EQ(result.size(), 1u);
  const auto sent = seenOn(true);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].uri.find("/user_channel/pin?to=Bob&type=chat&"), std::string::npos) << sent[0].uri;
  // The message the server no longer lists is unpinned in the store too.
  XQVector<std::shared_ptr<XQMessage>> stored;
  ASSERT_TRUE(store->getConversationPinnedMessages("bob", stored));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->msgId(), "6006");
}

// The user name is one path segment; the conversation id is a query value.
TEST_F(FailurePathsTest, PinRequestsKeepOutsideNamesInsideTheirSegmentOrValue) {
  login();
  auto item = fromPeer("b&to=x y", 6004, "hi");
  std::vector<protocol::Message*> items{item.get()};
  chatManager->handleMessageList(items, false, "");
  drain(*session->callbackThread());
  ASSERT_NE(chatManager->getConversation("b&to=x y"), nullptr);
  manager->loginInfo().loginUser() = "al/ice";
  const std::string page = pinnedPage(800000, 1, "", "b&to=x y", "al/ice");
  script("/user_channel/pin", {{200, page.c_str()}, {200, "{}"}}, {});
  XQError error;
  const auto result = chatManager->getPinnedMessagesFromServer("b&to=x y", error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_EQ(result.size(), 1u);
  chatManager->pinMessage("800000", false, error);
  EXPECT_EQ(error.mErrorCode, 0);
  manager->loginInfo().loginUser() = "alice";
  const auto sent = seenOn(true);
  ASSERT_EQ(sent.size(), 2u);
  // The device resource (its escaping has tests of its own) ends the list request.
  EXPECT_EQ(sent[0].uri.substr(0, sent[0].uri.find("&resource=")),
            "/org/app/sdk/user/al%2Fice/user_channel/pin?to=b%26to%3Dx%20y&type=chat&limit=50&cursor=");
  EXPECT_EQ(sent[1].uri, "/org/app/sdk/user/al%2Fice/user_channel/pin?resource=" +
                             XQStringUtil::urlEncode(manager->clientResource()));
}

// A pin, or the pinned list, answered only after the host logged the same user out and in
// again: the answer belongs to the login that ended and changes nothing of the new one's pins.
TEST_F(FailurePathsTest, PinRequestsAnsweredAfterTheSameUserLoggedInAgainChangeNothing) {
  login();
  auto first = fromPeer("bob", 6007, "hi");
  auto second = fromPeer("bob", 6008, "there");
  std::vector<protocol::Message*> items{first.get(), second.get()};
  chatManager->handleMessageList(items, false, "");
  drain(*session->callbackThread());
  ASSERT_TRUE(store->pinMessage("6007", "bob", "alice", 1700000000000));
  struct Case {
    const char* name;
    std::string answer;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"pin", R"({"timestamp":1700000000001})",
       [this] {
         XQError error;
         chatManager->pinMessage("6008", true, error);
         return error.mErrorCode;
       }},
      {"pinned list", pinnedPage(6008, 1, ""),
       [this] {
         XQError error;
         chatManager->getPinnedMessagesFromServer("bob", error);
         return error.mErrorCode;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = c.answer;
    overrideRest([this, answer](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
      if (request.uri.find("/user_channel/pin") == std::string::npos) return std::nullopt;
      // The host logs alice out and in again while her request runs.
      manager->clearLoginInfo();
      manager->setLogin("alice", "secret-a", false);
      return reply(200, answer);
    });
    EXPECT_EQ(c.call(), XQError::USER_ILLEGAL_ARGUMENT);
    XQVector<std::shared_ptr<XQMessage>> stored;
    ASSERT_TRUE(store->getConversationPinnedMessages("bob", stored));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->msgId(), "6007");
  }
}

// A pinned message the list carries is taken only as a message of the conversation asked for:
// one whose payload files it under another conversation, or that the device holds under another
// conversation, is dropped and logged.
TEST_F(FailurePathsTest, PinnedMessageOfAnotherConversationIsDropped) {
  login();
  auto item = fromPeer("bob", 6009, "hi");
  auto carols = fromPeer("carol", 6010, "hi");
  std::vector<protocol::Message*> items{item.get(), carols.get()};
  chatManager->handleMessageList(items, false, "");
  drain(*session->callbackThread());
  struct Case {
    const char* id;
    const char* from;
    const char* to;
    bool taken;
  } cases[] = {
      {"890001", "bob", "alice", true},
      {"890002", "alice", "bob", true},
      // The server may write the user's name in another case.
      {"890006", "bob", "Alice", true},
      {"890003", "bob", "carol", false},
      {"890004", "carol", "alice", false},
      {"890005", "alice", "carol", false},
      // A message between two others is no message of the user's.
      {"890007", "carol", "bob", false},
      // Messages the device holds are taken as stored, whatever the payload says: bob's is his,
      // carol's is not.
      {"6009", "bob", "alice", true},
      {"6010", "bob", "alice", false},
  };
  std::string infos;
  std::string taken;
  for (const auto& c : cases) {
    infos += (infos.empty() ? "" : ",") + std::string(R"({"pin_opt_at":1700000000000,"pin_operator":"bob",)") +
             R"("message":{"id":")" + c.id + R"(","timestamp":1700000000001,)" + R"("payload":"{\"from\":\")" +
             c.from + R"(\",\"to\":\")" + c.to +
             R"(\",\"type\":\"chat\",\"bodies\":[{\"type\":\"txt\",\"msg\":\"x\"}]}"}})";
    if (c.taken) taken += (taken.empty() ? "" : ",") + std::string(c.id);
  }
  const std::string page = R"({"data":{"cursor":"","msg_infos":[)" + infos + "]}}";
  script("/user_channel/pin?", {{200, page.c_str()}}, {});
  const auto idsOf = [](const auto& messages) {
    std::string ids;
    for (const auto& message : messages) ids += (ids.empty() ? "" : ",") + message->msgId();
    return ids;
  };
  TestLogCapture log;
  XQError error;
  const auto result = chatManager->getPinnedMessagesFromServer("bob", error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(idsOf(result), taken);
  EXPECT_EQ(idsOf(chatManager->getConversation("bob")->pinnedMessages()), taken);
  for (const char* id : {"bob", "carol"}) {
    XQVector<std::shared_ptr<XQMessage>> rows;
    ASSERT_TRUE(store->getConversationPinnedMessages(id, rows));
    for (const auto& row : rows) EXPECT_TRUE(taken.find(row->msgId()) != std::string::npos) << id << " " << row->msgId();
  }
  const std::string logged = log.text();
  for (const auto& c : cases) {
    const auto message = chatManager->getPinnedMessage(c.id);
    bool pinned = false;
    if (message) {
      std::string operatorId;
      int64_t time = 0;
      message->pinnedInfo(pinned, operatorId, time);
    }
    EXPECT_EQ(pinned, c.taken) << c.id;
    const bool named = logged.find("pinned message " + std::string(c.id) + " names conversation") != std::string::npos;
    EXPECT_EQ(named, !c.taken) << c.id;
  }
}

// A message built from one user's pinned list is that user's: after a logout the next user's
// pin of its id is of a message unknown to her, and nothing is asked of the server.
TEST_F(FailurePathsTest, PinnedListOfOneUserIsUnknownToTheNextUser) {
  login();
  auto item = fromPeer("bob", 6011, "hi");
  std::vector<protocol::Message*> items{item.get()};
  chatManager->handleMessageList(items, false, "");
  drain(*session->callbackThread());
  std::atomic<int> pinRequests{0};
  const std::string page = pinnedPage(880001, 1, "");
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/user_channel/pin") == std::string::npos) return std::nullopt;
    if (request.method == "GET") return reply(200, page);
    ++pinRequests;
    return reply(200, R"({"timestamp":1700000000005})");
  });
  XQError error;
  ASSERT_EQ(chatManager->getPinnedMessagesFromServer("bob", error).size(), 1u);
  ASSERT_NE(chatManager->getPinnedMessage("880001"), nullptr);

  chatManager->onDestroy();
  session->logout();
  const auto again = session->login("bob", "secret-b", XQSessionManager::LOGIN_PASSWORD, false);
  ASSERT_EQ(again->mErrorCode, 0) << again->mDescription;
  EXPECT_EQ(chatManager->getPinnedMessage("880001"), nullptr);
  XQError bobs;
  chatManager->pinMessage("880001", true, bobs);
  EXPECT_EQ(bobs.mErrorCode, XQError::MESSAGE_INVALID) << bobs.mDescription;
  EXPECT_EQ(pinRequests.load(), 0);
}

// Pin notices name users as the server writes them: the pin is filed under the peer's
// conversation as every other road files it, whatever the case of "from" or of the user's name.
TEST_F(FailurePathsTest, PinNoticesInAnyCaseFileThePinUnderThePeersConversation) {
  login();
  struct Case {
    uint64_t id;
    const char* from;
    const char* to;
  } cases[] = {{6101, "bob", "alice"}, {6102, "Bob", "alice"}, {6103, "bob", "Alice"}, {6104, "BOB", "ALICE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto item = fromPeer("bob", c.id, "hi");
    std::vector<protocol::Message*> items{item.get()};
    chatManager->handleMessageList(items, false, "");
    drain(*session->callbackThread());
    const std::string id = std::to_string(c.id);
    chatManager->handlePinMessage(R"({"op":"pin","ext":")" + id + R"(","from":")" + c.from + R"(","id":")" + c.to +
                                  R"(","type":"chat","res":"d2","ts":5})");
    EXPECT_TRUE(heard("pinned " + id + " bob bob 5"));
    XQVector<std::shared_ptr<XQMessage>> rows;
    ASSERT_TRUE(store->getConversationPinnedMessages("bob", rows));
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row->msgId() == id; }));
  }
  // What the conversation shows once read from the store again.
  chatManager->releaseConversationsCache();
  std::shared_ptr<XQConversation> bob;
  for (const auto& conversation : chatManager->loadAllConversationsFromDB(nullptr, true)) {
    if (conversation->conversationId() == "bob") bob = conversation;
  }
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->pinnedMessages().size(), std::size(cases));
}

TEST_F(FailurePathsTest, PinnedMessageWithoutATimestampKeepsItsOwnTimeAndIsLogged) {
  login();
  auto item = fromPeer("bob", 6002, "hi");
  std::vector<protocol::Message*> items{item.get()};
  chatManager->handleMessageList(items, false, "");
  drain(*session->callbackThread());
  std::string page = pinnedPage(500000, 1, "");
  const size_t stamp = page.find(R"("timestamp":)");
  ASSERT_NE(stamp, std::string::npos);
  page.erase(stamp, page.find(',', stamp) + 1 - stamp);
  script("/user_channel/pin?", {{200, page.c_str()}}, {});
  TestLogCapture log;
  XQError error;
  const auto result = chatManager->getPinnedMessagesFromServer("bob", error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]->msgId(), "500000");
  EXPECT_NE(log.text().find("pinned message 500000 has no timestamp"), std::string::npos);
}

TEST_F(FailurePathsTest, PinRequestsLogTheServersErrorReply) {
  login();
  auto item = fromPeer("bob", 6004, "hi");
  std::vector<protocol::Message*> items{item.get()};
  chatManager->handleMessageList(items, false, "");
  drain(*session->callbackThread());
  struct Case {
    const char* name;
    bool list;  // the pinned list, else a pin
    Answer answer;
    int code;
    const char* logged;
  };
  const Case cases[] = {
      {"list 500", true, {500, R"({"error_description":"store busy"})"}, 303,
       R"(getPinnedMessagesFromServer failed: 500 {"error_description":"store busy"})"},
      {"list 403 not JSON", true, {403, "denied"}, 303, "getPinnedMessagesFromServer failed: 403 denied"},
      {"pin 403 with an unhandled code", false, {403, R"({"error_code":91999})"}, 303,
       "pinMessage: unhandled error_code 91999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("/user_channel/pin", {c.answer}, {});
    TestLogCapture log;
    XQError error;
    if (c.list) {
      chatManager->getPinnedMessagesFromServer("bob", error);
    } else {
      chatManager->pinMessage("6004", true, error);
    }
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_NE(log.text().find(c.logged), std::string::npos);
  }
}

// ---- Diagnostic command words ----------------------------------------------------------------------

// What a diagnostic word is seen to do.
enum class Effect {
  kLogUploaded,  // the log goes to the REST host
  kNothing,      // the connection stays as it was
  kReconnects,   // the connection closes and logs in again (once)
};

struct DiagnosticWordCase {
  const char* action;
  std::map<std::string, int> attributes;
  Effect effect;
  std::chrono::milliseconds pause{0};  // a reconnection comes no sooner than this
};

TEST_F(FailurePathsTest, DiagnosticWordsFromTheServiceDoWhatTheyName) {
  // The log upload goes only over https: the REST host is a TLS server the client trusts.
  auto uploads = std::make_shared<std::atomic<int>>(0);
  answerLogUploads(uploads);
  options->privateConfigs->restServer = secureRestUrl();
  login();
  // The server configuration fetched again by "xq_retrieve_dns" has no source here: a short wait.
  XQDNSManager::Timeouts dnsTimeouts;
  dnsTimeouts.confWait = 500ms;
  dnsTimeouts.httpTimeoutSeconds = 2;
  dnsTimeouts.tcpConnectSeconds = 2;
  dnsTimeouts.tcpReceive = 2s;
  dns().setTimeouts(dnsTimeouts);

  const DiagnosticWordCase cases[] = {
      {"xq_upload_log", {}, Effect::kLogUploaded},
      {"xq_delay_connect", {}, Effect::kNothing},
      // Last: the command may come again with the batch after the reconnection.
      {"xq_retrieve_dns", {}, Effect::kReconnects, 2900ms},
  };
  uint64_t id = 9300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + std::string(" ") + std::to_string(c.attributes.size()));
    ASSERT_EQ(session->connectState(), 2);
    const int loginsBefore = chat.loginCount("alice");
    const size_t disconnectsBefore = recorder.events().disconnects.size();
    const auto sent = std::chrono::steady_clock::now();
    chat.deliver("alice", serviceCommand(++id, c.action, c.attributes));
    ASSERT_TRUE(heard("private " + std::to_string(id)));
    switch (c.effect) {
      case Effect::kLogUploaded:
        EXPECT_TRUE(eventually([&] { return uploads->load() == 1; }));
        break;
      case Effect::kNothing:
        std::this_thread::sleep_for(500ms);  // a pause would drop the connection at once
        EXPECT_EQ(recorder.events().disconnects.size(), disconnectsBefore);
        EXPECT_EQ(chat.loginCount("alice"), loginsBefore);
        break;
      case Effect::kReconnects:
        EXPECT_TRUE(eventually([&] { return chat.loginCount("alice") == loginsBefore + 1; }, 15s));
        EXPECT_GE(std::chrono::steady_clock::now() - sent, c.pause);
        EXPECT_TRUE(eventually([&] { return session->connectState() == 2; }));
        break;
    }
  }
}

}  // namespace
}  // namespace tenvik::test
