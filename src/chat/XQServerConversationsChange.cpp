// The change operations of the server conversations: pin, marks and deletion.
#include <rapidjson/stringbuffer.h>

#include <utility>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQJsonWriter.h"
#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/chat/XQServerConversationChatManagerInterface.h"
#include "src/chat/XQServerConversations.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/session/XQSessionLoginStateInterface.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"

namespace tenvik {
namespace {

using rapidjson::Value;

// The type word of pinning and deletion.
const char* pinTypeWord(XQConversation::XQConversationType type) {
  // CHAT is the one type with its own word; a chat room also goes out as "groupChat", which
  // matters because deleteServerConversation lets CHATROOM through. markConversation does not use
  // this function, as its request spells the group word "groupchat".
  return type == XQConversation::CHAT ? "chat" : "groupChat";
}

// A change the server made that the local store refused (|what|): DATABASE_ERROR with SQLite's
// code, as the messaging manager reports a refused write.
void storeRefused(XQError& error, const std::string& what) {
  // The log and the caller get the same text. The code set here replaces the EM_NO_ERROR that
  // runChange left, so the caller sees an error although the server has accepted the change.
  const std::string description = XQDatabase::refusedWriteText(what);
  XQLog::error() << description;
  error.setErrorCode(XQError::DATABASE_ERROR, description);
}

}  // namespace

// A true result also proves that configManager is set, and the operations below dereference it
// without testing it again. It says nothing about the conversation manager, the chat manager or
// the database, which are tested where they are used.
bool XQServerConversations::loggedIn() const {
  return mServices.session != nullptr &&
         mServices.session->loginState() == XQSessionLoginStateInterface::LOGGED_IN && mServices.configManager;
}

// Sends |change| at most twice and returns the body of the accepted reply, or nullopt with |error|
// set. The caller must have seen loggedIn() return true, since the configuration is used untested.
// |special| turns a status and the server's error code into an error code that ends the call; its
// 0 means "not recognised" and lets the backup host be tried. An accepted reply with an empty body
// still counts as success, so callers test the optional and not its text.
std::optional<std::string> XQServerConversations::runChange(
    const Change& change, const std::function<int(long status, int64_t errorCode)>& special, XQError& error) {
  XQConfigManager* config = mServices.configManager.get();
  // Created before the token and the URL are read, so that both checks in the loop measure against
  // the login this call began with.
  const XQLoginUserCheck login(mServices.configManager);
  auto report = std::make_shared<XQRequestReport>(change.reportType);
  const auto start = std::chrono::steady_clock::now();
  std::string authorization = "Authorization:" + config->restToken(false, report);
  std::string url = config->restBaseUrl(true, false) + change.pathAndQuery;
  std::optional<std::string> accepted;

  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Clears what the first attempt left. If the main host fails and the backup accepts, the call
    // must end with EM_NO_ERROR and not with the first host's code.
    error.setErrorCode(XQError::EM_NO_ERROR);
    // Built anew for each attempt because |authorization| may have been renewed in between. The
    // order stays the same: the lines before, the authorization, the lines after.
    XQVector<std::string> headers = change.headersBefore;
    headers.push_back(authorization);
    for (const std::string& line : change.headersAfter) headers.push_back(line);
    // Nothing of a login that has ended goes out under the next login's renewed token.
    if (login.changed(error, change.step)) break;
    XQHttpRequest request(url, headers, change.body, static_cast<long>(change.timeout.count()));
    if (!change.bodyText.empty()) request.setBodyText(change.bodyText);
    std::string response;
    const long status = request.performWithMethod(response, change.method);
    // Reported before the login is checked again, so a request that was sent is counted even when
    // its reply is then discarded.
    report->requestCollectRestEvent(change.step, attempt, request.httpTimeSpent(), static_cast<int>(status),
                                    request.getErrorDesc(), url, change.method);
    // The login can end while the request waits. |accepted| then stays empty even if the server
    // made the change, which keeps the caller from writing it into a store that may now be the
    // next user's.
    if (login.changed(error, change.step)) break;
    if (XQHttpRequest::isSuccessStatus(status)) {
      accepted = std::move(response);
      break;
    }
    XQLog::error() << change.step << " ret: " << status << " response: " << response;
    // A refused token is renewed in the first attempt only, and the retry goes to the same URL,
    // because |continue| skips the switch to the backup host. A 401 in the second attempt is
    // final.
    if (status == 401) {
      if (attempt == 1) {
        authorization = "Authorization:" + config->restToken(true, report);
        continue;
      }
      error.setErrorCode(XQError::USER_AUTHENTICATION_FAILED);
      break;
    }
    // With readErrorJson the server's own code and description decide; without it |special| sees
    // the status and a code of 0, and the description comes from the request. An error reply that
    // cannot be read ends the call without trying the backup host.
    if (change.readErrorJson) {
      std::string description;
      int32_t code = 0;
      if (!readErrorReply(response, description, code)) {
        error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
        break;
      }
      // A mapped code is the server's verdict on the request itself, so asking the other host
      // would gain nothing.
      if (const int mapped = special(status, code); mapped != 0) {
        error.setErrorCode(mapped, description);
        break;
      }
      // Provisional: it stands if there is no backup host or this was the second attempt, and is
      // cleared when another attempt starts.
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, description);
    } else {
      if (const int mapped = special(status, 0); mapped != 0) {
        error.setErrorCode(mapped, request.getErrorDesc());
        break;
      }
      error.setErrorCode(XQError::SERVER_NOT_REACHABLE, request.getErrorDesc());
    }
    const std::string backup = config->restBaseUrl(true, true);
    if (backup.empty()) break;
    url = backup + change.pathAndQuery;
  }
  // Each way out of the loop is a break, so they all reach this report. It covers the server's
  // part only: a local write that the caller fails to store afterwards does not appear in it.
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  return accepted;
}

