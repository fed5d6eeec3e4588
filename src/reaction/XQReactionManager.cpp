// The reaction REST calls (add, remove, list, detail), the reading of their replies and errors,
// the local rewrite of a message's reactions, and the reaction notifications with their listener
// calls.
#include "src/reaction/XQReactionManager.h"

#include <set>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "src/config/XQDNSManager.h"
#include "src/message/XQMessageEncoder.h"

namespace tenvik {
namespace {

// The encoded user id follows directly after the trailing slash, so the slash must stay. The
// detail call puts "/detail" after the user id, the others go straight on to the query or send a
// body.
constexpr char kReactionPath[] = "/reaction/user/";
// Counts the first try as well: four tries, not four repeats.
constexpr int kMaxAttempts = 4;
// Says that the HTTP exchange went through but the reply body has not been judged yet. It differs
// from the success code 0, and the public operations replace it with the result of reading the
// reply before they fill the error.
constexpr int kNoFailure = -1;
// Reaction failures of the service; they carry the service's text and have no default one.
constexpr int kReactionReachLimit = 1300;
constexpr int kReactionHasBeenOperated = 1301;
constexpr int kReactionOperationIsIllegal = 1302;
// Never destroyed, as the table below: a request may still be made while the process exits.
const XQMap<std::string, XQAttributeValue>& kNoParams = *new const XQMap<std::string, XQAttributeValue>;

// Transient network errors of XQHttpRequest after which a request is sent again.
bool isTransient(long result) { return result == -5 || result == -6; }

// Applied to every value that goes into a path or query. Without it a reaction or id holding "&"
// or "=" would be read as further query parameters.
std::string encode(const std::string& text) { return XQDNSManager::url_encode(text); }

// The "requestStatusCode" of |root|: null when missing.
const rapidjson::Value* statusCode(const rapidjson::Value& root) {
  return XQJsonReader::member(root, "requestStatusCode");
}

// Accepts a missing code (null) and a code that is not a string, and answers false for both, so
// callers need no check of their own first.
bool isOk(const rapidjson::Value* code) { return code && code->IsString() && XQJsonReader::text(*code) == "ok"; }

// The service holds the change, the store does not: the caller hears of it and may make the
// change again.
void refusedWrite(XQError& error) {
  error.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("the reaction could not be stored"));
}

}  // namespace

long performHTTPRequest(std::shared_ptr<XQConfigManager> configManager, const std::string& path,
                        const XQMap<std::string, XQAttributeValue>& params, std::string& response,
                        const std::string& method, long timeoutSeconds) {
  XQVector<std::string> headers;
  // The token is read once, before the loop, so the repeats of one request carry the same
  // Authorization header.
  headers.push_back("Authorization:" + configManager->restToken(false, nullptr));
  headers.push_back("Content-Type:application/json");
  // These methods carry their arguments in the query of the path, so the request is made with the
  // empty parameter map whatever the caller passed.
  const bool withoutBody = method == "DELETE" || method == "GET";
  long result = -1;
  // Results -5, -5, 200 end after the third try with 200; four times -5 returns -5. As the
  // time-out holds for one try, the default of 10 seconds can block the caller for about 40.
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Asked for again on every try, so a repeat goes to whatever base address the configuration
    // gives at that moment.
    const std::string url = configManager->restBaseUrl(true, true) + path;
    XQHttpRequest request(url, headers, withoutBody ? kNoParams : params, timeoutSeconds);
    // Drops what a failed try may have left, so the caller gets the body of the last try alone.
    response.clear();
    result = request.performWithMethod(response, method);
    // An HTTP error such as 500 ends the loop too: the server has answered, and the caller maps
    // that status.
    if (!isTransient(result)) break;
  }
  return result;
}

XQReactionManager::XQReactionManager(std::shared_ptr<XQConfigManager> configManager,
                                     std::shared_ptr<XQSessionManager> sessionManager,
                                     XQReactionChatManagerInterface* chatManager, std::shared_ptr<XQDatabase> database)
    : mConfigManager(std::move(configManager)),
      mSessionManager(std::move(sessionManager)),
      mChatManager(chatManager),
      mDatabase(std::move(database)) {
  // The client is handed a plain pointer to this object, so the destructor has to take it back.
  // Both the session manager and its client may be missing, and then no notifications arrive
  // through this registration.
  if (mSessionManager && mSessionManager->chatClient()) mSessionManager->chatClient()->registerReactionHandler(this);
}

