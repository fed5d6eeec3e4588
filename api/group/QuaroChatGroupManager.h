#pragma once
// The group manager behind IQuaroChatGroupManager, a thin layer over the core group manager: it
// checks the login and the ids where the public interface says so, turns core records and
// errors into public values and moves the work between the queues. The bridge listener
// xqsdk::QuaroChatGroupManagerListener turns the core's group events into delegate calls.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/client/QuaroChatBaseManager.h"
#include "api/utils/QuaroChatMulticastDelegate.h"
#include "quarochat/IQuaroChatGroupManager.h"
#include "src/group/XQGroupManagerListener.h"
#include "src/message/XQCallbackObserverHandle.h"

namespace tenvik {
class XQCallback;
class XQGroupManagerInterface;
class XQError;
}  // namespace tenvik

namespace quaro::test {
class QuaroChatGroupManagerPeer;
}

namespace xqsdk {

// Registered with the core group manager; converts each event on the core's callback thread and
// forwards it to every delegate on its queue. Events with an empty group (or id) are dropped.
class QuaroChatGroupManagerListener final : public tenvik::XQGroupManagerListener {
 public:
  using Group = std::shared_ptr<tenvik::XQGroup>;

  void onReceiveInviteFromGroup(const std::string groupId, const std::string groupName, const std::string& inviter,
                                const std::string& message) override;
  void onReceiveInviteAcceptionFromGroup(Group group, const std::string& invitee) override;
  void onReceiveInviteDeclineFromGroup(Group group, const std::string& invitee, const std::string& reason) override;
  void onAutoAcceptInvitationFromGroup(Group group, const std::string& inviter, const std::string& message) override;
  void onLeaveGroup(Group group, tenvik::XQMuc::XQMucLeaveReason reason) override;
  void onReceiveJoinGroupApplication(Group group, const std::string& applicant, const std::string& reason) override;
  void onReceiveAcceptionFromGroup(Group group) override;
  void onReceiveRejectionFromGroup(const std::string& groupId, const std::string& reason, const std::string& decliner,
                                   const std::string& applicant) override;
  void onUpdateMyGroupList(const std::vector<Group>& groups) override;
  void onAddMutesFromGroup(Group group, const std::vector<std::string>& members, int64_t muteExpire) override;
  void onRemoveMutesFromGroup(Group group, const std::vector<std::string>& members) override;
  void onAddWhiteListMembersFromGroup(Group group, const std::vector<std::string>& members) override;
  void onRemoveWhiteListMembersFromGroup(Group group, const std::vector<std::string>& members) override;
  void onAllMemberMuteChangedFromGroup(Group group, bool muted) override;
  void onAddAdminFromGroup(Group group, const std::string& admin) override;
  void onRemoveAdminFromGroup(Group group, const std::string& admin) override;
  void onAssignOwnerFromGroup(Group group, const std::string& newOwner, const std::string& oldOwner) override;
  void onMemberJoinedGroup(Group group, const std::string& member) override;
  void onMemberLeftGroup(Group group, const std::string& member) override;
  void onUpdateAnnouncementFromGroup(Group group, const std::string& announcement) override;
  void onUploadSharedFileFromGroup(Group group, std::shared_ptr<tenvik::XQMucSharedFile> file) override;
  void onDeleteSharedFileFromGroup(Group group, const std::string& fileId) override;
  void onDisabledStateChangedFromGroup(Group group, bool disabled) override;
  void onUpdateSpecificationFromGroup(Group group) override;
  void onUpdateMemberAttributesFromGroup(const std::string& groupId, const std::string& member,
                                         const std::unordered_map<std::string, std::string>& attributes,
                                         const std::string& operatorId) override;
  // A rejection without decliner and applicant (the core does not send it).
  void onReceiveRejectionFromGroup(const std::string& groupId, const std::string& reason);

