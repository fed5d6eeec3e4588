/*
 * Chooses a key's representation from its tag, then leaves every later question to that
 * representation.
 */
#include "kvt/crypto/private_key.h"

#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/micro_ecc_key_exchange.h"
#include "kvt/crypto/pure_content_crypto_private_key.h"
#include "kvt/crypto/system_crypto_private_key.h"
#include "kvt/crypto/system_ecdh_key_exchange.h"
#include "kvt/crypto/tiny_ecdh_key_exchange.h"

namespace quaro::kvt {

PrivateKey::PrivateKey(KvtTag type, Random* random) {
  switch (type) {
    case kP256:
      impl_ = std::make_unique<SystemCryptoPrivateKey>(SystemEcdhKeyExchange::NewPrivateKey());
      break;
    case kMECC:
      // This representation serves both raw-byte kinds, so it is given the tag as well as the
      // bytes. A failed generation still sets impl_ with an empty buffer, which is why empty()
      // asks impl_ and does not only test for null.
      impl_ = std::make_unique<PureContentCryptoPrivateKey>(kMECC, MicroEccKeyExchange::NewPrivateKey(random));
      break;
    case kTIDH:
      impl_ = std::make_unique<PureContentCryptoPrivateKey>(kTIDH, TinyEcdhKeyExchange::NewPrivateKey(random));
      break;
    default:
      // impl_ stays null here, so the key counts as empty and yields no exchange.
      KVT_LOG(4) << "Unknown key exchange method: " << KvtTagToString(type);
      break;
  }
}

std::unique_ptr<SynchronousKeyExchange> PrivateKey::CreateLocalSynchronousKeyExchange() const {
  if (impl_ == nullptr) return nullptr;
  return impl_->CreateLocalSynchronousKeyExchange();
}

PrivateKey CreatePrivatKeyForKeyExchange(KvtTag type, Random* random) { return PrivateKey(type, random); }

}  // namespace quaro::kvt
