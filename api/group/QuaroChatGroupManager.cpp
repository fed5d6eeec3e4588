/*
 * Forwards group operations to the core group manager and turns the core's group events into
 * delegate calls. A request enters through onGroups, which obtains the core and the login state;
 * groupRead adds the checks and turns a core error into a public one, and two wrappers over it
 * convert the returned group. Many completion forms either run the blocking form in the background
 * or go unchecked through handleGroup, where the core itself answers a missing login or an empty
 * id. The constructor registers mListener with the core by address, so close() has to take it out
 * before the manager goes away.
 */
#include "api/group/QuaroChatGroupManager.h"

#include <sstream>

#include "api/group/QuaroChatGroupCore.h"
#include "api/platform/QuaroChatUserDefaults.h"
#include "api/utils/QuaroChatCoreError.h"
#include "api/utils/QuaroChatStringUtil.h"
#include "src/client/XQChatClient.h"
#include "src/group/XQGroupManager.h"
#include "src/message/XQCallback.h"
#include "src/platform/XQKeyChainUtil.h"

namespace xqsdk {

using quarochat::QuaroChatGroupLeaveReason;
using quarochat::QuaroChatGroupManagerDelegate;
using quaro::QuaroChatStringUtil;

namespace {

// The non-empty names of |members|, each made valid text, in order.
std::vector<std::string> groupListenerNames(const std::vector<std::string>& members) {
  std::vector<std::string> names;
  for (const std::string& member : members) {
    // The empty test looks at the raw name, before its conversion. The order of the core's list is
    // kept and a name listed twice stays twice.
    if (!member.empty()) names.push_back(QuaroChatStringUtil::stdToNSString(member));
  }
  return names;
}

}  // namespace

void QuaroChatGroupManagerListener::onReceiveInviteFromGroup(const std::string groupId, const std::string groupName,
                                                             const std::string& inviter, const std::string& message) {
  // Without an id the delegate could not accept or decline the invitation, so the event is
  // dropped. An empty group name, inviter or message is passed on.
  if (groupId.empty()) return;
  // The texts are converted into values the closure owns. The core's arguments are references that
  // end with this call, while a delegate may be served later on its own queue.
  send([id = QuaroChatStringUtil::stdToNSString(groupId), name = QuaroChatStringUtil::stdToNSString(groupName),
        from = QuaroChatStringUtil::stdToNSString(inviter),
        text = QuaroChatStringUtil::stdToNSString(message)](Delegate& d) {
    d.groupInvitationDidReceive(id, name, from, text);
  });
}

void QuaroChatGroupManagerListener::onReceiveInviteAcceptionFromGroup(Group group, const std::string& invitee) {
  if (!group) return;
  // The public group is made once, outside the closure body, so the delegates of one event receive
  // the same object. The null test above matters, as groupWithCoreImpl gives null for a null
  // group.
  send([g = quaro::groupWithCoreImpl(group), who = QuaroChatStringUtil::stdToNSString(invitee)](Delegate& d) {
    d.groupInvitationDidAccept(g, who);
  });
}

void QuaroChatGroupManagerListener::onReceiveInviteDeclineFromGroup(Group group, const std::string& invitee,
                                                                    const std::string& reason) {
  if (!group) return;
  send([g = quaro::groupWithCoreImpl(group), who = QuaroChatStringUtil::stdToNSString(invitee),
        why = QuaroChatStringUtil::stdToNSString(reason)](Delegate& d) { d.groupInvitationDidDecline(g, who, why); });
}

void QuaroChatGroupManagerListener::onAutoAcceptInvitationFromGroup(Group group, const std::string& inviter,
                                                                    const std::string& message) {
  if (!group) return;
  // An automatic acceptance reaches the host as a finished join, not as an invitation: there is
  // nothing left for the user to answer.
  send([g = quaro::groupWithCoreImpl(group), from = QuaroChatStringUtil::stdToNSString(inviter),
        text = QuaroChatStringUtil::stdToNSString(message)](Delegate& d) { d.didJoinGroup(g, from, text); });
}

void QuaroChatGroupManagerListener::onLeaveGroup(Group group, tenvik::XQMuc::XQMucLeaveReason reason) {
  if (!group) return;
  // The core tells a removal (0) from a destroyed group; leaving by the user's own call is not
  // an event.
  const QuaroChatGroupLeaveReason why =
      static_cast<int>(reason) == 0 ? QuaroChatGroupLeaveReason::BeRemoved : QuaroChatGroupLeaveReason::Destroyed;
  send([g = quaro::groupWithCoreImpl(group), why](Delegate& d) { d.didLeaveGroup(g, why); });
}

void QuaroChatGroupManagerListener::onReceiveJoinGroupApplication(Group group, const std::string& applicant,
                                                                  const std::string& reason) {
  if (!group) return;
  send([g = quaro::groupWithCoreImpl(group), who = QuaroChatStringUtil::stdToNSString(applicant),
        why = QuaroChatStringUtil::stdToNSString(reason)](Delegate& d) { d.joinGroupRequestDidReceive(g, who, why); });
}

void QuaroChatGroupManagerListener::onReceiveAcceptionFromGroup(Group group) {
  if (!group) return;
  send([g = quaro::groupWithCoreImpl(group)](Delegate& d) { d.joinGroupRequestDidApprove(g); });
}

void QuaroChatGroupManagerListener::onReceiveRejectionFromGroup(const std::string& groupId, const std::string& reason,
                                                                const std::string& decliner,
                                                                const std::string& applicant) {
  if (groupId.empty()) return;
  send([id = QuaroChatStringUtil::stdToNSString(groupId), why = QuaroChatStringUtil::stdToNSString(reason),
        by = QuaroChatStringUtil::stdToNSString(decliner),
        who = QuaroChatStringUtil::stdToNSString(applicant)](Delegate& d) {
    // Three forms of the same event, called on each delegate from the shortest to the longest. A
    // delegate that implements more than one of them hears of a single rejection more than once,
    // so it should act in one form.
    d.joinGroupRequestDidDecline(id, why);
    d.joinGroupRequestDidDecline(id, why, who);
    d.joinGroupRequestDidDecline(id, why, by, who);
  });
}

// The core form without decliner and applicant. It reaches only the shortest delegate form,
// because the longer ones would need names that are not known here.
void QuaroChatGroupManagerListener::onReceiveRejectionFromGroup(const std::string& groupId, const std::string& reason) {
  if (groupId.empty()) return;
  send([id = QuaroChatStringUtil::stdToNSString(groupId), why = QuaroChatStringUtil::stdToNSString(reason)](
           Delegate& d) { d.joinGroupRequestDidDecline(id, why); });
}

void QuaroChatGroupManagerListener::onUpdateMyGroupList(const std::vector<Group>& groups) {
  std::vector<quarochat::QuaroChatGroupPtr> list;
  for (const Group& group : groups) {
    // A null entry is left out, so delegates can use each group in the list without a test.
    if (auto wrapped = quaro::groupWithCoreImpl(group)) list.push_back(std::move(wrapped));
  }
  // Sent even when the list is empty: having no groups left is an update as well.
  send([list = std::move(list)](Delegate& d) { d.groupListDidUpdate(list); });
}

void QuaroChatGroupManagerListener::onAddMutesFromGroup(Group group, const std::vector<std::string>& members,
                                                        int64_t muteExpire) {
  // The test is on the core's own list. A list such as {""} passes it and is announced with no
  // names, since groupListenerNames drops the empty one.
  if (!group || members.empty()) return;
  // One expiry value is passed for the whole list, unchanged and without a conversion of its unit.
  send([g = quaro::groupWithCoreImpl(group), names = groupListenerNames(members), muteExpire](Delegate& d) {
    d.groupMuteListDidUpdateAddedMutedMembers(g, names, muteExpire);
  });
}

void QuaroChatGroupManagerListener::onRemoveMutesFromGroup(Group group, const std::vector<std::string>& members) {
  if (!group || members.empty()) return;
  send([g = quaro::groupWithCoreImpl(group), names = groupListenerNames(members)](Delegate& d) {
    d.groupMuteListDidUpdateRemovedMutedMembers(g, names);
  });
}

void QuaroChatGroupManagerListener::onAddWhiteListMembersFromGroup(Group group,
                                                                   const std::vector<std::string>& members) {
  // A change without names would tell the delegates nothing, so it is not announced. The same
  // holds for the removal below and for both mute events above.
  if (!group || members.empty()) return;
  send([g = quaro::groupWithCoreImpl(group), names = groupListenerNames(members)](Delegate& d) {
    d.groupWhiteListDidUpdateAddedWhiteListMembers(g, names);
  });
}

void QuaroChatGroupManagerListener::onRemoveWhiteListMembersFromGroup(Group group,
                                                                      const std::vector<std::string>& members) {
  if (!group || members.empty()) return;
  send([g = quaro::groupWithCoreImpl(group), names = groupListenerNames(members)](Delegate& d) {
    d.groupWhiteListDidUpdateRemovedWhiteListMembers(g, names);
  });
}

void QuaroChatGroupManagerListener::onAllMemberMuteChangedFromGroup(Group group, bool muted) {
  if (!group) return;
  // Both switching on and switching off arrive here; the flag tells which, and no list of members
  // goes with it.
  send([g = quaro::groupWithCoreImpl(group), muted](Delegate& d) { d.groupAllMemberMuteChanged(g, muted); });
}

void QuaroChatGroupManagerListener::onAddAdminFromGroup(Group group, const std::string& admin) {
  // The event is about one person, so it needs a name as well as a group; the removal below keeps
  // the same rule.
  if (!group || admin.empty()) return;
  send([g = quaro::groupWithCoreImpl(group), who = QuaroChatStringUtil::stdToNSString(admin)](Delegate& d) {
    d.groupAdminListDidUpdateAddedAdmin(g, who);
  });
}

void QuaroChatGroupManagerListener::onRemoveAdminFromGroup(Group group, const std::string& admin) {
  if (!group || admin.empty()) return;
  send([g = quaro::groupWithCoreImpl(group), who = QuaroChatStringUtil::stdToNSString(admin)](Delegate& d) {
    d.groupAdminListDidUpdateRemovedAdmin(g, who);
  });
}

void QuaroChatGroupManagerListener::onAssignOwnerFromGroup(Group group, const std::string& newOwner,
                                                           const std::string& oldOwner) {
  // A change of owner is told only with both names. The delegate receives the new owner first and
  // the old one second, in the order of the core's arguments.
  if (!group || newOwner.empty() || oldOwner.empty()) return;
  send([g = quaro::groupWithCoreImpl(group), to = QuaroChatStringUtil::stdToNSString(newOwner),
        from = QuaroChatStringUtil::stdToNSString(oldOwner)](Delegate& d) { d.groupOwnerDidUpdate(g, to, from); });
}

void QuaroChatGroupManagerListener::onMemberJoinedGroup(Group group, const std::string& member) {
  // Another user's arrival, told with that user's name. The current user's own automatic join goes
  // through didJoinGroup instead.
  if (!group || member.empty()) return;
  send([g = quaro::groupWithCoreImpl(group), who = QuaroChatStringUtil::stdToNSString(member)](Delegate& d) {
    d.userDidJoinGroup(g, who);
  });
}

void QuaroChatGroupManagerListener::onMemberLeftGroup(Group group, const std::string& member) {
  if (!group || member.empty()) return;
  send([g = quaro::groupWithCoreImpl(group), who = QuaroChatStringUtil::stdToNSString(member)](Delegate& d) {
    d.userDidLeaveGroup(g, who);
  });
}

void QuaroChatGroupManagerListener::onUpdateAnnouncementFromGroup(Group group, const std::string& announcement) {
  if (!group) return;
  std::optional<std::string> text;
  // An empty announcement becomes an absent one, so a delegate can tell a cleared text from a new
  // text without comparing strings.
  if (!announcement.empty()) text = QuaroChatStringUtil::stdToNSString(announcement);
  send([g = quaro::groupWithCoreImpl(group), text](Delegate& d) { d.groupAnnouncementDidUpdate(g, text); });
}

void QuaroChatGroupManagerListener::onUploadSharedFileFromGroup(Group group,
                                                                std::shared_ptr<tenvik::XQMucSharedFile> file) {
  // Both records are needed: a null file would be wrapped as a null pointer and reach the delegate
  // as an added file.
  if (!group || !file) return;
  send([g = quaro::groupWithCoreImpl(group), f = quaro::fileWithSharedFilePtr(file)](Delegate& d) {
    d.groupFileListDidUpdateAddedSharedFile(g, f);
  });
}

void QuaroChatGroupManagerListener::onDeleteSharedFileFromGroup(Group group, const std::string& fileId) {
  // A removed file is named by its id alone, as the core hands over no record for it.
  if (!group || fileId.empty()) return;
  send([g = quaro::groupWithCoreImpl(group), id = QuaroChatStringUtil::stdToNSString(fileId)](Delegate& d) {
    d.groupFileListDidUpdateRemovedSharedFile(g, id);
  });
}

void QuaroChatGroupManagerListener::onDisabledStateChangedFromGroup(Group group, bool disabled) {
  if (!group) return;
  // The flag is passed as it came: true means that the group is now disabled.
  send([g = quaro::groupWithCoreImpl(group), disabled](Delegate& d) { d.groupStateChanged(g, disabled); });
}

void QuaroChatGroupManagerListener::onUpdateSpecificationFromGroup(Group group) {
  if (!group) return;
  // The event carries no details of what changed; the delegate reads the new values from the group
  // it is given.
  send([g = quaro::groupWithCoreImpl(group)](Delegate& d) { d.groupSpecificationDidUpdate(g); });
}

void QuaroChatGroupManagerListener::onUpdateMemberAttributesFromGroup(
    const std::string& groupId, const std::string& member,
    const std::unordered_map<std::string, std::string>& attributes, const std::string& operatorId) {
  if (groupId.empty()) return;
  // An entry whose key or value is not UTF-8 is left out: read as "", a broken key would collide
  // with every other one under "" and a broken value would read as a removal.
  std::map<std::string, std::string> converted;
  for (const auto& [key, value] : attributes) {
    // Skips the pair, not the event: {"a": "1", "\xff": "2"} is told as {"a": "1"}. If no pair is
    // left, the delegates still hear of the change with an empty map.
    if (!QuaroChatStringUtil::isValidUtf8(key) || !QuaroChatStringUtil::isValidUtf8(value)) continue;
    // The key was tested just above, so it is stored as it is. The ordered map gives delegates the
    // pairs sorted by key, whatever order the core's hash map had.
    converted[key] = value;
  }
  send([id = QuaroChatStringUtil::stdToNSString(groupId), who = QuaroChatStringUtil::stdToNSString(member),
        converted = std::move(converted), by = QuaroChatStringUtil::stdToNSString(operatorId)](Delegate& d) {
    d.onAttributesChangedOfGroupMember(id, who, converted, by);
  });
}

void QuaroChatGroupManagerListener::addDelegate(const std::shared_ptr<QuaroChatGroupManagerDelegate>& delegate,
                                                std::shared_ptr<quaro::QuaroChatDispatchQueue> queue) {
  if (!delegate) return;
  // Hosts may add and remove delegates from different threads, so both changes to the list take
  // this lock.
  std::lock_guard<std::mutex> lock(mLock);
  mDelegates.addDelegate(delegate, std::move(queue));
}

void QuaroChatGroupManagerListener::removeDelegate(const QuaroChatGroupManagerDelegate* delegate) {
  if (delegate == nullptr) return;
  std::lock_guard<std::mutex> lock(mLock);
  // Found by address alone, so a caller that no longer owns the delegate can still take it out.
  mDelegates.removeDelegate(delegate);
}

}  // namespace xqsdk

