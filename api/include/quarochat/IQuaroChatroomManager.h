#pragma once
// The chat room manager: room lists, creation, joining and leaving, the details, members, roles,
// mutes, block and allow lists and announcement of a room, and its attributes (keys with text
// values the server keeps). Reached with QuaroChatClient::roomManager() once the library is
// initialised; the client owns it. Blocking forms run on the caller's thread and hold it for the
// server exchange; each non-blocking form runs in the background and calls its completion
// exactly once on the callback executor, with an error when the library shut down or the manager
// is gone. Room events reach QuaroChatroomManagerDelegate.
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
#include "quarochat/QuaroChatPageResult.h"
#include "quarochat/QuaroChatResult.h"
#include "quarochat/QuaroChatroom.h"

namespace quarochat {

// Why the current user is no longer in a room.
enum class QuaroChatroomBeKickedReason : int32_t {
  BeRemoved = 0,  // an owner or admin removed the user
  Destroyed = 1,  // the room was destroyed
  Offline = 2,    // the server removed the user for being offline
};

// Hears the events of the rooms the user is in; every event does nothing by default. Each event
// brings a new room object over the room's live record. Where two events of one kind would take
// the same arguments, the name carries the kind of change (Added..., Removed...).
class QuaroChatroomManagerDelegate {
 public:
  virtual ~QuaroChatroomManagerDelegate() = default;

  // The user is out of |room| for |reason|.
  virtual void didDismissFromChatroom(const std::shared_ptr<QuaroChatroom>& room, QuaroChatroomBeKickedReason reason) {
    (void)room;
    (void)reason;
  }
  // The name, description or member limit of |room| changed.
  virtual void chatroomSpecificationDidUpdate(const std::shared_ptr<QuaroChatroom>& room) { (void)room; }
  // |username| joined |room|; called before the form with the extension text.
  virtual void userDidJoinChatroom(const std::shared_ptr<QuaroChatroom>& room, const std::string& username) {
    (void)room;
    (void)username;
  }
  // |username| joined |room| with the extension text |ext| it gave.
  virtual void userDidJoinChatroom(const std::shared_ptr<QuaroChatroom>& room, const std::string& username,
                                   const std::string& ext) {
    (void)room;
    (void)username;
    (void)ext;
  }
  // |username| left |room|.
  virtual void userDidLeaveChatroom(const std::shared_ptr<QuaroChatroom>& room, const std::string& username) {
    (void)room;
    (void)username;
  }
  // |members| of |room| are muted until |muteExpire| (ms since 1970).
  virtual void chatroomMuteListDidUpdateAddedMutedMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                          const std::vector<std::string>& members,
                                                          int64_t muteExpire) {
    (void)room;
    (void)members;
    (void)muteExpire;
  }
  // The users of |mutes| are muted in |room|, each until its own time (ms since 1970).
  virtual void chatroomMuteListDidUpdateAddedMutedMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                          const std::map<std::string, int64_t>& mutes) {
    (void)room;
    (void)mutes;
  }
  // |members| of |room| are no longer muted.
  virtual void chatroomMuteListDidUpdateRemovedMutedMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                            const std::vector<std::string>& members) {
    (void)room;
    (void)members;
  }
  // |members| joined the allow list of |room|.
  virtual void chatroomWhiteListDidUpdateAddedWhiteListMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                               const std::vector<std::string>& members) {
    (void)room;
    (void)members;
  }
  // |members| left the allow list of |room|.
  virtual void chatroomWhiteListDidUpdateRemovedWhiteListMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                                 const std::vector<std::string>& members) {
    (void)room;
    (void)members;
  }
  // Every member of |room| is now muted (|isAllMemberMuted|) or no longer.
  virtual void chatroomAllMemberMuteChanged(const std::shared_ptr<QuaroChatroom>& room, bool isAllMemberMuted) {
    (void)room;
    (void)isAllMemberMuted;
  }
  // |admin| became an admin of |room|.
  virtual void chatroomAdminListDidUpdateAddedAdmin(const std::shared_ptr<QuaroChatroom>& room,
                                                    const std::string& admin) {
    (void)room;
    (void)admin;
  }
  // |admin| is no longer an admin of |room|.
  virtual void chatroomAdminListDidUpdateRemovedAdmin(const std::shared_ptr<QuaroChatroom>& room,
                                                      const std::string& admin) {
    (void)room;
    (void)admin;
  }
  // |newOwner| took |room| over from |oldOwner|.
  virtual void chatroomOwnerDidUpdate(const std::shared_ptr<QuaroChatroom>& room, const std::string& newOwner,
                                      const std::string& oldOwner) {
    (void)room;
    (void)newOwner;
    (void)oldOwner;
  }
  // The announcement of |room| is now |announcement|; none when it was deleted.
  virtual void chatroomAnnouncementDidUpdate(const std::shared_ptr<QuaroChatroom>& room,
                                             const std::optional<std::string>& announcement) {
    (void)room;
    (void)announcement;
  }
  // |from| set the attributes |attributeMap| (key to value) of room |roomId|.
  virtual void chatroomAttributesDidUpdated(const std::string& roomId,
                                            const std::map<std::string, std::string>& attributeMap,
                                            const std::string& from) {
    (void)roomId;
    (void)attributeMap;
    (void)from;
  }
  // |from| removed the attributes |attributes| (keys) of room |roomId|.
  virtual void chatroomAttributesDidRemoved(const std::string& roomId, const std::vector<std::string>& attributes,
                                            const std::string& from) {
    (void)roomId;
    (void)attributes;
    (void)from;
  }
};

