/*
 * Wraps the transport library's ECDH so that peers see raw curve points while the library sees
 * DER-encoded keys. Creation exports the own public key once and keeps it as a point. Each
 * shared-key computation converts the peer's point to DER, imports it into an empty key pair and
 * runs the agreement against the own pair.
 */
#include "kvt/crypto/system_ecdh_key_exchange.h"

#include <openssl/crypto.h>

#include <vector>

#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/pure_content_shared_key.h"

namespace quaro::kvt {

namespace {

using utils::crypto::internal::AsymmetricKeyPair;
using utils::crypto::internal::SharedSecret;

constexpr int kEcdh = utils::crypto::internal::kAlgorithmEcdh;
// One format byte plus two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr size_t kPointSize = 65;
constexpr size_t kMaxSecretSize = 4096;

}  // namespace

std::shared_ptr<AsymmetricKeyPair> SystemEcdhKeyExchange::NewPrivateKey() {
  return AsymmetricKeyPair::Create(kEcdh, 256);
}

std::unique_ptr<SystemEcdhKeyExchange> SystemEcdhKeyExchange::New() {
  auto key_pair = NewPrivateKey();
  if (!key_pair) return nullptr;
  return New(std::move(key_pair));
}

std::unique_ptr<SystemEcdhKeyExchange> SystemEcdhKeyExchange::New(std::shared_ptr<KeyPair> key_pair) {
  if (!key_pair || key_pair->PrivateKey() == nullptr) return nullptr;
  std::string point = utils::crypto::internal::ECCPublicKeyDerToAsn(key_pair->ExportPublicKey());
  // A failed or unexpected export shows up as a wrong length, so no exchange is ever returned
  // without a full public value.
  if (point.size() != kPointSize) return nullptr;
  std::unique_ptr<SystemEcdhKeyExchange> exchange(new SystemEcdhKeyExchange(std::move(key_pair)));
  exchange->public_value_ = std::move(point);
  return exchange;
}

KvtTag SystemEcdhKeyExchange::type() const { return kP256; }

bool SystemEcdhKeyExchange::CalculateSharedKeySync(std::string_view peer_public_value,
                                                   std::unique_ptr<const SharedKeyInterface>* shared_key) const {
  // The length is checked before any conversion, so a compressed 33-byte point is refused here.
  if (shared_key == nullptr || !key_pair_ || peer_public_value.size() != kPointSize) return false;
  const std::string der = utils::crypto::internal::ECCPublicKeyAsnToDer(peer_public_value);
  if (der.empty()) return false;
  auto peer = AsymmetricKeyPair::CreateEmpty(kEcdh);
  if (!peer || !peer->ImportPublicKey(der)) return false;
  auto agreement = SharedSecret::Create(kEcdh, key_pair_, peer);
  if (!agreement) return false;
  // The buffer is far larger than the 32 bytes P-256 yields; the returned length decides what is
  // kept.
  std::vector<uint8_t> secret(kMaxSecretSize);
  const size_t length = agreement->GenerateSecret(secret.data(), secret.size());
  if (length == 0) {
    // The buffer is cleared on this path too, since no shared key object takes it over to wipe it
    // later.
    OPENSSL_cleanse(secret.data(), secret.size());
    return false;
  }
  // Shrinking a vector doesn't reallocate, and the moves that follow pass the same block on, so no
  // stray copy of the secret is left.
  secret.resize(length);
  *shared_key = CreatePureContentSharedKey(std::move(secret));
  return true;
}

}  // namespace quaro::kvt