namespace quaro {

namespace qc = quarochat;
using GroupManagerNameList = std::vector<std::string>;
using GroupManagerFileList = std::vector<qc::QuaroChatGroupSharedFilePtr>;

namespace {

// The non-empty names of |names|, in order; duplicates stay.
GroupManagerNameList groupManagerNonEmpty(const GroupManagerNameList& names) {
  GroupManagerNameList kept;
  for (const std::string& name : names) {
    // Used on the invitee and member lists of most requests, so that a blank entry of the host
    // does not reach the core. The result can be empty, and it is then sent as an empty list.
    if (!name.empty()) kept.push_back(name);
  }
  return kept;
}

std::vector<qc::QuaroChatGroupPtr> groupManagerWrapped(const std::vector<std::shared_ptr<tenvik::XQGroup>>& groups) {
  std::vector<qc::QuaroChatGroupPtr> list;
  for (const auto& group : groups) {
    // Keeps the core's order and leaves out null entries, so the public list may be shorter than
    // the core's.
    if (auto wrapped = groupWithCoreImpl(group)) list.push_back(std::move(wrapped));
  }
  return list;
}

// |text| split at every ",", empty pieces kept.
GroupManagerNameList groupManagerSplitIds(const std::string& text) {
  GroupManagerNameList ids;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // "g1,,g2" gives "g1", "" and "g2", and "g1," gives "g1" and "". An empty text gives one empty
    // piece and not an empty list, so callers test for an empty text before they split it.
    ids.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // The end is tested after the piece is stored, or the text behind the last comma would be
    // lost.
    if (comma == std::string::npos) return ids;
    start = comma + 1;
  }
}

// Shared by the answers to applications and invitations, which refuse an empty user name before
// they go to the core.
qc::QuaroChatError groupManagerInvalidName() {
  return qc::QuaroChatError(qc::QuaroChatErrorCode::InvalidUserName, "User name is illegal");
}

}  // namespace

qc::QuaroChatError QuaroChatGroupManager::invalidGroupIdError() {
  return qc::QuaroChatError(qc::QuaroChatErrorCode::GroupInvalidId, "Group id is invalid");
}

