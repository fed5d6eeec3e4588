/*
 * Looks groups up in the caches first and falls back to a blocking details read, whose answer
 * decides where the group is filed: joined list, public cache or set of invalid ids. Group objects
 * come from groupWithId, which tracks them weakly, while the joined and public caches keep theirs
 * alive. Answers are filed under mLoginEndMutex with the login checked again, and onDestroy
 * empties the caches under the same mutex, so a late answer cannot fill the next user's caches.
 * Protocol handlers are registered in the constructor and withdrawn in the destructor.
 */
#include "src/group/XQGroupManager.h"

#include "foundation/XQTimeUtil.h"

#include <utility>

#include "foundation/XQCollector.h"
#include "foundation/XQLog.h"
#include "foundation/XQTimeTag.h"
#include "src/config/XQLoginUserCheck.h"

namespace tenvik {

void XQGroupManager::Operation::close(const XQError& error) const {
  report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
}

// Members are initialised in declaration order, and the client slot and callback thread read
// mSessionManager, so it must stay declared before both. The |sessionManager| parameter is already
// moved from by then, which is why the member is used. The slot is the address of the session's
// pointer, not the client itself.
XQGroupManager::XQGroupManager(std::shared_ptr<XQConfigManager> configManager,
                               std::shared_ptr<XQSessionManager> sessionManager, std::shared_ptr<XQDatabase> database,
                               XQGroupChatManagerInterface* chatManager)
    : mConfigManager(std::move(configManager)),
      mSessionManager(std::move(sessionManager)),
      mChatClientSlot(mSessionManager ? &mSessionManager->chatClient() : nullptr),
      mDatabase(std::move(database)),
      mChatManager(chatManager),
      mCallbackThread(mSessionManager ? mSessionManager->callbackThread() : nullptr) {
  if (protocol::ChatClient* client = chatClient()) {
    client->registerMucHandler(this);
    client->registerMultiDevicesHandler(this);
  }
  mMucManager = std::make_unique<XQMucManager>(mConfigManager, false, this);
}

// The order matters: tasks are shut out first, then the protocol client stops calling in, then the
// multi-device receiver is dropped under its mutex, and last the REST client goes, which holds
// this object as its group factory.
XQGroupManager::~XQGroupManager() {
  // Queued notification tasks find the manager gone; one running now finishes first.
  mLifetime.close();
  if (protocol::ChatClient* client = chatClient()) {
    client->removeMucHandler(this);
    client->removeMultiDevicesHandler(this);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mCallbackMutex);
    mMultiDevicesCallback = nullptr;
  }
  mMucManager.reset();
}

// ---- Listeners and lifecycle ---------------------------------------------------------------------------

void XQGroupManager::addListener(XQGroupManagerListener* listener) {
  if (listener != nullptr) mListeners->insert(listener);
}

void XQGroupManager::removeListener(XQGroupManagerListener* listener) { mListeners->erase(listener); }

void XQGroupManager::clearListeners() { mListeners->clear(); }

void XQGroupManager::onInit() {}

void XQGroupManager::onDestroy() {
  std::lock_guard<std::recursive_mutex> guard(mLoginEndMutex);
  // The entries are released after the lock is given up: a group dying there must not need it.
  std::map<std::string, std::weak_ptr<XQGroup>> released;
  // Copying and clearing form one locked step, so an entry added by another thread is not cleared
  // without being in the copy. The copy holds weak pointers and keeps no group alive.
  mGroupObjects.runLocked([&] {
    released = mGroupObjects.copy();
    mGroupObjects.clear();
  });
  released.clear();
  mJoinedGroups.clear();
  mPublicGroups.clear();
  mInvalidGroups.clear();
  // Makes the next joinedGroupById load the list from the store again, for whoever is logged in
  // then.
  mJoinedGroupsLoaded = false;
  mJoinedGroupsLoadFailed = false;
}

void XQGroupManager::onConnect(const std::string& info) { (void)info; }

void XQGroupManager::onDisconnect(std::shared_ptr<XQError> error, const std::string& info, const std::string& reason) {
  (void)error;
  (void)info;
  (void)reason;
}

