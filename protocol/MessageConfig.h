#pragma once
// The per-message options of a message body (whether group read acknowledgements are asked for).
#include <memory>
#include <string>

#include "messagebody.pb.h"
#include "protocol/BaseNode.h"

namespace tenvik::protocol {

class MessageConfig : public BaseNode {
 public:
  MessageConfig();
  // A copy of the schema message `pb`.
  explicit MessageConfig(const pb::MessageBody_MessageConfig& pb);
  MessageConfig(const MessageConfig&) = delete;
  MessageConfig& operator=(const MessageConfig&) = delete;
  ~MessageConfig() override;

  // Replaces the options with those parsed from `bytes`; false when they do not parse.
  bool parseFromString(const std::string& bytes) { return pb_->ParseFromString(bytes); }
  void setAllowGroupAck(bool allow) { pb_->set_allow_group_ack(allow); }
  bool allowGroupAck() const { return pb_->allow_group_ack(); }
  std::string serialize2String() const { return pb_->SerializeAsString(); }
  // A copy of the schema message, owned by the caller.
  std::unique_ptr<pb::MessageBody_MessageConfig> clone() const {
    return std::make_unique<pb::MessageBody_MessageConfig>(*pb_);
  }
  const pb::MessageBody_MessageConfig& pb() const { return *pb_; }
  std::string toString() override;

 private:
  std::unique_ptr<pb::MessageBody_MessageConfig> pb_;
};

}  // namespace tenvik::protocol
