/*
 * Wraps one schema envelope for both directions of the wire. For sending, the record constructors
 * serialise their body and delegate to one private constructor, setters fill in further fields,
 * and serialize2String transforms the payload in place and returns the length-prefixed bytes. For
 * receiving, a failed parse leaves pb_ null; the setters then do nothing and the getters return
 * neutral values, so callers find out through valid().
 */
#include "protocol/Plexo.h"

namespace tenvik::protocol {
namespace {

// payload() returns a reference, so the null case needs a string that outlives the call.
const std::string& emptyText() {
  static const std::string& empty = *new const std::string;  // never destroyed
  return empty;
}

// The table is indexed by the command's number, so its order must match the schema's values.
// Anything outside 0 to 3 gives null.
const char* commandName(int command) {
  static const char* const kNames[] = {"SYNC", "UNREAD", "NOTICE", "PROVISION"};
  return command >= 0 && command <= 3 ? kNames[command] : nullptr;
}

}  // namespace

Plexo::Plexo(pb::Plexo::Command command, std::string payload, const JID* guid,
             Provision::CompressType compress)
    : pb_(std::make_unique<pb::Plexo>()) {
  pb_->set_version(pb::Plexo::PLEXO_V1);
  pb_->set_command(command);
  // A null `guid` leaves the field absent, which also keeps it out of the debug text.
  if (guid) *pb_->mutable_guid() = guid->pb();
  pb_->set_payload(std::move(payload));
  // This is only the requested compression: serialize2String clears the field again if the payload
  // ends up uncompressed.
  pb_->set_compress_algorimth(static_cast<uint32_t>(compress));
}

Plexo::Plexo(const SyncUL& body, Provision::CompressType compress)
    : Plexo(pb::Plexo::SYNC, body.serialize2String(), nullptr, compress) {}

Plexo::Plexo(const UnreadUL& body, Provision::CompressType compress)
    : Plexo(pb::Plexo::UNREAD, body.serialize2String(), nullptr, compress) {}

Plexo::Plexo(const UnreadUL& body, const JID& guid, Provision::CompressType compress)
    : Plexo(pb::Plexo::UNREAD, body.serialize2String(), &guid, compress) {}

Plexo::Plexo(const Provision& body, Provision::CompressType compress)
    : Plexo(pb::Plexo::PROVISION, body.serialize2String(), nullptr, compress) {}

Plexo::Plexo(const Provision& body, const JID& guid, Provision::CompressType compress)
    : Plexo(pb::Plexo::PROVISION, body.serialize2String(), &guid, compress) {}

Plexo::Plexo(std::string_view bytes) : pb_(std::make_unique<pb::Plexo>()) {
  // A partly filled message is dropped on failure, so valid() is false and command() is -1.
  if (!pb_->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) pb_.reset();
}

Plexo::~Plexo() = default;

std::string Plexo::takePayload() {
  if (!pb_) return {};
  // Moving avoids a second copy of a large payload. The clear that follows makes the field absent
  // instead of leaving a moved-from string in it.
  std::string payload = std::move(*pb_->mutable_payload());
  pb_->clear_payload();
  return payload;
}

void Plexo::setEncryptType(EncryptType type) {
  // An invalid `type` returns before the clear, so the earlier choice survives.
  if (!pb_ || !pb::EncryptType_IsValid(type)) return;
  pb_->clear_encrypt_type();
  pb_->add_encrypt_type(static_cast<pb::EncryptType>(type));
}

void Plexo::setEncryptKey(const std::string& key) {
  if (pb_) pb_->set_encrypt_key(key);
}

void Plexo::setTag(const std::string& tag) {
  if (pb_) pb_->set_tag(tag);
}

void Plexo::setIV(const std::string& iv) {
  if (pb_) pb_->set_iv(iv);
}

void Plexo::setGuid(const JID& guid) {
  if (pb_) *pb_->mutable_guid() = guid.pb();
}

void Plexo::setAuth(const std::string& auth) {
  if (pb_) pb_->set_auth(auth);
}

void Plexo::setCompressAlgorithm(int algorithm) {
  if (pb_) pb_->set_compress_algorimth(static_cast<uint32_t>(algorithm));
}

void Plexo::setCrypto(int crypto) {
  if (pb_) pb_->set_crypto(static_cast<uint32_t>(crypto));
}

void Plexo::setUserAgent(const std::string& userAgent) {
  if (pb_) pb_->set_user_agent(userAgent);
}

void Plexo::setPov(int pov) {
  if (pb_) pb_->set_pov(static_cast<uint64_t>(pov));
}

int Plexo::command() const {
  // Without the presence check, an absent command would read as the schema's default and look like
  // a real one.
  return pb_ && pb_->has_command() ? static_cast<int>(pb_->command()) : -1;
}

int Plexo::compressAlgorithm() const {
  return pb_ ? static_cast<int>(pb_->compress_algorimth()) : 0;
}

int Plexo::encryptType() const {
  return pb_ && pb_->encrypt_type_size() > 0 ? static_cast<int>(pb_->encrypt_type(0)) : 0;
}

const std::string& Plexo::payload() const { return pb_ ? pb_->payload() : emptyText(); }

std::string Plexo::tag() const { return pb_ ? pb_->tag() : std::string(); }

std::string Plexo::iv() const { return pb_ ? pb_->iv() : std::string(); }

std::string Plexo::serialize2String(CompressionBase* compression, CryptoHandler* crypto) {
  if (!pb_) return {};
  // Encryption comes before compression because the receiver inflates first and decrypts second.
  // It runs only if an encryption type was set beforehand. The step replaces the payload, so a
  // second call would encrypt the ciphertext again.
  if (crypto && encryptType() > 0) {
    std::string tag;
    std::string iv;
    std::string cipher = crypto->symmetricGCMEncrypt(pb_->payload(), tag, iv);
    // Without both tag and IV the receiver could not decrypt: the payload stays plain.
    if (!tag.empty() && !iv.empty()) {
      pb_->set_tag(tag);
      pb_->set_iv(iv);
      if (!cipher.empty()) pb_->set_payload(std::move(cipher));
    }
  }
  std::string compressed;
  if (compression && pb_->compress_algorimth() > 0 &&
      compression->compress(pb_->payload(), compressed)) {
    pb_->set_payload(std::move(compressed));
  } else {
    // The receiver inflates whenever this field is above 0. It is therefore cleared when there is
    // no compressor, none was requested or compressing failed, so that a plain payload is not
    // announced as compressed.
    pb_->clear_compress_algorimth();
  }
  // This call also caches the sizes that the serialising call below relies on, so the message must
  // not change between the two.
  const size_t length = pb_->ByteSizeLong();
  std::string frame(4 + length, '\0');
  // The prefix counts the envelope only, not its own 4 bytes. For a 300-byte envelope it is 00 00
  // 01 2C and the frame is 304 bytes long.
  frame[0] = static_cast<char>((length >> 24) & 0xFF);
  frame[1] = static_cast<char>((length >> 16) & 0xFF);
  frame[2] = static_cast<char>((length >> 8) & 0xFF);
  frame[3] = static_cast<char>(length & 0xFF);
  pb_->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(frame.data()) + 4);
  return frame;
}

