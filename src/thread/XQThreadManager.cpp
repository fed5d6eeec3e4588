// The chat-thread manager's REST frame (two attempts, error mapping, backup host and token
// renewal), its thread operations, its two caches and the readers of operation replies. The
// queries are in XQThreadManagerQueries.cpp, the protocol events in XQThreadManagerEvents.cpp.
#include "src/thread/XQThreadManager.h"

#include <utility>

#include "foundation/XQHttpRequest.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeUtil.h"
#include "src/config/XQLoginUserCheck.h"

namespace tenvik {
namespace {

// Searched for within error_description, so a reply with this wording is a permission error
// whatever its status and service code.
constexpr char kNoPermission[] = "you have no permission to do this";

// Every name from outside goes into a path as one encoded segment, so it can never reach
// another path of the service.
std::string segment(const std::string& text) { return XQStringUtil::urlPathSegment(text); }

// The "data" object of |document|'s root, or null when the root is not an object with an object
// "data".
const rapidjson::Value* dataObject(const XQJsonReader::Document& document) {
  // The result points into the document, so callers must keep that document alive while they read
  // from it.
  const rapidjson::Value* data = XQJsonReader::member(document.root(), "data");
  return data && data->IsObject() ? data : nullptr;
}

}  // namespace

// The callback thread is taken from the member mSessionManager because the parameter has been
// moved from by then. Members are initialised in declaration order, so mSessionManager must stay
// declared ahead of mCallbackThread. Without a session or a chat client no handler is registered
// and no protocol events arrive through one.
XQThreadManager::XQThreadManager(std::shared_ptr<XQConfigManager> configManager,
                                 std::shared_ptr<XQSessionManager> sessionManager,
                                 XQThreadChatManagerInterface* chatManager)
    : mConfigManager(std::move(configManager)),
      mSessionManager(std::move(sessionManager)),
      mChatManager(chatManager),
      mCallbackThread(mSessionManager ? mSessionManager->callbackThread() : nullptr) {
  if (mSessionManager && mSessionManager->chatClient()) {
    protocol::ChatClient& client = *mSessionManager->chatClient();
    client.registerThreadHandler(this);
    client.registerMultiDevicesHandler(this);
    client.registerMucHandler(this);
  }
}

// The client was given a plain pointer to this object, so the three registrations made in the
// constructor are taken back before any member is destroyed. A handler added there needs its
// removal here.
XQThreadManager::~XQThreadManager() {
  if (mSessionManager && mSessionManager->chatClient()) {
    protocol::ChatClient& client = *mSessionManager->chatClient();
    client.removeThreadHandler(this);
    client.removeMultiDevicesHandler(this);
    client.removeMucHandler(this);
  }
  // Taking the mutex makes the destructor wait for a thread that is using the callback under the
  // same lock.
  std::lock_guard<std::recursive_mutex> guard(mMultiDevicesMutex);
  mMultiDevicesCallback = nullptr;
}

// ---- Listeners, life cycle --------------------------------------------------------------------------

void XQThreadManager::addListener(XQThreadManagerListener* listener) {
  if (listener) mListeners.insert(listener);
}

void XQThreadManager::removeListener(XQThreadManagerListener* listener) { mListeners.erase(listener); }

void XQThreadManager::clearListeners() { mListeners.clear(); }

void XQThreadManager::onInit() {}

void XQThreadManager::onDestroy() {
  // Each map is copied and cleared within one locked step, so nothing can be added between the two
  // and then be lost from the copy. The copy of the joined threads keeps their records alive past
  // clear(), so their destructors do not run while a map is locked. The two locks are taken one
  // after the other, never together.
  std::map<std::string, std::weak_ptr<XQThreadEvent>> all;
  std::map<std::string, std::shared_ptr<XQThreadEvent>> mine;
  mAllThreads.runLocked([&] {
    all = mAllThreads.copy();
    mAllThreads.clear();
  });
  mMyThreads.runLocked([&] {
    mine = mMyThreads.copy();
    mMyThreads.clear();
  });
  // The records go here, outside both locks.
}

// Empty without a configuration; creatThreadRequest and joinThread put the result into their
// requests as it is.
std::string XQThreadManager::loginUser() {
  return mConfigManager ? mConfigManager->userName() : std::string();
}

// Null is accepted and removes the callback. The pointer is stored as given, without ownership.
void XQThreadManager::setMultiDevicesCallback(XQMultiDevicesCallbackInterface* callback) {
  std::lock_guard<std::recursive_mutex> guard(mMultiDevicesMutex);
  mMultiDevicesCallback = callback;
}

// ---- Caches -------------------------------------------------------------------------------------------

std::shared_ptr<XQThreadEvent> XQThreadManager::threadWithId(const std::string& threadId, const std::string& name,
                                                             const std::string& owner, const std::string& messageId,
                                                             const std::string& parentId, long long createTimestamp,
                                                             int membersCount) {
  // One lock from the look-up to the insertion: two callers never make two records of one id.
  std::lock_guard<XQMap<std::string, std::weak_ptr<XQThreadEvent>>> guard(mAllThreads);
  const auto found = mAllThreads.find(threadId);
  if (found != mAllThreads.end()) {
    // A live record is returned as it stands and the other arguments are ignored, so this call
    // never refreshes a known thread. The map holds weak pointers: once the last outside owner has
    // let go, lock() yields null, the stale entry is erased and a new record is made below.
    if (std::shared_ptr<XQThreadEvent> live = found->second.lock()) return live;
    mAllThreads.erase(found);
  }
  auto thread = std::make_shared<XQThreadEvent>();
  // Empty strings are skipped, leaving the new record's own defaults, whereas the time stamp and
  // the member count are set even when they are 0.
  if (!threadId.empty()) thread->setThreadId(threadId);
  if (!name.empty()) thread->setThreadName(name);
  if (!owner.empty()) thread->setOwner(owner);
  if (!parentId.empty()) thread->setParentId(parentId);
  if (!messageId.empty()) thread->setThreadMessageId(messageId);
  thread->setCreateTimestamp(createTimestamp);
  thread->setMembersCount(membersCount);
  // A record without an id is handed to the caller but not cached, since otherwise unrelated
  // threads would share the entry of the empty key.
  if (!threadId.empty()) mAllThreads.insert({threadId, thread});
  return thread;
}

std::shared_ptr<XQThreadEvent> XQThreadManager::getThreadWithThreadId(const std::string& threadId, XQError& error) {
  (void)error;
  std::lock_guard<XQMap<std::string, std::weak_ptr<XQThreadEvent>>> guard(mAllThreads);
  const auto found = mAllThreads.find(threadId);
  // Null both for an unknown id and for an entry whose record has already been released. Nothing
  // is fetched from the server, and the error argument is left as it came.
  return found == mAllThreads.end() ? nullptr : found->second.lock();
}

// This map holds shared pointers, so a joined thread's record lives at least as long as its entry,
// unlike one found only in mAllThreads.
std::shared_ptr<XQThreadEvent> XQThreadManager::joinedThreadById(const std::string& threadId) {
  std::lock_guard<XQMap<std::string, std::shared_ptr<XQThreadEvent>>> guard(mMyThreads);
  const auto found = mMyThreads.find(threadId);
  return found == mMyThreads.end() ? nullptr : found->second;
}

// The local conversation is removed with its messages even when the thread was not in the joined
// cache, because that cache may not have been filled with it. The two flags ask for the messages
// too and select the thread kind. The weak entry in mAllThreads is left alone.
void XQThreadManager::removeMyThread(const std::string& threadId) {
  if (std::shared_ptr<XQThreadEvent> thread = joinedThreadById(threadId)) mMyThreads.erase(thread->threadId());
  if (mChatManager) mChatManager->removeConversation(threadId, true, true);
}

void XQThreadManager::updateMyThreads(const std::vector<std::shared_ptr<XQThreadEvent>>& threads) {
  // Clearing and refilling under one lock keeps other threads from seeing an empty or half-filled
  // list. The new list replaces the old one entirely: a thread missing from it is no longer cached
  // as joined. Null entries are skipped.
  mMyThreads.runLocked([&] {
    mMyThreads.clear();
    for (const auto& thread : threads) {
      if (thread) mMyThreads.insert({thread->threadId(), thread});
    }
  });
}

void XQThreadManager::insertMyThread(std::shared_ptr<XQThreadEvent> thread) {
  if (!thread) return;
  // The first record of an id stays; a later one for the same id is ignored rather than replacing
  // it.
  if (joinedThreadById(thread->threadId())) return;
  // Braced initialisers are evaluated from left to right, so the id is read before the pointer is
  // handed over.
  mMyThreads.insert({thread->threadId(), std::move(thread)});
}

// The entries are weak, so clearing them destroys no record; the next threadWithId call for an id
// starts from an empty cache.
void XQThreadManager::clearReleasedThreads() { mAllThreads.clear(); }

// ---- The REST frame -------------------------------------------------------------------------------------

std::string XQThreadManager::getUrlAppendMultiResource(const std::string& path) {
  const std::string resource = mConfigManager ? mConfigManager->deviceResource() : std::string();
  if (resource.empty()) return path;
  const std::string value = XQStringUtil::urlEncode(resource);
  // A path ending in a bare question mark takes the resource as its first parameter, any other
  // path as a further one: "/thread?" becomes "/thread?resource=abc", and "/thread?limit=5"
  // becomes "/thread?limit=5&resource=abc". Callers must therefore pass a path that already
  // contains the question mark.
  if (!path.empty() && path.back() == '?') return path + "resource=" + value;
  return path + "&resource=" + value;
}

// Sends the request at most twice and reports the outcome both as the return value and in the
// error argument. Each failed answer goes through processGeneralRESTResponseError, which decides
// whether a second attempt is worthwhile, and checkRetry then prepares it. It blocks until the
// answer is there, which lets readReply write into the caller's local variables by reference.
XQError::XQErrorCode XQThreadManager::performRequest(const ThreadRequest& request, XQError& error) {
  if (!mConfigManager) {
    // Without a configuration there is no REST host to ask.
    error.setErrorCode(XQError::GENERAL_ERROR, "");
    return XQError::GENERAL_ERROR;
  }
  bool retry = false;
  int attempt = 0;
  std::string backupUrl;
  std::string errorDesc;
  XQError::XQErrorCode code = XQError::SERVER_UNKNOWN_ERROR;
  // Made before the first request, so that both checks in the loop compare with the login under
  // which the call began.
  const XQLoginUserCheck login(mConfigManager);
  std::string url = mConfigManager->restBaseUrl(true, false) + request.path;
  do {
    // Built anew each time, so a token fetched after a 401 goes with the second attempt.
    XQVector<std::string> headers;
    headers.push_back("Authorization:" + mConfigManager->restToken(false, nullptr));
    if (request.jsonContentType) headers.push_back("Content-Type:application/json");
    // A second attempt after a token renewal that the next login overtook would go out under
    // that login's token: nothing of a login that has ended is sent.
    if (login.changed(error, "thread request")) return XQError::USER_ILLEGAL_ARGUMENT;
    XQHttpRequest http(url, headers, request.params, mRequestTimeoutSeconds);
    std::string response;
    const long status = http.performWithMethod(response, request.method);
    XQLog::info() << "thread request " << request.method << " result: " << status;
    // The answer of a login that has ended is not read, and the caller, seeing the failure, leaves
    // the present login's threads and conversations alone.
    if (login.changed(error, "thread request")) return XQError::USER_ILLEGAL_ARGUMENT;
    if (XQHttpRequest::isSuccessStatus(status)) {
      XQLog::debug() << "thread request response: " << response;
      retry = false;
      // A successful HTTP status is not yet success: readReply may still turn the body into an
      // error, and that error is final because retry is already false. A request without a reader
      // succeeds on the status alone.
      code = request.readReply ? request.readReply(response) : XQError::EM_NO_ERROR;
    } else {
      code = processGeneralRESTResponseError(status, response, retry, backupUrl, errorDesc);
    }
    // Counts the attempt, so it must run on success too. After a first 401 the count is 1 and the
    // loop goes round; after the second answer it is 2 and the loop ends whatever retry says.
    checkRetry(retry, code, url, backupUrl, request.path, errorDesc, attempt);
  } while (retry && attempt < 2);
  // Also written on success, which replaces an error left in the argument by an earlier call;
  // createThread relies on this when it tests the code.
  error.setErrorCode(code, errorDesc);
  return code;
}

XQError::XQErrorCode XQThreadManager::processGeneralRESTResponseError(long status, const std::string& response,
                                                                      bool& retry, std::string& backupUrl,
                                                                      std::string& errorDesc) {
  XQLog::info() << "thread request failed: " << status << " response: " << response;
  XQJsonReader::Document document;
  // A failure without a JSON object holding both members cannot be mapped. It ends as an unknown
  // server error, and no further attempt follows.
  if (!XQJsonReader::parse(response, document) || !document.root().IsObject() ||
      !document.root().HasMember("error") || !document.root().HasMember("error_code")) {
    return XQError::SERVER_UNKNOWN_ERROR;
  }
  // A value that is not an integer matches none of the service's codes.
  int64_t serviceCode = -1;
  XQJsonReader::getInt64(document.root(), "error_code", serviceCode);
  XQJsonReader::getString(document.root(), "error_description", errorDesc);
  // On entry retry still carries the previous decision: false means this was the first attempt,
  // true that it was already the repeat. It is read before being reset, so an answer asks for a
  // repeat only by setting it again.
  const bool firstAttempt = !retry;
  retry = false;
  // Tested ahead of the status table, so this wording also stops a 401 from renewing the token.
  if (errorDesc.find(kNoPermission) != std::string::npos) return XQError::USER_PERMISSION_DENIED;
  switch (status) {
    case -5:
      if (!firstAttempt) return XQError::SERVER_NOT_REACHABLE;
      backupUrl = mConfigManager ? mConfigManager->restBaseUrl(true, true) : std::string();
      // Without a backup host there is nowhere else to ask, so the first failure is final.
      retry = !backupUrl.empty();
      return XQError::SERVER_NOT_REACHABLE;
    case -6:
      // backupUrl stays empty here, so checkRetry leaves the address alone and the second attempt
      // goes to the same host.
      retry = firstAttempt;
      return XQError::SERVER_NOT_REACHABLE;
    case 400:
      if (serviceCode == 40002) return XQError::THREAD_ALREADY_EXIST;
      if (serviceCode == 40009) return XQError::OPERATION_UNSUPPORTED;
      if (serviceCode == 400013 || serviceCode == 400014 || serviceCode == 400015) {
        return XQError::EXCEED_SERVICE_LIMIT;
      }
      return XQError::SERVER_UNKNOWN_ERROR;
    case 401:
      if (serviceCode == 40001) return XQError::USER_PERMISSION_DENIED;
      if (!firstAttempt) return XQError::USER_AUTHENTICATION_FAILED;
      // Renewed here so that the next round of performRequest picks up the new token when it
      // builds its headers. Service code 40001 has returned above, since a new token would not
      // grant a missing permission.
      if (mConfigManager) mConfigManager->restToken(true, nullptr);
      retry = true;
      // Only a provisional code: retry is set, so the second attempt replaces it or the login
      // check returns its own error.
      return XQError::EM_NO_ERROR;
    case 403:
      if (serviceCode == 40000) return XQError::SERVER_SERVING_DISABLED;
      if (serviceCode == 40003) return XQError::THREAD_ALREADY_EXIST;
      if (serviceCode == 40004) return XQError::USER_ALREADY_EXIST;
      if (serviceCode == 40005 || serviceCode == 40007) return XQError::EXCEED_SERVICE_LIMIT;
      return XQError::SERVER_UNKNOWN_ERROR;
    case 404:
      if (serviceCode == 400011) return XQError::THREAD_NOT_EXIST;
      if (serviceCode == 400012) return XQError::USER_PERMISSION_DENIED;
      return XQError::SERVER_UNKNOWN_ERROR;
    case 503:
      return XQError::SERVER_BUSY;
    default:
      return XQError::SERVER_UNKNOWN_ERROR;
  }
}

void XQThreadManager::checkRetry(bool retry, XQError::XQErrorCode code, std::string& url,
                                 const std::string& backupUrl, const std::string& path, std::string& errorDesc,
                                 int& attempt) {
  ++attempt;
  if (!retry) return;
  // Only the host changes and the path stays, so the resource parameter and the encoded segments
  // go out again as they were.
  if (code == XQError::SERVER_NOT_REACHABLE && !backupUrl.empty()) url = backupUrl + path;
  // The text of the first failure must not be reported together with the result of the second
  // attempt.
  errorDesc.clear();
}

// ---- Reply readers -----------------------------------------------------------------------------------------

XQError::XQErrorCode XQThreadManager::processGeneralResponse(const std::string& response, std::string& threadId,
                                                             ThreadOperationType type) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) return XQError::SERVER_UNKNOWN_ERROR;
  const rapidjson::Value* data = dataObject(document);
  if (!data) return XQError::SERVER_UNKNOWN_ERROR;
  // Each operation confirms itself in a different member of "data". A missing or unreadable "data"
  // is an unknown server error for all of them, and threadId is written only for THREAD_CREATE.
  switch (type) {
    case THREAD_CREATE:
      return XQJsonReader::getString(*data, "thread_id", threadId) ? XQError::EM_NO_ERROR
                                                                   : XQError::SERVER_UNKNOWN_ERROR;
    case THREAD_LEAVE:
    case THREAD_DESTROY: {
      std::string status;
      // A missing status is treated like a refusal: both {"status":"failed"} and an empty object
      // give GROUP_PERMISSION_DENIED.
      return XQJsonReader::getString(*data, "status", status) && status == "ok" ? XQError::EM_NO_ERROR
                                                                                 : XQError::GROUP_PERMISSION_DENIED;
    }
    case THREAD_REMOVE_MEMBER: {
      const rapidjson::Value* result = XQJsonReader::member(*data, "result");
      // Here a malformed reply and a refusal differ: a result that is no boolean is an unknown
      // server error, while false means the permission was denied.
      if (!result || !result->IsBool()) return XQError::SERVER_UNKNOWN_ERROR;
      return result->GetBool() ? XQError::EM_NO_ERROR : XQError::GROUP_PERMISSION_DENIED;
    }
    case THREAD_CHANGE_SUBJECT: {
      std::string name;
      // The presence of a name is the confirmation; its text is not compared with the subject that
      // was sent.
      return XQJsonReader::getString(*data, "name", name) ? XQError::EM_NO_ERROR : XQError::GROUP_PERMISSION_DENIED;
    }
    default:
      return XQError::SERVER_UNKNOWN_ERROR;
  }
}

