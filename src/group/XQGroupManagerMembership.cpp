// The group manager's membership operations: create, join, apply, leave, destroy, answer
// applications and invitations, and find a public group.
#include <algorithm>

#include "src/config/XQLoginUserCheck.h"
#include "src/group/XQGroupManager.h"

namespace tenvik {

namespace {

// Whether |style| lets a user outside the group join it, openly or by approval.
bool isPublicStyle(int32_t style) {
  return style == XQMucSetting::PUBLIC_JOIN_NEED_APPROVAL || style == XQMucSetting::PUBLIC_OPEN_JOIN;
}

// The operations go from step to step on this test: a failed server call leaves its code in the
// caller's error, and the steps that need its result are skipped.
bool failed(const XQError& error) { return error.mErrorCode != XQError::EM_NO_ERROR; }

}  // namespace

// Keeps the first occurrence of each name and the order of the list. With login user ann, the list
// bob, ann, cid, bob becomes bob, cid. Names are compared exactly, so a different letter case
// makes a different member.
std::vector<std::string> XQGroupManager::removeLoginUserAndDuplicate(const std::vector<std::string>& members) {
  const std::string user = loginUser();
  std::vector<std::string> kept;
  for (const auto& name : members) {
    if (name == user || std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    kept.push_back(name);
  }
  return kept;
}

// Creates the group on the server, then builds the returned object from the details read under the
// id that mucCreate writes into groupId. The id means something only once mucCreate has succeeded,
// hence the test before the read. A failed session check or creation returns null with the reason
// in error.
std::shared_ptr<XQGroup> XQGroupManager::createGroup(const std::string& subject, const std::string& description,
                                                     const std::string& welcome, const XQMucSetting& setting,
                                                     const std::vector<std::string>& members, XQError& error) {
  Operation operation(XQReportEvent::GROUP_CREATEGROUP);
  std::shared_ptr<XQGroup> group;
  if (checkSession(error, operation.report)) {
    std::string groupId;
    mMucManager->mucCreate(subject, description, setting, removeLoginUserAndDuplicate(members), welcome, groupId,
                           error, operation.report);
    // The server has made the group by now: a refused row must not fail the call, or a host that
    // tries again makes a second group.
    if (!failed(error)) group = readGroupSpecification(groupId, error, false, operation.report, false);
  }
  operation.close(error);
  return group;
}

// Joins a group that needs no approval. The details are read first, then the member limit and the
// style are tested, and only then is the application sent. The limit comes before the style, so a
// full group that needs approval ends with GROUP_MEMBERS_FULL here.
std::shared_ptr<XQGroup> XQGroupManager::joinPublicGroup(const std::string& groupId, XQError& error) {
  std::shared_ptr<XQGroup> checked = getValidNotJoinedGroupById(groupId, error);
  // No operation is open yet, so this return has nothing to close; the caller gets whatever the
  // check handed back, with its error.
  if (failed(error)) return checked;
  Operation operation(XQReportEvent::GROUP_JOIN_PUBLICGROUP);
  // Taken before the server calls, which block, so that fileJoinedGroup can tell whether the login
  // that asked is still the current one when the answer arrives.
  const XQLoginUserCheck login(mConfigManager);
  std::shared_ptr<XQGroup> group = groupWithId(groupId);
  std::shared_ptr<XQGroup> result;
  // Read on every call, even if the group already holds settings, because the member count and
  // style tested below must be the server's present ones.
  mMucManager->fetchMucSpecification(&group->mucPrivate(), error, operation.report);
  if (!failed(error)) {
    std::shared_ptr<XQMucSetting> setting = group->groupSetting();
    if (!setting) {
      // Without settings nothing tells whether the group is open: do not apply.
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
    } else if (group->groupMembersCount() >= setting->mMaxUsers) {
      // The limit itself counts as full: with mMaxUsers at 200, a count of 200 is refused and 199
      // still lets one user in.
      error.setErrorCode(XQError::GROUP_MEMBERS_FULL);
    } else if (setting->mStyle != XQMucSetting::PUBLIC_OPEN_JOIN) {
      // This covers groups joined by approval as well; applyJoinPublicGroup is the call that takes
      // those.
      error.setErrorCode(XQError::GROUP_PERMISSION_DENIED);
    } else {
      // For an open group the application is the join itself, so the group is filed as joined
      // right after it, without waiting for an answer.
      mMucManager->mucApply(&group->mucPrivate(), loginUser(), "", error, operation.report);
      if (!failed(error)) fileJoinedGroup(login, group, error, "joinPublicGroup");
      // Set only after the filing, so a non-null result past this point means both the server and
      // this device count the group as joined.
      if (!failed(error)) result = group;
    }
  }
  operation.close(error);
  return result;
}

// Serves both public styles, so a group returned without error does not by itself mean membership:
// an open group has been joined, while for one with approval only the application has been sent.
std::shared_ptr<XQGroup> XQGroupManager::applyJoinPublicGroup(const std::string& groupId, const std::string& nickname,
                                                              const std::string& message, XQError& error) {
  std::shared_ptr<XQGroup> checked = getValidNotJoinedGroupById(groupId, error);
  if (failed(error)) return checked;
  Operation operation(XQReportEvent::GROUP_APPLEJOIN_PUBLICGROUP);
  const XQLoginUserCheck login(mConfigManager);
  std::shared_ptr<XQGroup> group = groupWithId(groupId);
  std::shared_ptr<XQGroup> result;
  mMucManager->fetchMucSpecification(&group->mucPrivate(), error, operation.report);
  if (!failed(error)) {
    std::shared_ptr<XQMucSetting> setting = group->groupSetting();
    if (!setting) {
      error.setErrorCode(XQError::SERVER_UNKNOWN_ERROR);
    } else if (!isPublicStyle(setting->mStyle)) {
      // The style is tested before the limit, the reverse of joinPublicGroup: a full group that is
      // not public gives GROUP_PERMISSION_DENIED here and GROUP_MEMBERS_FULL there.
      error.setErrorCode(XQError::GROUP_PERMISSION_DENIED);
    } else if (group->groupMembersCount() >= setting->mMaxUsers) {
      error.setErrorCode(XQError::GROUP_MEMBERS_FULL);
    } else if (setting->mStyle == XQMucSetting::PUBLIC_OPEN_JOIN) {
      // An open group has nobody to read an application, so the nickname and message are left out
      // and the login name is sent.
      mMucManager->mucApply(&group->mucPrivate(), loginUser(), "", error, operation.report);
      if (!failed(error)) fileJoinedGroup(login, group, error, "applyJoinPublicGroup");
      if (!failed(error)) result = group;
    } else {
      // By approval: the user becomes a member when an owner or admin accepts.
      mMucManager->mucApply(&group->mucPrivate(), nickname.empty() ? loginUser() : nickname, message, error,
                            operation.report);
      // Nothing is filed, since the user is not a member yet; the group is returned only to show
      // which one was applied to.
      if (!failed(error)) result = group;
    }
  }
  operation.close(error);
  return result;
}

// Last step shared by leaving and destroying. Call it only after the server call has succeeded,
// because a refused removal overwrites whatever code error holds.
void XQGroupManager::refuseUnremoved(const std::string& groupId, XQError& error) {
  // The user is out of the group on the server whatever the store does; a removal it refused is
  // told, since the group or its messages would come back at the next login.
  if (!removeMyGroup(groupId)) {
    error.setErrorCode(XQError::DATABASE_ERROR, XQDatabase::refusedWriteText("removal of group " + groupId));
  }
}

// The server is asked first and the local copy goes second, so a failed quit leaves the group in
// the cache and the store, still matching the server.
void XQGroupManager::leaveGroup(const std::string& groupId, XQError& error) {
  Operation operation(XQReportEvent::GROUP_LEAVEGROUP);
  std::shared_ptr<XQGroup> group = getValidJoinedGroupById(groupId, error, operation.report);
  if (!failed(error) && group) {
    mMucManager->mucQuit(&group->mucPrivate(), error, operation.report);
    if (!failed(error)) refuseUnremoved(groupId, error);
  }
  operation.close(error);
}

// Same order as leaveGroup: the group is dropped here only once the server has destroyed it, and a
// refused removal ends the call with DATABASE_ERROR.
void XQGroupManager::destroyGroup(const std::string& groupId, XQError& error) {
  Operation operation(XQReportEvent::GROUP_DESTOTYGROUP);
  std::shared_ptr<XQGroup> group = getValidJoinedGroupById(groupId, error, operation.report);
  if (!failed(error) && group) {
    mMucManager->mucDestroy(&group->mucPrivate(), error, operation.report);
    if (!failed(error)) refuseUnremoved(groupId, error);
  }
  operation.close(error);
}

// The group found by the joined check is returned even if the server refuses the answer, so
// callers must judge success by error and not by the pointer.
std::shared_ptr<XQGroup> XQGroupManager::acceptJoinGroupApplication(const std::string& groupId,
                                                                    const std::string& applicant, XQError& error) {
  // Tested before the operation is opened, so an empty name costs no server call and leaves
  // nothing to close.
  if (applicant.empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME);
    return nullptr;
  }
  Operation operation(XQReportEvent::GROUP_ACCEPT_JOINPUBLICGROUPAPPL);
  std::shared_ptr<XQGroup> group = getValidJoinedGroupById(groupId, error, operation.report);
  if (!failed(error) && group) {
    mMucManager->mucJoinApplicationOperation(&group->mucPrivate(), applicant, true, error, operation.report, "");
    // The row is rewritten only once the server has taken the acceptance. The write does not touch
    // error, which keeps reporting the server's answer alone.
    if (!failed(error) && mDatabase) mDatabase->updateGroup(group);
  }
  operation.close(error);
  return group;
}

// As in acceptJoinGroupApplication, the group comes back even when the call fails. No row is
// written, because turning an applicant down leaves the membership as it was.
std::shared_ptr<XQGroup> XQGroupManager::declineJoinGroupApplication(const std::string& groupId,
                                                                     const std::string& applicant,
                                                                     const std::string& reason, XQError& error) {
  if (applicant.empty()) {
    error.setErrorCode(XQError::INVALID_USER_NAME);
    return nullptr;
  }
  Operation operation(XQReportEvent::GROUP_DECLINE_JOINPUBLICGROUPAPPL);
  std::shared_ptr<XQGroup> group = getValidJoinedGroupById(groupId, error, operation.report);
  if (!failed(error) && group) {
    mMucManager->mucJoinApplicationOperation(&group->mucPrivate(), applicant, false, error, operation.report, reason);
  }
  operation.close(error);
  return group;
}

// Two errors are kept apart: error for the server calls, filed for the local filing. If only the
// details read fails, the caller gets the group together with the read's code. If the login ended
// meanwhile, it gets null. If the filing fails otherwise, it gets the group and the filing's code.
std::shared_ptr<XQGroup> XQGroupManager::acceptInvitationFromGroup(const std::string& groupId,
                                                                   const std::string& inviter, XQError& error) {
  (void)inviter;
  std::shared_ptr<XQGroup> checked = getValidNotJoinedGroupById(groupId, error);
  if (failed(error)) return checked;
  const XQLoginUserCheck login(mConfigManager);
  Operation operation(XQReportEvent::GROUP_ACCEPT_INVITATION);
  std::shared_ptr<XQGroup> group = groupWithId(groupId);
  std::shared_ptr<XQGroup> result;
  mMucManager->mucInviteDisposeOperation(&group->mucPrivate(), true, error, operation.report, "");
  if (!failed(error)) {
    mMucManager->fetchMucSpecification(&group->mucPrivate(), error, operation.report);
    // A failed read still leaves the group joined, unless the user logged out during it: the
    // joined groups, store and listeners are then the next user's (the call ends with 205). The
    // server's own-operation event of the acceptance may have listed the group while the details
    // were read: its row then gets them now.
    XQError filed;
    fileJoinedGroup(login, group, filed, "acceptInvitationFromGroup");
    // A filing error replaces that of a failed read, while a filing that went well leaves the
    // read's code standing.
    if (failed(filed)) error = filed;
    if (filed.mErrorCode != XQError::USER_ILLEGAL_ARGUMENT) result = group;
  }
  operation.close(error);
  return result;
}

// Only the error of the not-joined check matters here; the group object is fetched separately to
// carry the request. Nothing is filed or stored, as the user stays outside the group.
void XQGroupManager::declineInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                                const std::string& reason, XQError& error) {
  (void)inviter;
  getValidNotJoinedGroupById(groupId, error);
  if (failed(error)) return;
  Operation operation(XQReportEvent::GROUP_DECLINE_INVITATION);
  std::shared_ptr<XQGroup> group = groupWithId(groupId);
  mMucManager->mucInviteDisposeOperation(&group->mucPrivate(), false, error, operation.report, reason);
  operation.close(error);
}

