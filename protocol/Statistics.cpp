#include "protocol/Statistics.h"

namespace tenvik::protocol {

Statistics::Statistics(std::unique_ptr<StatisticsBody> body)
    : Meta(STATISTIC), body_(std::move(body)) {
  if (body_) setPayload(body_->serialize2String());
}

Statistics::Statistics(const pb::Meta& pb) : Meta(pb) {
  if (nameSpace() == STATISTIC) body_ = std::make_unique<StatisticsBody>(payload());
}

Statistics::~Statistics() = default;

std::string Statistics::payloadToString() { return body_ ? body_->toString() : std::string(); }

}  // namespace tenvik::protocol
