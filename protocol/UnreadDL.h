#pragma once
// The server's answer to the unread request (and to the ping): status, queues with waiting
// metas, server time. Built by the frame parser from an UNREAD payload.
#include <cstdint>
#include <memory>
#include <string>

#include "plexo.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/Status.h"

namespace tenvik::protocol {

class UnreadDL : public BaseNode {
 public:
  // Parses the payload `bytes`; what does not parse stays absent (not reported here).
  explicit UnreadDL(const std::string& bytes);
  UnreadDL(const UnreadDL&) = delete;
  UnreadDL& operator=(const UnreadDL&) = delete;
  ~UnreadDL() override;

  // The status, null when absent.
  const Status* status() const { return status_.get(); }
  int queueCount() const { return pb_->unread_size(); }
  // The queue at `index`, which must lie in [0, queueCount()).
  const pb::MetaQueue& queue(int index) const { return pb_->unread(index); }
  uint64_t serverTime() const { return pb_->timestamp(); }
  const pb::CommUnreadDL& pb() const { return *pb_; }
  std::string toString() override;

 private:
  std::unique_ptr<pb::CommUnreadDL> pb_;
  std::unique_ptr<Status> status_;
};

}  // namespace tenvik::protocol
