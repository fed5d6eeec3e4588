#pragma once
// The body of a STATISTIC meta: the client's presence report, or the server's notice that it
// ended the session (removed user, login elsewhere, password change, kicked by another device).
#include <memory>
#include <string>

#include "protocol/BaseNode.h"
#include "statisticsbody.pb.h"

namespace tenvik::protocol {

class StatisticsBody : public BaseNode {
 public:
  enum Operation : int {
    INFORMATION = 0,
    USER_REMOVED = 1,
    USER_LOGIN_ANOTHER_DEVICE = 2,
    USER_KICKED_BY_CHANGE_PASSWORD = 3,
    USER_KICKED_BY_OTHER_DEVICE = 4,
  };

  StatisticsBody();
  // A copy of the schema body `pb`.
  explicit StatisticsBody(const pb::StatisticsBody& pb);
  // Parses `bytes`; whether they parsed is not reported.
  explicit StatisticsBody(const std::string& bytes);
  StatisticsBody(const StatisticsBody&) = delete;
  StatisticsBody& operator=(const StatisticsBody&) = delete;
  ~StatisticsBody() override;

  // Parses `bytes` into the body; false when they do not parse.
  bool parseFromString(const std::string& bytes) { return pb_->ParseFromString(bytes); }
  std::string serialize2String() const { return pb_->SerializeAsString(); }

  // The operation, -1 when absent.
  int operation() const { return pb_->has_operation() ? static_cast<int>(pb_->operation()) : -1; }
  void setOperation(Operation op);
  long imTime() const { return static_cast<long>(pb_->im_time()); }
  // Stores `time` modulo 2^32.
  void setImTime(long time) { pb_->set_im_time(static_cast<uint32_t>(time)); }
  long chatTime() const { return static_cast<long>(pb_->chat_time()); }
  // Stores `time` modulo 2^32.
  void setChatTime(long time) { pb_->set_chat_time(static_cast<uint32_t>(time)); }
  std::string getLocation() const { return pb_->location(); }
  void setLocation(const std::string& location) { pb_->set_location(location); }
  std::string getReplaceDeviceName() const { return pb_->replace_device_name(); }
  void setReplaceDeviceName(const std::string& name) { pb_->set_replace_device_name(name); }
  std::string sessionId() const { return pb_->session_id(); }
  std::string getDeviceReason() const { return pb_->reason(); }
  void setDeviceReason(const std::string& reason) { pb_->set_reason(reason); }
  const pb::StatisticsBody& pb() const { return *pb_; }
  std::string toString() override;

 private:
  std::unique_ptr<pb::StatisticsBody> pb_;
};

}  // namespace tenvik::protocol
