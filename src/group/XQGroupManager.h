#pragma once
// The core group manager: keeps exactly one live XQGroup per group id (the group objects map),
// the groups the logged-in user belongs to (the joined-group cache, mirrored in the store), the
// groups read while not a member (the public-group cache) and the ids the server no longer
// knows; carries every group operation to the server over its own group REST client and brings
// the caches, the store and the listeners up to date. Made and owned by the core client; the
// protocol client reaches it as MUC and multi-device handler, the REST client as object factory.
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/XQLifetimeGuard.h"
#include "foundation/XQManagerBase.h"
#include "foundation/XQMap.h"
#include "foundation/XQReportEvent.h"
#include "foundation/XQRequestReport.h"
#include "foundation/XQSet.h"
#include "foundation/XQTaskQueue.h"
#include "protocol/ChatClient.h"
#include "protocol/MucEventHandler.h"
#include "protocol/MultiDevicesEventHandler.h"
#include "src/config/XQConfigManager.h"
#include "src/config/XQLoginUserCheck.h"
#include "src/group/XQGroupChatManagerInterface.h"
#include "src/group/XQGroupManagerInterface.h"
#include "src/group/XQMucCreator.h"
#include "src/group/XQMucManager.h"
#include "src/session/XQConnectionListener.h"
#include "src/session/XQMultiDevicesCallbackInterface.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQDatabase.h"

namespace tenvik {

namespace test {
class XQGroupManagerPeer;
}

class XQGroupManager : public XQGroupManagerInterface,
                       public XQManagerBase,
                       public protocol::MucEventHandler,
                       public XQConnectionListener,
                       public XQMucCreator,
                       public protocol::MultiDevicesEventHandler {
 public:
  // Members asked for per page when a details read also reads the members, and groups
  // asked for per page of the full joined-group download.
  static constexpr int kMembersPageSize = 200;
  static constexpr int kGroupsPageSize = 200;

  // A manager over the shared |configManager|, |sessionManager| and |database|, removing group
  // conversations through |chatManager| (not owned; may be null). Registers itself with the
  // session's protocol client when one exists.
  XQGroupManager(std::shared_ptr<XQConfigManager> configManager, std::shared_ptr<XQSessionManager> sessionManager,
                 std::shared_ptr<XQDatabase> database, XQGroupChatManagerInterface* chatManager);
  ~XQGroupManager() override;
  XQGroupManager(const XQGroupManager&) = delete;
  XQGroupManager& operator=(const XQGroupManager&) = delete;

  // The group REST client (tests shorten its time-outs).
  XQMucManager& mucManager() { return *mMucManager; }

  // ---- Listeners, lifecycle, lookups -------------------------------------------------------------

  void addListener(XQGroupManagerListener* listener) override;
  void removeListener(XQGroupManagerListener* listener) override;
  void clearListeners() override;
  bool cleanAllGroupsFromDB() override;
  std::shared_ptr<XQGroup> groupWithId(const std::string& groupId) override;

  void onInit() override;
  // At logout: forgets every group object and empties the caches; listeners stay.
  void onDestroy() override;
  std::shared_ptr<XQGroup> createGroupWithId(const std::string& groupId) override;
  void onConnect(const std::string& info) override;
  void onDisconnect(std::shared_ptr<XQError> error, const std::string& info, const std::string& reason) override;