// Changes the server first and the local conversation only after an accepted reply, with the pin
// time the server gives and not the local clock. A failed request therefore leaves the local pin
// as it was.
void XQServerConversations::pinConversation(const std::string& conversationId, bool isPinned, XQError& error) {
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return;
  }
  // The pin needs a conversation known locally. The lookup passes CHAT for any id, so the type
  // word is taken from the conversation that comes back.
  std::shared_ptr<XQConversation> conversation =
      mServices.conversationManager
          ? mServices.conversationManager->conversationWithType(conversationId, XQConversation::CHAT, false, false,
                                                                false)
          : nullptr;
  if (!conversation) {
    error.setErrorCode(XQError::INVALID_CONVERSATION);
    return;
  }
  const std::string typeWord = pinTypeWord(conversation->conversationType());
  Change change;
  change.method = isPinned ? "POST" : "DELETE";
  change.pathAndQuery = "/sdk/user/" + userSegment() + "/user_channel/top?resource=" +
                        XQStringUtil::urlEncode(mServices.configManager->clientResource());
  change.step = "Rest_PinConversation";
  change.reportType = XQReportEvent::REST_PIN_CONVERSATION;
  change.timeout = mRequestTimeout;
  // Pinning names the conversation in the body, unpinning in the query. The query already holds
  // "resource", hence the leading "&"; the id is encoded, while the type word is one of two fixed
  // words and needs no encoding.
  if (isPinned) {
    change.body.insert_or_assign("type", XQAttributeValue(typeWord));
    change.body.insert_or_assign("to", XQAttributeValue(conversationId));
  } else {
    change.pathAndQuery += "&type=" + typeWord + "&to=" + XQStringUtil::urlEncode(conversationId);
  }
  // Status and code must both match. 403 with 91002 gives EXCEED_SERVICE_LIMIT at once; 403 with
  // an unlisted code gives 0, so runChange goes on to the backup host.
  const auto special = [](long status, int64_t code) -> int {
    if (status == 403 && code == 91002) return XQError::EXCEED_SERVICE_LIMIT;
    if (status == 403 && code == 15002) return XQError::OPERATION_UNSUPPORTED;
    if (status == 404 && code == 91001) return XQError::INVALID_CONVERSATION;
    if (status == 406 && code == 90004) return XQError::SERVER_BUSY;
    return 0;
  };
  const std::optional<std::string> reply = runChange(change, special, error);
  if (!reply) return;
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(*reply, document)) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
    return;
  }
  const Value* data = XQJsonReader::member(document.root(), "data");
  int64_t pinnedTime = 0;
  // Without a usable time there is nothing to store: the local pin stays unchanged and |error|
  // keeps the EM_NO_ERROR of the accepted request.
  if (data == nullptr || !data->IsObject() || !XQJsonReader::getInt64(*data, "update_top_status_time", pinnedTime)) {
    return;
  }
  // The manager needs no test here, because |conversation| could only have come from it.
  if (!mServices.conversationManager->storePin(conversation, isPinned, pinnedTime)) {
    storeRefused(error, "the conversation's pin could not be stored");
  }
}