class IQuaroChatroomManager {
 public:
  using Room = std::shared_ptr<QuaroChatroom>;
  using RoomCompletion = std::function<void(QuaroChatResult<Room>)>;
  using ErrorCompletion = std::function<void(std::optional<QuaroChatError>)>;
  using RoomPageCompletion = std::function<void(QuaroChatResult<QuaroChatPageResult<Room>>)>;
  using NamesCompletion = std::function<void(QuaroChatResult<std::vector<std::string>>)>;
  using MemberPageCompletion = std::function<void(QuaroChatResult<QuaroChatCursorResult<std::string>>)>;
  using FlagCompletion = std::function<void(QuaroChatResult<bool>)>;
  using TextCompletion = std::function<void(QuaroChatResult<std::string>)>;
  // Gets the overall error (none when every key succeeded) and each failed key with its own
  // error. Both matter at once: a request whose keys partly failed has an overall error and
  // the failed keys.
  using AttributesCompletion =
      std::function<void(std::optional<QuaroChatError> error, std::map<std::string, QuaroChatError> failedKeys)>;
  // Gets the attributes by key; nothing (and no error) when the service's answer is no JSON.
  using AttributeValuesCompletion =
      std::function<void(QuaroChatResult<std::optional<std::map<std::string, std::string>>>)>;

  virtual ~IQuaroChatroomManager() = default;

  // Registers |delegate| (held weakly), called through |executor| or the callback executor.
  virtual void addDelegate(const std::weak_ptr<QuaroChatroomManagerDelegate>& delegate,
                           QuaroChatExecutor executor = {}) = 0;
  virtual void removeDelegate(const QuaroChatroomManagerDelegate* delegate) = 0;

  // ---- Rooms ----
  // Every blocking form refuses a logged-out user (201 "User not login") and, where it takes a
  // room, an empty room id (700). Errors of the server reach the caller with their code and text.

  // Page |pageNumber| of |pageSize| rooms of the service, with the service's room count.
  virtual QuaroChatResult<QuaroChatPageResult<Room>> getChatroomsFromServerWithPage(int32_t pageNumber,
                                                                                   int32_t pageSize) = 0;
  // The same; without a completion nothing is asked. The login check is the core's (its own
  // error text).
  virtual void getChatroomsFromServerWithPage(int32_t pageNumber, int32_t pageSize, RoomPageCompletion completion) = 0;
  // Creates a public room named |subject| with |description|, inviting |invitees| (empty names
  // left out) with |message|, for at most |maxMembersCount| members; the new room with its details.
  virtual QuaroChatResult<Room> createChatroomWithSubject(const std::string& subject, const std::string& description,
                                                         const std::vector<std::string>& invitees,
                                                         const std::string& message, int32_t maxMembersCount) = 0;
  virtual void createChatroomWithSubject(const std::string& subject, const std::string& description,
                                         const std::vector<std::string>& invitees, const std::string& message,
                                         int32_t maxMembersCount, RoomCompletion completion) = 0;
  // Joins |chatroomId|; joining a room the user is in already counts as success, with a null room
  // when the service sent none.
  virtual QuaroChatResult<Room> joinChatroom(const std::string& chatroomId) = 0;
  virtual void joinChatroom(const std::string& chatroomId, RoomCompletion completion) = 0;
  // The same, with the extension text |ext| the other members see, leaving the user's other
  // rooms when |leaveOtherRooms|. The library's own checks (login, id) come back from the core.
  virtual void joinChatroom(const std::string& chatroomId, const std::string& ext, bool leaveOtherRooms,
                            RoomCompletion completion) = 0;
  // Leaves |chatroomId|; leaving a room the user is not in counts as success. With the option
  // deleteMessagesOnLeaveChatroom the room's local conversation goes too; when the local store
  // refuses that removal the room is still left, and the answer is 3 "Database operation failed".
  [[nodiscard]] virtual std::optional<QuaroChatError> leaveChatroom(const std::string& chatroomId) = 0;
  virtual void leaveChatroom(const std::string& chatroomId, ErrorCompletion completion) = 0;
  // Destroys |chatroomId| (owner only).
  [[nodiscard]] virtual std::optional<QuaroChatError> destroyChatroom(const std::string& chatroomId) = 0;
  virtual void destroyChatroom(const std::string& chatroomId, ErrorCompletion completion) = 0;
  // The details of |chatroomId| from the server, without the members.
  virtual QuaroChatResult<Room> getChatroomSpecificationFromServerWithId(const std::string& chatroomId) = 0;
  // The same with the first page of members.
  virtual void getChatroomSpecificationFromServerWithId(const std::string& chatroomId, RoomCompletion completion) = 0;
  // The same, with the members when |fetchMembers|.
  virtual void getChatroomSpecificationFromServerWithId(const std::string& chatroomId, bool fetchMembers,
                                                        RoomCompletion completion) = 0;