  // The joined group |groupId| (loading the list from the store first when needed); null when
  // not joined or not logged in.
  std::shared_ptr<XQGroup> joinedGroupById(const std::string& groupId);
  // The group |groupId| of the public-group cache; null when absent or not logged in.
  std::shared_ptr<XQGroup> publicGroupById(const std::string& groupId);
  // The joined group |groupId|, else the group after a details read (null for an empty id).
  std::shared_ptr<XQGroup> getGroupWithSpecification(const std::string& groupId);
  // The public-group cache's group, null for a known invalid id, else getGroupWithSpecification.
  std::shared_ptr<XQGroup> getGroupFromCacheOrServer(const std::string& groupId);
  // The joined group whose record is |record|; null when none.
  std::shared_ptr<XQGroup> joinedGroup(const XQMucPrivate* record);
  // The checks before joining |groupId|: 600 empty id, 601 with the group when joined, else the
  // session check. A null group with no error means the id may be joined.
  std::shared_ptr<XQGroup> getValidNotJoinedGroupById(const std::string& groupId, XQError& error);
  // The checks before operating on the joined group |groupId|: 600 empty id, the session check,
  // or a details read giving 602 when the user is not a member; the group when there is one.
  std::shared_ptr<XQGroup> getValidJoinedGroupById(const std::string& groupId, XQError& error,
                                                   std::shared_ptr<XQRequestReport> report);
  // Drops the entries of group objects nobody holds any more.
  void clearReleasedGroups();
  std::shared_ptr<XQGroup> fetchGroupSpecification(const std::string& groupId, XQError& error, bool fetchMembers,
                                                   std::shared_ptr<XQRequestReport> report) override;
  // The details read behind fetchGroupSpecification. With |failRefusedStore| (the host's own read)
  // a joined group whose row the store refuses (a full disk) fails the read with 3 and is taken
  // back out of the list; the reads the manager makes on its own way (creating a group, the checks
  // before leaving or administering one) keep the group listed and answer as the server did.
  std::shared_ptr<XQGroup> readGroupSpecification(const std::string& groupId, XQError& error, bool fetchMembers,
                                                  std::shared_ptr<XQRequestReport> report, bool failRefusedStore);

  // ---- Joined-group list and public lists --------------------------------------------------------

  std::vector<std::shared_ptr<XQGroup>> loadAllMyGroupsFromDB() override;
  std::vector<std::shared_ptr<XQGroup>> allMyGroups(XQError& error) override;
  std::vector<std::shared_ptr<XQGroup>> fetchAllMyGroups(XQError& error) override;
  std::vector<std::shared_ptr<XQGroup>> fetchAllMyGroupsWithPage(int pageNum, int pageSize, XQError& error) override;
  std::vector<std::shared_ptr<XQGroup>> fetchAllMyGroupsWithPage(int pageNum, int pageSize, bool needAffiliations,
                                                                 bool needRole, XQError& error) override;
  int fetchMyGroupsCount(XQError& error) override;
  XQCursorResultRaw<std::shared_ptr<XQBaseObject>> fetchPublicGroupsWithCursor(const std::string& cursor,
                                                                               int pageSize, XQError& error) override;
  XQPageResultRaw<std::shared_ptr<XQBaseObject>> fetchPublicGroupsWithPage(int pageNum, int pageSize,
                                                                           XQError& error) override;
  // Replaces the joined-group list with |groups|; groups no longer in it lose their rows and
  // (with the option on) their conversations. False when the store refused the new list (its
  // group rows then stay as they were).
  bool updateMyGroups(const std::vector<std::shared_ptr<XQGroup>>& groups);
  // Adds |group| to the joined-group list and the store unless its id is listed already; true
  // when it was added. With |refused| given, a group whose row the store refuses (a full disk) is
  // taken back out of the list, nobody told, and |refused| set: the read that listed it fails, and
  // asked again it adds and stores the group.
  bool insertMyGroup(std::shared_ptr<XQGroup> group, bool* refused = nullptr);
  // Files |group|, which the user joined on the server, as joined while |login| is current (else
  // |error| 205 and nothing kept): listed and its row written, also when the join's own event
  // listed it first (the row then gets the details read since). A row the store refuses (a full
  // disk) leaves the group unlisted and sets |error| to 3 with the refused-write text, so that a
  // details read asked again lists and stores it.
  void fileJoinedGroup(const XQLoginUserCheck& login, const std::shared_ptr<XQGroup>& group, XQError& error,
                       const std::string& what);
  // Drops |groupId| from the joined-group list after the user left it or lost it; false when the
  // store refused a removal (the group's row, its do-not-disturb row or reminder type, or its
  // conversation), which would bring the group or its messages back at the next login.
  bool removeMyGroup(const std::string& groupId);
  // Tells the listeners, on the callback thread, of the joined-group list as it is now.
  void callbackMyGroupListUpdate();

  // ---- Membership --------------------------------------------------------------------------------

