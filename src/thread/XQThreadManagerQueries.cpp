// The chat-thread manager's read operations: the details of one thread, the thread lists of a
// group and of the user, the members of a thread and the last messages of threads, with the
// readers of their replies. None of them touches the manager's caches or calls a listener.
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "src/message/XQMessageEncoder.h"
#include "src/thread/XQThreadManager.h"

namespace tenvik {
namespace {

// The paging query of the thread lists: cursor (even an empty one), limit and the last-message
// switch, sent only for a positive page size.
std::string listPaging(const std::string& cursor, int pageSize) {
  // The text starts with '&' because the callers append it to a path that already has its '?'. An
  // empty cursor with page size 20 gives "&cursor=&limit=20&message=true", while size 0 or below
  // gives nothing, so the cursor is then not sent either.
  if (pageSize <= 0) return std::string();
  return "&cursor=" + XQStringUtil::urlEncode(cursor) + "&limit=" + std::to_string(pageSize) + "&message=true";
}

// Reads the next cursor from the top-level "properties" of |root| into |cursor|: a string
// "cursor" replaces it, an object without one keeps it, anything else empties it.
void readCursor(const rapidjson::Value& root, std::string& cursor) {
  const rapidjson::Value* properties = XQJsonReader::member(root, "properties");
  if (!properties || !properties->IsObject()) {
    cursor.clear();
    return;
  }
  // The callers seed |cursor| with the one they asked for, so a reply whose "properties" hold no
  // string cursor hands the request's own cursor back.
  XQJsonReader::getString(*properties, "cursor", cursor);
}

}  // namespace

std::shared_ptr<XQThreadEvent> XQThreadManager::getThreadDetail(const std::string& threadId, XQError& error) {
  if (threadId.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return nullptr;
  }
  std::shared_ptr<XQThreadEvent> thread;
  ThreadRequest request;
  request.path = getUrlAppendMultiResource("/thread/" + XQStringUtil::urlPathSegment(threadId) + "?");
  request.method = "GET";
  // The reader fills the local |thread| by reference, so it has to run before performRequest
  // returns. The same holds for the other readers in this file.
  request.readReply = [&thread](const std::string& response) {
    return processDetailResponse(response, thread, false);
  };
  if (performRequest(request, error) != XQError::EM_NO_ERROR) return nullptr;
  return thread;
}

// Runs the GET for both thread lists; |path| must already carry its paging, as |cursor| is not
// sent from here. It only seeds the returned value, which the reader replaces or empties according
// to the reply.
std::string XQThreadManager::requestThreadList(const std::string& cursor, const std::string& path, XQError& error,
                                               std::vector<std::shared_ptr<XQThreadEvent>>& threads) {
  std::string next = cursor;
  threads.clear();
  ThreadRequest request;
  request.path = path;
  request.method = "GET";
  request.jsonContentType = false;
  request.readReply = [&next, &threads](const std::string& response) {
    return processFetchMucsResponse(response, next, threads);
  };
  // Whatever the reader had collected is dropped on failure, so a caller never gets a partial list
  // together with an error.
  if (performRequest(request, error) != XQError::EM_NO_ERROR) threads.clear();
  return next;
}

XQCursorResultRaw<std::shared_ptr<XQThreadEvent>> XQThreadManager::fetchThreadListOfGroup(
    const std::string& cursor, int pageSize, const std::string& parentId, bool joined, XQError& error) {
  XQCursorResultRaw<std::shared_ptr<XQThreadEvent>> page;
  // Checked before the group id, so a call outside login state 2 reports USER_NOT_LOGIN even when
  // |parentId| is empty as well.
  if (!mSessionManager || mSessionManager->loginState() != 2) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return page;
  }
  if (parentId.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return page;
  }
  // For group "g1" and user "u1" the path is "/threads/chatgroups/g1", with "/user/u1" added when
  // |joined| holds. Each id is encoded as one path segment, and the '?' must come after the user
  // part and before the paging.
  std::string path = "/threads/chatgroups/" + XQStringUtil::urlPathSegment(parentId);
  if (joined) path += "/user/" + XQStringUtil::urlPathSegment(loginUser());
  path = getUrlAppendMultiResource(path + "?") + listPaging(cursor, pageSize);
  std::vector<std::shared_ptr<XQThreadEvent>> threads;
  const std::string next = requestThreadList(cursor, path, error, threads);
  // On failure the default page goes back, without the request's cursor; fetchMineJoinedThreadList
  // differs here.
  if (error.mErrorCode == XQError::EM_NO_ERROR) page = XQCursorResultRaw<std::shared_ptr<XQThreadEvent>>(threads, next);
  return page;
}

XQCursorResultRaw<std::shared_ptr<XQThreadEvent>> XQThreadManager::fetchMineJoinedThreadList(const std::string& cursor,
                                                                                             int pageSize,
                                                                                             XQError& error) {
  if (!mSessionManager || mSessionManager->loginState() != 2) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return {};
  }
  const std::string path =
      getUrlAppendMultiResource("/threads/user/" + XQStringUtil::urlPathSegment(loginUser()) + "?") + listPaging(cursor, pageSize);
  std::vector<std::shared_ptr<XQThreadEvent>> threads;
  const std::string next = requestThreadList(cursor, path, error, threads);
  // Built on failure too: the threads are empty by then, but |next| is still passed on. Only
  // |error| tells a failed call from an empty last page.
  return XQCursorResultRaw<std::shared_ptr<XQThreadEvent>>(threads, next);
}