  void addDelegate(const std::shared_ptr<quarochat::QuaroChatGroupManagerDelegate>& delegate,
                   std::shared_ptr<quaro::QuaroChatDispatchQueue> queue);
  void removeDelegate(const quarochat::QuaroChatGroupManagerDelegate* delegate);
  quaro::QuaroChatMulticastDelegate<quarochat::QuaroChatGroupManagerDelegate>& delegates() { return mDelegates; }

 private:
  using Delegate = quarochat::QuaroChatGroupManagerDelegate;
  void send(const std::function<void(Delegate&)>& call) { mDelegates.invoke(call); }

  std::mutex mLock;  // made with the listener; serialises registration, events do not take it
  quaro::QuaroChatMulticastDelegate<Delegate> mDelegates;
};

}  // namespace xqsdk

namespace quaro {

class QuaroChatUserDefaults;

class QuaroChatGroupManager final : public quarochat::IQuaroChatGroupManager,
                                    public QuaroChatBaseManager,
                                    public std::enable_shared_from_this<QuaroChatGroupManager> {
 public:
  using GroupPtr = quarochat::QuaroChatGroupPtr;
  using GroupResult = quarochat::QuaroChatResult<GroupPtr>;

  // A manager over the core client that |withCore| reaches; registers its bridge listener.
  QuaroChatGroupManager(WithCore withCore, std::function<std::string()> currentUsername);
  ~QuaroChatGroupManager() override;

  // Unregisters the bridge listener and silences pending transfer callbacks; later calls fail
  // with the shut-down error.
  void close() override;
  // Unregisters the bridge listener from the core group manager; the listener stays.
  void removeGroupListener();

  // The listener's delegate fan-out; empty until the first delegate is added.
  quaro::QuaroChatMulticastDelegate<quarochat::QuaroChatGroupManagerDelegate>& delegates() {
    return mListener.delegates();
  }

  // The group |groupId| as the core holds it (an id-only group when unknown); null while logged
  // out or for an empty id.
  GroupPtr getGroupWithId(const std::string& groupId);
  // A file object holding only |fileId|; null while logged out or for an empty id.
  quarochat::QuaroChatGroupSharedFilePtr getSharedFileWithId(const std::string& fileId);
  // The blocking form of fetchGroupMuteListFromServerWithId.
  quarochat::QuaroChatResult<std::map<std::string, int64_t>> fetchGroupMuteListFromServerWithId(
      const std::string& groupId, int32_t pageNumber, int32_t pageSize);
  using quarochat::IQuaroChatGroupManager::fetchGroupMuteListFromServerWithId;

  xqsdk::QuaroChatGroupManagerListener& listener() { return mListener; }

  void addDelegate(const std::weak_ptr<quarochat::QuaroChatGroupManagerDelegate>& delegate,
                   quarochat::QuaroChatExecutor executor) override;
  void removeDelegate(const quarochat::QuaroChatGroupManagerDelegate* delegate) override;

  std::optional<std::vector<GroupPtr>> getJoinedGroups() override;
  bool cleanAllGroupsFromDB() override;
  quarochat::QuaroChatResult<std::vector<GroupPtr>> getJoinedGroupsFromServerWithPage(int32_t page, int32_t pageSize,
                                                                                      bool needAffiliations,
                                                                                      bool needRole) override;
  void getJoinedGroupsFromServerWithPage(int32_t page, int32_t pageSize, bool needMemberCount, bool needRole,
                                         GroupsCompletion completion) override;
  void getJoinedGroupsCountFromServerWithCompletion(CountCompletion completion) override;
  quarochat::QuaroChatResult<quarochat::QuaroChatCursorResult<GroupPtr>> getPublicGroupsFromServerWithCursor(
      const std::string& cursor, int32_t pageSize) override;
  void getPublicGroupsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                           GroupPageCompletion completion) override;
  GroupResult searchPublicGroupWithId(const std::string& groupId) override;
  void searchPublicGroupWithId(const std::string& groupId, GroupCompletion completion) override;
  GroupResult createGroupWithSubject(const std::string& subject, const std::string& description,
                                     const Names& invitees, const std::string& message,
                                     const std::optional<quarochat::QuaroChatGroupOptions>& setting) override;
  void createGroupWithSubject(const std::string& subject, const std::string& description, const Names& invitees,
                              const std::string& message, const std::optional<quarochat::QuaroChatGroupOptions>& setting,
                              GroupCompletion completion) override;
  GroupResult getGroupSpecificationFromServerWithId(const std::string& groupId, bool fetchMembers) override;
  void getGroupSpecificationFromServerWithId(const std::string& groupId, bool fetchMembers,
                                             GroupCompletion completion) override;