XQReactionManager::~XQReactionManager() {
  if (mSessionManager && mSessionManager->chatClient()) mSessionManager->chatClient()->removeReactionHandler(this);
}

// ---- REST operations ---------------------------------------------------------------------------

int XQReactionManager::request(const XQLoginUserCheck& login, const std::string& path,
                               const XQMap<std::string, XQAttributeValue>& params, const std::string& method,
                               std::string& response, std::string& description) {
  const long status = performHTTPRequest(mConfigManager, path, params, response, method, mRequestTimeoutSeconds);
  // The reply belongs to a login that has ended: it is not looked at.
  XQError ended;
  // Checked before the status, so even a 200 is refused once the login has changed. That keeps the
  // callers from rewriting local messages for a user who has left. The details in the local error
  // object are dropped; the caller gets the bare code.
  if (login.changed(ended, "reaction request")) return XQError::USER_ILLEGAL_ARGUMENT;
  // A 2xx status says nothing yet about the reaction itself: the body may still carry a refusal,
  // which the caller's reply reader finds.
  if (status >= 200 && status <= 299) return kNoFailure;
  return processGeneralRESTResponseError(status, response, description);
}

// Works in a fixed order: check the arguments, send the request, judge the reply, and then change
// the local message. The local copy is touched after the service has accepted, so a refused
// reaction leaves no trace in it.
void XQReactionManager::addReaction(const std::string& messageId, const std::string& reaction, XQError& error) {
  if (messageId.empty()) return error.setErrorCode(XQError::INVALID_PARAM, "'messageId' can not be null");
  if (reaction.empty()) return error.setErrorCode(XQError::INVALID_PARAM, "'reaction' can not be null");
  // Taken before the user id is read, so that a change of login from here on is noticed when the
  // reply arrives.
  const XQLoginUserCheck login(mConfigManager);
  const std::string user = mConfigManager->loginUser();
  XQMap<std::string, XQAttributeValue> params;
  params.insert_or_assign("msgId", XQAttributeValue(messageId));
  params.insert_or_assign("message", XQAttributeValue(reaction));
  std::string response;
  std::string description;
  int code = request(login, kReactionPath + encode(user), params, "POST", response, description);
  if (code == kNoFailure) code = processGeneralSuccessResponse(response);
  // Set on success as well, with code 0. The local rewrite comes afterwards because its refusal
  // has to replace this success code.
  error.setErrorCode(code, description);
  if (code == XQError::EM_NO_ERROR && !updateLocalMessage(messageId, reaction, user, true)) {
    refusedWrite(error);
  }
}

void XQReactionManager::removeReaction(const std::string& messageId, const std::string& reaction, XQError& error) {
  if (messageId.empty()) return error.setErrorCode(XQError::INVALID_PARAM, "'messageId' can not be null");
  if (reaction.empty()) return error.setErrorCode(XQError::INVALID_PARAM, "'reaction' can not be null");
  const XQLoginUserCheck login(mConfigManager);
  const std::string user = mConfigManager->loginUser();
  // DELETE sends no body, so message and reaction travel in the query. User u1 removing "ok" from
  // message m1 gives /reaction/user/u1?msgId=m1&message=ok.
  const std::string path =
      kReactionPath + encode(user) + "?msgId=" + encode(messageId) + "&message=" + encode(reaction);
  std::string response;
  std::string description;
  int code = request(login, path, kNoParams, "DELETE", response, description);
  if (code == kNoFailure) code = processGeneralSuccessResponse(response);
  error.setErrorCode(code, description);
  if (code == XQError::EM_NO_ERROR && !updateLocalMessage(messageId, reaction, user, false)) {
    refusedWrite(error);
  }
}

