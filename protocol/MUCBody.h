#pragma once
// The body of a group, chat-room or chat-thread operation or event (payload of a MUC meta):
// built by the group, chat-room and thread managers and by MUC, read from incoming events.
#include <memory>
#include <string>
#include <vector>

#include "mucbody.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/JID.h"

namespace tenvik::protocol {

class MUCBody : public BaseNode {
 public:
  enum Operation : int {
    CREATE = 0, DESTROY = 1, JOIN = 2, LEAVE = 3, APPLY = 4, APPLY_ACCEPT = 5,
    APPLY_DECLINE = 6, INVITE = 7, INVITE_ACCEPT = 8, INVITE_DECLINE = 9, KICK = 10,
    GET_BLACKLIST = 11, BAN = 12, ALLOW = 13, UPDATE = 14, BLOCK = 15, UNBLOCK = 16,
    PRESENCE = 17, ABSENCE = 18, DIRECT_JOINED = 19, ASSIGN_OWNER = 20, ADD_ADMIN = 21,
    REMOVE_ADMIN = 22, ADD_MUTE = 23, REMOVE_MUTE = 24, UPDATE_ANNOUNCEMENT = 25,
    DELETE_ANNOUNCEMENT = 26, UPLOAD_FILE = 27, DELETE_FILE = 28, ADD_USER_WHITE_LIST = 29,
    REMOVE_USER_WHITE_LIST = 30, BAN_GROUP = 31, REMOVE_BAN_GROUP = 32, THREAD_CREATE = 33,
    THREAD_DESTROY = 34, THREAD_JOIN = 35, THREAD_LEAVE = 36, THREAD_KICK = 37,
    THREAD_UPDATE = 38, THREAD_PRESENCE = 39, THREAD_ABSENCE = 40, DISABLE_GROUP = 41,
    ABLE_GROUP = 42, SET_METADATA = 43, DELETE_METADATA = 44, GROUP_MEMBER_METADATA_UPDATE = 45,
  };

  // Room settings for create and update; written into a body as a copy.
  class Setting {
   public:
    enum Type : int {
      PRIVATE_OWNER_INVITE = 0,
      PRIVATE_MEMBER_INVITE = 1,
      PUBLIC_JOIN_APPROVAL = 2,
      PUBLIC_JOIN_OPEN = 3,
      PUBLIC_ANONYMOUS = 4,
    };
    Setting();
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;
    virtual ~Setting();

    void setName(const std::string& value) { pb_->set_name(value); }
    void setDesc(const std::string& value) { pb_->set_desc(value); }
    void setOwner(const std::string& value) { pb_->set_owner(value); }
    void setType(Type type);
    // Stores `maxUsers` when above 0, else 1.
    void setMaxUsers(int maxUsers) { pb_->set_max_users(maxUsers > 0 ? maxUsers : 1); }
    // A copy of the schema message, owned by the caller.
    std::unique_ptr<pb::MUCBody_Setting> clone() const {
      return std::make_unique<pb::MUCBody_Setting>(*pb_);
    }
    const pb::MUCBody_Setting& pb() const { return *pb_; }

   private:
    std::unique_ptr<pb::MUCBody_Setting> pb_;
  };

  // The server's result of an operation.
  class Status {
   public:
    explicit Status(const pb::MUCBody_Status& pb);
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
    virtual ~Status();
    // The error code, -1 when absent.
    int statusCode() const { return pb_->has_error_code() ? static_cast<int>(pb_->error_code()) : -1; }
    const std::string& description() const { return pb_->description(); }
    std::string chatroom_info() const { return pb_->chatroom_info(); }

   private:
    std::unique_ptr<pb::MUCBody_Status> pb_;
  };

