#pragma once
// The group manager: the user's groups, public groups, creating and administering groups
// (members, roles, mutes, block and allow lists), shared files, the announcement, joining,
// applications and invitations, and per-member attributes. Reached with
// QuaroChatClient::groupManager() once the library is initialised; the client owns it.
//
// Blocking forms run on the caller's thread for the whole server exchange and check the login
// (201 "User not login") and the group id (600 "Group id is invalid") first. Each non-blocking
// form runs in the background and calls its completion exactly once on the callback executor,
// with an error when the library shut down or the manager is gone; most of them leave the
// checks to the library's core, which answers with its own texts. Where a completion is
// empty the work is still done, except for the pure reads that say otherwise.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarochat/QuaroChatCursorResult.h"
#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatExecutor.h"
#include "quarochat/QuaroChatGroup.h"
#include "quarochat/QuaroChatGroupOptions.h"
#include "quarochat/QuaroChatGroupSharedFile.h"
#include "quarochat/QuaroChatResult.h"

namespace quarochat {

// Why the user left a group.
enum class QuaroChatGroupLeaveReason : int64_t {
  BeRemoved = 0,
  UserLeave = 1,
  Destroyed = 2,
};

using QuaroChatGroupPtr = std::shared_ptr<QuaroChatGroup>;
using QuaroChatGroupSharedFilePtr = std::shared_ptr<QuaroChatGroupSharedFile>;

// Hears group events; every event does nothing by default. Groups are live views (see
// QuaroChatGroup): they show the group as it is when the delegate reads them.
class QuaroChatGroupManagerDelegate {
 public:
  virtual ~QuaroChatGroupManagerDelegate() = default;