XQReactionManager::ReactionMap XQReactionManager::getReactionList(const std::vector<std::string>& messageIds,
                                                                  const std::string& messageType,
                                                                  const std::string& groupId, XQError& error) {
  ReactionMap result;
  if (messageType.empty()) {
    error.setErrorCode(XQError::INVALID_PARAM, "'messageType' can not be null");
    return result;
  }
  // The group id is demanded for "groupchat" alone. For another type it may be empty and is then
  // left out of the path, but one that is given is still sent.
  if (messageType == "groupchat" && groupId.empty()) {
    error.setErrorCode(XQError::INVALID_PARAM, "'groupId' can not be null");
    return result;
  }
  if (messageIds.empty()) {
    error.setErrorCode(XQError::INVALID_PARAM, "'messageIdList' can not be null");
    return result;
  }
  const XQLoginUserCheck login(mConfigManager);
  const std::string user = mConfigManager->loginUser();
  // Ids are encoded one by one and joined with raw commas, which act as separators: m1 and m2
  // become "m1,m2". Encoding the joined text instead would encode the separators too.
  std::string ids;
  for (size_t i = 0; i < messageIds.size(); ++i) {
    if (i > 0) ids += ",";
    ids += encode(messageIds[i]);
  }
  std::string path = kReactionPath + encode(user) + "?msgIdList=" + ids + "&msgType=" + encode(messageType);
  if (!groupId.empty()) path += "&groupId=" + encode(groupId);
  std::string response;
  std::string description;
  int code = request(login, path, kNoParams, "GET", response, description);
  if (code == kNoFailure) code = processGetReactionListResponse(response, result);
  // A failed call hands back an empty map, so an empty map alone does not tell failure from "no
  // reactions"; the caller has to look at the error.
  if (code != XQError::EM_NO_ERROR) result.clear();
  error.setErrorCode(code, description);
  return result;
}

std::shared_ptr<XQMessageReaction> XQReactionManager::getReactionDetail(const std::string& messageId,
                                                                        const std::string& reaction,
                                                                        const std::string& cursor,
                                                                        const unsigned long long& pageSize,
                                                                        std::string& nextCursor, XQError& error) {
  if (messageId.empty()) {
    error.setErrorCode(XQError::INVALID_PARAM, "'messageId' can not be null");
    return nullptr;
  }
  if (reaction.empty()) {
    error.setErrorCode(XQError::INVALID_PARAM, "'reaction' can not be null");
    return nullptr;
  }
  // The size is sent as "limit", and a page of zero entries could make no progress, so it is
  // refused before any request.
  if (pageSize == 0) {
    error.setErrorCode(XQError::INVALID_PARAM, "'pageSize' must large then 0");
    return nullptr;
  }
  const XQLoginUserCheck login(mConfigManager);
  const std::string user = mConfigManager->loginUser();
  const std::string path = kReactionPath + encode(user) + "/detail?msgId=" + encode(messageId) +
                           "&message=" + encode(reaction) + "&cursor=" + encode(cursor) +
                           "&limit=" + std::to_string(pageSize);
  std::string response;
  std::string description;
  std::shared_ptr<XQMessageReaction> result;
  int code = request(login, path, kNoParams, "GET", response, description);
  // nextCursor is written when the reply holds a string cursor and otherwise keeps what the caller
  // passed in. A caller that loops over pages should therefore not take an unchanged value for a
  // new one.
  if (code == kNoFailure) code = processGetReactionDetailResponse(response, result, nextCursor);
  if (code != XQError::EM_NO_ERROR) result.reset();
  error.setErrorCode(code, description);
  // May be null without an error, when the reply has no status code or its data does not decode to
  // a reaction; callers must check the pointer too.
  return result;
}

