#pragma once
// A group: the group names of the readings of its record. Made by the groups subsystem and the
// local store, read by the groups API.
#include <string>

#include "src/message/XQMuc.h"

namespace tenvik {

class XQGroup : public XQMuc {
 public:
  // Makes the empty record of the group |groupId|.
  explicit XQGroup(const std::string& groupId) : XQMuc(groupId, false) {}
  // Makes a group over a copy of |muc|'s record.
  explicit XQGroup(const XQMuc& muc) : XQMuc(muc) {}

  std::string groupId() const { return mucId(); }
  std::string groupSubject() const { return mucSubject(); }
  std::string groupDescription() const { return mucDescription(); }
  std::string groupOwner() const { return mucOwner(); }
  std::string groupAnnouncement() const { return mucAnnouncement(); }
  std::shared_ptr<XQMucSetting> groupSetting() const { return mucSetting(); }
  int groupMembersCount() const { return mucMembersCount(); }
  int groupMemberType() const { return mucMemberType(); }
  bool isPushEnabled() const { return isMucPushEnabled(); }
  bool isMessageBlocked() const { return isMucMessageBlocked(); }
  bool groupAllMembersMuted() const { return isMucAllMembersMuted(); }
  bool isDisabled() const { return isMucDisabled(); }
  std::vector<std::string> groupMembers() const { return mucMembers(); }
  std::vector<std::string> groupBans() const { return mucBans(); }
  // The admin set.
  std::vector<std::string> groupAdmins() const { return mucAdmins(); }
  std::vector<std::pair<std::string, int64_t>> groupMutes() const { return mucMutes(); }
  std::vector<std::string> groupWhiteList() const { return mucWhiteList(); }
  std::vector<std::shared_ptr<XQMucSharedFile>> groupSharedFiles() const { return mucSharedFiles(); }
};

}  // namespace tenvik