  // |inviter| invites the user into |groupId| (when invitations are not accepted automatically).
  virtual void groupInvitationDidReceive(const std::string& groupId, const std::string& groupName,
                                         const std::string& inviter, const std::string& message) {
    (void)groupId, (void)groupName, (void)inviter, (void)message;
  }
  // |invitee| accepted the user's invitation.
  virtual void groupInvitationDidAccept(const QuaroChatGroupPtr& group, const std::string& invitee) {
    (void)group, (void)invitee;
  }
  // |invitee| declined the user's invitation with |reason|.
  virtual void groupInvitationDidDecline(const QuaroChatGroupPtr& group, const std::string& invitee,
                                         const std::string& reason) {
    (void)group, (void)invitee, (void)reason;
  }
  // The user joined |group| by accepting |inviter|'s invitation automatically.
  virtual void didJoinGroup(const QuaroChatGroupPtr& group, const std::string& inviter, const std::string& message) {
    (void)group, (void)inviter, (void)message;
  }
  // The user is no longer in |group|: removed, or the group was destroyed.
  virtual void didLeaveGroup(const QuaroChatGroupPtr& group, QuaroChatGroupLeaveReason reason) {
    (void)group, (void)reason;
  }
  // |user| applies to join |group| (the user is its owner or an admin).
  virtual void joinGroupRequestDidReceive(const QuaroChatGroupPtr& group, const std::string& user,
                                          const std::string& reason) {
    (void)group, (void)user, (void)reason;
  }
  // The user's application to |group| was approved.
  virtual void joinGroupRequestDidApprove(const QuaroChatGroupPtr& group) { (void)group; }
  // The user's application to |groupId| was declined; all three forms are called, in this order.
  virtual void joinGroupRequestDidDecline(const std::string& groupId, const std::string& reason) {
    (void)groupId, (void)reason;
  }
  virtual void joinGroupRequestDidDecline(const std::string& groupId, const std::string& reason,
                                          const std::string& applicant) {
    (void)groupId, (void)reason, (void)applicant;
  }
  virtual void joinGroupRequestDidDecline(const std::string& groupId, const std::string& reason,
                                          const std::string& decliner, const std::string& applicant) {
    (void)groupId, (void)reason, (void)decliner, (void)applicant;
  }
  // The user's list of groups changed.
  virtual void groupListDidUpdate(const std::vector<QuaroChatGroupPtr>& groups) { (void)groups; }
  // |members| were muted until |muteExpire| (ms since 1970).
  virtual void groupMuteListDidUpdateAddedMutedMembers(const QuaroChatGroupPtr& group,
                                                       const std::vector<std::string>& members, int64_t muteExpire) {
    (void)group, (void)members, (void)muteExpire;
  }
  virtual void groupMuteListDidUpdateRemovedMutedMembers(const QuaroChatGroupPtr& group,
                                                         const std::vector<std::string>& members) {
    (void)group, (void)members;
  }
  virtual void groupWhiteListDidUpdateAddedWhiteListMembers(const QuaroChatGroupPtr& group,
                                                            const std::vector<std::string>& members) {
    (void)group, (void)members;
  }
  virtual void groupWhiteListDidUpdateRemovedWhiteListMembers(const QuaroChatGroupPtr& group,
                                                              const std::vector<std::string>& members) {
    (void)group, (void)members;
  }
  virtual void groupAllMemberMuteChanged(const QuaroChatGroupPtr& group, bool isAllMemberMuted) {
    (void)group, (void)isAllMemberMuted;
  }
  virtual void groupAdminListDidUpdateAddedAdmin(const QuaroChatGroupPtr& group, const std::string& admin) {
    (void)group, (void)admin;
  }
  virtual void groupAdminListDidUpdateRemovedAdmin(const QuaroChatGroupPtr& group, const std::string& admin) {
    (void)group, (void)admin;
  }
  virtual void groupOwnerDidUpdate(const QuaroChatGroupPtr& group, const std::string& newOwner,
                                   const std::string& oldOwner) {
    (void)group, (void)newOwner, (void)oldOwner;
  }
  virtual void userDidJoinGroup(const QuaroChatGroupPtr& group, const std::string& user) { (void)group, (void)user; }
  virtual void userDidLeaveGroup(const QuaroChatGroupPtr& group, const std::string& user) { (void)group, (void)user; }
  // The announcement changed; none when it was removed.
  virtual void groupAnnouncementDidUpdate(const QuaroChatGroupPtr& group,
                                          const std::optional<std::string>& announcement) {
    (void)group, (void)announcement;
  }
  virtual void groupFileListDidUpdateAddedSharedFile(const QuaroChatGroupPtr& group,
                                                     const QuaroChatGroupSharedFilePtr& sharedFile) {
    (void)group, (void)sharedFile;
  }
  virtual void groupFileListDidUpdateRemovedSharedFile(const QuaroChatGroupPtr& group, const std::string& fileId) {
    (void)group, (void)fileId;
  }
  virtual void groupStateChanged(const QuaroChatGroupPtr& group, bool isDisabled) { (void)group, (void)isDisabled; }
  // The group's details changed.
  virtual void groupSpecificationDidUpdate(const QuaroChatGroupPtr& group) { (void)group; }
  // |operatorId| set |attributes| of the member |userId| of |groupId|.
  virtual void onAttributesChangedOfGroupMember(const std::string& groupId, const std::string& userId,
                                                const std::map<std::string, std::string>& attributes,
                                                const std::string& operatorId) {
    (void)groupId, (void)userId, (void)attributes, (void)operatorId;
  }
};

class IQuaroChatGroupManager {
 public:
  using GroupCompletion = std::function<void(QuaroChatResult<QuaroChatGroupPtr>)>;
  using GroupsCompletion = std::function<void(QuaroChatResult<std::vector<QuaroChatGroupPtr>>)>;
  using GroupPageCompletion = std::function<void(QuaroChatResult<QuaroChatCursorResult<QuaroChatGroupPtr>>)>;
  using NamesCompletion = std::function<void(QuaroChatResult<std::vector<std::string>>)>;
  using NamePageCompletion = std::function<void(QuaroChatResult<QuaroChatCursorResult<std::string>>)>;
  using MuteTimesCompletion = std::function<void(QuaroChatResult<std::map<std::string, int64_t>>)>;
  using FilesCompletion = std::function<void(QuaroChatResult<std::vector<QuaroChatGroupSharedFilePtr>>)>;
  using FileCompletion = std::function<void(QuaroChatResult<QuaroChatGroupSharedFilePtr>)>;
  using FlagCompletion = std::function<void(QuaroChatResult<bool>)>;
  using CountCompletion = std::function<void(QuaroChatResult<int64_t>)>;
  using TextCompletion = std::function<void(QuaroChatResult<std::string>)>;
  using Completion = std::function<void(std::optional<QuaroChatError>)>;
  // The percentage (0 to 100) of a transfer, on the callback executor.
  using Progress = std::function<void(int)>;
  using Attributes = std::map<std::string, std::string>;
  // A member's attributes: nothing when the answer holds no entry for the member.
  using AttributesCompletion = std::function<void(QuaroChatResult<std::optional<Attributes>>)>;
  using MembersAttributesCompletion = std::function<void(QuaroChatResult<std::map<std::string, Attributes>>)>;
  using Names = std::vector<std::string>;

