/*
 * Decodes a notice payload once, then answers from the parsed message; the debug text omits an
 * absent queue.
 */
#include "protocol/Notice.h"

namespace tenvik::protocol {

Notice::Notice(const std::string& bytes) : pb_(std::make_unique<pb::CommNotice>()) {
  pb_->ParseFromString(bytes);
}

Notice::~Notice() = default;

std::string Notice::toString() {
  startObj();
  if (pb_->has_queue()) {
    setProperty("queue");
    setValue(queue().full());
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