QuaroChatGroupManager::QuaroChatGroupManager(WithCore withCore, std::function<std::string()> currentUsername)
    : QuaroChatBaseManager("group manager", std::move(withCore), std::move(currentUsername)) {
  // The listener is registered while the manager is being built, so events are heard before the
  // first request. When the core or its group manager is not there, the manager exists without
  // events.
  withOpenCore([this](tenvik::XQChatClient& core) {
    if (auto* groups = core.getGroupManager()) groups->addListener(&mListener);
  });
}

// Covers an owner that never called close(): the core must not keep the address of a listener that
// is about to be destroyed.
QuaroChatGroupManager::~QuaroChatGroupManager() { close(); }

void QuaroChatGroupManager::close() {
  // Makes a second call do nothing, such as the destructor's after an explicit close.
  if (isClosed()) return;
  // The listener goes first, while the base is still open, because its removal needs withOpenCore.
  // The base is closed last for the same reason.
  removeGroupListener();
  // Transfer callbacks are built on this handle, so it is disabled as part of closing.
  mHandle.disable();
  QuaroChatBaseManager::close();
}

void QuaroChatGroupManager::removeGroupListener() {
  withOpenCore([this](tenvik::XQChatClient& core) {
    // Takes the same address as the constructor's addListener; a copy of the listener would not
    // match it.
    if (auto* groups = core.getGroupManager()) groups->removeListener(&mListener);
  });
}

template <typename R>
R QuaroChatGroupManager::onGroups(const std::function<R(CoreGroups&, bool loggedIn)>& call, R whenShutDown) {
  // The whole call runs inside onCore, and the login state is read there together with the group
  // manager. The caller thus decides on one consistent view and needs no second visit to the core.
  return onCore<R>(
      [&](tenvik::XQChatClient& core) -> R {
        auto* groups = core.getGroupManager();
        // A core without a group manager counts as shut down, so callers have one fallback value
        // for both cases.
        if (groups == nullptr) return whenShutDown;
        return call(*groups, isLoggedIn(core));
      },
      whenShutDown);
}

template <typename R>
void QuaroChatGroupManager::background(std::function<R()> blocking, std::function<void(R)> completion) {
  // Passes a weak reference, so queued work does not keep the manager alive by itself. The
  // blocking closures capture a plain this and rely on runInBackground for its lifetime.
  runInBackground<R>(weak_from_this(), std::move(blocking), std::move(completion), goneError(), mWorkQueue);
}

template <typename R>
void QuaroChatGroupManager::backgroundHeld(std::function<R()> blocking, std::function<void(R)> completion) {
  // The closure owns a strong reference, so the manager lives at least until the closure is gone.
  // shared_from_this() throws when no shared_ptr owns the manager, so it must not be called from
  // the constructor or destructor.
  background<R>([self = shared_from_this(), blocking = std::move(blocking)] { return blocking(); },
                std::move(completion));
}

template <typename T>
qc::QuaroChatResult<T> QuaroChatGroupManager::groupRead(
    const std::string& groupId, bool check, const std::function<T(CoreGroups&, const std::string&, tenvik::XQError&)>& read) {
  return onGroups<qc::QuaroChatResult<T>>(
      [&](CoreGroups& groups, bool loggedIn) -> qc::QuaroChatResult<T> {
        // The login is tested before the id: a logged-out caller with an empty id hears of the
        // login. With check false neither test runs and the core gives the verdict.
        if (check && !loggedIn) return notLoginError();
        if (check && groupId.empty()) return invalidGroupIdError();
        tenvik::XQError error;
        T value = read(groups, groupId, error);
        // The error decides, not the value. Whatever the core returned next to an error is
        // dropped, so a caller never gets a partial result together with a failure.
        if (auto failure = errorFromCore(error)) return *failure;
        return value;
      },
      shutDownError());
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::checkedGroupRequest(const std::string& groupId,
                                                                              const GroupRequest& request) {
  // For requests that answer with the changed group. A null group without an error is a success
  // that holds a null pointer, so callers test the pointer as well as the result.
  return groupRead<GroupPtr>(groupId, true, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    return groupWithCoreImpl(request(groups, id, error));
  });
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::uncheckedGroupRequest(const std::string& groupId,
                                                                                const GroupRequest& request) {
  // Differs from the checked form in the flag alone. A shut-down is still caught, since that test
  // sits in onGroups.
  return groupRead<GroupPtr>(groupId, false, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    return groupWithCoreImpl(request(groups, id, error));
  });
}

void QuaroChatGroupManager::handleGroup(const std::string& groupId, GroupRequest request, GroupCompletion completion) {
  // The id and the request are copied into the closure, because the caller's references may end
  // before the work queue gets to it. Refusals by the core arrive through the completion like any
  // other result.
  backgroundHeld<GroupResult>(
      [this, groupId, request = std::move(request)] { return uncheckedGroupRequest(groupId, request); },
      std::move(completion));
}

std::shared_ptr<tenvik::XQCallback> QuaroChatGroupManager::transferCallback(Progress progress) {
  // The two outcome handlers return false and do nothing else: uploads and downloads report their
  // outcome through the return value and the error argument. The callback is here for the
  // percentages.
  return std::make_shared<tenvik::XQCallback>(
      mHandle, [] { return false; }, [](std::shared_ptr<tenvik::XQError>) { return false; },
      [progress = std::move(progress)](int percent) {
        // The host may pass no progress function; a callback is made all the same, and its
        // percentages end here.
        if (!progress) return;
        // Percentages are moved from the thread of the transfer to the main queue. The function is
        // copied into the block, so it outlives the callback if the transfer ends before the block
        // runs.
        QuaroChatDispatchQueue::mainQueue()->async([progress, percent] { progress(percent); });
      });
}

// ---- Frame and local reads ----

void QuaroChatGroupManager::addDelegate(const std::weak_ptr<qc::QuaroChatGroupManagerDelegate>& delegate,
                                        qc::QuaroChatExecutor executor) {
  // An expired delegate is ignored. The executor becomes the queue on which this delegate is
  // served, so two delegates can be served on different threads.
  if (auto live = delegate.lock()) mListener.addDelegate(live, delegateQueue(std::move(executor)));
}

void QuaroChatGroupManager::removeDelegate(const qc::QuaroChatGroupManagerDelegate* delegate) {
  // The listener ignores a null pointer, so no test is needed here.
  mListener.removeDelegate(delegate);
}

QuaroChatGroupManager::GroupPtr QuaroChatGroupManager::getGroupWithId(const std::string& groupId) {
  return onGroups<GroupPtr>(
      [&](CoreGroups& groups, bool loggedIn) -> GroupPtr {
        // Null stands for several cases: logged out, an empty id, a shut-down, or no group from
        // the core. This form has no error to tell them apart.
        if (!loggedIn || groupId.empty()) return nullptr;
        return groupWithCoreImpl(groups.groupWithId(groupId));
      },
      nullptr);
}

qc::QuaroChatGroupSharedFilePtr QuaroChatGroupManager::getSharedFileWithId(const std::string& fileId) {
  // The file itself is not looked up, so the core is visited just for the login state. A shut-down
  // counts as logged out.
  const bool loggedIn = onGroups<bool>([](CoreGroups&, bool in) { return in; }, false);
  if (!loggedIn || fileId.empty()) return nullptr;
  // A fresh record that holds the id alone; its other texts are empty and its numbers zero. An
  // unknown id gives an object too, so a non-null result does not prove that the file exists.
  return fileWithSharedFilePtr(std::make_shared<tenvik::XQMucSharedFile>(fileId, "", "", 0, 0));
}

std::optional<std::vector<QuaroChatGroupManager::GroupPtr>> QuaroChatGroupManager::getJoinedGroups() {
  using Groups = std::optional<std::vector<GroupPtr>>;
  return onGroups<Groups>(
      [](CoreGroups& groups, bool loggedIn) -> Groups {
        // No value means that the list could not be had, because of a missing login, a shut-down
        // or a core error. An empty list means that the user is in no group.
        if (!loggedIn) return std::nullopt;
        tenvik::XQError error;
        auto all = groups.allMyGroups(error);
        // The code is compared directly, since this form has no place for the details of an error.
        if (error.mErrorCode != tenvik::XQError::EM_NO_ERROR) return std::nullopt;
        return groupManagerWrapped(all);
      },
      std::nullopt);
}

bool QuaroChatGroupManager::cleanAllGroupsFromDB() {
  // The login state is ignored, so the call works for a logged-out client too. False means that
  // the core reported a failure or was not there.
  return onGroups<bool>([](CoreGroups& groups, bool) { return groups.cleanAllGroupsFromDB(); }, false);
}

// ---- Group lists, search, count, creation, details ----

qc::QuaroChatResult<std::vector<QuaroChatGroupManager::GroupPtr>> QuaroChatGroupManager::getJoinedGroupsFromServerWithPage(
    int32_t page, int32_t pageSize, bool needAffiliations, bool needRole) {
  return onGroups<qc::QuaroChatResult<std::vector<GroupPtr>>>(
      [&](CoreGroups& groups, bool loggedIn) -> qc::QuaroChatResult<std::vector<GroupPtr>> {
        // The login is tested here and not by groupRead: with its checks on, groupRead would also
        // demand a group id, and this request has none.
        if (!loggedIn) return notLoginError();
        tenvik::XQError error;
        // The page number and size go to the core as given, with no range check in this layer.
        auto found = groups.fetchAllMyGroupsWithPage(page, pageSize, needAffiliations, needRole, error);
        if (auto failure = errorFromCore(error)) return *failure;
        return groupManagerWrapped(found);
      },
      shutDownError());
}

