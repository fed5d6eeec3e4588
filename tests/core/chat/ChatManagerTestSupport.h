#pragma once
// A logged-in chat manager against the loopback chat server: the session of SessionTest logged
// in as "alice", her store opened, the manager registered with the session and a recording
// listener; builders of protocol items as the server routes them to her.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/XQPathUtil.h"
#include "protocol/JID.h"
#include "protocol/KeyValue.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "protocol/MessageBodyContent.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerTaskQueues.h"
#include "src/chat/XQMessagePool.h"
#include "src/message/XQTextMessageBody.h"
#include "src/session/XQMultiDevicesCallbackInterface.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"
#include "tests/core/chat/ConversionTestSupport.h"
#include "tests/core/chat/MessagingTestSupport.h"
#include "tests/core/session/SessionTestSupport.h"
#include "tests/core/support/FullStoreSupport.h"
#include "tests/support/SmallDisk.h"

namespace tenvik::test {

class XQChatManagerPeer {
 public:
  static XQMessagePool& pool(XQChatManager& manager) { return *manager.mPool; }
  static std::shared_ptr<XQSemaphoreTracker> tracker(XQChatManager& manager) { return manager.mTracker; }
  static size_t joinedGroups(XQChatManager& manager) { return manager.mJoinedGroups.size(); }
  // The ending of a send of |message| started for |from|.
  static void finishSend(XQChatManager& manager, const std::shared_ptr<XQMessage>& message, const std::string& from) {
    manager.finishSend(message, from);
  }
  static std::shared_ptr<XQTaskQueue> downloadQueue(XQChatManager& manager) {
    return manager.mQueues->downloadAttachmentsQueue();
  }
  static std::shared_ptr<XQTaskQueue> thumbnailQueue(XQChatManager& manager) {
    return manager.mQueues->downloadThumbnailQueue();
  }
  // Returns once the send pool without attachments ran every task queued on it before.
  static void drainSendQueue(XQChatManager& manager) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    if (!manager.mQueues->fastMessageQueue()->addTask([done] { done->set_value(); })) return;
    ended.wait();
  }
};

