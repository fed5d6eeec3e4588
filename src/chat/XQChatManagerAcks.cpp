// The messaging manager's receipts: read, delivery and conversation acknowledgements sent to
// the server (never awaited), the group read counts that arrive as a notice text, the readers of
// a group message paged from the REST server, and the local effect of a conversation
// acknowledgement.
#include <chrono>
#include <cstdlib>

#include "foundation/XQAttributeValue.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "protocol/JID.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQChatManagerTaskQueues.h"
#include "src/chat/XQJidUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQConversationPrivate.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

// Sends one read or delivery receipt for a received message. False means a guard refused it and
// nothing went out; true means only that the receipt was handed to the chat client, not that the
// server took it.
bool XQChatManager::sendMessageAck(std::shared_ptr<XQMessage> message, int ackType, bool group,
                                   const std::string& content) {
  if (!message) return false;
  if (message->msgDirection() == XQMessage::SEND) {
    XQLog::error() << "not received message";
    return false;
  }
  // Each kind of receipt is checked against its own flag, so a delivery receipt already sent does
  // not block the read receipt that follows it.
  if ((ackType == DELIVERED && message->isDeliverAcked()) || (ackType == READ && message->isReadAcked())) {
    XQLog::error() << "already acked message";
    return false;
  }
  // The id must be present because the receipt names its message by that id turned into an
  // integer. Outside single chats the message itself must ask for acknowledgements, whichever kind
  // of receipt this is.
  if (message->msgId().empty() || (message->chatType() != XQMessage::SINGLE && !message->isNeedGroupAck())) {
    XQLog::error() << "not single chat or group ack not enabled";
    return false;
  }
  if (loginState() != 2 || connectState() != 2 || !mChatClient || !*mChatClient) {
    XQLog::error() << "not connected";
    return false;
  }
  // Set only after every guard has passed, so a refused call leaves the message free to be
  // acknowledged later. The read flag is not changed here.
  if (ackType == DELIVERED) message->setIsDeliverAcked(true);

  const std::string conversationId = message->conversationId();
  const std::string appKey = mConfigManager->appKey();
  auto body = std::make_unique<protocol::MessageBody>(
      ackType == READ ? protocol::MessageBody::READ_ACK : protocol::MessageBody::DELIVER_ACK,
      protocol::JID(loginUser()), protocol::JID(conversationId),
      static_cast<uint64_t>(XQTimeUtil::intTimestamp(message->msgId())));
  if (group) body->setIsNeedGroupAck(true);
  if (!content.empty()) body->setAckContent(content);
  std::string resource;
  // When both ends of the message are the same account, the account name alone does not tell its
  // devices apart, so the client resource is taken from the conversation id. In other cases it
  // stays empty.
  if (message->to() == message->from()) {
    resource = XQJidUtil::jidFromFullString(conversationId, appKey, "").clientResource();
  }
  // The domain follows the caller's flag and not the message's chat type, so the flag has to agree
  // with the kind of conversation.
  const std::string domain = group ? mGroupDomain : mConfigManager->chatDomain();
  protocol::Message item(protocol::JID(conversationId, appKey, domain, resource), std::move(body), 0);
  (*mChatClient)->send(item, nullptr, -1, true);
  return true;
}

// Acknowledges a whole conversation, with the id of the given message as the marker. Login and
// connection states are not checked here; without a message or a client it returns silently.
void XQChatManager::sendMessageAckForConversation(std::shared_ptr<XQMessage> message) {
  if (!message || !mChatClient || !*mChatClient) return;
  const std::string conversationId = message->conversationId();
  const std::string appKey = mConfigManager->appKey();
  auto body = std::make_unique<protocol::MessageBody>(
      protocol::MessageBody::CHANNEL_ACK, protocol::JID(loginUser()), protocol::JID(conversationId),
      static_cast<uint64_t>(XQTimeUtil::intTimestamp(message->msgId())));
  std::string resource;
  if (message->to() == message->from()) {
    resource = XQJidUtil::jidFromFullString(conversationId, appKey, "").clientResource();
  }
  const std::string domain = message->chatType() == XQMessage::SINGLE ? mConfigManager->chatDomain() : mGroupDomain;
  protocol::Message item(protocol::JID(conversationId, appKey, domain, resource), std::move(body), 0);
  (*mChatClient)->send(item, nullptr, -1, true);
}

