// Pinned messages: pinning and unpinning over REST, the conversation's pinned list from the
// server, and the pin notices of other users and of the user's other devices. The pin state is
// kept in step in the store's pinned rows, the message's pin record, the conversation's pinned
// list and the pinned-message cache.
#include <chrono>
#include <optional>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/chat/XQAttachmentLocalPaths.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQChatManagerNotifier.h"
#include "src/chat/XQMessagePool.h"
#include "src/chat/XQMessageRoute.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/message/XQMessageEncoder.h"
#include "src/session/XQSessionLoginStateInterface.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

namespace {

std::string pinJsonText(const rapidjson::Value& object, const char* key) {
  auto member = object.FindMember(key);
  return member != object.MemberEnd() && member->value.IsString() ? XQJsonReader::text(member->value) : std::string();
}

std::string pinnedMessageTypeWord(int chatType) {
  if (chatType == XQMessage::SINGLE) return "chat";
  if (chatType == XQMessage::CHATROOM) return "chatroom";
  return "groupchat";
}

// The error of a failed pin request: 303 with the server's text, and in |serverCode| the server's
// own code (none without an integer "error_code"). False when the answer is not a JSON object: the
// 303 is final then.
bool pinErrorFromReply(const std::string& response, XQError& error, std::optional<int64_t>& serverCode) {
  rapidjson::Document document;
  serverCode.reset();
  if (!XQJsonReader::parse(response, document) || !document.IsObject()) {
    error.setErrorCode(303);
    return false;
  }
  error.setErrorCode(303, pinJsonText(document, "error_description"));
  auto code = document.FindMember("error_code");
  if (code != document.MemberEnd() && code->value.IsInt64()) serverCode = code->value.GetInt64();
  return true;
}

}  // namespace

std::vector<std::string> XQChatManager::restHeaders(bool renew, const std::shared_ptr<XQRequestReport>& report) {
  std::vector<std::string> headers;
  // A renewal is a step of the request's report; the first token is not.
  headers.push_back("Authorization:" +
                    (mConfigManager ? mConfigManager->restToken(renew, renew ? report : nullptr) : std::string()));
  headers.push_back("Content-Type: application/json");
  return headers;
}

std::shared_ptr<XQMessage> XQChatManager::getPinnedMessage(const std::string& messageId) {
  return mPool->getPinnedMessage(messageId, [this](const std::string& id) { return getMessage(id); });
}

bool XQChatManager::internalPinMessage(const std::string& messageId, const std::string& conversationId,
                                       const std::string& operatorId, int64_t time) {
  if (messageId.empty() || conversationId.empty()) return true;
  // A pin the store refuses changes nothing here either: it is made again when it comes again.
  if (mDatabase && !mDatabase->pinMessage(messageId, conversationId, operatorId, time)) return false;
  auto message = getMessage(messageId);
  if (!message) return true;
  mPool->pinnedMessages().insert({messageId, message});
  message->setPinnedInfo(true, operatorId, time);
  if (auto conversation = getConversation(message->conversationId())) conversation->pinMessage(message);
  return true;
}

bool XQChatManager::internalUnpinMessage(const std::string& messageId) {
  if (messageId.empty()) return true;
  if (mDatabase && !mDatabase->unpinMessage(messageId)) return false;
  if (auto message = getPinnedMessage(messageId)) {
    message->setPinnedInfo(false, "", 0);
    if (auto conversation = getConversation(message->conversationId())) conversation->unpinMessage(message);
  }
  mPool->pinnedMessages().erase(messageId);
  return true;
}

