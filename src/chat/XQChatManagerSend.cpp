// The messaging manager's outgoing road: checks on the caller's thread, the hand-over to a send
// pool, the wait for a connection and the attachment upload, at most two transmissions each
// followed by a keyed wait for the server's acknowledgement, and the outcome reported to the
// message's callback and the listeners.
#include <chrono>

#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQTimeUtil.h"
#include "protocol/KeyValue.h"
#include "protocol/Message.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQChatManagerTaskQueues.h"
#include "src/chat/XQCombineMessageHelper.h"
#include "src/chat/XQJidUtil.h"
#include "src/chat/XQMessagePool.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQDNSManager.h"
#include "src/message/XQFileMessageBody.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQConversationPrivate.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQMessageCollect.h"
#include "src/store/XQStatisticsManagerInterface.h"

namespace tenvik {

namespace {

XQConversation::XQConversationType conversationTypeOf(const XQMessage& message) {
  return static_cast<XQConversation::XQConversationType>(
      XQChatManagerNotifier::conversationTypeOfChatType(message.chatType()));
}

}  // namespace

void XQChatManager::failSend(const std::shared_ptr<XQMessage>& message, int code) {
  mNotifier->callbackError(message->callback(), message, std::make_shared<XQError>(code), false);
}

void XQChatManager::sendMessage(std::shared_ptr<XQMessage> message) {
  if (!message) {
    XQLog::error() << "msg is null";
    return;
  }
  if (loginState() != 2) return failSend(message, 201);
  if (message->msgId().empty()) {
    XQLog::error() << "msgId is null";
    return failSend(message, 500);
  }
  if (message->bodies().empty()) {
    XQLog::error() << "msg body is empty";
    return failSend(message, 500);
  }
  if (!isLoginUser(message->from())) {
    XQLog::error() << "msg from is not equal current user: " << loginUser();
    return failSend(message, 500);
  }
  if (message->to().empty()) {
    XQLog::error() << "msg to is empty";
    return failSend(message, 500);
  }
  if (XQCombineMessageHelper::isCombineMessage(message)) {
    std::string remotePath;
    for (const auto& body : message->bodies()) {
      if (body && body->type() == XQMessageBody::COMBINE) {
        if (auto file = std::dynamic_pointer_cast<XQFileMessageBody>(body)) remotePath = file->remotePath();
        break;
      }
    }
    if (remotePath.empty()) {
      auto error = std::make_shared<XQError>(0);
      mCombineHelper->checkAndTransformCombineMessage(message, error);
      if (error->mErrorCode != 0) {
        message->setStatus(XQMessage::FAILED);
        mNotifier->callbackError(message->callback(), message, error, false);
        return;
      }
    } else {
      XQLog::error() << "XQChatManager::a received combine msg and is forward again? skip check";
    }
  }
  // The message is in the store and its conversation (one write) before this call returns, so a
  // process that ends while it is on its way keeps it; only the network send is queued.
  std::lock_guard<std::mutex> storing(mSendStoreMutex);
  if (loginState() != 2) return failSend(message, 201);
  if (!isCommandMessage(message)) insertMessageToConversation(message, true);
  mPool->insertMessageToPool(message);
  message->setStatus(XQMessage::DELIVERING);
  if (!mQueues->queueSendMessage(message)) XQLog::error() << "sendMessage: the send could not be queued";
}

void XQChatManager::resendMessage(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  if (message->msgId().empty() || message->bodies().empty()) return failSend(message, 500);
  std::lock_guard<std::mutex> storing(mSendStoreMutex);
  if (loginState() != 2) return failSend(message, 201);
  mPool->insertMessageToPool(message);
  if (!mQueues->queueSendMessage(message)) XQLog::error() << "resendMessage: the send could not be queued";
}

void XQChatManager::insertMessageToConversation(const std::shared_ptr<XQMessage>& message, bool create) {
  auto conversation = mConversationManager->conversationWithType(message->conversationId(), conversationTypeOf(*message),
                                                                 create, loginState() != 0, message->isThread());
  if (conversation) {
    conversation->appendMessage(message);
  } else if (mDatabase) {
    mDatabase->insertMessage(message, true);
  }
}

int XQChatManager::waitConnect() {
  int seconds;
  {
    std::lock_guard<std::mutex> guard(mTimingsMutex);
    seconds = mTimings.connectWaitSeconds;
  }
  return mSessionManager ? mSessionManager->waitConnectToServer(seconds) : XQSessionManager::CONNECT_LOGOUT;
}

void XQChatManager::asyncSendMessage(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  // A logout since it was queued swept it out of the pool, failed it and told its sender: it
  // is not sent after all, not even under a later login.
  if (!mPool->isPooled(message)) return;
  if (message->status() != XQMessage::DELIVERING) {
    message->setStatus(XQMessage::DELIVERING);
    mNotifier->callbackMessageStatusChanged(message, std::make_shared<XQError>(0));
  }
  const std::string msgId = message->msgId();
  const std::string from = message->from();
  // The outcome reaches the host only once the send is done with the message (out of the pool,
  // rewritten in the store): a resend it makes at once then starts afresh.
  mNotifier->holdCompletions(message);
  if (prepareSend(message, from)) transmit(message, msgId, from);
  finishSend(message, from);
  mNotifier->releaseCompletions(message);
}

bool XQChatManager::prepareSend(const std::shared_ptr<XQMessage>& message, const std::string& from) {
  bool waitedInVain = false;
  bool uploaded = false;
  for (int pass = 0; pass < 2; ++pass) {
    XQLog::info() << "asyncSendMessage: " << message->msgId() << " retry = " << (1 - pass) << " from = " << from;
    if (!isLoginUser(from)) {
      XQLog::error() << "asyncSendMessage before upload attachments failed: user not login";
      return false;
    }
    if (connectState() != 2) {
      if (!waitedInVain && connectState() == 0 && mSessionManager) mSessionManager->reconnect(nullptr);
      const int result = waitConnect();
      if (result == XQSessionManager::CONNECT_LOGOUT) return false;
      if (result == XQSessionManager::CONNECT_FAILED || result == XQSessionManager::CONNECT_TIMEOUT) {
        XQLog::error() << "asyncSendMessage before upload attachments wait connect timeout or disconnected, try again";
        waitedInVain = true;
        continue;
      }
    }
    if (!uploaded) {
      const auto configs = mConfigManager->getChatConfigs();
      const bool transfer = (configs && configs->isAutoTransferMessageAttachments) ||
                            XQCombineMessageHelper::isCombineMessage(message);
      if (transfer && isAttachmentMessage(message)) {
        bool stop = false;
        if (!uploadAttachments(message, pass == 0, stop)) {
          if (stop || pass == 1) return false;
          continue;
        }
        uploaded = true;
      }
    }
    return true;
  }
  return false;
}

void XQChatManager::transmit(const std::shared_ptr<XQMessage>& message, const std::string& msgId,
                             const std::string& from) {
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::PLEXO_SENDMESSAGE);
  const auto total = std::chrono::steady_clock::now();
  auto step = total;
  std::string reason;
  std::string domain;
  int port = 0;
  const auto noteServer = [&] {
    if (mChatClient && *mChatClient) {
      domain = (*mChatClient)->getDomain();
      port = (*mChatClient)->getPort();
    }
  };
  Timings timings;
  {
    std::lock_guard<std::mutex> guard(mTimingsMutex);
    timings = mTimings;
  }
  int attempt = 1;
  for (; attempt <= 2; ++attempt) {
    const int left = 2 - attempt;
    XQLog::info() << "asyncSendMessage: " << msgId << " trackerRetry = " << left;
    if (!isLoginUser(from)) {
      reason = "before send message failed, user logout";
      break;
    }
    if (connectState() != 2) {
      if (mSessionManager) mSessionManager->reconnect(report);
      noteServer();
      const int result = waitConnect();
      if (result == XQSessionManager::CONNECT_LOGOUT) {
        reason = "before send message wait connect failed, user logout";
        break;
      }
      if (result == XQSessionManager::CONNECT_FAILED || result == XQSessionManager::CONNECT_TIMEOUT) {
        reason = "before send message wait connect timeout or disconnected";
        continue;
      }
    }
    if (!translateTextMessage(message, report)) XQLog::error() << "asyncSendMessage before send message translate fail";
    XQMessageCollect::get_instance()->insertMessage(msgId, 0);
    const std::string jidDomain = message->chatType() == XQMessage::SINGLE ? std::string() : mGroupDomain;
    const protocol::JID to = XQJidUtil::jidFromFullString(message->to(), mConfigManager->appKey(), jidDomain);
    protocol::Message item(to, nullptr, static_cast<uint64_t>(XQTimeUtil::intTimestamp(msgId)));
    reason.clear();
    if (message->chatType() == XQMessage::CHATROOM && message->priority() != 1) {
      item.addExt(std::make_unique<protocol::KeyValue>("chatroom_msg_tag", message->priority()));
    }
    message->setTo(to.userName());
    mOutgoing->translateMessage(*message, item, std::string(), false);
    if (attempt == 2) {
      report->requestCollectPlexoEvent("Plexo_SendMsg", attempt - 1, XQTimeUtil::millisecondsSince(step), -4, reason, domain, port,
                                       msgId);
      step = std::chrono::steady_clock::now();
    }
    noteServer();
    int code = 0;
    std::string description;
    const int status = mTracker->wait(msgId, code, description, timings.ackWait, [&] {
      if (mChatClient && *mChatClient) (*mChatClient)->send(item, this, -1, true);
    });
    if (status == XQSemaphoreTracker::kCancelled) {
      if (code == -1) {
        reason = "send message failed, user logout";
        break;
      }
      reason = "send message connect or disconnect";
      continue;
    }
    if (status == XQSemaphoreTracker::kNotified) {
      if (code <= 0) {
        XQLog::info() << "msg sent, msgId: " << msgId << " delay: " << (XQTimeUtil::intTimestamp() - message->localTime())
                      << " serverTs : " << (message->timestamp() - message->localTime());
        message->setStatus(XQMessage::SUCCEEDED);
        mNotifier->callbackSuccess(message->callback(), message, false);
        const auto configs = mConfigManager->getChatConfigs();
        if (configs && configs->includeSendMessageInMessageListener) {
          // The receive listeners hear of it after its completion, as they would without a hold.
          const bool command = isCommandMessage(message);
          mNotifier->reportWhenReleased(message, [this, message, command] {
            if (command) {
              mNotifier->callbackReceievedCmdMessages({message});
            } else {
              mNotifier->callbackReceievedMessages({message}, false, true);
            }
          });
        }
      } else {
        XQLog::error() << "asyncSendMessage failed, error: " << code;
        XQLog::error() << "send msg failed, msgId: " << msgId << " error: " << code;
        message->setStatus(XQMessage::FAILED);
        auto error = std::make_shared<XQError>(code, description);
        reason = error->mDescription;
        mNotifier->callbackError(message->callback(), message, error, false);
      }
      if (mStatisticsManager) mStatisticsManager->saveSendMsgStatistics(message);
      break;
    }
    if (status != XQSemaphoreTracker::kTimedOut) break;
    reason = "send message wait server ack timeout";
    XQLog::error() << "asyncSendMessage after send message wait server ack timeout, reconnect and then try again: "
                   << left;
    if (left == 0) break;
    // The next chat host; without one (a private deployment has a single server) the session
    // reconnects to the server it has rather than to an empty address.
    XQDNSManager::Host host;
    std::shared_ptr<XQError> hostError;
    if (auto dns = mConfigManager->getDnsManager()) hostError = dns->getNextAvailableHost(2, host, true);
    const bool haveHost = !hostError || hostError->mErrorCode == 0;
    if (mSessionManager && haveHost && !host.address().empty()) {
      mSessionManager->reconnect(host, report);
    } else if (mSessionManager) {
      mSessionManager->reconnect(report);
    }
    noteServer();
    const int result = waitConnect();
    if (result == XQSessionManager::CONNECT_LOGOUT) {
      reason = "before send message wait connect failed, user logout";
      break;
    }
    if (result == XQSessionManager::CONNECT_FAILED || result == XQSessionManager::CONNECT_TIMEOUT) {
      reason = "wait connect timeout or disconnected, try again";
    } else if (result == XQSessionManager::CONNECT_SUCCESS) {
      reason = "wait reconnect success,  try again";
    } else {
      break;
    }
  }
  const int last = attempt > 2 ? 2 : attempt;
  const int code = reason.empty() ? 0 : -4;
  report->requestCollectPlexoEvent("Plexo_SendMsg", last, XQTimeUtil::millisecondsSince(step), code, reason, domain, port, msgId);
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(total), code, reason);
}

