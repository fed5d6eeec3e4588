#pragma once
// What the chat-room manager tells about room events: members joining and leaving, mutes, the
// allow list, roles, the announcement, the details and the room attributes, and the end
// of the current user's membership. The API layer's chat-room bridge implements it; listeners
// are registered by plain pointer, never owned, and called on the session's callback thread.
// Every operation does nothing by default.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/message/XQChatroom.h"
#include "src/message/XQMuc.h"

namespace tenvik {

class XQChatroomManagerListener {
 public:
  virtual ~XQChatroomManagerListener() = default;

  // The current user is out of |room| for |reason|.
  virtual void onLeaveChatroom(std::shared_ptr<XQChatroom> room, XQMuc::XQMucLeaveReason reason) {
    (void)room;
    (void)reason;
  }
  // The name, description or member limit of |room| changed.
  virtual void onUpdateSpecificationFromChatroom(std::shared_ptr<XQChatroom> room) { (void)room; }
  // |user| joined |room| with the extension text |ext|.
  virtual void onMemberJoinedChatroom(std::shared_ptr<XQChatroom> room, const std::string& user,
                                      const std::string& ext) {
    (void)room;
    (void)user;
    (void)ext;
  }
  // |user| left |room|.
  virtual void onMemberLeftChatroom(std::shared_ptr<XQChatroom> room, const std::string& user) {
    (void)room;
    (void)user;
  }
  // |members| of |room| are muted until |muteExpire| (ms since 1970).
  virtual void onAddMutesFromChatroom(std::shared_ptr<XQChatroom> room, const std::vector<std::string>& members,
                                      long long muteExpire) {
    (void)room;
    (void)members;
    (void)muteExpire;
  }
  // The users of |mutes| are muted in |room| until their own expiry (ms since 1970).
  virtual void onAddMutesFromChatroom(std::shared_ptr<XQChatroom> room, const std::map<std::string, long long>& mutes) {
    (void)room;
    (void)mutes;
  }
  virtual void onRemoveMutesFromChatroom(std::shared_ptr<XQChatroom> room, const std::vector<std::string>& members) {
    (void)room;
    (void)members;
  }
  virtual void onAddWhiteListMembersFromChatroom(std::shared_ptr<XQChatroom> room,
                                                 const std::vector<std::string>& members) {
    (void)room;
    (void)members;
  }
  virtual void onRemoveWhiteListMembersFromChatroom(std::shared_ptr<XQChatroom> room,
                                                    const std::vector<std::string>& members) {
    (void)room;
    (void)members;
  }
  // Every member of |room| is now muted (|muted|) or no longer.
  virtual void onAllMemberMuteChangedFromChatroom(std::shared_ptr<XQChatroom> room, bool muted) {
    (void)room;
    (void)muted;
  }
  virtual void onAddAdminFromChatroom(std::shared_ptr<XQChatroom> room, const std::string& admin) {
    (void)room;
    (void)admin;
  }
  virtual void onRemoveAdminFromChatroom(std::shared_ptr<XQChatroom> room, const std::string& admin) {
    (void)room;
    (void)admin;
  }
  // |newOwner| took |room| over from |oldOwner|.
  virtual void onAssignOwnerFromChatroom(std::shared_ptr<XQChatroom> room, const std::string& newOwner,
                                         const std::string& oldOwner) {
    (void)room;
    (void)newOwner;
    (void)oldOwner;
  }
  // The announcement of |room| is now |announcement| (empty when deleted).
  virtual void onUpdateAnnouncementFromChatroom(std::shared_ptr<XQChatroom> room, const std::string& announcement) {
    (void)room;
    (void)announcement;
  }
  // |user| set the attributes of room |roomId| that the service's JSON text |attributes| names.
  virtual void onChatroomAttributesChanged(std::string roomId, const std::string& attributes, std::string user) {
    (void)roomId;
    (void)attributes;
    (void)user;
  }
  // |user| removed the attributes of room |roomId| that |attributes| names.
  virtual void onChatroomAttributesRemoved(std::string roomId, const std::string& attributes, std::string user) {
    (void)roomId;
    (void)attributes;
    (void)user;
  }
};

}  // namespace tenvik