  std::shared_ptr<XQGroup> createGroup(const std::string& subject, const std::string& description,
                                       const std::string& welcome, const XQMucSetting& setting,
                                       const std::vector<std::string>& members, XQError& error) override;
  std::shared_ptr<XQGroup> joinPublicGroup(const std::string& groupId, XQError& error) override;
  std::shared_ptr<XQGroup> applyJoinPublicGroup(const std::string& groupId, const std::string& nickname,
                                                const std::string& message, XQError& error) override;
  void leaveGroup(const std::string& groupId, XQError& error) override;
  void destroyGroup(const std::string& groupId, XQError& error) override;
  std::shared_ptr<XQGroup> acceptJoinGroupApplication(const std::string& groupId, const std::string& applicant,
                                                      XQError& error) override;
  std::shared_ptr<XQGroup> declineJoinGroupApplication(const std::string& groupId, const std::string& applicant,
                                                       const std::string& reason, XQError& error) override;
  std::shared_ptr<XQGroup> acceptInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                                     XQError& error) override;
  void declineInvitationFromGroup(const std::string& groupId, const std::string& inviter, const std::string& reason,
                                  XQError& error) override;
  std::shared_ptr<XQGroup> searchPublicGroup(const std::string& groupId, XQError& error) override;
  // |members| without the logged-in user and without repeats, in their first order.
  std::vector<std::string> removeLoginUserAndDuplicate(const std::vector<std::string>& members);

  // ---- Administration and content ----------------------------------------------------------------

  // Sets attribute |type| (0 name, 1 description, 2 extension) of |groupId| to |value|.
  std::shared_ptr<XQGroup> changeGroupAttribute(const std::string& groupId, int type, const std::string& value,
                                                XQError& error);
  // Runs the member-list change |operation| for |members| (|welcome| with additions).
  std::shared_ptr<XQGroup> groupListOperation(const std::string& groupId, XQMucManager::MucListOperationType operation,
                                              const std::vector<std::string>& members, XQError& error,
                                              const std::string& welcome);
  // Runs the role change |operation| for |user|; nothing is sent for the logged-in user.
  std::shared_ptr<XQGroup> groupRoleOperation(const std::string& groupId, XQMucManager::MucRoleOperationType operation,
                                              const std::string& user, XQError& error);

