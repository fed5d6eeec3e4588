// The messaging manager's outgoing road: checks on the caller's thread, the hand-over to a send
// pool, the wait for a connection and the attachment upload, at most two transmissions each
// followed by a keyed wait for the server's acknowledgement, and the outcome reported to the
// message's callback and the listeners.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "foundation/XQTimer.h"
#include "protocol/ConnectionTCPBase.h"
#include "protocol/KeyValue.h"
#include "protocol/Message.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQChatManagerTaskQueues.h"
#include "src/chat/XQCombineMessageHelper.h"
#include "src/chat/XQJidUtil.h"
#include "src/chat/XQMessageRoute.h"
#include "src/chat/XQMessagePool.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQDNSManager.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQTextMessageBody.h"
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

// What a frame holds beside its message: the upload's and the envelope's own fields (ids, the
// sender's JID, the cipher's tag and nonce) and the length prefixes of the nesting.
constexpr size_t kFrameEnvelopeBytes = 4096;

// The longest message (its serialised meta) one frame carries. A payload under encryption
// travels as the Base64 text of its cipher, four bytes for every three; the limit assumes it, so
// a message that fits does so on every connection, and the receiver's inflated payload stays
// under the cap too.
constexpr size_t kLongestMessageBytes =
    (protocol::ConnectionTCPBase::kMaxFrameLength - kFrameEnvelopeBytes) / 4 * 3;

// Ends a send with |status| and gives the completion to call. The completion is read first: a
// conversation emptied meanwhile keeps the completion of a message it still sees sending, and
// must not take it between the status change and the read.
std::shared_ptr<XQCallback> endSend(const std::shared_ptr<XQMessage>& message, XQMessage::XQMessageStatus status) {
  auto callback = message->callback();
  message->setStatus(status);
  return callback;
}

}  // namespace

void XQChatManager::failSend(const std::shared_ptr<XQMessage>& message, int code) {
  mNotifier->callbackError(message->callback(), message, std::make_shared<XQError>(code), false);
}

void XQChatManager::buildOutgoingItem(XQMessage& message, protocol::Message& item) const {
  // The message's receiver becomes the JID's user name before the bodies are translated.
  const std::string jidDomain = message.chatType() == XQMessage::SINGLE ? std::string() : mGroupDomain;
  const protocol::JID to = XQJidUtil::jidFromFullString(message.to(), mConfigManager->appKey(), jidDomain);
  item.setTo(to);
  message.setTo(to.userName());
  if (message.chatType() == XQMessage::CHATROOM && message.priority() != 1) {
    item.addExt(std::make_unique<protocol::KeyValue>("chatroom_msg_tag", message.priority()));
  }
  mOutgoing->translateMessage(message, item, std::string(), false);
}

std::shared_ptr<XQError> XQChatManager::frameSizeError(const XQMessage& message, const protocol::Message& item) {
  const size_t bytes = item.wireSize();
  if (bytes <= kLongestMessageBytes) return nullptr;
  size_t textBytes = 0;
  for (const auto& body : message.bodies()) {
    if (body && body->type() == XQMessageBody::TEXT) {
      textBytes += static_cast<const XQTextMessageBody&>(*body).text().size();
    }
  }
  std::string description = "Message body exceeds limit: the message takes " + std::to_string(bytes) +
                            " bytes encoded, one frame carries at most " + std::to_string(kLongestMessageBytes);
  if (textBytes > 0 && bytes - textBytes < kLongestMessageBytes) {
    description += " (a text of at most " + std::to_string(kLongestMessageBytes - (bytes - textBytes)) +
                   " bytes with this message's other content)";
  }
  XQLog::error() << "send refused, msgId: " << message.msgId() << ": " << description;
  return std::make_shared<XQError>(XQError::MESSAGE_SIZE_LIMIT, description);
}