  quarochat::QuaroChatResult<quarochat::QuaroChatCursorResult<std::string>> getGroupMemberListFromServerWithId(
      const std::string& groupId, const std::string& cursor, int32_t pageSize) override;
  void getGroupMemberListFromServerWithId(const std::string& groupId, const std::string& cursor, int32_t pageSize,
                                          NamePageCompletion completion) override;
  quarochat::QuaroChatResult<Names> getGroupBlacklistFromServerWithId(const std::string& groupId, int32_t pageNumber,
                                                                      int32_t pageSize) override;
  void getGroupBlacklistFromServerWithId(const std::string& groupId, int32_t pageNumber, int32_t pageSize,
                                         NamesCompletion completion) override;
  quarochat::QuaroChatResult<Names> getGroupMuteListFromServerWithId(const std::string& groupId, int32_t pageNumber,
                                                                     int32_t pageSize) override;
  void getGroupMuteListFromServerWithId(const std::string& groupId, int32_t pageNumber, int32_t pageSize,
                                        NamesCompletion completion) override;
  void fetchGroupMuteListFromServerWithId(const std::string& groupId, int32_t pageNumber, int32_t pageSize,
                                          MuteTimesCompletion completion) override;
  quarochat::QuaroChatResult<std::vector<quarochat::QuaroChatGroupSharedFilePtr>> getGroupFileListWithId(
      const std::string& groupId, int32_t pageNumber, int32_t pageSize) override;
  void getGroupFileListWithId(const std::string& groupId, int32_t pageNumber, int32_t pageSize,
                              FilesCompletion completion) override;
  quarochat::QuaroChatResult<Names> getGroupWhiteListFromServerWithId(const std::string& groupId) override;
  void getGroupWhiteListFromServerWithId(const std::string& groupId, NamesCompletion completion) override;
  quarochat::QuaroChatResult<bool> isMemberInWhiteListFromServerWithGroupId(const std::string& groupId) override;
  void isMemberInWhiteListFromServerWithGroupId(const std::string& groupId, FlagCompletion completion) override;
  quarochat::QuaroChatResult<bool> isMemberInMuteListFromServerWithGroupId(const std::string& groupId) override;
  void isMemberInMuteListFromServerWithGroupId(const std::string& groupId, FlagCompletion completion) override;
  quarochat::QuaroChatResult<std::string> getGroupAnnouncementWithId(const std::string& groupId) override;
  void getGroupAnnouncementWithId(const std::string& groupId, TextCompletion completion) override;

