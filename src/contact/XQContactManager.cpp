// The contact manager's life cycle, its REST frame and the contact list: reading it from the
// cache and the store, downloading it under the roster version (whole, with remarks, by page),
// setting a remark, and the user's sessions on other devices.
#include "src/contact/XQContactManager.h"

#include "foundation/XQTimeUtil.h"

#include <chrono>
#include <set>

#include "foundation/XQCollector.h"
#include "foundation/XQJsonReader.h"
#include "foundation/XQLog.h"
#include "foundation/XQStringUtil.h"
#include "foundation/XQTimeTag.h"
#include "src/config/XQDNSManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/contact/XQContactManagerRestCall.h"

namespace tenvik {
namespace {

using Clock = std::chrono::steady_clock;

// Order and repeats are kept, unlike in distinctContacts: records for ann, bob, ann give three
// names here.
std::vector<std::string> namesOf(const std::vector<std::shared_ptr<XQContact>>& contacts) {
  std::vector<std::string> names;
  names.reserve(contacts.size());
  for (const auto& contact : contacts) names.push_back(contact->getUsername());
  return names;
}

// |contacts| with each user name once (its first record): the contact table keys its rows by
// user name, so a repeated name would stop the batch insert and lose the names after it.
std::vector<std::shared_ptr<XQContact>> distinctContacts(const std::vector<std::shared_ptr<XQContact>>& contacts) {
  std::vector<std::shared_ptr<XQContact>> distinct;
  std::set<std::string> seen;
  for (const auto& contact : contacts) {
    // The set's insert reports true only for a name it did not hold yet, so ann with remark "A",
    // bob, ann with remark "B" become ann "A" and bob, still in the server's order.
    if (seen.insert(contact->getUsername()).second) distinct.push_back(contact);
  }
  return distinct;
}

}  // namespace

// The chat client is held through a reference to the owner's pointer and not owned. That pointer
// must outlive this manager, because the destructor reads it again to unregister.
XQContactManager::XQContactManager(std::unique_ptr<protocol::ChatClient>& chatClient,
                                   std::shared_ptr<XQConfigManager> configManager,
                                   std::shared_ptr<XQDatabase> database, XQContactChatManagerInterface* chatManager,
                                   std::shared_ptr<XQSessionManager> sessionManager)
    : mChatClient(chatClient),
      mConfigManager(std::move(configManager)),
      mDatabase(std::move(database)),
      mChatManager(chatManager),
      mSessionManager(std::move(sessionManager)) {
  if (mChatClient) {
    mChatClient->registerRosterHandler(this);
    mChatClient->registerMultiDevicesHandler(this);
  }
  mListenerHandler = std::make_unique<ContactListenerHandler>();
}

XQContactManager::~XQContactManager() {
  // Set before the accept thread is taken away, so that code which reads the flag sees the
  // shutdown while a last task is still running.
  mStopping = true;
  std::unique_ptr<XQTaskQueue::XQTaskQueueThread> acceptThread;
  {
    // The lock covers only the move of the pointer. The thread is ended after the lock is
    // released: ending it waits for its running task, and a task that needs mMutex could not
    // finish while this thread held it.
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    acceptThread = std::move(mAutoAcceptThread);
  }
  // Ends after its running acceptance: a wait for the connection ends with the connection's
  // outcome or the logout that comes before a manager goes away.
  acceptThread.reset();
  // The handlers go only after the accept thread has ended. The client keeps the plain this
  // pointer it was given in the constructor, so leaving it registered would let later events reach
  // a destroyed object.
  if (mChatClient) {
    mChatClient->removeRosterHandler(this);
    mChatClient->removeMultiDevicesHandler(this);
  }
}

void XQContactManager::registerContactListener(XQContactListener* listener) {
  mListenerHandler->registerContactListener(listener);
}

void XQContactManager::removeContactListener(XQContactListener* listener) {
  mListenerHandler->removeContactListener(listener);
}

void XQContactManager::onInit() {}

void XQContactManager::onDestroy() {
  // This is the same lock that writeIfCurrent takes for a late answer. An answer is therefore
  // either written before this clean-up and cleared by it, or finds the login changed and writes
  // nothing.
  std::lock_guard<std::recursive_mutex> guard(mLoginEndMutex);
  mContactList.clear();
  mBlackList.clear();
  // Clearing the lists is not enough: with the flag left true, allContacts would return the empty
  // cache to the next login instead of reading that user's store.
  mContactListLoaded = false;
  mBlackListLoaded = false;
}

// ---- helpers ---------------------------------------------------------------------------------------

bool XQContactManager::loggedIn() const { return mSessionManager && mSessionManager->loginState() == 2; }

std::string XQContactManager::ownUser() { return mConfigManager->userName(); }

std::string XQContactManager::ownUserPath() { return "/users/" + XQStringUtil::urlPathSegment(ownUser()); }

bool XQContactManager::handleError(XQError& error, std::shared_ptr<XQRequestReport> report) {
  // The connection is checked only for a logged-in user, and then both the result and the error
  // come from the session manager. Without a login the answer is false with USER_NOT_LOGIN.
  if (loggedIn()) return mSessionManager->checkConnect(error, std::move(report));
  error.setErrorCode(XQError::USER_NOT_LOGIN, "");
  return false;
}

std::string XQContactManager::getUrlAppendMultiResource(const std::string& url) const {
  const std::string resource = mConfigManager->deviceResource();
  if (resource.empty()) return url;
  // The parameter is joined with "?", so a url passed in must not have a query yet. With the
  // resource "phone1", ".../contacts/bob" becomes ".../contacts/bob?resource=phone1"; an empty
  // resource leaves it as it is.
  return url + "?resource=" + XQDNSManager::url_encode(resource);
}

bool XQContactManager::saveRosterVersion(const std::string& version, bool onlyIfStored) {
  // With onlyIfStored a version can be replaced but not created: while none is stored, nothing is
  // written and the result is false, so the next download still asks without a version.
  if (onlyIfStored && mDatabase->getRosterVersion().empty()) return false;
  return mDatabase->saveRosterVersion(version);
}

void XQContactManager::replaceContactList(const std::vector<std::shared_ptr<XQContact>>& contacts,
                                         const std::string& storedVersion, const std::string& newVersion) {
  // The version moves on only with the list it belongs to: a list the store refused (a full
  // disk) is asked for whole again next time, not answered "unchanged".
  auto distinct = distinctContacts(contacts);
  if (mDatabase->replaceAllContacts(distinct)) {
    // The list is written before its version. If the process ends between the two, the old version
    // stays beside the new list, and the next download simply asks for the list again.
    if (newVersion != storedVersion) mDatabase->saveRosterVersion(newVersion);
  } else {
    XQLog::error() << "the store refused the contact list of version " << newVersion;
  }
  // The cache takes the downloaded list even when the store refused it, so allContacts shows the
  // current contacts until the cache is replaced or cleared. Both callers run this inside
  // writeIfCurrent, which keeps it from mixing with a logout's clean-up.
  replaceContactCache(contacts);
}

void XQContactManager::replaceContactCache(const std::vector<std::shared_ptr<XQContact>>& contacts) {
  // Clearing and refilling happen under one hold of the list's lock, so a reader that takes the
  // lock sees the old list or the new one, not a half-filled one.
  mContactList.runLocked([&] {
    mContactList.clear();
    for (const auto& contact : contacts) mContactList.push_back(contact->getUsername());
  });
  // Set only after the list is filled, because allContacts trusts the cache as soon as it sees the
  // flag. An empty list counts as loaded too.
  mContactListLoaded = true;
}

void XQContactManager::runRestCall(const RestCall& call, XQError& error,
                                   const std::shared_ptr<XQRequestReport>& report) {
  // Makes at most two attempts. A 401 on the first renews the token and repeats the same address;
  // another unhandled failure moves to the other base address. Both share the one retry: a 401
  // followed by a 503 ends with otherStatusCode, and no third request is made.
  const XQLoginUserCheck login(mConfigManager);
  const std::string firstBase = mConfigManager->restBaseUrl(true, false);
  const auto urlOn = [&](const std::string& base) {
    const std::string url = base + call.path;
    return call.withResource ? getUrlAppendMultiResource(url) : url;
  };
  std::string url = urlOn(firstBase);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // A failed first attempt leaves its code in error before the second one starts. This reset
    // keeps that code from outliving a second attempt that succeeds without setting error itself.
    if (call.resetEachAttempt) error.setErrorCode(XQError::EM_NO_ERROR, "");
    XQVector<std::string> headers;
    if (call.jsonHeaders) headers.push_back("Accept:application/json");
    // The headers are built anew in each attempt, so the second one carries the token renewed
    // after a 401. The token is read before the login check below, which thus also catches a token
    // that already belongs to the next login.
    headers.push_back("Authorization:" + mConfigManager->restToken(false, nullptr));
    if (call.jsonHeaders) headers.push_back("Content-Type:application/json");
    // Nothing of a login that has ended goes out under the next login's renewed token.
    if (login.changed(error, call.stepName)) return;

    XQHttpRequest request(url, headers, call.body, mRequestTimeoutSeconds);
    std::string response;
    const long status = call.method.empty() ? request.perform(response) : request.performWithMethod(response, call.method);
    const std::string description = request.getErrorDesc();
    // Reported before any of the returns that follow, so each request that was sent appears with
    // its attempt number, including a first one that failed and was repeated.
    report->requestCollectRestEvent(call.stepName, attempt, request.httpTimeSpent(), static_cast<int>(status),
                                    description, url, request.httpMethod());
    // The caller's hook runs before the general login check. When it returns true the call ends
    // with the error the hook has set.
    if (call.afterRequest && call.afterRequest(error)) return;
    // The answer of a login that has ended stores, caches and removes nothing.
    if (login.changed(error, call.stepName)) return;

    // Any 2xx status ends the loop, even if onSuccess cannot read the body and sets an error: an
    // unreadable answer is not asked for again.
    if (status >= 200 && status <= 299) {
      call.onSuccess(response, error);
      return;
    }
    if (!call.failurePrefix.empty()) {
      XQLog::error() << call.failurePrefix << status << " response: " << response;
    }
    if (status == 401) {
      // The address stays the same here, since a 401 concerns the token and not the host. A second
      // 401, with the renewed token, is final. onStatus is not asked about a 401.
      if (attempt == 1) {
        mConfigManager->restToken(true, report);
        continue;
      }
      error.setErrorCode(XQError::USER_AUTHENTICATION_FAILED, "");
      return;
    }
    // A call can claim a status before the general rules apply. Returning true ends the call with
    // the error it set and without trying the other address; returning false lets the 404 and
    // retry rules below decide.
    if (call.onStatus && call.onStatus(status, response, description, error)) return;
    if (status == 404) {
      error.setErrorCode(XQError::USER_NOT_FOUND, "");
      return;
    }
    // Set before the other address is looked up, so the failure stands when there is none. For
    // example, a 503 at the first base is kept if otherBase is empty; otherwise the second attempt
    // goes to otherBase with the same path.
    error.setErrorCode(call.otherStatusCode, description);
    if (attempt == 2) return;
    const std::string otherBase = mConfigManager->restBaseUrl(true, true);
    if (otherBase.empty()) return;
    url = urlOn(otherBase);
  }
}

