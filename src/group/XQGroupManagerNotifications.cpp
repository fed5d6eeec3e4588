// The group manager's notifications of group events: each posts one task to the callback thread,
// which finds the group (cache first, else a details read), brings its record and stored
// row up to date with the event and then tells every listener.
#include "src/group/XQGroupManager.h"

namespace tenvik {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

// Tasks run later on the callback thread, after the caller's arguments may be gone, so they must
// capture by value. Without a session manager the task is posted unwrapped, with no tie to a
// login.
void XQGroupManager::postTask(std::function<void()> task) {
  // The manager is reached only while it lives; its destructor waits for a running task. A task
  // of a login that has ended is dropped: the cache, the store and the listeners are the next
  // user's by then.
  if (mSessionManager) task = mSessionManager->forThisLogin(std::move(task), "group event");
  mLifetime.post(mCallbackThread, std::move(task));
}

// Calls the listeners one after another before returning, which is why callers may capture by
// reference in the function they pass. The whole round runs inside runLocked of the listener set.
void XQGroupManager::notifyListeners(const std::function<void(XQGroupManagerListener*)>& call) {
  // The local pointer keeps the set alive until the round ends, even if mListeners is given
  // another set meanwhile.
  std::shared_ptr<XQSet<XQGroupManagerListener*>> listeners = mListeners;
  listeners->runLocked([&] {
    // A copy is walked, so a listener may add or remove listeners from its call; one removed
    // meanwhile is not called any more.
    for (XQGroupManagerListener* listener : listeners->copy()) {
      // If the first of two listeners removes the second, the second is no longer found and is
      // skipped. A listener added during the round is not in the copy and first hears the next
      // event.
      if (listeners->find(listener) != listeners->end()) call(listener);
    }
  });
}

// The user is already in the group, so no acceptance is sent; listeners get the same call as after
// callbackAutoAcceptInvite. As in the other notifications that hand over a group, the event ends
// silently if the group cannot be found.
void XQGroupManager::callbackDirectJoinedGroup(const std::string& groupId, const std::string& inviter,
                                               const std::string& message) {
  postTask([this, groupId, inviter, message] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    notifyListeners([&](XQGroupManagerListener* l) { l->onAutoAcceptInvitationFromGroup(group, inviter, message); });
  });
}

// Moves the ownership inside the record. With owner ann, admin bob and member cid, a transfer to
// bob gives owner bob, no admins, and members ann and cid. The login user's own role, the row and
// the listeners follow in that order.
void XQGroupManager::callbackAssignOwner(const std::string& groupId, const std::string& newOwner,
                                         const std::string& oldOwner) {
  postTask([this, groupId, newOwner, oldOwner] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    {
      XQMucPrivate& record = group->mucPrivate();
      // Held over all the moves, so that nobody who takes this mutex sees the new owner still
      // listed as admin or member, or the old owner in no list.
      Lock lock(record.mMutex);
      record.setOwner(newOwner);
      record.addMember(oldOwner);
      // The new owner must leave the list that held the name before, since the owner is kept apart
      // from admins and members.
      if (record.isAdmin(newOwner)) {
        record.removeAdmin(newOwner);
      } else {
        record.removeMember(newOwner);
      }
      const std::string user = loginUser();
      // The role is the login user's own, so it changes only if that user is one side of the
      // transfer; for a transfer between two others it stays.
      if (newOwner == user) {
        record.mMemberType = XQMucPrivate::ROLE_OWNER;
      } else if (oldOwner == user) {
        record.mMemberType = XQMucPrivate::ROLE_MEMBER;
      }
    }
    // Written after the mutex is released and before the listeners are told, so a listener that
    // reads the store finds the new owner. With no database, only the record changes.
    if (mDatabase) mDatabase->updateGroup(group);
    notifyListeners([&](XQGroupManagerListener* l) { l->onAssignOwnerFromGroup(group, newOwner, oldOwner); });
  });
}

// The user is not in the group yet, so no group is looked up and the listeners get its id and name
// as the event gave them.
void XQGroupManager::callbackInviteToJoinGroup(const std::string& groupId, const std::string& groupName,
                                               const std::string& inviter, const std::string& message) {
  postTask([this, groupId, groupName, inviter, message] {
    notifyListeners([&](XQGroupManagerListener* l) { l->onReceiveInviteFromGroup(groupId, groupName, inviter, message); });
  });
}