bool XQReactionManager::updateLocalMessage(const std::string& messageId, const std::string& reaction,
                                           const std::string& user, bool add) {
  // True means "nothing was refused", not "something was rewritten": a missing chat manager,
  // message, database or row all count as success, since the service already holds the change.
  if (!mChatManager) return true;
  std::shared_ptr<XQMessage> message = mChatManager->getMessage(messageId);
  if (!message) return true;
  // What the change touches, to be put back when the store refuses it: the list, and the one
  // reaction the change alters in place.
  const XQMessage::ReactionList before = message->reactionList();
  // The copied list holds shared pointers, so it does not preserve the fields of this object. If a
  // count of 2 becomes 3 in place, putting the list back alone would still show 3; hence the
  // count, users and state are copied separately.
  const std::shared_ptr<XQMessageReaction> changed = message->getReaction(reaction);
  // When the reaction is new to the message there is no object to save. Putting back the old list
  // is then enough, as the new entry is not in it.
  const uint16_t count = changed ? changed->count() : 0;
  const std::vector<std::string> users = changed ? changed->userList() : std::vector<std::string>();
  const bool state = changed && changed->state();
  if (add) {
    message->addSelfReaction(reaction, user);
  } else {
    message->removeSelfReaction(reaction, user);
  }
  if (!mDatabase || mDatabase->updateMessage(message, XQDatabase::UPDATE_REACTION)) return true;
  // A message without a row had nothing to rewrite (its row takes the list when it is written);
  // a row the store holds and kept unchanged was refused: the message shows what the row holds.
  if (!mDatabase->isMessageAlreadyExist(message->msgId(), message->isThread())) return true;
  // Restores the object's fields first and then the list that refers to it, which also brings back
  // an entry that the removal took out.
  if (changed) {
    changed->setCount(count);
    changed->setUserList(users);
    changed->setState(state);
  }
  message->setReactionList(before);
  return false;
}

// ---- Replies -----------------------------------------------------------------------------------

int XQReactionManager::processGeneralSuccessResponse(const std::string& response) {
  XQJsonReader::Document document;
  // The root must be known to be an object before the status code is looked up in it, so the order
  // of these conditions matters.
  if (XQJsonReader::parse(response, document) && document.root().IsObject() && isOk(statusCode(document.root()))) {
    return XQError::EM_NO_ERROR;
  }
  XQLog::error() << "reaction request failed, response: " << response;
  return XQError::SERVER_UNKNOWN_ERROR;
}

int XQReactionManager::processGeneralRESTResponseError(long status, const std::string& response,
                                                       std::string& description) {
  // These statuses and the network errors below are decided without reading the body, which may
  // come from something other than the reaction service. The description stays as the caller gave
  // it.
  if (status == 404) return XQError::GENERAL_ERROR;
  if (status == 503) return XQError::SERVER_BUSY;
  if (status == 504) return XQError::SERVER_TIMEOUT;
  // Reached with -5 or -6 when the repeats in performHTTPRequest did not help; the caller sees one
  // code for all three network errors.
  if (status == -3 || isTransient(status)) return XQError::SERVER_NOT_REACHABLE;
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) return XQError::GENERAL_ERROR;
  const rapidjson::Value* text = XQJsonReader::member(document.root(), "error_description");
  if (!text || !text->IsString()) return XQError::SERVER_UNKNOWN_ERROR;
  // Filled before the text is mapped, so the server's words reach the caller even when no known
  // code fits them.
  description = XQJsonReader::text(*text);
  // This text and the next are searched for anywhere in the description, so surrounding words do
  // not matter, unlike in the table below.
  if (description.find("you have no permission to do this") != std::string::npos) return XQError::GENERAL_ERROR;
  if (description.find("group_authorization") != std::string::npos) return XQError::GENERAL_ERROR;
  // Compared as whole texts, case and punctuation included. Status 400 with "the user operation is
  // illegal!" gives 1302; the same text without the exclamation mark gives the unknown-error code.
  static const std::map<std::string, int>& kExactTexts = *new const std::map<std::string, int>{
      {"The quantity has exceeded the limit!", kReactionReachLimit},
      {"the user is already operation this message", kReactionHasBeenOperated},
      {"The user not in this group!", XQError::GROUP_NOT_JOINED},
      {"the user operation is illegal!", kReactionOperationIsIllegal},
      {"this appKey is not open reaction service!", XQError::SERVICE_NOT_ENABLED},
      {"groupId can not be null!", XQError::GROUP_INVALID_ID},
      {"Limit exceeds the maximum quantity limit", XQError::INVALID_PARAM},
      {"msgIdList exceeds the maximum number limit", XQError::INVALID_PARAM},
      {"this message is creating reaction, please try again.", XQError::SERVER_BUSY},
  };
  const auto found = kExactTexts.find(description);
  return found == kExactTexts.end() ? static_cast<int>(XQError::SERVER_UNKNOWN_ERROR) : found->second;
}

