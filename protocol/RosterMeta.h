#pragma once
// A meta of namespace ROSTER holding one RosterBody, addressed to the service's chat domain.
// The protocol client builds one per roster operation and turns incoming ROSTER metas into one.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/JID.h"
#include "protocol/Meta.h"
#include "protocol/RosterBody.h"

namespace tenvik::protocol {

class RosterMeta : public Meta {
 public:
  // The meta `pb`; for namespace ROSTER its payload is decoded into the body (none when it does
  // not parse).
  explicit RosterMeta(const pb::Meta& pb);
  // A ROSTER meta to the receiver holding `body`, which is aimed at each of `tos` and serialised
  // into the payload; with a null body `tos` is not used.
  RosterMeta(const std::vector<JID>& tos, std::unique_ptr<RosterBody> body);
  ~RosterMeta() override;

  void setRosterId(uint64_t id) { setMetaId(id); }
  uint64_t rosterId() const { return metaId(); }
  // Holds `body` instead of the current one and serialises it into the payload.
  void setRosterBody(std::unique_ptr<RosterBody> body);
  RosterBody* rosterBody() const { return body_.get(); }
  // The address of roster operations: no user name, the default chat domain.
  const JID& receiver() const { return receiver_; }
  std::string payloadToString() override;

 private:
  std::unique_ptr<RosterBody> body_;
  JID receiver_;
};

}  // namespace tenvik::protocol
