#pragma once
// The per-group operations object over one protocol room: its lock, its chat-room flag and its
// id. The protocol side (the handler of the room's operation answers, the protocol room object)
// lives in the groups subsystem above this layer and is attached here as a ProtocolSide.
// The blocking protocol operations (create, join, leave, invite, kick, ...) are defined with the
// core too: each sends one operation through the room object and waits, on a keyed wait of this
// object's semaphore tracker, for the server's answer.
// It also keeps what the older group REST interface reports of the group (subject, description,
// owner, settings, member count, message block, member and block lists); those REST calls are
// defined with the core (they need its configuration manager) and the readers here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "foundation/XQSemaphoreTracker.h"
#include "src/message/XQGroupSetting.h"
#include "src/message/XQMucSendGate.h"

namespace tenvik {

namespace protocol {
class ChatClient;
class JID;
class MUC;
}  // namespace protocol

class XQConfigManager;

class XQGroupPrivate {
 public:
  // What the groups subsystem attaches to talk to the room over the chat protocol; it is
  // destroyed with the operations object, under the object's lock.
  class ProtocolSide {
   public:
    virtual ~ProtocolSide() = default;
  };

  // Makes the operations object of the group or, when |isChatroom|, chat room |mucId|, with no
  // protocol side yet.
  XQGroupPrivate(const std::string& mucId, bool isChatroom)
      : mIsChatroom(isChatroom), mMucId(mucId), mSemaphoreTracker(std::make_shared<XQSemaphoreTracker>()) {}
  virtual ~XQGroupPrivate();
  XQGroupPrivate(const XQGroupPrivate&) = delete;
  XQGroupPrivate& operator=(const XQGroupPrivate&) = delete;

  // Whether the object was made for a chat room (its errors then take chat-room codes).
  bool isChatroom() const { return mIsChatroom; }
  // The id of the group or chat room.
  const std::string& mucId() const { return mMucId; }
  // The attached protocol side, or null.
  ProtocolSide* protocolSide() const;
  // The attached protocol side, shared, or null.
  std::shared_ptr<ProtocolSide> sharedProtocolSide() const;
  // Attaches |side| in place of any earlier one.
  void setProtocolSide(std::unique_ptr<ProtocolSide> side);

  // ---- Protocol operations (defined with the core) ------------------------------------------------

  // How long a blocking operation waits for the server's answer before giving 301.
  static constexpr std::chrono::milliseconds kOperationTimeout{10000};

  // Makes the protocol room object of |roomJid| on |client|, sending as |userName| to the service
  // at |chatDomain|; keeps an object already made on the same client, replaces one of another.
  void createMUCRoomIfNecessary(protocol::ChatClient* client, const std::string& userName,
                                const std::string& chatDomain, const protocol::JID& roomJid);
  // Drops the protocol room object; operations still waiting for their answers return 0, and one
  // held behind a leave that has not gone out returns 602 (702 for a chat room) unsent.
  void destroyMUCRoomIfNecessary();
  // Ends every waiting operation of this object with |code|.
  void cancelBlockingOperation(int code);
  // Whether an operation numbered |operation| waits for its answer.
  bool isBusyForOperation(int operation);
  // The wait key of |operation|: "muc_", |metaId| when not 0 else the id, "_", the operation.
  std::string identifierForOperation(int operation, uint64_t metaId) const;
  // The status text of the last answered join (what the server tells of a joined chat room).
  std::string getChatRoomInfoWhenJoin() const;
  // Keeps |info| as the join's status text.
  void setChatRoomInfoWhenJoin(const std::string& info);
  // Sets how long blocking operations wait (tests shorten it).
  void setOperationTimeout(std::chrono::milliseconds timeout) { mOperationTimeoutMs = timeout.count(); }
  // Wakes the operation |operation| waiting for its answer with |code|; whether one waited.
  bool notifyOperation(int operation, int code);

  // The blocking operations: each returns an error code (0 also when no room object exists, and
  // then nothing is sent); 301 after the time-out, 302 while the same operation waits.
  int create(const std::string& name, const std::string& description, const XQGroupSetting& setting);
  int create(const std::string& name, const std::string& description, const XQGroupSetting& setting,
             const std::vector<std::string>& members, const std::string& reason);
  int destroyGroup();
  int joinGroup(const std::string& userName, const std::string& ext, bool leaveOtherRooms);
  int leaveGroup(const std::string& text);
  int quiteGroup(const std::string& text);
  int applyJoinGroup(const std::string& text1, const std::string& text2, const std::string& reason);
  int acceptJoinApplication(const std::string& applicant);
  int declineJoinApplication(const std::string& applicant, const std::string& reason);
  int inviteOccupants(const std::vector<std::string>& users, const std::string& reason);
  int acceptInvitation(const std::string& inviter);
  int declineInvitation(const std::string& inviter, const std::string& reason);
  int removeOccupants(const std::vector<std::string>& users);
  int fetchGroupBans();
  int blockOccupants(const std::vector<std::string>& users, const std::string& text);
  int unblockOccupants(const std::vector<std::string>& users);
  int changeSubject(const std::string& subject);
  int changeDescription(const std::string& description);
  int blockMessage(const std::string& text);
  int unblockMessage(const std::string& text);

