#include "protocol/UnreadUL.h"

namespace tenvik::protocol {

UnreadUL::UnreadUL() : pb_(std::make_unique<pb::CommUnreadUL>()) {}

UnreadUL::~UnreadUL() = default;

std::string UnreadUL::toString() {
  startObj();
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