int XQReactionManager::processGetReactionListResponse(const std::string& response, ReactionMap& result) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document) || !document.root().IsObject()) return XQError::SERVER_UNKNOWN_ERROR;
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  if (!data) return XQError::SERVER_UNKNOWN_ERROR;
  const rapidjson::Value* code = statusCode(document.root());
  // A reply that has data but no status code counts as a success with nothing read, so the result
  // stays as it was.
  if (!code) return XQError::EM_NO_ERROR;
  if (code->IsString() && !isOk(code)) return XQError::SERVER_UNKNOWN_ERROR;
  if (!data->IsArray()) return XQError::SERVER_UNKNOWN_ERROR;
  for (const auto& element : data->GetArray()) {
    if (!element.IsObject()) continue;
    const rapidjson::Value* id = XQJsonReader::member(element, "msgId");
    const rapidjson::Value* list = XQJsonReader::member(element, "reactionList");
    // An unusable entry is skipped and the rest are still read; one bad element does not fail the
    // whole call.
    if (!id || !id->IsString() || !list || !list->IsArray()) continue;
    // If the reply names a message id twice, the later list replaces the earlier one.
    result[XQJsonReader::text(*id)] = XQMessageEncoder::decodeReactionListFromJson(*list);
  }
  return XQError::EM_NO_ERROR;
}

int XQReactionManager::processGetReactionDetailResponse(const std::string& response,
                                                        std::shared_ptr<XQMessageReaction>& reaction,
                                                        std::string& nextCursor) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document) || !document.root().IsObject()) return XQError::SERVER_UNKNOWN_ERROR;
  const rapidjson::Value* code = statusCode(document.root());
  if (!code) return XQError::EM_NO_ERROR;
  if (code->IsString() && !isOk(code)) return XQError::SERVER_UNKNOWN_ERROR;
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  if (!data || !data->IsObject()) return XQError::SERVER_UNKNOWN_ERROR;
  reaction = XQMessageEncoder::decodeReactionFromJson(*data);
  // The cursor sits inside "data" beside the reaction's fields, not at the root of the reply.
  const rapidjson::Value* cursor = XQJsonReader::member(*data, "cursor");
  if (cursor && cursor->IsString()) nextCursor = XQJsonReader::text(*cursor);
  return XQError::EM_NO_ERROR;
}

// ---- Notifications -----------------------------------------------------------------------------