  virtual ~IQuaroChatGroupManager() = default;

  // Registers |delegate| (held weakly), called through |executor| or the callback executor.
  virtual void addDelegate(const std::weak_ptr<QuaroChatGroupManagerDelegate>& delegate,
                           QuaroChatExecutor executor = {}) = 0;
  virtual void removeDelegate(const QuaroChatGroupManagerDelegate* delegate) = 0;

  // ---- The user's groups ----

  // The joined groups the library holds (no server traffic); none while logged out.
  virtual std::optional<std::vector<QuaroChatGroupPtr>> getJoinedGroups() = 0;
  // Forgets every joined group and deletes the stored groups; whether the store did.
  virtual bool cleanAllGroupsFromDB() = 0;
  // Page |page| of |pageSize| joined groups from the server, with member counts and the user's
  // role when asked.
  virtual QuaroChatResult<std::vector<QuaroChatGroupPtr>> getJoinedGroupsFromServerWithPage(
      int32_t page, int32_t pageSize, bool needAffiliations, bool needRole) = 0;
  virtual void getJoinedGroupsFromServerWithPage(int32_t page, int32_t pageSize, bool needMemberCount, bool needRole,
                                                 GroupsCompletion completion) = 0;
  // The number of joined groups on the server (nothing is asked without a completion).
  virtual void getJoinedGroupsCountFromServerWithCompletion(CountCompletion completion) = 0;
  // |pageSize| public groups from |cursor| (empty: the first page); nothing is asked without a
  // completion.
  virtual QuaroChatResult<QuaroChatCursorResult<QuaroChatGroupPtr>> getPublicGroupsFromServerWithCursor(
      const std::string& cursor, int32_t pageSize) = 0;
  virtual void getPublicGroupsFromServerWithCursor(const std::string& cursor, int32_t pageSize,
                                                   GroupPageCompletion completion) = 0;
  // The public group |groupId| (nothing is asked without a completion).
  virtual QuaroChatResult<QuaroChatGroupPtr> searchPublicGroupWithId(const std::string& groupId) = 0;
  virtual void searchPublicGroupWithId(const std::string& groupId, GroupCompletion completion) = 0;
  // Creates a group owned by the user, inviting |invitees| (empty names are dropped) with
  // |message|; without |setting| a private group of 200 whose invitees must accept.
  virtual QuaroChatResult<QuaroChatGroupPtr> createGroupWithSubject(
      const std::string& subject, const std::string& description, const Names& invitees, const std::string& message,
      const std::optional<QuaroChatGroupOptions>& setting) = 0;
  virtual void createGroupWithSubject(const std::string& subject, const std::string& description,
                                      const Names& invitees, const std::string& message,
                                      const std::optional<QuaroChatGroupOptions>& setting,
                                      GroupCompletion completion) = 0;
  // The group's details from the server, with its first 200 members when |fetchMembers|.
  virtual QuaroChatResult<QuaroChatGroupPtr> getGroupSpecificationFromServerWithId(const std::string& groupId,
                                                                                   bool fetchMembers = false) = 0;
  virtual void getGroupSpecificationFromServerWithId(const std::string& groupId, bool fetchMembers,
                                                     GroupCompletion completion) = 0;