namespace {

// A message id doubles as the numeric id of its transmission, which the server's answer names:
// only a decimal integer in its one written form (no sign, no leading zero, not zero, in range)
// comes back as the same text.
bool isTransmittableId(const std::string& id) {
  if (id.empty() || id.front() < '1' || id.front() > '9') return false;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::to_string(XQTimeUtil::intTimestamp(id)) == id;
}

}  // namespace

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
  if (!isTransmittableId(message->msgId())) {
    XQLog::error() << "msgId is not a decimal integer: " << message->msgId();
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
        const auto callback = endSend(message, XQMessage::FAILED);
        mNotifier->callbackError(callback, message, error, false);
        return;
      }
    } else {
      XQLog::error() << "XQChatManager::a received combine msg and is forward again? skip check";
    }
  }
  {
    // A message no frame can carry is refused here: sent, it would end the connection and every
    // send under way on it.
    protocol::Message item(protocol::JID(), nullptr, static_cast<uint64_t>(XQTimeUtil::intTimestamp(message->msgId())));
    const std::string to = message->to();
    buildOutgoingItem(*message, item);
    message->setTo(to);
    if (auto error = frameSizeError(*message, item)) {
      const auto callback = endSend(message, XQMessage::FAILED);
      mNotifier->callbackError(callback, message, error, false);
      return;
    }
  }
  // The message is in the store and its conversation (one write) before this call returns, so a
  // process that ends while it is on its way keeps it; only the network send is queued. A message
  // the store cannot take does not go out: the host would have no record of what it sent.
  std::lock_guard<std::mutex> storing(mSendStoreMutex);
  if (loginState() != 2) return failSend(message, 201);
  if (!isCommandMessage(message) && !insertMessageToConversation(message, true)) {
    const auto callback = endSend(message, XQMessage::FAILED);
    mNotifier->callbackError(callback, message, storeFailure("the message could not be stored"), false);
    return;
  }
  mPool->insertMessageToPool(message);
  message->setStatus(XQMessage::DELIVERING);
  if (!mQueues->queueSendMessage(message)) failUnqueuedSendLocked(message);
}

void XQChatManager::resendMessage(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  if (!isTransmittableId(message->msgId()) || message->bodies().empty()) return failSend(message, 500);
  std::lock_guard<std::mutex> storing(mSendStoreMutex);
  if (loginState() != 2) return failSend(message, 201);
  mPool->insertMessageToPool(message);
  if (!mQueues->queueSendMessage(message)) failUnqueuedSendLocked(message);
}

void XQChatManager::failUnqueuedSend(std::shared_ptr<XQMessage> message) {
  if (!message) return;
  // Under the lock a logout's sweep takes: a sweep that failed it and told its sender already
  // leaves its mark here, and none can come between the check and the failure.
  std::lock_guard<std::mutex> storing(mSendStoreMutex);
  if (mPool->takeEndedBySweep(message)) return;
  failUnqueuedSendLocked(message);
}

void XQChatManager::failUnqueuedSendLocked(const std::shared_ptr<XQMessage>& message) {
  // No worker took the send (none could be started, or the queues are stopping): it fails now
  // rather than staying pooled and delivering with no send to end it.
  XQLog::error() << "sendMessage: the send of " << message->msgId() << " could not be queued";
  const auto callback = endSend(message, XQMessage::FAILED);
  mNotifier->callbackError(callback, message,
                           std::make_shared<XQError>(XQError::GENERAL_ERROR, "the send could not be queued"), false);
  mPool->eraseMessageFromPool(message);
  if (isCommandMessage(message)) return;
  if (!writeSentMessage(message)) keepUnstored({message}, true, storeFailure("the failed message could not be stored"));
}

bool XQChatManager::insertMessageToConversation(const std::shared_ptr<XQMessage>& message, bool create) {
  auto conversation = mConversationManager->conversationWithType(message->conversationId(), conversationTypeOf(*message),
                                                                 create, loginState() != 0, message->isThread());
  if (conversation) return conversation->appendMessage(message);
  return !mDatabase || mDatabase->insertMessage(message, true);
}

std::shared_ptr<XQError> XQChatManager::storeFailure(const std::string& what) {
  return std::make_shared<XQError>(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText(what));
}

