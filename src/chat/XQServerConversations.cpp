/*
 * Fetches the user's conversation list over REST and turns its entries into local conversations
 * with their latest messages. The public forms check the login, build a path and hand it to fetch,
 * which sends at most two GET requests and may renew the token or change host between them. A
 * success reply goes through readList to parseConversation, which updates the local conversation
 * while reading; fetch then writes the page to the store as a batch. |cursorForm| picks the error
 * mapping and the store path, and |latestRefused| carries a refused message write from
 * parseConversation back to fetch.
 */
#include "src/chat/XQServerConversations.h"

#include "foundation/XQTimeUtil.h"

#include <sstream>
#include <utility>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQMap.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQVector.h"
#include "src/chat/XQJidUtil.h"
#include "src/chat/XQMessageLocalPathInterface.h"
#include "src/chat/XQMessageRoute.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/message/XQMessageEncoder.h"
#include "src/session/XQSessionLoginStateInterface.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQDatabase.h"

namespace tenvik {
namespace {

using rapidjson::Value;

constexpr char kStepList[] = "Rest_GetServerConversation";
constexpr char kStepFilter[] = "Rest_GetServerConversationByFilter";
constexpr char kMarkPrefix[] = "mark_";
// sizeof counts the terminating zero, so 6 - 1 gives the 5 characters of "mark_".
constexpr size_t kMarkPrefixLength = sizeof(kMarkPrefix) - 1;
constexpr int32_t kForbiddenErrorCode = 15002;

}  // namespace

XQServerConversations::XQServerConversations(Services services) : mServices(std::move(services)) {}

std::string XQServerConversations::userSegment() const {
  return XQStringUtil::urlPathSegment(mServices.configManager->userName());
}

XQServerConversations::ConversationList XQServerConversations::getConversationsFromServer(
    XQError& error) {
  return fetchList("", error);
}

XQServerConversations::ConversationList XQServerConversations::getConversationsFromServerWithPage(
    XQError& error, int pageNumber, int pageSize) {
  // The paged form keeps its path whatever the numbers; only the query depends on them.
  std::string pathTail = "/page";
  // Page 2 of size 20 gives "/page?pageNum=2&pageSize=20"; if either number is 0 or less, both are
  // left out, since one without the other names no page.
  if (pageNumber > 0 && pageSize > 0) {
    pathTail += "?pageNum=" + std::to_string(pageNumber) + "&pageSize=" + std::to_string(pageSize);
  }
  return fetchList(pathTail, error);
}

XQServerConversations::ConversationList XQServerConversations::fetchList(const std::string& pathTail,
                                                                         XQError& error) {
  // The login test has to come before userSegment, which dereferences the configuration without a
  // check of its own.
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return {};
  }
  return fetch(false, "/users/" + userSegment() + "/user_channels" + pathTail, kStepList, error).result;
}

XQServerConversations::Page XQServerConversations::getConversationsFromServer(bool pinOnly,
                                                                                        const std::string& cursor,
                                                                                        int limit, XQError& error) {
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return Page({}, "");
  }
  // The cursor is encoded because its text is not under this code's control: a "&" or "=" in it
  // would otherwise be read as part of the query.
  std::string path = "/sdk/user/" + userSegment() + "/user_channels/list?cursor=" + XQStringUtil::urlEncode(cursor) +
                     "&sort=desc&limit=" + std::to_string(limit) + "&need_mark=true";
  if (pinOnly) path += "&is_top=true";
  const std::shared_ptr<XQChatConfigs> options = mServices.configManager->getChatConfigs();
  if (options && options->loadEmptyConversations) path += "&needEmptySession=true";
  return fetch(true, path, kStepList, error);
}

XQServerConversations::Page XQServerConversations::getConversationsFromServer(
    const std::string& cursor, const std::shared_ptr<XQConversationFilter>& filter, XQError& error) {
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return Page({}, "");
  }
  // Mark 0 is valid and only negative ones are refused; a filter with mark 3 searches for
  // "mark=mark_3". The null test must stay first, as the other two read the filter.
  if (!filter || filter->mark < 0 || filter->pageSize <= 0) {
    error.setErrorCode(XQError::INVALID_PARAM);
    return Page({}, "");
  }
  std::string path = "/sdk/user/" + userSegment() + "/user_channels/mark/search?mark=" + kMarkPrefix +
                     std::to_string(filter->mark) + "&cursor=" + XQStringUtil::urlEncode(cursor) +
                     "&limit=" + std::to_string(filter->pageSize);
  if (filter->needMark) path += "&need_mark=true";
  const std::shared_ptr<XQChatConfigs> options = mServices.configManager->getChatConfigs();
  if (options && options->loadEmptyConversations) path += "&needEmptySession=true";
  return fetch(true, path, kStepFilter, error);
}