void XQChatManager::finishSend(const std::shared_ptr<XQMessage>& message, const std::string& from) {
  std::lock_guard<std::mutex> storing(mSendStoreMutex);
  if (!isLoginUser(from)) {
    // The login ended while the message was on its way: it fails now (unless the logout's sweep
    // failed it first). It stays pooled: the pool's next sweep (at this logout, a later one or
    // shut-down) writes its stored status.
    if (mPool->failIfInFlight(message)) {
      mNotifier->callbackError(message->callback(), message, std::make_shared<XQError>(XQError::USER_NOT_LOGIN),
                               false);
    }
    return;
  }
  if (message->status() == XQMessage::DELIVERING) {
    message->setStatus(XQMessage::FAILED);
    mNotifier->callbackError(message->callback(), message, std::make_shared<XQError>(300), false);
  }
  mPool->eraseMessageFromPool(message);
  if (mStatisticsManager) mStatisticsManager->removeSendFailedData(message);
  if (isCommandMessage(message)) return;
  // The message's row and its conversation's latest message and unread count are one write.
  auto conversation = mConversationManager->conversationWithType(message->conversationId(), conversationTypeOf(*message),
                                                                 false, loginState() != 0, message->isThread());
  const bool known = conversation != nullptr;
  if (!known) {
    conversation = mConversationManager->conversationWithType(message->conversationId(), conversationTypeOf(*message),
                                                              true, loginState() != 0, message->isThread());
  }
  if (conversation) {
    conversation->conversationPrivate()->storeSentMessage(message, known);
  } else if (mDatabase) {
    mDatabase->updateMessage(message);
  }
}

}  // namespace tenvik
