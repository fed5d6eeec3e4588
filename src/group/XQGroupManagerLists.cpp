// The joined-group list of the group manager (loaded from the store, fetched from the server,
// replaced, grown, shrunk and told to the listeners) and the reads of the public group lists.
#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include "foundation/XQCollector.h"
#include "foundation/XQLog.h"
#include "foundation/XQPagingGuard.h"
#include "foundation/XQTimeTag.h"
#include "foundation/XQVector.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/group/XQGroupManager.h"

namespace tenvik {

namespace {

// The groups of a REST list page, in order.
std::vector<std::shared_ptr<XQGroup>> groupsOf(const std::vector<std::shared_ptr<XQBaseObject>>& page) {
  std::vector<std::shared_ptr<XQGroup>> groups;
  for (const auto& object : page) {
    if (auto group = std::dynamic_pointer_cast<XQGroup>(object)) groups.push_back(group);
  }
  return groups;
}

// The most groups a full download collects: the joined-group count is a 32-bit number.
constexpr size_t kMaxJoinedGroups = std::numeric_limits<int32_t>::max();

}  // namespace

std::vector<std::shared_ptr<XQGroup>> XQGroupManager::loadAllMyGroupsFromDB() {
  XQTimeTag tag;
  tag.startTime = XQTimeTag::now();
  bool loaded = false;
  GroupList groups;
  if (mDatabase) groups = mDatabase->loadAllGroupsFromDB(mGroupObjects, loaded);
  // After a load that came back cut short the cached list is not emptied again: a group joined
  // meanwhile stays joined while the store is read again on each look-up.
  const bool clear = !mJoinedGroupsLoadFailed;
  mJoinedGroups.runLocked([&] {
    if (clear) mJoinedGroups.clear();
    for (const auto& group : groups) {
      if (group) mJoinedGroups.insert({group->groupId(), group});
    }
  });
  if (loaded) mJoinedGroupsLoaded = true;
  mJoinedGroupsLoadFailed = !loaded;
  tag.endTime = XQTimeTag::now();
  XQCollector::collectLoadAllLocalGroups(tag, static_cast<int>(groups.size()));
  return groups;
}

std::vector<std::shared_ptr<XQGroup>> XQGroupManager::allMyGroups(XQError& error) {
  if (!isLoggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return {};
  }
  if (!mJoinedGroupsLoaded) {
    // A load after one cut short adds to the cached list, which then answers: the rows read and the
    // groups joined since.
    const bool adds = mJoinedGroupsLoadFailed;
    GroupList groups = loadAllMyGroupsFromDB();
    return adds ? joinedGroupsCopy() : groups;
  }
  return joinedGroupsCopy();
}

std::vector<std::shared_ptr<XQGroup>> XQGroupManager::fetchAllMyGroups(XQError& error) {
  Operation operation(XQReportEvent::GROUP_FETCH_ALLGROUPS);
  GroupList result;
  XQPagingGuard paging(kMaxJoinedGroups - kGroupsPageSize);
  // Each page is asked for the login in place when it is asked: pages of a login that ended and
  // of the next one (another user's, or the same user's) are never put together into the list.
  const XQLoginUserCheck login(mConfigManager);
  for (int page = 1;; ++page) {
    std::vector<std::shared_ptr<XQBaseObject>> list;
    int count = 0;
    mMucManager->fetchMucsByPage(page, kGroupsPageSize, false, list, count, error, operation.report);
    if (error.mErrorCode != XQError::EM_NO_ERROR) break;
    if (login.changed(error, "fetchAllMyGroups")) break;
    const GroupList groups = groupsOf(list);
    const bool full = list.size() == static_cast<size_t>(kGroupsPageSize);
    paging.beginPage();
    for (const auto& group : groups) paging.see(group->groupId());
    paging.countEntries(groups.size());
    // A host that goes on answering full pages would page for ever, the result growing: a full
    // page that brings no group not brought already, or more groups than a joined-group count
    // (32 bits) can carry, fails the download; the cache, the store and the listeners stay.
    if (full && paging.pagesDoNotEnd()) {
      XQLog::error() << "fetchAllMyGroups: the pages do not end, page " << page;
      error.setErrorCode(XQError::SERVER_DATA_ILLEGAL);
      break;
    }
    result.insert(result.end(), groups.begin(), groups.end());
    if (!full) {
      // The list stands in the cache and reaches the listeners either way; a list the store
      // refused (a full disk) is told to the caller, whose next download writes it again. A
      // logout since the last page was read leaves the next login's list alone.
      login.writeIfCurrent(mLoginEndMutex, error, "fetchAllMyGroups", [&] {
        if (!updateMyGroups(result)) error.setErrorCode(XQError::DATABASE_ERROR);
        clearReleasedGroups();
      });
      break;
    }
  }
  operation.close(error);
  return result;
}

bool XQGroupManager::updateMyGroups(const std::vector<std::shared_ptr<XQGroup>>& groups) {
  std::map<std::string, std::shared_ptr<XQGroup>> previous;
  mJoinedGroups.runLocked([&] {
    previous = mJoinedGroups.copy();
    mJoinedGroups.clear();
    for (const auto& group : groups) {
      if (!group) continue;
      previous.erase(group->groupId());
      mJoinedGroups.insert({group->groupId(), group});
    }
    mJoinedGroupsLoaded = true;
  });
  for (const auto& entry : previous) {
    if (mDatabase) mDatabase->removeGroup(entry.first, true);
    if (deleteMessagesOnLeaveGroup() && mChatManager) mChatManager->removeConversation(entry.first, false, false);
  }
  bool stored = true;
  if (mDatabase) {
    XQVector<std::shared_ptr<XQGroup>> rows;
    for (const auto& group : groups) {
      if (group) rows.push_back(group);
    }
    stored = mDatabase->replaceAllGroups(rows);
    if (!stored) XQLog::error() << "updateMyGroups: the store refused the joined-group list";
  }
  callbackMyGroupListUpdate();
  return stored;
}

std::vector<std::shared_ptr<XQGroup>> XQGroupManager::fetchAllMyGroupsWithPage(int pageNum, int pageSize,
                                                                               XQError& error) {
  if (!isLoggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return {};
  }
  Operation operation(XQReportEvent::GROUP_FETCH_ALLGROUPS_WITHPAGE);
  const XQLoginUserCheck login(mConfigManager);
  std::vector<std::shared_ptr<XQBaseObject>> list;
  int count = 0;
  mMucManager->fetchMucsByPage(pageNum, pageSize, false, list, count, error, operation.report);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return {};
  return addJoinedPage(login, groupsOf(list), operation, error);
}

std::vector<std::shared_ptr<XQGroup>> XQGroupManager::fetchAllMyGroupsWithPage(int pageNum, int pageSize,
                                                                               bool needAffiliations, bool needRole,
                                                                               XQError& error) {
  if (!isLoggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return {};
  }
  Operation operation(XQReportEvent::GROUP_FETCH_ALLGROUPS_WITHPAGE);
  const XQLoginUserCheck login(mConfigManager);
  std::vector<std::shared_ptr<XQBaseObject>> list;
  mMucManager->fetchMucsByPage(pageNum, pageSize, list, error, operation.report, needAffiliations, needRole);
  if (error.mErrorCode != XQError::EM_NO_ERROR) return {};
  return addJoinedPage(login, groupsOf(list), operation, error);
}

XQGroupManager::GroupList XQGroupManager::addJoinedPage(const XQLoginUserCheck& login, GroupList groups,
                                                        Operation& operation, XQError& error) {
  // A group of the page the store refuses (a full disk) is not listed either, and the page fails,
  // so that asked again it stores the group.
  bool refused = false;
  if (!login.writeIfCurrent(mLoginEndMutex, error, "fetchAllMyGroupsWithPage", [&] {
        for (const auto& group : groups) insertMyGroup(group, &refused);
      })) {
    groups.clear();
  }
  if (refused) {
    error.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("joined-group page"));
    groups.clear();
  }
  operation.close(error);
  return groups;
}