// A null message is dropped without telling the caller; any other is handed to the task queues, so
// returning says nothing about the receipt being sent.
void XQChatManager::sendReadAckForMessage(std::shared_ptr<XQMessage> message) {
  XQLog::debug() << "sendReadAckForMessage";
  if (message) mQueues->queueReadAckForMessage(std::move(message));
}

void XQChatManager::sendReadAckForGroupMessage(std::shared_ptr<XQMessage> message, std::string content) {
  XQLog::debug() << "sendReadAckForGroupMessage";
  if (message) mQueues->queueReadAckForGroupMessage(std::move(message), content);
}

// Queues a conversation receipt, or sets the error saying why it cannot. On success the error is
// left untouched, so the caller must pass in a clear one. Login is tested before connection: a
// user who is both logged out and disconnected gets 201, not 300.
void XQChatManager::sendReadAckForConversation(const std::string& conversationId, XQError& error) {
  XQLog::debug() << "sendReadAckForConversation";
  if (loginState() != 2) {
    error.setErrorCode(201);
    return;
  }
  if (connectState() != 2) {
    error.setErrorCode(300);
    return;
  }
  std::shared_ptr<XQMessage> message;
  if (mDatabase) {
    // The newest message from the others is preferred as the marker of what was read. A
    // conversation holding only the user's own messages falls back to its newest message of any
    // sender.
    message = mDatabase->conversationLatestMessageFromOthers(conversationId, false);
    if (!message) message = mDatabase->conversationLatestMessage(conversationId, false);
  }
  if (!message) {
    // An absent database and a conversation without messages end here alike.
    error.setErrorCode(500);
    return;
  }
  mQueues->queueReadAckForConversation(message);
}

// Cuts the JSON object out of the notice and returns its message ids with their read counts, in
// the order they stand. A notice that cannot be cut or parsed gives an empty list, not an error.
std::vector<std::pair<std::string, int>> XQChatManager::parseGroupReadAckNotice(const std::string& text) {
  std::vector<std::pair<std::string, int>> counts;
  // The notice carries the JSON object {"group_ack":[...]} somewhere inside its text.
  const size_t key = text.find("group_ack");
  const size_t end = text.find("]}");
  // The offsets are unsigned: a key found at index 0 or 1 would make key - 2 wrap round, and an
  // end before the key could do the same to the length.
  if (key == std::string::npos || end == std::string::npos || key < 2 || end < key) return counts;
  // Stepping back two characters takes in the opening brace and quote. In
  // x{"group_ack":[{"12":"3"}]}y the key is at 3 and the end at 25, so 26 characters are taken
  // from index 1, which leaves out the x and the y and yields the pair 12 and 3.
  const std::string part = text.substr(key - 2, end + 2 - (key - 2));
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(part, document)) return counts;
  const rapidjson::Value* list = XQJsonReader::member(document.root(), "group_ack");
  if (!list || !list->IsArray()) return counts;
  for (const auto& entry : list->GetArray()) {
    if (!entry.IsObject()) continue;
    for (const auto& member : entry.GetObject()) {
      // Counts are expected as strings. A member with a bare number is skipped, while a string
      // that does not start with a number counts as 0.
      if (!member.value.IsString()) continue;
      counts.emplace_back(XQJsonReader::text(member.name), std::atoi(XQJsonReader::text(member.value).c_str()));
    }
  }
  return counts;
}