void XQContactManager::readEntities(const rapidjson::Value& entities, const char* missingNameText,
                                    std::vector<std::shared_ptr<XQContact>>& contacts, XQError& error) {
  // GetArray requires an array, which both reply readers check first. An entry without a username
  // sets the error but does not stop the walk: entries for ann, one without a name, and bob give
  // two contacts and SERVER_UNKNOWN_ERROR, and no later entry clears that code.
  for (const auto& entry : entities.GetArray()) {
    if (!entry.IsObject()) continue;
    std::string name;
    if (!XQJsonReader::getString(entry, "username", name)) {
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, missingNameText);
      continue;
    }
    // The remark is optional: without one the contact gets an empty remark and no error is set. An
    // entry whose username is present but empty is dropped silently.
    std::string remark;
    XQJsonReader::getString(entry, "remark", remark);
    if (!name.empty()) contacts.push_back(std::make_shared<XQContact>(name, remark));
  }
}

// ---- reply readers -------------------------------------------------------------------------------

void XQContactManager::readRosterReply(const std::string& response, bool withRemarks,
                                       const std::string& storedVersion, std::string& newVersion, int& entryCount,
                                       std::vector<std::shared_ptr<XQContact>>& contacts, XQError& error) {
  XQJsonReader::Document document;
  if (!XQJsonReader::parse(response, document)) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return;
  }
  const rapidjson::Value& root = document.root();
  const rapidjson::Value* entities = XQJsonReader::member(root, "entities");
  // The two endpoints put the version in different places. The form with remarks has it at the top
  // level and must also carry entities and data; the other has it inside data and may lack
  // entities.
  if (withRemarks) {
    if (!entities || !XQJsonReader::member(root, "data")) {
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
      return;
    }
    if (!XQJsonReader::member(root, "version")) {
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "the response do not have version");
      return;
    }
    XQJsonReader::getString(root, "version", newVersion);
  } else {
    const rapidjson::Value* data = XQJsonReader::member(root, "data");
    if (!data || !XQJsonReader::member(*data, "version")) {
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
      return;
    }
    XQJsonReader::getString(*data, "version", newVersion);
  }
  // The same non-empty version means the list is unchanged: with "7" stored and "7" in the reply,
  // contacts stays empty and the caller serves its local list. Two empty versions prove nothing,
  // so the entries are then read.
  if (newVersion == storedVersion && !newVersion.empty()) return;
  if (!entities) {
    XQLog::info() << "getContactsFromServer response have no entities field ";
    return;
  }
  if (!entities->IsArray()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return;
  }
  // Cleared before the entries are read and not after, so that an error readEntities sets for a
  // bad entry survives.
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  // Counts the entries as sent, including those readEntities skips; getContactsFromServer passes
  // it on only with its timing figures.
  entryCount = static_cast<int>(entities->Size());
  readEntities(*entities,
               withRemarks ? "fetchAllContactsFromServer() entity do not have username or remark"
                           : "getContactsFromServer() entity do not have username or remark",
               contacts, error);
}