void XQChatManager::handlePinMessage(std::string data) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  rapidjson::Document document;
  if (!XQJsonReader::parse(data, document) || !document.IsObject()) {
    XQLog::error() << "handlePinMessage: notice is not a JSON object";
    return;
  }
  const std::string op = pinJsonText(document, "op");
  std::string messageId = pinJsonText(document, "ext");
  if (auto ext = document.FindMember("ext"); ext != document.MemberEnd() && ext->value.IsInt64()) {
    messageId = std::to_string(ext->value.GetInt64());
  }
  // Names are compared and filed as every other road files them, case ignored: "Bob" is bob's
  // conversation, and "Alice" in "id" is the user.
  const std::string from = XQStringUtil::lowercaseString(pinJsonText(document, "from"));
  const std::string id = XQStringUtil::lowercaseString(pinJsonText(document, "id"));
  const std::string type = pinJsonText(document, "type");
  const std::string resource = pinJsonText(document, "res");
  int64_t time = 0;
  if (auto ts = document.FindMember("ts"); ts != document.MemberEnd() && ts->value.IsInt64()) time = ts->value.GetInt64();
  const std::string user = XQStringUtil::lowercaseString(loginUser());
  if (from == user && mConfigManager && resource == mConfigManager->clientResource()) return;
  if (type != "groupchat" && type != "chatroom" && type != "chat") {
    XQLog::error() << "handlePinMessage: unknown conversation type: " << type;
    return;
  }
  const std::string conversationId = type == "chat" && id == user ? from : id;
  bool stored = true;
  if (op == "pin") {
    stored = internalPinMessage(messageId, conversationId, from, time);
  } else if (op == "pin_delete") {
    stored = internalUnpinMessage(messageId);
  } else {
    XQLog::error() << "handlePinMessage: unknown operation: " << op;
    return;
  }
  if (!stored) {
    // Not confirmed to the server: the notice comes again once the disk has room.
    withholdRefusedUpdate(op + " of " + messageId);
    return;
  }
  mNotifier->callbackMessagePinChanged(messageId, conversationId, op, from, time);
}

void XQChatManager::pinMessage(const std::string& messageId, bool isPinned, XQError& error) {
  if (loginState() != XQSessionLoginStateInterface::LOGGED_IN || !mConfigManager) {
    error.setErrorCode(201);
    return;
  }
  if (messageId.empty()) {
    error.setErrorCode(110);
    return;
  }
  auto message = getPinnedMessage(messageId);
  if (!message) {
    error.setErrorCode(500);
    return;
  }
  const XQLoginUserCheck login(mConfigManager);
  const std::string user = loginUser();
  // Names that come from outside are escaped, so none can change the path or add a parameter.
  const std::string path = "/sdk/user/" + XQStringUtil::urlPathSegment(user) +
                           "/user_channel/pin?resource=" + XQStringUtil::urlEncode(mConfigManager->clientResource());
  std::string url = mConfigManager->restBaseUrl(true, false) + path;
  const char* method = isPinned ? "POST" : "DELETE";
  XQMap<std::string, XQAttributeValue> body;
  body.insert_or_assign("pin_msg_id", XQAttributeValue(messageId));
  body.insert_or_assign("to", XQAttributeValue(message->conversationId()));
  body.insert_or_assign("type", XQAttributeValue(pinnedMessageTypeWord(message->chatType())));
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_PINMESSAGE);
  const auto start = std::chrono::steady_clock::now();
  bool renew = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    error.setErrorCode(0);
    XQVector<std::string> headers;
    for (const auto& line : restHeaders(renew, report)) headers.push_back(line);
    // A second attempt after a token renewal that the next login overtook is not sent.
    if (login.changed(error, "pinMessage")) break;
    XQHttpRequest request(url, headers, body, mRestRequestTimeout.count());
    std::string response;
    const long status = request.performWithMethod(response, method);
    report->requestCollectRestEvent("Rest_pinMessage", attempt, request.httpTimeSpent(), static_cast<int>(status),
                                    request.getErrorDesc(), url, method);
    // An answer that came after its login ended changes nothing of the next login's.
    if (login.changed(error, "pinMessage")) break;
    if (XQHttpRequest::isSuccessStatus(status)) {
      rapidjson::Document document;
      bool stored = true;
      if (XQJsonReader::parse(response, document) && document.IsObject()) {
        if (isPinned) {
          int64_t time = XQTimeUtil::intTimestamp();
          if (auto ts = document.FindMember("timestamp"); ts != document.MemberEnd() && ts->value.IsInt64()) {
            time = ts->value.GetInt64();
          }
          stored = internalPinMessage(messageId, message->conversationId(), user, time);
        } else {
          stored = internalUnpinMessage(messageId);
        }
      }
      // The server holds the change, the store does not: the caller hears of it and may pin or
      // unpin again, the local state being as before.
      if (!stored) error = *storeFailure(isPinned ? "the pin could not be stored" : "the unpin could not be stored");
      break;
    }
    XQLog::error() << "pinMessage failed: " << status << " " << response;
    std::optional<int64_t> serverCode;
    if (!pinErrorFromReply(response, error, serverCode)) break;
    const std::string description = error.mDescription;
    if (status == 400) {
      error.setErrorCode(110, description);
      break;
    }
    if (status == 401) {
      if (attempt == 1) {
        renew = true;
        continue;
      }
      error.setErrorCode(202);
      break;
    }
    if (status == 403) {
      if (serverCode == 91102) {
        error.setErrorCode(500, description);
      } else if (serverCode == 91101) {
        error.setErrorCode(4, description);
      } else if (serverCode) {
        XQLog::error() << "pinMessage: unhandled error_code " << *serverCode;
      }
      break;
    }
    if (status == 404) {
      error.setErrorCode(500, description);
      break;
    }
    const std::string backup = mConfigManager->restBaseUrl(true, true);
    if (attempt == 1 && !backup.empty()) {
      url = backup + path;
      continue;
    }
    break;
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
}

