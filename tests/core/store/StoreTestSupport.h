#pragma once
// Shared pieces of the local store's tests: test access to the store's private state, a fixture
// with a store over a temporary work folder and a configuration manager (app key "org#app"), raw
// SQL on the open main database, and message factories.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XQPathUtil.h"
#include "foundation/XQTaskQueue.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQLocationMessageBody.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"
#include "src/message/XQVideoMessageBody.h"
#include "src/message/XQVoiceMessageBody.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/Connection.h"
#include "src/store/XQDatabase.h"
#include "tests/support/TempDir.h"

namespace tenvik::test {

class XQDatabasePeer {
 public:
  static Connection* connection(XQDatabase& store) { return store.mConnection.get(); }
  static Connection* statisticsConnection(XQDatabase& store) {
    std::lock_guard<std::recursive_mutex> guard(store.mSubordinateMutex);
    return store.mSubordinateConnection.get();
  }
  static std::string currentUser(XQDatabase& store) {
    std::lock_guard<std::recursive_mutex> guard(store.mMutex);
    return store.mCurrentUser;
  }
  static std::shared_ptr<XQTaskQueue> taskQueue(XQDatabase& store) { return store.mTaskQueue; }
  static std::shared_ptr<XQCallback> neutralCallback(XQDatabase& store) { return store.mNeutralCallback; }
  static size_t cacheSize(XQDatabase& store) { return store.mMessageCache.size(); }
  // Runs |hook| after each successful commit, before its messages become live.
  static void setAfterCommitHook(XQDatabase& store, std::function<void()> hook) {
    std::lock_guard<std::recursive_mutex> guard(store.mMutex);
    store.mAfterCommitHook = std::move(hook);
  }
  static std::string encryptDBPath(XQDatabase& store, const std::string& user) { return store.encryptDBPath(user); }
  static std::string plainDBPath(XQDatabase& store, const std::string& user) { return store.plainDBPath(user); }
  static std::string passwordDBPath(XQDatabase& store, const std::string& user) {
    return store.passwordDBPath(user);
  }
};

// Counts the commits of a connection while it lives.
class CommitCounter {
 public:
  explicit CommitCounter(Connection& connection) : mHandle(connection.handle()) {
    sqlite3_commit_hook(
        mHandle, [](void* count) { return ++*static_cast<int*>(count), 0; }, &commits);
  }
  ~CommitCounter() { sqlite3_commit_hook(mHandle, nullptr, nullptr); }
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;
  int commits = 0;