void XQContactManager::readContactPageReply(const std::string& response, std::string& nextCursor,
                                            std::vector<std::shared_ptr<XQContact>>& contacts, XQError& error) {
  XQJsonReader::Document document;
  const rapidjson::Value* data = nullptr;
  // The data pointer is assigned inside the condition, once parsing has succeeded. It points into
  // document, so it may be used only while document lives.
  if (!XQJsonReader::parse(response, document) || !(data = XQJsonReader::member(document.root(), "data")) ||
      !data->IsObject()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
    return;
  }
  // A reply without a cursor leaves nextCursor empty. An empty cursor passed to the next page call
  // is left out of its address.
  XQJsonReader::getString(*data, "cursor", nextCursor);
  const rapidjson::Value* list = XQJsonReader::member(*data, "contacts");
  if (!list || !list->IsArray()) {
    error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "fetchAllContactsFromServerByPage() data do not have contacts field");
    return;
  }
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  readEntities(*list, "fetchAllContactsFromServerByPage() entity do not have username", contacts, error);
}

// ---- the contact list from the cache and the store -----------------------------------------------------

std::vector<std::string> XQContactManager::allContacts(XQError& error) {
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return {};
  }
  // The flag decides, not the size of the list, so a user without contacts is not read from the
  // store on each call. On success error is left as it came in, so the caller must pass it already
  // cleared.
  if (mContactListLoaded) return mContactList.copy();
  return getContactsFromDB(error);
}

