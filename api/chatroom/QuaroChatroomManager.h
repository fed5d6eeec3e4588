#pragma once
// The chat room manager behind IQuaroChatroomManager, a thin layer over the core chat-room
// manager: it checks the login and the room id where the public interface says so, turns core
// rooms, lists and errors into public values and moves the work between the queues. The bridge
// listener xqsdk::QuaroChatroomManagerListener turns the core's room events into delegate calls.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/client/QuaroChatBaseManager.h"
#include "api/utils/QuaroChatMulticastDelegate.h"
#include "quarochat/IQuaroChatroomManager.h"
#include "src/chatroom/XQChatroomManagerListener.h"

namespace tenvik {
class XQChatroomManagerInterface;
class XQError;
}  // namespace tenvik

namespace quaro::test {
class QuaroChatroomManagerPeer;
}

namespace xqsdk {

// Registered with the core chat-room manager; converts each event on the core's callback thread
// and hands it to every delegate on its queue. The registration lock exists from construction on.
class QuaroChatroomManagerListener final : public tenvik::XQChatroomManagerListener {
 public:
  using Delegates = quaro::QuaroChatMulticastDelegate<quarochat::QuaroChatroomManagerDelegate>;

  void onLeaveChatroom(std::shared_ptr<tenvik::XQChatroom> room, tenvik::XQMuc::XQMucLeaveReason reason) override;
  void onUpdateSpecificationFromChatroom(std::shared_ptr<tenvik::XQChatroom> room) override;
  void onMemberJoinedChatroom(std::shared_ptr<tenvik::XQChatroom> room, const std::string& user,
                              const std::string& ext) override;
  void onMemberLeftChatroom(std::shared_ptr<tenvik::XQChatroom> room, const std::string& user) override;
  void onAddMutesFromChatroom(std::shared_ptr<tenvik::XQChatroom> room, const std::vector<std::string>& members,
                              long long muteExpire) override;
  void onAddMutesFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                              const std::map<std::string, long long>& mutes) override;
  void onRemoveMutesFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                 const std::vector<std::string>& members) override;
  void onAddWhiteListMembersFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                         const std::vector<std::string>& members) override;
  void onRemoveWhiteListMembersFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                            const std::vector<std::string>& members) override;
  void onAllMemberMuteChangedFromChatroom(std::shared_ptr<tenvik::XQChatroom> room, bool muted) override;
  void onAddAdminFromChatroom(std::shared_ptr<tenvik::XQChatroom> room, const std::string& admin) override;
  void onRemoveAdminFromChatroom(std::shared_ptr<tenvik::XQChatroom> room, const std::string& admin) override;
  void onAssignOwnerFromChatroom(std::shared_ptr<tenvik::XQChatroom> room, const std::string& newOwner,
                                 const std::string& oldOwner) override;
  void onUpdateAnnouncementFromChatroom(std::shared_ptr<tenvik::XQChatroom> room,
                                        const std::string& announcement) override;
  void onChatroomAttributesChanged(std::string roomId, const std::string& attributes, std::string user) override;
  void onChatroomAttributesRemoved(std::string roomId, const std::string& attributes, std::string user) override;

  void addDelegate(const std::shared_ptr<quarochat::QuaroChatroomManagerDelegate>& delegate,
                   std::shared_ptr<quaro::QuaroChatDispatchQueue> queue);
  void removeDelegate(const quarochat::QuaroChatroomManagerDelegate* delegate);
  Delegates& delegates() { return mDelegates; }

 private:
  std::mutex mLock;  // serialises registration; events do not take it
  Delegates mDelegates;
};

}  // namespace xqsdk