void XQChatManager::fetchPinnedPage(const std::string& conversationId, const std::string& typeWord,
                                    const XQLoginUserCheck& login, const std::string& user, std::string& cursor,
                                    MessageList& page, XQError& error, const std::shared_ptr<XQRequestReport>& report) {
  std::string path = "/sdk/user/" + XQStringUtil::urlPathSegment(user) +
                     "/user_channel/pin?to=" + XQStringUtil::urlEncode(conversationId) + "&type=" + typeWord +
                     "&limit=50&cursor=" + XQStringUtil::urlEncode(cursor);
  path = getUrlAppendMultiResource(path);
  std::string url = mConfigManager->restBaseUrl(true, false) + path;
  bool renew = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    error.setErrorCode(0);
    XQVector<std::string> headers;
    for (const auto& line : restHeaders(renew, report)) headers.push_back(line);
    // A second attempt after a token renewal that the next login overtook is not sent.
    if (login.changed(error, "getPinnedMessagesFromServer")) return;
    XQHttpRequest request(url, headers, XQMap<std::string, XQAttributeValue>(), mRestRequestTimeout.count());
    std::string response;
    const long status = request.performWithMethod(response, "GET");
    report->requestCollectRestEvent("Rest_getPinnedMessagesFromServer", attempt, request.httpTimeSpent(),
                                    static_cast<int>(status), request.getErrorDesc(), url, "GET");
    // A page that came after its login ended is not taken into the next login's pinned list.
    if (login.changed(error, "getPinnedMessagesFromServer")) return;
    if (XQHttpRequest::isSuccessStatus(status)) {
      rapidjson::Document document;
      if (!XQJsonReader::parse(response, document) || !document.IsObject() || !document.HasMember("data")) {
        error.setErrorCode(303);
        return;
      }
      const rapidjson::Value& data = document["data"];
      if (!data.IsObject() || !data.HasMember("msg_infos")) return;
      if (data.HasMember("cursor") && data["cursor"].IsString()) cursor = XQJsonReader::text(data["cursor"]);
      const rapidjson::Value& infos = data["msg_infos"];
      if (!infos.IsArray()) return;
      // A listed pin is taken only as a message of this conversation: one the device holds under
      // another conversation, or whose payload (what the sending client wrote) files it there, is
      // no pin of this one.
      const auto ofThisConversation = [&conversationId](const XQMessage& message) {
        if (XQMessageRoute::liesIn(message, conversationId)) return true;
        XQLog::error() << "getPinnedMessagesFromServer: pinned message " << message.msgId() << " names conversation "
                       << message.conversationId() << ", not " << conversationId << "; dropped";
        return false;
      };
      // What the page builds joins the pinned-message cache only at its end, under the login
      // check: reading it may take long, and a logout meanwhile empties that cache.
      MessageList fresh;
      for (const auto& info : infos.GetArray()) {
        if (!info.IsObject() || !info.HasMember("pin_opt_at") || !info["pin_opt_at"].IsInt64() ||
            !info.HasMember("pin_operator") || !info["pin_operator"].IsString() || !info.HasMember("message") ||
            !info["message"].IsObject() || !info["message"].HasMember("payload") ||
            !info["message"]["payload"].IsString()) {
          continue;
        }
        const int64_t pinTime = info["pin_opt_at"].GetInt64();
        const std::string pinOperator = XQJsonReader::text(info["pin_operator"]);
        const rapidjson::Value& carried = info["message"];
        const std::string id = pinJsonText(carried, "id");
        if (auto stored = getMessage(id)) {
          if (!ofThisConversation(*stored)) continue;
          stored->setPinnedInfo(true, pinOperator, pinTime);
          page.push_back(stored);
          continue;
        }
        auto built = XQMessageEncoder::decodeFromJson(carried["payload"].GetString(), mConfigManager, false);
        if (!built) continue;
        built->setMsgId(id);
        if (carried.HasMember("timestamp") && carried["timestamp"].IsInt64()) {
          built->setLocalTime(carried["timestamp"].GetInt64());
          built->setTimestamp(carried["timestamp"].GetInt64());
        } else {
          XQLog::error() << "getPinnedMessagesFromServer: pinned message " << id << " has no timestamp";
        }
        built->setIsListened(false);
        built->setIsReadAcked(false);
        built->setIsDeliverAcked(false);
        built->setIsNeedGroupAck(false);
        built->setStatus(XQMessage::SUCCEEDED);
        built->setMsgDirection(XQMessage::RECEIVE);
        built->setIsRead(true);
        // User names are compared as the receiving side compares them, case ignored: a payload
        // addressed to "Alice" is the user's message from its sender.
        built->setConversationId(XQMessageRoute::namedConversation(*built, mConfigManager->userName()));
        if (!ofThisConversation(*built)) continue;
        if (built->from() == user) built->setMsgDirection(XQMessage::SEND);
        built->setPinnedInfo(true, pinOperator, pinTime);
        mAttachmentPaths->updateMessageLocalPath(built);
        fresh.push_back(built);
        page.push_back(built);
      }
      login.writeIfCurrent(mPinnedLoginMutex, error, "getPinnedMessagesFromServer", [&] {
        for (const auto& message : fresh) mPool->pinnedMessages().insert({message->msgId(), message});
      });
      return;
    }
    XQLog::error() << "getPinnedMessagesFromServer failed: " << status << " " << response;
    std::optional<int64_t> serverCode;
    if (!pinErrorFromReply(response, error, serverCode)) return;
    const std::string description = error.mDescription;
    if (status == 401) {
      if (attempt == 1) {
        renew = true;
        continue;
      }
      error.setErrorCode(202);
      return;
    }
    if (status == 404) {
      error.setErrorCode(103, description);
      return;
    }
    if (status == 403 && serverCode == 15002) {
      error.setErrorCode(111, description);
      return;
    }
    const std::string backup = mConfigManager->restBaseUrl(true, true);
    if (attempt == 1 && !backup.empty()) {
      url = backup + path;
      continue;
    }
    return;
  }
}