void QuaroChatGroupManager::getJoinedGroupsFromServerWithPage(int32_t page, int32_t pageSize, bool needMemberCount,
                                                              bool needRole, GroupsCompletion completion) {
  background<qc::QuaroChatResult<std::vector<GroupPtr>>>(
      [this, page, pageSize, needMemberCount, needRole] {
        // Runs the blocking form, so a missing login is refused here as well, but through the
        // completion. needMemberCount takes the place that the blocking form calls
        // needAffiliations.
        return getJoinedGroupsFromServerWithPage(page, pageSize, needMemberCount, needRole);
      },
      std::move(completion));
}

void QuaroChatGroupManager::getJoinedGroupsCountFromServerWithCompletion(CountCompletion completion) {
  // Without a completion nobody could receive the number, so no request is made.
  if (!completion) return;
  backgroundHeld<qc::QuaroChatResult<int64_t>>(
      [this] {
        // The empty id is a filler the lambda ignores. The checks are off because the id test
        // would refuse it, and so the core answers for a missing login.
        return groupRead<int64_t>("", false, [](CoreGroups& groups, const std::string&, tenvik::XQError& error) {
          // Widened before it is returned, so the public type does not depend on the integer type
          // of the core.
          return static_cast<int64_t>(groups.fetchMyGroupsCount(error));
        });
      },
      std::move(completion));
}

qc::QuaroChatResult<qc::QuaroChatCursorResult<QuaroChatGroupManager::GroupPtr>>
QuaroChatGroupManager::getPublicGroupsFromServerWithCursor(const std::string& cursor, int32_t pageSize) {
  using Page = qc::QuaroChatCursorResult<GroupPtr>;
  return onGroups<qc::QuaroChatResult<Page>>(
      [&](CoreGroups& groups, bool loggedIn) -> qc::QuaroChatResult<Page> {
        if (!loggedIn) return notLoginError();
        tenvik::XQError error;
        auto raw = groups.fetchPublicGroupsWithCursor(cursor, pageSize, error);
        if (auto failure = errorFromCore(error)) return *failure;
        Page page;
        for (const auto& object : raw.result) {
          // The core's page holds objects of a base type. An entry that is null or not a group
          // fails the cast and is left out, so the page can be shorter than pageSize although more
          // pages follow.
          if (auto group = std::dynamic_pointer_cast<tenvik::XQGroup>(object)) {
            page.list.push_back(groupWithCoreImpl(group));
          }
        }
        // The next request has to pass this cursor back; callers should go by it and not by the
        // number of groups on the page.
        page.cursor = QuaroChatStringUtil::stdToNSString(raw.cursor);
        return page;
      },
      shutDownError());
}

void QuaroChatGroupManager::getPublicGroupsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                                                GroupPageCompletion completion) {
  using Page = qc::QuaroChatCursorResult<GroupPtr>;
  // A page that nobody receives is not requested.
  if (!completion) return;
  backgroundHeld<qc::QuaroChatResult<Page>>(
      [this, cursor, pageSize] {
        // No login check here: the core answers for a logged-out user itself.
        return groupRead<Page>("", false, [&](CoreGroups& groups, const std::string&, tenvik::XQError& error) {
          auto raw = groups.fetchPublicGroupsWithCursor(cursor, pageSize, error);
          Page page;
          // Reads the page as the blocking form does. A change to one of the two loops has to be
          // made in the other as well, or the forms will return different groups.
          for (const auto& object : raw.result) {
            if (auto group = std::dynamic_pointer_cast<tenvik::XQGroup>(object)) {
              page.list.push_back(groupWithCoreImpl(group));
            }
          }
          page.cursor = QuaroChatStringUtil::stdToNSString(raw.cursor);
          return page;
        });
      },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::searchPublicGroupWithId(const std::string& groupId) {
  // Answers an empty id with the public invalid-id error before a request is made; the completion
  // form leaves that case to the core.
  return checkedGroupRequest(groupId, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    return groups.searchPublicGroup(id, error);
  });
}

void QuaroChatGroupManager::searchPublicGroupWithId(const std::string& groupId, GroupCompletion completion) {
  // A search changes nothing, so it is skipped when no one waits for its result. The forms that
  // change a group run even without a completion.
  if (!completion) return;
  handleGroup(
      groupId,
      [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) { return groups.searchPublicGroup(id, error); },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::createGroupWithSubject(
    const std::string& subject, const std::string& description, const Names& invitees, const std::string& message,
    const std::optional<qc::QuaroChatGroupOptions>& setting) {
  // Asked for separately because a new group has no id yet: the checked request would refuse the
  // empty one.
  const bool loggedIn = onGroups<bool>([](CoreGroups&, bool in) { return in; }, false);
  // The false above can come from a logout or a shut-down, as both use the same fallback.
  // isClosed() tells them apart, so that the caller gets the fitting error.
  if (!loggedIn) return isClosed() ? shutDownError() : notLoginError();
  return uncheckedGroupRequest("", [&](CoreGroups& groups, const std::string&, tenvik::XQError& error) {
    // The core takes the message before the settings, unlike the order of this method's
    // parameters. Missing options still give full settings, since translateGroupSetting fills in
    // defaults.
    return groups.createGroup(subject, description, message, translateGroupSetting(setting),
                              groupManagerNonEmpty(invitees), error);
  });
}

void QuaroChatGroupManager::createGroupWithSubject(const std::string& subject, const std::string& description,
                                                   const Names& invitees, const std::string& message,
                                                   const std::optional<qc::QuaroChatGroupOptions>& setting,
                                                   GroupCompletion completion) {
  handleGroup(
      "",
      [subject, description, invitees, message, setting](CoreGroups& groups, const std::string&,
                                                           tenvik::XQError& error) {
        // The options are copied as they are and translated on the worker, so a host that changes
        // its own object after the call does not affect the new group.
        return groups.createGroup(subject, description, message, translateGroupSetting(setting),
                                  groupManagerNonEmpty(invitees), error);
      },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::getGroupSpecificationFromServerWithId(
    const std::string& groupId, bool fetchMembers) {
  return checkedGroupRequest(groupId, [fetchMembers](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The flag decides whether the members are fetched with the details. The answer is the group
    // itself and not a separate record.
    return groups.fetchGroupSpecification(id, error, fetchMembers, nullptr);
  });
}

void QuaroChatGroupManager::getGroupSpecificationFromServerWithId(const std::string& groupId, bool fetchMembers,
                                                                  GroupCompletion completion) {
  handleGroup(
      groupId,
      [fetchMembers](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        // The same request as the blocking form, but an empty id or a missing login is answered by
        // the core and may therefore carry another error.
        return groups.fetchGroupSpecification(id, error, fetchMembers, nullptr);
      },
      std::move(completion));
}

// ---- Lists of one group ----

qc::QuaroChatResult<qc::QuaroChatCursorResult<std::string>> QuaroChatGroupManager::getGroupMemberListFromServerWithId(
    const std::string& groupId, const std::string& cursor, int32_t pageSize) {
  using Page = qc::QuaroChatCursorResult<std::string>;
  return groupRead<Page>(groupId, true, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // An empty cursor is passed on as it is, and the core decides where the page starts. On an
    // error the page built from this answer is dropped by groupRead.
    auto raw = groups.fetchGroupMembers(id, cursor, pageSize, error, nullptr);
    return Page::cursorResultWithList(QuaroChatStringUtil::stdToNSStrings(raw.result),
        QuaroChatStringUtil::stdToNSString(raw.cursor));
  });
}

void QuaroChatGroupManager::getGroupMemberListFromServerWithId(const std::string& groupId, const std::string& cursor,
                                                               int32_t pageSize, NamePageCompletion completion) {
  background<qc::QuaroChatResult<qc::QuaroChatCursorResult<std::string>>>(
      [this, groupId, cursor, pageSize] { return getGroupMemberListFromServerWithId(groupId, cursor, pageSize); },
      std::move(completion));
}

qc::QuaroChatResult<GroupManagerNameList> QuaroChatGroupManager::getGroupBlacklistFromServerWithId(const std::string& groupId,
                                                                                     int32_t pageNumber,
                                                                                     int32_t pageSize) {
  return groupRead<GroupManagerNameList>(groupId, true, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The core returns plain names here, so they are converted as a whole. None is filtered out,
    // and the list keeps the core's length and order.
    return QuaroChatStringUtil::stdToNSStrings(groups.fetchGroupBans(id, pageNumber, pageSize, error));
  });
}

void QuaroChatGroupManager::getGroupBlacklistFromServerWithId(const std::string& groupId, int32_t pageNumber,
                                                              int32_t pageSize, NamesCompletion completion) {
  // No checks of this layer: the core answers an empty id or a missing login itself.
  backgroundHeld<qc::QuaroChatResult<GroupManagerNameList>>(
      [this, groupId, pageNumber, pageSize] {
        // Spelled out and not passed to the blocking form, because that form would put its own
        // login and id errors in place of the core's.
        return groupRead<GroupManagerNameList>(groupId, false,
                                     [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
                                       return QuaroChatStringUtil::stdToNSStrings(
                                           groups.fetchGroupBans(id, pageNumber, pageSize, error));
                                     });
      },
      std::move(completion));
}

qc::QuaroChatResult<GroupManagerNameList> QuaroChatGroupManager::getGroupMuteListFromServerWithId(const std::string& groupId,
                                                                                    int32_t pageNumber,
                                                                                    int32_t pageSize) {
  return groupRead<GroupManagerNameList>(groupId, true, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    GroupManagerNameList names;
    // The same core request as fetchGroupMuteListFromServerWithId, with the time of each entry
    // dropped. The names stay in the core's order, which the map of the other method gives up.
    for (const auto& [user, until] : groups.fetchGroupMutes(id, pageNumber, pageSize, error)) {
      names.push_back(QuaroChatStringUtil::stdToNSString(user));
    }
    return names;
  });
}

void QuaroChatGroupManager::getGroupMuteListFromServerWithId(const std::string& groupId, int32_t pageNumber,
                                                             int32_t pageSize, NamesCompletion completion) {
  background<qc::QuaroChatResult<GroupManagerNameList>>(
      [this, groupId, pageNumber, pageSize] { return getGroupMuteListFromServerWithId(groupId, pageNumber, pageSize); },
      std::move(completion));
}

qc::QuaroChatResult<std::map<std::string, int64_t>> QuaroChatGroupManager::fetchGroupMuteListFromServerWithId(
    const std::string& groupId, int32_t pageNumber, int32_t pageSize) {
  using Times = std::map<std::string, int64_t>;
  return groupRead<Times>(groupId, true, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    Times times;
    // A name listed twice keeps its later time; a name that is not UTF-8 is left out (read as "",
    // every such name would share one entry).
    for (const auto& [user, until] : groups.fetchGroupMutes(id, pageNumber, pageSize, error)) {
      // The entry listed last wins, even with a smaller number: "ann" with 200 and then with 100
      // ends as 100. The times are stored as the core gives them.
      if (QuaroChatStringUtil::isValidUtf8(user)) times[user] = until;
    }
    return times;
  });
}

void QuaroChatGroupManager::fetchGroupMuteListFromServerWithId(const std::string& groupId, int32_t pageNumber,
                                                               int32_t pageSize, MuteTimesCompletion completion) {
  background<qc::QuaroChatResult<std::map<std::string, int64_t>>>(
      [this, groupId, pageNumber, pageSize] { return fetchGroupMuteListFromServerWithId(groupId, pageNumber, pageSize); },
      std::move(completion));
}

qc::QuaroChatResult<GroupManagerFileList> QuaroChatGroupManager::getGroupFileListWithId(const std::string& groupId,
                                                                           int32_t pageNumber, int32_t pageSize) {
  return groupRead<GroupManagerFileList>(groupId, true, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    GroupManagerFileList files;
    for (const auto& file : groups.fetchGroupSharedFiles(id, pageNumber, pageSize, error)) {
      // A null record is left out, so a page may hold fewer files than the core returned, and
      // callers need no test per file.
      if (auto wrapped = fileWithSharedFilePtr(file)) files.push_back(std::move(wrapped));
    }
    return files;
  });
}