std::vector<std::string> XQContactManager::getContactsFromDB(XQError& error) {
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return {};
  }
  mContactListLoaded = true;
  // The store is read before the list's lock is taken, so other users of the cache wait only for
  // the copying and not for the database.
  const std::vector<std::string> stored = mDatabase->loadContacts();
  mContactList.runLocked([&] {
    mContactList.clear();
    // The qualified name calls the base vector's own push_back, whatever the list's own class may
    // declare under that name.
    for (const std::string& name : stored) mContactList.XQVector<std::string>::push_back(name);
  });
  return mContactList.copy();
}

std::shared_ptr<XQContact> XQContactManager::fetchContactFromLocal(std::string& user, XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return nullptr;
  }
  return mDatabase->getContact(user);
}

std::vector<std::shared_ptr<XQContact>> XQContactManager::fetchAllContactsFromLocal(XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    return {};
  }
  // Full records come from the store because the cache holds user names only and could not supply
  // the remarks.
  return mDatabase->getAllContacts();
}

// ---- downloads ---------------------------------------------------------------------------------------

std::vector<std::string> XQContactManager::getContactsFromServer(XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  const auto start = Clock::now();
  XQTimeTag tag;
  tag.startTime = XQTimeTag::now();
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::ROSTER_CONTACTS);
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return {};
  }
  // Kept before the stored version is read. If the login changes at any point after this, the
  // write at the end is refused, so a version and a list of two different logins cannot be
  // combined.
  const XQLoginUserCheck login(mConfigManager);
  const std::string storedVersion = mDatabase->getRosterVersion();
  const std::string keptUser = ownUser();
  std::string newVersion = storedVersion;
  std::vector<std::shared_ptr<XQContact>> contacts;
  int entryCount = 0;

  RestCall call;
  // For user bob with version "7" stored this gives
  // "/users/bob/rosters/?version=7&needReturnRemark=true". The name is escaped as a path segment
  // and the version as a query value.
  call.path = "/users/" + XQStringUtil::urlPathSegment(keptUser) + "/rosters/?version=" +
              XQDNSManager::url_encode(storedVersion) + "&needReturnRemark=true";
  call.jsonHeaders = false;
  call.stepName = "Roster_GetContacts";
  call.afterRequest = [&](XQError& e) {
    // Compares the name only. A new login of the same user passes here and is caught by the
    // generation check that runRestCall makes right after this hook.
    if (ownUser() == keptUser) return false;
    XQLog::error() << "getContactsFromServer but user changed: " << keptUser;
    e.setErrorCode(XQError::USER_ILLEGAL_ARGUMENT, "");
    return true;
  };
  call.onSuccess = [&](const std::string& response, XQError& e) {
    readRosterReply(response, false, storedVersion, newVersion, entryCount, contacts, e);
  };
  runRestCall(call, error, report);
  std::vector<std::string> names;
  if (error.mErrorCode == XQError::EM_NO_ERROR) {
    // An unchanged list is the cache's, or the store's read into the cache: a cache write too.
    login.writeIfCurrent(mLoginEndMutex, error, call.stepName, [&] {
      // Both conditions are needed. With "7" stored, a reply of version "8" with no entries is a
      // real change to an empty list and must replace the store and the cache, not fall back to
      // the old names.
      if (contacts.empty() && newVersion == storedVersion) {
        names = allContacts(error);
        return;
      }
      replaceContactList(contacts, storedVersion, newVersion);
      names = namesOf(contacts);
    });
  }

  tag.endTime = XQTimeTag::now();
  XQCollector::collectRetrieveContactsFromServerTime(tag, entryCount);
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  // A failure gives no names at all, even if some entries were read, so a caller cannot take a
  // partial list for the whole one.
  if (error.mErrorCode != XQError::EM_NO_ERROR) return {};
  return names;
}