  // ---- The older group REST interface (the requests are defined with the core) ----------------

  // Reads the group details (with the member list when |withMembers|) over the REST hosts of
  // |configManager|; returns the error code.
  int fetchGroupSpecification(std::shared_ptr<XQConfigManager> configManager, bool withMembers);
  // Reads the block list; returns the error code.
  int fetchGroupBans(std::shared_ptr<XQConfigManager> configManager);
  // Adds |users| to the block list on the server (the kept block list does not change).
  int blockOccupants(std::shared_ptr<XQConfigManager> configManager, const std::vector<std::string>& users);
  // Does nothing in this interface and returns 0.
  int unblockOccupants(std::shared_ptr<XQConfigManager> configManager, const std::vector<std::string>& users);
  // Sets the time-out interval of those requests in seconds (10 unless set).
  void setRestTimeout(long seconds) { mRestTimeout = seconds; }

  // Applies the group |object| when its "groupId" is this id; false (nothing changed) otherwise.
  bool updateFromJsonObject(const rapidjson::Value& object);
  // The settings of the group |object|: style from "public", "membersonly" and "allowinvites",
  // the member limit from "maxusers".
  static std::unique_ptr<XQGroupSetting> groupSettingFromJsonObject(const rapidjson::Value& object);
  // Takes |setting|: its values are copied into the kept settings when there are some; null drops
  // the kept settings.
  void setSetting(std::unique_ptr<XQGroupSetting> setting);
  // Take |users| as the member / block list in place of the kept one; null drops the list.
  void setMembers(std::unique_ptr<std::vector<std::string>> users);
  void setBans(std::unique_ptr<std::vector<std::string>> users);

  // Copies of the kept values, read under the lock.
  std::string subject() const;
  std::string description() const;
  std::string owner() const;
  std::optional<XQGroupSetting> setting() const;
  int membersCount() const;
  bool isMessageBlocked() const;
  std::optional<std::vector<std::string>> members() const;
  std::optional<std::vector<std::string>> bans() const;

 protected:
  mutable std::recursive_mutex mMutex;

 private:
  // Sends |method| |path| (after the REST base URL) with |body| at most twice and returns the
  // code of |reader| for a 2xx answer or of the failure; the block-list calls (|blockList|) also
  // retry host failures, on the backup host for -5, and map 503 to 302 when |busyIs302|.
  int olderRestRequest(const std::shared_ptr<XQConfigManager>& configManager, const std::string& path,
                       const std::string& method, const std::vector<std::string>* users, bool blockList,
                       bool busyIs302, const std::function<int(const std::string&)>& reader);

  // Sends operation |operation| through |send| (given the room object, under no lock of this
  // object), waits for its answer and, on 0, runs |onSuccess| under the lock, after dropping the
  // room object when the operation leaves or destroys the room; the blocking pattern of every
  // operation. The send goes through mSendGate: it is held while a leave is out and never goes
  // out once its wait was ended.
  int blockingOperation(int operation, const std::function<void(protocol::MUC&)>& send,
                        const std::function<void()>& onSuccess);
  // The user name operations are sent as.
  std::string keptUserName() const;
  // Lowers the member count by |removed| when that is below the count.
  void dropMembersCount(size_t removed);

  const bool mIsChatroom;
  const std::string mMucId;
  // Shared so that an operation sending through it keeps it while another thread drops it.
  std::shared_ptr<ProtocolSide> mProtocolSide;
  std::string mChatDomain;
  std::string mUserName;
  std::shared_ptr<XQSemaphoreTracker> mSemaphoreTracker;
  // Orders the operations' sends against a leave and against the ends of their waits.
  XQMucSendGate mSendGate;
  mutable std::mutex mJoinInfoMutex;  // the join info is written on the protocol's receiving thread
  std::string mChatRoomJoinInfo;
  // Set by a caller while another operation of this object may be waiting.
  std::atomic<std::chrono::milliseconds::rep> mOperationTimeoutMs{kOperationTimeout.count()};
  std::string mSubject;
  std::string mDescription;
  std::string mOwner;
  std::unique_ptr<XQGroupSetting> mSetting;
  int32_t mMembersCount = 0;
  bool mMessageBlocked = false;
  std::unique_ptr<std::vector<std::string>> mMembers;
  std::unique_ptr<std::vector<std::string>> mBans;
  long mRestTimeout = 10;
};

}  // namespace tenvik
