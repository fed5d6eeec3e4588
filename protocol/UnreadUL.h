#pragma once
// The request for the unread queues, which the protocol client also sends as its ping; it has
// no fields and serialises to zero bytes.
#include <memory>
#include <string>

#include "plexo.pb.h"
#include "protocol/BaseNode.h"

namespace tenvik::protocol {

class UnreadUL : public BaseNode {
 public:
  UnreadUL();
  UnreadUL(const UnreadUL&) = delete;
  UnreadUL& operator=(const UnreadUL&) = delete;
  ~UnreadUL() override;

  std::string serialize2String() const { return pb_->SerializeAsString(); }
  std::string toString() override;

 private:
  std::unique_ptr<pb::CommUnreadUL> pb_;
};

}  // namespace tenvik::protocol