// Accepts for the user from within the task, so the callback thread waits for the server calls of
// acceptInvitationFromGroup.
void XQGroupManager::callbackAutoAcceptInvite(const std::string& groupId, const std::string& inviter,
                                              const std::string& message) {
  postTask([this, groupId, inviter, message] {
    XQError error;
    std::shared_ptr<XQGroup> group = acceptInvitationFromGroup(groupId, inviter, error);
    // That method can return a group along with an error, so the error decides: listeners hear of
    // it only if the acceptance, the details read and the filing all went well.
    if (error.mErrorCode != XQError::EM_NO_ERROR) return;
    notifyListeners([&](XQGroupManagerListener* l) { l->onAutoAcceptInvitationFromGroup(group, inviter, message); });
  });
}

// The invitee is in the record and the row before the listeners run. Unlike callbackMemberJoin,
// the event brings no member count, so none is set here.
void XQGroupManager::callbackInviteAcception(const std::string& groupId, const std::string& invitee) {
  postTask([this, groupId, invitee] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    group->mucPrivate().addMember(invitee);
    if (mDatabase) mDatabase->updateGroup(group);
    notifyListeners([&](XQGroupManagerListener* l) { l->onReceiveInviteAcceptionFromGroup(group, invitee); });
  });
}

// A declined invitation changes no membership, so neither the record nor the row is touched.
void XQGroupManager::callbackInviteDecline(const std::string& groupId, const std::string& invitee,
                                           const std::string& reason) {
  postTask([this, groupId, invitee, reason] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    notifyListeners([&](XQGroupManagerListener* l) { l->onReceiveInviteDeclineFromGroup(group, invitee, reason); });
  });
}

// The applicant is not added here. The group changes only when the application is answered, for
// which the manager offers acceptJoinGroupApplication and declineJoinGroupApplication.
void XQGroupManager::callbackApplyToJoinGroup(const std::string& groupId, const std::string& applicant,
                                              const std::string& reason) {
  postTask([this, groupId, applicant, reason] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    notifyListeners([&](XQGroupManagerListener* l) { l->onReceiveJoinGroupApplication(group, applicant, reason); });
  });
}

// Listeners get the group object rather than its id, so the event is dropped if the details cannot
// be had.
void XQGroupManager::callbackAcceptionFromGroup(const std::string& groupId) {
  postTask([this, groupId] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    notifyListeners([&](XQGroupManagerListener* l) { l->onReceiveAcceptionFromGroup(group); });
  });
}

// Works from the id alone: the refused applicant is outside the group, and the refusal must reach
// the listeners without depending on a details read.
void XQGroupManager::callbackRejectionFromGroup(const std::string& groupId, const std::string& reason,
                                                const std::string& decliner, const std::string& applicant) {
  postTask([this, groupId, reason, decliner, applicant] {
    notifyListeners(
        [&](XQGroupManagerListener* l) { l->onReceiveRejectionFromGroup(groupId, reason, decliner, applicant); });
  });
}

// The group is fetched before it is removed, because the listeners still receive the object; the
// task's pointer keeps it alive after the cache has let go of it.
void XQGroupManager::callbackLeaveGroup(const std::string& groupId, XQMuc::XQMucLeaveReason reason) {
  postTask([this, groupId, reason] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    removeMyGroup(group->groupId());
    notifyListeners([&](XQGroupManagerListener* l) { l->onLeaveGroup(group, reason); });
  });
}

// The new count comes from the event and is not derived from the length of the member list. Name
// and count are both in the record before the row is written, so the two are stored together.
void XQGroupManager::callbackMemberJoin(const std::string& groupId, const std::string& member, int memberCount) {
  postTask([this, groupId, member, memberCount] {
    std::shared_ptr<XQGroup> group = getGroupFromCacheOrServer(groupId);
    if (!group) return;
    group->mucPrivate().addMember(member);
    changeGroupMemberCount(group, memberCount);
    if (mDatabase) mDatabase->updateGroup(group);
    notifyListeners([&](XQGroupManagerListener* l) { l->onMemberJoinedGroup(group, member); });
  });
}

// Mirror of callbackMemberJoin, except that the one who left may have been an admin and has to be
// taken out of the list that holds the name.
void XQGroupManager::callbackMemberLeave(const std::string& groupId, const std::string& member, int memberCount) {
  postTask([this, groupId, member, memberCount] {
    std::shared_ptr<XQGroup> group = getGroupFromCacheOrServer(groupId);
    if (!group) return;
    {
      XQMucPrivate& record = group->mucPrivate();
      // The test and the removal share one lock; otherwise a promotion between them could move the
      // name to the other list and the removal would miss it.
      Lock lock(record.mMutex);
      if (record.isAdmin(member)) {
        record.removeAdmin(member);
      } else {
        record.removeMember(member);
      }
    }
    changeGroupMemberCount(group, memberCount);
    if (mDatabase) mDatabase->updateGroup(group);
    notifyListeners([&](XQGroupManagerListener* l) { l->onMemberLeftGroup(group, member); });
  });
}

