/*
 * Asks the server for one page of a conversation's history and merges it into the local store and
 * conversation. fetchHistoryMessages runs the request with at most one repeat and hands a success
 * reply to takePage. That extracts the encoded messages, has convertMessages decode them and drop
 * those that do not belong, and splits the rest into known and new ones under mPageWritesMutex.
 * The order after that matters: storing comes first, then the thumbnail downloads and the
 * conversation's update, so a refused page has no such effects. The error is cleared before each
 * attempt, and whatever stands in it at the end decides whether the caller gets the page or an
 * empty one.
 */
#include "src/chat/XQServerHistoryFetcher.h"

#include "foundation/XQTimeUtil.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/XQConstants.h"
#include "foundation/XQEncryptUtils.h"
#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQMap.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQVector.h"
#include "protocol/Message.h"
#include "src/chat/XQChatManager.h"
#include "src/chat/XQHistoryChatManagerInterface.h"
#include "src/chat/XQMessagePool.h"
#include "src/chat/XQMessageRoute.h"
#include "src/chat/XQReceivedMessageTranslator.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/session/XQSessionLoginStateInterface.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQConversationPrivate.h"
#include "src/store/XQDatabase.h"

namespace tenvik {
namespace {

using rapidjson::Value;

constexpr char kData[] = "data";
constexpr char kMsgs[] = "msgs";
constexpr char kNextKey[] = "next_key";
constexpr char kErrorDescription[] = "error_description";
// Handed back when a good reply names no next page. It differs from the "" of a failed fetch, so
// the caller can tell the two apart.
constexpr char kUndefinedCursor[] = "undefined";

// The request body: the conversation's queue, the cursor, the page size and the filters.
XQMap<std::string, XQAttributeValue> requestBody(const std::string& conversationId,
                                                 XQConversation::XQConversationType type, int pageSize,
                                                 const std::string& cursor,
                                                 const std::shared_ptr<XQFetchMessageOption>& option) {
  XQMap<std::string, XQAttributeValue> body;
  // Chat rooms share the group domain; only CHAT takes the other. The queue is the id, an "@" and
  // that domain.
  const char* domain = type == XQConversation::CHAT ? DEFAULT_CHATDOMAIN : DEFAULT_GROUPDOMAIN;
  body.insert_or_assign("queue", XQAttributeValue(conversationId + "@" + domain));
  body.insert_or_assign("start", XQAttributeValue(cursor));
  body.insert_or_assign("pull_number", XQAttributeValue(pageSize));
  // Without an option no direction is sent either, which leaves the choice to the server.
  if (!option) return body;
  body.insert_or_assign("is_positive", XQAttributeValue(option->direction == 1));
  // A negative time means no limit and is left out. 0 is a real bound and is sent.
  if (option->startTime >= 0) body.insert_or_assign("startTime", XQAttributeValue(static_cast<long long>(option->startTime)));
  if (option->endTime >= 0) body.insert_or_assign("endTime", XQAttributeValue(static_cast<long long>(option->endTime)));
  if (!option->from.empty()) body.insert_or_assign("userId", XQAttributeValue(option->from));
  // The words are joined with commas, without a trailing one and without removing repeats: two
  // COMBINE entries give "txt,txt".
  if (!option->msgTypes.empty()) {
    std::string words;
    for (const XQMessageBody::XQMessageBodyType msgType : option->msgTypes) {
      if (!words.empty()) words += ",";
      words += XQServerHistoryFetcher::messageTypeWord(msgType);
    }
    body.insert_or_assign("msgType", XQAttributeValue(words));
  }
  return body;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

XQServerHistoryFetcher::XQServerHistoryFetcher(Services services) : mServices(std::move(services)) {}

const char* XQServerHistoryFetcher::messageTypeWord(XQMessageBody::XQMessageBodyType type) {
  // The history filter knows no combined kind: it asks for text then.
  return type == XQMessageBody::COMBINE ? ATTR_TYPE_TXT : XQMessageBody::typeName(type);
}

XQServerHistoryFetcher::Page XQServerHistoryFetcher::fetchHistoryMessages(
    const std::string& conversationId, XQConversation::XQConversationType type, XQError& error, int pageSize,
    const std::string& cursor, const std::shared_ptr<XQFetchMessageOption>& option) {
  Page page({}, "");
  XQConfigManager* config = mServices.configManager.get();
  if (mServices.session == nullptr || mServices.session->loginState() != XQSessionLoginStateInterface::LOGGED_IN ||
      config == nullptr) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return page;
  }
  // Taken before the token and the URLs are read, so the checks around each request compare with
  // the login this fetch began under.
  const XQLoginUserCheck login(mServices.configManager);
  const std::string path = XQChatManager::getUrlAppendMultiResource(
      config, "/users/" + XQStringUtil::urlPathSegment(config->userName()) + "/messageroaming?");
  // One list serves both attempts: after a 401 it is passed to resetRestToken, so that the repeat
  // goes out with the renewed token.
  XQVector<std::string> headers;
  headers.push_back("Authorization:" + config->restToken(false));
  headers.push_back("Content-Type:application/json");
  const XQMap<std::string, XQAttributeValue> body = requestBody(conversationId, type, pageSize, cursor, option);
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_FETCHHISTORYMESSAGE);
  const auto start = std::chrono::steady_clock::now();

