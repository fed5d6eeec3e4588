#pragma once
// The core's chat-room manager: the one live room object per room id, the joined rooms (kept in
// step with the store's chat-room rows), joining and leaving over the chat protocol with owed
// leaves sent again on every connect, room administration over REST through its XQMucManager,
// room attributes over REST, and the room events of the protocol client with the listener
// calls they cause on the session's callback thread. The core client makes one, holds it by
// plain pointer, registers it as a connection listener and calls onDestroy at logout.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/XQLifetimeGuard.h"
#include "foundation/XQManagerBase.h"
#include "foundation/XQMap.h"
#include "foundation/XQSet.h"
#include "foundation/XQTaskQueue.h"
#include "protocol/ChatClient.h"
#include "protocol/MucEventHandler.h"
#include "src/chatroom/XQChatroomConversationRemover.h"
#include "src/chatroom/XQChatroomManagerInterface.h"
#include "src/config/XQConfigManager.h"
#include "src/group/XQMucCreator.h"
#include "src/group/XQMucManager.h"
#include "src/message/XQChatroomPrivate.h"
#include "src/session/XQConnectionListener.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

namespace test {
class XQChatroomManagerPeer;
}

class XQChatroomManager : public XQChatroomManagerInterface,
                          public XQManagerBase,
                          public protocol::MucEventHandler,
                          public XQConnectionListener,
                          public XQMucCreator {
 public:
  using ChatroomListUpdateCallback = std::function<void(const std::vector<std::shared_ptr<XQChatroom>>&)>;

  // The expiry given to muted members when a mute event names none: 2116-12-31 16:00:00 UTC in ms.
  static constexpr long long kPermanentMuteExpiry = 4638873600000LL;
  // The kick reason that means the user was removed for being offline.
  static constexpr char kKickOfflineReason[] = "chatroom kick offline user";

  // Time limits, settable so that failure paths run fast in tests.
  struct Timeouts {
    std::chrono::milliseconds protocolAnswer{10000};  // join and leave answers
    long attributeRequest = 10;                       // seconds, room-attribute requests
  };

  // A manager over |configManager|, |sessionManager| (its protocol client and callback thread)
  // and |database|, removing room conversations through |chatManager| (not owned; may be null).
  XQChatroomManager(std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQSessionManager> sessionManager,
                    std::shared_ptr<XQDatabase> database, XQChatroomConversationRemover* chatManager);
  ~XQChatroomManager() override;
  XQChatroomManager(const XQChatroomManager&) = delete;
  XQChatroomManager& operator=(const XQChatroomManager&) = delete;

  // ---- Listeners and lookups -------------------------------------------------------------------

  void addListener(XQChatroomManagerListener* listener) override;
  void removeListener(XQChatroomManagerListener* listener) override;
  void clearListeners() override;
  std::shared_ptr<XQChatroom> chatroomWithId(const std::string& roomId) override;
  std::shared_ptr<XQChatroom> joinedChatroomById(const std::string& roomId) override;

  // ---- Administration over REST ----------------------------------------------------------------

  std::vector<std::shared_ptr<XQChatroom>> fetchAllChatrooms(XQError& error) override;
  std::shared_ptr<XQChatroom> createChatroom(const std::string& subject, const std::string& description,
                                             const std::string& message, const XQMucSetting& setting,
                                             const std::vector<std::string>& members, XQError& error) override;
  void destroyChatroom(const std::string& roomId, XQError& error) override;
  std::shared_ptr<XQChatroom> changeChatroomSubject(const std::string& roomId, const std::string& subject,
                                                    XQError& error) override;
  std::shared_ptr<XQChatroom> changeChatroomDescription(const std::string& roomId, const std::string& description,
                                                        XQError& error) override;
  std::shared_ptr<XQChatroom> changeChatroomExtension(const std::string& roomId, const std::string& extension,
                                                      XQError& error) override;
  std::shared_ptr<XQChatroom> fetchChatroomSpecification(const std::string& roomId, XQError& error, bool fetchMembers,
                                                         std::shared_ptr<XQRequestReport> report) override;
  XQCursorResultRaw<std::string> fetchChatroomMembers(const std::string& roomId, const std::string& cursor,
                                                      int pageSize, XQError& error,
                                                      std::shared_ptr<XQRequestReport> report) override;
  XQCursorResultRaw<std::shared_ptr<XQBaseObject>> fetchChatroomsWithCursor(const std::string& cursor, int pageSize,
                                                                            XQError& error) override;
  XQPageResultRaw<std::shared_ptr<XQBaseObject>> fetchChatroomsWithPage(int pageNumber, int pageSize,
                                                                        XQError& error) override;
  std::shared_ptr<XQChatroom> transferChatroomOwner(const std::string& roomId, const std::string& newOwner,
                                                    XQError& error) override;
  std::shared_ptr<XQChatroom> addChatroomAdmin(const std::string& roomId, const std::string& member,
                                               XQError& error) override;
  std::shared_ptr<XQChatroom> removeChatroomAdmin(const std::string& roomId, const std::string& member,
                                                  XQError& error) override;
  std::shared_ptr<XQChatroom> muteChatroomMembers(const std::string& roomId, const std::vector<std::string>& members,
                                                  long long muteDuration, XQError& error) override;
  std::shared_ptr<XQChatroom> unmuteChatroomMembers(const std::string& roomId,
                                                    const std::vector<std::string>& members, XQError& error) override;
  std::shared_ptr<XQChatroom> addWhiteListMembers(const std::string& roomId, const std::vector<std::string>& members,
                                                  XQError& error) override;
  std::shared_ptr<XQChatroom> removeWhiteListMembers(const std::string& roomId,
                                                     const std::vector<std::string>& members,
                                                     XQError& error) override;
  std::shared_ptr<XQChatroom> muteAllChatroomMembers(const std::string& roomId, XQError& error) override;
  std::shared_ptr<XQChatroom> unmuteAllChatroomMembers(const std::string& roomId, XQError& error) override;
  std::vector<std::pair<std::string, long long>> fetchChatroomMutes(const std::string& roomId, int pageNumber,
                                                                    int pageSize, XQError& error) override;
  std::vector<std::string> fetchChatroomWhiteList(const std::string& roomId, XQError& error) override;
  bool fetchIsMemberInWhiteList(const std::string& roomId, XQError& error) override;
  bool fetchIsMemberInMuteList(const std::string& roomId, XQError& error) override;
  std::shared_ptr<XQChatroom> removeChatroomMembers(const std::string& roomId,
                                                    const std::vector<std::string>& members, XQError& error) override;
  std::shared_ptr<XQChatroom> blockChatroomMembers(const std::string& roomId, const std::vector<std::string>& members,
                                                   XQError& error) override;
  std::shared_ptr<XQChatroom> unblockChatroomMembers(const std::string& roomId,
                                                     const std::vector<std::string>& members, XQError& error) override;
  std::vector<std::string> fetchChatroomBans(const std::string& roomId, int pageNumber, int pageSize,
                                             XQError& error) override;
  std::string fetchChatroomAnnouncement(const std::string& roomId, XQError& error) override;
  std::shared_ptr<XQChatroom> updateChatroomAnnouncement(const std::string& roomId, const std::string& announcement,
                                                         XQError& error) override;

  // ---- Joining and leaving ---------------------------------------------------------------------

  std::shared_ptr<XQChatroom> joinChatroom(const std::string& roomId, XQError& error, const std::string& ext,
                                           bool leaveOtherRooms) override;
  void leaveChatroom(const std::string& roomId, XQError& error) override;
  // Queues on "ChatroomTaskQueue" the leaves still owed to the server.
  void leavePendingChatrooms();
  // Leaves over REST, in the background, every room that the store lists.
  void leaveAllJoinedChatrooms();
  // Applies the room information of |room|'s last join answer to the room.
  void updateChatroomWithInfoWhenJoin(std::shared_ptr<XQChatroom> room);

  // ---- Room attributes -------------------------------------------------------------------------

  std::string addChatRoomMetaData(const std::string& roomId, std::string body, XQError& error, bool forced) override;
  std::string fetchChatRoomMetaFromSever(const std::string& roomId, std::vector<std::string> keys,
                                         XQError& error) override;
  std::string removeChatRoomMetaFromSever(const std::string& roomId, std::vector<std::string> keys, XQError& error,
                                          bool forced) override;
  // The failed-key text of a set or remove |reply|; sets |error|.
  std::string parserKeyValues(std::string reply, XQError& error);
  // The failed-key text of the "errorKeys" object |errorKeys| of a reply that counted |count| keys.
  std::string mapRoomAttributesFailureErrorDescToCode(const rapidjson::Value& errorKeys, unsigned int count,
                                                      XQError& error);
  // |path| followed by "?" and, with a device resource, "&resource=" and the resource.
  std::string getUrlAppendMultiResource(const std::string& path);
  // The code of a failed attribute request answered with |status| and |reply|; |retry| is set
  // when the call should try once more (after the token was renewed).
  int processGeneralRESTResponseError(long status, const std::string& reply, bool& retry, std::string& baseUrl);

  // ---- Life cycle and events -------------------------------------------------------------------

  void onInit() override;
  void onDestroy() override;
  std::shared_ptr<XQChatroom> createChatroomWithId(const std::string& roomId) override;
  void handleMUCOperation(const protocol::MUCBody& body) override;
  void onConnect(const std::string& info) override;
  void onDisconnect(std::shared_ptr<XQError> error, const std::string& info, const std::string& reason) override;

  // Replaces the function told the joined rooms after each change.
  void setChatroomListUpdateCallback(ChatroomListUpdateCallback callback);
  void setTimeouts(const Timeouts& timeouts);
  // The REST client of rooms, for its own settings.
  XQMucManager& mucManager() { return *mMucManager; }

  // ---- Helpers of the joined rooms and the room objects -----------------------------------------

  // The gate of the administrative operations: the joined room after a session check, or the
  // room whose details was fetched (702 when the user is not in it); 700 and null for "".
  std::shared_ptr<XQChatroom> getValidJoinedChatroomById(const std::string& roomId, XQError& error,
                                                         std::shared_ptr<XQRequestReport> report);
  // Adds |room| to the joined rooms and the store (once) and tells the list-update function.
  void insertMyChatroom(std::shared_ptr<XQChatroom> room);
  // insertMyChatroom without telling anyone; true when |room| was not among the joined rooms.
  bool addMyChatroom(const std::shared_ptr<XQChatroom>& room);
  // Removes |roomId| from the joined rooms and the store, with its conversation when
  // |removeConversation|, and tells the list-update function; nothing for a room not joined.
  void removeMyChatroom(const std::string& roomId, bool removeConversation);
  // Makes the protocol room object of |room| on the session's protocol client.
  void initChatroom(std::shared_ptr<XQChatroom> room);
  // Whether leaving a room removes its conversation.
  bool shouldDeleteConversation();
  // The joined room |roomId|, or the room object after its details was asked for.
  std::shared_ptr<XQChatroom> getChatroomWithSpecification(const std::string& roomId);
  // Whether a details change of |key| stamped |timestamp| is not older than the newest one
  // applied for |roomId| and |key|; an accepted |timestamp| becomes the newest.
  bool checkAndSaveSpecificationChangedTimestamp(const std::string& roomId, const std::string& key,
                                                 unsigned long long timestamp);
  // Sets the member count of |room| to |count|; a negative count is refused with a log line.
  void changeChatroomMemberCount(std::shared_ptr<XQChatroom> room, int count);
  // Drops the entries of room objects that are gone.
  void clearReleasedChatrooms();
  // Hands the joined rooms, by room id, to the list-update function on the calling thread.
  void callbackMyChatroomListUpdate();
  // |members| without the current user and without repeats, in their order.
  std::vector<std::string> removeLoginUserAndDuplicate(const std::vector<std::string>& members);

  // ---- Callback functions: each queues one task on the callback thread -------------------------

  void callbackLeaveChatroom(const std::string& roomId, XQMuc::XQMucLeaveReason reason);
  void callbackChatroomSpecificationChanged(const std::string& roomId, const std::string& changeText);
  void callbackMemberJoin(const std::string& roomId, const std::string& user, int memberCount, const std::string& ext);
  void callbackMemberLeave(const std::string& roomId, const std::string& user, int memberCount);
  void callbackAddMutes(const std::string& roomId, const std::vector<std::string>& members, long long muteExpire);
  void callbackAddMutes(const std::string& roomId, const std::map<std::string, long long>& mutes);
  void callbackRemoveMutes(const std::string& roomId, const std::vector<std::string>& members);
  void callbackAddWhiteList(const std::string& roomId, const std::vector<std::string>& members);
  void callbackRemoveWhiteList(const std::string& roomId, const std::vector<std::string>& members);
  void callbackAllMembersMuted(const std::string& roomId);
  void callbackAllMembersUnmuted(const std::string& roomId);
  void callbackAddAdmin(const std::string& roomId, const std::string& user);
  void callbackRemoveAdmin(const std::string& roomId, const std::string& user);
  void callbackAssignOwner(const std::string& roomId, const std::string& newOwner, const std::string& oldOwner);
  void callbackUpdateAnnouncement(const std::string& roomId, const std::string& announcement);
  void callbackChatRoomMetaChanged(std::string roomId, const std::string& attributes, std::string user);
  void callbackChatRoomMetaRemoved(std::string roomId, const std::string& attributes, std::string user);

 private:
  friend class test::XQChatroomManagerPeer;

  // The current user's name.
  std::string currentUser() const;
  // The operations object that joins and leaves |room| over the chat protocol, its answer wait set
  // to this manager's; null for a room without one.
  XQChatroomPrivate* protocolRoom(XQChatroom& room);
  // A join or leave waits for its answer up to the answer time per attempt, across a logout and
  // the next login if need be. True when the login that |login| (the session's login count)
  // names has ended: |error| gets 205 and |what| is logged; the caller then stops, so that
  // nothing of it acts on the next user's rooms, store or server account.
  bool loginEnded(uint64_t login, XQError& error, const char* what) const;
  // Whether the owner option forbids |room|'s owner, the current user, to leave.
  bool ownerMayNotLeave(bool canOwnerLeave, XQChatroom& room) const;
  // Queues |task| on the callback thread; runs nothing when there is none. The task runs only
  // while the manager lives.
  void post(std::function<void()> task);
  // Calls |call| on every listener under the set's lock.
  void forEachListener(const std::function<void(XQChatroomManagerListener*)>& call);
  // The room of a callback task for |roomId| and the listener pass after |change| (skipped for "").
  void notifyRoom(const std::string& roomId, const std::function<void(XQChatroom& room)>& change,
                  const std::function<void(XQChatroomManagerListener*, std::shared_ptr<XQChatroom>)>& call);
  // The details change |changeText| applied to |room|, the room of |roomId|.
  void applySpecificationChange(const std::string& roomId, std::shared_ptr<XQChatroom> room,
                                const std::string& changeText);
  // Shared bodies of the change, role and list operations.
  std::shared_ptr<XQChatroom> changeChatroomAttribute(const std::string& roomId, XQMucManager::MucAttributeType type,
                                                      const std::string& value, XQError& error);
  std::shared_ptr<XQChatroom> chatroomRoleOperation(const std::string& roomId,
                                                    XQMucManager::MucRoleOperationType type,
                                                    const std::string& user, XQError& error);
  std::shared_ptr<XQChatroom> chatroomListOperation(const std::string& roomId,
                                                    XQMucManager::MucListOperationType type,
                                                    const std::vector<std::string>& members, XQError& error,
                                                    XQReportEvent::OperationType reportType);
  // Runs one gated room operation: the report of |type|, the gate, then |call| on the room.
  std::shared_ptr<XQChatroom> gated(const std::string& roomId, XQReportEvent::OperationType type, XQError& error,
                                    const std::function<void(std::shared_ptr<XQChatroom> room,
                                                             std::shared_ptr<XQRequestReport> report)>& call);
  // One room-attribute request: |method| to |path| with the JSON |body|, at most two attempts.
  struct AttributeCall;
  std::string runAttributeCall(AttributeCall& call, XQError& error);

  XQSet<XQChatroomManagerListener*> mListeners;
  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQSessionManager> mSessionManager;
  std::unique_ptr<protocol::ChatClient>* mChatClient;
  std::shared_ptr<XQDatabase> mDatabase;
  XQChatroomConversationRemover* mChatManager;
  XQMucManager* mMucManager = nullptr;
  std::string mChatDomain;
  std::string mGroupDomain;
  XQMap<std::string, std::shared_ptr<XQChatroom>> mMyChatrooms;
  XQMap<std::string, std::weak_ptr<XQChatroom>> mAllChatrooms;
  XQMap<std::string, std::shared_ptr<XQChatroom>> mPendingLeaveChatrooms;
  ChatroomListUpdateCallback mChatroomListUpdateCallback;
  std::shared_ptr<XQTaskQueue::XQTaskQueueThread> mCallbackThread;
  std::shared_ptr<XQTaskQueue::XQTaskQueueThread> mChatroomTaskThread;
  // What the callback tasks check before they reach the manager; the destructor closes it.
  XQLifetimeGuard mLifetime;
  std::recursive_mutex mJoinLeaveMutex;
  // Held by onDestroy and by the joined-room writes a details answer brings, with the login
  // checked under it (XQLoginUserCheck::writeIfCurrent).
  std::recursive_mutex mLoginEndMutex;
  XQMap<std::string, XQMap<std::string, unsigned long long>> mSpecificationChangedTimestamps;
  std::mutex mSettingsMutex;  // guards the provider, the time limits and the list-update function
  Timeouts mTimeouts;
};

}  // namespace tenvik