// Applies a notice message by message, so one that is unknown or refused does not hold up the
// others. The database row is written before the message in memory, which keeps the two in step
// when the write is refused.
void XQChatManager::handleGroupReadAckStr(std::string ack) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  XQLog::debug() << "this is group message read ack " << ack;
  bool stored = false;
  for (const auto& [messageId, count] : parseGroupReadAckNotice(ack)) {
    auto message = findMessage(messageId);
    if (!message || !mDatabase) continue;
    // A failed update is a refusal only if the message has a row. Without one there was nothing to
    // update, and the count is still set on the message in memory.
    if (!mDatabase->updateGroupReadAckCount(message, count, true) &&
        mDatabase->isMessageAlreadyExist(message->msgId(), message->isThread())) {
      // The count the row holds stays; the notice comes again once the disk has room.
      withholdRefusedUpdate("group read count of " + messageId);
      continue;
    }
    message->setGroupAckCount(static_cast<int16_t>(count));
    stored = true;
  }
  // Listeners are called once for the whole notice, however many counts changed, and not at all
  // when none did.
  if (stored) mNotifier->callbackUpdateGroupAcks();
}

// Fetches one page of a group message's readers, with at most two requests: the second goes to the
// backup address, and only after a failure that is not a definite answer. The page's cursor is the
// start key for the next call. The error is set in every case, to 0 on success.
XQChatManager::GroupReadAckPage XQChatManager::fetchGroupReadAcks(const std::string& messageId,
                                                                  const std::string& groupId, XQError& error,
                                                                  int pageSize, int* total,
                                                                  const std::string& startKey) {
  GroupReadAckPage page;
  if (pageSize < 1) pageSize = 10;
  const std::string path = "/chatgroups/" + XQStringUtil::urlPathSegment(groupId) + "/acks/" +
                           XQStringUtil::urlPathSegment(messageId) + "?limit=" + std::to_string(pageSize) +
                           "&key=" + XQStringUtil::urlEncode(startKey);
  std::string url = mConfigManager->restBaseUrl(true, false) + path;
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_FETCHGROUPREADACKS);
  const auto start = std::chrono::steady_clock::now();
  long timeout;
  {
    // The lock covers only the copy, so the requests below run without holding it.
    std::lock_guard<std::mutex> guard(mTimingsMutex);
    timeout = mTimings.restTimeoutSeconds;
  }
  // Created before the loop, so that both attempts are held to the login the call began under.
  const XQLoginUserCheck login(mConfigManager);
  int code = 303;
  std::string description;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    XQVector<std::string> headers;
    headers.push_back("Authorization:" + mConfigManager->restToken(false, nullptr));
    XQHttpRequest request(url, headers, XQMap<std::string, XQAttributeValue>(), timeout);
    std::string response;
    const auto stepStart = std::chrono::steady_clock::now();
    const long status = request.performWithMethod(response, "GET");
    report->requestCollectRestEvent("Rest_FetchGroupReadAcks", attempt, XQTimeUtil::millisecondsSince(stepStart),
                                    static_cast<int>(status), request.getErrorDesc(), url, "GET");
    // A count answered after its login ended is not stored: the message of that id open now is
    // the next user's.
    XQError changed;
    if (login.changed(changed, "fetchGroupReadAcks")) {
      code = changed.mErrorCode;
      description = changed.mDescription;
      break;
    }
    bool repeat = false;
    description.clear();
    if (status >= 200 && status < 300) {
      XQLog::debug() << "fetchGroupReadAcks response: " << response << "groupid: " << groupId;
      XQJsonReader::Document document;
      const rapidjson::Value* data = nullptr;
      if (XQJsonReader::parse(response, document)) data = XQJsonReader::member(document.root(), "data");
      // A success status without readable data is still the host's answer, so it ends as 303
      // without trying the backup.
      if (!data) {
        code = 303;
      } else if (data->IsObject()) {
        int32_t count = 0;
        // Without a total pointer the count is neither read nor stored, and the entries below
        // carry 0.
        if (total && XQJsonReader::getInt(*data, "total", count)) {
          *total = count;
          if (auto message = findMessage(messageId); message && mDatabase) {
            mDatabase->updateGroupReadAckCount(message, count, true);
            message->setGroupAckCount(static_cast<int16_t>(count));
          }
        }
        if (const rapidjson::Value* users = XQJsonReader::arrayMember(*data, "userlist"); users && users->IsArray()) {
          const auto message = findMessage(messageId);
          for (const auto& entry : users->GetArray()) {
            auto ack = std::make_shared<XQGroupReadAck>();
            // If the answer has no total, this is the value the caller's variable came in with, so
            // it should be initialised.
            ack->mCount = total ? *total : 0;
            ack->mMessage = message;
            // An entry that is not an object still gives a receipt, with its reader fields unset,
            // so the result has as many items as the list.
            if (entry.IsObject()) {
              XQJsonReader::getString(entry, "username", ack->mFrom);
              XQJsonReader::getString(entry, "meta_id", ack->mMetaId);
              XQJsonReader::getInt64(entry, "timestamp", ack->mTimestamp);
              XQJsonReader::getString(entry, "ack_content", ack->mContent);
            }
            page.result.push_back(std::move(ack));
          }
        }
        XQJsonReader::getString(*data, "next_key", page.cursor);
        code = 0;
      } else {
        XQJsonReader::getString(document.root(), "result", description);
        code = 303;
      }
    } else if (status == 429) {
      code = 4;
      description = "Exceed service limit";
    } else if (status == 404) {
      code = 500;
      description = "message not found";
    } else {
      code = 303;
      url = mConfigManager->restBaseUrl(true, true) + path;
      // This covers each status not handled above, 401 and server errors included. After the
      // second attempt the loop bound ends the call, with 303 and an empty description.
      repeat = true;
    }
    // An answer of the host (not a failed host, which moves to the backup) is logged as an error.
    if (code != 0 && !repeat) {
      XQLog::error() << "fetchGroupReadAcks return code : " << status << "  response : " << response
                     << " and error desc: " << request.getErrorDesc();
    }
    if (!repeat) break;
  }
  error.setErrorCode(code, description);
  // A failed page carries no cursor; to try again the caller must reuse the start key it passed.
  if (code != 0) page.cursor.clear();
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  return page;
}