std::vector<std::shared_ptr<XQContact>> XQContactManager::fetchAllContactsFromServer(XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  const auto start = Clock::now();
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::ROSTER_GET_ALL_CONTACTS_REMARKS);
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return {};
  }
  const XQLoginUserCheck login(mConfigManager);
  const std::string storedVersion = mDatabase->getRosterVersion();
  std::string newVersion = storedVersion;
  std::vector<std::shared_ptr<XQContact>> contacts;

  RestCall call;
  call.path = ownUserPath() + "/contacts/users/?version=" + XQDNSManager::url_encode(storedVersion) +
              "&needReturnRemark=true";
  call.jsonHeaders = false;
  call.stepName = "Roster_Get_All_Contacts_Remarks";
  int entryCount = 0;
  call.onSuccess = [&](const std::string& response, XQError& e) {
    readRosterReply(response, true, storedVersion, newVersion, entryCount, contacts, e);
  };
  runRestCall(call, error, report);
  if (error.mErrorCode == XQError::EM_NO_ERROR) {
    const bool current = login.writeIfCurrent(mLoginEndMutex, error, call.stepName, [&] {
      if (contacts.empty() && newVersion == storedVersion) {
        // An unchanged list is taken from the store and not from the cache, since the caller
        // expects remarks. This also sets error anew, for instance to USER_NOT_LOGIN.
        contacts = fetchAllContactsFromLocal(error);
        return;
      }
      replaceContactList(contacts, storedVersion, newVersion);
    });
    // The login ended before the write, so the records of the earlier user are not handed to the
    // caller either.
    if (!current) contacts.clear();
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  // Unlike getContactsFromServer, this can return records together with an error, when one entry
  // had no username. Callers must look at error before treating the list as complete.
  return contacts;
}

