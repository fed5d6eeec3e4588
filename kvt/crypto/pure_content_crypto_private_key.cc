/*
 * Turns raw key bytes into a key exchange by handing a view of them to the implementation that
 * matches the stored kind.
 */
#include "kvt/crypto/pure_content_crypto_private_key.h"

#include "kvt/base/kvt_logging.h"
#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/micro_ecc_key_exchange.h"
#include "kvt/crypto/tiny_ecdh_key_exchange.h"

namespace quaro::kvt {

std::unique_ptr<SynchronousKeyExchange> PureContentCryptoPrivateKey::CreateLocalSynchronousKeyExchange() const {
  switch (type_) {
    case kMECC:
      return MicroEccKeyExchange::New(bytes_.view());
    case kTIDH:
      return TinyEcdhKeyExchange::New(bytes_.view());
    // P256 has its own case so that the log tells a key of the wrong form from an unknown tag.
    case kP256:
      KVT_LOG(4) << "Pure content private key isn't available under " << "system crypto";
      return nullptr;
    default:
      KVT_LOG(4) << "Unknown key exchange method: " << KvtTagToString(type_);
      return nullptr;
  }
}

}  // namespace quaro::kvt
