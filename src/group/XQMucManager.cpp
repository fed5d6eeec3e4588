/*
 * Carries out one REST operation on a group or chat room and turns each answer into an error code.
 * run() takes a filled RestCall, sends an attempt, and hands a 2xx answer to the call's reader or
 * a failure to one of the two mapping methods. These share the retry flag, backup URL and
 * description with run(), and checkRetry then reports the attempt and prepares the next. No
 * operation state is kept in the object: it all lives in run()'s locals, passed by reference. The
 * callback helpers post outcomes to a task thread.
 */
#include "src/group/XQMucManager.h"

#include "foundation/XQHttpRequest.h"
#include "foundation/XQLog.h"
#include "foundation/XQRequestReport.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/group/XQMucManagerInternal.h"

namespace tenvik {

namespace {

// The match is case-sensitive and may lie anywhere in the text, so the mappings below depend on
// the server's exact wording.
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Reads "error" (the error kind) and "error_description" of a JSON error |response|; the
// description is copied into |errorDesc| only when present. Returns whether it held one.
bool readErrorReply(const std::string& response, std::string* kind, std::string& errorDesc) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) return false;
  // The kind is read independently of the description, so a reply holding only "error" can fill it
  // even though the function returns false.
  if (kind != nullptr) XQJsonReader::getString(document.root(), "error", *kind);
  return XQJsonReader::getString(document.root(), "error_description", errorDesc);
}

}  // namespace

XQMucManager::XQMucManager(std::shared_ptr<XQConfigManager> configManager, bool isChatroom, XQMucCreator* creator)
    : mConfigManager(std::move(configManager)), mIsChatroom(isChatroom), mCreator(creator) {}

XQMucManager::~XQMucManager() { mConfigManager.reset(); }

std::string XQMucManager::getUrlAppendMultiResource(const std::string& path) {
  const std::string resource = mConfigManager ? mConfigManager->deviceResource() : std::string();
  if (resource.empty()) return path;
  // Encoding keeps a character such as "&" in the resource from starting another query parameter.
  return path + "&resource=" + XQStringUtil::urlEncode(resource);
}

// The record is dereferenced unchecked, so checkMuc must have accepted it first. On a chat-room
// client, id "123" with suffix "/users?version=v3" gives "/chatrooms/123/users?version=v3".
std::string XQMucManager::mucPath(XQMucPrivate* muc, const std::string& suffix) const {
  std::string id;
  {
    // The lock covers just the copy of the id; encoding and joining work on that copy.
    std::lock_guard<std::recursive_mutex> lock(muc->mMutex);
    id = muc->mMucId;
  }
  return (mIsChatroom ? "/chatrooms/" : "/chatgroups/") + XQStringUtil::urlPathSegment(id) + suffix;
}

bool XQMucManager::checkMuc(XQMucPrivate* muc, XQError& error) const {
  if (muc == nullptr) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(muc->mMutex);
  if (muc->mMucId.empty()) {
    // An empty id would address the collection of all groups or rooms instead of one.
    error.setErrorCode(pick(XQError::GROUP_INVALID_ID, XQError::CHATROOM_INVALID_ID), "");
    return false;
  }
  return true;
}

std::string XQMucManager::currentUser() const {
  return mConfigManager ? mConfigManager->userName() : std::string();
}

