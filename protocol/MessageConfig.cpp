/*
 * Builds the options message of a message body, empty or as a copy, and prints it; an option never
 * set is left out rather than printed as false.
 */
#include "protocol/MessageConfig.h"

namespace tenvik::protocol {

MessageConfig::MessageConfig() : pb_(std::make_unique<pb::MessageBody_MessageConfig>()) {}

MessageConfig::MessageConfig(const pb::MessageBody_MessageConfig& pb)
    : pb_(std::make_unique<pb::MessageBody_MessageConfig>(pb)) {}

MessageConfig::~MessageConfig() = default;

std::string MessageConfig::toString() {
  startObj();
  if (pb_->has_allow_group_ack()) {
    setProperty("allow_group_ack");
    setValue(pb_->allow_group_ack());
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
