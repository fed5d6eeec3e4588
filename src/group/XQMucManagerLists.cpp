// The list reads: joined groups, public groups and chat rooms by page or cursor, and the number
// of joined groups or rooms. Each attempt ends the operation when the logged-in user changed
// while the request was out.
#include "foundation/XQLog.h"
#include "src/config/XQConfigManager.h"
#include "src/group/XQMucManager.h"
#include "src/group/XQMucManagerInternal.h"

namespace tenvik {


// Turns one list reply into objects and appends them to list, so entries the caller already had
// stay in front. The result is SERVER_UNKNOWN_ERROR when the reply does not parse or lacks the
// expected array, and in that case list, cursor and count are left untouched. An empty array is a
// success that adds nothing.
int XQMucManager::processFetchMucsResponse(const std::string& response,
                                           std::vector<std::shared_ptr<XQBaseObject>>& list, MucFetchMucType type,
                                           bool isPublic, std::string& cursor, int& count, bool entities) {
  XQJsonReader::Document document;
  const rapidjson::Value* items = nullptr;
  if (XQJsonReader::parse(response, document)) {
    // items points into document, so document has to outlive the loop below. The array is named
    // "entities" for the read that can ask for affiliations and role, and "data" for the other
    // reads.
    items = XQJsonReader::arrayMember(document.root(), entities ? "entities" : "data");
  }
  if (items == nullptr) {
    XQLog::info() << "processFetchMucsResponse:: response: " << response;
    return XQError::SERVER_UNKNOWN_ERROR;
  }
  for (const auto& element : items->GetArray()) {
    std::shared_ptr<XQBaseObject> object;
    if (mIsChatroom) {
      object = chatroomFromJsonObject(element);
    } else if (isPublic) {
      object = publicGroupFromJsonObject(element);
    } else {
      object = groupFromJsonObject(element);
    }
    // An element that yields no object is dropped without failing the reply, so list can grow by
    // fewer entries than the array held.
    if (object) list.push_back(std::move(object));
  }
  // A reply without a cursor empties the out value, so a cursor from an earlier page cannot be
  // taken for the next one. A missing count has no such reset here.
  if (type == FETCH_BY_CURSOR) {
    if (!XQJsonReader::getString(document.root(), "cursor", cursor)) cursor.clear();
  } else {
    XQJsonReader::getInt(document.root(), "count", count);
  }
  return XQError::EM_NO_ERROR;
}

// Common request path of the list reads: the callers build the path and log texts, and this method
// adds the user check and the reader. What the reader finds goes straight into the caller's list,
// cursor and count.
void XQMucManager::fetchMucList(const std::string& path, const std::string& logPrefix, const std::string& reportName,
                                const std::string& changedLog, std::vector<std::shared_ptr<XQBaseObject>>& list,
                                MucFetchMucType type, bool isPublic, std::string& cursor, int& count, bool entities,
                                XQError& error, std::shared_ptr<XQRequestReport> report) {
  // The user is copied before the request goes out, because abort compares it with the user logged
  // in at that later moment.
  const std::string user = currentUser();
  RestCall call;
  call.path = path;
  call.timeout = mTimeouts.longRequest;
  call.reportName = reportName;
  call.listMapping = true;
  call.logLine = [logPrefix](long status) { return logPrefix + " retCode: " + std::to_string(status); };
  // Returning true ends the operation, so a list asked for by one user is not delivered to the
  // next. The log line names the user who started the read, not the new one.
  call.abort = [this, user, changedLog] {
    if (currentUser() == user) return false;
    XQLog::error() << changedLog << user;
    return true;
  };
  // list, cursor and count are captured by reference, so the reader must not be used after this
  // call returns. The small flags are copied.
  call.reader = [&, type, isPublic, entities](const std::string& response) {
    return processFetchMucsResponse(response, list, type, isPublic, cursor, count, entities);
  };
  run(call, error, std::move(report));
}

// Reads joined groups, public groups or chat rooms by page, with the entries taken from "data". On
// a chat room manager isPublic does not affect the path, since mIsChatroom is tested first.
void XQMucManager::fetchMucsByPage(int pageNum, int pageSize, bool isPublic,
                                   std::vector<std::shared_ptr<XQBaseObject>>& list, int& count, XQError& error,
                                   std::shared_ptr<XQRequestReport> report) {
  std::string path;
  if (mIsChatroom) {
    path = "/chatrooms?version=v3";
  } else if (isPublic) {
    path = "/publicchatgroups?version=v3";
  } else {
    path = "/users/" + XQStringUtil::urlPathSegment(currentUser()) + "/joined_chatgroups?detail=true&version=v3";
  }
  path = getUrlAppendMultiResource(path);
  // Pages count from 1 here: page 2 of size 20 adds "&pagenum=2&pagesize=20", while page 0 or size
  // 0 leaves out both parameters. Each path above already has its "?", so "&" is right.
  if (pageNum > 0 && pageSize > 0) {
    path += "&pagenum=" + std::to_string(pageNum) + "&pagesize=" + std::to_string(pageSize);
  }
  const std::string logPrefix = "fetchMucsByPage:: pageNum: " + std::to_string(pageNum) +
                                " pageSize: " + std::to_string(pageSize) + " isPublic: " + (isPublic ? "1" : "0");
  // Only fills the parameter: with FETCH_BY_PAGE the reader stores a count and never touches the
  // cursor.
  std::string cursor;
  fetchMucList(path, logPrefix, "fetchWithPage", "fetchMucsByPage: user changed: ", list, FETCH_BY_PAGE, isPublic,
               cursor, count, false, error, std::move(report));
}

// Reads the current user's groups from another endpoint, whose entries are taken from "entities",
// and can ask for affiliations and the role. Both flags are ignored for chat rooms, and the count
// is not handed to the caller.
void XQMucManager::fetchMucsByPage(int pageNum, int pageSize, std::vector<std::shared_ptr<XQBaseObject>>& list,
                                   XQError& error, std::shared_ptr<XQRequestReport> report, bool needAffiliations,
                                   bool needRole) {
  std::string path;
  if (mIsChatroom) {
    path = "/chatrooms?version=v3";
  } else {
    // The path ends in a bare "?" so that each optional parameter can begin with "&", whichever
    // flags are set.
    path = "/chatgroups/user/" + XQStringUtil::urlPathSegment(currentUser()) + "?";
    if (needAffiliations) path += "&needAffiliations=true";
    if (needRole) path += "&needRole=true";
  }
  path = getUrlAppendMultiResource(path);
  // Page 0 is valid here, unlike in the other overload: page 0 of size 20 sends
  // "&pagenum=0&pagesize=20", and only a negative page or a size below 1 drops both.
  if (pageNum >= 0 && pageSize > 0) {
    path += "&pagenum=" + std::to_string(pageNum) + "&pagesize=" + std::to_string(pageSize);
  }
  const std::string logPrefix = "fetchMucsByPage:: pageNum: " + std::to_string(pageNum) +
                                " pageSize: " + std::to_string(pageSize) +
                                " needAffiliations: " + (needAffiliations ? "1" : "0") +
                                " needRole: " + (needRole ? "1" : "0");
  std::string cursor;
  int count = 0;
  fetchMucList(path, logPrefix, "fetchWithPage", "fetchMucsByPage: user changed: ", list, FETCH_BY_PAGE, false,
               cursor, count, true, error, std::move(report));
}

// Reads one page from cursor on and puts the cursor of the following page into nextCursor, which
// is empty when the reply names none. Pass it back as cursor to go on; an empty cursor starts at
// the beginning.
void XQMucManager::fetchMucsByCursor(const std::string& cursor, int pageSize, bool isPublic,
                                     std::vector<std::shared_ptr<XQBaseObject>>& list, std::string& nextCursor,
                                     XQError& error, std::shared_ptr<XQRequestReport> report) {
  std::string path;
  if (mIsChatroom) {
    path = "/chatrooms?version=v3";
  } else if (isPublic) {
    path = "/publicchatgroups?version=v3";
  } else {
    path = "/users/" + XQStringUtil::urlPathSegment(currentUser()) + "/joined_chatgroups?detail=true&version=v3";
  }
  path = getUrlAppendMultiResource(path);
  // The cursor is sent only along with a limit, so with pageSize 0 a given cursor has no effect on
  // the request.
  if (pageSize > 0) {
    path += "&limit=" + std::to_string(pageSize);
    if (!cursor.empty()) path += "&cursor=" + XQStringUtil::urlEncode(cursor);
  }
  const std::string logPrefix = "fetchMucsByCursor:: cursor: " + cursor + " pageSize: " + std::to_string(pageSize) +
                                " isPublic: " + (isPublic ? "1" : "0");
  int count = 0;
  fetchMucList(path, logPrefix, "fetchWithCursor", "fetchMucsByCursor: user changed: ", list, FETCH_BY_CURSOR,
               isPublic, nextCursor, count, false, error, std::move(report));
}

// Returns the number of joined groups or rooms, or -1 when no usable number was read; 0 is a real
// answer, so callers must tell the two apart.
int XQMucManager::fetchMucsCount(XQError& error, std::shared_ptr<XQRequestReport> report) {
  const std::string user = currentUser();
  int result = -1;
  RestCall call;
  call.path = (mIsChatroom ? "/chatrooms/user/" : "/chatgroups/user/") + XQStringUtil::urlPathSegment(user) + "/joined_count";
  // Without a config manager, or with an empty device resource, the path goes out with no query at
  // all. This path has no "?" before this point, so the resource parameter brings its own.
  const std::string resource = mConfigManager ? mConfigManager->deviceResource() : std::string();
  if (!resource.empty()) call.path += "?resource=" + XQStringUtil::urlEncode(resource);
  call.timeout = mTimeouts.longRequest;
  call.reportName = "fetchMucsCount";
  call.logLine = [](long status) { return "fetchMucsCount:" + std::to_string(status); };
  call.abort = [this, user] {
    if (currentUser() == user) return false;
    XQLog::error() << "fetchMucsCount: user changed: " << user;
    return true;
  };
  call.reader = [&result](const std::string& response) {
    XQJsonReader::Document document;
    int32_t number = 0;
    // result changes only once the reply has parsed and "data" was read as an integer, which keeps
    // the -1 for every refused reply.
    if (XQJsonReader::parse(response, document) && XQJsonReader::getInt(document.root(), "data", number)) {
      result = number;
      return static_cast<int>(XQError::EM_NO_ERROR);
    }
    XQLog::error() << "fetchMucsCount: response:" << response;
    return static_cast<int>(XQError::SERVER_UNKNOWN_ERROR);
  };
  run(call, error, std::move(report));
  return result;
}

}  // namespace tenvik
