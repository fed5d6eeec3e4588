/*
 * Builds, parses and prints the schema message of a room operation or event. Serialisation reads
 * that message alone, while targets, status and event info are also held as wrappers for readers.
 * The target setters change both sides together, and wrapParsedEntries makes the wrappers from a
 * message that was parsed or copied in. A body built locally through the setters therefore has no
 * status or event info. toString walks the fields in a fixed order and leaves out absent ones.
 */
#include "protocol/MUCBody.h"

namespace tenvik::protocol {
namespace {

// Returns null for operations without a text here, such as THREAD_CREATE (33) to THREAD_ABSENCE
// (40).
const char* operationName(int op) {
  static const char* const kNames[] = {
      "CREATE",         "DESTROY",        "JOIN",
      "LEAVE",          "APPLY",          "APPLY_ACCEPT",
      "APPLY_DECLINE",  "INVITE",         "INVITE_ACCEPT",
      "INVITE_DECLINE", "KICK",           "GET_BLACKLIST",
      "BAN",            "ALLOW",          "UPDATE",
      "BLOCK",          "UNBLOCK",        "PRESENCE",
      "ABSENCE",        "DIRECT_JOINED",  "ASSIGN_OWNER",
      "ADD_ADMIN",      "REMOVE_ADMIN",   "ADD_MUTE",
      "REMOVE_MUTE",    "UPDATE_ANNOUNCEMENT", "DELETE_ANNOUNCEMENT",
      "UPLOAD_FILE",    "DELETE_FILE",    "ADD_USER_WHITE_LIST",
      "REMOVE_USER_WHITE_LIST", "BAN_GROUP", "REMOVE_BAN_GROUP"};
  // The table holds 33 names in enum order, so the operation number is the index: 10 gives KICK. A
  // name inserted in the middle would shift those after it, and the bound 32 must follow the
  // table's length.
  if (op >= 0 && op <= 32) return kNames[op];
  if (op == MUCBody::DISABLE_GROUP) return "DISABLE_GROUP";
  if (op == MUCBody::ABLE_GROUP) return "ABLE_GROUP";
  return nullptr;
}

}  // namespace

MUCBody::Setting::Setting() : pb_(std::make_unique<pb::MUCBody_Setting>()) {}
MUCBody::Setting::~Setting() = default;

void MUCBody::Setting::setType(Type type) {
  // A value the schema does not know is ignored, and the type set before stays.
  if (pb::MUCBody_Setting_Type_IsValid(type)) {
    pb_->set_type(static_cast<pb::MUCBody_Setting_Type>(type));
  }
}

// The wrapper owns a copy, so it does not depend on the lifetime of the message it was made from.
MUCBody::Status::Status(const pb::MUCBody_Status& pb)
    : pb_(std::make_unique<pb::MUCBody_Status>(pb)) {}
MUCBody::Status::~Status() = default;

MUCBody::EventInfo::EventInfo(const pb::MUCBody_EventInfo& pb)
    : pb_(std::make_unique<pb::MUCBody_EventInfo>(pb)) {}
MUCBody::EventInfo::~EventInfo() = default;

MUCBody::MUCBody() : pb_(std::make_unique<pb::MUCBody>()) {}

MUCBody::MUCBody(const pb::MUCBody& pb) : pb_(std::make_unique<pb::MUCBody>(pb)) {
  wrapParsedEntries();
}

MUCBody::MUCBody(const JID& muc) : MUCBody() { setMucJid(muc); }

MUCBody::MUCBody(const JID& muc, Operation op, const JID& from, const std::vector<JID>* tos,
                 const std::string& reason, const Setting* setting)
    : MUCBody(muc) {
  setOperation(op);
  setFrom(from);
  if (tos) {
    for (const auto& to : *tos) addTo(to);
  }
  setReason(reason);
  if (setting) setSeting(*setting);
}

MUCBody::MUCBody(const JID& muc, Operation op, const JID& from, const JID* to,
                 const std::string& reason)
    : MUCBody(muc) {
  setOperation(op);
  setFrom(from);
  if (to) addTo(*to);
  setReason(reason);
}

MUCBody::~MUCBody() = default;

bool MUCBody::parseFromString(const std::string& bytes) {
  // Wrapping appends to the targets already held, which is why the body has to be freshly made.
  // After a failed parse no wrappers are added.
  if (!pb_->ParseFromString(bytes)) return false;
  wrapParsedEntries();
  return true;
}

void MUCBody::wrapParsedEntries() {
  for (const auto& to : pb_->to()) tos_.emplace_back(to);
  if (pb_->has_status()) status_ = std::make_unique<Status>(pb_->status());
  if (pb_->has_event_info()) info_ = std::make_unique<EventInfo>(pb_->event_info());
}

void MUCBody::setOperation(Operation op) {
  // An operation the schema does not know is not stored; on a new body operation() then still
  // gives -1.
  if (pb::MUCBody_Operation_IsValid(op)) pb_->set_operation(static_cast<pb::MUCBody_Operation>(op));
}

void MUCBody::addTo(const JID& to) {
  // tos() and toString read this list while serialisation reads the schema's, so both must change
  // together, here and in clearTo.
  tos_.push_back(to);
  *pb_->add_to() = to.pb();
}

void MUCBody::clearTo() {
  tos_.clear();
  pb_->clear_to();
}

void MUCBody::setReason(const std::string& reason) {
  // Setting an empty text would still mark the field as present, and toString would print it.
  if (reason.empty()) {
    pb_->clear_reason();
  } else {
    pb_->set_reason(reason);
  }
}

void MUCBody::setMucName(const std::string& name) {
  if (name.empty()) {
    pb_->clear_muc_name();
  } else {
    pb_->set_muc_name(name);
  }
}

std::string MUCBody::toString() {
  // The value is worked out before the presence test, so for an absent field it comes from the
  // schema default and is discarded.
  auto text = [this](bool present, const char* label, const std::string& value) {
    if (!present) return;
    setProperty(label);
    setValue(value);
  };
  startObj();
  text(pb_->has_muc_id(), "muc_id", mucJid().full());
  if (pb_->has_operation()) {
    setProperty("operation");
    // The number goes along because the name can be null, as for SET_METADATA (43).
    setEnumValue(operationName(pb_->operation()), static_cast<int>(pb_->operation()));
  }
  text(pb_->has_from(), "from", from().full());
  if (!tos_.empty()) {
    setProperty("tos");
    startArray();
    for (const auto& to : tos_) setValue(to.full());
    endArray();
  }
  if (pb_->has_setting()) {
    const auto& setting = pb_->setting();
    setProperty("setting");
    // Opens a nested object; its endObj must come before the next property of the outer one.
    // Status and event info follow the same pattern.
    startObj();
    text(setting.has_name(), "name", setting.name());
    text(setting.has_desc(), "desc", setting.desc());
    if (setting.has_type()) {
      setProperty("muc_type");
      setValue(static_cast<int>(setting.type()));
    }
    if (setting.has_max_users()) {
      setProperty("max_users");
      setValue(static_cast<int>(setting.max_users()));
    }
    text(setting.has_owner(), "owner", setting.owner());
    endObj();
  }
  text(pb_->has_reason(), "reason", pb_->reason());
  if (pb_->has_is_chatroom()) {
    setProperty("is_chatroom");
    setValue(pb_->is_chatroom());
  }
  if (pb_->has_status()) {
    const auto& status = pb_->status();
    setProperty("status");
    startObj();
    if (status.has_error_code()) {
      setProperty("error_code");
      setValue(static_cast<int>(status.error_code()));
    }
    text(status.has_description(), "description", status.description());
    text(status.has_chatroom_info(), "chatroom_info", status.chatroom_info());
    endObj();
  }
  if (pb_->has_event_info()) {
    const auto& info = pb_->event_info();
    setProperty("eventInfo");
    startObj();
    if (info.has_type()) {
      setProperty("eventType");
      setValue(static_cast<int>(info.type()));
    }
    text(info.has_ext(), "ext", info.ext());
    endObj();
  }
  text(pb_->has_muc_name(), "muc_name", pb_->muc_name());
  text(pb_->has_muc_parent_id(), "muc_parent_id", mucParentId().full());
  if (pb_->has_is_thread()) {
    setProperty("is_thread");
    setValue(pb_->is_thread());
  }
  if (pb_->has_muc_member_count()) {
    setProperty("muc_member_count");
    setValue(static_cast<int>(pb_->muc_member_count()));
  }
  text(pb_->has_ext(), "ext", pb_->ext());
  if (pb_->has_leave_other_rooms()) {
    setProperty("leave_other_rooms");
    // Written as the text "1" or "0", while is_chatroom and is_thread pass a bool.
    setValue(pb_->leave_other_rooms() ? "1" : "0");
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
