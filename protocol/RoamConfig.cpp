#include "protocol/RoamConfig.h"

namespace tenvik::protocol {

RoamConfig::RoamConfig(const pb::RoamConfig& pb) : pb_(std::make_unique<pb::RoamConfig>(pb)) {}

RoamConfig::~RoamConfig() = default;

std::string RoamConfig::toString() {
  startObj();
  if (pb_->has_is_positive()) {
    setProperty("is_positive");
    setValue(pb_->is_positive());
  }
  if (pb_->has_pull_number()) {
    setProperty("pull_number");
    setValue(static_cast<unsigned long long>(pb_->pull_number()));
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