void QuaroChatGroupManager::getGroupFileListWithId(const std::string& groupId, int32_t pageNumber, int32_t pageSize,
                                                   FilesCompletion completion) {
  background<qc::QuaroChatResult<GroupManagerFileList>>(
      [this, groupId, pageNumber, pageSize] { return getGroupFileListWithId(groupId, pageNumber, pageSize); },
      std::move(completion));
}

qc::QuaroChatResult<GroupManagerNameList> QuaroChatGroupManager::getGroupWhiteListFromServerWithId(const std::string& groupId) {
  return groupRead<GroupManagerNameList>(groupId, true, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // This list has no pages: one request brings what the core returns for the group.
    return QuaroChatStringUtil::stdToNSStrings(groups.fetchGroupWhiteList(id, error));
  });
}

void QuaroChatGroupManager::getGroupWhiteListFromServerWithId(const std::string& groupId, NamesCompletion completion) {
  background<qc::QuaroChatResult<GroupManagerNameList>>([this, groupId] { return getGroupWhiteListFromServerWithId(groupId); },
                                          std::move(completion));
}

qc::QuaroChatResult<bool> QuaroChatGroupManager::isMemberInWhiteListFromServerWithGroupId(const std::string& groupId) {
  return groupRead<bool>(groupId, true, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // No user name goes with the request, so the answer is about the logged-in user. False is a
    // real answer; a failure arrives as an error and not as false.
    return groups.fetchIsMemberInWhiteList(id, error);
  });
}

void QuaroChatGroupManager::isMemberInWhiteListFromServerWithGroupId(const std::string& groupId,
                                                                     FlagCompletion completion) {
  // Goes through the blocking form, so the three outcomes stay apart: on the list, not on it, or
  // an error.
  background<qc::QuaroChatResult<bool>>([this, groupId] { return isMemberInWhiteListFromServerWithGroupId(groupId); },
                                    std::move(completion));
}

qc::QuaroChatResult<bool> QuaroChatGroupManager::isMemberInMuteListFromServerWithGroupId(const std::string& groupId) {
  return groupRead<bool>(groupId, true, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // Like the white-list question, this asks for the user's own state and saves a host from
    // reading the mute list page by page.
    return groups.fetchIsMemberInMuteList(id, error);
  });
}

void QuaroChatGroupManager::isMemberInMuteListFromServerWithGroupId(const std::string& groupId,
                                                                    FlagCompletion completion) {
  background<qc::QuaroChatResult<bool>>([this, groupId] { return isMemberInMuteListFromServerWithGroupId(groupId); },
                                    std::move(completion));
}

qc::QuaroChatResult<std::string> QuaroChatGroupManager::getGroupAnnouncementWithId(const std::string& groupId) {
  return groupRead<std::string>(groupId, true, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // A group without an announcement gives an empty text here, while the listener reports the
    // same state to its delegates as an absent one.
    return QuaroChatStringUtil::stdToNSString(groups.fetchGroupAnnouncement(id, error));
  });
}

void QuaroChatGroupManager::getGroupAnnouncementWithId(const std::string& groupId, TextCompletion completion) {
  background<qc::QuaroChatResult<std::string>>([this, groupId] { return getGroupAnnouncementWithId(groupId); },
                                           std::move(completion));
}

// ---- Membership, roles and mutes ----
// The "helper" forms hand their request to handleGroup without checks of their own; the
// "twin" forms run the blocking form in the background.

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::addOccupants(const Names& occupants,
                                                                       const std::string& groupId,
                                                                       const std::string& welcomeMessage) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The lambda may capture by reference, as the blocking form runs it before it returns. Blank
    // names are dropped; if none is left, the core still receives the request with an empty list.
    return groups.addGroupMembers(id, groupManagerNonEmpty(occupants), welcomeMessage, error);
  });
}

void QuaroChatGroupManager::addMembers(const Names& members, const std::string& groupId, const std::string& message,
                                       GroupCompletion completion) {
  handleGroup(
      groupId,
      [members, message](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        // Captured by value, unlike the blocking form: the worker runs after this method has
        // returned, when references to the arguments would be dead.
        return groups.addGroupMembers(id, groupManagerNonEmpty(members), message, error);
      },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::removeOccupants(const Names& occupants,
                                                                          const std::string& groupId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The core does not return a list of who was removed. The result is the group, and its member
    // list is what a caller should read afterwards.
    return groups.removeGroupMembers(id, groupManagerNonEmpty(occupants), error);
  });
}

void QuaroChatGroupManager::removeMembers(const Names& members, const std::string& groupId,
                                          GroupCompletion completion) {
  handleGroup(
      groupId,
      [members](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        // The names are filtered on the worker, from the copy, so both forms send the same list
        // for the same input.
        return groups.removeGroupMembers(id, groupManagerNonEmpty(members), error);
      },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::blockOccupants(const Names& occupants,
                                                                         const std::string& groupId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // Acts on members of the group. blockGroup, further down, sounds alike but concerns the
    // messages of the group and takes no names.
    return groups.blockGroupMembers(id, groupManagerNonEmpty(occupants), error, "");
  });
}

void QuaroChatGroupManager::blockMembers(const Names& members, const std::string& groupId,
                                         GroupCompletion completion) {
  handleGroup(
      groupId,
      [members](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        return groups.blockGroupMembers(id, groupManagerNonEmpty(members), error, "");
      },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::unblockOccupants(const Names& occupants,
                                                                           const std::string& groupId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The counterpart of blockOccupants, with the same filter: a name blocked through one can be
    // given unchanged to the other.
    return groups.unblockGroupMembers(id, groupManagerNonEmpty(occupants), error);
  });
}