// The client's share of other devices' events, recorded as lines.
class RecordingDevicesCallback : public XQMultiDevicesCallbackInterface {
 public:
  void onContactMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                     const std::string&) override {}
  void onGroupMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                   const std::vector<std::string>&) override {}
  void onThreadMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                    const std::vector<std::string>&) override {}
  void onConversationMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                          const std::string& conversationId,
                                          XQConversation::XQConversationType type) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::to_string(operation) + " " + conversationId + " " + std::to_string(type));
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class ChatManagerTest : public SessionTest {
 protected:
  static constexpr char kUuid[] = "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7";

  void SetUp() override {
    SessionTest::SetUp();
    startPrivateSession();
    store = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(storeFolder(), "", ""));
    store->setConfigManager(manager);
    ASSERT_TRUE(store->open("alice", kUuid, false));
    chatManager = std::make_unique<XQChatManager>(manager, session, store);
    XQChatManager::Timings t;
    t.ackWait = std::chrono::milliseconds(3000);
    t.connectWaitSeconds = 2;
    t.restTimeoutSeconds = 3;
    chatManager->setTimings(t);
    session->addConnectionListener(chatManager.get());
    chatManager->addListener(&listener);
  }

  void TearDown() override {
    if (session) session->removeConnectionListener(chatManager.get());
    // As the client does before its managers go: the session's callback thread runs what is
    // queued and takes nothing more, so no task of the manager runs after it (an answer still
    // arriving would otherwise post one).
    if (session) {
      if (const auto callbacks = session->callbackThread()) callbacks->waitUntilQueuedRan();
      session->clearTasksBeforeDestroy();
    }
    chatManager.reset();
    SessionTest::TearDown();
    if (store) store->setConfigManager(nullptr);
  }

  // The folder alice's store lives in: the fixture's work folder unless a test names another.
  virtual std::string storeFolder() { return work.path().string(); }

  void login() {
    const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
    ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  }

  // Answers the log upload's two requests (the packed log, then the record naming it) on the REST
  // service; |uploads|, when given, counts the packed logs; |uuid| is the JSON text of the id the
  // packed log is given.
  void answerLogUploads(std::shared_ptr<std::atomic<int>> uploads = nullptr, std::string uuid = R"("log-1")") {
    overrideRest([uploads, uuid](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
      if (request.uri.find("/tenvik/logger/chatfiles") != std::string::npos) {
        if (uploads) ++*uploads;
        return reply(200, R"({"entities":[{"uuid":)" + uuid + "}]}");
      }
      if (request.uri.find("/tenvik/logger/devicelogs") != std::string::npos) return reply(200, "{}");
      return std::nullopt;
    });
  }

  // A text message from alice to |to|.
  std::shared_ptr<XQMessage> outgoing(const std::string& to, const std::string& text = "hi") {
    return XQMessage::createSendMessage("alice", to, std::make_shared<XQTextMessageBody>(text), XQMessage::SINGLE);
  }

  // Whether the listener recorded |line| within 10 s.
  bool heard(const std::string& line) {
    return eventually([&] {
      for (const auto& l : listener.lines()) {
        if (l == line) return true;
      }
      return false;
    });
  }
  // The uploaded metas whose body is of |bodyType|, in arrival order.
  std::vector<std::unique_ptr<protocol::Message>> uploadsOfType(int bodyType) {
    std::vector<std::unique_ptr<protocol::Message>> found;
    for (const auto& meta : chat.uploads()) {
      auto item = std::make_unique<protocol::Message>(meta);
      if (item->messageBody() && item->messageBody()->type() == bodyType) found.push_back(std::move(item));
    }
    return found;
  }
  // Waits until |count| metas of |bodyType| were uploaded.
  bool uploadedOfType(int bodyType, size_t count) {
    return chat.waitUntil([&] { return uploadsOfType(bodyType).size() >= count; }, std::chrono::seconds(10));
  }

  // A chat item from |from| to alice as the server routes it (meta id |id|).
  static std::unique_ptr<protocol::Message> fromPeer(const std::string& from, uint64_t id, const std::string& text) {
    auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHAT, protocol::JID(from),
                                                        protocol::JID("alice"), textContent(text));
    auto item = std::make_unique<protocol::Message>(protocol::JID("alice", "org#app", "tenvik.chat", ""),
                                                    std::move(body), id);
    item->setFrom(protocol::JID(from, "org#app", "tenvik.chat", ""));
    item->setTimestamp(1'700'000'000'000 + id);
    return item;
  }
  // A command |action| of the service ("admin") to alice (meta id |id|), with the integer
  // attributes |attributes|.
  static pb::Meta serviceCommand(uint64_t id, const std::string& action,
                                 const std::map<std::string, int>& attributes = {}) {
    auto content = std::make_unique<protocol::MessageBodyContent>(protocol::MessageBodyContent::COMMAND);
    content->setAction(action);
    auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHAT, protocol::JID("admin"),
                                                        protocol::JID("alice"), nullptr);
    body->addContent(std::move(content));
    for (const auto& [key, value] : attributes) body->addExt(std::make_unique<protocol::KeyValue>(key, value));
    protocol::Message sent(protocol::JID("alice"), std::move(body), id);
    sent.setFrom(protocol::JID("admin", "org#app", "tenvik.chat", ""));
    sent.setTimestamp(1'700'000'000'000 + id);
    return protocol::Message(sent.serialize2String()).pb();
  }
  // An acknowledgement of |type| from |from| to alice of the message |ackedId|.
  static std::unique_ptr<protocol::Message> ackFromPeer(const std::string& from, protocol::MessageBody::Type type, uint64_t ackedId,
                                       uint64_t id) {
    auto body = std::make_unique<protocol::MessageBody>(type, protocol::JID(from), protocol::JID("alice"), ackedId);
    auto item = std::make_unique<protocol::Message>(protocol::JID("alice", "org#app", "tenvik.chat", ""),
                                                    std::move(body), id);
    item->setFrom(protocol::JID(from, "org#app", "tenvik.chat", ""));
    item->setTimestamp(1'700'000'000'000 + id);
    return item;
  }

  std::shared_ptr<XQDatabase> store;
  std::unique_ptr<XQChatManager> chatManager;
  RecordingListener listener{"chat"};
};

// The chat manager with alice's store on a small disk the test fills.
class FullDiskChatManagerTest : public ChatManagerTest {
 protected:
  std::string storeFolder() override { return disk.path(); }
  // Fills the disk, and the room the store's log has left with rows of its own until one is
  // refused.
  void fillDisk() { ASSERT_TRUE(fillDiskAndStore(disk, *store, fills)); }
  // Short waits so a refused write is tried again within the test's time: a store retry every
  // 100 ms, answers waited for |ackWait|.
  void useQuickRetries(std::chrono::milliseconds ackWait = std::chrono::milliseconds(3000)) {
    XQChatManager::Timings t;
    t.ackWait = ackWait;
    t.connectWaitSeconds = 2;
    t.restTimeoutSeconds = 3;
    t.storeRetryInterval = std::chrono::milliseconds(100);
    chatManager->setTimings(t);
  }
  xqtest::SmallDisk disk{8 << 20};
  int fills = 0;
};

}  // namespace tenvik::test
