#pragma once
// The read view over one group or chat-room record, which it owns. XQGroup and XQChatroom give
// its readings their own names; the groups and chat-rooms API reads records through them. Every
// reading takes the record's lock and returns a copy.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/XQBaseObject.h"
#include "src/message/XQMucPrivate.h"

namespace tenvik {

class XQMuc : public XQBaseObject {
 public:
  // Why the current user is out of a group or room.
  enum XQMucLeaveReason : int {
    BE_KICKED = 0,              // removed by an administrator
    DESTROYED = 1,              // the group or room was destroyed
    BE_KICKED_FOR_OFFLINE = 2,  // removed because the user was offline
  };

  // Makes the empty record of the group or, when |isChatroom|, chat room |mucId|.
  XQMuc(const std::string& mucId, bool isChatroom);
  // Makes a view over a new record copied from |other|'s; the two share only their settings and
  // shared-file objects.
  XQMuc(const XQMuc& other);
  XQMuc& operator=(const XQMuc&) = delete;
  ~XQMuc() override;

  // The record, for the subsystems that fill it.
  XQMucPrivate& mucPrivate() const { return *mPrivate; }

  std::string mucId() const;
  std::string mucSubject() const;
  std::string mucDescription() const;
  std::string mucOwner() const;
  std::string mucAnnouncement() const;
  // The shared settings, or null.
  std::shared_ptr<XQMucSetting> mucSetting() const;
  // The member count; 0 when the stored count is negative.
  int mucMembersCount() const;
  // The settings' member limit; 0 without settings.
  int mucMemberMaxCount() const;
  // The current user's role: -1 not known, 0 member, 1 admin, 2 owner.
  int mucMemberType() const;
  bool isMucPushEnabled() const;
  bool isMucMessageBlocked() const;
  bool isMucAllMembersMuted() const;
  bool isMucDisabled() const;
  // The creation time in ms since 1970.
  int64_t mucCreateTime() const;
  bool mucIsInWhiteList() const;
  // The time until which the current user is muted, in ms since 1970; -1 when not set.
  int64_t mucMuteUntilTimestamp() const;
  // The users of a collection in ascending byte order.
  std::vector<std::string> mucMembers() const;
  // The members as a shared list that later changes leave alone: no copy while the members stay
  // the same (the first read after a change builds it once).
  std::shared_ptr<const std::vector<std::string>> mucMembersSnapshot() const { return mPrivate->membersSnapshot(); }
  // The number of members held (not the server's member count).
  size_t mucMembersSize() const { return mPrivate->membersSize(); }
  std::vector<std::string> mucBans() const;
  std::vector<std::string> mucAdmins() const;
  std::vector<std::string> mucOnlineAdmins() const;
  std::vector<std::string> mucWhiteList() const;
  // The muted users with the end of their mute (ms), ascending by user.
  std::vector<std::pair<std::string, int64_t>> mucMutes() const;
  // The shared files, newest first.
  std::vector<std::shared_ptr<XQMucSharedFile>> mucSharedFiles() const;

 protected:
  std::unique_ptr<XQMucPrivate> mPrivate;
};

}  // namespace tenvik