  GroupResult addOccupants(const Names& occupants, const std::string& groupId,
                           const std::string& welcomeMessage) override;
  void addMembers(const Names& members, const std::string& groupId, const std::string& message,
                  GroupCompletion completion) override;
  GroupResult removeOccupants(const Names& occupants, const std::string& groupId) override;
  void removeMembers(const Names& members, const std::string& groupId, GroupCompletion completion) override;
  GroupResult blockOccupants(const Names& occupants, const std::string& groupId) override;
  void blockMembers(const Names& members, const std::string& groupId, GroupCompletion completion) override;
  GroupResult unblockOccupants(const Names& occupants, const std::string& groupId) override;
  void unblockMembers(const Names& members, const std::string& groupId, GroupCompletion completion) override;
  GroupResult changeGroupSubject(const std::string& subject, const std::string& groupId) override;
  void updateGroupSubject(const std::string& subject, const std::string& groupId, GroupCompletion completion) override;
  GroupResult changeDescription(const std::string& description, const std::string& groupId) override;
  void updateDescription(const std::string& description, const std::string& groupId,
                         GroupCompletion completion) override;
  GroupResult blockGroup(const std::string& groupId) override;
  void blockGroup(const std::string& groupId, GroupCompletion completion) override;
  GroupResult unblockGroup(const std::string& groupId) override;
  void unblockGroup(const std::string& groupId, GroupCompletion completion) override;
  std::optional<quarochat::QuaroChatError> leaveGroup(const std::string& groupId) override;
  void leaveGroup(const std::string& groupId, Completion completion) override;
  std::optional<quarochat::QuaroChatError> destroyGroup(const std::string& groupId) override;
  void destroyGroup(const std::string& groupId, Completion finishCompletion) override;
  GroupResult updateGroupOwner(const std::string& groupId, const std::string& newOwner) override;
  void updateGroupOwner(const std::string& groupId, const std::string& newOwner, GroupCompletion completion) override;
  GroupResult addAdmin(const std::string& admin, const std::string& groupId) override;
  void addAdmin(const std::string& admin, const std::string& groupId, GroupCompletion completion) override;
  GroupResult removeAdmin(const std::string& admin, const std::string& groupId) override;
  void removeAdmin(const std::string& admin, const std::string& groupId, GroupCompletion completion) override;
  GroupResult muteMembers(const Names& members, int64_t muteMilliseconds, const std::string& groupId) override;
  void muteMembers(const Names& members, int64_t muteMilliseconds, const std::string& groupId,
                   GroupCompletion completion) override;
  GroupResult unmuteMembers(const Names& members, const std::string& groupId) override;
  void unmuteMembers(const Names& members, const std::string& groupId, GroupCompletion completion) override;
  GroupResult muteAllMembersFromGroup(const std::string& groupId) override;
  void muteAllMembersFromGroup(const std::string& groupId, GroupCompletion completion) override;
  GroupResult unmuteAllMembersFromGroup(const std::string& groupId) override;
  void unmuteAllMembersFromGroup(const std::string& groupId, GroupCompletion completion) override;
  GroupResult addWhiteListMembers(const Names& members, const std::string& groupId) override;
  void addWhiteListMembers(const Names& members, const std::string& groupId, GroupCompletion completion) override;
  GroupResult removeWhiteListMembers(const Names& members, const std::string& groupId) override;
  void removeWhiteListMembers(const Names& members, const std::string& groupId, GroupCompletion completion) override;

  void uploadGroupSharedFileWithId(const std::string& groupId, const std::string& filePath, Progress progress,
                                   FileCompletion completion) override;
  void downloadGroupSharedFileWithId(const std::string& groupId, const std::string& filePath,
                                     const std::string& sharedFileId, Progress progress,
                                     GroupCompletion completion) override;
  GroupResult removeGroupSharedFileWithId(const std::string& groupId, const std::string& sharedFileId) override;
  void removeGroupSharedFileWithId(const std::string& groupId, const std::string& sharedFileId,
                                   GroupCompletion completion) override;
  GroupResult updateGroupAnnouncementWithId(const std::string& groupId, const std::string& announcement) override;
  void updateGroupAnnouncementWithId(const std::string& groupId, const std::string& announcement,
                                     GroupCompletion completion) override;
  GroupResult updateGroupExtWithId(const std::string& groupId, const std::string& ext) override;
  void updateGroupExtWithId(const std::string& groupId, const std::string& ext, GroupCompletion completion) override;