XQError::XQErrorCode XQThreadManager::processDetailResponse(const std::string& response,
                                                            std::shared_ptr<XQThreadEvent>& thread,
                                                            bool withStatus) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) return XQError::SERVER_UNKNOWN_ERROR;
  const rapidjson::Value* data = dataObject(document);
  if (!data) return XQError::SERVER_UNKNOWN_ERROR;
  // With withStatus the thread sits one level deeper, in "detail", beside a "status". EM_NO_ERROR
  // then says only that both members were present: the thread is set only for status "ok", so the
  // caller has to look at the pointer as well.
  if (withStatus) {
    const rapidjson::Value* status = XQJsonReader::member(*data, "status");
    const rapidjson::Value* detail = XQJsonReader::member(*data, "detail");
    if (!status || !detail) return XQError::SERVER_UNKNOWN_ERROR;
    if (status->IsString() && XQJsonReader::text(*status) == "ok") thread = threadFromJsonObject(*detail);
    return XQError::EM_NO_ERROR;
  }
  thread = threadFromJsonObject(*data);
  return thread ? XQError::EM_NO_ERROR : XQError::SERVER_UNKNOWN_ERROR;
}

// Builds a fresh record outside both caches. Only the id is required; another member that is
// missing leaves its field at the default.
std::shared_ptr<XQThreadEvent> XQThreadManager::threadFromJsonObject(const rapidjson::Value& object) {
  std::string id;
  if (!XQJsonReader::getString(object, "id", id) || id.empty()) return nullptr;
  auto thread = std::make_shared<XQThreadEvent>();
  thread->setThreadId(id);
  std::string text;
  // The one string is reused safely because a setter runs only when its own member was read, so an
  // earlier value is not carried into the next field.
  if (XQJsonReader::getString(object, "owner", text)) thread->setOwner(text);
  if (XQJsonReader::getString(object, "name", text)) thread->setThreadName(text);
  if (XQJsonReader::getString(object, "groupId", text)) thread->setParentId(text);
  if (XQJsonReader::getString(object, "msgId", text)) thread->setThreadMessageId(text);
  int64_t created = 0;
  if (XQJsonReader::getInt64(object, "created", created)) thread->setCreateTimestamp(created);
  int32_t members = 0;
  if (XQJsonReader::getInt(object, "affiliations_count", members)) thread->setMembersCount(members);
  return thread;
}

