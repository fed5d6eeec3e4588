/*
 * Keeps a MUC meta's body and payload in step: received bytes are decoded on construction, and a
 * held body is serialised when it is set or refreshed.
 */
#include "protocol/MUCMeta.h"

namespace tenvik::protocol {

MUCMeta::MUCMeta(const pb::Meta& pb) : Meta(pb) {
  if (nameSpace() != MUC) return;
  auto body = std::make_unique<MUCBody>();
  if (body->parseFromString(payload())) body_ = std::move(body);
}

MUCMeta::MUCMeta(const JID& to, std::unique_ptr<MUCBody> body) : Meta(MUC) {
  setTo(to);
  setBody(std::move(body));
}

MUCMeta::~MUCMeta() = default;

void MUCMeta::setBody(std::unique_ptr<MUCBody> body) {
  // Clearing first keeps a null `body` from leaving the old one's bytes behind.
  if (body_) clearPayload();
  body_ = std::move(body);
  refreshPayload();
}

void MUCMeta::refreshPayload() {
  if (body_) setPayload(body_->serialize2String());
}

std::string MUCMeta::payloadToString() { return body_ ? body_->toString() : std::string(); }

}  // namespace tenvik::protocol