XQCursorResultRaw<std::shared_ptr<XQContact>> XQContactManager::fetchAllContactsFromServerByPage(
    int pageSize, std::string& cursor, XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  const auto start = Clock::now();
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::ROSTER_GET_ALL_CONTACTS_REMARKS_FROM_SERVER_BY_PAGE);
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return {};
  }
  const XQLoginUserCheck login(mConfigManager);
  std::vector<std::shared_ptr<XQContact>> contacts;
  std::string nextCursor;

  RestCall call;
  call.path = ownUserPath() + "/contacts?limit=" + std::to_string(pageSize);
  // The first page is asked for with an empty cursor. A size of 20 and the cursor "abc" give
  // "/contacts?limit=20&cursor=abc&needReturnRemark=true". The caller's cursor is not changed; the
  // next one is part of the result.
  if (!cursor.empty()) call.path += "&cursor=" + XQDNSManager::url_encode(cursor);
  call.path += "&needReturnRemark=true";
  call.stepName = "Roster_Get_All_Contacts_Remarks_By_Page";
  call.onStatus = [](long status, const std::string&, const std::string& description, XQError& e) {
    if (status != 400) return false;
    // The server uses 400 for several causes, so the text tells them apart: too large a page gets
    // its own code, any other 400 becomes SERVER_NOT_REACHABLE. Returning true for both keeps the
    // request from being repeated at the other address.
    const bool tooLarge = description.find("page size more than max") != std::string::npos;
    e.setErrorCode(tooLarge ? XQError::INVALID_PARAM_EXCEEDS_MAXIMUM : XQError::SERVER_NOT_REACHABLE, description);
    return true;
  };
  call.onSuccess = [&](const std::string& response, XQError& e) {
    readContactPageReply(response, nextCursor, contacts, e);
  };
  runRestCall(call, error, report);
  if (error.mErrorCode == XQError::EM_NO_ERROR && !contacts.empty()) {
    // A page adds to what is stored: a contact already there (from an earlier download or page)
    // takes the page's remark, and the contacts after it are stored too. A page the store
    // refuses (a full disk) is stored not at all and is a failure, so that it is asked for again.
    const auto distinct = distinctContacts(contacts);
    // Only the store is written. The cached names and the roster version stay as they are, because
    // one page is not the whole list and must not pass for it.
    login.writeIfCurrent(mLoginEndMutex, error, call.stepName, [&] {
      const bool stored = mDatabase->runInTransaction([&] {
        for (const auto& contact : distinct) {
          if (!mDatabase->saveContact(contact)) return false;
        }
        return true;
      });
      // A closed store also makes the transaction fail, but that is no error here: the page is
      // still returned, just not kept.
      if (!stored && mDatabase->isOpen()) {
        error.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("contact page"));
      }
    });
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return {};
  return XQCursorResultRaw<std::shared_ptr<XQContact>>(contacts, nextCursor);
}