  // ---- Lists of one group from the server ----

  // |pageSize| member names from |cursor| (empty: the first page).
  virtual QuaroChatResult<QuaroChatCursorResult<std::string>> getGroupMemberListFromServerWithId(
      const std::string& groupId, const std::string& cursor, int32_t pageSize) = 0;
  virtual void getGroupMemberListFromServerWithId(const std::string& groupId, const std::string& cursor,
                                                  int32_t pageSize, NamePageCompletion completion) = 0;
  virtual QuaroChatResult<Names> getGroupBlacklistFromServerWithId(const std::string& groupId, int32_t pageNumber,
                                                                   int32_t pageSize) = 0;
  virtual void getGroupBlacklistFromServerWithId(const std::string& groupId, int32_t pageNumber, int32_t pageSize,
                                                 NamesCompletion completion) = 0;
  virtual QuaroChatResult<Names> getGroupMuteListFromServerWithId(const std::string& groupId, int32_t pageNumber,
                                                                  int32_t pageSize) = 0;
  virtual void getGroupMuteListFromServerWithId(const std::string& groupId, int32_t pageNumber, int32_t pageSize,
                                                NamesCompletion completion) = 0;
  // The muted users with the end of each mute (ms since 1970).
  virtual void fetchGroupMuteListFromServerWithId(const std::string& groupId, int32_t pageNumber, int32_t pageSize,
                                                  MuteTimesCompletion completion) = 0;
  virtual QuaroChatResult<std::vector<QuaroChatGroupSharedFilePtr>> getGroupFileListWithId(
      const std::string& groupId, int32_t pageNumber, int32_t pageSize) = 0;
  virtual void getGroupFileListWithId(const std::string& groupId, int32_t pageNumber, int32_t pageSize,
                                      FilesCompletion completion) = 0;
  virtual QuaroChatResult<Names> getGroupWhiteListFromServerWithId(const std::string& groupId) = 0;
  virtual void getGroupWhiteListFromServerWithId(const std::string& groupId, NamesCompletion completion) = 0;
  // Whether the user is on the group's allow list / muted in the group.
  virtual QuaroChatResult<bool> isMemberInWhiteListFromServerWithGroupId(const std::string& groupId) = 0;
  virtual void isMemberInWhiteListFromServerWithGroupId(const std::string& groupId, FlagCompletion completion) = 0;
  virtual QuaroChatResult<bool> isMemberInMuteListFromServerWithGroupId(const std::string& groupId) = 0;
  virtual void isMemberInMuteListFromServerWithGroupId(const std::string& groupId, FlagCompletion completion) = 0;
  virtual QuaroChatResult<std::string> getGroupAnnouncementWithId(const std::string& groupId) = 0;
  virtual void getGroupAnnouncementWithId(const std::string& groupId, TextCompletion completion) = 0;

  // ---- Membership, roles and mutes: each completes with the changed group ----

