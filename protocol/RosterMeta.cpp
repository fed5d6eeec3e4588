#include "protocol/RosterMeta.h"

#include "foundation/XQConstants.h"

namespace tenvik::protocol {

RosterMeta::RosterMeta(const pb::Meta& pb)
    : Meta(pb), receiver_("", "", DEFAULT_CHATDOMAIN, "") {
  if (nameSpace() != ROSTER) return;
  auto body = std::make_unique<RosterBody>();
  if (body->parseFromString(payload())) body_ = std::move(body);
}

RosterMeta::RosterMeta(const std::vector<JID>& tos, std::unique_ptr<RosterBody> body)
    : Meta(ROSTER), receiver_("", "", DEFAULT_CHATDOMAIN, "") {
  setTo(receiver_);
  if (body) {
    for (const auto& to : tos) body->addTo(to);
  }
  setRosterBody(std::move(body));
}

RosterMeta::~RosterMeta() = default;

void RosterMeta::setRosterBody(std::unique_ptr<RosterBody> body) {
  if (body_) clearPayload();
  body_ = std::move(body);
  if (body_) setPayload(body_->serialize2String());
}

std::string RosterMeta::payloadToString() { return body_ ? body_->toString() : std::string(); }

}  // namespace tenvik::protocol