  // ---- Members, roles, mutes and lists ----
  // The user must be a member of the room (702 otherwise); changes need the owner's or an
  // admin's rights (703 otherwise). Room results are the room with the change applied.

  // Page of at most |pageSize| member names after |cursor| (empty: the first page).
  virtual QuaroChatResult<QuaroChatCursorResult<std::string>> getChatroomMemberListFromServerWithId(
      const std::string& chatroomId, const std::string& cursor, int32_t pageSize) = 0;
  virtual void getChatroomMemberListFromServerWithId(const std::string& chatroomId, const std::string& cursor,
                                                     int32_t pageSize, MemberPageCompletion completion) = 0;
  // Page |pageNumber| of the blocked users.
  virtual QuaroChatResult<std::vector<std::string>> getChatroomBlacklistFromServerWithId(
      const std::string& chatroomId, int32_t pageNumber, int32_t pageSize) = 0;
  virtual void getChatroomBlacklistFromServerWithId(const std::string& chatroomId, int32_t pageNumber,
                                                    int32_t pageSize, NamesCompletion completion) = 0;
  // Page |pageNumber| of the muted users' names (their end times are on the room's muteMembers).
  virtual QuaroChatResult<std::vector<std::string>> getChatroomMuteListFromServerWithId(
      const std::string& chatroomId, int32_t pageNumber, int32_t pageSize) = 0;
  virtual void getChatroomMuteListFromServerWithId(const std::string& chatroomId, int32_t pageNumber,
                                                   int32_t pageSize, NamesCompletion completion) = 0;
  // The whole allow list.
  virtual QuaroChatResult<std::vector<std::string>> getChatroomWhiteListFromServerWithId(
      const std::string& chatroomId) = 0;
  virtual void getChatroomWhiteListFromServerWithId(const std::string& chatroomId, NamesCompletion completion) = 0;
  // Whether the current user is on the allow list / muted.
  virtual QuaroChatResult<bool> isMemberInWhiteListFromServerWithChatroomId(const std::string& chatroomId) = 0;
  virtual void isMemberInWhiteListFromServerWithChatroomId(const std::string& chatroomId,
                                                           FlagCompletion completion) = 0;
  virtual QuaroChatResult<bool> isMemberInMuteListFromServerWithChatroomId(const std::string& chatroomId) = 0;
  virtual void isMemberInMuteListFromServerWithChatroomId(const std::string& chatroomId,
                                                          FlagCompletion completion) = 0;
  // The announcement ("" when there is none).
  virtual QuaroChatResult<std::string> getChatroomAnnouncementWithId(const std::string& chatroomId) = 0;
  virtual void getChatroomAnnouncementWithId(const std::string& chatroomId, TextCompletion completion) = 0;

