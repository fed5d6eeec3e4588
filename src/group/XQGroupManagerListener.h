#pragma once
// What the group manager tells of groups: registered with XQGroupManager::addListener, not owned;
// every call runs on the session's "CallbackTaskQueue" thread, with the group already brought up
// to date with the event. Every operation does nothing by default.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/message/XQGroup.h"
#include "src/message/XQMuc.h"
#include "src/message/XQMucSharedFile.h"

namespace tenvik {

class XQGroupManagerListener {
 public:
  virtual ~XQGroupManagerListener() = default;

  // |inviter| invites the user into the group |groupId| named |groupName| with |message|.
  virtual void onReceiveInviteFromGroup(const std::string groupId, const std::string groupName,
                                        const std::string& inviter, const std::string& message) {
    (void)groupId;
    (void)groupName;
    (void)inviter;
    (void)message;
  }
  // |invitee| accepted the user's invitation into |group|.
  virtual void onReceiveInviteAcceptionFromGroup(std::shared_ptr<XQGroup> group, const std::string& invitee) {
    (void)group;
    (void)invitee;
  }
  // |invitee| declined the user's invitation into |group| for |reason|.
  virtual void onReceiveInviteDeclineFromGroup(std::shared_ptr<XQGroup> group, const std::string& invitee,
                                               const std::string& reason) {
    (void)group;
    (void)invitee;
    (void)reason;
  }
  // The user joined |group| on the invitation of |inviter| (with |message|) without answering it.
  virtual void onAutoAcceptInvitationFromGroup(std::shared_ptr<XQGroup> group, const std::string& inviter,
                                               const std::string& message) {
    (void)group;
    (void)inviter;
    (void)message;
  }
  // The user left |group| for |reason| (0 removed, 1 destroyed).
  virtual void onLeaveGroup(std::shared_ptr<XQGroup> group, XQMuc::XQMucLeaveReason reason) {
    (void)group;
    (void)reason;
  }
  // |applicant| asks to join |group| with |reason|.
  virtual void onReceiveJoinGroupApplication(std::shared_ptr<XQGroup> group, const std::string& applicant,
                                             const std::string& reason) {
    (void)group;
    (void)applicant;
    (void)reason;
  }
  // The user's application to |group| was accepted.
  virtual void onReceiveAcceptionFromGroup(std::shared_ptr<XQGroup> group) { (void)group; }
  // |decliner| declined the application of |applicant| to |groupId| for |reason|.
  virtual void onReceiveRejectionFromGroup(const std::string& groupId, const std::string& reason,
                                           const std::string& decliner, const std::string& applicant) {
    (void)groupId;
    (void)reason;
    (void)decliner;
    (void)applicant;
  }
  // The list of the groups the user belongs to changed; |groups| is the whole new list, ordered by
  // group id.
  virtual void onUpdateMyGroupList(const std::vector<std::shared_ptr<XQGroup>>& groups) { (void)groups; }
  // |members| of |group| are muted until |muteExpire| (ms since 1970).
  virtual void onAddMutesFromGroup(std::shared_ptr<XQGroup> group, const std::vector<std::string>& members,
                                   int64_t muteExpire) {
    (void)group;
    (void)members;
    (void)muteExpire;
  }
  virtual void onRemoveMutesFromGroup(std::shared_ptr<XQGroup> group, const std::vector<std::string>& members) {
    (void)group;
    (void)members;
  }
  virtual void onAddWhiteListMembersFromGroup(std::shared_ptr<XQGroup> group,
                                              const std::vector<std::string>& members) {
    (void)group;
    (void)members;
  }
  virtual void onRemoveWhiteListMembersFromGroup(std::shared_ptr<XQGroup> group,
                                                 const std::vector<std::string>& members) {
    (void)group;
    (void)members;
  }
  virtual void onAllMemberMuteChangedFromGroup(std::shared_ptr<XQGroup> group, bool muted) {
    (void)group;
    (void)muted;
  }
  virtual void onAddAdminFromGroup(std::shared_ptr<XQGroup> group, const std::string& admin) {
    (void)group;
    (void)admin;
  }
  virtual void onRemoveAdminFromGroup(std::shared_ptr<XQGroup> group, const std::string& admin) {
    (void)group;
    (void)admin;
  }
  virtual void onAssignOwnerFromGroup(std::shared_ptr<XQGroup> group, const std::string& newOwner,
                                      const std::string& oldOwner) {
    (void)group;
    (void)newOwner;
    (void)oldOwner;
  }
  virtual void onMemberJoinedGroup(std::shared_ptr<XQGroup> group, const std::string& member) {
    (void)group;
    (void)member;
  }
  virtual void onMemberLeftGroup(std::shared_ptr<XQGroup> group, const std::string& member) {
    (void)group;
    (void)member;
  }
  virtual void onUpdateAnnouncementFromGroup(std::shared_ptr<XQGroup> group, const std::string& announcement) {
    (void)group;
    (void)announcement;
  }
  virtual void onUploadSharedFileFromGroup(std::shared_ptr<XQGroup> group, std::shared_ptr<XQMucSharedFile> file) {
    (void)group;
    (void)file;
  }
  virtual void onDeleteSharedFileFromGroup(std::shared_ptr<XQGroup> group, const std::string& fileId) {
    (void)group;
    (void)fileId;
  }
  virtual void onDisabledStateChangedFromGroup(std::shared_ptr<XQGroup> group, bool disabled) {
    (void)group;
    (void)disabled;
  }
  // The name, description, extension or settings of |group| changed.
  virtual void onUpdateSpecificationFromGroup(std::shared_ptr<XQGroup> group) { (void)group; }
  // |operatorId| changed the |attributes| of |member| in |groupId|.
  virtual void onUpdateMemberAttributesFromGroup(const std::string& groupId, const std::string& member,
                                                 const std::unordered_map<std::string, std::string>& attributes,
                                                 const std::string& operatorId) {
    (void)groupId;
    (void)member;
    (void)attributes;
    (void)operatorId;
  }
};

}  // namespace tenvik