void QuaroChatGroupManager::unblockMembers(const Names& members, const std::string& groupId,
                                           GroupCompletion completion) {
  handleGroup(
      groupId,
      [members](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        return groups.unblockGroupMembers(id, groupManagerNonEmpty(members), error);
      },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::changeGroupSubject(const std::string& subject,
                                                                             const std::string& groupId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The new subject is not tested here, so an empty one reaches the core, which decides whether
    // it is allowed.
    return groups.changeGroupSubject(id, subject, error);
  });
}

void QuaroChatGroupManager::updateGroupSubject(const std::string& subject, const std::string& groupId,
                                               GroupCompletion completion) {
  handleGroup(
      groupId,
      [subject](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        return groups.changeGroupSubject(id, subject, error);
      },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::changeDescription(const std::string& description,
                                                                            const std::string& groupId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // Note the order: the public methods take the text first and the group id second, the core the
    // other way round. Both are strings, so a swap would compile without a warning.
    return groups.changeGroupDescription(id, description, error);
  });
}

void QuaroChatGroupManager::updateDescription(const std::string& description, const std::string& groupId,
                                              GroupCompletion completion) {
  handleGroup(
      groupId,
      [description](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        return groups.changeGroupDescription(id, description, error);
      },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::blockGroup(const std::string& groupId) {
  return checkedGroupRequest(groupId, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // Turns off the messages of this group for the user; the other members are not named and so
    // not touched.
    return groups.blockGroupMessage(id, error);
  });
}

void QuaroChatGroupManager::blockGroup(const std::string& groupId, GroupCompletion completion) {
  handleGroup(
      groupId,
      [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) { return groups.blockGroupMessage(id, error); },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::unblockGroup(const std::string& groupId) {
  return checkedGroupRequest(groupId, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The group is returned so that the caller can read its new state without another request.
    return groups.unblockGroupMessage(id, error);
  });
}

void QuaroChatGroupManager::unblockGroup(const std::string& groupId, GroupCompletion completion) {
  handleGroup(
      groupId,
      [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        return groups.unblockGroupMessage(id, error);
      },
      std::move(completion));
}

std::optional<qc::QuaroChatError> QuaroChatGroupManager::leaveGroup(const std::string& groupId) {
  auto done = groupRead<bool>(groupId, true, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The core returns nothing here, so the lambda gives true as a filler that groupRead can
    // carry. Only the error counts, and after a failure the filler is dropped.
    groups.leaveGroup(id, error);
    return true;
  });
  // Turns the result round: the public form returns an error or nothing, so a success must become
  // an empty optional.
  if (!done) return done.error();
  return std::nullopt;
}

void QuaroChatGroupManager::leaveGroup(const std::string& groupId, Completion completion) {
  // The work holds the manager weakly, unlike destroyGroup below, which keeps it alive until the
  // request has run.
  background<std::optional<qc::QuaroChatError>>([this, groupId] { return leaveGroup(groupId); }, std::move(completion));
}

std::optional<qc::QuaroChatError> QuaroChatGroupManager::destroyGroup(const std::string& groupId) {
  auto done = groupRead<bool>(groupId, true, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    groups.destroyGroup(id, error);
    // The same filler as in leaveGroup. No group is returned, because there is none left after a
    // success.
    return true;
  });
  if (!done) return done.error();
  return std::nullopt;
}

void QuaroChatGroupManager::destroyGroup(const std::string& groupId, Completion finishCompletion) {
  // Held strongly, so the request is not lost when the host drops its last reference to the
  // manager right after the call.
  backgroundHeld<std::optional<qc::QuaroChatError>>([this, groupId] { return destroyGroup(groupId); },
                                                std::move(finishCompletion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::updateGroupOwner(const std::string& groupId,
                                                                           const std::string& newOwner) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // An empty new owner is not refused in this layer; it goes to the core, whose error comes
    // back.
    return groups.transferGroupOwner(id, newOwner, error);
  });
}

void QuaroChatGroupManager::updateGroupOwner(const std::string& groupId, const std::string& newOwner,
                                             GroupCompletion completion) {
  background<GroupResult>([this, groupId, newOwner] { return updateGroupOwner(groupId, newOwner); },
                          std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::addAdmin(const std::string& admin,
                                                                   const std::string& groupId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // One name per call and no filter: an empty name goes to the core as it is, while the list
    // methods drop empty entries.
    return groups.addGroupAdmin(id, admin, error);
  });
}

void QuaroChatGroupManager::addAdmin(const std::string& admin, const std::string& groupId,
                                     GroupCompletion completion) {
  // The inner call has two arguments and so picks the blocking overload; the overload with a
  // completion would queue itself again.
  background<GroupResult>([this, admin, groupId] { return addAdmin(admin, groupId); }, std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::removeAdmin(const std::string& admin,
                                                                      const std::string& groupId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The admin's name is the first parameter of the public method but comes after the id in the
    // core's call.
    return groups.removeGroupAdmin(id, admin, error);
  });
}

void QuaroChatGroupManager::removeAdmin(const std::string& admin, const std::string& groupId,
                                        GroupCompletion completion) {
  background<GroupResult>([this, admin, groupId] { return removeAdmin(admin, groupId); }, std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::muteMembers(const Names& members, int64_t muteMilliseconds,
                                                                      const std::string& groupId) {
  // Every name goes to the core as it is, an empty one included.
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The duration is passed on as a 64-bit number with no range check, so zero and negative
    // values reach the core too.
    return groups.muteGroupMembers(id, members, muteMilliseconds, error);
  });
}

void QuaroChatGroupManager::muteMembers(const Names& members, int64_t muteMilliseconds, const std::string& groupId,
                                        GroupCompletion completion) {
  background<GroupResult>(
      [this, members, muteMilliseconds, groupId] { return muteMembers(members, muteMilliseconds, groupId); },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::unmuteMembers(const Names& members,
                                                                        const std::string& groupId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // Filtered, unlike the muting: blank names given to muteMembers reach the core, and the same
    // list given here loses them.
    return groups.unmuteGroupMembers(id, groupManagerNonEmpty(members), error);
  });
}

