#pragma once
// Shared pieces of the chat-thread tests: test access to the thread manager's caches, messaging
// as the thread manager sees it (stored messages and conversations over a real local store,
// conversation removals recorded), and a fixture that runs the manager against loopback REST
// hosts with a logged-in session.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "src/store/XQDatabase.h"
#include "src/thread/XQThreadManager.h"
#include "tests/core/support/RestHostsTestSupport.h"
#include "tests/core/session/SessionTestSupport.h"

namespace tenvik::test {

class XQThreadManagerPeer {
 public:
  static std::map<std::string, std::shared_ptr<XQThreadEvent>> myThreads(XQThreadManager& manager) {
    return manager.mMyThreads.copy();
  }
  static size_t allThreadsSize(XQThreadManager& manager) { return manager.mAllThreads.size(); }
};

// Messaging as the thread manager needs it. Conversations and messages live in |store| when one
// is given; removals are recorded.
class FakeThreadChat : public XQThreadChatManagerInterface {
 public:
  using Removal = std::tuple<std::string, bool, bool>;

  void removeConversation(const std::string& conversationId, bool removeMessages, bool isThread) override {
    reached(conversationId);
    std::lock_guard<std::mutex> guard(mutex);
    removals.emplace_back(conversationId, removeMessages, isThread);
  }
  std::shared_ptr<XQConversation> conversationWithType(const std::string& conversationId,
                                                       XQConversation::XQConversationType type,
                                                       bool createIfNotExist, bool isThread) override {
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = conversations.find(conversationId);
    if (found != conversations.end()) return found->second;
    if (!createIfNotExist || !store) return nullptr;
    auto conversation = std::make_shared<XQConversation>(conversationId, type, store, "");
    conversation->setIsThread(isThread);
    conversations[conversationId] = conversation;
    return conversation;
  }
  std::shared_ptr<XQMessage> getMessage(const std::string& messageId) override {
    reached(messageId);
    if (!store) return nullptr;
    if (auto message = store->loadMessage(messageId, false)) return message;
    return store->loadMessage(messageId, true);
  }
  void withholdRefusedUpdate(const std::string& what) override {
    std::lock_guard<std::mutex> guard(mutex);
    withheld.push_back(what);
  }
  std::vector<std::string> withheldUpdates() {
    std::lock_guard<std::mutex> guard(mutex);
    return withheld;
  }
  std::vector<Removal> takeRemovals() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::exchange(removals, {});
  }
  // Runs |call| on the thread that next looks up the message |id| or removes the conversation
  // |id|, once, before the look-up or removal.
  void onReach(const std::string& id, std::function<void()> call) {
    std::lock_guard<std::mutex> guard(mutex);
    reachHooks[id] = std::move(call);
  }

  std::shared_ptr<XQDatabase> store;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<XQConversation>> conversations;
  std::vector<Removal> removals;
  std::vector<std::string> withheld;

 private:
  void reached(const std::string& id) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> guard(mutex);
      const auto found = reachHooks.find(id);
      if (found == reachHooks.end()) return;
      call = std::move(found->second);
      reachHooks.erase(found);
    }
    call();
  }

  std::map<std::string, std::function<void()>> reachHooks;
};

// The manager over loopback REST hosts (main and backup), user "u" with the device resource
// "Phone 1", logged in; requests wait at most 5 s.
class ThreadRestTest : public RestHostsTest {
 protected:
  static constexpr int64_t kNow = 1'700'000'000'000;
  static constexpr char kResource[] = "resource=phone%201";

  void SetUp() override {
    makeManager(makeOptions());
    logInOnHosts("u", kNow);
    manager->setDeviceResource("Phone 1");
    answerOnHosts();
    session = std::make_shared<XQSessionManager>(manager);
    XQSessionManagerPeer::setLoginState(*session, 2);
    threads = std::make_unique<XQThreadManager>(manager, session, &chat);
    threads->setRequestTimeout(5);
  }
  void TearDown() override { threads.reset(); }

  // The one request of the main host since the last clearRequests(); none went to the backup.
  TestHttpRequest only() {
    const auto sent = calls(primary);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(calls(backup).empty());
    clearRequests();
    return sent.empty() ? TestHttpRequest{} : sent[0];
  }

  std::shared_ptr<XQSessionManager> session;
  FakeThreadChat chat;
  std::unique_ptr<XQThreadManager> threads;
  XQError error;
};

}  // namespace tenvik::test