std::shared_ptr<XQGroup> XQGroupManager::searchPublicGroup(const std::string& groupId, XQError& error) {
  if (groupId.empty()) {
    error.setErrorCode(XQError::GROUP_INVALID_ID);
    return nullptr;
  }
  std::shared_ptr<XQGroup> group = groupWithId(groupId);
  Operation operation(XQReportEvent::GROUP_SEARCH_PUBLICGROUP);
  if (!checkSession(error, operation.report)) {
    operation.close(error);
    // Without a valid session the group is returned as it is, its style untested, so error has to
    // be read before the pointer is used.
    return group;
  }
  std::shared_ptr<XQGroup> result;
  // Settings already held answer the search without a server call; the style is then the one last
  // read.
  if (!group->groupSetting()) mMucManager->fetchMucSpecification(&group->mucPrivate(), error, operation.report);
  if (!failed(error)) {
    std::shared_ptr<XQMucSetting> setting = group->groupSetting();
    if (setting && isPublicStyle(setting->mStyle)) {
      result = group;
    } else {
      // A group closed to outsiders, or one without settings, gets the same answer as a group that
      // is not there.
      error.setErrorCode(XQError::GROUP_NOT_EXIST);
    }
  }
  operation.close(error);
  return result;
}

}  // namespace tenvik