int XQMucManager::run(RestCall& call, XQError& error, std::shared_ptr<XQRequestReport> report) {
  bool retry = false;
  int attempt = 0;
  std::string backupUrl;
  std::string errorDesc;
  int code = XQError::EM_NO_ERROR;
  // Built once, before the URL and the first token are read, so both attempts are measured against
  // the login that began the operation.
  const XQLoginUserCheck login(mConfigManager);
  std::string url = (mConfigManager ? mConfigManager->restBaseUrl(true, false) : std::string()) + call.path;
  do {
    XQVector<std::string> headers;
    // The headers are rebuilt for each attempt because a 401 renews the token between them;
    // reusing the first set would repeat the refused token.
    headers.push_back("Authorization:" + (mConfigManager ? mConfigManager->restToken(false, report) : "Bearer "));
    for (const std::string& line : call.extraHeaders) headers.push_back(line);
    // A retry after a token renewal that the next user's login overtook would go out under that
    // user's token: no request of a login that has ended is sent.
    if (login.changed(error, call.reportName)) return XQError::USER_ILLEGAL_ARGUMENT;
    std::unique_ptr<XQHttpRequest> request;
    std::string response;
    long status;
    if (call.send) {
      // A send function must set the request even when the transfer fails, since checkRetry is
      // given a reference to it below.
      status = call.send(url, headers, response, request);
    } else {
      request = std::make_unique<XQHttpRequest>(url, headers, call.body, call.timeout);
      status = request->performWithMethod(response, call.method);
    }
    if (call.logLine) XQLog::info() << call.logLine(status);
    // Standing before the reader and checkRetry, this keeps an aborted attempt from changing the
    // record or being reported.
    if (call.abort && call.abort()) {
      error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
      return XQError::USER_ILLEGAL_ARGUMENT;
    }
    // The answer of a login that has ended is not read into the record, and the caller, seeing
    // the failure, changes none of the present login's caches, store or listeners.
    if (login.changed(error, call.reportName)) return XQError::USER_ILLEGAL_ARGUMENT;
    if (XQHttpRequest::isSuccessStatus(status)) {
      // The reader cannot touch the retry flag, so a first 2xx answer ends the loop even when its
      // reader returns an error code.
      code = call.reader ? call.reader(response) : XQError::EM_NO_ERROR;
    } else if (call.listMapping) {
      code = processMucsListRESTResponseError(status, response, retry, backupUrl, errorDesc, report);
    } else {
      code = processGeneralRESTResponseError(status, response, retry, backupUrl, errorDesc, report);
    }
    checkRetry(retry, static_cast<XQError::XQErrorCode>(code), url, backupUrl, call.path, errorDesc, attempt,
               static_cast<short>(status), *request, call.reportName, report);
  } while (retry && attempt < 2);
  // The code is that of the last attempt: a first failure followed by a successful repeat ends
  // with what the reader returned.
  error.setErrorCode(code, errorDesc);
  return code;
}

void XQMucManager::checkRetry(bool retry, XQError::XQErrorCode code, std::string& url, const std::string& backupUrl,
                              const std::string& path, std::string& errorDesc, int& attempt, short status,
                              XQHttpRequest& request, const std::string& reportName,
                              std::shared_ptr<XQRequestReport> report) {
  // Counting comes first, so reports number attempts from 1 and the loop in run() stops once the
  // count is 2.
  ++attempt;
  if (report) {
    // A local copy takes the request's own error text, leaving the description meant for the
    // caller as it was.
    std::string description = errorDesc;
    if (!XQHttpRequest::isSuccessStatus(status) && description.empty()) description = request.getErrorDesc();
    const std::string name = reportName + (mIsChatroom ? "_chatroom" : "_group");
    // The report is made before the URL may change, so it names the host that gave this answer. A
    // negative status is reported as "httpFail" in place of the description.
    report->requestCollectRestEvent(name, attempt, request.httpTimeSpent(), status,
                                    status < 0 ? "httpFail" : description, url, request.httpMethod());
  }
  if (!retry) return;
  // After a 401 the code is EM_NO_ERROR, so the URL stays and just the token differs.
  if (code == XQError::SERVER_NOT_REACHABLE && !backupUrl.empty()) url = backupUrl + path;
  // Without this, the text of a failed first attempt would accompany the result of a successful
  // second one.
  errorDesc.clear();
}

