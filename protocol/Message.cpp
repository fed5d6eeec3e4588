/*
 * Pairs a CHAT meta with its decoded body. A meta received as a schema message gives up its
 * payload once the body is decoded, while one built for sending serialises its body into the
 * payload. After an in-place change to the body, refreshPayload must run before the payload is
 * used.
 */
#include "protocol/Message.h"

namespace tenvik::protocol {

Message::Message(const pb::Meta& pb) : Meta(pb) { dropDecodedPayload(pb.ByteSizeLong()); }

// std::move is just a cast here, so the size is measured while `pb` is still whole; the move
// happens inside the delegated constructor.
Message::Message(pb::Meta&& pb) : Message(std::move(pb), pb.ByteSizeLong()) {}

Message::Message(pb::Meta&& pb, size_t receivedSize) : Meta(std::move(pb)) { dropDecodedPayload(receivedSize); }

void Message::dropDecodedPayload(size_t receivedSize) {
  if (nameSpace() != CHAT) return;
  decodeBody();
  // A payload that did not decode stays, and receivedSize_ stays 0, so wireSize() measures the
  // meta as it stands.
  if (body_) {
    // A long text would otherwise be held twice while the message is handled: in this payload
    // and in the body.
    receivedSize_ = receivedSize;
    std::string().swap(*mutablePb().mutable_payload());  // clearing alone keeps the bytes
    clearPayload();
  }
}

Message::Message(const JID& to, std::unique_ptr<MessageBody> body, uint64_t id) : Meta(CHAT) {
  if (id != 0) setMetaId(id);
  setTo(to);
  setMessageBody(std::move(body));
}

Message::Message(const std::string& bytes) : Meta(CHAT) {
  cleanExt();
  mutablePb().ParseFromString(bytes);
  parseExts();
  decodeBody();
}

Message::~Message() = default;

void Message::decodeBody() {
  auto body = std::make_unique<MessageBody>();
  if (body->parseFromString(payload())) body_ = std::move(body);
}

void Message::setMessageBody(std::unique_ptr<MessageBody> body) {
  if (body_) clearPayload();
  body_ = std::move(body);
  if (body_) setPayload(body_->serialize2String());
}

void Message::refreshPayload() {
  if (body_) setPayload(body_->serialize2String());
}

void Message::setMessageBodyMeta(const std::string& meta) {
  if (body_) body_->setMeta(meta);
}

std::string Message::payloadToString() { return body_ ? body_->toString() : std::string(); }

}  // namespace tenvik::protocol
