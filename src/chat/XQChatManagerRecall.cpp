// Taking back a sent message (recall) and replacing the text of a message (modification): each
// transmits one protocol message with the messaging manager as its tracking handler and blocks
// the caller until the server's answer (mapped by handleSync) or the time limit.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQTimeUtil.h"
#include "protocol/KeyValue.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQJidUtil.h"
#include "src/chat/XQOutgoingMessageTranslator.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQTextMessageBody.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

// Guards asyncRecallMessage, which reads the message without a null check. A null message, an
// empty id or a message without bodies ends here with 500, and nothing is sent.
void XQChatManager::recallMessage(std::shared_ptr<XQMessage> message, std::string extension, XQError& error) {
  if (!message || message->msgId().empty() || message->bodies().empty()) {
    error.setErrorCode(500);
    return;
  }
  asyncRecallMessage(std::move(message), std::move(extension), error);
}

// Checks run from the message to the session to the connection, giving 500, 201 or 300. After them
// the caller's thread is held until the wait ends. The error becomes 0 only when the server's
// answer carries no positive code and the store no longer holds the message.
void XQChatManager::asyncRecallMessage(std::shared_ptr<XQMessage> message, std::string extension, XQError& error) {
  XQLog::info() << "asyncRecallMessage: " << message->msgId();
  // Only a message that was not received and whose sending has succeeded can be taken back.
  if (message->msgDirection() == XQMessage::RECEIVE || message->msgId().empty() ||
      message->status() != XQMessage::SUCCEEDED) {
    error.setErrorCode(500);
    return;
  }
  if (loginState() != 2) {
    error.setErrorCode(201);
    return;
  }
  if (connectState() != 2 || !mChatClient || !*mChatClient) {
    error.setErrorCode(300);
    return;
  }
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::PLEXO_RECALLMESSAGE);
  const auto start = std::chrono::steady_clock::now();
  // The body names the message to take back by its id in numeric form. The item around it has an
  // id of its own, and that one is the key of the wait below.
  auto body = std::make_unique<protocol::MessageBody>(
      protocol::MessageBody::RECALL, protocol::JID(message->from()), protocol::JID(message->to()),
      static_cast<uint64_t>(XQTimeUtil::intTimestamp(message->msgId())));
  XQOutgoingMessageTranslator::setMessageMeta(message.get(), body.get(), true);
  protocol::Message item(protocol::JID(message->to()), std::move(body), 0);
  if (!extension.empty()) item.addExt(std::make_unique<protocol::KeyValue>("recallMessageExtensionInfo", extension));
  const std::string key = std::to_string(item.metaId());
  const std::string domain = (*mChatClient)->getDomain();
  const int port = (*mChatClient)->getPort();
  std::chrono::milliseconds wait;
  {
    // The limit is copied out so that the mutex is not held during the blocking wait.
    std::lock_guard<std::mutex> guard(mTimingsMutex);
    wait = mTimings.ackWait;
  }
  {
    // The entry is in place before anything is sent and is erased once the wait returns, whatever
    // the outcome. It has the same key as the tracker's wait.
    std::lock_guard<std::mutex> guard(mPendingRecallsMutex);
    mPendingRecalls[key] = message->chatType();
  }
  int code = 0;
  // Sending is handed to the wait as a callback instead of being done beforehand, so the tracker
  // can start watching the key before an answer comes. If the client is gone by then, nothing is
  // sent.
  const int result = mTracker->wait(key, code, wait, [&] {
    if (mChatClient && *mChatClient) (*mChatClient)->send(item, this, -1, true);
  });
  {
    std::lock_guard<std::mutex> guard(mPendingRecallsMutex);
    mPendingRecalls.erase(key);
  }
  // Without a notification the code is only logged and the caller gets 300. The local message
  // stays untouched, since it is not known whether the server acted. A positive code is passed on
  // as it came, and zero or less leads to the local removal.
  if (result != XQSemaphoreTracker::kNotified) {
    XQLog::error() << "asyncRecallMessage failed, error: " << code << " result:" << result;
    error.setErrorCode(300);
  } else if (code > 0) {
    XQLog::error() << "asyncRecallMessage failed, error: " << code << " result:" << result;
    error.setErrorCode(code);
  } else {
    const auto type = static_cast<XQConversation::XQConversationType>(
        XQChatManagerNotifier::conversationTypeOfChatType(message->chatType()));
    auto conversation =
        mConversationManager->conversationWithType(message->conversationId(), type, true, true, message->isThread());
    // The server took the message back; a row the store refuses to delete would be back at the
    // next start, so the caller hears of it, and the message keeps its pin as its rows do.
    if ((!conversation || !conversation->removeMessage(message)) && mDatabase &&
        mDatabase->isMessageAlreadyExist(message->msgId(), message->isThread())) {
      error = *storeFailure("the recalled message could not be removed");
    } else {
      // This branch is also taken when the removal failed but the store has no such row, or when
      // there is no store. Nothing can come back at the next start, so the recall counts as done.
      if (conversation) conversation->unpinMessage(message);
      error.setErrorCode(0);
    }
  }
  // Successes and failures after the checks at the top are both reported, while the early returns
  // leave no report.
  report->requestCollectPlexoEvent("Plexo_RecallMessage", 1, XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription,
                                   domain, port, std::string());
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
}

