// The server's key exchanges, one per kind, made from a private-key store and ordered by the
// kind's tag value (P256, MECC, TIDH). The key-exchange manager computes every client's shared
// key with them.
#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "kvt/base/kvt_tag.h"
#include "kvt/crypto/key_exchange_private_key_store.h"
#include "kvt/crypto/synchronous_key_exchange.h"

namespace quaro::kvt {

class KeyExchangeStore {
 public:
  // Makes one exchange per usable key of |private_keys| (may be null: then none).
  explicit KeyExchangeStore(const KeyExchangePrivateKeyStore* private_keys);
  KeyExchangeStore(const KeyExchangeStore&) = delete;
  KeyExchangeStore& operator=(const KeyExchangeStore&) = delete;

  // Computes the shared key of kind |type| with |peer_public_value| into |shared_key|; false for
  // a kind not held or a peer value the exchange refuses.
  bool CalculateSharedKeySync(KvtTag type, std::string_view peer_public_value,
                              std::unique_ptr<const SharedKeyInterface>* shared_key) const;
  // Returns the public value of kind |type|; empty for a kind not held.
  std::string_view public_value(KvtTag type) const;
  // Returns the kinds held in ascending tag order.
  KvtTagVector KeyExchangeTypes() const;

 private:
  std::map<KvtTag, std::unique_ptr<SynchronousKeyExchange>> exchanges_;
};

}  // namespace quaro::kvt