  GroupResult joinPublicGroup(const std::string& groupId) override;
  void joinPublicGroup(const std::string& groupId, GroupCompletion completion) override;
  GroupResult applyJoinPublicGroup(const std::string& groupId, const std::string& message) override;
  void requestToJoinPublicGroup(const std::string& groupId, const std::string& message,
                                GroupCompletion completion) override;
  std::optional<quarochat::QuaroChatError> acceptJoinApplication(const std::string& groupId,
                                                                 const std::string& applicant) override;
  void approveJoinGroupRequest(const std::string& groupId, const std::string& sender,
                               GroupCompletion completion) override;
  std::optional<quarochat::QuaroChatError> declineJoinApplication(const std::string& groupId,
                                                                  const std::string& applicant,
                                                                  const std::string& reason) override;
  void declineJoinGroupRequest(const std::string& groupId, const std::string& sender, const std::string& reason,
                               GroupCompletion completion) override;
  GroupResult acceptInvitationFromGroup(const std::string& groupId, const std::string& inviter) override;
  void acceptInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                 GroupCompletion completion) override;
  std::optional<quarochat::QuaroChatError> declineInvitationFromGroup(const std::string& groupId,
                                                                      const std::string& inviter,
                                                                      const std::string& reason) override;
  void declineGroupInvitation(const std::string& groupId, const std::string& inviter, const std::string& reason,
                              Completion completion) override;

  quarochat::QuaroChatResult<std::optional<Names>> getGroupsWithoutPushNotification() override;
  // Reads the push-ignore list from |defaults|, the client's own, from now on (the standard user
  // defaults until then).
  void setUserDefaults(std::shared_ptr<QuaroChatUserDefaults> defaults);
  void setMemberAttribute(const std::string& groupId, const std::string& userId, const Attributes& attributes,
                          Completion completion) override;
  void fetchMembersAttributes(const std::string& groupId, const Names& userIds, const Names& keys,
                              MembersAttributesCompletion completion) override;
  void fetchMemberAttribute(const std::string& groupId, const std::string& userId,
                            AttributesCompletion completion) override;

  static quarochat::QuaroChatError invalidGroupIdError();

 private:
  friend class test::QuaroChatGroupManagerPeer;
  using CoreGroups = tenvik::XQGroupManagerInterface;
  using CoreGroup = std::shared_ptr<tenvik::XQGroup>;
  // A core operation on one group: (core manager, group id, error) -> the core's group.
  using GroupRequest = std::function<CoreGroup(CoreGroups&, const std::string& groupId, tenvik::XQError&)>;

  // |call| with the core group manager while the library runs; |whenShutDown| otherwise.
  template <typename R>
  R onGroups(const std::function<R(CoreGroups&, bool loggedIn)>& call, R whenShutDown);
  // A read of one group: login, then group id (when |check|), then |read|; with a core error the
  // error.
  template <typename T>
  quarochat::QuaroChatResult<T> groupRead(const std::string& groupId, bool check,
                                          const std::function<T(CoreGroups&, const std::string&, tenvik::XQError&)>& read);
  // The blocking road: login, then group id, then |request|; with a core error the error.
  GroupResult checkedGroupRequest(const std::string& groupId, const GroupRequest& request);
  // The road without checks of this layer: |request| and the core's answer.
  GroupResult uncheckedGroupRequest(const std::string& groupId, const GroupRequest& request);
  // Runs |blocking| in the background and hands its result to |completion| on the main queue. The
  // manager is held weakly while the work waits: one that is gone by then gives the
  // manager-gone error.
  template <typename R>
  void background(std::function<R()> blocking, std::function<void(R)> completion);
  // The same, holding the manager until the work has run, so the work always runs.
  template <typename R>
  void backgroundHeld(std::function<R()> blocking, std::function<void(R)> completion);
  // The non-blocking road that leaves the checks to the core.
  void handleGroup(const std::string& groupId, GroupRequest request, GroupCompletion completion);
  // One shared-file transfer callback over the manager's handle, forwarding progress.
  std::shared_ptr<tenvik::XQCallback> transferCallback(Progress progress);

  xqsdk::QuaroChatGroupManagerListener mListener;
  // Transfer callbacks fall silent once the manager closes.
  tenvik::XQCallbackObserverHandle mHandle;
  // Where the non-blocking forms run; the global queue when null (tests set their own).
  std::shared_ptr<QuaroChatDispatchQueue> mWorkQueue;
  mutable std::mutex mDefaultsLock;
  std::shared_ptr<QuaroChatUserDefaults> mUserDefaults;  // guarded by mDefaultsLock
};

}  // namespace quaro