namespace quaro {

class QuaroChatroomManager final : public quarochat::IQuaroChatroomManager,
                                   public QuaroChatBaseManager,
                                   public std::enable_shared_from_this<QuaroChatroomManager> {
 public:
  // A manager over the core client that |withCore| reaches; registers its bridge listener.
  QuaroChatroomManager(WithCore withCore, std::function<std::string()> currentUsername);
  ~QuaroChatroomManager() override;

  // Unregisters the bridge listener from the core; later calls fail with the shut-down error.
  void close() override;
  // Unregisters the bridge listener from the core chat-room manager; the listener stays.
  void removeChatroomListener();

  // The listener's delegate fan-out; empty until the first delegate is added.
  xqsdk::QuaroChatroomManagerListener::Delegates& delegates() { return mListener.delegates(); }

  // The room |chatroomId| from the core's room cache (made there when new), without a server
  // request; null while logged out or for an empty id.
  std::shared_ptr<quarochat::QuaroChatroom> getChatRoomWithId(const std::string& chatroomId);

  void addDelegate(const std::weak_ptr<quarochat::QuaroChatroomManagerDelegate>& delegate,
                   quarochat::QuaroChatExecutor executor) override;
  void removeDelegate(const quarochat::QuaroChatroomManagerDelegate* delegate) override;

  quarochat::QuaroChatResult<quarochat::QuaroChatPageResult<Room>> getChatroomsFromServerWithPage(
      int32_t pageNumber, int32_t pageSize) override;
  void getChatroomsFromServerWithPage(int32_t pageNumber, int32_t pageSize, RoomPageCompletion completion) override;
  quarochat::QuaroChatResult<Room> createChatroomWithSubject(const std::string& subject,
                                                             const std::string& description,
                                                             const std::vector<std::string>& invitees,
                                                             const std::string& message,
                                                             int32_t maxMembersCount) override;
  void createChatroomWithSubject(const std::string& subject, const std::string& description,
                                 const std::vector<std::string>& invitees, const std::string& message,
                                 int32_t maxMembersCount, RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> joinChatroom(const std::string& chatroomId) override;
  void joinChatroom(const std::string& chatroomId, RoomCompletion completion) override;
  void joinChatroom(const std::string& chatroomId, const std::string& ext, bool leaveOtherRooms,
                    RoomCompletion completion) override;
  std::optional<quarochat::QuaroChatError> leaveChatroom(const std::string& chatroomId) override;
  void leaveChatroom(const std::string& chatroomId, ErrorCompletion completion) override;
  std::optional<quarochat::QuaroChatError> destroyChatroom(const std::string& chatroomId) override;
  void destroyChatroom(const std::string& chatroomId, ErrorCompletion completion) override;
  quarochat::QuaroChatResult<Room> getChatroomSpecificationFromServerWithId(const std::string& chatroomId) override;
  void getChatroomSpecificationFromServerWithId(const std::string& chatroomId, RoomCompletion completion) override;
  void getChatroomSpecificationFromServerWithId(const std::string& chatroomId, bool fetchMembers,
                                                RoomCompletion completion) override;

  quarochat::QuaroChatResult<quarochat::QuaroChatCursorResult<std::string>> getChatroomMemberListFromServerWithId(
      const std::string& chatroomId, const std::string& cursor, int32_t pageSize) override;
  void getChatroomMemberListFromServerWithId(const std::string& chatroomId, const std::string& cursor,
                                             int32_t pageSize, MemberPageCompletion completion) override;
  quarochat::QuaroChatResult<std::vector<std::string>> getChatroomBlacklistFromServerWithId(
      const std::string& chatroomId, int32_t pageNumber, int32_t pageSize) override;
  void getChatroomBlacklistFromServerWithId(const std::string& chatroomId, int32_t pageNumber, int32_t pageSize,
                                            NamesCompletion completion) override;
  quarochat::QuaroChatResult<std::vector<std::string>> getChatroomMuteListFromServerWithId(
      const std::string& chatroomId, int32_t pageNumber, int32_t pageSize) override;
  void getChatroomMuteListFromServerWithId(const std::string& chatroomId, int32_t pageNumber, int32_t pageSize,
                                           NamesCompletion completion) override;
  quarochat::QuaroChatResult<std::vector<std::string>> getChatroomWhiteListFromServerWithId(
      const std::string& chatroomId) override;
  void getChatroomWhiteListFromServerWithId(const std::string& chatroomId, NamesCompletion completion) override;
  quarochat::QuaroChatResult<bool> isMemberInWhiteListFromServerWithChatroomId(const std::string& chatroomId) override;
  void isMemberInWhiteListFromServerWithChatroomId(const std::string& chatroomId, FlagCompletion completion) override;
  quarochat::QuaroChatResult<bool> isMemberInMuteListFromServerWithChatroomId(const std::string& chatroomId) override;
  void isMemberInMuteListFromServerWithChatroomId(const std::string& chatroomId, FlagCompletion completion) override;
  quarochat::QuaroChatResult<std::string> getChatroomAnnouncementWithId(const std::string& chatroomId) override;
  void getChatroomAnnouncementWithId(const std::string& chatroomId, TextCompletion completion) override;

  quarochat::QuaroChatResult<Room> updateSubject(const std::string& subject, const std::string& chatroomId) override;
  void updateSubject(const std::string& subject, const std::string& chatroomId, RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> updateDescription(const std::string& description,
                                                     const std::string& chatroomId) override;
  void updateDescription(const std::string& description, const std::string& chatroomId,
                         RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> removeMembers(const std::vector<std::string>& members,
                                                 const std::string& chatroomId) override;
  void removeMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                     RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> blockMembers(const std::vector<std::string>& members,
                                                const std::string& chatroomId) override;
  void blockMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                    RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> unblockMembers(const std::vector<std::string>& members,
                                                  const std::string& chatroomId) override;
  void unblockMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                      RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> updateChatroomOwner(const std::string& chatroomId,
                                                       const std::string& newOwner) override;
  void updateChatroomOwner(const std::string& chatroomId, const std::string& newOwner,
                           RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> addAdmin(const std::string& admin, const std::string& chatroomId) override;
  void addAdmin(const std::string& admin, const std::string& chatroomId, RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> removeAdmin(const std::string& admin, const std::string& chatroomId) override;
  void removeAdmin(const std::string& admin, const std::string& chatroomId, RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> muteMembers(const std::vector<std::string>& members, int64_t muteMilliseconds,
                                               const std::string& chatroomId) override;
  void muteMembers(const std::vector<std::string>& members, int64_t muteMilliseconds, const std::string& chatroomId,
                   RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> unmuteMembers(const std::vector<std::string>& members,
                                                 const std::string& chatroomId) override;
  void unmuteMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                     RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> muteAllMembersFromChatroom(const std::string& chatroomId) override;
  void muteAllMembersFromChatroom(const std::string& chatroomId, RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> unmuteAllMembersFromChatroom(const std::string& chatroomId) override;
  void unmuteAllMembersFromChatroom(const std::string& chatroomId, RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> addWhiteListMembers(const std::vector<std::string>& members,
                                                       const std::string& chatroomId) override;
  void addWhiteListMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                           RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> removeWhiteListMembers(const std::vector<std::string>& members,
                                                          const std::string& chatroomId) override;
  void removeWhiteListMembers(const std::vector<std::string>& members, const std::string& chatroomId,
                              RoomCompletion completion) override;
  quarochat::QuaroChatResult<Room> updateChatroomAnnouncementWithId(const std::string& chatroomId,
                                                                    const std::string& announcement) override;
  void updateChatroomAnnouncementWithId(const std::string& chatroomId, const std::string& announcement,
                                        RoomCompletion completion) override;

  void setChatroomAttributes(const std::string& roomId, const std::map<std::string, std::string>& attributes,
                             bool autoDelete, AttributesCompletion completion) override;
  void setChatroomAttributesForced(const std::string& roomId, const std::map<std::string, std::string>& attributes,
                                   bool autoDelete, AttributesCompletion completion) override;
  void setChatroomAttribute(const std::string& roomId, const std::string& key, const std::string& value,
                            bool autoDelete, ErrorCompletion completion) override;
  void setChatroomAttributeForced(const std::string& roomId, const std::string& key, const std::string& value,
                                  bool autoDelete, ErrorCompletion completion) override;
  void removeChatroomAttributes(const std::string& roomId, const std::vector<std::string>& keys,
                                AttributesCompletion completion) override;
  void removeChatroomAttributesForced(const std::string& roomId, const std::vector<std::string>& keys,
                                      AttributesCompletion completion) override;
  void removeChatroomAttribute(const std::string& roomId, const std::string& key, ErrorCompletion completion) override;
  void removeChatroomAttributeForced(const std::string& roomId, const std::string& key,
                                     ErrorCompletion completion) override;
  void fetchChatroomAttributes(const std::string& roomId, const std::vector<std::string>& keys,
                               AttributeValuesCompletion completion) override;
  void fetchChatroomAllAttributes(const std::string& roomId, AttributeValuesCompletion completion) override;

 private:
  friend class test::QuaroChatroomManagerPeer;
  using CoreRooms = tenvik::XQChatroomManagerInterface;
  using CoreRoom = std::shared_ptr<tenvik::XQChatroom>;
  // Outcome of a set or remove of attributes: the overall error and the failed keys.
  struct AttributesOutcome {
    AttributesOutcome(quarochat::QuaroChatError failure) : error(std::move(failure)) {}
    AttributesOutcome(std::optional<quarochat::QuaroChatError> overall,
                      std::map<std::string, quarochat::QuaroChatError> failed)
        : error(std::move(overall)), failedKeys(std::move(failed)) {}
    std::optional<quarochat::QuaroChatError> error;
    std::map<std::string, quarochat::QuaroChatError> failedKeys;
  };

  // |call| with the core room manager. With |checks|: 201 while logged out and, when |roomId| is
  // given, 700 |invalidIdText| for an empty id. The shut-down error once the library is gone.
  template <typename R>
  R withRooms(bool checks, const std::string* roomId, const char* invalidIdText,
              const std::function<R(CoreRooms&, tenvik::XQChatClient&)>& call);
  // A room operation of the administration family: the checks, then |call|; the room on success.
  quarochat::QuaroChatResult<Room> adminOperation(const std::string& chatroomId,
                                                  const std::function<CoreRoom(CoreRooms&, tenvik::XQError&)>& call);
  // The join and details operations: |call| on |rooms|; 701 counts as success. The room the core
  // returned, none (a null room without an error) when it returned none.
  static quarochat::QuaroChatResult<Room> requestOperation(
      CoreRooms& rooms, const std::function<CoreRoom(CoreRooms&, tenvik::XQError&)>& call);
  // The same, leaving every check to the core.
  quarochat::QuaroChatResult<Room> uncheckedRequest(const std::string& chatroomId,
                                                    const std::function<CoreRoom(CoreRooms&, tenvik::XQError&)>& call);
  // An attribute set or removal run in the background, its outcome handed to |completion|.
  void attributesInBackground(std::function<AttributesOutcome()> work, AttributesCompletion completion);
  // Runs |blocking| in the background and hands its result to |completion| on the main queue,
  // exactly once: the manager-gone error when the manager went away first.
  template <typename R>
  void background(std::function<R()> blocking, std::function<void(R)> completion);
  // The same, holding the manager until the work has run, so the work always runs.
  template <typename R>
  void backgroundHeld(std::function<R()> blocking, std::function<void(R)> completion);
  // One page of rooms from the server; |check| makes the login check of this layer first.
  quarochat::QuaroChatResult<quarochat::QuaroChatPageResult<Room>> fetchRoomPage(bool check, int32_t pageNumber,
                                                                                 int32_t pageSize);
  AttributesOutcome setAttributes(const std::string& roomId, const std::map<std::string, std::string>& attributes,
                                  bool autoDelete, bool forced);
  AttributesOutcome removeAttributes(const std::string& roomId, const std::vector<std::string>& keys, bool forced);

  xqsdk::QuaroChatroomManagerListener mListener;
  // Where the non-blocking forms run; the global queue when null (tests set their own).
  std::shared_ptr<QuaroChatDispatchQueue> mWorkQueue;
};

}  // namespace quaro