// ---- Thread operations ----------------------------------------------------------------------------------

void XQThreadManager::creatThreadRequest(const std::string& threadName, std::string& threadId,
                                         const std::string& messageId, const std::string& parentId,
                                         XQError& error) {
  ThreadRequest request;
  request.path = getUrlAppendMultiResource("/thread?");
  request.method = "POST";
  request.params.insert_or_assign("name", XQAttributeValue(threadName));
  request.params.insert_or_assign("group_id", XQAttributeValue(parentId));
  request.params.insert_or_assign("msg_id", XQAttributeValue(messageId));
  request.params.insert_or_assign("owner", XQAttributeValue(loginUser()));
  // The id goes straight into the caller's string. Capturing it by reference is sound because
  // performRequest calls the reader before it returns.
  request.readReply = [&threadId](const std::string& response) {
    return processGeneralResponse(response, threadId, THREAD_CREATE);
  };
  performRequest(request, error);
}

std::shared_ptr<XQThreadEvent> XQThreadManager::createThread(const std::string& threadName,
                                                             const std::string& messageId,
                                                             const std::string& parentId, XQError& error) {
  // The checks run from cheap to costly, arguments before session, so a bad call fails without any
  // request.
  if (threadName.empty() || parentId.empty() || messageId.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return nullptr;
  }
  if (!mSessionManager) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return nullptr;
  }
  if (!mSessionManager->checkSessionStatusValid(error, nullptr)) return nullptr;
  std::string threadId;
  creatThreadRequest(threadName, threadId, messageId, parentId, error);
  // creatThreadRequest returns nothing, so its outcome is read from the error, which
  // performRequest has set in either case.
  if (error.mErrorCode != XQError::EM_NO_ERROR) return nullptr;
  // The reply brings only the id; the rest comes from the arguments, the local clock and a count
  // of 1 for the creator. If a live record of that id is already cached, that one is returned
  // unchanged instead.
  return threadWithId(threadId, threadName, loginUser(), messageId, parentId, XQTimeUtil::intTimestamp(), 1);
}