// ---- Helpers ------------------------------------------------------------------------------------------

std::string XQGroupManager::loginUser() const { return mConfigManager ? mConfigManager->userName() : ""; }

bool XQGroupManager::checkSession(XQError& error, std::shared_ptr<XQRequestReport> report) {
  if (!mSessionManager) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return false;
  }
  // Without a session manager the answer is USER_NOT_LOGIN; otherwise the session fills |error|
  // itself.
  return mSessionManager->checkSessionStatusValid(error, std::move(report));
}

bool XQGroupManager::isLoggedIn() const { return mSessionManager && mSessionManager->loginState() == 2; }

bool XQGroupManager::deleteMessagesOnLeaveGroup() const {
  std::shared_ptr<XQChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
  // Without options the answer is true, so messages are deleted on leaving unless the options say
  // otherwise.
  return !options || options->deleteMessagesOnLeaveGroup;
}

protocol::ChatClient* XQGroupManager::chatClient() const {
  // The slot is read on each call, so a client replaced in the session is seen here without being
  // told.
  return mChatClientSlot != nullptr ? mChatClientSlot->get() : nullptr;
}

XQGroupManager::GroupList XQGroupManager::joinedGroupsCopy() {
  GroupList groups;
  // The snapshot is taken under the lock, so callers can walk it while other threads change the
  // list; it also keeps its groups alive.
  mJoinedGroups.runLocked([&] {
    groups.reserve(mJoinedGroups.size());
    for (const auto& entry : mJoinedGroups) groups.push_back(entry.second);
  });
  return groups;
}

// ---- Group objects and lookups -------------------------------------------------------------------------

std::shared_ptr<XQGroup> XQGroupManager::groupWithId(const std::string& groupId) {
  std::shared_ptr<XQGroup> group;
  // Lookup and creation share one locked section; otherwise two threads asking for the same new id
  // could each make an object, and updates to one would not show in the other.
  mGroupObjects.runLocked([&] {
    auto it = mGroupObjects.find(groupId);
    if (it != mGroupObjects.end()) {
      group = it->second.lock();
      if (group) return;
      // The entry outlived its group, and insert does not replace an existing key, so the dead
      // entry must go before the new one is added.
      mGroupObjects.erase(it);
    }
    group = std::make_shared<XQGroup>(groupId);
    // The map stores a weak pointer, so the returned pointer is at first the sole owner; a caller
    // that drops it lets the group die.
    mGroupObjects.insert({groupId, group});
  });
  return group;
}

std::shared_ptr<XQGroup> XQGroupManager::createGroupWithId(const std::string& groupId) { return groupWithId(groupId); }

std::shared_ptr<XQGroup> XQGroupManager::joinedGroupById(const std::string& groupId) {
  if (!isLoggedIn()) return nullptr;
  std::shared_ptr<XQGroup> group;
  mJoinedGroups.runLocked([&] {
    // The flag is checked and the load made under the list's lock, so a second thread waits rather
    // than searching a half-loaded list.
    if (!mJoinedGroupsLoaded) loadAllMyGroupsFromDB();
    auto it = mJoinedGroups.find(groupId);
    if (it != mJoinedGroups.end()) group = it->second;
  });
  return group;
}

std::shared_ptr<XQGroup> XQGroupManager::publicGroupById(const std::string& groupId) {
  if (!isLoggedIn()) return nullptr;
  std::shared_ptr<XQGroup> group;
  mPublicGroups.runLocked([&] {
    auto it = mPublicGroups.find(groupId);
    if (it != mPublicGroups.end()) group = it->second;
  });
  return group;
}

std::shared_ptr<XQGroup> XQGroupManager::getGroupFromCacheOrServer(const std::string& groupId) {
  if (std::shared_ptr<XQGroup> group = publicGroupById(groupId)) {
    XQLog::debug() << "got cached public group, skip fetch";
    return group;
  }
  // An id lands here after the server answered GROUP_INVALID_ID; it stays until a later details
  // read succeeds or the user logs out, sparing a request for each event about a dead group.
  if (mInvalidGroups.find(groupId) != mInvalidGroups.end()) {
    XQLog::debug() << "got cached invalid group, skip fetch";
    return nullptr;
  }
  return getGroupWithSpecification(groupId);
}

