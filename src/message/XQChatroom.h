#pragma once
// A chat room: the chat-room names of the readings of its record, and the operations object the
// chat-rooms subsystem uses to create, join and leave the room. Made by that subsystem and the
// local store, read by the chat-rooms API.
#include <memory>
#include <string>

#include "src/message/XQChatroomPrivate.h"
#include "src/message/XQMuc.h"

namespace tenvik {

class XQChatroom : public XQMuc {
 public:
  // Makes the empty record of the chat room |chatroomId| and its operations object.
  explicit XQChatroom(const std::string& chatroomId);
  // Makes a chat room over a copy of |muc|'s record, without an operations object.
  explicit XQChatroom(const XQMuc& muc) : XQMuc(muc) {}
  ~XQChatroom() override;

  // The operations object, or null for a chat room made from another record.
  XQChatroomPrivate* chatroomPrivate() const { return mChatroomPrivate.get(); }

  std::string chatroomId() const { return mucId(); }
  std::string chatroomSubject() const { return mucSubject(); }
  std::string chatroomDescription() const { return mucDescription(); }
  std::string owner() const { return mucOwner(); }
  std::string chatroomAnnouncement() const { return mucAnnouncement(); }
  std::shared_ptr<XQMucSetting> chatroomSetting() const { return mucSetting(); }
  int chatroomMemberCount() const { return mucMembersCount(); }
  int chatroomMemberMaxCount() const { return mucMemberMaxCount(); }
  int chatroomMemberType() const { return mucMemberType(); }
  bool chatroomAllMembersMuted() const { return isMucAllMembersMuted(); }
  int64_t chatroomCreateTime() const { return mucCreateTime(); }
  bool isInWhiteList() const { return mucIsInWhiteList(); }
  int64_t muteUntilTimestamp() const { return mucMuteUntilTimestamp(); }
  std::vector<std::string> chatroomMembers() const { return mucMembers(); }
  std::shared_ptr<const std::vector<std::string>> chatroomMembersSnapshot() const { return mucMembersSnapshot(); }
  size_t chatroomMembersSize() const { return mucMembersSize(); }
  std::vector<std::string> chatroomBans() const { return mucBans(); }
  // The online-admin set.
  std::vector<std::string> chatroomAdmins() const { return mucOnlineAdmins(); }
  std::vector<std::pair<std::string, int64_t>> chatroomMutes() const { return mucMutes(); }
  std::vector<std::string> chatroomWhiteList() const { return mucWhiteList(); }

 private:
  std::unique_ptr<XQChatroomPrivate> mChatroomPrivate;
};

}  // namespace tenvik