  virtual QuaroChatResult<QuaroChatGroupPtr> addOccupants(const Names& occupants, const std::string& groupId,
                                                          const std::string& welcomeMessage) = 0;
  virtual void addMembers(const Names& members, const std::string& groupId, const std::string& message,
                          GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> removeOccupants(const Names& occupants, const std::string& groupId) = 0;
  virtual void removeMembers(const Names& members, const std::string& groupId, GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> blockOccupants(const Names& occupants, const std::string& groupId) = 0;
  virtual void blockMembers(const Names& members, const std::string& groupId, GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> unblockOccupants(const Names& occupants, const std::string& groupId) = 0;
  virtual void unblockMembers(const Names& members, const std::string& groupId, GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> changeGroupSubject(const std::string& subject,
                                                                const std::string& groupId) = 0;
  virtual void updateGroupSubject(const std::string& subject, const std::string& groupId,
                                  GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> changeDescription(const std::string& description,
                                                               const std::string& groupId) = 0;
  virtual void updateDescription(const std::string& description, const std::string& groupId,
                                 GroupCompletion completion) = 0;
  // Blocks / unblocks the group's messages for the user.
  virtual QuaroChatResult<QuaroChatGroupPtr> blockGroup(const std::string& groupId) = 0;
  virtual void blockGroup(const std::string& groupId, GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> unblockGroup(const std::string& groupId) = 0;
  virtual void unblockGroup(const std::string& groupId, GroupCompletion completion) = 0;
  // Leaving and dissolving drop the group from the local store too: when the store refuses that,
  // the server has still let the user out, and the answer is 3 with the store's refusal text.
  [[nodiscard]] virtual std::optional<QuaroChatError> leaveGroup(const std::string& groupId) = 0;
  virtual void leaveGroup(const std::string& groupId, Completion completion) = 0;
  // Dissolves the group (its owner only).
  [[nodiscard]] virtual std::optional<QuaroChatError> destroyGroup(const std::string& groupId) = 0;
  virtual void destroyGroup(const std::string& groupId, Completion finishCompletion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> updateGroupOwner(const std::string& groupId,
                                                              const std::string& newOwner) = 0;
  virtual void updateGroupOwner(const std::string& groupId, const std::string& newOwner,
                                GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> addAdmin(const std::string& admin, const std::string& groupId) = 0;
  virtual void addAdmin(const std::string& admin, const std::string& groupId, GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> removeAdmin(const std::string& admin, const std::string& groupId) = 0;
  virtual void removeAdmin(const std::string& admin, const std::string& groupId, GroupCompletion completion) = 0;
  // Mutes |members| for |muteMilliseconds|.
  virtual QuaroChatResult<QuaroChatGroupPtr> muteMembers(const Names& members, int64_t muteMilliseconds,
                                                         const std::string& groupId) = 0;
  virtual void muteMembers(const Names& members, int64_t muteMilliseconds, const std::string& groupId,
                           GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> unmuteMembers(const Names& members, const std::string& groupId) = 0;
  virtual void unmuteMembers(const Names& members, const std::string& groupId, GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> muteAllMembersFromGroup(const std::string& groupId) = 0;
  virtual void muteAllMembersFromGroup(const std::string& groupId, GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> unmuteAllMembersFromGroup(const std::string& groupId) = 0;
  virtual void unmuteAllMembersFromGroup(const std::string& groupId, GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> addWhiteListMembers(const Names& members, const std::string& groupId) = 0;
  virtual void addWhiteListMembers(const Names& members, const std::string& groupId, GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> removeWhiteListMembers(const Names& members,
                                                                    const std::string& groupId) = 0;
  virtual void removeWhiteListMembers(const Names& members, const std::string& groupId,
                                      GroupCompletion completion) = 0;

  // ---- Shared files, announcement, extension ----

  // Uploads the file at |filePath| into the group's shared files; |progress| (may be empty)
  // hears the percentage sent. The new shared file is null (with no error) when the core
  // reported success without one.
  virtual void uploadGroupSharedFileWithId(const std::string& groupId, const std::string& filePath, Progress progress,
                                           FileCompletion completion) = 0;
  // Downloads the shared file |sharedFileId| to |filePath| (its folder must exist).
  virtual void downloadGroupSharedFileWithId(const std::string& groupId, const std::string& filePath,
                                             const std::string& sharedFileId, Progress progress,
                                             GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> removeGroupSharedFileWithId(const std::string& groupId,
                                                                         const std::string& sharedFileId) = 0;
  virtual void removeGroupSharedFileWithId(const std::string& groupId, const std::string& sharedFileId,
                                           GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> updateGroupAnnouncementWithId(const std::string& groupId,
                                                                           const std::string& announcement) = 0;
  virtual void updateGroupAnnouncementWithId(const std::string& groupId, const std::string& announcement,
                                             GroupCompletion completion) = 0;
  virtual QuaroChatResult<QuaroChatGroupPtr> updateGroupExtWithId(const std::string& groupId,
                                                                  const std::string& ext) = 0;
  virtual void updateGroupExtWithId(const std::string& groupId, const std::string& ext,
                                    GroupCompletion completion) = 0;

  // ---- Joining, applications, invitations ----

  // Joins a public group anyone may join.
  virtual QuaroChatResult<QuaroChatGroupPtr> joinPublicGroup(const std::string& groupId) = 0;
  virtual void joinPublicGroup(const std::string& groupId, GroupCompletion completion) = 0;
  // Applies to join a public group with |message|.
  virtual QuaroChatResult<QuaroChatGroupPtr> applyJoinPublicGroup(const std::string& groupId,
                                                                  const std::string& message) = 0;
  virtual void requestToJoinPublicGroup(const std::string& groupId, const std::string& message,
                                        GroupCompletion completion) = 0;
  // Answers |applicant|'s application (the blocking forms check the name first: 101).
  [[nodiscard]] virtual std::optional<QuaroChatError> acceptJoinApplication(const std::string& groupId,
                                                                            const std::string& applicant) = 0;
  virtual void approveJoinGroupRequest(const std::string& groupId, const std::string& sender,
                                       GroupCompletion completion) = 0;
  [[nodiscard]] virtual std::optional<QuaroChatError> declineJoinApplication(const std::string& groupId,
                                                                             const std::string& applicant,
                                                                             const std::string& reason) = 0;
  virtual void declineJoinGroupRequest(const std::string& groupId, const std::string& sender,
                                       const std::string& reason, GroupCompletion completion) = 0;
  // Answers |inviter|'s invitation.
  virtual QuaroChatResult<QuaroChatGroupPtr> acceptInvitationFromGroup(const std::string& groupId,
                                                                       const std::string& inviter) = 0;
  virtual void acceptInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                         GroupCompletion completion) = 0;
  [[nodiscard]] virtual std::optional<QuaroChatError> declineInvitationFromGroup(const std::string& groupId,
                                                                                 const std::string& inviter,
                                                                                 const std::string& reason) = 0;
  virtual void declineGroupInvitation(const std::string& groupId, const std::string& inviter,
                                      const std::string& reason, Completion completion) = 0;

  // ---- Push-ignore list and member attributes ----

  // The ids of the groups the user excluded from push notifications, as stored (an empty piece
  // kept); nothing when no list is stored.
  virtual QuaroChatResult<std::optional<Names>> getGroupsWithoutPushNotification() = 0;
  // Sets |attributes| (at least one) of the member |userId|.
  virtual void setMemberAttribute(const std::string& groupId, const std::string& userId, const Attributes& attributes,
                                  Completion completion) = 0;
  // The attributes named |keys| (all when empty) of the members |userIds|, by member.
  virtual void fetchMembersAttributes(const std::string& groupId, const Names& userIds, const Names& keys,
                                      MembersAttributesCompletion completion) = 0;
  // Every attribute of the member |userId|; nothing when the answer holds no entry for the member.
  virtual void fetchMemberAttribute(const std::string& groupId, const std::string& userId,
                                    AttributesCompletion completion) = 0;
};

}  // namespace quarochat