std::shared_ptr<XQGroup> XQGroupManager::getGroupWithSpecification(const std::string& groupId) {
  if (std::shared_ptr<XQGroup> group = joinedGroupById(groupId)) return group;
  // The read blocks: when the user has logged out and another logged in by its end, the event
  // that asked for it was the user's before and must not reach the next user's groups.
  const XQLoginUserCheck login(mConfigManager);
  XQError ignored;
  // The read's error is dropped and the object comes back even when the server could not be
  // reached, so a non-null result does not prove that its details are fresh.
  std::shared_ptr<XQGroup> group = readGroupSpecification(groupId, ignored, false, nullptr, false);
  if (login.changed(ignored, "getGroupWithSpecification")) return nullptr;
  return group;
}

std::shared_ptr<XQGroup> XQGroupManager::joinedGroup(const XQMucPrivate* record) {
  std::shared_ptr<XQGroup> found;
  mJoinedGroups.runLocked([&] {
    for (const auto& entry : mJoinedGroups) {
      // Matches by address, not by id: the record is the one embedded in the group, so a copy of
      // it finds nothing.
      if (entry.second && &entry.second->mucPrivate() == record) {
        found = entry.second;
        return;
      }
    }
  });
  return found;
}

std::shared_ptr<XQGroup> XQGroupManager::getValidNotJoinedGroupById(const std::string& groupId, XQError& error) {
  if (groupId.empty()) {
    error.setErrorCode(XQError::GROUP_INVALID_ID);
    return nullptr;
  }
  if (std::shared_ptr<XQGroup> group = joinedGroupById(groupId)) {
    error.setErrorCode(XQError::GROUP_ALREADY_JOINED);
    return group;
  }
  // The boolean is not needed, since a failed check leaves its code in |error|, which the caller
  // must test along with the null group.
  checkSession(error, nullptr);
  return nullptr;
}

// A cached group skips the details read, but the session is still checked, so a group can come
// back together with an error. Callers must test |error| before operating on it.
std::shared_ptr<XQGroup> XQGroupManager::getValidJoinedGroupById(const std::string& groupId, XQError& error,
                                                                 std::shared_ptr<XQRequestReport> report) {
  if (groupId.empty()) {
    error.setErrorCode(XQError::GROUP_INVALID_ID);
    return nullptr;
  }
  if (std::shared_ptr<XQGroup> group = joinedGroupById(groupId)) {
    checkSession(error, report);
    return group;
  }
  std::shared_ptr<XQGroup> group = readGroupSpecification(groupId, error, false, report, false);
  // A negative member type means the user does not belong to the group. The group is still
  // returned with GROUP_NOT_JOINED, and an earlier error is not overwritten.
  if (error.mErrorCode == XQError::EM_NO_ERROR && group && group->groupMemberType() < 0) {
    error.setErrorCode(XQError::GROUP_NOT_JOINED);
  }
  return group;
}

// groupWithId drops a dead entry only for the id it is asked for; this sweep removes the others.
// Erasing yields the next position, so the loop advances by hand only past living groups.
void XQGroupManager::clearReleasedGroups() {
  mGroupObjects.runLocked([&] {
    for (auto it = mGroupObjects.begin(); it != mGroupObjects.end();) {
      if (it->second.lock()) {
        ++it;
      } else {
        it = mGroupObjects.erase(it);
      }
    }
  });
}

bool XQGroupManager::cleanAllGroupsFromDB() {
  // The cached list is emptied even without a database, where the result is false. The loaded flag
  // is left alone, so a list already marked loaded stays empty instead of being read again.
  mJoinedGroups.clear();
  return mDatabase ? mDatabase->clearAllGroups() : false;
}

std::shared_ptr<XQGroup> XQGroupManager::fetchGroupSpecification(const std::string& groupId, XQError& error,
                                                                 bool fetchMembers,
                                                                 std::shared_ptr<XQRequestReport> report) {
  return readGroupSpecification(groupId, error, fetchMembers, report, true);
}