bool XQGroupManager::insertMyGroup(std::shared_ptr<XQGroup> group, bool* refused) {
  if (!group) return false;
  bool inserted = false;
  mJoinedGroups.runLocked([&] { inserted = mJoinedGroups.insert({group->groupId(), group}).second; });
  if (!inserted) return false;
  if (mDatabase && !mDatabase->insertGroup(group) && refused != nullptr && mDatabase->isOpen()) {
    // Listed without its row, the group would never be stored by a read asked again.
    XQLog::error() << "insertMyGroup: the store refused group " << group->groupId();
    unlistGroup(group);
    *refused = true;
    return false;
  }
  callbackMyGroupListUpdate();
  return true;
}

void XQGroupManager::unlistGroup(const std::shared_ptr<XQGroup>& group) {
  mJoinedGroups.runLocked([&] {
    auto listed = mJoinedGroups.find(group->groupId());
    if (listed != mJoinedGroups.end() && listed->second == group) mJoinedGroups.erase(listed);
  });
}

void XQGroupManager::fileJoinedGroup(const XQLoginUserCheck& login, const std::shared_ptr<XQGroup>& group,
                                     XQError& error, const std::string& what) {
  login.writeIfCurrent(mLoginEndMutex, error, what, [&] {
    bool refused = false;
    if (!insertMyGroup(group, &refused) && !refused && mDatabase && !mDatabase->insertGroup(group) &&
        mDatabase->isOpen()) {
      // Listed first by the join's own event, whose row write is not looked at.
      XQLog::error() << what << ": the store refused group " << group->groupId();
      unlistGroup(group);
      callbackMyGroupListUpdate();
      refused = true;
    }
    if (refused) {
      error.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("joined group " + group->groupId()));
    }
  });
}