std::shared_ptr<XQThreadEvent> XQThreadManager::joinThread(const std::string& threadId, XQError& error) {
  if (threadId.empty()) {
    error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return nullptr;
  }
  std::shared_ptr<XQThreadEvent> thread;
  ThreadRequest request;
  request.path =
      getUrlAppendMultiResource("/thread/" + segment(threadId) + "/user/" + segment(loginUser()) + "/join?");
  request.method = "POST";
  request.readReply = [&thread](const std::string& response) {
    // The reader fills the local thread from "detail". The record is returned without being put
    // into either cache here.
    return processDetailResponse(response, thread, true);
  };
  if (performRequest(request, error) != XQError::EM_NO_ERROR) return nullptr;
  return thread;
}

void XQThreadManager::leaveThread(const std::string& threadId, XQError& error) {
  if (threadId.empty()) return error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
  ThreadRequest request;
  request.path =
      getUrlAppendMultiResource("/thread/" + segment(threadId) + "/user/" + segment(loginUser()) + "/quit?");
  request.method = "DELETE";
  request.readReply = [](const std::string& response) {
    std::string unused;
    return processGeneralResponse(response, unused, THREAD_LEAVE);
  };
  // Local data goes only after the server has agreed; after a failure the joined entry and the
  // conversation with its messages stay.
  if (performRequest(request, error) == XQError::EM_NO_ERROR) removeMyThread(threadId);
}