// Sorts a conversation receipt by who read what. For user u1, from u1 to u2 marks the conversation
// with u2 as read; from u2 to u1 marks the messages sent to u2 as read; from u2 to a group changes
// nothing. Only the incoming names are lowercased, so the comparison relies on the login name
// being lowercase already.
void XQChatManager::callbackConversationHasReadReceipts(const std::string& from, const std::string& to) {
  // Starts true so that cases with nothing to store, such as a conversation that does not exist,
  // still reach the listeners.
  bool stored = true;
  const std::string user = loginUser();
  if (XQStringUtil::lowercaseString(from) == user) {
    // The user read the conversation on another device.
    if (auto conversation = mConversationManager->getExistConversation(to, XQConversation::CHAT)) {
      stored = conversation->markAllMessagesAsRead(true);
    }
  } else if (XQStringUtil::lowercaseString(to) != user) {
    // He read another conversation than the one with the user (a group or room of theirs): the
    // one with him stays as it is.
  } else if (auto conversation = mConversationManager->getExistConversation(from, XQConversation::CHAT)) {
    stored = conversation->conversationPrivate()->storeSendMessagesReadAck(true, true);
  }
  // Not confirmed to the server: the acknowledgement comes again once the disk has room, and the
  // listeners hear of it when it is stored.
  if (!stored && mDatabase) {
    withholdRefusedUpdate("conversation ack of " + from);
    return;
  }
  mNotifier->callbackConversationHasReadReceipts(from, to);
}

}  // namespace tenvik
