#pragma once
// One server queue with its count of waiting metas, as listed by an unread answer.
#include <cstdint>
#include <memory>

#include "plexo.pb.h"
#include "protocol/JID.h"

namespace tenvik::protocol {

class MetaQueue {
 public:
  // A copy of the schema message `pb`.
  explicit MetaQueue(const pb::MetaQueue& pb);
  MetaQueue(const MetaQueue& other);
  MetaQueue& operator=(const MetaQueue& other);
  virtual ~MetaQueue();

  // The queue, an empty JID when absent.
  JID queue() const { return JID(pb_->queue()); }
  uint32_t number() const { return pb_->n(); }
  // A copy of the schema message, owned by the caller.
  std::unique_ptr<pb::MetaQueue> clone() const { return std::make_unique<pb::MetaQueue>(*pb_); }

 private:
  std::unique_ptr<pb::MetaQueue> pb_;
};

}  // namespace tenvik::protocol