// Sends all conversations in one request, then applies the mark to each local one. The ids are all
// resolved before anything is sent, so one unknown id rejects the whole call and changes nothing.
void XQServerConversations::markConversation(const std::vector<std::string>& conversationIds, int markType,
                                             bool isMarked, XQError& error) {
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return;
  }
  // A mark past the 64 places of the local mark set could be sent but never kept here.
  if (markType < 0 || markType >= XQConversation::kMarkCount) {
    error.setErrorCode(XQError::INVALID_PARAM);
    return;
  }
  // Keeps the resolved conversations for the local update after the reply, so they are not looked
  // up twice. For markType 3 and one single chat the text becomes
  // {"mark":"mark_3","targets":[{"type":"chat","to":"<id>"}]}.
  std::vector<std::shared_ptr<XQConversation>> targets;
  rapidjson::StringBuffer buffer;
  XQJsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("mark");
  writeJsonString(writer, "mark_" + std::to_string(markType));
  writer.Key("targets");
  writer.StartArray();
  for (const std::string& conversationId : conversationIds) {
    std::shared_ptr<XQConversation> conversation =
        mServices.conversationManager
            ? mServices.conversationManager->conversationWithType(conversationId, XQConversation::CHAT, false,
                                                                  false, false)
            : nullptr;
    if (!conversation) {
      error.setErrorCode(XQError::INVALID_CONVERSATION);
      return;
    }
    writer.StartObject();
    writer.Key("type");
    writeJsonString(writer, conversation->conversationType() == XQConversation::CHAT ? "chat" : "groupchat");
    writer.Key("to");
    writeJsonString(writer, conversationId);
    writer.EndObject();
    targets.push_back(std::move(conversation));
  }
  writer.EndArray();
  writer.EndObject();

  Change change;
  change.method = isMarked ? "POST" : "DELETE";
  change.pathAndQuery = "/sdk/user/" + userSegment() + "/user_channels/mark?resource=" +
                        XQStringUtil::urlEncode(mServices.configManager->clientResource());
  change.headersAfter.push_back("Content-Type: application/json");
  // Taken only after EndObject, when the JSON is complete. runChange sends this text because it is
  // not empty; the body map stays unused.
  change.bodyText = buffer.GetString();
  change.step = "Rest_markConversation";
  change.reportType = XQReportEvent::REST_MARK_CONVERSATION;
  change.timeout = mRequestTimeout;
  // No status has a meaning of its own for marks, so the function gives 0 throughout and the
  // general codes of runChange stand.
  const std::optional<std::string> reply = runChange(change, [](long, int64_t) { return 0; }, error);
  if (!reply) return;
  XQJsonReader::Document document;
  // The reply is read for the log alone, so one that does not parse is no error.
  if (XQJsonReader::parse(*reply, document)) {
    const Value* data = XQJsonReader::objectMember(document.root(), "data");
    const Value* ignored = data != nullptr ? XQJsonReader::member(*data, "ignore") : nullptr;
    if (ignored != nullptr && ignored->IsArray() && !ignored->Empty()) {
      XQLog::info() << "markConversation ignored: " << *reply;
    }
  }
  // Conversations the server ignored are changed here all the same, as the request asked.
  bool refused = false;
  for (const std::shared_ptr<XQConversation>& conversation : targets) {
    // Remembered because the mark is changed in memory first, to compute the value the row should
    // get; a refused write needs the old value back.
    const int64_t before = conversation->markValue();
    if (isMarked) {
      conversation->addMark(markType);
    } else {
      conversation->removeMark(markType);
    }
    bool refusedWrite = false;
    // The call fills refusedWrite, so it must be tested after it. False with refusedWrite unset is
    // no refusal and keeps the new mark.
    if (mServices.database &&
        !mServices.database->updateConversationMark(conversation->conversationId(), conversation->markValue(),
                                                    &refusedWrite) &&
        refusedWrite) {
      // The conversation keeps the marks its row holds; the caller hears of it and may mark again.
      // A conversation without a row keeps the mark in memory.
      conversation->setMarkValue(before);
      refused = true;
    }
  }
  // Reported once after the loop, so that one refusal does not stop the rest. With three targets
  // and the second refused, the first and third keep the new mark and the caller gets
  // DATABASE_ERROR.
  if (refused) storeRefused(error, "the marks could not be stored");
}

std::shared_ptr<XQError> XQServerConversations::deleteConversationFromServer(
    const std::string& conversationId, XQConversation::XQConversationType type, bool isDeleteMessages) {
  XQLog::info() << "deleteConversationFromServer: " << conversationId << " type: " << static_cast<int>(type)
                << " delete messages: " << isDeleteMessages;
  return deleteServerConversation(conversationId, type, isDeleteMessages);
}

