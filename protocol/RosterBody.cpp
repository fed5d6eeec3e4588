#include "protocol/RosterBody.h"

namespace tenvik::protocol {
namespace {

const char* operationName(int op) {
  static const char* const kNames[] = {"GET_ROSTER", "GET_BLACKLIST", "ADD",    "REMOVE",
                                       "ACCEPT",     "DECLINE",       "BAN",    "ALLOW",
                                       "REMOTE_ACCEPT", "REMOTE_DECLINE"};
  return op >= 0 && op <= 9 ? kNames[op] : nullptr;
}

}  // namespace

RosterBody::Status::Status(const pb::RosterBody_Status& pb)
    : pb_(std::make_unique<pb::RosterBody_Status>(pb)) {}
RosterBody::Status::~Status() = default;

RosterBody::RosterBody() : pb_(std::make_unique<pb::RosterBody>()) {}

RosterBody::RosterBody(const pb::RosterBody& pb) : pb_(std::make_unique<pb::RosterBody>(pb)) {
  wrapParsedEntries();
}

RosterBody::~RosterBody() = default;

bool RosterBody::parseFromString(const std::string& bytes) {
  if (!pb_->ParseFromString(bytes)) return false;
  wrapParsedEntries();
  return true;
}

void RosterBody::wrapParsedEntries() {
  for (const auto& to : pb_->to()) to_.emplace_back(to);
  if (pb_->has_status()) status_ = std::make_unique<Status>(pb_->status());
}

void RosterBody::addTo(const JID& to) {
  to_.push_back(to);
  *pb_->add_to() = to.pb();
}

void RosterBody::setOperation(Operation op) {
  if (pb::RosterBody_Operation_IsValid(op)) {
    pb_->set_operation(static_cast<pb::RosterBody_Operation>(op));
  }
}

std::string RosterBody::toString() {
  startObj();
  if (pb_->has_operation()) {
    setProperty("operation");
    setEnumValue(operationName(pb_->operation()), static_cast<int>(pb_->operation()));
  }
  if (pb_->has_status()) {
    setProperty("status");
    startObj();
    if (pb_->status().has_error_code()) {
      setProperty("error_code");
      setValue(static_cast<int>(pb_->status().error_code()));
    }
    if (pb_->status().has_description()) {
      setProperty("description");
      setValue(pb_->status().description());
    }
    endObj();
  }
  if (pb_->has_from()) {
    setProperty("from");
    setValue(from().full());
  }
  if (!to_.empty()) {
    setProperty("tos");
    startArray();
    for (const auto& to : to_) setValue(to.full());
    endArray();
  }
  if (pb_->has_reason()) {
    setProperty("reason");
    setValue(pb_->reason());
  }
  if (pb_->has_roster_ver()) {
    setProperty("roster_ver");
    setValue(pb_->roster_ver());
  }
  if (pb_->has_bi_direction()) {
    setProperty("bi_direction");
    setValue(pb_->bi_direction() ? 1 : 0);
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