XQReactionManager::ChangeList XQReactionManager::applyReactionNotification(const std::string& payload,
                                                                         const std::string& user,
                                                                         XQReactionChatManagerInterface* chatManager,
                                                                         XQDatabase* database) {
  ChangeList changes;
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(payload, document) || !document.root().IsObject()) {
    XQLog::error() << "reaction notification is not a JSON object: " << payload;
    return changes;
  }
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  if (!data || !data->IsArray() || !chatManager) return changes;
  for (const auto& element : data->GetArray()) {
    std::string messageId;
    std::string from;
    std::string to;
    const rapidjson::Value* reactions = XQJsonReader::member(element, "reactions");
    // All of these fields are required before anything is touched, so an incomplete element leaves
    // its message unchanged and the loop goes on with the next.
    if (!XQJsonReader::getString(element, "messageId", messageId) || !reactions || !reactions->IsArray() ||
        !XQJsonReader::getString(element, "from", from) || !XQJsonReader::getString(element, "to", to)) {
      continue;
    }
    std::shared_ptr<XQMessage> message = chatManager->getMessage(messageId);
    // A message that is not stored yields no change for the listeners either, even when the
    // element lists operations.
    if (!message) continue;
    // The list in the payload replaces the message's list, and the user's own mark is carried over
    // from here. If the user had "like" and another user's operation arrives for it, "like" stays
    // marked as own.
    std::set<std::string> own;
    for (const auto& reaction : message->reactionList()) {
      if (reaction && reaction->state()) own.insert(reaction->reaction());
    }
    // "stored" becomes the message's new list, "changed" goes to the listeners. A reaction without
    // "op" goes into the first alone; one whose count fell to 0 and that has operations goes into
    // the second alone.
    ReactionList stored;
    ReactionList changed;
    std::vector<std::shared_ptr<XQMessageReactionOperation>> operations;
    for (const auto& item : reactions->GetArray()) {
      std::shared_ptr<XQMessageReaction> reaction = XQMessageEncoder::decodeReactionFromJson(item);
      if (!reaction) continue;
      bool mine = own.count(reaction->reaction()) > 0;
      const rapidjson::Value* ops = XQJsonReader::member(item, "op");
      if (ops) {
        if (!ops->IsArray()) continue;  // an unreadable operation list drops the reaction
        for (const auto& op : ops->GetArray()) {
          std::string operatorId;
          std::string type;
          if (!XQJsonReader::getString(op, "operator", operatorId) ||
              !XQJsonReader::getString(op, "reactionType", type)) {
            continue;
          }
          // Any type other than "create" is taken as a removal.
          const bool added = type == "create";
          // The current user's last operation decides the own state.
          if (operatorId == user) mine = added;
          operations.push_back(
              std::make_shared<XQMessageReactionOperation>(operatorId, reaction->reaction(), added ? 1 : 0));
        }
        // Added even if no operation could be read from the array, so an empty "op" list still
        // reports the reaction as changed.
        changed.push_back(reaction);
      }
      // Set after the operations are read, because they may flip it. The same object may already
      // be in "changed", so the listeners see this final state too.
      reaction->setState(mine);
      if (reaction->count() != 0) stored.push_back(reaction);
    }
    // Keeping the list is enough here, unlike in updateLocalMessage: the new list is built of
    // freshly decoded objects, and the old ones are not altered.
    const XQMessage::ReactionList before = message->reactionList();
    // Must come before the store call, which is given the message and not the list.
    message->setReactionList(stored);
    // Both conditions are needed: a failed update of a message that has no row is no refusal, so
    // the new list stays and the change is told.
    if (database && !database->updateMessageReaction(message) &&
        database->isMessageAlreadyExist(message->msgId(), message->isThread())) {
      // The row kept its reactions: the message shows what the row holds, the change is not
      // told, and the download that brought it comes again once the disk has room.
      message->setReactionList(before);
      chatManager->withholdRefusedUpdate("reaction notice of " + messageId);
      continue;
    }
    if (!changed.empty()) {
      auto change = std::make_shared<XQMessageReactionChange>();
      change->setMessageId(messageId);
      change->setFrom(from);
      change->setTo(to);
      change->setReactionList(changed);
      change->setOperationList(operations);
      changes.push_back(change);
    }
  }
  return changes;
}

void XQReactionManager::handleReactionStr(const std::string& payload) {
  // What the event queues belongs to the login it came in under.
  const XQLoginAtReceipt received = XQSessionManager::eventReceived(mSessionManager.get());
  const std::string user = mConfigManager ? mConfigManager->loginUser() : std::string();
  // Messages and rows are rewritten right here on the calling thread; the listener calls alone are
  // posted. By the time a listener runs, the message already shows the new reactions.
  callbackMessageReactionDidChange(applyReactionNotification(payload, user, mChatManager, mDatabase.get()));
}

void XQReactionManager::callbackMessageReactionDidChange(const ChangeList& changes) {
  // With no listener at this moment nothing is queued, so one added later does not hear of these
  // changes.
  if (changes.empty() || !mSessionManager || mListeners.empty()) return;
  std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread = mSessionManager->callbackThread();
  if (!thread) return;
  // The list of changes is captured by value, because the caller's list is gone by the time the
  // task runs.
  std::function<void()> task = [this, changes] {
    mListeners.runLocked([&] {
      // Over a copy, so a listener may add or remove listeners from inside its call; one removed
      // meanwhile is passed over.
      for (XQReactionManagerListener* listener : mListeners.copy()) {
        if (mListeners.contains(listener)) listener->messageReactionDidChange(changes);
      }
    });
  };
  // Dropped when it runs after the login it came with: the listeners are the next user's.
  thread->executeTask(mSessionManager->forThisLogin(std::move(task), "reaction change"));
}

// ---- Listeners ---------------------------------------------------------------------------------

void XQReactionManager::addListener(XQReactionManagerListener* listener) {
  // Null is kept out here, so the delivery loop can call its entries without checking them.
  if (listener) mListeners.insert(listener);
}

// Takes out the pointer and leaves the listener object alone; it belongs to whoever added it.
void XQReactionManager::removeListener(XQReactionManagerListener* listener) { mListeners.erase(listener); }

void XQReactionManager::clearListeners() { mListeners.clear(); }

}  // namespace tenvik
