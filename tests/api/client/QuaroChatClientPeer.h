#pragma once
// A test's way into the public client's private state: its user, timers, core caches, queues and
// push-token binder.
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "api/client/QuaroChatClientImpl.h"
#include "api/client/QuaroChatTokenBinder.h"
#include "api/platform/QuaroChatDispatchQueue.h"
#include "src/chat/XQChatManager.h"
#include "src/client/XQChatClient.h"
#include "src/store/XQConversationManager.h"

namespace quarochat::test {

class QuaroChatClientPeer {
 public:
  // The public client forgets its user while the core stays logged in.
  static void forgetCurrentUser(QuaroChatClient& client) {
    std::lock_guard<std::mutex> state(client.mImpl->mStateLock);
    client.mImpl->mCurrentUsername.clear();
  }
  static void setShortestTokenTimer(QuaroChatClient& client, std::chrono::milliseconds shortest) {
    client.mImpl->mShortestTokenTimer = shortest;
  }
  // Whether the core's conversation cache was filled from the store since the login.
  static bool conversationsLoaded(QuaroChatClient& client) {
    std::shared_lock<std::shared_mutex> guard(client.mImpl->mCoreLock);
    auto* chat = client.mImpl->mChatClient ? client.mImpl->mChatClient->getChatManager() : nullptr;
    return chat != nullptr && chat->conversationManager() && chat->conversationManager()->isDbLoaded();
  }
  // The client's binder of push tokens.
  static std::shared_ptr<quaro::QuaroChatTokenBinder> tokenBinder(QuaroChatClient& client) {
    return client.mImpl->tokenBinder();
  }
  // Returns once the client's own queue and then the main queue ran what was queued on them.
  static void settleQueues(QuaroChatClient& client) {
    client.mImpl->mPingQueue->sync([] {});
    quaro::QuaroChatDispatchQueue::mainQueue()->sync([] {});
  }
};

}  // namespace quarochat::test