// Appends the readable threads of "entities" to |threads|. Unparsable JSON or a missing "entities"
// returns before the cursor is read, leaving it as it was; "entities" of another type than array
// is an error as well, but the cursor is still taken from the reply.
XQError::XQErrorCode XQThreadManager::processFetchMucsResponse(const std::string& response, std::string& cursor,
                                                               std::vector<std::shared_ptr<XQThreadEvent>>& threads) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) return XQError::SERVER_UNKNOWN_ERROR;
  const rapidjson::Value* entities = XQJsonReader::member(document.root(), "entities");
  if (!entities) return XQError::SERVER_UNKNOWN_ERROR;
  XQError::XQErrorCode code = XQError::SERVER_UNKNOWN_ERROR;
  if (entities->IsArray()) {
    code = XQError::EM_NO_ERROR;
    for (const auto& element : entities->GetArray()) {
      // An element that yields no thread is skipped without failing the page, so a page can hold
      // fewer threads than the reply listed.
      if (std::shared_ptr<XQThreadEvent> thread = threadFromJsonObject(element)) threads.push_back(thread);
    }
  }
  readCursor(document.root(), cursor);
  return code;
}

XQCursorResultRaw<std::string> XQThreadManager::fetchThreadMembers(const std::string& threadId,
                                                                   const std::string& cursor, int pageSize,
                                                                   XQError& error) {
  // The caller must pass in a clear |error|: one already set ends the call here, unchanged and
  // without a request.
  if (error.mErrorCode != XQError::EM_NO_ERROR) return {};
  std::string path = getUrlAppendMultiResource("/thread/" + XQStringUtil::urlPathSegment(threadId) + "/users?");
  // Unlike in listPaging, an empty cursor is left out: size 50 without a cursor adds just
  // "&limit=50". Without a positive size the cursor is not sent at all.
  if (pageSize > 0) {
    path += "&limit=" + std::to_string(pageSize);
    if (!cursor.empty()) path += "&cursor=" + XQStringUtil::urlEncode(cursor);
  }
  std::string next = cursor;
  std::vector<std::string> members;
  ThreadRequest request;
  request.path = path;
  request.method = "GET";
  request.jsonContentType = false;
  request.readReply = [&next, &members](const std::string& response) {
    return processFetchCursorMembersResponse(response, next, members);
  };
  // The returned code can be ignored, since |error| carries the outcome and |members| needs no
  // clearing: the reader adds names only after its last failing check, so a reply it refuses
  // leaves the list empty.
  performRequest(request, error);
  return XQCursorResultRaw<std::string>(members, next);
}

XQError::XQErrorCode XQThreadManager::processFetchCursorMembersResponse(const std::string& response,
                                                                        std::string& cursor,
                                                                        std::vector<std::string>& members) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) return XQError::SERVER_UNKNOWN_ERROR;
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  if (!data) return XQError::SERVER_UNKNOWN_ERROR;
  // A missing "data" is an error, but "data" without an "affiliations" array counts as a page with
  // no members. Entries that are not strings are skipped.
  if (const rapidjson::Value* affiliations = XQJsonReader::arrayMember(*data, "affiliations");
      affiliations && affiliations->IsArray()) {
    for (const auto& element : affiliations->GetArray()) {
      if (element.IsString()) members.push_back(XQJsonReader::text(element));
    }
  }
  readCursor(document.root(), cursor);
  return XQError::EM_NO_ERROR;
}

std::map<std::string, std::shared_ptr<XQMessage>> XQThreadManager::getLastMessageAccordingThreads(
    const std::vector<std::string>& threadIds, XQError& error) {
  std::map<std::string, std::shared_ptr<XQMessage>> messages;
  // An empty id list, or an |error| already set on entry, ends as USER_ILLEGAL_ARGUMENT before any
  // request is made.
  if (error.mErrorCode != XQError::EM_NO_ERROR || threadIds.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return messages;
  }
  ThreadRequest request;
  request.path = getUrlAppendMultiResource("/thread/message?");
  request.method = "POST";
  request.params.insert_or_assign("threadIds", XQAttributeValue(threadIds));
  request.readReply = [this, &messages](const std::string& response) {
    // The reader reports success whatever the body holds, so an unreadable reply gives an empty
    // map and no error of its own. Callers should look each thread id up rather than expect an
    // entry for every id they sent.
    processMessage(response, messages);
    return XQError::EM_NO_ERROR;
  };
  if (performRequest(request, error) != XQError::EM_NO_ERROR) messages.clear();
  return messages;
}

void XQThreadManager::processMessage(const std::string& response,
                                     std::map<std::string, std::shared_ptr<XQMessage>>& messages) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) return;
  const rapidjson::Value* entities = XQJsonReader::member(document.root(), "entities");
  if (!entities || !entities->IsArray()) return;
  for (const auto& element : entities->GetArray()) {
    const rapidjson::Value* id = XQJsonReader::member(element, "thread_id");
    const rapidjson::Value* last = XQJsonReader::member(element, "last_message");
    if (!id || !last) continue;
    const std::string threadId = id->IsString() ? XQJsonReader::text(*id) : std::string();
    if (threadId.empty()) continue;
    // The decoder takes JSON text, so the "last_message" subtree is written out again first. The
    // message is only returned, not inserted into a conversation.
    std::shared_ptr<XQMessage> message =
        XQMessageEncoder::decodeMessageFromJson(XQJsonReader::write(*last), mConfigManager);
    // emplace keeps the first message when a thread id occurs twice in the reply; an undecodable
    // message leaves its thread out of the map.
    if (message) messages.emplace(threadId, message);
  }
}

}  // namespace tenvik