// Returns the edited message, or null with the reason in the error. A missing login and a missing
// connection both give 201 here, whereas a recall answers a missing connection with 300.
std::shared_ptr<XQMessage> XQChatManager::modifyMessage(std::string messageId, std::shared_ptr<XQMessageBody> body,
                                                        XQError& error) {
  auto message = findMessage(messageId);
  if (!message || messageId.empty() || message->bodies().empty() || !body) {
    error.setErrorCode(500);
    return nullptr;
  }
  if (loginState() != 2 || connectState() != 2) {
    error.setErrorCode(201);
    return nullptr;
  }
  // In a one-to-one chat only the user's own messages may be changed. For other chat types this
  // check does not apply, and the request goes on to the server.
  if (message->chatType() == XQMessage::SINGLE && message->from() != loginUser()) {
    error.setErrorCode(210);
    return nullptr;
  }
  // One text body is enough to qualify, and null entries are skipped. A message without text gives
  // 111.
  for (const auto& existing : message->bodies()) {
    if (existing && existing->type() == XQMessageBody::TEXT) return asyncModifyMessage(messageId, body, error);
  }
  error.setErrorCode(111);
  return nullptr;
}

// Sends the new body under the old message's id, in at most two attempts, and changes the local
// text only after the server has accepted it.
std::shared_ptr<XQMessage> XQChatManager::asyncModifyMessage(const std::string& messageId,
                                                             std::shared_ptr<XQMessageBody> body, XQError& error) {
  auto edited = findMessage(messageId);
  if (!edited || !body) {
    error.setErrorCode(500);
    return nullptr;
  }
  // Must come before the protocol item is built from this body, so that the operator is known when
  // it is translated.
  body->setOperatorId(loginUser());
  auto temporary = XQMessage::createSendMessage(edited->from(), edited->to(), body, edited->chatType());
  temporary->setIsThread(edited->isThread());
  temporary->setChatType(edited->chatType());
  XQLog::info() << "asyncModifyMessage: " << messageId;
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::PLEXO_MODIFYMESSAGE);
  const auto start = std::chrono::steady_clock::now();

  // A new text with target languages travels with its translations; after a failed translation
  // the new body keeps the translations it came with, and the edited message takes what the
  // translation gave (the old text's translations do not fit the new text).
  auto newText = std::dynamic_pointer_cast<XQTextMessageBody>(body);
  std::map<std::string, std::string> translations;
  if (newText && !newText->targetLanguages().empty()) {
    auto translated = translateText(newText->text(), newText->targetLanguages(), translations, report);
    // No error object at all counts as success, just like one with code 0.
    if (translated && translated->mErrorCode != 0) {
      XQLog::error() << "asyncModifyMessage translate error: errorCode:" << translated->mErrorCode
                     << " errorDescription:" << translated->mDescription;
    } else {
      newText->setTranslations(translations);
    }
  }

  const protocol::JID to = XQJidUtil::jidFromFullString(temporary->to(), mConfigManager->appKey(), "");
  // The item takes the edited message's own id, which is also the key of the wait below. It is
  // built once, so a second attempt sends the same item again.
  protocol::Message item(to, nullptr, static_cast<uint64_t>(XQTimeUtil::intTimestamp(messageId)));
  mOutgoing->translateMessage(*temporary, item, std::string(), true);

  Timings timings;
  {
    std::lock_guard<std::mutex> guard(mTimingsMutex);
    timings = mTimings;
  }
  // What the first text body held before the modification (the server's answer sets its edit
  // record before this thread wakes).
  struct TextBefore {
    std::string text;
    std::vector<std::string> languages;
    std::map<std::string, std::string> translations;
    std::string operatorId;
    unsigned long long count = 0;
    unsigned long long time = 0;
    void restore(XQTextMessageBody& body) const {
      body.setText(text);
      body.setTargetLanguages(languages);
      body.setTranslations(translations);
      body.setOperatorId(operatorId);
      body.setOperationCount(count);
      body.setOperationTime(time);
    }
  } before;
  // The values are copied, not the body pointer, because the setters used after the answer change
  // that body in place.
  if (const auto bodies = edited->bodies(); !bodies.empty()) {
    if (auto text = std::dynamic_pointer_cast<XQTextMessageBody>(bodies.front())) {
      // The values are matched to the fields by position. Count and time have the same type, so
      // swapping them would compile and restore a wrong edit record.
      before = {text->text(),       text->targetLanguages(), text->getTranslations(),
                text->operatorId(), text->operationCount(),  text->operationTime()};
    }
  }
  std::shared_ptr<XQError> refused;
  std::shared_ptr<XQMessage> result;
  // This stands when both attempts end in a continue, that is, without a connection or an answer
  // that settles the matter.
  int finalCode = 300;
  std::string finalDescription;
  std::string domain;
  int port = 0;
  // A continue uses up an attempt and a break settles the outcome. The logged count runs down:
  // attempt 1 logs 2, attempt 2 logs 1.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    XQLog::info() << "asyncModifyMessage: " << messageId << " retryCount = " << (3 - attempt)
                  << " from = " << edited->from();
    if (mChatClient && *mChatClient) {
      domain = (*mChatClient)->getDomain();
      port = (*mChatClient)->getPort();
    }
    // Checked on each attempt, because the user may log out while an earlier one is waiting.
    if (loginState() != 2) {
      XQLog::error() << "asyncModifyMessage before send message failed: user logout";
      finalCode = 201;
      break;
    }
    if (connectState() != 2) {
      XQLog::error() << "modify message connect failed!";
      // Asks for a new connection and then blocks until its outcome is known. Logout ends the
      // modification with 201, failure or timeout costs this attempt, and any other result goes on
      // to the send.
      if (mSessionManager) mSessionManager->reconnect(report);
      const int connected = waitConnect();
      if (connected == XQSessionManager::CONNECT_LOGOUT) {
        XQLog::error() << "asyncModifyMessage before send message wait connect failed, user logout";
        finalCode = 201;
        break;
      }
      if (connected == XQSessionManager::CONNECT_FAILED || connected == XQSessionManager::CONNECT_TIMEOUT) continue;
    }
    int code = 0;
    std::string description;
    const int status = mTracker->wait(messageId, code, description, timings.ackWait, [&] {
      if (mChatClient && *mChatClient) (*mChatClient)->send(item, this, -1, true);
    });
    // A cancelled wait with code -1 is final and gives 301. With any other code the next attempt
    // follows, if one is left.
    if (status == XQSemaphoreTracker::kCancelled) {
      if (code == -1) {
        finalCode = 301;
        break;
      }
      continue;
    }
    // After a timeout the connection is awaited before trying again. Only a logout ends the loop
    // here, as the next attempt checks the connection itself.
    if (status == XQSemaphoreTracker::kTimedOut) {
      if (waitConnect() == XQSessionManager::CONNECT_LOGOUT) {
        finalCode = 201;
        break;
      }
      continue;
    }
    // An error code in the server's answer is final and is not retried. This is the one path that
    // also hands the server's description to the caller.
    if (code > 0) {
      XQLog::error() << "asyncModifyMessage failed, error: " << code << " modify msg failed, msgId: " << messageId
                     << " error: " << code;
      finalCode = code;
      finalDescription = description;
      break;
    }
    const auto bodies = edited->bodies();
    auto oldText = bodies.empty() ? nullptr : std::dynamic_pointer_cast<XQTextMessageBody>(bodies.front());
    if (newText && oldText) {
      // Only text, languages and translations are set here. The operator, count and time came with
      // the server's answer, which is why restore puts those back too.
      oldText->setText(newText->text());
      oldText->setTargetLanguages(newText->targetLanguages());
      oldText->setTranslations(translations);
      const bool stored = mDatabase && mDatabase->updateMessage(edited);
      XQLog::info() << "asyncModifyMessage success, result: " << stored;
      if (!stored && mDatabase && mDatabase->isMessageAlreadyExist(messageId, edited->isThread())) {
        // The server holds the new text, the row the old one: the message goes back to what its
        // row holds and the caller hears of it, so the modification can be made again.
        before.restore(*oldText);
        XQLog::error() << "asyncModifyMessage: " << messageId << " modified on the server but not stored";
        refused = storeFailure("the modified message could not be stored");
        break;
      }
      // Also reached when there is no database or it holds no row for this id, since no stored
      // text then contradicts the new one.
      result = edited;
    }
    // Both figures count from the message's local time, not from the start of this call. With a
    // local time of 1000, a timestamp of 1040 and the clock at 61000, the log shows a delay of
    // 60000 and a serverTs of 40.
    XQLog::info() << "msg modified, msgId: " << messageId << " delay: " << (XQTimeUtil::intTimestamp() - edited->localTime())
                  << " serverTs : " << (edited->timestamp() - edited->localTime());
    finalCode = 0;
    break;
  }
  // The store's failure takes precedence. Its break leaves the loop before finalCode is set to 0,
  // so that variable still holds 300 and must not be used.
  if (refused) {
    error = *refused;
  } else {
    error.setErrorCode(finalCode, finalDescription);
  }
  if (error.mErrorCode != 0) {
    XQLog::debug() << "asyncModifyMessage: failed: " << messageId << "error_desc:" << error.mDescription;
  }
  report->requestCollectPlexoEvent("Plexo_ModifyMessage", 1, XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription,
                                   domain, port, messageId);
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  return result;
}

}  // namespace tenvik