// Token renewal and host switch draw on the same two attempts: a 401 followed by a 500 ends the
// loop without the backup host being asked. Success leaves the loop at once, so readList fills
// |page| at most once.
XQServerConversations::Page XQServerConversations::fetch(bool cursorForm, const std::string& pathAndQuery,
                                                                     const char* step, XQError& error) {
  XQConfigManager* config = mServices.configManager.get();
  const XQLoginUserCheck login(mServices.configManager);
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_FETCH_CONVERSATIONS);
  XQVector<std::string> headers;
  headers.push_back("Authorization:" + config->restToken(false, report));
  const auto start = std::chrono::steady_clock::now();
  const XQMap<std::string, XQAttributeValue> noBody;
  std::string url = config->restBaseUrl(true, false) + pathAndQuery;

  Page page({}, "");
  // Whether the store refused an entry's latest message (its row and unread count).
  bool latestRefused = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The cursor forms drop the first attempt's error before trying again. The whole-list forms
    // keep it until readList or a later failure replaces it.
    if (cursorForm) error.setErrorCode(XQError::EM_NO_ERROR);
    // Nothing of a login that has ended goes out under the next login's renewed token.
    if (login.changed(error, step)) break;
    XQHttpRequest request(url, headers, noBody, static_cast<long>(mRequestTimeout.count()));
    std::string response;
    const long status = request.performWithMethod(response, "GET");
    report->requestCollectRestEvent(step, attempt, request.httpTimeSpent(), static_cast<int>(status),
                                    request.getErrorDesc(), url, "GET");
    // Checked again after the blocking request: the user may have changed meanwhile, and a reply
    // for the former login must not be read into the present user's conversations.
    if (login.changed(error, step)) break;
    if (XQHttpRequest::isSuccessStatus(status)) {
      readList(response, cursorForm, page, error, latestRefused);
      break;
    }
    XQLog::error() << "getConversationsFromServer ret: " << status << " response: " << response;
    if (status == 401) {
      // Only the first 401 is taken for an expired token. |headers| is passed along because the
      // second request sends that same list; a second 401 is final.
      if (attempt == 1) {
        config->resetRestToken(headers, report);
        continue;
      }
      error.setErrorCode(XQError::USER_AUTHENTICATION_FAILED);
      break;
    }
    bool switchHost = false;
    if (!cursorForm) {
      if (status == 404) {
        // The whole-list forms ask the same URL once more after a 404, and the code set here
        // stands if that fails the same way. In the cursor forms a 404 is final and maps to
        // INVALID_URL.
        error.setErrorCode(XQError::USER_NOT_FOUND);
        continue;
      }
      // The status alone does not tell this case from other refusals, so the error text is
      // compared exactly; any other 403 falls through to the host switch.
      if (status == 403 && request.getErrorDesc() == "channel sync not open") {
        error.setErrorCode(XQError::CHANNEL_SYNC_NOT_OPEN);
        break;
      }
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, request.getErrorDesc());
      switchHost = true;
    } else {
      std::string description;
      int32_t code = 0;
      // In the cursor forms a failure whose body is not JSON ends the fetch here, without trying
      // the backup host.
      if (!readErrorReply(response, description, code)) {
        error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
        break;
      }
      if (status == 404) {
        error.setErrorCode(XQError::INVALID_URL, description);
        break;
      }
      if (status == 403 && code == kForbiddenErrorCode) {
        error.setErrorCode(XQError::OPERATION_UNSUPPORTED, description);
        break;
      }
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, description);
      switchHost = true;
    }
    if (switchHost) {
      // |pathAndQuery| is kept apart from the host so that the same request can be repeated
      // elsewhere. Without a backup host the loop ends with the error already set.
      const std::string backup = config->restBaseUrl(true, true);
      if (backup.empty()) break;
      url = backup + pathAndQuery;
    }
  }
  // Only a page read without error is written as a batch; after INVALID_CONVERSATION the entries
  // read so far are returned but not written here. Cursor pages go through the conversation
  // manager, whole lists straight to the database.
  if (error.mErrorCode == XQError::EM_NO_ERROR && !page.result.empty()) {
    bool stored = true;
    if (cursorForm && mServices.conversationManager) {
      stored = mServices.conversationManager->insertOrUpdateConversations(page.result);
    } else if (!cursorForm && mServices.database) {
      stored = mServices.database->insertConversations(page.result);
    }
    stored = stored && !latestRefused;
    // A failed write counts as an error only while the database is open; otherwise the page is
    // still returned as a success.
    if (!stored && mServices.database && mServices.database->isOpen()) {
      // A page the store refused (a full disk) is a failure, not a page read as stored.
      const std::string description = XQDatabase::refusedWriteText("conversation page");
      XQLog::error() << description;
      error.setErrorCode(XQError::DATABASE_ERROR, description);
    }
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  // INVALID_CONVERSATION is the one error that comes with a usable partial page. After any other,
  // DATABASE_ERROR included, the caller gets an empty list and an empty cursor.
  if (error.mErrorCode != XQError::EM_NO_ERROR && error.mErrorCode != XQError::INVALID_CONVERSATION) {
    page = Page({}, "");
  }
  return page;
}