// The result is never null; success and failure are both told by its code. Unlike pinning and
// marking, deletion does not look the conversation up locally, so one that exists only on the
// server can be deleted too.
std::shared_ptr<XQError> XQServerConversations::deleteServerConversation(const std::string& conversationId,
                                                                         XQConversation::XQConversationType type,
                                                                         bool isDeleteMessages) {
  XQError error;
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
  } else if (type != XQConversation::CHAT && type != XQConversation::GROUPCHAT &&
             type != XQConversation::CHATROOM) {
    error.setErrorCode(XQError::INVALID_CONVERSATION);
  } else {
    Change change;
    change.method = "DELETE";
    change.pathAndQuery = "/user/" + userSegment() + "/user_channel?resource=" +
                          XQStringUtil::urlEncode(mServices.configManager->clientResource());
    change.step = "Rest_DeleteServerConversation";
    change.reportType = XQReportEvent::REST_DELETESERVERCONVERSATION;
    change.timeout = mRequestTimeout;
    change.body.insert_or_assign("channel", XQAttributeValue(conversationId));
    change.body.insert_or_assign("type", XQAttributeValue(std::string(pinTypeWord(type))));
    // The same flag goes to removeStoredConversation below, so server and store treat the messages
    // alike.
    change.body.insert_or_assign("delete_roam", XQAttributeValue(isDeleteMessages));
    const auto special = [](long status, int64_t code) -> int {
      if (status == 404 && code == 91001) return XQError::INVALID_CONVERSATION;
      if (status == 403 && code == 15002) return XQError::OPERATION_UNSUPPORTED;
      return 0;
    };
    // The && order keeps the local removal behind the server's acceptance: if the request fails,
    // the local conversation stays. Without a chat manager the server's acceptance alone is
    // success.
    if (runChange(change, special, error) && mServices.chatManager != nullptr &&
        !mServices.chatManager->removeStoredConversation(conversationId, isDeleteMessages, false)) {
      // The server deleted it; the row (or its messages) the store kept would be back at the next
      // start.
      storeRefused(error, "the deleted conversation could not be removed locally");
    }
  }
  return std::make_shared<XQError>(error.mErrorCode, error.mDescription);
}

void XQServerConversations::deleteAllMessagesAndConversations(bool clearServerData, XQError& error) {
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return;
  }
  if (mServices.configManager->userName().empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME);
    return;
  }
  // Needed for the local-only path, which does not go through runChange and would otherwise keep
  // an error the caller passed in.
  error.setErrorCode(XQError::EM_NO_ERROR);
  if (!clearServerData) {
    if (mServices.chatManager != nullptr) mServices.chatManager->deleteAllMessagesAndConversationsInLocal(error);
    return;
  }
  std::string path = "/sdk/message/roaming/user/" + userSegment() + "/delete/all?";
  if (const std::string resource = mServices.configManager->deviceResource(); !resource.empty()) {
    path += "&resource=" + XQStringUtil::urlEncode(resource);
  }
  Change change;
  change.method = "POST";
  change.pathAndQuery = path;
  change.headersBefore.push_back("Accept:application/json");
  change.headersAfter.push_back("Content-Type:application/json");
  change.step = "RestDeleteMessagesConversations";
  change.reportType = XQReportEvent::REST_DELETE_MESSAGES_CONVERSATIONS;
  change.timeout = mDeleteAllTimeout;
  // Error replies are not parsed here: |special| decides by the status alone, and an unmapped
  // failure ends as SERVER_NOT_REACHABLE.
  change.readErrorJson = false;
  const auto special = [](long status, int64_t) -> int { return status == 400 ? XQError::SERVICE_NOT_ENABLED : 0; };
  const std::optional<std::string> reply = runChange(change, special, error);
  if (!reply) return;
  XQJsonReader::Document document;
  std::string statusCode;
  // A success status is not enough: the body must also say "ok" before the local data is erased.
  // The order of the tests matters, since members may be read only from a parsed object.
  if (!XQJsonReader::parse(*reply, document) || !document.root().IsObject() ||
      !XQJsonReader::getString(document.root(), "requestStatusCode", statusCode) || statusCode != "ok") {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
    return;
  }
  // Comes last, so a failed or unconfirmed server deletion leaves the local messages and
  // conversations in place.
  if (mServices.chatManager != nullptr) mServices.chatManager->deleteAllMessagesAndConversationsInLocal(error);
}

}  // namespace tenvik
