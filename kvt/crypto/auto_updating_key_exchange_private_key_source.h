// The server's default private-key source: fresh private keys of every kind and a fresh nonce at
// start and again every rotation interval, on a repeating timer of the platform.
#pragma once

#include <memory>
#include <string>

#include "kvt/crypto/key_exchange_private_key_source.h"
#include "kvt/network/platform_interface.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class AutoUpdatingKeyExchangePrivateKeySource : public KeyExchangePrivateKeySource {
 public:
  // Makes the first keys and nonce from |platform|'s clock and random source and, when
  // |interval| is finite and not zero, renews them every |interval|; |visitor| (may be null) hears
  // of each renewal.
  AutoUpdatingKeyExchangePrivateKeySource(PlatformInterface* platform, time::Time::Delta interval, Visitor* visitor);
  AutoUpdatingKeyExchangePrivateKeySource(const AutoUpdatingKeyExchangePrivateKeySource&) = delete;
  AutoUpdatingKeyExchangePrivateKeySource& operator=(const AutoUpdatingKeyExchangePrivateKeySource&) = delete;

  std::shared_ptr<KeyExchangePrivateKeyStore> GetPrivateKeys() const override { return private_keys_; }
  const std::string& nonce() const override { return nonce_; }
  void RegisterVisitor(Visitor* visitor) override { visitor_ = visitor; }
  // Makes a new nonce ahead of the rotation (then tells the visitor); the keys stay.
  bool RenewNonce() override;

  // Renews the keys (then tells the visitor) and the nonce (then tells the visitor).
  void OnKeyUpdatingTimer();

 private:
  Visitor* visitor_;
  const Clock* clock_;
  Random* random_;
  std::unique_ptr<base::Timer> timer_;
  std::shared_ptr<KeyExchangePrivateKeyStore> private_keys_;
  std::string nonce_;
};

}  // namespace quaro::kvt