// |description| and |code| are reset only once the text has parsed, so on false they keep what the
// caller put there.
bool XQServerConversations::readErrorReply(const std::string& response, std::string& description, int32_t& code) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) return false;
  description.clear();
  code = 0;
  XQJsonReader::getString(document.root(), "error_description", description);
  XQJsonReader::getInt(document.root(), "error_code", code);
  return true;
}

void XQServerConversations::readList(const std::string& response, bool cursorForm, Page& page,
                                           XQError& error, bool& latestRefused) {
  // |data| and |entries| point into this document, so it must live until the last entry and the
  // cursor are read.
  XQJsonReader::Document document;
  const Value* data = nullptr;
  const Value* entries = nullptr;
  if (XQJsonReader::parse(response, document)) data = XQJsonReader::member(document.root(), "data");
  if (data != nullptr && data->IsObject()) entries = XQJsonReader::member(*data, "channel_infos");
  if (entries == nullptr || !entries->IsArray()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
    return;
  }
  // Cleared only now that the list is known to be an array; this also wipes a code left by a
  // failed first attempt.
  error.setErrorCode(XQError::EM_NO_ERROR);
  for (const Value& entry : entries->GetArray()) {
    std::shared_ptr<XQConversation> conversation = parseConversation(entry, latestRefused);
    if (!conversation) {
      // One unusable entry stops the reading: if the third of five is bad, the first two stay in
      // |page| and the last two are not looked at.
      error.setErrorCode(XQError::INVALID_CONVERSATION);
      break;
    }
    page.result.push_back(std::move(conversation));
  }
  // |data| cannot be null here, because |entries| was found inside it. The cursor is read even
  // when an entry stopped the loop.
  if (cursorForm) XQJsonReader::getString(*data, "cursor", page.cursor);
}

// "mark_0" and "mark_3" together give 1 | 8 = 9. A bare "mark_" is skipped by the length test, and
// a null or non-array value gives the empty set.
int64_t XQServerConversations::markSetOf(const Value* marks) {
  int64_t set = 0;
  if (marks == nullptr || !marks->IsArray()) return set;
  for (const Value& mark : marks->GetArray()) {
    if (!mark.IsString() || mark.GetStringLength() <= kMarkPrefixLength) continue;
    std::istringstream digits(std::string(mark.GetString() + kMarkPrefixLength,
                                          mark.GetStringLength() - kMarkPrefixLength));
    int number = 0;
    digits >> number;  // no digits read as 0; a number past the int range ends up out of 0..63
    // Marks beyond the 64 bits of the set have no place in it and are left out.
    if (number < 0 || number > 63) continue;
    // The shift is done unsigned because bit 63 is the sign bit of the int64_t result.
    set |= static_cast<int64_t>(uint64_t{1} << number);
  }
  return set;
}

