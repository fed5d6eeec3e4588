// The P256 key exchange: ECDH over NIST P-256 through the transport library's key pairs. The
// public value is the uncompressed SEC 1 point (0x04, x, y; 65 bytes); the shared secret is the
// 32-byte x coordinate of the shared point.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kvt/crypto/synchronous_key_exchange.h"
#include "transport/utils/crypto/asymmetric.h"

namespace quaro::kvt {

class SystemEcdhKeyExchange : public SynchronousKeyExchange {
 public:
  using KeyPair = utils::crypto::internal::AsymmetricKeyPair;

  // Returns a new P-256 ECDH key pair; null on failure.
  static std::shared_ptr<KeyPair> NewPrivateKey();
  // Returns an exchange over a new key pair; null on failure.
  static std::unique_ptr<SystemEcdhKeyExchange> New();
  // Returns an exchange over |key_pair| (which must hold a private key); null when its public
  // value cannot be exported.
  static std::unique_ptr<SystemEcdhKeyExchange> New(std::shared_ptr<KeyPair> key_pair);

  SystemEcdhKeyExchange(const SystemEcdhKeyExchange&) = delete;
  SystemEcdhKeyExchange& operator=(const SystemEcdhKeyExchange&) = delete;

  // Computes the shared secret with the peer's 65-byte point; false when the point does not
  // import as a P-256 public key or no secret results.
  bool CalculateSharedKeySync(std::string_view peer_public_value,
                              std::unique_ptr<const SharedKeyInterface>* shared_key) const override;
  std::string_view public_value() const override { return public_value_; }
  KvtTag type() const override;

 private:
  explicit SystemEcdhKeyExchange(std::shared_ptr<KeyPair> key_pair) : key_pair_(std::move(key_pair)) {}

  std::shared_ptr<KeyPair> key_pair_;
  std::string public_value_;
};

}  // namespace quaro::kvt