// A name belongs to either the admins or the members, so adding to one list and removing from the
// other happen under one lock.
void XQGroupManager::callbackAddAdmin(const std::string& groupId, const std::string& admin) {
  postTask([this, groupId, admin] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    {
      XQMucPrivate& record = group->mucPrivate();
      Lock lock(record.mMutex);
      record.addAdmin(admin);
      record.removeMember(admin);
      // Only a promotion of the login user changes the role this device holds for itself; other
      // names affect the lists alone.
      if (admin == loginUser()) record.mMemberType = XQMucPrivate::ROLE_ADMIN;
    }
    if (mDatabase) mDatabase->updateGroup(group);
    notifyListeners([&](XQGroupManagerListener* l) { l->onAddAdminFromGroup(group, admin); });
  });
}

// Reverse of callbackAddAdmin: the name goes back to the ordinary members, and the login user's
// role drops to ROLE_MEMBER if it is theirs.
void XQGroupManager::callbackRemoveAdmin(const std::string& groupId, const std::string& admin) {
  postTask([this, groupId, admin] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    {
      XQMucPrivate& record = group->mucPrivate();
      Lock lock(record.mMutex);
      record.removeAdmin(admin);
      record.addMember(admin);
      if (admin == loginUser()) record.mMemberType = XQMucPrivate::ROLE_MEMBER;
    }
    if (mDatabase) mDatabase->updateGroup(group);
    notifyListeners([&](XQGroupManagerListener* l) { l->onRemoveAdminFromGroup(group, admin); });
  });
}

// The mutes change the record in memory only; no row is written. One expiry covers the whole list,
// unlike a mute made on the user's other device, which arrives without one and is given the
// largest value.
void XQGroupManager::callbackAddMutes(const std::string& groupId, const std::vector<std::string>& members,
                                      long long muteExpire) {
  postTask([this, groupId, members, muteExpire] {
    std::shared_ptr<XQGroup> group = getGroupFromCacheOrServer(groupId);
    if (!group) return;
    std::vector<std::pair<std::string, int64_t>> mutes;
    // Each name is paired with the same expiry: bob and cid with 5000 become (bob, 5000) and (cid,
    // 5000).
    for (const auto& member : members) mutes.emplace_back(member, muteExpire);
    group->mucPrivate().addMutes(mutes);
    notifyListeners([&](XQGroupManagerListener* l) { l->onAddMutesFromGroup(group, members, muteExpire); });
  });
}

// Names are lifted one at a time from the record in memory, without a row update. Listeners get
// the list as the event gave it, including names that were not muted.
void XQGroupManager::callbackRemoveMutes(const std::string& groupId, const std::vector<std::string>& members) {
  postTask([this, groupId, members] {
    std::shared_ptr<XQGroup> group = getGroupFromCacheOrServer(groupId);
    if (!group) return;
    for (const auto& member : members) group->mucPrivate().removeMute(member);
    notifyListeners([&](XQGroupManagerListener* l) { l->onRemoveMutesFromGroup(group, members); });
  });
}

// Like the mutes, the white list is changed in memory only here, and the listeners are told once
// for the whole list, not once per name.
void XQGroupManager::callbackAddWhiteList(const std::string& groupId, const std::vector<std::string>& members) {
  postTask([this, groupId, members] {
    std::shared_ptr<XQGroup> group = getGroupFromCacheOrServer(groupId);
    if (!group) return;
    for (const auto& member : members) group->mucPrivate().addWhiteListMember(member);
    notifyListeners([&](XQGroupManagerListener* l) { l->onAddWhiteListMembersFromGroup(group, members); });
  });
}

// Counterpart of callbackAddWhiteList, with the same single call to each listener for all the
// names.
void XQGroupManager::callbackRemoveWhiteList(const std::string& groupId, const std::vector<std::string>& members) {
  postTask([this, groupId, members] {
    std::shared_ptr<XQGroup> group = getGroupFromCacheOrServer(groupId);
    if (!group) return;
    for (const auto& member : members) group->mucPrivate().removeWhiteList(member);
    notifyListeners([&](XQGroupManagerListener* l) { l->onRemoveWhiteListMembersFromGroup(group, members); });
  });
}