std::shared_ptr<XQConversation> XQServerConversations::parseConversation(const Value& entry, bool& latestRefused) {
  std::string channelId;
  if (!entry.IsObject() || !XQJsonReader::getString(entry, "channel_id", channelId)) return nullptr;
  if (!mServices.conversationManager) return nullptr;
  // The type comes from the channel id's text alone: with "conference" anywhere in it the entry is
  // a group chat, otherwise a single chat.
  const XQConversation::XQConversationType type =
      channelId.find("conference") != std::string::npos ? XQConversation::GROUPCHAT : XQConversation::CHAT;
  const std::string appKey = mServices.configManager ? mServices.configManager->appKey() : std::string();
  const std::string conversationId = XQJidUtil::userIdFromjid(channelId, appKey);
  if (conversationId.empty()) return nullptr;
  std::shared_ptr<XQConversation> conversation =
      mServices.conversationManager->conversationWithType(conversationId, type, true, true, false);
  if (!conversation) return nullptr;

  const Value* top = XQJsonReader::member(entry, "is_top");
  conversation->setPin(top != nullptr && top->IsBool() && top->GetBool());
  // An entry without a pin time sets 0, replacing whatever time the local conversation had.
  int64_t pinnedTime = 0;
  XQJsonReader::getInt64(entry, "update_top_status_time", pinnedTime);
  conversation->setPinnedTime(pinnedTime);
  conversation->setMarkValue(markSetOf(XQJsonReader::member(entry, "marks")));

  const Value* meta = XQJsonReader::member(entry, "meta");
  std::string payload;
  // From here on a missing or unreadable latest message is no failure: the conversation is
  // returned with pin state and marks already applied.
  if (meta == nullptr || !meta->IsObject() || !XQJsonReader::getString(*meta, "payload", payload)) {
    return conversation;
  }
  std::shared_ptr<XQMessage> message = XQMessageEncoder::decodeFromJson(payload, mServices.configManager, false);
  std::string messageId;
  if (!message || !XQJsonReader::getString(*meta, "id", messageId)) return conversation;
  message->setMsgId(messageId);
  int64_t timestamp = 0;
  if (XQJsonReader::getInt64(*meta, "timestamp", timestamp)) {
    message->setLocalTime(timestamp);
    message->setTimestamp(timestamp);
  } else {
    XQLog::error() << "parseConversation: no timestamp for conversation " << conversationId << " message "
                   << messageId;
  }
  // The payload is what the sending client wrote: a message it names as another conversation's
  // is not this entry's latest message, and is not filed here.
  const std::string userName = mServices.configManager ? mServices.configManager->userName() : std::string();
  // The conversation named by the payload is set first only so that inHistoryOf can judge it; once
  // it passes, the entry's own conversation id replaces it below.
  message->setConversationId(XQMessageRoute::namedConversation(*message, userName));
  if (!XQMessageRoute::inHistoryOf(*message, conversation->conversationId())) {
    XQLog::error() << "parseConversation: latest message " << messageId << " of conversation " << conversationId
                   << " names conversation " << message->conversationId() << "; dropped";
    return conversation;
  }
  // These states are this device's view, so they are set here and not taken from the payload. All
  // of them must be in place before insertMessage stores the message.
  message->setIsListened(false);
  message->setConversationId(conversation->conversationId());
  message->setIsReadAcked(false);
  message->setIsDeliverAcked(false);
  message->setIsNeedGroupAck(false);
  message->setStatus(XQMessage::SUCCEEDED);
  message->setMsgDirection(XQMessage::RECEIVE);
  message->setIsRead(true);
  // The message counts as read unless the entry has a positive "unread_num"; a missing or zero
  // count leaves it read.
  int32_t unread = 0;
  if (XQJsonReader::getInt(entry, "unread_num", unread) && unread > 0) message->setIsRead(false);
  if (mServices.configManager && message->from() == mServices.configManager->userName()) {
    message->setMsgDirection(XQMessage::SEND);
  }
  if (mServices.localPaths != nullptr) mServices.localPaths->updateMessageLocalPath(message);
  // A refused message does not drop the conversation: it is still returned, and the flag lets
  // fetch fail the page as a whole. The flag is only ever raised here, so a later entry that
  // succeeds does not hide it.
  if (!conversation->insertMessage(message)) latestRefused = true;
  return conversation;
}

}  // namespace tenvik
