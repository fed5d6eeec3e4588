// Where a key-exchange manager (server) or a client takes its long-lived private keys and the
// current handshake nonce from. A host may supply its own; the server otherwise makes an
// AutoUpdatingKeyExchangePrivateKeySource that rotates both.
#pragma once

#include <memory>
#include <string>

#include "kvt/crypto/key_exchange_private_key_store.h"

namespace quaro::kvt {

class KeyExchangePrivateKeySource {
 public:
  // Told of new keys and nonces.
  class Visitor {
   public:
    virtual ~Visitor() = default;
    // Called with the new private keys |store|.
    virtual void OnPrivateKeysUpdated(std::shared_ptr<KeyExchangePrivateKeyStore> store) = 0;
    // Called with the new 32-byte |nonce|.
    virtual void OnNonceUpdated(const std::string& nonce) = 0;
  };

  virtual ~KeyExchangePrivateKeySource() = default;

  // Returns the current private keys.
  virtual std::shared_ptr<KeyExchangePrivateKeyStore> GetPrivateKeys() const = 0;
  // Returns the current 32-byte nonce.
  virtual const std::string& nonce() const = 0;
  // Makes |visitor| (not owned; null to unregister) the receiver of updates.
  virtual void RegisterVisitor(Visitor* visitor) = 0;
  // Makes a new nonce now and tells the visitor; false when the source cannot.
  virtual bool RenewNonce() { return false; }
};

}  // namespace quaro::kvt