  virtual QuaroChatResult<Room> updateSubject(const std::string& subject, const std::string& chatroomId) = 0;
  virtual void updateSubject(const std::string& subject, const std::string& chatroomId,
                             RoomCompletion completion) = 0;
  virtual QuaroChatResult<Room> updateDescription(const std::string& description, const std::string& chatroomId) = 0;
  virtual void updateDescription(const std::string& description, const std::string& chatroomId,
                                 RoomCompletion completion) = 0;
  // Removes |members| (empty names left out) from the room.
  virtual QuaroChatResult<Room> removeMembers(const std::vector<std::string>& members,
                                              const std::string& chatroomId) = 0;
  virtual void removeMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                             RoomCompletion completion) = 0;
  // Blocks |members| (removing them from the room) / unblocks them.
  virtual QuaroChatResult<Room> blockMembers(const std::vector<std::string>& members,
                                             const std::string& chatroomId) = 0;
  virtual void blockMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                            RoomCompletion completion) = 0;
  virtual QuaroChatResult<Room> unblockMembers(const std::vector<std::string>& members,
                                               const std::string& chatroomId) = 0;
  virtual void unblockMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                              RoomCompletion completion) = 0;
  // Hands the room to |newOwner|.
  virtual QuaroChatResult<Room> updateChatroomOwner(const std::string& chatroomId, const std::string& newOwner) = 0;
  virtual void updateChatroomOwner(const std::string& chatroomId, const std::string& newOwner,
                                   RoomCompletion completion) = 0;
  virtual QuaroChatResult<Room> addAdmin(const std::string& admin, const std::string& chatroomId) = 0;
  virtual void addAdmin(const std::string& admin, const std::string& chatroomId, RoomCompletion completion) = 0;
  virtual QuaroChatResult<Room> removeAdmin(const std::string& admin, const std::string& chatroomId) = 0;
  virtual void removeAdmin(const std::string& admin, const std::string& chatroomId, RoomCompletion completion) = 0;
  // Mutes |members| (empty names kept) for |muteMilliseconds| (ms as given; the service reads -1
  // as for ever).
  virtual QuaroChatResult<Room> muteMembers(const std::vector<std::string>& members, int64_t muteMilliseconds,
                                            const std::string& chatroomId) = 0;
  virtual void muteMembers(const std::vector<std::string>& members, int64_t muteMilliseconds,
                           const std::string& chatroomId, RoomCompletion completion) = 0;
  virtual QuaroChatResult<Room> unmuteMembers(const std::vector<std::string>& members,
                                              const std::string& chatroomId) = 0;
  virtual void unmuteMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                             RoomCompletion completion) = 0;
  virtual QuaroChatResult<Room> muteAllMembersFromChatroom(const std::string& chatroomId) = 0;
  virtual void muteAllMembersFromChatroom(const std::string& chatroomId, RoomCompletion completion) = 0;
  virtual QuaroChatResult<Room> unmuteAllMembersFromChatroom(const std::string& chatroomId) = 0;
  virtual void unmuteAllMembersFromChatroom(const std::string& chatroomId, RoomCompletion completion) = 0;
  virtual QuaroChatResult<Room> addWhiteListMembers(const std::vector<std::string>& members,
                                                    const std::string& chatroomId) = 0;
  virtual void addWhiteListMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                                   RoomCompletion completion) = 0;
  virtual QuaroChatResult<Room> removeWhiteListMembers(const std::vector<std::string>& members,
                                                       const std::string& chatroomId) = 0;
  virtual void removeWhiteListMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                                      RoomCompletion completion) = 0;
  // Sets the announcement ("" deletes it).
  virtual QuaroChatResult<Room> updateChatroomAnnouncementWithId(const std::string& chatroomId,
                                                                 const std::string& announcement) = 0;
  virtual void updateChatroomAnnouncementWithId(const std::string& chatroomId, const std::string& announcement,
                                                RoomCompletion completion) = 0;

  // ---- Attributes ----
  // Non-blocking only; the room id goes to the server unchecked. A set keeps the user's own
  // attributes; the forced forms overwrite other users' too. With |autoDelete| the server
  // removes the user's attributes when the user leaves the room.

  virtual void setChatroomAttributes(const std::string& roomId, const std::map<std::string, std::string>& attributes,
                                     bool autoDelete, AttributesCompletion completion) = 0;
  virtual void setChatroomAttributesForced(const std::string& roomId,
                                           const std::map<std::string, std::string>& attributes, bool autoDelete,
                                           AttributesCompletion completion) = 0;
  // One key; the completion gets the key's own error when it failed. An empty key gives 110.
  virtual void setChatroomAttribute(const std::string& roomId, const std::string& key, const std::string& value,
                                    bool autoDelete, ErrorCompletion completion) = 0;
  virtual void setChatroomAttributeForced(const std::string& roomId, const std::string& key, const std::string& value,
                                          bool autoDelete, ErrorCompletion completion) = 0;
  virtual void removeChatroomAttributes(const std::string& roomId, const std::vector<std::string>& keys,
                                        AttributesCompletion completion) = 0;
  virtual void removeChatroomAttributesForced(const std::string& roomId, const std::vector<std::string>& keys,
                                              AttributesCompletion completion) = 0;
  virtual void removeChatroomAttribute(const std::string& roomId, const std::string& key,
                                       ErrorCompletion completion) = 0;
  virtual void removeChatroomAttributeForced(const std::string& roomId, const std::string& key,
                                             ErrorCompletion completion) = 0;
  // The values of |keys| (every attribute when empty).
  virtual void fetchChatroomAttributes(const std::string& roomId, const std::vector<std::string>& keys,
                                       AttributeValuesCompletion completion) = 0;
  virtual void fetchChatroomAllAttributes(const std::string& roomId, AttributeValuesCompletion completion) = 0;
};

}  // namespace quarochat
