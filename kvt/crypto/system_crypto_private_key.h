// A P-256 private key held inside a transport-library key pair; its bytes never leave it.
#pragma once

#include <memory>

#include "kvt/crypto/private_key.h"
#include "transport/utils/crypto/asymmetric.h"

namespace quaro::kvt {

class SystemCryptoPrivateKey : public PrivateKeyImpl {
 public:
  // Holds |key_pair| (may be null: then the key is empty).
  explicit SystemCryptoPrivateKey(std::shared_ptr<utils::crypto::internal::AsymmetricKeyPair> key_pair)
      : key_pair_(std::move(key_pair)) {}

  bool empty() const override { return key_pair_ == nullptr; }
  // Returns a P256 exchange over the key pair.
  std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange() const override;

 private:
  std::shared_ptr<utils::crypto::internal::AsymmetricKeyPair> key_pair_;
};

}  // namespace quaro::kvt