void XQGroupManager::callbackUpdateAnnouncement(const std::string& groupId, const std::string& announcement) {
  postTask([this, groupId, announcement] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    {
      XQMucPrivate& record = group->mucPrivate();
      // The text is assigned directly to a field of the record, so the mutex has to be taken here.
      // The block ends before the listeners are called, so they do not run under it.
      Lock lock(record.mMutex);
      record.mMucAnnouncement = announcement;
    }
    notifyListeners([&](XQGroupManagerListener* l) { l->onUpdateAnnouncementFromGroup(group, announcement); });
  });
}

// The file arrives as JSON and is parsed in the task. If the text yields no file, the record stays
// as it is and no listener is called.
void XQGroupManager::callbackAddShareFile(const std::string& groupId, const std::string& fileJson) {
  postTask([this, groupId, fileJson] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    std::shared_ptr<XQMucSharedFile> file = sharedFileFromJsonString(fileJson);
    if (!group || !file) return;
    // The record and the listeners share this one file object, so a change made through either is
    // seen by both.
    group->mucPrivate().addSharedFile(file);
    notifyListeners([&](XQGroupManagerListener* l) { l->onUploadSharedFileFromGroup(group, file); });
  });
}

// Only the id is passed on, because the record no longer holds the file by the time the listeners
// run.
void XQGroupManager::callbackDeleteShareFile(const std::string& groupId, const std::string& fileId) {
  postTask([this, groupId, fileId] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    group->mucPrivate().removeSharedFile(fileId);
    notifyListeners([&](XQGroupManagerListener* l) { l->onDeleteSharedFileFromGroup(group, fileId); });
  });
}

void XQGroupManager::callbackAllMembersMuted(const std::string& groupId) { callbackAllMembersMuteChanged(groupId, true); }

void XQGroupManager::callbackAllMembersUnmuted(const std::string& groupId) {
  callbackAllMembersMuteChanged(groupId, false);
}

// Common path for muting and unmuting everyone. The flag stands apart from the single mutes, which
// are left untouched, so lifting it does not unmute a member muted by name.
void XQGroupManager::callbackAllMembersMuteChanged(const std::string& groupId, bool muted) {
  postTask([this, groupId, muted] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    {
      XQMucPrivate& record = group->mucPrivate();
      Lock lock(record.mMutex);
      record.mAllMembersMuted = muted;
    }
    // Only the mute flag is sent to the store, by group id, where the membership changes rewrite
    // the row from the whole group.
    if (mDatabase) mDatabase->updateGroupAllMuted(groupId, muted);
    notifyListeners([&](XQGroupManagerListener* l) { l->onAllMemberMuteChangedFromGroup(group, muted); });
  });
}

void XQGroupManager::callbackGroupDisable(const std::string& groupId) { callbackGroupDisabledChanged(groupId, true); }

void XQGroupManager::callbackGroupEnable(const std::string& groupId) { callbackGroupDisabledChanged(groupId, false); }

// The flag lives in memory only: no row is written, just as applyOtherDeviceChange skips the store
// for the same change made on another device.
void XQGroupManager::callbackGroupDisabledChanged(const std::string& groupId, bool disabled) {
  postTask([this, groupId, disabled] {
    std::shared_ptr<XQGroup> group = getGroupWithSpecification(groupId);
    if (!group) return;
    {
      XQMucPrivate& record = group->mucPrivate();
      Lock lock(record.mMutex);
      record.mDisabled = disabled;
    }
    notifyListeners([&](XQGroupManagerListener* l) { l->onDisabledStateChangedFromGroup(group, disabled); });
  });
}

void XQGroupManager::callbackGroupMemberMetaChanged(std::string groupId,
                                                    const std::unordered_map<std::string, std::string>& attributes,
                                                    std::string member, std::string operatorId) {
  // Without an id the listeners could not tell which group is meant, so the event is dropped
  // before a task is queued.
  if (groupId.empty()) return;
  // The attributes are not kept in any record here; the captured map is handed straight to the
  // listeners, which must copy what they want to keep after the call.
  postTask([this, groupId, attributes, member, operatorId] {
    notifyListeners(
        [&](XQGroupManagerListener* l) { l->onUpdateMemberAttributesFromGroup(groupId, member, attributes, operatorId); });
  });
}

}  // namespace tenvik