// The caller supplies the payload text because the envelope holds only raw bytes, and the parser
// has already moved those out. Absent fields are skipped, while auth and the encryption key appear
// as a fixed mask that shows only their presence.
std::string Plexo::debugStringWithPayload(const std::string& payloadText) {
  if (!pb_) return {};
  startObj();
  if (pb_->has_version()) {
    setProperty("verison");
    setValue(pb_->version() == pb::Plexo::PLEXO_V1 ? "PLEXO_V1" : "PLEXO_V2");
  }
  if (pb_->has_guid()) {
    setProperty("guid");
    setValue(JID(pb_->guid()).full());
  }
  if (pb_->has_auth()) {
    setProperty("auth");
    setValue("***");
  }
  if (pb_->has_compress_algorimth()) {
    setProperty("compress_algorimth");
    setValue(static_cast<unsigned long long>(pb_->compress_algorimth()));
  }
  if (pb_->has_crypto()) {
    setProperty("crypto");
    setValue(static_cast<unsigned long long>(pb_->crypto()));
  }
  if (pb_->has_user_agent()) {
    setProperty("user_agent");
    setValue(pb_->user_agent());
  }
  if (pb_->has_pov()) {
    setProperty("pov");
    setValue(static_cast<unsigned long long>(pb_->pov()));
  }
  if (pb_->has_command()) {
    setProperty("command");
    // The name may be null for a command outside the table, so the number is passed along with it.
    setEnumValue(commandName(pb_->command()), static_cast<int>(pb_->command()));
  }
  if (pb_->has_device_id()) {
    setProperty("device_id");
    setValue(static_cast<unsigned long long>(pb_->device_id()));
  }
  if (pb_->encrypt_type_size() > 0) {
    setProperty("encrypt_type");
    startArray();
    for (int type : pb_->encrypt_type()) setValue(type);
    endArray();
  }
  if (pb_->has_tag()) {
    setProperty("tag");
    setValue(pb_->tag());
  }
  if (pb_->has_iv()) {
    setProperty("iv");
    setValue(pb_->iv());
  }
  if (pb_->has_encrypt_key()) {
    setProperty("encrypt_key");
    setValue("***");
  }
  // An empty text drops the property altogether.
  if (!payloadText.empty()) {
    setProperty("payload");
    setValue(payloadText);
  }
  endObj();
  return BaseNode::toString();
}

}  // namespace tenvik::protocol