void XQChatManager::keepUnstored(const MessageList& messages, bool sent, std::shared_ptr<XQError> error) {
  if (messages.empty()) return;
  XQLog::error() << "store failed, " << messages.size() << (sent ? " sent" : " received")
                 << " messages kept to be written later: " << error->mDescription;
  // Read before the lock: the store's lock is never taken under it.
  const std::optional<uintmax_t> available = availableAtRefusal();
  {
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    MessageList& kept = sent ? mUnstoredSent : mUnstoredReceived;
    const size_t held = mUnstoredReceived.size() + mUnstoredSent.size();
    const size_t room = held < kMaxKeptMessages ? kMaxKeptMessages - held : 0;
    const size_t taken = std::min(room, messages.size());
    kept.insert(kept.end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(taken));
    if (taken < messages.size()) {
      // Received ones come back from the server, which was not told they arrived; a sent one's
      // row keeps the state it had.
      XQLog::error() << "store failed, " << (messages.size() - taken) << " messages beyond the " << kMaxKeptMessages
                     << " kept are not kept";
    }
    mAvailableAtRefusal = available;
  }
  armStoreRetry();
  mNotifier->callbackMessagesStoreFailed(messages, std::move(error));
}

void XQChatManager::withholdRefusedUpdate(const std::string& what) {
  if (!XQDatabase::lastRefusalLackedSpace()) {
    // A damaged or read-only store refuses it again however often it comes: withholding the
    // download would bring it back for ever.
    XQLog::error() << "store failed, " << what << " not written (not for want of space): the download is confirmed";
    return;
  }
  XQLog::error() << "store failed, " << what << " not written: the download is not confirmed";
  if (mChatClient && *mChatClient) (*mChatClient)->withholdDownload();
  const std::optional<uintmax_t> available = availableAtRefusal();
  {
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    mUpdateRefused = true;
    mAvailableAtRefusal = available;
  }
  armStoreRetry();
}

std::optional<uintmax_t> XQChatManager::availableAtRefusal() {
  const std::optional<uintmax_t> now = mDatabase ? mDatabase->availableBytes() : std::nullopt;
  const std::optional<uintmax_t> then = XQDatabase::availableAtLastRefusal();
  return now && then && *then < *now ? then : now;
}

void XQChatManager::armStoreRetry() {
  bool arm = false;
  {
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    if (!mStoreRetryArmed && !mStoreRetryClosed) {
      mStoreRetryArmed = true;
      arm = true;
      if (!mStoreRetryTimer) mStoreRetryTimer = std::make_unique<XQTimer>(0, nullptr, false);
    }
  }
  if (arm) {
    std::chrono::milliseconds interval;
    {
      std::lock_guard<std::mutex> guard(mTimingsMutex);
      interval = mTimings.storeRetryInterval;
    }
    mStoreRetryTimer->start(
        static_cast<int>(interval.count()),
        [this](XQTimer::Result result) {
          if (result == XQTimer::Elapsed) retryKeptMessages();
        },
        true);
  }
}

void XQChatManager::retryKeptMessages() {
  // Once per new space: while the disk has no more room than at the last refusal, nothing is
  // tried again.
  const std::optional<uintmax_t> available = mDatabase ? mDatabase->availableBytes() : std::nullopt;
  bool nothingKept = false;
  {
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    nothingKept = mUnstoredReceived.empty() && mUnstoredSent.empty();
    const bool waiting = !nothingKept || mUpdateRefused;
    if (waiting && available && mAvailableAtRefusal && *available <= *mAvailableAtRefusal) return;
    // The items whose changes were refused come again once the pulls resume.
    mUpdateRefused = false;
  }
  if (!nothingKept) storeKeptMessages();
  // Room freed while the writes ran, after one was refused, is new room: the lower of the two
  // readings counts.
  std::optional<uintmax_t> availableAfter = mDatabase ? mDatabase->availableBytes() : std::nullopt;
  if (available && availableAfter && *available < *availableAfter) availableAfter = available;
  bool receivedLeft = false;
  {
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    receivedLeft = !mUnstoredReceived.empty();
    if (receivedLeft || !mUnstoredSent.empty()) {
      mAvailableAtRefusal = availableAfter;
    } else {
      mStoreRetryArmed = false;
      mStoreRetryTimer->cancel();
    }
  }
  // What waits at the server comes once the refused messages are stored.
  if (!receivedLeft && mChatClient && *mChatClient) (*mChatClient)->resumePulls();
}