// The retry flag is both input and output: on entry, true means an earlier attempt already asked
// for this one.
int XQMucManager::processGeneralRESTResponseError(long status, const std::string& response, bool& retry,
                                                  std::string& backupUrl, std::string& errorDesc,
                                                  std::shared_ptr<XQRequestReport> report) {
  XQLog::info() << "processGeneralRESTResponseError:: retCode: " << status << " response: " << response;
  std::string kind;
  const bool described = readErrorReply(response, &kind, errorDesc);
  // These phrases are tested before the status, so a 401 that carries one is a permission error
  // and renews no token.
  if (described && (contains(errorDesc, "you have no permission to do this") ||
                    contains(errorDesc, "group_authorization") || contains(errorDesc, "owner can not quit group"))) {
    retry = false;
    return pick(XQError::GROUP_PERMISSION_DENIED, XQError::CHATROOM_PERMISSION_DENIED);
  }
  switch (status) {
    case 400:
      if (kind == "illegal_argument") {
        retry = false;
        return pick(XQError::GROUP_INVALID_ID, XQError::CHATROOM_INVALID_ID);
      }
      // Both clients share these codes: a description with "are not members of this group" gives
      // GROUP_NOT_JOINED for a chat room too. A 400 of another kind goes on to the backup host.
      if (kind == "invalid_parameter") {
        retry = false;
        return contains(errorDesc, "are not members of this group") ? XQError::GROUP_NOT_JOINED
                                                                    : XQError::INVALID_PARAM;
      }
      break;
    case 401:
      // Renewal happens only if no retry was asked for before. EM_NO_ERROR is a placeholder here,
      // as the loop surely runs again; a 401 on the second attempt becomes
      // USER_AUTHENTICATION_FAILED.
      if (!retry) {
        if (mConfigManager) mConfigManager->restToken(true, report);
        retry = true;
        return XQError::EM_NO_ERROR;
      }
      retry = false;
      return XQError::USER_AUTHENTICATION_FAILED;
    case 403:
      retry = false;
      // This sentence is compared with the whole "error" field, whereas the cases after it search
      // the description. A 403 matching none of them counts as permission denied.
      if (kind == "announce info length exceeds limit!") return XQError::USER_ILLEGAL_ARGUMENT;
      if (contains(errorDesc, "already in group")) return XQError::GROUP_ALREADY_JOINED;
      if (contains(errorDesc, "group is disabled")) return XQError::GROUP_DISABLED;
      if (contains(errorDesc, "group_name_violation")) return XQError::GROUP_NAME_VIOLATION;
      if (contains(errorDesc, "member list is full")) {
        return pick(XQError::GROUP_MEMBERS_FULL, XQError::CHATROOM_MEMBERS_FULL);
      }
      if (contains(errorDesc, "is in the blacklist")) {
        return pick(XQError::GROUP_USER_IN_BLOCKLIST, XQError::CHATROOM_USER_IN_BLOCKLIST);
      }
      return pick(XQError::GROUP_PERMISSION_DENIED, XQError::CHATROOM_PERMISSION_DENIED);
    case 404:
      retry = false;
      return pick(XQError::GROUP_INVALID_ID, XQError::CHATROOM_INVALID_ID);
    case 413:
      retry = false;
      return XQError::FILE_TOO_LARGE;
    case 429:
      retry = false;
      return XQError::EXCEED_SERVICE_LIMIT;
    case 503:
      retry = false;
      return XQError::SERVER_BUSY;
    default:
      break;
  }
  backupUrl = mConfigManager ? mConfigManager->restBaseUrl(true, true) : std::string();
  // With no backup host the flag keeps its value, so a first attempt ends the operation with
  // SERVER_NOT_REACHABLE.
  if (!backupUrl.empty()) retry = true;
  return XQError::SERVER_NOT_REACHABLE;
}

// Has fewer rules than the general mapping: a 403, 429 or 503 without a known phrase is tried on
// the backup host, and a 404 means USER_NOT_FOUND instead of an invalid id.
int XQMucManager::processMucsListRESTResponseError(long status, const std::string& response, bool& retry,
                                                   std::string& backupUrl, std::string& errorDesc,
                                                   std::shared_ptr<XQRequestReport> report) {
  XQLog::info() << "processMucsListRESTResponseError:: retCode: " << status << " response: " << response;
  if (readErrorReply(response, nullptr, errorDesc) && contains(errorDesc, "you have no permission to do this")) {
    retry = false;
    return pick(XQError::GROUP_PERMISSION_DENIED, XQError::CHATROOM_PERMISSION_DENIED);
  }
  if (status == 400 && contains(errorDesc, "query param reaches limit")) {
    retry = false;
    return XQError::INVALID_PARAM_EXCEEDS_MAXIMUM;
  }
  if (status == 401) {
    if (!retry) {
      if (mConfigManager) mConfigManager->restToken(true, report);
      retry = true;
      return XQError::EM_NO_ERROR;
    }
    retry = false;
    return XQError::USER_AUTHENTICATION_FAILED;
  }
  if (status == 404) {
    retry = false;
    return XQError::USER_NOT_FOUND;
  }
  backupUrl = mConfigManager ? mConfigManager->restBaseUrl(true, true) : std::string();
  if (!backupUrl.empty()) retry = true;
  return XQError::SERVER_NOT_REACHABLE;
}

void XQMucManager::callbackProgress(std::shared_ptr<XQCallback> callback,
                                    std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread, int progress) {
  if (!callback || !thread) return;
  // Capturing the shared pointer keeps the callback alive until the task has run.
  thread->executeTask([callback, progress] { callback->onProgress(progress); });
}

void XQMucManager::callbackSuccess(std::shared_ptr<XQCallback> callback,
                                   std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread) {
  if (!callback || !thread) return;
  thread->executeTask([callback] { callback->onSuccess(); });
}

void XQMucManager::callbackFail(std::shared_ptr<XQCallback> callback,
                                std::shared_ptr<XQTaskQueue::XQTaskQueueThread> thread,
                                std::shared_ptr<XQError> error) {
  if (!callback || !thread) return;
  // The task shares the error object instead of copying it, so a change made before it runs would
  // show in onFail.
  thread->executeTask([callback, error] { callback->onFail(error); });
}

}  // namespace tenvik
