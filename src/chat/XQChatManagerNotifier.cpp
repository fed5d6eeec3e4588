/*
 * Carries the outcome of sends and transfers, and the events of the receive path, to the
 * application. Most notices are posted to the session's callback thread, where they go to a
 * message's own callback or to the registered listeners in turn. Notices about received data are
 * also tied to the login they came under, while send and transfer outcomes are not. Completions of
 * a message can be held back: they collect under the message until its last hold is released and
 * then run in order of arrival. Tasks and reporters capture the notifier by plain pointer, so it
 * must outlive them.
 */
#include "src/chat/XQChatManagerNotifier.h"

#include "foundation/XQError.h"
#include "foundation/XQLog.h"
#include "src/chat/XQChatManagerTaskInterface.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQCallback.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQMessage.h"
#include "src/options/XQChatConfigs.h"
#include "src/session/XQMessagingSessionInterface.h"
#include "src/store/XQConversation.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQConversationPrivate.h"
#include "src/store/XQMessageCollect.h"

namespace tenvik {

XQChatManagerNotifier::XQChatManagerNotifier(Services services) : mServices(std::move(services)) {}

// Only the pointer is kept, so a listener has to be removed before it is destroyed. Null is
// ignored.
void XQChatManagerNotifier::addListener(XQChatManagerListener* listener) {
  if (listener != nullptr) mListeners.insert(listener);
}

void XQChatManagerNotifier::removeListener(XQChatManagerListener* listener) { mListeners.erase(listener); }

void XQChatManagerNotifier::clearListeners() { mListeners.clear(); }

// Every chat type other than single and chat room counts as a group conversation.
int XQChatManagerNotifier::conversationTypeOfChatType(int chatType) {
  if (chatType == XQMessage::SINGLE) return XQConversation::CHAT;
  if (chatType == XQMessage::CHATROOM) return XQConversation::CHATROOM;
  return XQConversation::GROUPCHAT;
}

// Without a callback thread the task is dropped and only logged; a completion posted this way then
// reaches neither its callback nor the listeners.
void XQChatManagerNotifier::post(std::function<void()> task) {
  if (!mServices.callbackThread) {
    XQLog::error() << "XQChatManagerNotifier: no callback thread, notification dropped";
    return;
  }
  mServices.callbackThread->executeTask(std::move(task));
}

// For notices that concern the user logged in now: the task is bound to the current login when it
// is posted, not when it runs.
void XQChatManagerNotifier::postForThisLogin(std::function<void()> task, std::string what) {
  post(tieToSessionLogin(mServices.session, std::move(task), std::move(what)));
}

// Some callers already run inside runLocked when they get here, so it must allow the same thread
// to enter it again.
void XQChatManagerNotifier::forEachListener(const std::function<void(XQChatManagerListener*)>& call) {
  mListeners.runLocked([&] {
    // The walk goes over a copy, so a listener that adds or removes listeners from inside its
    // call does not upset it; one removed meanwhile is passed over.
    for (XQChatManagerListener* listener : mListeners.copy()) {
      // If listener A removes B during its own call, B is still in the copy but no longer
      // registered, so its pointer, which may be dangling by then, is not used. A listener added
      // during the walk first hears of the next event.
      if (mListeners.contains(listener)) call(listener);
    }
  });
}

// ---- Completions ---------------------------------------------------------------------------------

void XQChatManagerNotifier::holdCompletions(const std::shared_ptr<XQMessage>& message) {
  if (!message) return;
  std::lock_guard<std::mutex> guard(mHeldMutex);
  // Holds are counted, and the first one creates the entry. The key is the bare address and does
  // not keep the message alive, so the caller must keep it until the matching release; otherwise a
  // new message at the same address would find this entry.
  ++mHeld[message.get()].holds;
}

// Ends one hold; the last release runs the kept reports on the calling thread. With two holds and
// one kept report, the first release lowers the count to 1 and returns, the second reaches 0 and
// runs the report. A release without a hold does nothing.
void XQChatManagerNotifier::releaseCompletions(const std::shared_ptr<XQMessage>& message) {
  if (!message) return;
  std::vector<std::function<void()>> reports;
  {
    std::lock_guard<std::mutex> guard(mHeldMutex);
    auto held = mHeld.find(message.get());
    if (held == mHeld.end()) return;
    if (--held->second.holds > 0) return;
    // The reports are taken out and the entry is erased before any of them runs. A report calls
    // back into keepIfHeld, which would deadlock on the mutex if it were still locked here, and
    // would keep the report again if the entry still existed.
    reports.swap(held->second.reports);
    mHeld.erase(held);
  }
  for (const auto& report : reports) report();
}

// Runs |report| at once on the calling thread when the message is not held, otherwise on the
// thread of the last release.
void XQChatManagerNotifier::reportWhenReleased(const std::shared_ptr<XQMessage>& message,
                                               std::function<void()> report) {
  if (report && !keepIfHeld(message.get(), report)) report();
}

// Moves |report| away only when it returns true; on false the caller still owns it and can run it.
// A null message counts as not held.
bool XQChatManagerNotifier::keepIfHeld(const XQMessage* message, std::function<void()>& report) {
  std::lock_guard<std::mutex> guard(mHeldMutex);
  auto held = message != nullptr ? mHeld.find(message) : mHeld.end();
  if (held == mHeld.end()) return false;
  held->second.reports.push_back(std::move(report));
  return true;
}

// Tells a success to the message's callback first and to the listeners only if there is no
// callback or it declines. While the message is held, the whole call is kept and repeated with the
// same arguments on release.
void XQChatManagerNotifier::callbackSuccess(std::shared_ptr<XQCallback> callback, std::shared_ptr<XQMessage> message,
                                            bool attachment) {
  std::function<void()> later = [this, callback, message, attachment] {
    callbackSuccess(callback, message, attachment);
  };
  if (keepIfHeld(message.get(), later)) return;
  if (!callback) {
    auto error = std::make_shared<XQError>(0, "");
    if (attachment) {
      callbackMessageAttachmentsStatusChanged(message, error);
    } else {
      callbackMessageStatusChanged(message, error);
    }
    return;
  }
  post([this, callback, attachment, message] {
    // True from the callback means it has dealt with the outcome. On false the listeners are told
    // by a further posted task, so they hear of it after tasks already queued.
    if (callback->onSuccess()) return;
    auto error = std::make_shared<XQError>(0, "");
    if (attachment) {
      callbackMessageAttachmentsStatusChanged(message, error);
    } else {
      callbackMessageStatusChanged(message, error);
    }
  });
}

// Follows the same path as callbackSuccess, but passes the caller's |error| on to the callback or
// the listeners.
void XQChatManagerNotifier::callbackError(std::shared_ptr<XQCallback> callback, std::shared_ptr<XQMessage> message,
                                          std::shared_ptr<XQError> error, bool attachment) {
  std::function<void()> later = [this, callback, message, error, attachment] {
    callbackError(callback, message, error, attachment);
  };
  if (keepIfHeld(message.get(), later)) return;
  if (!callback) {
    if (attachment) {
      callbackMessageAttachmentsStatusChanged(message, error);
    } else {
      callbackMessageStatusChanged(message, error);
    }
    return;
  }
  post([this, callback, error, attachment, message] {
    // As with onSuccess, a true result keeps the failure from the listeners.
    if (callback->onFail(error)) return;
    if (attachment) {
      callbackMessageAttachmentsStatusChanged(message, error);
    } else {
      callbackMessageStatusChanged(message, error);
    }
  });
}

// Tells a failure to the callback alone. Unlike callbackError it never falls back to the
// listeners, whether the callback is missing or declines.
void XQChatManagerNotifier::failCompletion(std::shared_ptr<XQCallback> callback, std::shared_ptr<XQMessage> message,
                                           std::shared_ptr<XQError> error) {
  if (!callback) return;
  std::function<void()> later = [this, callback, message, error] { failCompletion(callback, message, error); };
  if (keepIfHeld(message.get(), later)) return;
  post([callback, error] { (void)callback->onFail(error); });
}

// Progress is not subject to holds, so percentages can arrive while the completion of the same
// message is still held back.
void XQChatManagerNotifier::callbackProgress(std::shared_ptr<XQCallback> callback, std::shared_ptr<XQMessage>,
                                             int percent) {
  if (!callback) return;
  post([callback, percent] { callback->onProgress(percent); });
}

// Posted without a login tie, so the outcome of a send is still told when the login ends before
// the task runs.
void XQChatManagerNotifier::callbackMessageStatusChanged(std::shared_ptr<XQMessage> message,
                                                         std::shared_ptr<XQError> error) {
  post([this, message, error] {
    forEachListener([&](XQChatManagerListener* listener) { listener->onMessageStatusChanged(message, error); });
  });
}

void XQChatManagerNotifier::callbackMessageAttachmentsStatusChanged(std::shared_ptr<XQMessage> message,
                                                                    std::shared_ptr<XQError> error) {
  post([this, message, error] {
    forEachListener(
        [&](XQChatManagerListener* listener) { listener->onMessageAttachmentsStatusChanged(message, error); });
  });
}

// ---- Progress reporters --------------------------------------------------------------------------

XQChatManagerNotifier::TransferProgress XQChatManagerNotifier::makeTransferProgress(std::shared_ptr<XQMessage> message,
                                                                                    bool reportProgress) {
  // Shared rather than captured by value, so that copies of the returned function go on from the
  // same last percentage.
  auto last = std::make_shared<int>(-1);  // a new transfer always reports its first percentage
  return [this, message, reportProgress, last](double total, double done) {
    if (!reportProgress || !message) return;
    // Written as a negation so that a NaN total is refused along with zero and negative ones.
    if (!(total > 0)) return;  // nothing known yet: no percentage to compute
    // Fractions are cut off: 101 of 400 bytes gives 25, and 103 of 400 gives 25 again and is not
    // reported. The test is for a change, not for growth, so a percentage that falls back is
    // reported too.
    const int percent = static_cast<int>(done * 100.0 / total);
    if (percent == *last) return;
    *last = percent;
    // Set before the callback is posted, so the callback does not find an older percentage in the
    // message. It is set even when the message has no callback.
    message->setProgress(static_cast<float>(percent));
    callbackProgress(message->callback(), message, percent);
  };
}

XQChatManagerNotifier::TransferProgress XQChatManagerNotifier::makeUploadProgress(std::shared_ptr<XQMessage> message) {
  return makeTransferProgress(std::move(message), true);
}

// With |reportProgress| false the reporter does nothing at all: the progress kept in the message
// stays unchanged too.
XQChatManagerNotifier::TransferProgress XQChatManagerNotifier::makeDownloadProgress(std::shared_ptr<XQMessage> message,
                                                                                    bool reportProgress) {
  return makeTransferProgress(std::move(message), reportProgress);
}

std::shared_ptr<XQUploadTask::ProgressCallback> XQChatManagerNotifier::makeUploadInPartsProgress(
    std::shared_ptr<XQMessage> message) {
  // The upload task hands over a finished percentage, so nothing is computed here, and repeated
  // values are passed on as they come.
  return std::make_shared<XQUploadTask::ProgressCallback>([this, message](int percent) {
    if (!message) return;
    message->setProgress(static_cast<float>(percent));
    callbackProgress(message->callback(), message, percent);
  });
}

std::shared_ptr<XQUploadTask::CompleteCallback> XQChatManagerNotifier::makeUploadInPartsCompletion(
    std::shared_ptr<XQMessage> message) {
  // Runs directly on the thread that completes the upload. The key and path go into the first
  // body, and only if it is a file body; an empty list or another kind of body is left alone, but
  // the upload type is still updated.
  return std::make_shared<XQUploadTask::CompleteCallback>([message](std::string& secret, std::string& remotePath) {
    if (!message) return;
    const XQMessage::BodyList bodies = message->bodies();
    if (!bodies.empty()) {
      if (auto file = std::dynamic_pointer_cast<XQFileMessageBody>(bodies.front())) {
        file->setSecretKey(secret);
        file->setRemotePath(remotePath);
      }
    }
    XQMessageCollect::get_instance()->updateAttachmentUploadType(message->msgId(), 1);
  });
}

// ---- Notifications -------------------------------------------------------------------------------

void XQChatManagerNotifier::callbackReceievedMessages(const MessageList& messages, bool roaming, bool ownSend,
                                                      bool conversationStored) {
  // The messages are in the store already (the receive path writes them before it notifies), so
  // a batch that runs only after its login ended is dropped: the conversation list and the
  // listeners are the next user's by then.
  // The login the messages came to: the round below runs only for it, and the automatic
  // downloads it queues are tied to it too, not to a login that may have followed it since the
  // round began.
  const uint64_t receivedUnder = sessionLoginAtReceipt(mServices.session);
  // The order inside the task matters: downloads are queued and the conversation is updated before
  // the listeners run, so a listener that looks at the conversation finds the batch already
  // applied. For own sends both steps are skipped.
  std::function<void()> task = [this, ownSend, messages, roaming, conversationStored, receivedUnder] {
    if (!ownSend) {
      XQLog::error() << "callbackReceievedMessages : shouldCreate : " << 1;
      const auto configs = mServices.configManager ? mServices.configManager->getChatConfigs() : nullptr;
      // Without a configuration, automatic download counts as switched on.
      const bool autoTransfer = configs ? configs->isAutoTransferMessageAttachments : true;
      for (const auto& message : messages) {
        if (!message || !mServices.manager || !mServices.thumbnailQueue) continue;
        if (!mServices.manager->isAutoDownloadMessage(message) || !autoTransfer) continue;
        XQChatManagerTaskInterface* manager = mServices.manager;
        // Queued with the login the batch came under, which is also handed on to downloadQueued.
        // Taking the current login here could start a download of the previous user's message for
        // the next one.
        mServices.thumbnailQueue->tryAddTask(tieToSessionLoginAt(
            mServices.session, receivedUnder,
            [manager, message](uint64_t login) { manager->downloadQueued(message, true, true, true, login); },
            "automatic thumbnail download"));
      }
      // The first message stands for the whole batch, so all messages must belong to one
      // conversation. Nothing is updated for a broadcast, or when the caller says the conversation
      // is stored already.
      const auto first = messages.empty() ? nullptr : messages.front();
      if (first && !first->broadcast() && mServices.conversationManager && !conversationStored) {
        const bool loggedIn = mServices.session && mServices.session->loginState() != 0;
        const auto type = static_cast<XQConversation::XQConversationType>(conversationTypeOfChatType(first->chatType()));
        auto conversation = mServices.conversationManager->conversationWithType(first->conversationId(), type, false,
                                                                                loggedIn, first->isThread());
        if (!conversation) {
          conversation = mServices.conversationManager->conversationWithType(first->conversationId(), type, true,
                                                                             loggedIn, first->isThread());
        }
        if (conversation) conversation->conversationPrivate()->updateConversation(messages, true);
      }
      // A roaming batch updates the conversation but is not announced as newly received. The check
      // sits in the branch for received messages, so own sends reach the listeners whatever
      // |roaming| says.
      if (roaming) return;
    }
    forEachListener([&](XQChatManagerListener* listener) { listener->onReceiveMessages(messages); });
  };
  // The login passed in is ignored, because the task already captured the same value as
  // |receivedUnder|.
  post(tieToSessionLoginAt(mServices.session, receivedUnder, [task = std::move(task)](uint64_t) { task(); },
                           "received messages"));
}

// The outer runLocked makes the log line and the walk over the listeners one step; forEachListener
// enters it a second time.
void XQChatManagerNotifier::callbackReceievedCmdMessages(const MessageList& messages) {
  postForThisLogin([this, messages] {
    mListeners.runLocked([&] {
      XQLog::error() << "callbackReceievedCmdMessages";
      forEachListener([&](XQChatManagerListener* listener) { listener->onReceiveCmdMessages(messages); });
    });
  }, "cmd messages");
}

void XQChatManagerNotifier::callbackReceievedPrivateMessages(const MessageList& messages) {
  postForThisLogin([this, messages] {
    mListeners.runLocked([&] {
      XQLog::error() << "callbackReceievedPrivateMessages";
      forEachListener([&](XQChatManagerListener* listener) { listener->onReceivePrivateMessages(messages); });
    });
  }, "private messages");
}

// Each record carries the recalled message's id, so a listener can act on it even when the message
// pointer is null.
void XQChatManagerNotifier::callbackReceievedRecallMessages(const std::vector<RecallRecord>& recalls) {
  postForThisLogin([this, recalls] {
    mListeners.runLocked([&] {
      XQLog::error() << "callbackReceievedRecallMessages";
      forEachListener([&](XQChatManagerListener* listener) { listener->onReceiveRecallMessages(recalls); });
    });
  }, "recalled messages");
}

// Marks the messages as read in their conversations first and tells the listeners afterwards, all
// inside one runLocked step.
void XQChatManagerNotifier::callbackMessageHasReadReceipts(const MessageList& messages) {
  postForThisLogin([this, messages] {
    mListeners.runLocked([&] {
      XQLog::error() << "callbackMessageHasReadReceipts : shouldCreate : " << 1;
      const bool loggedIn = mServices.session && mServices.session->loginState() != 0;
      for (const auto& message : messages) {
        if (!message || !mServices.conversationManager) continue;
        // Looked up for each message, so unlike a received batch this list may span several
        // conversations. A null message is skipped here but stays in the list given to the
        // listeners.
        const auto type =
            static_cast<XQConversation::XQConversationType>(conversationTypeOfChatType(message->chatType()));
        auto conversation = mServices.conversationManager->conversationWithType(message->conversationId(), type, true,
                                                                                loggedIn, message->isThread());
        XQLog::error() << "callbackMessageHasReadReceipts : markMessageAsRead";
        if (conversation) conversation->markMessageAsRead(message->msgId(), true);
      }
      forEachListener([&](XQChatManagerListener* listener) { listener->onReceiveHasReadAcks(messages); });
    });
  }, "read receipts");
}

// Only passes the receipts on; no conversation is changed here.
void XQChatManagerNotifier::callbackMessageDeliveryReceipts(const MessageList& messages) {
  postForThisLogin([this, messages] {
    forEachListener([&](XQChatManagerListener* listener) { listener->onReceiveHasDeliveredAcks(messages); });
  }, "delivery receipts");
}

// Not tied to the login, so the failure is still reported when the user logs out before the task
// runs. An empty list posts nothing.
void XQChatManagerNotifier::callbackMessagesStoreFailed(const MessageList& messages, std::shared_ptr<XQError> error) {
  if (messages.empty()) return;
  post([this, messages, error] {
    forEachListener([&](XQChatManagerListener* listener) { listener->onMessagesStoreFailed(messages, error); });
  });
}

void XQChatManagerNotifier::callbackGroupReadAckReceipts(const std::vector<std::shared_ptr<XQGroupReadAck>>& acks) {
  postForThisLogin([this, acks] {
    forEachListener([&](XQChatManagerListener* listener) { listener->onReceiveReadAcksForGroupMessage(acks); });
  }, "group read receipts");
}

// Both ids are copied into the task, since the caller's strings may be gone when it runs.
void XQChatManagerNotifier::callbackConversationHasReadReceipts(const std::string& from, const std::string& to) {
  postForThisLogin([this, from, to] {
    forEachListener([&](XQChatManagerListener* listener) { listener->onReceiveReadAckForConversation(from, to); });
  }, "conversation read receipt");
}

void XQChatManagerNotifier::callbackMessageIdChanged(const std::string& conversationId, const std::string& oldId,
                                                     const std::string& newId) {
  postForThisLogin([this, conversationId, oldId, newId] {
    mListeners.runLocked([&] {
      XQLog::debug() << "callbackMessageIdChanged convId: " << conversationId << " oldMsgId: " << oldId
                     << " newMsgId: " << newId;
      forEachListener(
          [&](XQChatManagerListener* listener) { listener->onMessageIdChanged(conversationId, oldId, newId); });
    });
  }, "message id change");
}

void XQChatManagerNotifier::callbackUpdateMessage(std::shared_ptr<XQMessage> message) {
  postForThisLogin([this, message] {
    mListeners.runLocked([&] {
      // A local copy of the list, so |body| stays valid during the walk even if a listener changes
      // the bodies of the message. A null message gives an empty list and ends here.
      const XQMessage::BodyList bodies = message ? message->bodies() : XQMessage::BodyList();
      // An edit is told with its first body's editor and time; a message without one has no edit.
      if (bodies.empty() || !bodies.front()) return;
      const auto& body = bodies.front();
      forEachListener([&](XQChatManagerListener* listener) {
        XQLog::debug() << "callbackUpdateMessage perform: onMessageContentChanged";
        listener->onMessageContentChanged(message, body->operatorId(), body->operationTime());
      });
    });
  }, "message edit");
}

void XQChatManagerNotifier::onUpdateConversationList(const std::vector<std::shared_ptr<XQConversation>>& conversations) {
  postForThisLogin([this, conversations] {
    forEachListener([&](XQChatManagerListener* listener) { listener->onUpdateConversationList(conversations); });
  }, "conversation list update");
}

// Calls the listeners directly on the calling thread, with no post and no login tie; they have all
// been called when it returns.
void XQChatManagerNotifier::callbackUpdateGroupAcks() {
  forEachListener([](XQChatManagerListener* listener) { listener->onUpdateGroupAcks(); });
}

void XQChatManagerNotifier::callbackMessagePinChanged(const std::string& messageId, const std::string& conversationId,
                                                      const std::string& operation, const std::string& operatorId,
                                                      int64_t time) {
  postForThisLogin([this, messageId, conversationId, operation, operatorId, time] {
    // Only the exact text "pin" counts as pinned; any other operation is told as an unpin.
    const bool pinned = operation == "pin";
    forEachListener([&](XQChatManagerListener* listener) {
      listener->onMessagePinChanged(messageId, conversationId, pinned, operatorId, time);
    });
  }, "pin change");
}

}  // namespace tenvik
