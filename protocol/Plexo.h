#pragma once
// The envelope of one plexo frame: built by the protocol client for one outgoing record and
// turned into frame bytes (encrypt, then compress, then serialise behind a 4-byte big-endian
// length), or read from one incoming frame by the parser.
#include <memory>
#include <string>
#include <string_view>

#include "plexo.pb.h"
#include "protocol/BaseNode.h"
#include "protocol/CompressionBase.h"
#include "protocol/CryptoHandler.h"
#include "protocol/EncryptType.h"
#include "protocol/JID.h"
#include "protocol/Provision.h"
#include "protocol/SyncUL.h"
#include "protocol/UnreadUL.h"

namespace tenvik::protocol {

class Plexo : public BaseNode {
 public:
  // A SYNC frame carrying `body`, to be compressed with `compress`.
  Plexo(const SyncUL& body, Provision::CompressType compress);
  // An UNREAD frame carrying `body`.
  Plexo(const UnreadUL& body, Provision::CompressType compress);
  // An UNREAD frame carrying `body` from `guid`.
  Plexo(const UnreadUL& body, const JID& guid, Provision::CompressType compress);
  // A PROVISION frame carrying `body`.
  Plexo(const Provision& body, Provision::CompressType compress);
  // A PROVISION frame carrying `body` from `guid` (the login frame).
  Plexo(const Provision& body, const JID& guid, Provision::CompressType compress);
  // Reads one envelope from `bytes`; when they do not parse the wrapper holds no message.
  explicit Plexo(std::string_view bytes);
  Plexo(const Plexo&) = delete;
  Plexo& operator=(const Plexo&) = delete;
  ~Plexo() override;

  // Whether the wrapper holds an envelope (false after bytes that did not parse).
  bool valid() const { return pb_ != nullptr; }

  // Makes `type` the only encryption type of the frame.
  void setEncryptType(EncryptType type);
  void setEncryptKey(const std::string& key);
  void setTag(const std::string& tag);
  void setIV(const std::string& iv);
  // Stores a copy of `guid`, replacing any earlier one.
  void setGuid(const JID& guid);
  void setAuth(const std::string& auth);
  void setCompressAlgorithm(int algorithm);
  void setCrypto(int crypto);
  void setUserAgent(const std::string& userAgent);
  void setPov(int pov);

  // The command, -1 when absent.
  int command() const;
  // The compression of the payload, 0 when absent.
  int compressAlgorithm() const;
  // The first encryption type, 0 when there is none.
  int encryptType() const;
  const std::string& payload() const;
  // Moves the payload out of the envelope, leaving it empty (for large received frames).
  std::string takePayload();
  std::string tag() const;
  std::string iv() const;

  // The complete frame bytes: the payload encrypted by `crypto`, then compressed by
  // `compression` (either may be null to skip the step). Changes the envelope: call once.
  std::string serialize2String(CompressionBase* compression, CryptoHandler* crypto);
  // The envelope as debug text with `payloadText` in place of the payload.
  std::string debugStringWithPayload(const std::string& payloadText);

  const pb::Plexo* pb() const { return pb_.get(); }

 private:
  Plexo(pb::Plexo::Command command, std::string payload, const JID* guid,
        Provision::CompressType compress);

  std::unique_ptr<pb::Plexo> pb_;
};

}  // namespace tenvik::protocol
