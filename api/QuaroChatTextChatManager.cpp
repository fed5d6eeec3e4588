/*
 * Sends one-to-one text messages through the core chat manager and passes received ones to
 * delegates. Each send parks its completion in a map under the message id; the core's status
 * callback takes it out and posts the result to the main queue. An id change moves the entry, and
 * closing empties the map with an error. One mutex guards the map and the closed flag, and
 * completions are never run while it is held.
 */
#include "api/QuaroChatTextChatManager.h"

#include "api/QuaroChatCoreError.h"
#include "src/chat/XQChatManager.h"
#include "src/client/XQChatClient.h"
#include "src/message/XQMessage.h"
#include "src/message/XQTextMessageBody.h"

namespace quaro {

// Qualified names only: other files of this namespace declare an error class of the same name.
namespace qc = quarochat;

QuaroChatTextChatManager::QuaroChatTextChatManager(WithCore withCore) : mWithCore(std::move(withCore)) {
  mWithCore([this](tenvik::XQChatClient& core) {
    if (auto* chat = core.getChatManager()) chat->addListener(this);
  });
}

QuaroChatTextChatManager::~QuaroChatTextChatManager() {
  // After an explicit close this does nothing; otherwise it unregisters the listener, so the core
  // does not keep a pointer to a destroyed object.
  close(qc::QuaroChatError(qc::QuaroChatErrorCode::GeneralError, "The SDK has shut down."));
}

void QuaroChatTextChatManager::close(const qc::QuaroChatError& error) {
  std::map<std::string, Completion> pending;
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mClosed) return;
    mClosed = true;
    // Swapping under the lock lets each completion be taken either here or by the status callback,
    // never by both.
    pending.swap(mPending);
  }
  // The lock is already released here, since sendTextMessage takes it inside mWithCore; holding it
  // now would reverse that order.
  mWithCore([this](tenvik::XQChatClient& core) {
    if (auto* chat = core.getChatManager()) chat->removeListener(this);
  });
  for (auto& [id, completion] : pending) complete(std::move(completion), error);
}

std::optional<qc::QuaroChatTextMessage> QuaroChatTextChatManager::textMessageOf(const tenvik::XQMessage& message) {
  if (message.chatType() != tenvik::XQMessage::SINGLE) return std::nullopt;
  const auto bodies = message.bodies();
  // Looks at the first body alone; the type check is what makes the static_cast below valid.
  if (bodies.empty() || !bodies.front() || bodies.front()->type() != tenvik::XQMessageBody::TEXT) return std::nullopt;
  const auto* body = static_cast<const tenvik::XQTextMessageBody*>(bodies.front().get());
  return qc::QuaroChatTextMessage{message.msgId(), message.from(), message.to(), body->text(), message.timestamp()};
}

void QuaroChatTextChatManager::complete(Completion completion, qc::QuaroChatResult<qc::QuaroChatTextMessage> result) {
  if (!completion) return;
  // Posting to the queue keeps host code off the core's calling thread and out of sendTextMessage
  // itself, even for an immediate refusal.
  QuaroChatDispatchQueue::mainQueue()->async(
      [completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); });
}

void QuaroChatTextChatManager::addDelegate(const std::weak_ptr<quarochat::QuaroChatTextMessageDelegate>& delegate,
                                           quarochat::QuaroChatExecutor executor) {
  auto live = delegate.lock();
  // An expired delegate is ignored. Without an executor, its calls go to the main queue.
  if (!live) return;
  auto queue = executor ? std::make_shared<QuaroChatDispatchQueue>("com.quarochat.delegate", std::move(executor))
                        : QuaroChatDispatchQueue::mainQueue();
  mDelegates.addDelegate(live, std::move(queue));
}

void QuaroChatTextChatManager::removeDelegate(const quarochat::QuaroChatTextMessageDelegate* delegate) {
  mDelegates.removeDelegate(delegate);
}