void QuaroChatGroupManager::unmuteMembers(const Names& members, const std::string& groupId,
                                          GroupCompletion completion) {
  background<GroupResult>([this, members, groupId] { return unmuteMembers(members, groupId); },
                          std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::muteAllMembersFromGroup(const std::string& groupId) {
  return checkedGroupRequest(groupId, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // One request for the whole group. It carries neither names nor a duration, so it is not a
    // muteMembers call with a full list.
    return groups.muteAllGroupMembers(id, error);
  });
}

void QuaroChatGroupManager::muteAllMembersFromGroup(const std::string& groupId, GroupCompletion completion) {
  background<GroupResult>([this, groupId] { return muteAllMembersFromGroup(groupId); }, std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::unmuteAllMembersFromGroup(const std::string& groupId) {
  return checkedGroupRequest(groupId, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // Takes back the mute of the whole group. The listener tells delegates of either switch
    // through one event with a flag.
    return groups.unmuteAllGroupMembers(id, error);
  });
}

void QuaroChatGroupManager::unmuteAllMembersFromGroup(const std::string& groupId, GroupCompletion completion) {
  background<GroupResult>([this, groupId] { return unmuteAllMembersFromGroup(groupId); }, std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::addWhiteListMembers(const Names& members,
                                                                              const std::string& groupId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // Blank names are dropped before the request, so a list of blanks becomes a request with an
    // empty list and not a local error.
    return groups.addWhiteListMembers(id, groupManagerNonEmpty(members), error);
  });
}

void QuaroChatGroupManager::addWhiteListMembers(const Names& members, const std::string& groupId,
                                                GroupCompletion completion) {
  background<GroupResult>([this, members, groupId] { return addWhiteListMembers(members, groupId); },
                          std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::removeWhiteListMembers(const Names& members,
                                                                                 const std::string& groupId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // Mirrors addWhiteListMembers in its checks and its filter, so a list that was added can be
    // removed with the same argument.
    return groups.removeWhiteListMembers(id, groupManagerNonEmpty(members), error);
  });
}

void QuaroChatGroupManager::removeWhiteListMembers(const Names& members, const std::string& groupId,
                                                   GroupCompletion completion) {
  background<GroupResult>([this, members, groupId] { return removeWhiteListMembers(members, groupId); },
                          std::move(completion));
}

// ---- Shared files, announcement, extension ----

void QuaroChatGroupManager::uploadGroupSharedFileWithId(const std::string& groupId, const std::string& filePath,
                                                        Progress progress, FileCompletion completion) {
  using FileResult = qc::QuaroChatResult<qc::QuaroChatGroupSharedFilePtr>;
  // There is no blocking form of the upload, so the checks are made inside the work. A refusal
  // reaches the completion the same way as a failed transfer.
  backgroundHeld<FileResult>(
      [this, groupId, filePath, progress = std::move(progress)] {
        // Uses onGroups directly, because groupRead has no room for the path test between the id
        // test and the request.
        return onGroups<FileResult>(
            [&](CoreGroups& groups, bool loggedIn) -> FileResult {
              if (!loggedIn) return notLoginError();
              if (groupId.empty()) return invalidGroupIdError();
              // Tested for emptiness alone, before the core is asked. Whether the file can be read
              // shows during the upload.
              if (filePath.empty()) return qc::QuaroChatError(qc::QuaroChatErrorCode::FileInvalid, "File path is invalid");
              tenvik::XQError error;
              // The transfer runs inside the core visit, so this worker is busy until it ends; the
              // percentages arrive meanwhile through the callback.
              auto file = groups.uploadGroupSharedFile(groupId, filePath, transferCallback(progress), error);
              if (auto failure = errorFromCore(error)) return *failure;
              // A success that brought no file completes with no file and no error.
              return fileWithSharedFilePtr(file);
            },
            shutDownError());
      },
      std::move(completion));
}

void QuaroChatGroupManager::downloadGroupSharedFileWithId(const std::string& groupId, const std::string& filePath,
                                                          const std::string& sharedFileId, Progress progress,
                                                          GroupCompletion completion) {
  backgroundHeld<GroupResult>(
      [this, groupId, filePath, sharedFileId, progress = std::move(progress)] {
        return onGroups<GroupResult>(
            [&](CoreGroups& groups, bool loggedIn) -> GroupResult {
              // The order of the tests decides the error when several inputs are missing: login,
              // group id, path, file id. With both path and file id empty, the caller hears of the
              // path.
              if (!loggedIn) return notLoginError();
              if (groupId.empty()) return invalidGroupIdError();
              if (filePath.empty()) return qc::QuaroChatError(qc::QuaroChatErrorCode::FileInvalid, "File path is invalid");
              if (sharedFileId.empty()) {
                return qc::QuaroChatError(qc::QuaroChatErrorCode::GroupSharedFileInvalidid, "FileId is invalid");
              }
              tenvik::XQError error;
              // filePath is where the file goes and sharedFileId says which one. Both are strings
              // next to each other, so their order needs care.
              auto group = groups.downloadGroupSharedFile(groupId, filePath, sharedFileId, transferCallback(progress),
                                                          error);
              if (auto failure = errorFromCore(error)) return *failure;
              // The answer is the group and not the file: the caller already knows the path it
              // asked for.
              return groupWithCoreImpl(group);
            },
            shutDownError());
      },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::removeGroupSharedFileWithId(const std::string& groupId,
                                                                                      const std::string& sharedFileId) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    if (sharedFileId.empty()) {
      // Put into the core's error object so that groupRead turns it into the public error like any
      // other. As it sits inside the request, a missing login or an empty group id is reported
      // first.
      error.setErrorCode(tenvik::XQError::GROUP_SHAREDFILE_INVALIDID, "FileId is invalid");
      // A null group; the error set above makes groupRead return before this value is used.
      return CoreGroup();
    }
    return groups.deleteGroupSharedFile(id, sharedFileId, error);
  });
}

void QuaroChatGroupManager::removeGroupSharedFileWithId(const std::string& groupId, const std::string& sharedFileId,
                                                        GroupCompletion completion) {
  background<GroupResult>([this, groupId, sharedFileId] { return removeGroupSharedFileWithId(groupId, sharedFileId); },
                          std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::updateGroupAnnouncementWithId(
    const std::string& groupId, const std::string& announcement) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The text is passed on unchecked, so an empty one can be sent to clear the announcement, if
    // the core allows it.
    return groups.updateGroupAnnouncement(id, announcement, error);
  });
}

void QuaroChatGroupManager::updateGroupAnnouncementWithId(const std::string& groupId, const std::string& announcement,
                                                          GroupCompletion completion) {
  background<GroupResult>([this, groupId, announcement] { return updateGroupAnnouncementWithId(groupId, announcement); },
                          std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::updateGroupExtWithId(const std::string& groupId,
                                                                               const std::string& ext) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // The extension is an opaque text for this layer, which neither parses nor converts it.
    return groups.changeGroupExtension(id, ext, error);
  });
}

void QuaroChatGroupManager::updateGroupExtWithId(const std::string& groupId, const std::string& ext,
                                                 GroupCompletion completion) {
  background<GroupResult>([this, groupId, ext] { return updateGroupExtWithId(groupId, ext); }, std::move(completion));
}

// ---- Joining, applications, invitations ----

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::joinPublicGroup(const std::string& groupId) {
  return checkedGroupRequest(groupId, [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // Asks to enter at once. Groups that want an approval first are the business of
    // applyJoinPublicGroup, which sends a message along.
    return groups.joinPublicGroup(id, error);
  });
}

void QuaroChatGroupManager::joinPublicGroup(const std::string& groupId, GroupCompletion completion) {
  handleGroup(
      groupId,
      [](CoreGroups& groups, const std::string& id, tenvik::XQError& error) { return groups.joinPublicGroup(id, error); },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::applyJoinPublicGroup(const std::string& groupId,
                                                                               const std::string& message) {
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // A success means that the application was sent, not that the user is a member. The decision
    // comes later, through the approval or rejection events of the listener.
    return groups.applyJoinPublicGroup(id, "", message, error);
  });
}

void QuaroChatGroupManager::requestToJoinPublicGroup(const std::string& groupId, const std::string& message,
                                                     GroupCompletion completion) {
  handleGroup(
      groupId,
      [message](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        return groups.applyJoinPublicGroup(id, "", message, error);
      },
      std::move(completion));
}

std::optional<qc::QuaroChatError> QuaroChatGroupManager::acceptJoinApplication(const std::string& groupId,
                                                                           const std::string& applicant) {
  // The answer to an application or invitation checks the name first, then the id, then the login.
  if (applicant.empty()) return groupManagerInvalidName();
  if (groupId.empty()) return invalidGroupIdError();
  // Still the checked request, for the sake of its login test; the id test inside it is repeated
  // but cannot fail any more.
  auto done = checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    return groups.acceptJoinGroupApplication(id, applicant, error);
  });
  // The core's group is dropped, and only success or failure goes back. The completion form
  // approveJoinGroupRequest does hand the group over.
  if (!done) return done.error();
  return std::nullopt;
}

void QuaroChatGroupManager::approveJoinGroupRequest(const std::string& groupId, const std::string& sender,
                                                    GroupCompletion completion) {
  handleGroup(
      groupId,
      [sender](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        // No test of the sender here: an empty name goes to the core, while the blocking form
        // refuses it itself.
        return groups.acceptJoinGroupApplication(id, sender, error);
      },
      std::move(completion));
}

std::optional<qc::QuaroChatError> QuaroChatGroupManager::declineJoinApplication(const std::string& groupId,
                                                                            const std::string& applicant,
                                                                            const std::string& reason) {
  // The same order of tests as in acceptJoinApplication, so both answers to one application fail
  // alike. The reason may be empty.
  if (applicant.empty()) return groupManagerInvalidName();
  if (groupId.empty()) return invalidGroupIdError();
  auto done = checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    return groups.declineJoinGroupApplication(id, applicant, reason, error);
  });
  if (!done) return done.error();
  return std::nullopt;
}

void QuaroChatGroupManager::declineJoinGroupRequest(const std::string& groupId, const std::string& sender,
                                                    const std::string& reason, GroupCompletion completion) {
  handleGroup(
      groupId,
      [sender, reason](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        // Hands the group to the completion, which the blocking form does not do. The refusal of
        // empty names is left to the core again.
        return groups.declineJoinGroupApplication(id, sender, reason, error);
      },
      std::move(completion));
}

QuaroChatGroupManager::GroupResult QuaroChatGroupManager::acceptInvitationFromGroup(const std::string& groupId,
                                                                                    const std::string& inviter) {
  // The inviter is needed as well as the group id, since the core is told whose invitation is
  // being accepted.
  if (inviter.empty()) return groupManagerInvalidName();
  if (groupId.empty()) return invalidGroupIdError();
  return checkedGroupRequest(groupId, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    // Returns the group, unlike the answers to an application: the user becomes a member and will
    // want to use it.
    return groups.acceptInvitationFromGroup(id, inviter, error);
  });
}

void QuaroChatGroupManager::acceptInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                                      GroupCompletion completion) {
  handleGroup(
      groupId,
      [inviter](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
        return groups.acceptInvitationFromGroup(id, inviter, error);
      },
      std::move(completion));
}

std::optional<qc::QuaroChatError> QuaroChatGroupManager::declineInvitationFromGroup(const std::string& groupId,
                                                                                const std::string& inviter,
                                                                                const std::string& reason) {
  if (inviter.empty()) return groupManagerInvalidName();
  if (groupId.empty()) return invalidGroupIdError();
  // groupRead with a filler and not checkedGroupRequest, because the core returns no group for an
  // invitation that was turned down.
  auto done = groupRead<bool>(groupId, true, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
    groups.declineInvitationFromGroup(id, inviter, reason, error);
    return true;
  });
  if (!done) return done.error();
  return std::nullopt;
}