void XQChatManager::storeKeptMessages() {
  MessageList received;
  MessageList sent;
  {
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    if (mUnstoredReceived.empty() && mUnstoredSent.empty()) return;
    received.swap(mUnstoredReceived);
    sent.swap(mUnstoredSent);
  }
  MessageList stillReceived;
  std::map<std::string, MessageList> byConversation;
  for (const auto& message : received) byConversation[message->conversationId()].push_back(message);
  for (const auto& [conversationId, messages] : byConversation) {
    const auto& first = messages.front();
    auto conversation = conversationId.empty() ? nullptr
                                               : mConversationManager->conversationWithType(
                                                     conversationId, conversationTypeOf(*first), true,
                                                     loginState() != 0, first->isThread());
    const bool stored = conversation ? conversation->conversationPrivate()->storeReceivedMessages(messages)
                                     : (!mDatabase || mDatabase->insertMessages(messages, true));
    if (!stored) stillReceived.insert(stillReceived.end(), messages.begin(), messages.end());
  }
  MessageList stillSent;
  for (const auto& message : sent) {
    if (!writeSentMessage(message)) stillSent.push_back(message);
  }
  if (received.size() + sent.size() > stillReceived.size() + stillSent.size()) {
    XQLog::info() << "kept messages written: " << (received.size() - stillReceived.size()) << " received, "
                  << (sent.size() - stillSent.size()) << " sent";
  }
  std::lock_guard<std::mutex> guard(mUnstoredMutex);
  mUnstoredReceived.insert(mUnstoredReceived.begin(), stillReceived.begin(), stillReceived.end());
  mUnstoredSent.insert(mUnstoredSent.begin(), stillSent.begin(), stillSent.end());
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
  // A logout since it was queued failed it and told its sender: it is not sent after all, not
  // even under a later login. Any other send goes out, whatever the pool holds under its id.
  if (mPool->takeEndedBySweep(message)) return;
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
    if (!isLoginUser(from) || mPool->endedBySweep(message)) {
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
    // A logout's sweep since the last step failed the message and told its sender, even when the
    // same user has logged in again meanwhile: it does not go out.
    if (!isLoginUser(from) || mPool->endedBySweep(message)) {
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
    if (mPool->endedBySweep(message)) {
      reason = "before send message failed, user logout";
      break;
    }
    XQMessageCollect::get_instance()->insertMessage(msgId, 0);
    protocol::Message item(protocol::JID(), nullptr, static_cast<uint64_t>(XQTimeUtil::intTimestamp(msgId)));
    reason.clear();
    buildOutgoingItem(*message, item);
    // Translations added on the way may have made it too long for a frame.
    if (auto error = frameSizeError(*message, item)) {
      const auto callback = endSend(message, XQMessage::FAILED);
      reason = error->mDescription;
      mNotifier->callbackError(callback, message, error, false);
      break;
    }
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
      if (mPool->endedBySweep(message)) {
        // Its sender already heard the sweep's failure; one outcome per send.
        XQLog::error() << "asyncSendMessage: " << msgId << " answered after a logout ended it, code " << code;
        break;
      }
      if (code <= 0) {
        XQLog::info() << "msg sent, msgId: " << msgId << " delay: " << (XQTimeUtil::intTimestamp() - message->localTime())
                      << " serverTs : " << (message->timestamp() - message->localTime());
        const auto callback = endSend(message, XQMessage::SUCCEEDED);
        mNotifier->callbackSuccess(callback, message, false);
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
        const auto callback = endSend(message, XQMessage::FAILED);
        auto error = std::make_shared<XQError>(code, description);
        reason = error->mDescription;
        mNotifier->callbackError(callback, message, error, false);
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
  // A sweep during this send failed it while it ran, not a send still queued: a later resend of
  // it goes out.
  mPool->takeEndedBySweep(message);
  if (!isLoginUser(from)) {
    // The login ended while the message was on its way: it fails now (unless the logout's sweep
    // failed it first). It stays pooled: the pool's next sweep (at this logout, a later one or
    // shut-down) writes its stored status.
    if (mPool->failIfInFlight(message)) {
      mNotifier->callbackError(message->callback(), message, std::make_shared<XQError>(mLogoutSendError.load()),
                               false);
    }
    return;
  }
  if (message->status() == XQMessage::DELIVERING) {
    const auto callback = endSend(message, XQMessage::FAILED);
    mNotifier->callbackError(callback, message, std::make_shared<XQError>(300), false);
  }
  mPool->eraseMessageFromPool(message);
  if (mStatisticsManager) mStatisticsManager->removeSendFailedData(message);
  if (isCommandMessage(message)) return;
  // A message that went out but whose final state the store refused is kept and written later;
  // the host hears of the failure besides the send's outcome.
  if (!writeSentMessage(message)) keepUnstored({message}, true, storeFailure("the sent message could not be stored"));
}

bool XQChatManager::writeSentMessage(const std::shared_ptr<XQMessage>& message) {
  const std::string serverId = message->msgId();
  std::optional<std::string> localId;
  {
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    if (auto found = mUnrenamed.find(serverId); found != mUnrenamed.end()) localId = found->second;
  }
  if (localId && mDatabase) {
    // The server's id the store refused to give the row: the row takes it before it is written,
    // and a sent message's row takes the sent state with it, so a crash before the row's write
    // below does not leave an accepted send delivering. The message's own row under the server's
    // id already is written as it is; another message that took the id meanwhile keeps its row,
    // and the message goes back to its local id.
    if (!mDatabase->updateMessageId(*localId, serverId, message->isThread(),
                                    message->status() == XQMessage::SUCCEEDED)) {
      if (idHeldByAnother(*message, serverId)) {
        XQLog::error() << "server id " << serverId << " is another stored message's; message " << *localId
                       << " keeps its id";
        message->setMsgId(*localId);
        mNotifier->callbackMessageIdChanged(message->conversationId(), serverId, *localId);
      } else if (!mDatabase->isMessageAlreadyExist(serverId, message->isThread())) {
        return false;
      }
    }
  }
  if (localId) {
    std::lock_guard<std::mutex> guard(mUnstoredMutex);
    mUnrenamed.erase(serverId);
  }
  // The message's row and its conversation's latest message and unread count are one write.
  auto conversation = mConversationManager->conversationWithType(message->conversationId(), conversationTypeOf(*message),
                                                                 false, loginState() != 0, message->isThread());
  const bool known = conversation != nullptr;
  if (!known) {
    conversation = mConversationManager->conversationWithType(message->conversationId(), conversationTypeOf(*message),
                                                              true, loginState() != 0, message->isThread());
  }
  if (conversation) return conversation->conversationPrivate()->storeSentMessage(message, known);
  return !mDatabase || mDatabase->updateMessage(message);
}

bool XQChatManager::idHeldByAnother(const XQMessage& message, const std::string& id) {
  if (!mDatabase || !mDatabase->isMessageAlreadyExist(id, message.isThread())) return false;
  const auto row = mDatabase->loadMessage(id, message.isThread());
  // A row that cannot be read is no row of this message.
  if (!row) return true;
  if (row.get() == &message) return false;
  // The message's own row is a copy of it the server stored: of its conversation and sender, at
  // the server's time the answer gave it. Another message of the same conversation and sender
  // (an earlier one of the user's) has a time of its own.
  return !XQMessageRoute::liesIn(*row, message.conversationId()) ||
         XQStringUtil::lowercaseString(row->from()) != XQStringUtil::lowercaseString(message.from()) ||
         row->timestamp() != message.timestamp();
}

}  // namespace tenvik