void QuaroChatTextChatManager::sendTextMessage(const std::string& to, const std::string& text, Completion completion) {
  std::optional<qc::QuaroChatError> refused;
  std::shared_ptr<tenvik::XQMessage> message;
  const bool reached = mWithCore([&](tenvik::XQChatClient& core) {
    auto* chat = core.getChatManager();
    const std::string from = core.getLoginInfo().loginUser();
    if (!core.isLoggedIn() || from.empty() || chat == nullptr) {
      refused = qc::QuaroChatError(qc::QuaroChatErrorCode::UserNotLogin, "Not login");
      return;
    }
    if (to.empty()) {
      refused = qc::QuaroChatError(qc::QuaroChatErrorCode::InvalidUserName, "The receiver is empty.");
      return;
    }
    message = tenvik::XQMessage::createSendMessage(from, to, std::make_shared<tenvik::XQTextMessageBody>(text),
                                                    tenvik::XQMessage::SINGLE);
    {
      std::lock_guard<std::mutex> lock(mLock);
      // Checked under the same lock that close uses: an entry added after the swap would have
      // nobody left to complete it.
      if (mClosed) {
        refused = qc::QuaroChatError(qc::QuaroChatErrorCode::GeneralError, "The SDK has shut down.");
        return;
      }
      // Registered before the send: the outcome may arrive before sendMessage returns.
      mPending.emplace(message->msgId(), std::move(completion));
    }
    // Sent after the lock is released, because an outcome delivered on this thread would lock the
    // same non-recursive mutex again.
    chat->sendMessage(message);
  });
  if (!reached) refused = qc::QuaroChatError(qc::QuaroChatErrorCode::GeneralError, "The SDK has shut down.");
  // Every refusal returns before the completion is moved into the map, so it is still here to be
  // called.
  if (refused) complete(std::move(completion), *refused);
}

void QuaroChatTextChatManager::onMessageStatusChanged(std::shared_ptr<tenvik::XQMessage> message,
                                                      std::shared_ptr<tenvik::XQError> error) {
  if (!message) return;
  Completion completion;
  {
    std::lock_guard<std::mutex> lock(mLock);
    auto found = mPending.find(message->msgId());
    // Messages without an entry, such as those already completed by close, end here.
    if (found == mPending.end()) return;
    completion = std::move(found->second);
    mPending.erase(found);
  }
  if (auto failure = errorFromCore(error)) {
    complete(std::move(completion), *failure);
    return;
  }
  auto sent = textMessageOf(*message);
  // If the message no longer reads as a text message, success is still reported, with its ids and
  // time but an empty text.
  if (!sent) sent = qc::QuaroChatTextMessage{message->msgId(), message->from(), message->to(), {}, message->timestamp()};
  complete(std::move(completion), *sent);
}

void QuaroChatTextChatManager::onMessageIdChanged(const std::string&, const std::string& oldId,
                                                  const std::string& newId) {
  // The server gave the message its own id: the outcome will carry that one.
  std::lock_guard<std::mutex> lock(mLock);
  auto found = mPending.find(oldId);
  if (found == mPending.end() || oldId == newId) return;
  Completion completion = std::move(found->second);
  mPending.erase(found);
  // With "a" renamed to "b", a later status for "b" finds the completion; under "a" it would wait
  // until close.
  mPending.emplace(newId, std::move(completion));
}

void QuaroChatTextChatManager::onReceiveMessages(const MessageList& messages) {
  std::vector<qc::QuaroChatTextMessage> texts;
  for (const auto& message : messages) {
    if (!message) continue;
    // Group, chat-room and non-text messages drop out here, and the rest keep their order. From
    // one text, one null and one group message, delegates get a list of one.
    if (auto text = textMessageOf(*message)) texts.push_back(std::move(*text));
  }
  if (texts.empty()) return;
  mDelegates.invoke([texts](quarochat::QuaroChatTextMessageDelegate& d) { d.textMessagesDidReceive(texts); });
}

}  // namespace quaro
