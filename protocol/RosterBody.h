#pragma once
// The body of a contact-list operation or event (payload of a ROSTER meta): built by the
// protocol client's roster operations, read from incoming contact events.
#include <memory>
#include <string>
#include <vector>

#include "protocol/BaseNode.h"
#include "protocol/JID.h"
#include "rosterbody.pb.h"

namespace tenvik::protocol {

class RosterBody : public BaseNode {
 public:
  enum Operation : int {
    GET_ROSTER = 0,
    GET_BLACKLIST = 1,
    ADD = 2,
    REMOVE = 3,
    ACCEPT = 4,
    DECLINE = 5,
    BAN = 6,
    ALLOW = 7,
    REMOTE_ACCEPT = 8,
    REMOTE_DECLINE = 9,
  };

  // The server's result of an operation.
  class Status {
   public:
    explicit Status(const pb::RosterBody_Status& pb);
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
    virtual ~Status();
    // The error code, -1 when absent.
    int statusCode() const { return pb_->has_error_code() ? static_cast<int>(pb_->error_code()) : -1; }
    const std::string& description() const { return pb_->description(); }

   private:
    std::unique_ptr<pb::RosterBody_Status> pb_;
  };

  RosterBody();
  // A copy of the schema body `pb` with its targets and status wrappers.
  explicit RosterBody(const pb::RosterBody& pb);
  RosterBody(const RosterBody&) = delete;
  RosterBody& operator=(const RosterBody&) = delete;
  ~RosterBody() override;

  // Parses `bytes` into a freshly made body and wraps what it holds; false when they do not parse.
  bool parseFromString(const std::string& bytes);
  std::string serialize2String() const { return pb_->SerializeAsString(); }

  JID from() const { return JID(pb_->from()); }
  void setFrom(const JID& from) { *pb_->mutable_from() = from.pb(); }
  const std::vector<JID>& to() const { return to_; }
  // Appends a copy of `to` to the targets.
  void addTo(const JID& to);
  // The operation, -1 when absent.
  int operation() const { return pb_->has_operation() ? static_cast<int>(pb_->operation()) : -1; }
  void setOperation(Operation op);
  const std::string& reason() const { return pb_->reason(); }
  // Sets `reason`, an empty text too.
  void setReasone(const std::string& reason) { pb_->set_reason(reason); }
  const std::string& rosterVersion() const { return pb_->roster_ver(); }
  void setRosterVersion(const std::string& version) { pb_->set_roster_ver(version); }
  bool biDirection() const { return pb_->bi_direction(); }
  void setBiDirection(bool both) { pb_->set_bi_direction(both); }
  const Status* status() const { return status_.get(); }
  // A copy of the schema message, owned by the caller.
  std::unique_ptr<pb::RosterBody> clone() const { return std::make_unique<pb::RosterBody>(*pb_); }
  const pb::RosterBody& pb() const { return *pb_; }
  std::string toString() override;

 private:
  void wrapParsedEntries();

  std::unique_ptr<pb::RosterBody> pb_;
  std::vector<JID> to_;
  std::unique_ptr<Status> status_;
};

}  // namespace tenvik::protocol