void QuaroChatGroupManager::declineGroupInvitation(const std::string& groupId, const std::string& inviter,
                                                   const std::string& reason, Completion completion) {
  backgroundHeld<std::optional<qc::QuaroChatError>>(
      [this, groupId, inviter, reason]() -> std::optional<qc::QuaroChatError> {
        // Unchecked, so the name, the id and the login are judged by the core, while
        // declineInvitationFromGroup tests the first two itself.
        auto done = groupRead<bool>(groupId, false,
                                    [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
                                      groups.declineInvitationFromGroup(id, inviter, reason, error);
                                      return true;
                                    });
        if (!done) return done.error();
        return std::nullopt;
      },
      std::move(completion));
}

// ---- Push-ignore list and member attributes ----

void QuaroChatGroupManager::setUserDefaults(std::shared_ptr<QuaroChatUserDefaults> defaults) {
  // getGroupsWithoutPushNotification may copy the pointer on another thread at the same time, and
  // a shared_ptr must not be read while it is replaced.
  std::lock_guard<std::mutex> guard(mDefaultsLock);
  mUserDefaults = std::move(defaults);
}

qc::QuaroChatResult<std::optional<GroupManagerNameList>> QuaroChatGroupManager::getGroupsWithoutPushNotification() {
  const bool loggedIn = onGroups<bool>([](CoreGroups&, bool in) { return in; }, false);
  if (!loggedIn) return notLoginError();
  // The user's name is part of the key, so accounts on one device keep separate lists: for "ann"
  // the key is "ann_IgnoredGroupIds".
  const std::string key = currentUsername() + "_IgnoredGroupIds";
  std::shared_ptr<QuaroChatUserDefaults> defaults;
  {
    std::lock_guard<std::mutex> guard(mDefaultsLock);
    // The pointer is copied and the lock released before anything is read or written, so slow
    // storage does not block setUserDefaults. The copy keeps the object alive if it is replaced
    // meanwhile.
    defaults = mUserDefaults;
  }
  if (!defaults) defaults = QuaroChatUserDefaults::standardUserDefaults();
  // An absent entry and an empty text are treated alike below: both lead on to the key store.
  const std::optional<std::string> stored = defaults ? defaults->stringForKey(key) : std::nullopt;
  // The key store of the client's own work folder, which an older copy was kept in.
  const std::string workFolder = onCore<std::string>(
      [](tenvik::XQChatClient& core) {
        // The configuration can be missing; the empty folder then selects the shared key store, as
        // it does after a shut-down.
        const auto configs = core.getChatConfigs();
        return configs ? configs->workPath : std::string();
      },
      std::string());
  tenvik::XQKeyChainUtil& keyChain = workFolder.empty() ? tenvik::XQKeyChainUtil::shareKeyChain()
                                                        : tenvik::XQKeyChainUtil::forWorkFolder(workFolder);
  const std::optional<std::string> secured = keyChain.objectForKey(key);
  // Stays unset when neither place holds a list, which tells the caller that nothing was stored,
  // as opposed to a list with entries.
  std::optional<GroupManagerNameList> ids;
  bool keptElsewhere = false;
  if (stored && !stored->empty()) {
    ids = groupManagerSplitIds(*stored);
    // The defaults win when both places hold a list, and the older copy is not merged in. The flag
    // lets the end of the method remove that copy.
    keptElsewhere = true;
  } else if (secured && !secured->empty()) {
    // An older copy in the key store moves to the user defaults. It leaves the key store only
    // once the defaults file holds it: until then it is the only lasting copy, and a failed write
    // is taken back so that the next call tries the move again.
    if (defaults) {
      defaults->setString(*secured, key);
      // The answer says whether the list is now in lasting storage. With "g1,g2" and a failed
      // write the flag is false: the entry is taken out again, the key store keeps its copy, and
      // the caller still gets both ids.
      keptElsewhere = defaults->synchronize();
      if (!keptElsewhere) defaults->removeObjectForKey(key);
    }
    // Split from the older copy and not read back from the defaults, so the result does not depend
    // on whether the move worked.
    ids = groupManagerSplitIds(*secured);
  }
  // Runs for a list just moved and for a leftover beside a newer one. Without the flag, a failed
  // write would be followed by the loss of the remaining copy.
  if (secured && !secured->empty() && keptElsewhere) keyChain.removeObjectForKey(key);
  return qc::QuaroChatResult<std::optional<GroupManagerNameList>>(std::move(ids));
}

void QuaroChatGroupManager::setMemberAttribute(const std::string& groupId, const std::string& userId,
                                               const Attributes& attributes, Completion completion) {
  const bool loggedIn = onGroups<bool>([](CoreGroups&, bool in) { return in; }, false);
  std::optional<qc::QuaroChatError> refused;
  if (!loggedIn) {
    // onGroups gave false for either cause, so isClosed() chooses the error here, as it does when
    // a group is created.
    refused = isClosed() ? shutDownError() : notLoginError();
  } else if (attributes.empty()) {
    // Reported after the login, so a logged-out caller with an empty map hears of the login. The
    // group id and user id are not tested here; the core judges them.
    refused = qc::QuaroChatError(qc::QuaroChatErrorCode::InvalidParam, "attributes empty!");
  }
  if (refused) {
    // Refused before any request: the completion runs at once, on the caller's thread.
    if (completion) completion(refused);
    // The host must expect its completion before this method returns, so it should not hold a lock
    // that the completion takes as well.
    return;
  }
  // The core wants a hash map, while the public type is another map. The copy also frees the work
  // from the caller's object.
  std::unordered_map<std::string, std::string> map(attributes.begin(), attributes.end());
  backgroundHeld<std::optional<qc::QuaroChatError>>(
      [this, groupId, userId, map = std::move(map)]() -> std::optional<qc::QuaroChatError> {
        // Unchecked because the login was tested above. If the user logs out before the work runs,
        // the core's error is passed on.
        auto done = groupRead<bool>(groupId, false, [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
          groups.setMemberAttributes(id, userId, map, error);
          return true;
        });
        if (!done) return done.error();
        return std::nullopt;
      },
      std::move(completion));
}

void QuaroChatGroupManager::fetchMembersAttributes(const std::string& groupId, const Names& userIds, const Names& keys,
                                                   MembersAttributesCompletion completion) {
  using AllAttributes = std::map<std::string, Attributes>;
  const bool loggedIn = onGroups<bool>([](CoreGroups&, bool in) { return in; }, false);
  if (!loggedIn) {
    // Refused before any request: the completion runs at once, on the caller's thread.
    if (completion) completion(isClosed() ? shutDownError() : notLoginError());
    // Ends here even without a completion, so a logged-out client sends no request.
    return;
  }
  backgroundHeld<qc::QuaroChatResult<AllAttributes>>(
      [this, groupId, userIds, keys] {
        return groupRead<AllAttributes>(groupId, false,
                                        [&](CoreGroups& groups, const std::string& id, tenvik::XQError& error) {
                                          AllAttributes all;
                                          // A user or key that is not UTF-8 is left out (read as "",
                                          // every such one would share one entry).
                                          for (const auto& [user, values] :
                                               groups.fetchMemberAttributes(id, userIds, keys, error)) {
                                            if (!QuaroChatStringUtil::isValidUtf8(user)) continue;
                                            // The entry is made before the values are looked at,
                                            // so a user without attributes, or with unreadable
                                            // keys alone, still appears with an empty map.
                                            Attributes& converted = all[user];
                                            for (const auto& [key, value] : values) {
                                              if (!QuaroChatStringUtil::isValidUtf8(key)) continue;
                                              // A value is converted and kept even when its text
                                              // is not valid, unlike the listener, which drops
                                              // such a pair. It sits under its own key, so it
                                              // cannot collide with another.
                                              converted[key] = QuaroChatStringUtil::stdToNSString(value);
                                            }
                                          }
                                          return all;
                                        });
      },
      std::move(completion));
}

void QuaroChatGroupManager::fetchMemberAttribute(const std::string& groupId, const std::string& userId,
                                                 AttributesCompletion completion) {
  // Asks for a list of one user with no keys named, so checks, filtering and errors are those of
  // the method above. If the login is missing, the completion therefore runs on the caller's
  // thread here too.
  fetchMembersAttributes(groupId, {userId}, {},
                         [userId, completion = std::move(completion)](
                             qc::QuaroChatResult<std::map<std::string, Attributes>> all) {
                           // Tested here because the wrapper passed on is never empty, so the
                           // method above cannot notice that the host gave no completion.
                           if (!completion) return;
                           if (!all) {
                             completion(all.error());
                             // Must return before the lookup: a failed result holds no map to
                             // search.
                             return;
                           }
                           auto found = all->find(userId);
                           // No value means that the answer does not name the user; an empty map
                           // means that it does, but with no readable attributes.
                           completion(found == all->end() ? std::optional<Attributes>()
                                                          : std::optional<Attributes>(found->second));
                         });
}

}  // namespace quaro
