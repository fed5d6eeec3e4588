// One private key of every key-exchange kind, in the order of kAllKeyExchangeTypes: what a
// server's key source hands its key-exchange manager at start and on each rotation.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "kvt/base/kvt_tag.h"
#include "kvt/base/random.h"
#include "kvt/crypto/private_key.h"

namespace quaro::kvt {

// The key exchanges a server offers, in this order: TIDH, MECC, P256.
const KvtTagVector& GetSupportedKeyExchangeTypes();

class KeyExchangePrivateKeyStore {
 public:
  // Returns a store with a new private key of every supported kind (an info line for each kind
  // whose key could not be made; its entry stays, empty).
  static std::shared_ptr<KeyExchangePrivateKeyStore> Create(Random* random);

  KeyExchangePrivateKeyStore() = default;
  KeyExchangePrivateKeyStore(const KeyExchangePrivateKeyStore&) = delete;
  KeyExchangePrivateKeyStore& operator=(const KeyExchangePrivateKeyStore&) = delete;

  // Returns the kinds held, in store order.
  KvtTagVector KeyExchangeTypes() const;

  std::vector<std::pair<KvtTag, PrivateKey>>& keys() { return keys_; }
  const std::vector<std::pair<KvtTag, PrivateKey>>& keys() const { return keys_; }

 private:
  std::vector<std::pair<KvtTag, PrivateKey>> keys_;
};

}  // namespace quaro::kvt