  std::shared_ptr<XQGroup> addGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                           const std::string& welcome, XQError& error) override;
  std::shared_ptr<XQGroup> removeGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                              XQError& error) override;
  std::shared_ptr<XQGroup> blockGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                             XQError& error, const std::string& reason) override;
  std::shared_ptr<XQGroup> unblockGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                               XQError& error) override;
  std::shared_ptr<XQGroup> changeGroupSubject(const std::string& groupId, const std::string& subject,
                                              XQError& error) override;
  std::shared_ptr<XQGroup> changeGroupDescription(const std::string& groupId, const std::string& description,
                                                  XQError& error) override;
  std::shared_ptr<XQGroup> changeGroupExtension(const std::string& groupId, const std::string& extension,
                                                XQError& error) override;
  XQCursorResultRaw<std::string> fetchGroupMembers(const std::string& groupId, const std::string& cursor, int pageSize,
                                                  XQError& error, std::shared_ptr<XQRequestReport> report) override;
  std::vector<std::string> fetchGroupBans(const std::string& groupId, int pageNum, int pageSize,
                                          XQError& error) override;
  std::shared_ptr<XQGroup> blockGroupMessage(const std::string& groupId, XQError& error) override;
  std::shared_ptr<XQGroup> unblockGroupMessage(const std::string& groupId, XQError& error) override;
  std::shared_ptr<XQGroup> transferGroupOwner(const std::string& groupId, const std::string& newOwner,
                                              XQError& error) override;
  std::shared_ptr<XQGroup> addGroupAdmin(const std::string& groupId, const std::string& user, XQError& error) override;
  std::shared_ptr<XQGroup> removeGroupAdmin(const std::string& groupId, const std::string& user,
                                            XQError& error) override;
  std::shared_ptr<XQGroup> muteGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                            int64_t muteDuration, XQError& error) override;
  std::shared_ptr<XQGroup> unmuteGroupMembers(const std::string& groupId, const std::vector<std::string>& members,
                                              XQError& error) override;
  std::shared_ptr<XQGroup> addWhiteListMembers(const std::string& groupId, const std::vector<std::string>& members,
                                               XQError& error) override;
  std::shared_ptr<XQGroup> removeWhiteListMembers(const std::string& groupId, const std::vector<std::string>& members,
                                                  XQError& error) override;
  std::shared_ptr<XQGroup> muteAllGroupMembers(const std::string& groupId, XQError& error) override;
  std::shared_ptr<XQGroup> unmuteAllGroupMembers(const std::string& groupId, XQError& error) override;
  std::vector<std::pair<std::string, int64_t>> fetchGroupMutes(const std::string& groupId, int pageNum, int pageSize,
                                                               XQError& error) override;
  std::vector<std::string> fetchGroupWhiteList(const std::string& groupId, XQError& error) override;
  bool fetchIsMemberInWhiteList(const std::string& groupId, XQError& error) override;
  bool fetchIsMemberInMuteList(const std::string& groupId, XQError& error) override;
  std::shared_ptr<XQMucSharedFile> uploadGroupSharedFile(const std::string& groupId, const std::string& filePath,
                                                         std::shared_ptr<XQCallback> callback,
                                                         XQError& error) override;
  std::vector<std::shared_ptr<XQMucSharedFile>> fetchGroupSharedFiles(const std::string& groupId, int pageNum,
                                                                      int pageSize, XQError& error) override;
  std::shared_ptr<XQGroup> downloadGroupSharedFile(const std::string& groupId, const std::string& filePath,
                                                   const std::string& sharedFileId,
                                                   std::shared_ptr<XQCallback> callback, XQError& error) override;
  std::shared_ptr<XQGroup> deleteGroupSharedFile(const std::string& groupId, const std::string& sharedFileId,
                                                 XQError& error) override;
  std::string fetchGroupAnnouncement(const std::string& groupId, XQError& error) override;
  std::shared_ptr<XQGroup> updateGroupAnnouncement(const std::string& groupId, const std::string& announcement,
                                                   XQError& error) override;

  // ---- Group events ------------------------------------------------------------------------------

  // Routes the group event |body| (chat-room and thread events are left to their managers): the
  // user's own membership results are applied at once, every other event becomes a notification.
  void handleMUCOperation(const protocol::MUCBody& body) override;
  // The attributes of a member-attribute event text |ext| ("properties", string values only);
  // |userId| takes its "username" when it has one.
  static std::unordered_map<std::string, std::string> convertEventInfoExtToMap(const std::string& ext,
                                                                               std::string& userId);

  // The notifications: each posts one task to the callback thread, which brings the group up to
  // date with the event and then tells the listeners.
  void callbackDirectJoinedGroup(const std::string& groupId, const std::string& inviter, const std::string& message);
  void callbackAssignOwner(const std::string& groupId, const std::string& newOwner, const std::string& oldOwner);
  void callbackInviteToJoinGroup(const std::string& groupId, const std::string& groupName, const std::string& inviter,
                                 const std::string& message);
  // Accepts the invitation and tells the listeners only when that succeeded.
  void callbackAutoAcceptInvite(const std::string& groupId, const std::string& inviter, const std::string& message);
  void callbackInviteAcception(const std::string& groupId, const std::string& invitee);
  void callbackInviteDecline(const std::string& groupId, const std::string& invitee, const std::string& reason);
  void callbackApplyToJoinGroup(const std::string& groupId, const std::string& applicant, const std::string& reason);
  void callbackAcceptionFromGroup(const std::string& groupId);
  void callbackRejectionFromGroup(const std::string& groupId, const std::string& reason, const std::string& decliner,
                                  const std::string& applicant);
  void callbackLeaveGroup(const std::string& groupId, XQMuc::XQMucLeaveReason reason);
  // Applies the details change text |changeText| (fields gated by their change times).
  void callbackGroupSpecificationChanged(const std::string& groupId, const std::string& changeText);
  void callbackMemberJoin(const std::string& groupId, const std::string& member, int memberCount);
  void callbackMemberLeave(const std::string& groupId, const std::string& member, int memberCount);
  void callbackAddAdmin(const std::string& groupId, const std::string& admin);
  void callbackRemoveAdmin(const std::string& groupId, const std::string& admin);
  void callbackAddMutes(const std::string& groupId, const std::vector<std::string>& members, long long muteExpire);
  void callbackRemoveMutes(const std::string& groupId, const std::vector<std::string>& members);
  void callbackUpdateAnnouncement(const std::string& groupId, const std::string& announcement);
  void callbackAddShareFile(const std::string& groupId, const std::string& fileJson);
  void callbackDeleteShareFile(const std::string& groupId, const std::string& fileId);
  void callbackAddWhiteList(const std::string& groupId, const std::vector<std::string>& members);
  void callbackRemoveWhiteList(const std::string& groupId, const std::vector<std::string>& members);
  void callbackAllMembersMuted(const std::string& groupId);
  void callbackAllMembersUnmuted(const std::string& groupId);
  void callbackGroupDisable(const std::string& groupId);
  void callbackGroupEnable(const std::string& groupId);
  // Nothing for an empty |groupId|.
  void callbackGroupMemberMetaChanged(std::string groupId,
                                      const std::unordered_map<std::string, std::string>& attributes,
                                      std::string member, std::string operatorId);

  // ---- Member attributes -------------------------------------------------------------------------

  using MemberAttributes = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;
  MemberAttributes fetchMemberAttributes(const std::string& groupId, const std::vector<std::string>& userIds,
                                         const std::vector<std::string>& keys, XQError& error) override;
  void setMemberAttributes(const std::string& groupId, const std::string& userId,
                           const std::unordered_map<std::string, std::string>& attributes, XQError& error) override;
  // |url| (ending in "?" or holding a query) with the device resource appended when there is one.
  std::string getUrlAppendMultiResource(const std::string& url);
  // Reads the member-attribute reply |response| of |status| into |result|; returns the error
  // code. A 401 renews the token once (|retry| set), a server error moves |url| to the backup
  // REST host's base URL (|retry| set when there is one).
  int parserGeneralRESTResponse(long status, std::string& response, MemberAttributes& result, std::string& url,
                                bool& retry);
  // Sets the time-out interval of the member-attribute requests in seconds (10 unless set).
  void setMemberAttributesTimeout(long seconds) { mMemberAttributesTimeout = seconds; }

  // ---- Events of the user's other devices ------------------------------------------------------

  // Installs the receiver of multi-device group events (not owned; the client, at its start-up).
  void setMultiDevicesCallback(XQMultiDevicesCallbackInterface* callback);
  // Applies the change |operation| that another device of the user made to |groupId| (targets
  // |tos|) and forwards it, as a multi-device event code, to the receiver.
  void handleMultiDevicesGroupEvent(protocol::MUCBody::Operation operation, const std::string& groupId,
                                    const std::vector<protocol::JID*>& tos) override;

  // ---- Event helpers -----------------------------------------------------------------------------

  // The logged-in user's name.
  virtual std::string loginUser() const;
  // The shared file of an upload event's JSON |json| ("data" with "file_id", "file_name",
  // "file_owner", "created", "file_size"); null unless id, name, owner and creation time are given.
  static std::shared_ptr<XQMucSharedFile> sharedFileFromJsonString(const std::string& json);
  // Whether a change of |field| of |groupId| made at |time| may be applied: false when a change
  // with a later time was applied already. Remembers the newest time applied.
  bool checkAndSaveSpecificationChangedTimestamp(const std::string& groupId, std::string field,
                                                 unsigned long long time);
  // Sets the member count of |group| to |count|; a negative count is refused.
  void changeGroupMemberCount(std::shared_ptr<XQGroup> group, int count);

 private:
  friend class test::XQGroupManagerPeer;
  using GroupList = std::vector<std::shared_ptr<XQGroup>>;
  using Clock = std::chrono::steady_clock;

  // One operation's report and start time; close() records the elapsed time and |error|.
  struct Operation {
    Operation(XQReportEvent::OperationType type)
        : report(std::make_shared<XQRequestReport>(type)), start(Clock::now()) {}
    void close(const XQError& error) const;
    std::shared_ptr<XQRequestReport> report;
    Clock::time_point start;
  };

  // removeMyGroup after the server let the user out of |groupId|: a removal the store refused
  // sets |error| to 3 with the refused-write text.
  void refuseUnremoved(const std::string& groupId, XQError& error);
  // Posts |task| to the callback thread; it runs only while the manager lives.
  void postTask(std::function<void()> task);
  // Calls |call| for every listener, in the set's order, under the set's lock.
  void notifyListeners(const std::function<void(XQGroupManagerListener*)>& call);
  void callbackAllMembersMuteChanged(const std::string& groupId, bool muted);
  // Calls the multi-device receiver, when one is installed, with |code|, |groupId| and |members|.
  void forwardMultiDevicesEvent(XQMultiDevicesListener::MultiDevicesOperation code, const std::string& groupId,
                                const std::vector<std::string>& members);
  // Applies another device's |operation| on |members| to the joined |group| and its row.
  void applyOtherDeviceChange(int operation, const std::shared_ptr<XQGroup>& group,
                              const std::vector<std::string>& members, const std::string& user);
  // Applies the fresh fields of |changeText| to |group|; whether the row needs storing.
  bool applySpecificationChange(const std::shared_ptr<XQGroup>& group, const std::string& changeText);
  void callbackGroupDisabledChanged(const std::string& groupId, bool disabled);

  // The session check: 201 when not logged in, 2 without a network.
  bool checkSession(XQError& error, std::shared_ptr<XQRequestReport> report);
  // Whether the session is logged in.
  bool isLoggedIn() const;
  // Whether the options ask to remove a group's conversation when the group is left.
  bool deleteMessagesOnLeaveGroup() const;
  // The session's protocol client, or null.
  protocol::ChatClient* chatClient() const;
  // The joined-group cache's groups in id order.
  GroupList joinedGroupsCopy();
  // Adds the groups of a joined-group page the host asked for under |login| to the list and closes
  // |operation|; the page, or nothing with 3 when the store refused one of its groups (205 when
  // the login ended).
  GroupList addJoinedPage(const XQLoginUserCheck& login, GroupList groups, Operation& operation, XQError& error);
  // Takes |group| back out of the joined-group list, when it is the object listed under its id.
  void unlistGroup(const std::shared_ptr<XQGroup>& group);
  // fetchGroupMembers; with |refused|, set when the store, open, refused the group's row.
  XQCursorResultRaw<std::string> readMembersPage(const std::string& groupId, const std::string& cursor, int pageSize,
                                                 XQError& error, std::shared_ptr<XQRequestReport> report,
                                                 bool* refused);
  // The common frame of a joined-group operation: report |type|, the joined-group check, then
  // |step| (only without an error), then the report is closed.
  std::shared_ptr<XQGroup> joinedGroupOperation(const std::string& groupId, XQReportEvent::OperationType type,
                                                XQError& error,
                                                const std::function<void(const std::shared_ptr<XQGroup>&, Operation&)>& step);

  // Shared with the notification tasks, which may still run after the manager is gone.
  std::shared_ptr<XQSet<XQGroupManagerListener*>> mListeners = std::make_shared<XQSet<XQGroupManagerListener*>>();
  XQMap<std::string, std::shared_ptr<XQGroup>> mJoinedGroups;
  XQMap<std::string, std::shared_ptr<XQGroup>> mPublicGroups;
  XQSet<std::string> mInvalidGroups;
  XQMap<std::string, std::weak_ptr<XQGroup>> mGroupObjects;
  std::shared_ptr<XQConfigManager> mConfigManager;
  std::shared_ptr<XQSessionManager> mSessionManager;
  std::unique_ptr<protocol::ChatClient>* mChatClientSlot;
  std::shared_ptr<XQDatabase> mDatabase;
  XQGroupChatManagerInterface* mChatManager;
  std::unique_ptr<XQMucManager> mMucManager;
  std::shared_ptr<XQTaskQueue::XQTaskQueueThread> mCallbackThread;
  std::atomic<bool> mJoinedGroupsLoaded{false};
  // The last load of the joined groups from the store came back cut short (the list could not be
  // read whole): the next one adds to the cached list instead of emptying it first.
  std::atomic<bool> mJoinedGroupsLoadFailed{false};
  std::recursive_mutex mCallbackMutex;
  // Held by onDestroy and by the joined-group writes a server answer brings, with the login
  // checked under it (XQLoginUserCheck::writeIfCurrent): such a write lands wholly before the
  // clean-up of a logout or not at all.
  std::recursive_mutex mLoginEndMutex;
  XQMultiDevicesCallbackInterface* mMultiDevicesCallback = nullptr;
  XQMap<std::string, XQMap<std::string, uint64_t>> mSpecificationChangeTimes;
  // What the notification tasks check before they reach the manager; the destructor closes it.
  XQLifetimeGuard mLifetime;
  long mMemberAttributesTimeout = 10;
};

}  // namespace tenvik