  // The kind of an event and its extension text.
  class EventInfo {
   public:
    explicit EventInfo(const pb::MUCBody_EventInfo& pb);
    EventInfo(const EventInfo&) = delete;
    EventInfo& operator=(const EventInfo&) = delete;
    virtual ~EventInfo();
    // The event type, -1 when absent.
    int type() const { return pb_->has_type() ? static_cast<int>(pb_->type()) : -1; }
    std::string ext() const { return pb_->ext(); }

   private:
    std::unique_ptr<pb::MUCBody_EventInfo> pb_;
  };

  MUCBody();
  // A copy of the schema body `pb` with its targets, status and event wrappers.
  explicit MUCBody(const pb::MUCBody& pb);
  // A body about the room `muc`.
  explicit MUCBody(const JID& muc);
  // A body about `muc`: operation `op` by `from` aimed at each of `tos` (when not null), with
  // `reason` and a copy of `setting` (when not null).
  MUCBody(const JID& muc, Operation op, const JID& from, const std::vector<JID>* tos,
          const std::string& reason, const Setting* setting);
  // As above with at most one target `to` and no setting.
  MUCBody(const JID& muc, Operation op, const JID& from, const JID* to, const std::string& reason);
  MUCBody(const MUCBody&) = delete;
  MUCBody& operator=(const MUCBody&) = delete;
  ~MUCBody() override;

  // Parses `bytes` into a freshly made body and wraps what it holds; false when they do not parse.
  bool parseFromString(const std::string& bytes);
  std::string serialize2String() const { return pb_->SerializeAsString(); }

  JID mucJid() const { return JID(pb_->muc_id()); }
  void setMucJid(const JID& muc) { *pb_->mutable_muc_id() = muc.pb(); }
  JID mucParentId() const { return JID(pb_->muc_parent_id()); }
  void setMucParentId(const JID& parent) { *pb_->mutable_muc_parent_id() = parent.pb(); }
  JID from() const { return JID(pb_->from()); }
  void setFrom(const JID& from) { *pb_->mutable_from() = from.pb(); }
  // The operation, -1 when absent.
  int operation() const { return pb_->has_operation() ? static_cast<int>(pb_->operation()) : -1; }
  void setOperation(Operation op);
  const std::vector<JID>& tos() const { return tos_; }
  // Appends a copy of `to` to the targets.
  void addTo(const JID& to);
  void clearTo();
  const std::string& reason() const { return pb_->reason(); }
  // Sets `reason`; an empty text removes the field.
  void setReason(const std::string& reason);
  const std::string& mucName() const { return pb_->muc_name(); }
  // Sets `name`; an empty text removes the field.
  void setMucName(const std::string& name);
  const std::string& ext() const { return pb_->ext(); }
  // Sets `ext`, an empty text too.
  void setExt(const std::string& ext) { pb_->set_ext(ext); }
  bool isChatroom() const { return pb_->is_chatroom(); }
  void setIsChatroom() { pb_->set_is_chatroom(true); }
  bool isThread() const { return pb_->is_thread(); }
  void setIsThread() { pb_->set_is_thread(true); }
  bool leaveOtherRooms() const { return pb_->leave_other_rooms(); }
  void setLeaveOtherRooms(bool leave) { pb_->set_leave_other_rooms(leave); }
  int mucMemberCount() const { return pb_->muc_member_count(); }
  // Replaces the settings with a copy of `setting`'s message.
  void setSeting(const Setting& setting) { *pb_->mutable_setting() = setting.pb(); }
  const Status* status() const { return status_.get(); }
  const EventInfo* info() const { return info_.get(); }
  // A copy of the schema message, owned by the caller.
  std::unique_ptr<pb::MUCBody> clone() const { return std::make_unique<pb::MUCBody>(*pb_); }
  const pb::MUCBody& pb() const { return *pb_; }
  std::string toString() override;

 private:
  void wrapParsedEntries();

  std::unique_ptr<pb::MUCBody> pb_;
  std::vector<JID> tos_;
  std::unique_ptr<Status> status_;
  std::unique_ptr<EventInfo> info_;
};

}  // namespace tenvik::protocol
