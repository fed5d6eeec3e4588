/*
 * Builds the exchange on the same shared key pair, so key object and exchange own it jointly.
 */
#include "kvt/crypto/system_crypto_private_key.h"

#include "kvt/crypto/system_ecdh_key_exchange.h"

namespace quaro::kvt {

std::unique_ptr<SynchronousKeyExchange> SystemCryptoPrivateKey::CreateLocalSynchronousKeyExchange() const {
  return SystemEcdhKeyExchange::New(key_pair_);
}

}  // namespace quaro::kvt
