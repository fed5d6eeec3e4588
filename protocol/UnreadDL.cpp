#include "protocol/UnreadDL.h"

#include "protocol/JID.h"

namespace tenvik::protocol {

UnreadDL::UnreadDL(const std::string& bytes) : pb_(std::make_unique<pb::CommUnreadDL>()) {
  pb_->ParseFromString(bytes);
  if (pb_->has_status()) status_ = std::make_unique<Status>(pb_->status());
}

UnreadDL::~UnreadDL() = default;

std::string UnreadDL::toString() {
  startObj();
  if (status_) {
    setProperty("status");
    setValue(status_->toString());
  }
  if (pb_->unread_size() > 0) {
    setProperty("unread");
    startArray();
    for (const auto& queue : pb_->unread()) {
      startObj();
      if (queue.has_n()) {
        setProperty("n");
        setValue(static_cast<unsigned long long>(queue.n()));
      }
      if (queue.has_queue()) {
        setProperty("queue");
        setValue(JID(queue.queue()).full());
      }
      endObj();
    }
    endArray();
  }
  if (pb_->has_timestamp()) {
    setProperty("timestamp");
    setValue(static_cast<unsigned long long>(pb_->timestamp()));
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