XQChatManager::MessageList XQChatManager::getPinnedMessagesFromServer(const std::string& conversationId,
                                                                      XQError& error) {
  MessageList result;
  if (loginState() != XQSessionLoginStateInterface::LOGGED_IN || !mConfigManager) {
    error.setErrorCode(201);
    return result;
  }
  if (conversationId.empty()) {
    error.setErrorCode(110);
    return result;
  }
  auto conversation = getConversation(conversationId);
  if (!conversation) {
    error.setErrorCode(107);
    return result;
  }
  const std::string typeWord = conversation->conversationType() == XQConversation::CHATROOM ? "chatroom"
                               : conversation->conversationType() == XQConversation::CHAT   ? "chat"
                                                                                            : "groupchat";
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_FETCH_PINMESSAGES);
  const auto start = std::chrono::steady_clock::now();
  const XQLoginUserCheck login(mConfigManager);
  const std::string user = loginUser();
  std::string cursor;
  MessageList page;
  fetchPinnedPage(conversationId, typeWord, login, user, cursor, page, error, report);
  if (error.mErrorCode == 0) {
    result.insert(result.end(), page.begin(), page.end());
    if (!cursor.empty() && page.size() == 50) {
      MessageList second;
      fetchPinnedPage(conversationId, typeWord, login, user, cursor, second, error, report);
      if (error.mErrorCode == 0) result.insert(result.end(), second.begin(), second.end());
    }
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  if (error.mErrorCode == 0) {
    // The store compares pinned rows by the exact id: the conversation's own (lower-case) id is
    // the one its rows carry, whatever case the caller wrote. The replacement is one write: a
    // last row or a commit the store refuses leaves the rows as they were, and the conversation
    // keeps the list they hold (an empty list writes no row, so only its commit can fail).
    // Under the login check too: a logout after the last page was read leaves the next user's
    // store alone.
    bool stored = false;
    login.writeIfCurrent(mPinnedLoginMutex, error, "getPinnedMessagesFromServer", [&] {
      stored = !mDatabase || mDatabase->runInTransaction([&] {
        return mDatabase->replacePinnedMessages(result, conversation->conversationId()) || result.empty();
      });
    });
    if (error.mErrorCode != 0) {
      result.clear();
    } else if (stored) {
      conversation->resetPinnedMessages(result);
    } else {
      error = *storeFailure("the pinned messages could not be stored");
    }
  }
  return result;
}

}  // namespace tenvik