void XQContactManager::setContactRemark(std::string& user, std::string& remark, XQError& error) {
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  const auto start = Clock::now();
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::ROSTER_SET_CONTACT_REMARK);
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return;
  }
  const XQLoginUserCheck login(mConfigManager);
  std::shared_ptr<XQContact> record;
  RestCall call;
  call.path = ownUserPath() + "/contacts/users/" + XQStringUtil::urlPathSegment(user);
  call.method = "PUT";
  call.body.insert_or_assign("remark", XQAttributeValue(remark));
  call.stepName = "Roster_Set_Contact_Remark";
  // Each 400 ends the call without a second attempt; the wording of the description picks the
  // code. A change to these texts on the server would turn both special cases into
  // SERVER_UNKNOWN_ERROR.
  call.onStatus = [](long status, const std::string&, const std::string& description, XQError& e) {
    if (status != 400) return false;
    if (description.find("remark length must less than") != std::string::npos) {
      e.setErrorCode(XQError::EXCEED_SERVICE_LIMIT, description);
    } else if (description.find("please add as a friend first") != std::string::npos) {
      e.setErrorCode(XQError::USER_NOT_FRIEND, description);
    } else {
      e.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, description);
    }
    return true;
  };
  call.onSuccess = [&](const std::string& response, XQError& e) {
    XQJsonReader::Document document;
    std::string status;
    // A 2xx status alone does not prove success: the body must also say "ok". Only then is record
    // filled, and the store step after the call depends on it.
    if (XQJsonReader::parse(response, document) && XQJsonReader::getString(document.root(), "status", status) &&
        status == "ok") {
      e.setErrorCode(XQError::EM_NO_ERROR, "");
      record = std::make_shared<XQContact>(user, remark);
      return;
    }
    e.setErrorCode(XQError::SERVER_UNKNOWN_ERROR, "");
  };
  runRestCall(call, error, report);
  // The server took the remark; one the store refuses (a full disk) is reported, since the stored
  // remark is the one read back. Without an open store there is nothing to keep. A reply that
  // comes after a logout is stored nowhere: the store open then is another login's.
  if (error.mErrorCode == XQError::EM_NO_ERROR && record) {
    login.writeIfCurrent(mLoginEndMutex, error, call.stepName, [&] {
      if (!mDatabase->saveContact(record) && mDatabase->isOpen()) {
        error.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("remark (set on the server)"));
      }
    });
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
}

std::vector<std::string> XQContactManager::getSelfIdsOnOtherPlatform(XQError& error) {
  const auto start = Clock::now();
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_LOGGEDIN_OTHER_PLATFORM);
  std::vector<std::string> ids;
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  if (!loggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN, "");
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
    return ids;
  }
  const std::string user = ownUser();
  const auto devices =
      mConfigManager->getLoggedInDevicesFromServer(user, mConfigManager->password(), error, nullptr);
  // The server's resources are lowercased before the comparison but this one is used as it is, so
  // it must be in lower case for the current device to be left out.
  const std::string clientResource = mConfigManager->clientResource();
  for (const auto& device : devices) {
    if (!device) continue;
    const std::string resource = XQStringUtil::lowercaseString(device->resource);
    // A device without a resource cannot be addressed and is skipped. For user bob, a device with
    // resource "Pad1" gives "bob/pad1".
    if (!resource.empty() && resource != clientResource) ids.push_back(user + "/" + resource);
  }
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  return ids;
}

}  // namespace tenvik
