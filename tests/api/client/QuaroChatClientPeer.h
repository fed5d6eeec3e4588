#pragma once
// A test's way into the public client's private state: its user, timers, token times, core
// caches, queues (held or settled) and push-token binder.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/client/QuaroChatClientAccess.h"
#include "api/client/QuaroChatClientImpl.h"
#include "api/client/QuaroChatTokenBinder.h"
#include "api/platform/QuaroChatDispatchQueue.h"
#include "src/chat/XQChatManager.h"
#include "src/client/XQChatClient.h"
#include "src/options/XQChatConfigs.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"

namespace quarochat::test {

class QuaroChatClientPeer {
 public:
  // The public client forgets its user while the core stays logged in.
  static void forgetCurrentUser(QuaroChatClient& client) {
    auto& impl = *inside(client);
    std::lock_guard<std::mutex> state(impl.mStateLock);
    impl.mCurrentUsername.clear();
  }
  static void setShortestTokenTimer(QuaroChatClient& client, std::chrono::milliseconds shortest) {
    inside(client)->mShortestTokenTimer = shortest;
  }
  // The token check timer, started and stopped as a token countdown does.
  static void startTokenExpireTimer(QuaroChatClient& client, std::chrono::milliseconds delay) {
    inside(client)->startTokenExpireTimer(delay);
  }
  static void stopTokenExpireTimer(QuaroChatClient& client) { inside(client)->stopTokenExpireTimer(); }
  // Stores token times as a renewal does: the login's token (none before a login) expires
  // |remaining| ms from now after a life of |period| ms.
  static void storeTokenTimes(QuaroChatClient& client, int64_t remaining, int64_t period) {
    auto& impl = *inside(client);
    std::shared_lock<std::shared_mutex> guard(impl.mCoreLock);
    impl.setLoginData(impl.loginToken(), impl.nowMs() + remaining, period);
  }
  // The ping timer's firing, run at once on the client's own queue.
  static void firePing(QuaroChatClient& client) {
    auto impl = inside(client);
    impl->mPingQueue->sync([impl] { impl->sendPing(); });
  }
  // Moves the clock of the token checks |ahead| (run on the client's own queue, where the checks
  // read it).
  static void moveTokenClock(QuaroChatClient& client, std::chrono::milliseconds ahead) {
    auto impl = inside(client);
    impl->mPingQueue->sync([impl, ahead] {
      impl->mClock = [clock = impl->mClock, ahead] { return clock() + ahead.count(); };
    });
  }
  // Returns once a one-shot timer of |delay| made now ran on the client's own queue: every timer
  // of that queue due before it fired first. False when it did not run within |timeout|.
  static bool waitForQueueTimer(QuaroChatClient& client, std::chrono::milliseconds delay,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto ran = std::make_shared<std::promise<void>>();
    auto future = ran->get_future();
    inside(client)->mPingQueue->scheduleTimer(delay, std::chrono::milliseconds(0), [ran] { ran->set_value(); });
    return future.wait_for(timeout) == std::future_status::ready;
  }
  // Whether the core's conversation cache was filled from the store since the login.
  static bool conversationsLoaded(QuaroChatClient& client) {
    auto& impl = *inside(client);
    std::shared_lock<std::shared_mutex> guard(impl.mCoreLock);
    auto* chat = impl.mChatClient ? impl.mChatClient->getChatManager() : nullptr;
    return chat != nullptr && chat->conversationManager() && chat->conversationManager()->isDbLoaded();
  }
  // The client's binder of push tokens.
  static std::shared_ptr<quaro::QuaroChatTokenBinder> tokenBinder(QuaroChatClient& client) {
    return inside(client)->tokenBinder();
  }
  // Closes the core's store: every later write to it fails.
  static void closeStore(QuaroChatClient& client) {
    auto& impl = *inside(client);
    std::shared_lock<std::shared_mutex> guard(impl.mCoreLock);
    if (auto store = impl.mChatClient ? impl.mChatClient->getDatabase() : nullptr) store->close();
  }
  // The client's road to its core, for a manager a test makes beside the client's own.
  static quaro::QuaroChatBaseManager::WithCore coreReach(QuaroChatClient& client) {
    return inside(client)->coreReach();
  }
  // The OS version text the client gave the core options at start-up (the core sends it with its
  // reports and log uploads); empty before start-up.
  static std::string coreOsVersion(QuaroChatClient& client) {
    auto& impl = *inside(client);
    std::shared_lock<std::shared_mutex> guard(impl.mCoreLock);
    return impl.mChatConfigs ? impl.mChatConfigs->osVersion : std::string();
  }
  // Holds the client's own queue from its making until it is released or goes: what is queued on
  // it meanwhile waits.
  class HeldQueue {
   public:
    explicit HeldQueue(QuaroChatClient& client) {
      std::promise<void> holding;
      auto held = holding.get_future();
      inside(client)->mPingQueue->async(
          [gate = mGate.get_future().share(), holding = std::make_shared<std::promise<void>>(std::move(holding))] {
            holding->set_value();
            gate.wait();
          });
      held.wait();
    }
    ~HeldQueue() { release(); }
    HeldQueue(const HeldQueue&) = delete;
    HeldQueue& operator=(const HeldQueue&) = delete;
    void release() {
      if (mReleased) return;
      mReleased = true;
      mGate.set_value();
    }

   private:
    std::promise<void> mGate;
    bool mReleased = false;
  };
  // Holds the client's login record from its making until it is released or goes: a login the
  // core let in meanwhile waits there before the client counts it as logged in.
  class HeldLoginRecord {
   public:
    explicit HeldLoginRecord(QuaroChatClient& client) : mHold(inside(client)->mLoginRecordLock) {}
    void release() {
      if (mHold.owns_lock()) mHold.unlock();
    }

   private:
    std::unique_lock<std::mutex> mHold;
  };
  // Returns once the client's own queue and then the main queue ran what was queued on them.
  static void settleQueues(QuaroChatClient& client) {
    inside(client)->mPingQueue->sync([] {});
    quaro::QuaroChatDispatchQueue::mainQueue()->sync([] {});
  }

 private:
  static const std::shared_ptr<QuaroChatClientAccess::Impl>& inside(const QuaroChatClient& client) {
    return QuaroChatClientAccess::impl(client);
  }
};

}  // namespace quarochat::test