 private:
  sqlite3* mHandle;
};

// Rows of a query as texts (NULL as "<null>"), in the order the query yields them.
using Rows = std::vector<std::vector<std::string>>;

inline Rows query(Connection& connection, const std::string& sql, const Connection::Values& values = {}) {
  Rows rows;
  const std::shared_ptr<Statement> statement = connection.MakeStmt(sql, values);
  if (!statement) {
    ADD_FAILURE() << "does not prepare: " << sql;
    return rows;
  }
  const int columns = static_cast<int>(statement->columnIndexMap()->size());
  while (statement->Step() == 100) {
    std::vector<std::string> row;
    for (int i = 0; i < columns; ++i) {
      const char* text = statement->GetColumn(i).GetText();
      row.push_back(text == nullptr ? "<null>" : text);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The one value of a one-row, one-column query; "<none>" when it yields no row.
inline std::string scalar(Connection& connection, const std::string& sql, const Connection::Values& values = {}) {
  const Rows rows = query(connection, sql, values);
  return rows.empty() || rows.front().empty() ? "<none>" : rows.front().front();
}

// A received text message |id| of |conversation| at server time |serverTime| (local time one
// second later), unread.
inline std::shared_ptr<XQMessage> textMessage(const std::string& id, const std::string& conversation,
                                              long long serverTime, const std::string& text = "hello") {
  auto message = XQMessage::createReceiveMessage(conversation, "alice", std::make_shared<XQTextMessageBody>(text),
                                                 XQMessage::SINGLE, id);
  message->setConversationId(conversation);
  message->setTimestamp(serverTime);
  message->setLocalTime(serverTime + 1000);
  return message;
}

// A body of kind |type| without files on disk.
inline std::shared_ptr<XQMessageBody> bodyOfType(XQMessageBody::XQMessageBodyType type) {
  switch (type) {
    case XQMessageBody::IMAGE:
      return std::make_shared<XQImageMessageBody>();
    case XQMessageBody::VIDEO:
      return std::make_shared<XQVideoMessageBody>();
    case XQMessageBody::LOCATION:
      return std::make_shared<XQLocationMessageBody>();
    case XQMessageBody::VOICE:
      return std::make_shared<XQVoiceMessageBody>();
    case XQMessageBody::FILE:
      return std::make_shared<XQFileMessageBody>();
    case XQMessageBody::COMMAND:
      return std::make_shared<XQCmdMessageBody>("action");
    case XQMessageBody::CUSTOM:
      return std::make_shared<XQCustomMessageBody>("event");
    case XQMessageBody::COMBINE:
      return std::make_shared<XQCombineMessageBody>();
    default:
      return std::make_shared<XQTextMessageBody>("hello");
  }
}

// A sent message |id| of |conversation| at server time |serverTime| (local time one second
// later) carrying |body|: read, status succeeded.
inline std::shared_ptr<XQMessage> sentMessage(const std::string& id, const std::string& conversation,
                                              long long serverTime,
                                              std::shared_ptr<XQMessageBody> body = nullptr) {
  auto message = XQMessage::createSendMessage(
      "alice", conversation, body ? body : std::make_shared<XQTextMessageBody>("hi"), XQMessage::SINGLE);
  message->setMsgId(id);
  message->setStatus(XQMessage::SUCCEEDED);
  message->setTimestamp(serverTime);
  message->setLocalTime(serverTime + 1000);
  return message;
}

inline std::vector<std::string> ids(const std::vector<std::shared_ptr<XQMessage>>& messages) {
  std::vector<std::string> result;
  for (const auto& message : messages) result.push_back(message ? message->msgId() : "<null>");
  return result;
}

// A store over a fresh work folder with its configuration manager; nothing is opened.
class StoreTest : public ::testing::Test {
 public:
  static constexpr char kUser[] = "alice";
  static constexpr char kUuid[] = "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7";

 protected:

  StoreTest() {
    options = std::make_shared<XQChatConfigs>(work, work, "org#app", "", 0);
    configManager = std::make_shared<XQConfigManager>(nullptr, pathUtil, nullptr);
    configManager->updateChatConfigs(options);
    configManager->loginInfo().loginUser() = kUser;
    store = std::make_shared<XQDatabase>(pathUtil);
    store->setConfigManager(configManager);
  }
  ~StoreTest() override {
    if (store) store->setConfigManager(nullptr);
  }

  // The core client's check before a login: the strategy decides which open runs.
  bool loginCheck(const std::string& user = kUser, const std::string& uuid = kUuid) {
    store->CheckAndRecoverToPlainDBName(user);
    store->updateDBStrategyRetryTimes(user);
    switch (store->getDBStrategy(user).first) {
      case XQDatabase::UNDECIDED:
        if (store->isEncryptDB(user, uuid) || store->isNewUser(user, "")) {
          store->setDBStrategy(user, XQDatabase::ENCRYPT);
          return store->openEncrypt(user, uuid);
        }
        store->setDBStrategy(user, XQDatabase::MIGRATE);
        return store->continueMigration(user, uuid);
      case XQDatabase::PLAINTEXT:
        return store->openPlaintext(user, uuid);
      case XQDatabase::ENCRYPT:
        return store->openEncrypt(user, uuid);
      case XQDatabase::MIGRATE:
        return store->continueMigration(user, uuid);
      default:
        return false;
    }
  }
  // Opens the plain main database of |user|.
  void openPlain(const std::string& user = kUser) { ASSERT_TRUE(store->open(user, kUuid, false)); }
  Connection& db() { return *XQDatabasePeer::connection(*store); }
  int exec(const std::string& sql, const Connection::Values& values = {}) { return db().StepSql(sql, values); }
  // The text of the work folder's "xq_config.json".
  std::string readConfigFile() const {
    std::ifstream in(work + "/xq_config.json");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  xqtest::TempDir dir;
  const std::string work = dir.path().string();
  std::shared_ptr<XQPathUtil> pathUtil = std::make_shared<XQPathUtil>(work, "", "");
  std::shared_ptr<XQChatConfigs> options;
  std::shared_ptr<XQConfigManager> configManager;
  std::shared_ptr<XQDatabase> store;
};

}  // namespace tenvik::test
