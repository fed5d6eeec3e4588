#pragma once
// A meta of namespace CHAT holding the decoded body of its payload. The protocol client turns
// every CHAT meta of a download into one and hands the batch to the chat handlers; messaging
// builds one per message it sends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/JID.h"
#include "protocol/MessageBody.h"
#include "protocol/Meta.h"

namespace tenvik::protocol {

class Message : public Meta {
 public:
  // The meta `pb`; for namespace CHAT its payload is decoded into the body (none when it does
  // not parse); other namespaces have no body. A decoded payload is not kept a second time:
  // the body holds what it carried, and wireSize() still tells the size `pb` had.
  explicit Message(const pb::Meta& pb);
  // The same from `pb` moved in: its payload is decoded without being copied first.
  explicit Message(pb::Meta&& pb);
  // A CHAT meta to `to` holding `body` (serialised into the payload when not null); a non-zero
  // `id` replaces the generated meta id.
  Message(const JID& to, std::unique_ptr<MessageBody> body, uint64_t id);
  // A CHAT meta replaced by `bytes` parsed as a schema meta, whose payload is then decoded into
  // the body whatever the namespace.
  explicit Message(const std::string& bytes);
  ~Message() override;

  void setMessageId(uint64_t id) { setMetaId(id); }
  uint64_t messageId() const { return metaId(); }
  // Holds `body` instead of the current one and serialises it into the payload; passing the
  // held body again re-serialises it.
  void setMessageBody(std::unique_ptr<MessageBody> body);
  // Re-serialises the held body into the payload after it was changed in place.
  void refreshPayload();
  // Sets the meta bytes `meta` of the held body; the payload keeps its last serialisation.
  void setMessageBodyMeta(const std::string& meta);
  // The held body or null; it stays owned by the message.
  MessageBody* messageBody() const { return body_.get(); }
  std::string payloadToString() override;
  // The serialised size of the meta: as it was received for a message made from a received
  // meta, else as it would be sent now.
  size_t wireSize() const { return receivedSize_ != 0 ? receivedSize_ : pb().ByteSizeLong(); }

 private:
  Message(pb::Meta&& pb, size_t receivedSize);
  // Decodes the payload of a CHAT meta into the body and, when it decoded, lets the payload go,
  // keeping |receivedSize| as the wire size.
  void dropDecodedPayload(size_t receivedSize);
  void decodeBody();

  std::unique_ptr<MessageBody> body_;
  size_t receivedSize_ = 0;
};

}  // namespace tenvik::protocol