bool XQGroupManager::removeMyGroup(const std::string& groupId) {
  std::shared_ptr<XQGroup> group = joinedGroupById(groupId);
  if (!group) {
    return !deleteMessagesOnLeaveGroup() || !mChatManager || mChatManager->removeStoredConversation(groupId, true, false);
  }
  const std::string user = loginUser();
  group->mucPrivate().removeMember(user);
  group->mucPrivate().removeAdmin(user);
  mJoinedGroups.erase(groupId);
  bool stored = true;
  if (mDatabase) {
    stored = mDatabase->removeGroup(groupId, false);
    stored = mDatabase->removeConversationNoDisturbInfo(groupId) && stored;
  }
  if (mChatManager) stored = mChatManager->updateConversationRemindType(groupId, 0) && stored;
  if (deleteMessagesOnLeaveGroup()) {
    XQLog::debug() << "removeMyGroup : mChatManager->removeConversation";
    if (mChatManager) stored = mChatManager->removeStoredConversation(groupId, true, false) && stored;
  }
  if (!stored) XQLog::error() << "removeMyGroup: the store refused a removal for group " << groupId;
  callbackMyGroupListUpdate();
  return stored;
}

void XQGroupManager::callbackMyGroupListUpdate() {
  const GroupList groups = joinedGroupsCopy();
  postTask([this, groups] {
    notifyListeners([&](XQGroupManagerListener* listener) { listener->onUpdateMyGroupList(groups); });
  });
}

int XQGroupManager::fetchMyGroupsCount(XQError& error) {
  Operation operation(XQReportEvent::GROUP_FETCH_JOINED_COUNT);
  if (!isLoggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return -1;
  }
  const int count = mMucManager->fetchMucsCount(error, operation.report);
  operation.close(error);
  return count;
}

XQCursorResultRaw<std::shared_ptr<XQBaseObject>> XQGroupManager::fetchPublicGroupsWithCursor(const std::string& cursor,
                                                                                             int pageSize,
                                                                                             XQError& error) {
  if (!isLoggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return {};
  }
  Operation operation(XQReportEvent::GROUP_FETCH_PUBLICGROUPS_WITHCURSOR);
  std::vector<std::shared_ptr<XQBaseObject>> list;
  std::string nextCursor;
  mMucManager->fetchMucsByCursor(cursor, pageSize, true, list, nextCursor, error, operation.report);
  if (error.mErrorCode == XQError::EM_NO_ERROR) operation.close(error);
  return XQCursorResultRaw<std::shared_ptr<XQBaseObject>>(list, nextCursor);
}

XQPageResultRaw<std::shared_ptr<XQBaseObject>> XQGroupManager::fetchPublicGroupsWithPage(int pageNum, int pageSize,
                                                                                         XQError& error) {
  XQPageResultRaw<std::shared_ptr<XQBaseObject>> result;
  if (!isLoggedIn()) {
    error.setErrorCode(XQError::USER_NOT_LOGIN);
    return result;
  }
  Operation operation(XQReportEvent::GROUP_FETCH_PUBLICGROUPS_WITHPAGE);
  int count = 0;
  mMucManager->fetchMucsByPage(pageNum, pageSize, true, result.result, count, error, operation.report);
  result.count = count;
  if (error.mErrorCode == XQError::EM_NO_ERROR) {
    clearReleasedGroups();
    operation.close(error);
  }
  return result;
}

}  // namespace tenvik
