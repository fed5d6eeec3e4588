// The failure roads of the chat manager that a user meets, one table per road, against the
// loopback chat server and two loopback REST hosts (a main one and a backup of lower priority):
// the download's answers and their codes, the token renewal and the switch to the backup host;
// the server deletion's failures on both hosts; recall and modification left unanswered or cut
// short by a logout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "src/chat/XQCombineMessageChatManagerInterface.h"
#include "src/message/XQFileMessageBody.h"
#include "src/options/XQChatConfigs.h"
#include "tests/core/chat/ChatManagerTestSupport.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// One scripted answer of a host: status and body.
using Answer = std::pair<int, const char*>;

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

}  // namespace
}  // namespace tenvik::test
