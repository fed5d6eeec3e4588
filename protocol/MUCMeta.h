#pragma once
// A meta of namespace MUC holding one MUCBody: the protocol client turns incoming MUC metas into
// one; MUC builds one per operation it sends.
#include <memory>
#include <string>

#include "protocol/JID.h"
#include "protocol/MUCBody.h"
#include "protocol/Meta.h"

namespace tenvik::protocol {

class MUCMeta : public Meta {
 public:
  // The meta `pb`; for namespace MUC its payload is decoded into the body (none when it does
  // not parse).
  explicit MUCMeta(const pb::Meta& pb);
  // A MUC meta to `to` holding `body`, serialised into the payload when not null.
  MUCMeta(const JID& to, std::unique_ptr<MUCBody> body);
  ~MUCMeta() override;

  // Holds `body` instead of the current one and serialises it into the payload.
  void setBody(std::unique_ptr<MUCBody> body);
  // Re-serialises the held body into the payload after it was changed in place.
  void refreshPayload();
  MUCBody* body() const { return body_.get(); }
  std::string payloadToString() override;

 private:
  std::unique_ptr<MUCBody> body_;
};

}  // namespace tenvik::protocol