void XQThreadManager::destroyThread(const std::string& threadId, XQError& error) {
  if (threadId.empty()) return error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
  ThreadRequest request;
  request.path = getUrlAppendMultiResource("/thread/" + segment(threadId) + "?");
  request.method = "DELETE";
  request.readReply = [](const std::string& response) {
    std::string unused;
    return processGeneralResponse(response, unused, THREAD_DESTROY);
  };
  // The same local clean-up as for leaving, again only after the server's confirmation.
  if (performRequest(request, error) == XQError::EM_NO_ERROR) removeMyThread(threadId);
}

void XQThreadManager::removeThreadMember(const std::string& threadId, const std::string& member, XQError& error) {
  if (error.mErrorCode != XQError::EM_NO_ERROR || member.empty()) {
    return error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
  }
  ThreadRequest request;
  request.path = getUrlAppendMultiResource("/thread/" + segment(threadId) + "/users/" + segment(member) + "?");
  request.method = "DELETE";
  request.readReply = [](const std::string& response) {
    std::string unused;
    return processGeneralResponse(response, unused, THREAD_REMOVE_MEMBER);
  };
  // The outcome reaches the caller through the error alone. No cache is touched, so the member
  // count of a cached record stays as it was.
  performRequest(request, error);
}

void XQThreadManager::changeThreadSubject(const std::string& threadId, const std::string& subject, XQError& error) {
  if (threadId.empty() || subject.empty()) return error.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
  ThreadRequest request;
  request.path = getUrlAppendMultiResource("/thread/" + segment(threadId) + "?");
  request.method = "PUT";
  request.params.insert_or_assign("name", XQAttributeValue(subject));
  request.readReply = [](const std::string& response) {
    std::string unused;
    return processGeneralResponse(response, unused, THREAD_CHANGE_SUBJECT);
  };
  // A success does not rename a cached record here; the new name is only sent to the server.
  performRequest(request, error);
}

}  // namespace tenvik