std::shared_ptr<XQGroup> XQGroupManager::readGroupSpecification(const std::string& groupId, XQError& error,
                                                                bool fetchMembers,
                                                                std::shared_ptr<XQRequestReport> report,
                                                                bool failRefusedStore) {
  if (groupId.empty()) {
    error.setErrorCode(XQError::GROUP_INVALID_ID);
    return nullptr;
  }
  // The shared object for the id is filled in place, so everyone already holding this group sees
  // the new details.
  std::shared_ptr<XQGroup> group = groupWithId(groupId);
  // A report passed in belongs to the caller's larger operation and is left open for it; one made
  // here is closed at the end.
  const bool ownsReport = !report;
  if (ownsReport) report = std::make_shared<XQRequestReport>(XQReportEvent::GROUP_FETCH_SPECIFICATION);
  const Clock::time_point start = Clock::now();
  XQTimeTag tag;
  tag.startTime = XQTimeTag::now();
  // The caches and the store are the login's the read began under: a logout while it was answered
  // leaves the next login's alone (205).
  const XQLoginUserCheck login(mConfigManager);
  if (checkSession(error, report)) {
    mMucManager->fetchMucSpecification(&group->mucPrivate(), error, report);
    if (error.mErrorCode == XQError::GROUP_INVALID_ID) {
      XQLog::debug() << "fetchGroupSpecification: maybe destroyed group, insert invalid group to cache";
      login.writeIfCurrent(mLoginEndMutex, error, "fetchGroupSpecification", [&] { mInvalidGroups.insert(groupId); });
    } else if (error.mErrorCode == XQError::EM_NO_ERROR) {
      // A joined group the store refuses (a full disk) is not listed either, so that the read
      // asked again lists and stores it.
      bool refused = false;
      const bool current = login.writeIfCurrent(mLoginEndMutex, error, "fetchGroupSpecification", [&] {
        // The sign of the member type picks the cache: -1 files the group as public, 0 or more as
        // joined.
        if (group->groupMemberType() < 0) {
          mPublicGroups.runLocked([&] {
            if (mPublicGroups.find(groupId) != mPublicGroups.end()) return;
            XQLog::debug() << "fetchGroupSpecification: insert public group to cache";
            mPublicGroups.insert({groupId, group});
          });
        } else {
          XQLog::debug() << "fetchGroupSpecification: insert joined group to cache";
          // Without |failRefusedStore| no flag is handed over, so a refused row does not take the
          // group back out of the list.
          insertMyGroup(group, failRefusedStore ? &refused : nullptr);
        }
        mInvalidGroups.erase(groupId);
        // Skipped when members were asked for, because the row is then written with the members
        // below; also skipped after a refused insert, whose group is no longer listed.
        if (!refused && !fetchMembers && mDatabase && !mDatabase->updateGroup(group)) {
          // A failed write counts as a refusal only while the database is open, so a closed store
          // does not turn a good server answer into an error.
          refused = failRefusedStore && mDatabase->isOpen();
        }
      });
      // Runs outside the login mutex, since it makes another blocking request and logout waits for
      // that mutex. It asks for one page of 200 from the start; later pages are not read here.
      if (current && !refused && fetchMembers) {
        // The members page writes the row, the details with the members.
        readMembersPage(groupId, "", kMembersPageSize, error, report, failRefusedStore ? &refused : nullptr);
      }
      // Set last, so the read fails with DATABASE_ERROR although the server answered.
      if (refused) error.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("group details"));
    }
    tag.endTime = XQTimeTag::now();
    XQCollector::collectRetrieveGroupFromServer(tag, groupId);
  }
  if (ownsReport) {
    report->reportOperationInfo(XQTimeUtil::millisecondsSince(start), error.mErrorCode, error.mDescription);
  }
  // Apart from the empty id, the object is returned on failures too, so |error| and not the
  // pointer tells whether the read worked.
  return group;
}

}  // namespace tenvik