  std::string baseUrl = config->restBaseUrl(true, false);
  // One flag covers both remedies, so a fetch gets either a new token or the backup host, not
  // both. A server failure followed by a 401 from the backup host ends as
  // USER_AUTHENTICATION_FAILED.
  bool renewedOrSwitched = false;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    error.setErrorCode(XQError::EM_NO_ERROR);
    // A second attempt after a token renewal that the next login overtook would read this user's
    // history under that login's token: nothing of a login that has ended is sent.
    if (login.changed(error, "fetchHistoryMessages")) break;
    XQHttpRequest request(baseUrl + path, headers, body, static_cast<long>(mRequestTimeout.count()));
    std::string response;
    const long status = request.performWithMethod(response, "POST");
    // A page of a login that has ended is neither stored nor applied: the store and the
    // conversations open now are the next user's.
    if (login.changed(error, "fetchHistoryMessages")) break;
    // A success status ends the loop whatever takePage returns. If it fails it has set |error|,
    // and asking again would not help a reply that is unusable or that the store refused.
    if (status >= 200 && status <= 299) {
      takePage(response, conversationId, type, option, page, error);
      break;
    }
    XQLog::error() << "fetchHistoryMessages ret: " << status << " response: " << response;
    XQJsonReader::Document document;
    // Comes before the status is looked at: an error reply that is not a JSON object ends the
    // fetch without a token renewal or a change of host, even for a 401.
    if (!XQJsonReader::parse(response, document) || !document.root().IsObject()) {
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
      break;
    }
    std::string description;
    XQJsonReader::getString(document.root(), kErrorDescription, description);
    bool again = false;
    switch (status) {
      case 400:
        // Only the description tells a page size that is too large from other bad requests. The
        // search is case-sensitive and depends on the server's exact wording.
        error.setErrorCode(contains(description, "pull number cannot be greater") ||
                                   contains(description, "limit is to large")
                               ? XQError::EXCEED_SERVICE_LIMIT
                               : XQError::SERVER_UNKNOWN_ERROR);
        break;
      case 401:
        if (renewedOrSwitched) {
          error.setErrorCode(XQError::USER_AUTHENTICATION_FAILED);
        } else {
          config->resetRestToken(headers, report);
          renewedOrSwitched = true;
          again = true;
        }
        break;
      case 403:
        error.setErrorCode(contains(description, "not open") ? XQError::SERVICE_NOT_ENABLED
                                                             : XQError::SERVER_UNKNOWN_ERROR);
        again = true;
        break;
      case 404:
        error.setErrorCode(XQError::USER_NOT_FOUND);
        break;
      default:
        error.setErrorCode(XQError::SERVER_NOT_REACHABLE, request.getErrorDesc());
        // The error set above stays if there is no backup host. |baseUrl| is then empty, but no
        // further request uses it because |again| remains false.
        if (!renewedOrSwitched) {
          baseUrl = config->restBaseUrl(true, true);
          if (!baseUrl.empty()) {
            renewedOrSwitched = true;
            again = true;
          }
        }
        break;
    }
    if (!again) break;
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  // Whichever path set the error, the caller gets an empty page with an empty cursor.
  if (error.mErrorCode != XQError::EM_NO_ERROR) page = Page({}, "");
  return page;
}

bool XQServerHistoryFetcher::takePage(const std::string& response, const std::string& conversationId,
                                      XQConversation::XQConversationType type,
                                      const std::shared_ptr<XQFetchMessageOption>& option, Page& page,
                                      XQError& error) {
  // |data| and |msgs| point into this document, and |data| is read again for the cursor near the
  // end, so the document must live as long as the function.
  XQJsonReader::Document document;
  const Value* data = nullptr;
  const Value* msgs = nullptr;
  if (XQJsonReader::parse(response, document)) data = XQJsonReader::member(document.root(), kData);
  if (data != nullptr && data->IsObject()) msgs = XQJsonReader::member(*data, kMsgs);
  if (msgs == nullptr || !msgs->IsArray()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
    return false;
  }
  std::vector<std::string> encoded;
  // An element that is no object or has no message text is skipped and does not fail the page.
  for (const Value& element : msgs->GetArray()) {
    std::string text;
    if (element.IsObject() && XQJsonReader::getString(element, ATTR_MSG, text)) encoded.push_back(std::move(text));
  }

  XQHistoryChatManagerInterface* chatManager = mServices.chatManager;
  const std::shared_ptr<XQChatConfigs> options =
      mServices.configManager ? mServices.configManager->getChatConfigs() : nullptr;
  const bool autoTransfer = options && options->isAutoTransferMessageAttachments;
  MessageList result;
  MessageList toStore;
  MessageList toDownload;
  // Decoding needs nothing from the store's check, so it is done before the lock is taken and does
  // not hold up another fetch.
  const MessageList converted = convertMessages(encoded, conversationId);
  std::lock_guard<std::mutex> writes(mPageWritesMutex);
  for (const std::shared_ptr<XQMessage>& message : converted) {
    // A message the store already has goes through handleRoamMessageAck, whose answer decides
    // whether it is returned. It does not enter toStore, so it is neither inserted nor applied to
    // the conversation a second time.
    if (mServices.database && mServices.database->isMessageAlreadyExist(message->msgId(), message->isThread())) {
      if (chatManager == nullptr || chatManager->handleRoamMessageAck(message)) result.push_back(message);
      continue;
    }
    if (chatManager != nullptr && mServices.queueThumbnailDownload && autoTransfer &&
        chatManager->isAutoDownloadMessage(message)) {
      toDownload.push_back(message);
    }
    result.push_back(message);
    // Command messages are returned to the caller but neither stored nor applied to the
    // conversation.
    if (chatManager == nullptr || !chatManager->isCommandMessage(message)) toStore.push_back(message);
  }
  // A page to save that the store refuses is no result: neither returned, applied to its
  // conversation nor downloaded.
  if (option && option->isSave && !storePage(mServices.database.get(), toStore, error)) return false;
  for (const std::shared_ptr<XQMessage>& message : toDownload) mServices.queueThumbnailDownload(message);
  // Set beforehand so that it stands when the reply has no next_key string.
  std::string cursor = kUndefinedCursor;
  XQJsonReader::getString(*data, kNextKey, cursor);
  page = Page(result, cursor);

  // Runs whether or not the page was to be saved; only new messages matter. A page with known
  // messages alone leaves the conversation untouched. The first new message decides for the whole
  // page whether it belongs to a thread.
  if (!toStore.empty() && mServices.conversationManager) {
    std::shared_ptr<XQConversation> conversation = mServices.conversationManager->conversationWithType(
        conversationId, type, true, true, toStore.front()->isThread());
    if (conversation) {
      // |page| was built from |result| before this, so the sorting does not disturb the server's
      // order that the caller receives.
      XQMessagePool::sortHistoryMessages(toStore, option.get());
      conversation->conversationPrivate()->updateConversation(toStore, true);
    }
  }
  return true;
}

bool XQServerHistoryFetcher::storePage(XQDatabase* database, const MessageList& messages, XQError& error) {
  // The order carries the meaning: nothing is inserted without a store or messages, and isOpen is
  // asked only after a failed insert. A failure of a closed store thus counts as true, and only an
  // open one that refuses reaches the error below.
  if (database == nullptr || messages.empty() || database->insertMessages(messages, true) || !database->isOpen()) {
    return true;
  }
  const std::string description = XQDatabase::refusedWriteText("history page");
  XQLog::error() << description;
  error.setErrorCode(XQError::DATABASE_ERROR, description);
  return false;
}

// Each step that fails drops one message and goes on, so a page can come back shorter than the
// server sent it. Without a translator the list is empty, which takePage treats as an empty page
// and not as an error.
XQServerHistoryFetcher::MessageList XQServerHistoryFetcher::convertMessages(
    const std::vector<std::string>& encoded, const std::string& conversationId) const {
  MessageList messages;
  if (!mServices.translator) return messages;
  const XQConfigManager* config = mServices.configManager.get();
  const std::string user = config ? config->loginUser() : std::string();
  const std::string appKey = config ? config->appKey() : std::string();
  const std::string groupDomain = config ? config->groupDomain() : std::string();
  for (const std::string& text : encoded) {
    std::unique_ptr<unsigned char[]> bytes;
    size_t length = 0;
    if (!XQEncryptUtils::b64Decode(text, bytes, length)) continue;
    // The length is passed explicitly because the decoded bytes are binary and may contain zeros,
    // which would cut a plain C string short.
    const protocol::Message message(std::string(reinterpret_cast<const char*>(bytes.get()), length));
    if (message.messageBody() == nullptr) continue;
    std::shared_ptr<XQMessage> converted = mServices.translator->translateMessage(&message);
    if (!converted) continue;
    // As for items received over the chat connection: a peer's item belongs to the conversation
    // with him, a member's to the group or room it came through, whatever conversation its body
    // names.
    const XQMessageRoute route(message, user, XQMessageRoute::isFromService(message.from(), appKey), groupDomain);
    if (route.namesAnotherConversation(*converted)) {
      XQLog::error() << "history message " << converted->msgId() << " from " << message.from().userName()
                     << " names conversation " << converted->conversationId()
                     << ", not the one it came through; dropped";
      continue;
    }
    // A page of one conversation's history holds that conversation's messages (and its threads')
    // only, and in the user's conversation with himself what he sent himself from his other
    // devices.
    if (!XQMessageRoute::inHistoryOf(*converted, conversationId)) {
      XQLog::error() << "history message " << converted->msgId() << " of conversation "
                     << converted->conversationId() << " in a page of " << conversationId << "; dropped";
      continue;
    }
    // Done only after both checks, so a dropped message leaves no thread overview behind, and
    // before the move below empties |converted|.
    mServices.translator->storeThreadOverview(*converted, route);
    messages.push_back(std::move(converted));
  }
  return messages;
}

}  // namespace tenvik
